/*
 * Checks a boot sector, builds an FSInfo sector, turns an 8.3 name field into text and converts
 * times, all on memory the caller passes in. None of it keeps state between calls. The two time
 * conversions share one month table and one count of days from 1601 to 1980, so a change to either
 * must suit both directions.
 */
#include "fatdisk.h"

namespace Vexl::fat {

bool FatCheckBootSector(const u8* b, FatKind kind) noexcept {
    const FatBootSector boot(b);
    u16 bps = boot.BytesPerSector();
    if (bps < 128 || bps > 4096 || !IsPowerOfTwo(bps)) return false;
    if (!IsPowerOfTwo(boot.SectorsPerCluster())) return false;
    // One FAT or two, as fsck.fat takes them: a count past that is damage, and the copies it names
    // would lie over the root and the data.
    if (boot.ReservedSectors() == 0 || boot.NumFats() == 0 || boot.NumFats() > 2) return false;
    if (boot.TotalSectors16() == 0 && boot.TotalSectors32() == 0) return false;
    if (boot.SectorsPerFat(kind) == 0) return false;
    return boot.HasSignature();
}

void FatBuildFsInfo(u8* s, u32 freeCount, u32 nextFree) noexcept {
    using Info = FatFsInfo<u8>;
    for (std::size_t i = 0; i < Info::kRecordSize; ++i) s[i] = 0;
    const Info info(s);
    info.SetLeadSignature(Info::kLeadSigValue);
    info.SetStructSignature(Info::kStructSigValue);
    info.SetFreeCount(freeCount);
    info.SetNextFree(nextFree);
    s[Info::kSig] = 0x55;
    s[Info::kSig + 1] = 0xAA;
}

u8 FatShortNameChecksum(const u8* name11) noexcept {
    u8 sum = 0;
    // Rotates the sum right by one bit, then adds the next byte modulo 256: 0x03 turns into 0x81,
    // and a byte of 0x41 makes that 0xC2. The padding blanks of the field count too.
    for (int i = 0; i < 11; ++i) sum = u8(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

char* FatShortNameToText(const u8* e, char* dst, bool applyCase, u16* length) noexcept {
    u16 n = 0;
    for (int i = 0; i < 8 && e[i] != 0; ++i) dst[n++] = char(e[i]);
    while (n > 0 && dst[n - 1] == ' ') --n;
    // An all-blank base gives empty text even when the extension holds characters, so no text
    // starts with the dot added here.
    if (n > 0) {
        if (applyCase && (FatDirEntry(e).CaseBits() & kCaseLowerBase))
            for (u16 i = 0; i < n; ++i)
                if (dst[i] >= 'A' && dst[i] <= 'Z') dst[i] = char(dst[i] + 32);
        u16 dot = n;
        dst[n++] = '.';
        for (int i = 8; i < 11 && e[i] != 0; ++i) dst[n++] = char(e[i]);
        while (n > dot + 1 && dst[n - 1] == ' ') --n;
        if (n == dot + 1) {
            n = dot;
        } else if (applyCase && (FatDirEntry(e).CaseBits() & kCaseLowerExt)) {
            for (u16 i = dot + 1; i < n; ++i)
                if (dst[i] >= 'A' && dst[i] <= 'Z') dst[i] = char(dst[i] + 32);
        }
    }
    dst[n] = 0;
    if (length) *length = n;
    return dst;
}

bool FatIsValidShortName(const char* text, u32 length) noexcept {
    static const char kBad[] = "\"*+,/:;<=>?[\\]|";
    for (u32 i = 0; i < length; ++i) {
        u8 c = u8(text[i]);
        if (c < 0x20) return false;
        for (const char* b = kBad; *b; ++b)
            if (c == u8(*b)) return false;
    }
    return true;
}

namespace {
constexpr u32 kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr u64 kDays1601To1980 = 138426;
constexpr u64 kTicksPerSecond = 10000000;
}  // namespace

u64 FatTimeToNt(u16 time, u16 date) noexcept {
    u32 y = date >> 9, m = (date >> 5) & 15, d = date & 31;
    // A damaged month field counts as the nearest real month.
    if (m == 0) m = 1;
    if (m > 12) m = 12;
    // (y + 3) / 4 counts the leap years that ended before year y: 0 for 1980 itself, 1 for 1981
    // and still for 1984, 2 for 1985. The leap day of y itself is added only past February.
    u64 days = 365ull * y + (y + 3) / 4;
    for (u32 i = 1; i < m; ++i) days += kMonthDays[i - 1];
    if (m > 2 && y % 4 == 0) days += 1;
    if (d >= 1) days += d - 1;
    days += kDays1601To1980;
    u64 secs = u64(time >> 11) * 3600 + u64((time >> 5) & 63) * 60 + u64(time & 31) * 2;
    return (days * 86400 + secs) * kTicksPerSecond;
}

void NtTimeToFat(u64 t, u16* time, u16* date) noexcept {
    // Counts in two-second steps, the finest a FAT time holds, so an odd second is rounded down
    // and a day has 43200 steps. Times before 1980 come out as 0x0021, which is month 1 and day 1
    // of year 0.
    u64 u = t / 20000000;
    constexpr u64 base = kDays1601To1980 * 43200;
    if (u < base) {
        *date = 0x0021;
        *time = 0;
        return;
    }
    u -= base;
    u32 year = 1980;
    for (;;) {
        u64 len = (year % 4 == 0) ? 15811200 : 15768000;
        if (u < len) break;
        u -= len;
        ++year;
    }
    u32 month = 1;
    for (; month <= 12; ++month) {
        u64 len = u64(kMonthDays[month - 1]) * 43200;
        if (month == 2 && year % 4 == 0) len += 43200;
        if (len > u) break;
        u -= len;
    }
    if (month > 12) month = 12;  // unreachable: the year loop leaves less than a year
    u32 day = u32(u / 43200) + 1;
    u32 r = u32(u % 43200);
    u32 hours = r / 1800, minutes = (r % 1800) / 30, two = (r % 1800) % 30;
    *date = u16(((year - 1980) % 128) * 512 + month * 32 + day);
    *time = u16(hours * 2048 + minutes * 32 + two);
}

}  // namespace Vexl::fat
