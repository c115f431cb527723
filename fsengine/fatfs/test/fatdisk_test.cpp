// On-disk codecs and layout arithmetic of the FAT driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fat.h"
#include "fatgeom.h"

using namespace Vexl::fat;

// Checks the FAT driver's byte-level codecs and its layout arithmetic against fixed numbers and
// round trips. The codec tests write through an encoder or setter, or straight into a buffer, then
// compare raw bytes or read the value back. Raw byte checks matter because a matching encoder and
// decoder could agree on the same wrong layout. The geometry tests mostly run in two steps: a
// geometry function proposes the area and FAT sizes, then FatFinishLayout takes both by pointer
// and yields the real cluster count. Each test uses its own local buffers, so the tests may run in
// any order.
TEST(FatEntryCodec, Fat12PackingKeepsNeighbourNibbles) {
    std::vector<u8> buf(30 * 512, 0);
    // Fill every entry of a 30-sector unit with a distinct value, then read them all back.
    const u32 entries = 30 * 512 * 2 / 3;
    // Two entries share three bytes, so 15360 bytes hold exactly 10240. The sector count is a
    // multiple of 3, which keeps the last entry from straddling the end.
    ASSERT_EQ(entries, 10240u);
    // All writes finish before the first read, so a write that clobbers the shared nibble of a
    // neighbour shows up. The modulus keeps values below 0xFF0, clear of the markers from 0xFF7 up
    // that decoding changes.
    for (u32 i = 0; i < entries; ++i) ASSERT_TRUE(FatVolume::EncodeFatEntry(FatKind::Fat12, buf.data(), buf.size(), i, (i * 7 + 3) % 0xFF0));
    for (u32 i = 0; i < entries; ++i) {
        u32 v = 0;
        ASSERT_TRUE(FatVolume::DecodeFatEntry(FatKind::Fat12, buf.data(), buf.size(), i, &v));
        ASSERT_EQ(v, (i * 7 + 3) % 0xFF0) << i;
    }
    u32 v;
    // Entry 10240 lies in the next unit.
    EXPECT_FALSE(FatVolume::DecodeFatEntry(FatKind::Fat12, buf.data(), buf.size(), entries, &v));
}

TEST(FatEntryCodec, SpecialValuesAreNormalised) {
    // Markers from the bad-cluster value upward are widened to their 28-bit form, so callers
    // compare one set of constants for every FAT kind. The value just below, such as 0xFF6, must
    // come back unchanged.
    struct Case {
        FatKind kind;
        u32 stored, read;
    } cases[] = {
        {FatKind::Fat12, 0xFF7, kFatBad},       {FatKind::Fat12, 0xFFF, 0x0FFFFFFF},
        {FatKind::Fat12, 0xFF6, 0xFF6},         {FatKind::Fat16, 0xFFF7, kFatBad},
        {FatKind::Fat16, 0xFFF8, 0x0FFFFFF8},   {FatKind::Fat16, 0xFFF6, 0xFFF6},
        {FatKind::Fat32, 0xFFFFFFFF, 0x0FFFFFFF}, {FatKind::Fat32, 0x0FFFFFF7, kFatBad},
    };
    for (const auto& c : cases) {
        u8 buf[16] = {};
        u32 raw = c.stored;
        // FAT32 values bypass the encoder, which would mask them to 28 bits. Stored directly,
        // 0xFFFFFFFF keeps its top nibble and proves that the decoder drops it. Entry 1 starts at
        // byte 4.
        if (c.kind == FatKind::Fat32) {
            StoreLe32(buf + 4, raw);
        } else {
            ASSERT_TRUE(FatVolume::EncodeFatEntry(c.kind, buf, sizeof buf, 1, raw));
        }
        u32 v = 0;
        ASSERT_TRUE(FatVolume::DecodeFatEntry(c.kind, buf, sizeof buf, 1, &v));
        EXPECT_EQ(v, c.read);
    }
    // FAT32 writes keep 28 bits.
    u8 b[8] = {};
    FatVolume::EncodeFatEntry(FatKind::Fat32, b, sizeof b, 1, 0xFFFFFFFF);
    EXPECT_EQ(LoadLe32(b + 4), 0x0FFFFFFFu);
}

