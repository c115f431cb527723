// On-disk codecs and layout arithmetic of the FAT driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fatdisk.h"
#include "fatgeom.h"

using namespace Vexl::fat;

TEST(FatEntryCodec, Fat12PackingKeepsNeighbourNibbles) {
    std::vector<u8> buf(30 * 512, 0);
    // Fill every entry of a 30-sector unit with a distinct value, then read them all back.
    const u32 entries = 30 * 512 * 2 / 3;
    ASSERT_EQ(entries, 10240u);
    for (u32 i = 0; i < entries; ++i) ASSERT_TRUE(FatEncodeEntry(FatKind::Fat12, buf.data(), buf.size(), i, (i * 7 + 3) % 0xFF0));
    for (u32 i = 0; i < entries; ++i) {
        u32 v = 0;
        ASSERT_TRUE(FatDecodeEntry(FatKind::Fat12, buf.data(), buf.size(), i, &v));
        ASSERT_EQ(v, (i * 7 + 3) % 0xFF0) << i;
    }
    u32 v;
    // Entry 10240 lies in the next unit.
    EXPECT_FALSE(FatDecodeEntry(FatKind::Fat12, buf.data(), buf.size(), entries, &v));
}

TEST(FatEntryCodec, SpecialValuesAreNormalised) {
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
        if (c.kind == FatKind::Fat32) {
            St32(buf + 4, raw);
        } else {
            ASSERT_TRUE(FatEncodeEntry(c.kind, buf, sizeof buf, 1, raw));
        }
        u32 v = 0;
        ASSERT_TRUE(FatDecodeEntry(c.kind, buf, sizeof buf, 1, &v));
        EXPECT_EQ(v, c.read);
    }
    // FAT32 writes keep 28 bits.
    u8 b[8] = {};
    FatEncodeEntry(FatKind::Fat32, b, sizeof b, 1, 0xFFFFFFFF);
    EXPECT_EQ(Ld32(b + 4), 0x0FFFFFFFu);
}

TEST(FatLongNames, ChecksumAndSlotLayout) {
    const u8 name[11] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'};
    // Published algorithm, computed independently.
    u8 sum = 0;
    for (u8 c : name) sum = u8(((sum & 1) ? 0x80 : 0) + (sum >> 1) + c);
    EXPECT_EQ(FatShortNameChecksum(name), sum);

    char16_t units[13], back[13];
    for (int i = 0; i < 13; ++i) units[i] = char16_t(u'a' + i);
    u8 slot[32];
    FatLfnPutSlot(slot, 0x41, sum, units);
    EXPECT_EQ(slot[0], 0x41);
    EXPECT_EQ(slot[11], 0x0F);
    EXPECT_EQ(slot[13], sum);
    EXPECT_EQ(Ld16(slot + 26), 0);
    EXPECT_EQ(Ld16(slot + 1), u'a');
    EXPECT_EQ(Ld16(slot + 14), u'f');
    EXPECT_EQ(Ld16(slot + 30), u'm');
    FatLfnGetUnits(slot, back);
    EXPECT_EQ(0, std::memcmp(units, back, sizeof units));
}

TEST(FatShortNames, TextAndValidity) {
    auto entry = [](const char* n11, u8 caseBits) {
        std::vector<u8> e(32, 0);
        std::memcpy(e.data(), n11, 11);
        e[12] = caseBits;
        return e;
    };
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
        char buf[13];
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
    constexpr u64 k1980 = 138426ull * 86400 * 10000000;
    EXPECT_EQ(FatTimeToNt(0, 0x0021), k1980);
    EXPECT_EQ(FatTimeToNt(0, 0x0000), k1980);
    u16 t, d;
    NtTimeToFat(k1980, &t, &d);
    EXPECT_EQ(d, 0x0021);
    EXPECT_EQ(t, 0);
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
                    u32 n = k == FatKind::Fat16 ? Fat16Geometry(T, u8(S), 2, u16((B + 16383) / B), u16(B), true, &area, &spf)
                                                : Fat32Geometry(T, u8(S), 2, 32, u16(B), true, &area, &spf);
                    if (n == 0) continue;
                    u32 real;
                    if (!FatFinishLayout(k, T, u8(S), 2, u16(B), true, &area, &spf, &real)) continue;
                    u64 v = (k == FatKind::Fat16 ? 1 : 0) + area + 2ull * spf;
                    ASSERT_EQ(v % 8, 0u);
                    ASSERT_EQ((T - v) / S, real);
                    ASSERT_GE(FatEntryCapacity(k, u64(spf) * B), u64(real) + 2);
                    if (k == FatKind::Fat16) {
                        ASSERT_GE(real, 4085u);
                        ASSERT_LE(real, 65524u);
                    } else {
                        ASSERT_GE(real, 65525u);
                    }
                }
}

TEST(FatGeometry, ClusterSizeRanges) {
    ClusterSizeRange r;
    u64 size = 20000;
    ASSERT_TRUE(GetFatClusterSizeRange(0x20, &size, 512, &r, nullptr));
    EXPECT_EQ(r.minimum, 512u);
    EXPECT_EQ(r.maximum, 2048u);
    EXPECT_EQ(r.defaultSize, 2048u);
    size = 1048576;
    ASSERT_TRUE(GetFatClusterSizeRange(0x20, &size, 512, &r, nullptr));
    EXPECT_EQ(r.minimum, 8192u);
    EXPECT_EQ(r.maximum, 65536u);
    EXPECT_EQ(r.defaultSize, 16384u);
    size = 100000;
    ASSERT_TRUE(GetFatClusterSizeRange(0x40, &size, 512, &r, nullptr));
    EXPECT_EQ(r.minimum, 512u);
    EXPECT_EQ(r.maximum, 512u);
    EXPECT_EQ(r.defaultSize, 512u);
    EXPECT_FALSE(GetFatClusterSizeRange(0x10, &size, 512, &r, nullptr));
    size = 0xFFFFFFFFull;
    EXPECT_FALSE(GetFatClusterSizeRange(0x40, &size, 512, &r, nullptr));
}
