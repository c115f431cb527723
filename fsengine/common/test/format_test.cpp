// The format entry, cluster-size ranges and the surface scan.
#include <gtest/gtest.h>

#include <vector>

#include "vexl/Format.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

using vexlkit::MemoryDevice;

std::vector<BadSectorRecord> Records(const BadSectorRecord* list) {
    std::vector<BadSectorRecord> out;
    for (; list != nullptr && list->count != 0; ++list) out.push_back(*list);
    return out;
}

struct ScanCase {
    std::uint64_t sectors;
    std::vector<std::uint64_t> bad;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
};

TEST(ScanBadSectors, CollectsRunsOfBadSectors) {
    const ScanCase cases[] = {
        {1000, {}, {}},
        {1000, {5, 6, 7}, {{5, 3}}},
        {1000, {5, 7}, {{5, 1}, {7, 1}}},
        {1000, {0, 511, 512, 999}, {{0, 1}, {511, 2}, {999, 1}}},
        {1, {0}, {{0, 1}}},
    };
    for (const auto& c : cases) {
        vexlkit::CheckedMemory mem;
        MemoryDevice dev(c.sectors * 512);
        for (auto s : c.bad) dev.AddBadSectors(s, 1);
        dev.SetBlockSize(4096);
        BadSectorRecord* list = nullptr;
        const std::uint64_t first = 0;
        ASSERT_EQ(ScanBadSectors(&first, &c.sectors, &dev, &mem, nullptr, &list), VEXL_SUCCESS);
        auto got = Records(list);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.expected[i].first);
            EXPECT_EQ(got[i].count, c.expected[i].second);
        }
        EXPECT_EQ(dev.GetBlockSize(), 4096u);  // restored
        mem.Free(list);
        EXPECT_TRUE(mem.AllFreed());
    }
}

TEST(ScanBadSectors, ChunksOf512AndProgress) {
    vexlkit::CheckedMemory mem;
    vexlkit::RecordingProgress progress;
    MemoryDevice dev(1000 * 512);
    BadSectorRecord* list = nullptr;
    const std::uint64_t first = 0;
    const std::uint64_t count = 1000;
    ASSERT_EQ(ScanBadSectors(&first, &count, &dev, &mem, &progress, &list), VEXL_SUCCESS);
    EXPECT_EQ(list, nullptr);  // nothing bad: the list stays as it was
    ASSERT_EQ(dev.Verifies().size(), 2u);
    EXPECT_EQ(dev.Verifies()[0], (std::pair<std::uint64_t, std::uint32_t>(0, 512)));
    EXPECT_EQ(dev.Verifies()[1], (std::pair<std::uint64_t, std::uint32_t>(512, 488)));
    EXPECT_EQ(progress.Events(), (std::vector<std::string>{"SetTotal:1000", "SetDone:0", "IsCancelled:0",
                                                           "SetDone:512", "IsCancelled:0"}));
}

TEST(ScanBadSectors, OneBadSectorCostsAboutNineMoreVerifies) {
    vexlkit::CheckedMemory mem;
    MemoryDevice dev(512 * 512);
    dev.AddBadSectors(300, 1);
    BadSectorRecord* list = nullptr;
    const std::uint64_t first = 0;
    const std::uint64_t count = 512;
    ASSERT_EQ(ScanBadSectors(&first, &count, &dev, &mem, nullptr, &list), VEXL_SUCCESS);
    EXPECT_EQ(dev.Verifies().size(), 19u);  // the chunk, then two halves at each of 9 levels
    mem.Free(list);
}

TEST(ScanBadSectors, CancelledBeforeTheFirstVerify) {
    vexlkit::CheckedMemory mem;
    vexlkit::RecordingProgress progress;
    progress.CancelNow();
    MemoryDevice dev(1000 * 512);
    auto* earlier = static_cast<BadSectorRecord*>(mem.Alloc(2 * sizeof(BadSectorRecord)));
    earlier[0] = {3, 1};
    earlier[1] = {0, 0};
    BadSectorRecord* list = earlier;
    const std::uint64_t first = 0;
    const std::uint64_t count = 1000;
    EXPECT_EQ(ScanBadSectors(&first, &count, &dev, &mem, &progress, &list), VEXL_ERR_CANCELLED);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(dev.Verifies().empty());
    EXPECT_TRUE(mem.AllFreed());  // the list handed in was freed too
}