TEST(FatLongNames, ChecksumAndSlotLayout) {
    const u8 name[11] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'};
    // Published algorithm, computed independently.
    u8 sum = 0;
    // Rotate right by one bit, then add, modulo 256. 'R' gives 0x52, and 'E' gives 0x29 + 0x45 =
    // 0x6E. At the second 'E' the sum 0x8D is odd, so 0x80 + 0x46 + 0x45 = 0x10B is cut to 0x0B.
    for (u8 c : name) sum = u8(((sum & 1) ? 0x80 : 0) + (sum >> 1) + c);
    EXPECT_EQ(FatShortNameChecksum(name), sum);

    char16_t units[13], back[13];
    for (int i = 0; i < 13; ++i) units[i] = char16_t(u'a' + i);
    u8 slot[32];
    // The slot is uninitialised, so Fill itself has to write the attribute byte and the zero word
    // at 26. 0x41 is sequence number 1 with the 0x40 flag for the last slot of a name.
    FatLongNameEntry(slot).Fill(0x41, sum, units);
    EXPECT_EQ(slot[0], 0x41);
    EXPECT_EQ(slot[11], 0x0F);
    EXPECT_EQ(slot[13], sum);
    EXPECT_EQ(LoadLe16(slot + 26), 0);
    // The 13 units are split 5, 6 and 2 at offsets 1, 14 and 28. The probes hit the first unit,
    // the first of the second run ('f', index 5) and the last ('m', index 12).
    EXPECT_EQ(LoadLe16(slot + 1), u'a');
    EXPECT_EQ(LoadLe16(slot + 14), u'f');
    EXPECT_EQ(LoadLe16(slot + 30), u'm');
    FatLongNameEntry<const u8>(slot).GetUnits(back);
    EXPECT_EQ(0, std::memcmp(units, back, sizeof units));
}

