// The format entry over every driver of the build: the arguments refused before anything is written,
// types without a formatter, and the surface scan ahead of a real format.
#include <gtest/gtest.h>

#include <vector>

#include "vexl/Format.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

using vexlkit::MemoryDevice;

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

}  // namespace
