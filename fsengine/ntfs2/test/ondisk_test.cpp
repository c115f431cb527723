/*
 * Tests the on-disk helpers on byte buffers built in memory, with no volume behind them: boot
 * sector parsing, the block size byte, the update sequence fixups and the bounds check of an
 * attribute header. GoodBoot and Record build valid buffers, and the tests then damage chosen
 * fields at their on-disk offsets and compare the status that comes back.
 */
#include "OnDisk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Vexl;

namespace {

// The volume has 204799 sectors, 8 to a cluster, so 25599 whole clusters; the MFT at cluster 4 and
// its mirror at 12800 both lie inside.
std::vector<std::uint8_t> GoodBoot() {
    std::vector<std::uint8_t> s(512, 0);
    std::memcpy(&s[3], "NTFS    ", 8);
    StoreLe16(&s[0x0B], 512);
    s[0x0D] = 8;
    StoreLe64(&s[0x28], 204799);
    StoreLe64(&s[0x30], 4);
    StoreLe64(&s[0x38], 12800);
    s[0x40] = 0xF6;  // 1024-byte records
    s[0x44] = 1;
    StoreLe64(&s[0x48], 0x1122334455667788ull);
    s[0x1FE] = 0x55;
    s[0x1FF] = 0xAA;
    return s;
}

TEST(BootSector, GoodSectorGivesGeometry) {
    auto s = GoodBoot();
    BootSector b{};
    ASSERT_EQ(ParseBootSector(s.data(), s.size(), false, &b), VEXL_SUCCESS);
    EXPECT_EQ(b.clusterSize, 4096u);
    EXPECT_EQ(b.recordSize, 1024u);
    EXPECT_EQ(b.indexBlockSize, 4096u);
    EXPECT_EQ(b.serial, 0x1122334455667788ull);
}

// One field of a fresh good sector is wrong per case. The MFT case uses 204799 / 8 = 25599, the
// first number after the whole clusters. Record byte -8 would mean 256 bytes, -40 would mean 2^40,
// and 3 clusters would make 12288, which is no power of two.
TEST(BootSector, RefusedFields) {
    struct Case {
        const char* what;
        std::size_t off;
        int width;
        std::uint64_t value;
    } cases[] = {
        {"oem", 3, 1, 'X'},
        {"signature", 0x1FF, 1, 0},
        {"sectors per cluster 3", 0x0D, 1, 3},
        {"sectors per cluster 0", 0x0D, 1, 0},
        {"bytes per sector 256", 0x0B, 2, 256},
        {"bytes per sector 768", 0x0B, 2, 768},
        {"bytes per sector 8192", 0x0B, 2, 8192},
        {"mft past end", 0x30, 8, 204799 / 8},
        {"mirror past end", 0x38, 8, ~0ull},
        {"record byte 0", 0x40, 1, 0},
        {"record byte -8", 0x40, 1, 0xF8},
        {"record byte -40", 0x40, 1, 0xD8},
        {"record byte 3 clusters", 0x40, 1, 3},
        {"index byte 0", 0x44, 1, 0},
    };
    for (const auto& c : cases) {
        auto s = GoodBoot();
        if (c.width == 1) s[c.off] = static_cast<std::uint8_t>(c.value);
        if (c.width == 2) StoreLe16(&s[c.off], static_cast<std::uint32_t>(c.value));
        if (c.width == 8) StoreLe64(&s[c.off], c.value);
        BootSector b{};
        EXPECT_EQ(ParseBootSector(s.data(), s.size(), false, &b), VEXL_ERR_UNRECOGNIZED_FS) << c.what;
    }
}

TEST(BootSector, SecondOemOnlyWithOption) {
    auto s = GoodBoot();
    std::memcpy(&s[3], "HVLN    ", 8);
    BootSector b{};
    EXPECT_EQ(ParseBootSector(s.data(), s.size(), false, &b), VEXL_ERR_UNRECOGNIZED_FS);
    EXPECT_EQ(ParseBootSector(s.data(), s.size(), true, &b), VEXL_SUCCESS);
}

TEST(BootSector, BlockSizeRule) {
    // A negative byte is a power of two: 0xF7 is -9, so 2^9 = 512, while 0xF8 would give 256 and
    // is answered with 0. A positive byte counts clusters.
    EXPECT_EQ(DecodeBlockSize(static_cast<std::int8_t>(0xF7), 4096), 512u);
    EXPECT_EQ(DecodeBlockSize(static_cast<std::int8_t>(0xF8), 4096), 0u);
    EXPECT_EQ(DecodeBlockSize(2, 512), 1024u);
    EXPECT_EQ(EncodeBlockSize(1024, 4096), static_cast<std::int8_t>(0xF6));
    EXPECT_EQ(EncodeBlockSize(4096, 4096), 1);
    EXPECT_EQ(EncodeBlockSize(1024, 512), 2);
}

// The update sequence count is one number plus one saved word per sector, so 5 for 2048 bytes. The
// fill pattern gives the sector tails the word 0xF8EB, which cannot be mistaken for the 1 that
// ApplyFixups puts there.
std::vector<std::uint8_t> Record(std::uint32_t size) {
    std::vector<std::uint8_t> r(size);
    for (std::uint32_t i = 0; i < size; ++i) r[i] = static_cast<std::uint8_t>(i * 13 + 5);
    StoreLe32(&r[0], rec::kMagic);
    StoreLe16(&r[rec::kUsaOffset], 0x30);
    StoreLe16(&r[rec::kUsaCount], size / 512 + 1);
    return r;
}

TEST(Fixups, RoundTripAndMismatch) {
    auto orig = Record(2048);
    auto r = orig;
    ASSERT_EQ(ApplyFixups(r.data(), 2048), FixupResult::kOk);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(LoadLe16(&r[512 * i - 2]), 1);
    // Copied while the fixups are still applied, since the mismatch part needs tails that carry
    // the number.
    auto damaged = r;
    ASSERT_EQ(RemoveFixups(r.data(), 2048), FixupResult::kOk);
    for (int i = 0; i < 2048; ++i) {
        if (i >= 0x30 && i < 0x30 + 10) continue;  // the array is zeroed in memory
        ASSERT_EQ(r[i], orig[i]) << i;
    }
    // the third sector's last word is damaged: sectors 1 and 2 restored, 3 and 4 not
    StoreLe16(&damaged[3 * 512 - 2], 0x4242);
    EXPECT_EQ(RemoveFixups(damaged.data(), 2048), FixupResult::kMismatch);
    EXPECT_EQ(LoadLe16(&damaged[510]), LoadLe16(&orig[510]));
    EXPECT_EQ(LoadLe16(&damaged[1022]), LoadLe16(&orig[1022]));
    EXPECT_EQ(LoadLe16(&damaged[1534]), 0x4242);
    EXPECT_EQ(LoadLe16(&damaged[2046]), 1);
}

// The array must start at an even offset, end inside the record and hold one word more than there
// are sectors. At 1020 its 6 bytes would reach 1026 of 1024, and a count of 4 does not match the 3
// that two sectors need.
TEST(Fixups, BadLayoutIsRefused) {
    auto r = Record(1024);
    StoreLe16(&r[rec::kUsaOffset], 0x31);
    EXPECT_EQ(ApplyFixups(r.data(), 1024), FixupResult::kBadLayout);
    r = Record(1024);
    StoreLe16(&r[rec::kUsaCount], 0);
    EXPECT_EQ(RemoveFixups(r.data(), 1024), FixupResult::kBadLayout);
    r = Record(1024);
    StoreLe16(&r[rec::kUsaOffset], 1020);
    EXPECT_EQ(RemoveFixups(r.data(), 1024), FixupResult::kBadLayout);
    r = Record(1024);
    StoreLe16(&r[rec::kUsaCount], 4);
    EXPECT_EQ(RemoveFixups(r.data(), 1024), FixupResult::kBadLayout);
    EXPECT_EQ(RemoveFixups(r.data(), 1000), FixupResult::kBadLayout);
}

// The attribute's own length is a bound as well as the bytes left: value offset 24 plus 8 just
// fits in 32, 9 does not. A name of 20 UTF-16 units at 24 would end at 64. In the non-resident
// form pairs may start at 64 of 72, but not at 80.
TEST(AttributeCheck, OffsetsInsideTheRecord) {
    std::uint8_t a[96] = {};
    StoreLe32(a, 0x80);
    StoreLe32(a + 4, 32);
    StoreLe32(a + 0x10, 8);
    StoreLe16(a + 0x14, 24);
    EXPECT_TRUE(AttributeIsSound(a, 96));
    EXPECT_FALSE(AttributeIsSound(a, 24));       // longer than what is left
    StoreLe32(a + 0x10, 9);
    EXPECT_FALSE(AttributeIsSound(a, 96));       // value past the record
    StoreLe32(a + 0x10, 8);
    a[9] = 20;
    StoreLe16(a + 10, 24);
    EXPECT_FALSE(AttributeIsSound(a, 96));       // name past the record
    a[9] = 0;
    a[8] = 1;                                    // non-resident needs 64 bytes
    EXPECT_FALSE(AttributeIsSound(a, 96));
    StoreLe32(a + 4, 72);
    StoreLe16(a + 0x20, 64);
    EXPECT_TRUE(AttributeIsSound(a, 96));
    StoreLe16(a + 0x20, 80);
    EXPECT_FALSE(AttributeIsSound(a, 96));       // pairs past the record
}

}  // namespace