// Every field of the record views lands on its byte offset, little-endian, whatever the alignment.
TEST(FatRecords, FieldsSitAtTheirOffsets) {
    alignas(8) u8 raw[513] = {};
    u8* p = raw + 1;  // odd address: the views never assume alignment
    // A const view still allows setters: the constness covers the view, not the bytes it points
    // to.
    const FatBootSector boot(p);
    struct Field {
        const char* name;
        std::size_t at, width;
        std::function<void(u32)> set;
        std::function<u32()> get;
    };
    const Field fields[] = {
        {"bytes per sector", 11, 2, [&](u32 v) { boot.SetBytesPerSector(u16(v)); }, [&] { return u32(boot.BytesPerSector()); }},
        {"sectors per cluster", 13, 1, [&](u32 v) { boot.SetSectorsPerCluster(u8(v)); }, [&] { return u32(boot.SectorsPerCluster()); }},
        {"reserved", 14, 2, [&](u32 v) { boot.SetReservedSectors(u16(v)); }, [&] { return u32(boot.ReservedSectors()); }},
        {"FATs", 16, 1, [&](u32 v) { boot.SetNumFats(u8(v)); }, [&] { return u32(boot.NumFats()); }},
        {"root entries", 17, 2, [&](u32 v) { boot.SetRootEntries(u16(v)); }, [&] { return u32(boot.RootEntries()); }},
        {"total 16", 19, 2, [&](u32 v) { boot.SetTotalSectors16(u16(v)); }, [&] { return u32(boot.TotalSectors16()); }},
        {"media", 21, 1, [&](u32 v) { boot.SetMedia(u8(v)); }, [&] { return u32(boot.Media()); }},
        {"FAT sectors 16", 22, 2, [&](u32 v) { boot.SetSectorsPerFat16(u16(v)); }, [&] { return u32(boot.SectorsPerFat16()); }},
        {"hidden", 28, 4, [&](u32 v) { boot.SetHiddenSectors(v); }, [&] { return boot.HiddenSectors(); }},
        {"total 32", 32, 4, [&](u32 v) { boot.SetTotalSectors32(v); }, [&] { return boot.TotalSectors32(); }},
        {"FAT sectors 32", 36, 4, [&](u32 v) { boot.SetSectorsPerFat32(v); }, [&] { return boot.SectorsPerFat32(); }},
        {"root cluster", 44, 4, [&](u32 v) { boot.SetRootCluster32(v); }, [&] { return boot.RootCluster32(); }},
        {"FSInfo sector", 48, 2, [&](u32 v) { boot.SetFsInfoSector32(u16(v)); }, [&] { return u32(boot.FsInfoSector32()); }},
        {"backup sector", 50, 2, [&](u32 v) { boot.SetBackupSector32(u16(v)); }, [&] { return u32(boot.BackupSector32()); }},
    };
    for (const Field& f : fields) {
        std::memset(raw, 0, sizeof raw);
        // Masks to the field width: 0xEF, 0xCDEF or 0x89ABCDEF. The bytes are distinct and
        // non-zero, which exposes swapped bytes and lets the zero count below find stray writes.
        // The shift is done in 64 bits because shifting a 32-bit value by 32 is undefined.
        const u32 value = 0x89ABCDEFu & u32((u64(1) << (8 * f.width)) - 1);
        f.set(value);
        u32 stored = 0;
        for (std::size_t k = 0; k < f.width; ++k) stored |= u32(p[f.at + k]) << (8 * k);
        EXPECT_EQ(stored, value) << f.name;
        EXPECT_EQ(f.get(), value) << f.name;
        EXPECT_EQ(std::count(raw, raw + sizeof raw, 0), std::ptrdiff_t(sizeof raw - f.width)) << f.name << " spills over";
    }
    // The tail fields move with the variant; 16-bit total sectors win over the 32-bit field.
    std::memset(raw, 0, sizeof raw);
    // 0x12345 does not fit in 16 bits, so the 16-bit field must stay 0 to send readers to the
    // 32-bit one. Setting the 16-bit field afterwards leaves both filled and tests which one wins.
    boot.SetTotalSectors(0x12345);
    EXPECT_EQ(boot.TotalSectors16(), 0);
    EXPECT_EQ(boot.TotalSectors(), 0x12345u);
    boot.SetTotalSectors16(100);
    EXPECT_EQ(boot.TotalSectors(), 100u);
    // FAT32 inserts 28 bytes at offset 36, so label, serial and drive number all move by 28: 43 to
    // 71, 39 to 67 and 36 to 64.
    EXPECT_EQ(boot.LabelField(FatKind::Fat16) - p, 43);
    EXPECT_EQ(boot.LabelField(FatKind::Fat32) - p, 71);
    EXPECT_EQ(boot.SerialField(FatKind::Fat12) - p, 39);
    EXPECT_EQ(boot.SerialField(FatKind::Fat32) - p, 67);
    boot.SetDriveNumber(FatKind::Fat16, 0x80);
    boot.SetDriveNumber(FatKind::Fat32, 0x81);
    EXPECT_EQ(p[36], 0x80);
    EXPECT_EQ(p[64], 0x81);

    // FSInfo: signatures and counts at 0, 484, 488, 492, 510.
    u8 info[512];
    // The buffer is uninitialised, so the builder must also clear the 480 reserved bytes between
    // the first two signatures.
    FatBuildFsInfo(info, 1234, 0xFFFFFFFF);
    EXPECT_EQ(LoadLe32(info), 0x41615252u);
    EXPECT_EQ(LoadLe32(info + 484), 0x61417272u);
    EXPECT_EQ(LoadLe32(info + 488), 1234u);
    EXPECT_EQ(LoadLe32(info + 492), 0xFFFFFFFFu);
    EXPECT_EQ(LoadLe16(info + 510), 0xAA55);
    EXPECT_EQ(std::count(info + 4, info + 484, 0), 480);
    EXPECT_TRUE(FatFsInfo<const u8>(info).HasSignatures());
    // Byte 511 is the high half of the trailing 0xAA55 word, so this shows that HasSignatures also
    // checks the trailer and not just the two leading signatures.
    info[511] = 0;
    EXPECT_FALSE(FatFsInfo<const u8>(info).HasSignatures());

    // Short entry: the word at 20 is the FAT32 high cluster word or the FAT12/16 handle.
    u8 e[33] = {};
    const FatDirEntry entry(e + 1);
    entry.SetAttributes(kAttrDir);
    entry.SetCaseBits(0x18);
    entry.SetCreationTime(0x1111);
    entry.SetCreationDate(0x2222);
    entry.SetAccessDate(0x3333);
    entry.SetClusterHigh(0x4444);
    entry.SetWriteTime(0x5555);
    entry.SetWriteDate(0x6666);
    entry.SetClusterLow(0x7777);
    entry.SetFileSize(0x88889999);
    const u8* q = e + 1;
    EXPECT_EQ(q[11], kAttrDir);
    EXPECT_EQ(q[12], 0x18);
    const std::pair<std::size_t, u16> words[] = {{14, 0x1111}, {16, 0x2222}, {18, 0x3333}, {20, 0x4444},
                                                 {22, 0x5555}, {24, 0x6666}, {26, 0x7777}};
    for (const auto& [at, want] : words) EXPECT_EQ(LoadLe16(q + at), want) << at;
    EXPECT_EQ(LoadLe32(q + 28), 0x88889999u);
    EXPECT_EQ(entry.EaHandle(), 0x4444);
    EXPECT_TRUE(entry.IsDirectory());
    // The long-name attribute 0x0F contains the volume-label bit, so IsVolumeLabel must rule out
    // such slots rather than test that bit alone.
    entry.SetAttributes(kAttrLfn);
    EXPECT_TRUE(entry.IsLongNameSlot());
    EXPECT_FALSE(entry.IsVolumeLabel());
}