TEST(ScanBadSectors, ExtendsAnEarlierListAndFailsCleanlyWithoutMemory) {
    vexlkit::CheckedMemory mem;
    MemoryDevice dev(2048 * 512);
    dev.AddBadSectors(1500, 2);
    auto* earlier = static_cast<BadSectorRecord*>(mem.Alloc(2 * sizeof(BadSectorRecord)));
    earlier[0] = {10, 4};
    earlier[1] = {0, 0};
    BadSectorRecord* list = earlier;
    const std::uint64_t first = 1024;
    const std::uint64_t count = 1024;
    ASSERT_EQ(ScanBadSectors(&first, &count, &dev, &mem, nullptr, &list), VEXL_SUCCESS);
    auto got = Records(list);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 10u);
    EXPECT_EQ(got[1].first, 1500u);
    EXPECT_EQ(got[1].count, 2u);
    mem.Free(list);

    list = nullptr;
    mem.FailFrom(1);
    EXPECT_EQ(ScanBadSectors(&first, &count, &dev, &mem, nullptr, &list), VEXL_ERR_NO_MEMORY);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(mem.AllFreed());
}

TEST(ScanBadSectors, ScatteredDamageStaysLinear) {
    vexlkit::CheckedMemory mem;
    MemoryDevice dev(65536 * 512);
    for (std::uint64_t s = 0; s < 65536; s += 2) dev.AddBadSectors(s, 1);
    BadSectorRecord* list = nullptr;
    const std::uint64_t first = 0;
    const std::uint64_t count = 4096;
    ASSERT_EQ(ScanBadSectors(&first, &count, &dev, &mem, nullptr, &list), VEXL_SUCCESS);
    EXPECT_EQ(Records(list).size(), 2048u);
    EXPECT_LT(mem.Allocations(), 20u);  // the list grows geometrically
    mem.Free(list);
}

