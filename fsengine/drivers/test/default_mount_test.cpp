// Mount over the default table: only the drivers of this build are in it.
#include <gtest/gtest.h>

#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"
#include "vexlkit/MemFs.h"

namespace {

TEST(DefaultMount, DefaultTableWithoutDriversRecognisesNothing) {
    // The default table holds only the drivers of this build; a MemFs image is none of them.
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    vexlkit::MemFsImage image;
    image.AddFile("/top.txt", "top");
    {
        VexlVolume shell(&mem);
        std::uint32_t matched = 7;
        EXPECT_EQ(shell.Mount(&strings, &image, 0xFFFF, &clock, &matched, 0), VEXL_ERR_UNRECOGNIZED_FS);
        EXPECT_EQ(matched, 0u);
    }
    EXPECT_EQ(image.liveVolumes, 0);
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

// Every mount tries the drivers in table order until one takes the device: those that do not must
// cost little. The NTFS volume object held its 128 KiB name table, zeroed for every image of
// another kind; with blocks above 64 KiB refused, that mount failed for want of memory.
TEST(DefaultMount, DriversThatDoNotTakeTheDeviceAskForNoLargeBlock) {
    vexlkit::CheckedMemory mem;
    mem.SetMaxBlock(64u << 10);
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    vexlkit::MemFsImage image;
    image.AddFile("/top.txt", "top");
    {
        VexlVolume shell(&mem);
        EXPECT_EQ(shell.Mount(&strings, &image, 0xFFFF, &clock, nullptr, 0), VEXL_ERR_UNRECOGNIZED_FS);
    }
    EXPECT_EQ(mem.FailedAllocations(), 0u);
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

}  // namespace