TEST(FatShortNames, TextAndValidity) {
    auto entry = [](const char* n11, u8 caseBits) {
        std::vector<u8> e(32, 0);
        std::memcpy(e.data(), n11, 11);
        e[12] = caseBits;
        return e;
    };
    // Case bit 0x08 lowers the base name and 0x10 the extension, and both are ignored when apply
    // is false. The dot is not stored; it appears only when there is an extension.
    struct Case {
        const char* n11;
        u8 caseBits;
        bool apply;
        const char* text;
    } cases[] = {
        {"README  TXT", 0x18, true, "readme.txt"}, {"README  TXT", 0x18, false, "README.TXT"},
        {"README  TXT", 0x08, true, "readme.TXT"}, {"A          ", 0, true, "A"},
        {"           ", 0, true, ""},              {"AB      C  ", 0x10, true, "AB.c"},
    };
    for (const auto& c : cases) {
        auto e = entry(c.n11, c.caseBits);
        // Eight base characters, a dot, three extension characters and the terminator make 13.
        char buf[13];
        // A non-zero start value proves that the length is written even for the blank name, whose
        // result is 0.
        u16 len = 99;
        FatShortNameToText(e.data(), buf, c.apply, &len);
        EXPECT_EQ(std::string(buf), c.text);
        EXPECT_EQ(len, std::strlen(c.text));
    }
    EXPECT_FALSE(FatIsValidShortName("A+B", 3));
    EXPECT_TRUE(FatIsValidShortName("A~1.TXT", 7));
    EXPECT_FALSE(FatIsValidShortName("A\x01", 2));
    EXPECT_TRUE(FatIsValidShortName("\xC3\xA9T", 3));
}

