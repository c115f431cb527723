/*
 * Tests the packed form of NTFS run lists: for each run a header byte, a little-endian length and
 * a signed LCN delta, with a zero byte at the end. Runs supplies an empty run list, the Pack
 * helper turns a VCN range of it into bytes, and the tests compare those bytes or feed them to
 * Unpack on a second list. The last test then gives Unpack wrong bounds and malformed pairs and
 * expects VEXL_ERR_CORRUPT.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Ntfs.h"
#include "vexlkit/Memory.h"

using namespace Vexl;

namespace {

struct Runs {
    vexlkit::CheckedMemory mem;
    RunList list;
    Runs() { EXPECT_EQ(list.Init(&mem, RunList::kUnlimited), VEXL_SUCCESS); }
};

std::vector<std::uint8_t> Pack(RunList& l, std::uint32_t first, std::uint32_t last, std::uint32_t area,
                               std::uint32_t* vcns) {
    std::vector<std::uint8_t> out(area, 0xEE);
    std::uint32_t used = 0;
    EXPECT_EQ(MappingPairs::Pack(&l, Vcn(first), Vcn(last), out.data(), area, vcns, &used), VEXL_SUCCESS);
    out.resize(used);
    return out;
}

TEST(MappingPairs, SignedSizes) {
    struct {
        std::int64_t v;
        std::uint32_t n;
    } cases[] = {{0, 1}, {0x7F, 1}, {0x80, 2}, {-1, 1}, {-0x80, 1}, {-0x81, 2}, {0x7FFFFFFF, 4}, {0x80000000ll, 5}};
    // The size must leave room for the sign bit: 0x80 in one byte would read back as -128, so it
    // takes 2.
    for (auto& c : cases) EXPECT_EQ(MappingPairs::SignedSize(&c.v), c.n) << c.v;
}

TEST(MappingPairs, PackTable) {
    Runs r;
    std::uint32_t vcns = 0;
    ASSERT_TRUE(r.list.AddRange(Vcn(0), Lcn(0x1000), 0x20));
    EXPECT_EQ(Pack(r.list, 0, 0x1F, 64, &vcns), (std::vector<std::uint8_t>{0x21, 0x20, 0x00, 0x10, 0x00}));
    EXPECT_EQ(vcns, 0x20u);

    Runs sp;
    ASSERT_TRUE(sp.list.AddRange(Vcn(0), kSparseLcn, 16));
    EXPECT_EQ(Pack(sp.list, 0, 15, 64, &vcns), (std::vector<std::uint8_t>{0x01, 0x10, 0x00}));

    Runs neg;
    ASSERT_TRUE(neg.list.AddRange(Vcn(0), Lcn(0x1000), 1));
    ASSERT_TRUE(neg.list.AddRange(Vcn(1), Lcn(0x0F00), 1));
    // The second delta is 0x0F00 - 0x1000 = -0x100, below the one-byte minimum of -0x80, hence the
    // two bytes 00 FF.
    EXPECT_EQ(Pack(neg.list, 0, 1, 64, &vcns),
              (std::vector<std::uint8_t>{0x21, 0x01, 0x00, 0x10, 0x21, 0x01, 0x00, 0xFF, 0x00}));

    Runs big;
    ASSERT_TRUE(big.list.AddRange(Vcn(0), Lcn(0x1000), 0x10000));
    // The full length 0x10000 needs 3 bytes, 7 in all with header, LCN and end byte. With 5
    // available the run is cut to 0x7F clusters, the most one signed length byte holds.
    EXPECT_EQ(Pack(big.list, 0, 0xFFFF, 5, &vcns), (std::vector<std::uint8_t>{0x21, 0x7F, 0x00, 0x10, 0x00}));
    EXPECT_EQ(vcns, 127u);
}

TEST(MappingPairs, UnpackRoundTripAndLimits) {
    Runs r;
    ASSERT_TRUE(r.list.AddRange(Vcn(0), Lcn(500), 10));
    ASSERT_TRUE(r.list.AddRange(Vcn(10), kSparseLcn, 6));
    ASSERT_TRUE(r.list.AddRange(Vcn(16), Lcn(100), 4));
    std::uint32_t vcns = 0;
    auto pairs = Pack(r.list, 0, 19, 64, &vcns);
    Runs back;
    ASSERT_EQ(MappingPairs::Unpack(&back.list, Vcn(0), 0, 19, pairs.data(), static_cast<std::uint32_t>(pairs.size())),
              VEXL_SUCCESS);
    Lcn l;
    std::uint32_t rem = 0;
    ASSERT_TRUE(back.list.Lookup(Vcn(17), &l, &rem));
    // VCN 17 is one cluster into the run at LCN 100, whose delta of -400 counts from LCN 500
    // across the hole.
    EXPECT_EQ(l, Lcn(101));
    ASSERT_TRUE(back.list.Lookup(Vcn(12), &l, &rem));
    EXPECT_EQ(l, kSparseLcn);
    // one short, one past, outside the volume
    Runs x;
    EXPECT_EQ(MappingPairs::Unpack(&x.list, Vcn(0), 0, 20, pairs.data(), static_cast<std::uint32_t>(pairs.size())),
              VEXL_ERR_CORRUPT);
    EXPECT_EQ(MappingPairs::Unpack(&x.list, Vcn(0), 0, 18, pairs.data(), static_cast<std::uint32_t>(pairs.size())),
              VEXL_ERR_CORRUPT);
    // The first run covers LCNs 500 to 509, and a volume of 509 clusters ends at 508.
    EXPECT_EQ(MappingPairs::Unpack(&x.list, Vcn(0), 0, 19, pairs.data(), static_cast<std::uint32_t>(pairs.size()), 509),
              VEXL_ERR_CORRUPT);
    // empty extent
    Runs empty;
    const std::uint8_t end[] = {0};
    EXPECT_EQ(MappingPairs::Unpack(&empty.list, Vcn(0), 0, -1, end, 1), VEXL_SUCCESS);
    EXPECT_EQ(empty.list.RunCount(), 0u);
    // nine length bytes; negative LCN; truncated pair; VCN beyond 32 bits
    const std::uint8_t nine[] = {0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(MappingPairs::Unpack(&x.list, Vcn(0), 0, 0, nine, sizeof nine), VEXL_ERR_CORRUPT);
    const std::uint8_t negative[] = {0x11, 0x01, 0xF0, 0x00};
    EXPECT_EQ(MappingPairs::Unpack(&x.list, Vcn(0), 0, 0, negative, sizeof negative), VEXL_ERR_CORRUPT);
    const std::uint8_t cut[] = {0x31, 0x01, 0x10};
    EXPECT_EQ(MappingPairs::Unpack(&x.list, Vcn(0), 0, 0, cut, sizeof cut), VEXL_ERR_CORRUPT);
    const std::uint8_t one[] = {0x11, 0x01, 0x10, 0x00};
    EXPECT_EQ(MappingPairs::Unpack(&x.list, Vcn(0), 0x100000000ll, 0x100000000ll, one, sizeof one), VEXL_ERR_CORRUPT);
}

}  // namespace
