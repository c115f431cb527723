// The MBR table as a drive layout: encoding with CHS addresses and reading it back.
#include <gtest/gtest.h>

#include <vector>

#include "kit/disk.h"

namespace {
using kit::disk::DriveLayout;
using kit::disk::Geometry;

DriveLayout OnePartition(uint64_t start, uint64_t length) {
    DriveLayout l;
    l.signature = 0x12345678;
    auto& p = l.entries[0];
    p.startingOffset = start;
    p.length = length;
    p.hiddenSectors = uint32_t(start / 512);
    p.partitionNumber = 1;
    p.type = 7;
    p.bootIndicator = p.recognized = p.rewrite = true;
    return l;
}

TEST(Layout, RoundTripsAndKeepsTheBootCode) {
    std::vector<uint8_t> s(512, 0xCC);
    Geometry g{8, 255, 63, 512};
    DriveLayout l = OnePartition(63 * 512, (8ull * 255 * 63 - 63) * 512);
    ASSERT_TRUE(kit::disk::EncodeLayout(l, g, s.data()));
    EXPECT_EQ(s[0], 0xCC) << "boot code untouched";
    EXPECT_EQ(s[446], 0x80);
    EXPECT_EQ(s[450], 7);
    // Start C/H/S 0/1/1; end 7/254/63.
    EXPECT_EQ(s[447], 1);
    EXPECT_EQ(s[448], 1);
    EXPECT_EQ(s[449], 0);
    EXPECT_EQ(s[451], 254);
    EXPECT_EQ(s[452], 63);
    EXPECT_EQ(s[453], 7);
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
    DriveLayout back;
    ASSERT_TRUE(kit::disk::DecodeLayout(s.data(), 512, &back));
    EXPECT_TRUE(kit::disk::PartitionsEqual(l, back));
    EXPECT_EQ(back.signature, 0x12345678u);
}

TEST(Layout, PastCylinder1023TheLargestAddress) {
    std::vector<uint8_t> s(512, 0);
    Geometry g{2000, 255, 63, 512};
    ASSERT_TRUE(kit::disk::EncodeLayout(OnePartition(63 * 512, (2000ull * 255 * 63 - 63) * 512), g, s.data()));
    EXPECT_EQ(s[451], 0xFE);
    EXPECT_EQ(s[452], 0xFF);
    EXPECT_EQ(s[453], 0xFF);
}

TEST(Layout, RefusesWhatSectorsCannotSay) {
    std::vector<uint8_t> s(512, 0);
    Geometry g{1, 255, 63, 512};
    EXPECT_FALSE(kit::disk::EncodeLayout(OnePartition(100, 512), g, s.data())) << "not sector-aligned";
    EXPECT_FALSE(kit::disk::EncodeLayout(OnePartition(512, 512ull << 32), g, s.data())) << "2^32 sectors";
    EXPECT_FALSE(kit::disk::DecodeLayout(s.data(), 512, nullptr)) << "no 0x55AA mark";
}

TEST(Layout, TheSignatureAndRewriteFlagsAreNotCompared) {
    DriveLayout a = OnePartition(512, 1024), b = a;
    b.signature = 1;
    b.entries[1].rewrite = true;
    EXPECT_TRUE(kit::disk::PartitionsEqual(a, b));
    b.entries[0].type = 0x0C;
    EXPECT_FALSE(kit::disk::PartitionsEqual(a, b));
}

}  // namespace