TEST(FatTime, ConversionsBothWays) {
    // There are 138426 days from 1601 to 1980, counted in 100-nanosecond ticks. Date 0x0021 is 1
    // January 1980; the all-zero date, with month and day 0, must convert to the same moment.
    constexpr u64 k1980 = 138426ull * 86400 * 10000000;
    EXPECT_EQ(FatTimeToNt(0, 0x0021), k1980);
    EXPECT_EQ(FatTimeToNt(0, 0x0000), k1980);
    u16 t, d;
    NtTimeToFat(k1980, &t, &d);
    EXPECT_EQ(d, 0x0021);
    EXPECT_EQ(t, 0);
    // Times before 1980 cannot be expressed in a FAT date, so they clamp to its first day at
    // midnight.
    NtTimeToFat(0, &t, &d);
    EXPECT_EQ(d, 0x0021);
    EXPECT_EQ(t, 0);
    // 2000-03-01 12:34:56
    u64 nt = FatTimeToNt(0x645C, 0x2861);
    NtTimeToFat(nt, &t, &d);
    EXPECT_EQ(d, 0x2861);
    EXPECT_EQ(t, 0x645C);
    // 13:00:01 keeps two-second resolution, rounded down.
    NtTimeToFat(FatTimeToNt(13 << 11, 0x2861) + 10000000, &t, &d);
    EXPECT_EQ(t, 13 << 11);
    // Every day of a leap and a plain year survives the round trip.
    for (u32 y : {20u, 21u})
        for (u32 m = 1; m <= 12; ++m)
            for (u32 day = 1; day <= 28; day += 9) {
                // Days 1, 10, 19 and 28 exist in every month. The time is 23:59:58, the last a FAT
                // time can hold, so any upward rounding would spill into the next date.
                u16 date = u16(y * 512 + m * 32 + day), time = u16(23 * 2048 + 59 * 32 + 29);
                NtTimeToFat(FatTimeToNt(time, date), &t, &d);
                ASSERT_EQ(d, date);
                ASSERT_EQ(t, time);
            }
    // A damaged month field converts without fault.
    (void)FatTimeToNt(0, 15 << 5 | 1);
}

TEST(FatGeometry, PublishedExamples) {
    u16 area;
    u32 spf;
    // 8,388,608 sectors FAT32, 4 KiB clusters: 38 reserved, 8177 spf, 1,046,527 clusters.
    u32 n = Fat32Geometry(8388608, 8, 2, 32, 512, true, &area, &spf);
    EXPECT_EQ(n, 1046527u);
    EXPECT_EQ(area, 38);
    // 1,046,527 clusters need 1,046,529 entries. At 128 per sector, 8176 sectors hold 1,046,528,
    // one too few.
    EXPECT_EQ(spf, 8177u);
    u32 real;
    ASSERT_TRUE(FatFinishLayout(FatKind::Fat32, 8388608, 8, 2, 512, true, &area, &spf, &real));
    EXPECT_EQ(area + 2 * spf, 16392u);
    EXPECT_EQ(real, 1046527u);
    // 1,048,576 sectors FAT16, 8 KiB clusters: D' 39, 256 spf, 65,501 clusters, data at 552.
    n = Fat16Geometry(1048576, 16, 2, 32, 512, true, &area, &spf);
    EXPECT_EQ(n, 65501u);
    EXPECT_EQ(area, 39);
    EXPECT_EQ(spf, 256u);
    ASSERT_TRUE(FatFinishLayout(FatKind::Fat16, 1048576, 16, 2, 512, true, &area, &spf, &real));
    // For FAT16 the area is the root directory, and the boot sector is added separately: 1 + 512 +
    // 39. The 32 root sectors grew by 7 to bring the data start to a multiple of 8.
    EXPECT_EQ(1 + 2 * spf + area, 552u);
}

