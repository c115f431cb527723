// Writes on volumes that are already damaged: a block bitmap that marks the inode table free must not
// lead file data over inodes; the volume then records errors so that e2fsck looks at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using vexlkit::Pattern;


TEST(ExtDamagedBitmap, NeverAllocatesTheInodeTable) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs", "dumpe2fs");
    vexlkit::TempDir tmp("extdamage");
    for (int i = 0; i < 20; ++i) vexlkit::WriteHostFile(tmp / ("src/f" + std::to_string(i)), Pattern(2000 + i, i));
    const std::string img = tmp / "disk.img";
    ASSERT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-E", "root_owner=0:0", "-d",
                                   tmp / "src", img, "8M"}),
              0);
    // Group 0's inode table, then its blocks marked free in the bitmap.
    const std::string layout = vexlkit::Run({"dumpe2fs", img}).out;
    const std::size_t at = layout.find("Inode table at ");
    ASSERT_NE(at, std::string::npos) << layout;
    const unsigned long first = std::stoul(layout.substr(at + 15));
    const unsigned long last = std::stoul(layout.substr(layout.find('-', at + 15) + 1));
    ASSERT_EQ(vexlkit::Run({"debugfs", "-w", "-R", "freeb " + std::to_string(first) + " " + std::to_string(last - first + 1),
                   img}).code,
              0);
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/new.bin", Pattern(300 * 1024, 77)), VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    // Every inode is intact: the old files and the new one read back through debugfs.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat /f" + std::to_string(i), img}).out, Pattern(2000 + i, i)) << i;
    EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat /new.bin", img}).out, Pattern(300 * 1024, 77));
    // The damage is on record, and e2fsck mends only the bitmap.
    const std::string bytes = vexlkit::Slurp(img);
    ASSERT_GE(bytes.size(), 2048u);
    EXPECT_NE(Vexl::LoadLe16(bytes.data() + 1024 + 58) & 2, 0);
    vexlkit::RunOptions merged;
    merged.mergeErrors = true;
    const vexlkit::RunResult fix = vexlkit::Run({"e2fsck", "-fy", img}, merged);
    EXPECT_EQ(fix.out.find("nlink"), std::string::npos) << fix.out;
    EXPECT_EQ(fix.out.find("has illegal block"), std::string::npos) << fix.out;
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", img}));
    EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat /new.bin", img}).out, Pattern(300 * 1024, 77));
}

}  // namespace