TEST(ScanBadSectors, BadArguments) {
    vexlkit::CheckedMemory mem;
    MemoryDevice dev(100 * 512);
    BadSectorRecord* list = nullptr;
    const std::uint64_t first = 0;
    const std::uint64_t count = 100;
    const std::uint64_t tooMany = 101;
    EXPECT_EQ(ScanBadSectors(&first, &count, nullptr, &mem, nullptr, &list), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(ScanBadSectors(&first, &count, &dev, nullptr, nullptr, &list), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(ScanBadSectors(&first, &tooMany, &dev, &mem, nullptr, &list), VEXL_ERR_INVALID_PARAMETER);
    const std::uint64_t huge = ~0ull;
    EXPECT_EQ(ScanBadSectors(&huge, &count, &dev, &mem, nullptr, &list), VEXL_ERR_INVALID_PARAMETER);
    MemoryDevice empty(0);
    const std::uint64_t zero = 0;
    EXPECT_EQ(ScanBadSectors(&zero, &zero, &empty, &mem, nullptr, &list), VEXL_SUCCESS);
    EXPECT_EQ(list, nullptr);
}

class FormatEntry : public ::testing::Test {
protected:
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    vexlkit::RecordingProgress progress;
    MemoryDevice dev{2048 * 512};

    VexlStatus Format(std::uint32_t type, std::uint32_t cluster, std::uint8_t skip = 1, ProgressSink* p = nullptr) {
        return VexlFormatVolume(type, &mem, &strings, &dev, &clock, p, skip, 0, cluster, VEXL_NAME_8BIT, "L", nullptr);
    }
};

TEST_F(FormatEntry, RefusesBadArgumentsBeforeWriting) {
    EXPECT_EQ(VexlFormatVolume(2, nullptr, &strings, &dev, &clock, nullptr, 1, 0, 512, 1, "L", nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(VexlFormatVolume(2, &mem, nullptr, &dev, &clock, nullptr, 1, 0, 512, 1, "L", nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(VexlFormatVolume(2, &mem, &strings, nullptr, &clock, nullptr, 1, 0, 512, 1, "L", nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(VexlFormatVolume(2, &mem, &strings, &dev, nullptr, nullptr, 1, 0, 512, 1, "L", nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    dev.SetBlockSize(4096);
    // FAT12 has no cluster-size range; unknown types are refused too.
    EXPECT_EQ(Format(VEXL_FS_FAT12, 512, 0, &progress), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Format(VEXL_FS_HFS, 512, 0, &progress), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Format(0, 512, 0, &progress), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(dev.GetBlockSize(), 512u);  // the device counts in sectors afterwards
    EXPECT_EQ(dev.Writes(), 0u);
    EXPECT_TRUE(dev.Verifies().empty());
    EXPECT_TRUE(progress.Events().empty());
    EXPECT_TRUE(mem.AllFreed());
}

TEST_F(FormatEntry, TypesWithoutTheirFormatterInThisBuild) {
    // A 1 GiB device has a range for NTFS and FAT32 when their formatters are built; a type whose
    // formatter is absent answers VEXL_ERR_NOT_IMPLEMENTED, one that is present checks the cluster
    // size (0 is never in a range).
    const std::uint64_t big = 1ull << 21;
    for (std::uint32_t type : {VEXL_FS_NTFS, VEXL_FS_FAT16, VEXL_FS_FAT32}) {
        SCOPED_TRACE(type);
        ClusterSizeRange r{};
        const bool present = GetClusterSizeRange(type, &big, 512, &r);
        VexlStatus st = Format(type, 0);
        if (present) {
            EXPECT_EQ(st, VEXL_ERR_INVALID_PARAMETER);
        } else {
            EXPECT_TRUE(st == VEXL_ERR_NOT_IMPLEMENTED || st == VEXL_ERR_INVALID_PARAMETER);
        }
        EXPECT_EQ(dev.Writes(), 0u);
    }
    EXPECT_FALSE(GetClusterSizeRange(VEXL_FS_FAT12, &big, 512, nullptr));
    EXPECT_FALSE(GetClusterSizeRange(0x8, &big, 512, nullptr));
    EXPECT_FALSE(GetClusterSizeRange(VEXL_FS_NTFS, nullptr, 512, nullptr));
}

TEST_F(FormatEntry, ScanRunsFirstAndACancelledScanWritesNothing) {
    // Needs a formatter in the build: FAT16 on 20000 sectors allows 512..2048-byte clusters.
    MemoryDevice big(20000 * 512);
    const std::uint64_t sectors = 20000;
    ClusterSizeRange r{};
    if (!GetClusterSizeRange(VEXL_FS_FAT16, &sectors, 512, &r)) GTEST_SKIP() << "no FAT formatter in this build";
    progress.SetVerbose(false);
    progress.CancelNow();
    EXPECT_EQ(VexlFormatVolume(VEXL_FS_FAT16, &mem, &strings, &big, &clock, &progress, 0, 0, 2048, VEXL_NAME_8BIT,
                               "L", nullptr),
              VEXL_ERR_CANCELLED);
    EXPECT_EQ(big.Writes(), 0u);
    EXPECT_TRUE(big.Verifies().empty());
    EXPECT_EQ(progress.Events(),
              (std::vector<std::string>{"Begin", "Message:0:Verifying Volume...", "SetTotal:20000", "End"}));
    EXPECT_TRUE(mem.AllFreed());

    vexlkit::RecordingProgress ok;
    ok.SetVerbose(false);
    big.AddBadSectors(19990, 3);
    VexlStatus st = VexlFormatVolume(VEXL_FS_FAT16, &mem, &strings, &big, &clock, &ok, 0, 0, 2048, VEXL_NAME_8BIT,
                                     "L", nullptr);
    EXPECT_EQ(st, VEXL_SUCCESS);
    EXPECT_GT(big.Verifies().size(), 40u);  // 40 chunks, the last one split down to the bad run
    auto messages = ok.Messages(0);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Verifying Volume...");
    EXPECT_EQ(messages[1], "Formatting Volume...");
    EXPECT_EQ(ok.Events().back(), "End");
    EXPECT_GT(big.Writes(), 0u);
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();  // the bad-sector list was freed
}

TEST(BytesToGbParts, WholeGigabytesAndHundredths) {
    struct Case {
        std::uint64_t bytes;
        std::uint32_t gb;
        std::uint32_t hundredths;
    };
    const Case cases[] = {
        {0, 0, 0},
        {3ull << 29, 1, 50},                 // 1.5 GiB
        {(1ull << 30) - 1024, 0, 99},        // rounds to 100, held at 99
        {1ull << 30, 1, 0},
        {(10ull << 30) + (1ull << 28), 10, 25},
        {1ull << 40, 1024, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t h = 1234;
        EXPECT_EQ(BytesToGbParts(&c.bytes, &h), c.gb) << c.bytes;
        EXPECT_EQ(h, c.hundredths) << c.bytes;
    }
}

}  // namespace