TEST(FatGeometry, FinishedLayoutAlwaysCoversEveryCluster) {
    // Sweep sizes and cluster sizes: whatever the geometry proposes, the settled layout must hold a
    // FAT entry for every cluster a reader derives from the boot sector.
    for (FatKind k : {FatKind::Fat16, FatKind::Fat32})
        for (u32 B : {512u, 4096u})
            for (u32 S = 1; S <= 128; S <<= 1)
                for (u32 T = 8000; T < 9000000; T = T * 5 / 4 + 13) {
                    u16 area;
                    u32 spf;
                    // The FAT16 root directory is kept at 16384 bytes, rounded up to whole
                    // sectors: 32 at 512 bytes, 4 at 4096.
                    u32 n = k == FatKind::Fat16 ? Fat16Geometry(T, u8(S), 2, u16((B + 16383) / B), u16(B), true, &area, &spf)
                                                : Fat32Geometry(T, u8(S), 2, 32, u16(B), true, &area, &spf);
                    // Combinations refused here or by FatFinishLayout are skipped; the assertions
                    // bind only accepted layouts.
                    if (n == 0) continue;
                    u32 real;
                    if (!FatFinishLayout(k, T, u8(S), 2, u16(B), true, &area, &spf, &real)) continue;
                    u64 v = (k == FatKind::Fat16 ? 1 : 0) + area + 2ull * spf;
                    ASSERT_EQ(v % 8, 0u);
                    ASSERT_EQ((T - v) / S, real);
                    // Entries 0 and 1 are reserved, so the FAT needs two more entries than there
                    // are clusters.
                    ASSERT_GE(FatEntryCapacity(k, u64(spf) * B), u64(real) + 2);
                    if (k == FatKind::Fat16) {
                        // Readers tell the FAT kind from the cluster count alone, so a count
                        // outside these bounds would be mounted as another kind.
                        ASSERT_GE(real, 4085u);
                        ASSERT_LE(real, 65524u);
                    } else {
                        ASSERT_GE(real, 65525u);
                    }
                }
}

TEST(FatGeometry, ClusterSizeRanges) {
    ClusterSizeRange r;
    // Sizes are in sectors. At 2048 bytes, 20000 sectors give just under 5000 clusters, above the
    // FAT16 floor of 4085; 4096 bytes would give at most 2500.
    u64 size = 20000;
    ASSERT_TRUE(GetFatClusterSizeRange(0x20, &size, 512, &r, nullptr));
    EXPECT_EQ(r.minimum, 512u);
    EXPECT_EQ(r.maximum, 2048u);
    EXPECT_EQ(r.defaultSize, 2048u);
    // At 4096 bytes this would be about 131,000 clusters, too many for FAT16, while 8192 leaves
    // 65,501.
    size = 1048576;
    ASSERT_TRUE(GetFatClusterSizeRange(0x20, &size, 512, &r, nullptr));
    EXPECT_EQ(r.minimum, 8192u);
    EXPECT_EQ(r.maximum, 65536u);
    EXPECT_EQ(r.defaultSize, 16384u);
    // FAT32 needs at least 65525 clusters, and 1024-byte clusters would give at most 50000, so 512
    // is the sole choice.
    size = 100000;
    ASSERT_TRUE(GetFatClusterSizeRange(0x40, &size, 512, &r, nullptr));
    EXPECT_EQ(r.minimum, 512u);
    EXPECT_EQ(r.maximum, 512u);
    EXPECT_EQ(r.defaultSize, 512u);
    EXPECT_FALSE(GetFatClusterSizeRange(0x10, &size, 512, &r, nullptr));
    size = 0xFFFFFFFFull;
    EXPECT_FALSE(GetFatClusterSizeRange(0x40, &size, 512, &r, nullptr));
}
