// Writes on volumes that are already damaged: a block bitmap that marks the inode table free must not
// lead file data over inodes, an inode bitmap that marks live inodes free must not hand them out again;
// the volume then records errors so that e2fsck looks at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using vexlkit::Pattern;

// An ext2 image of 1 KiB blocks made by mke2fs holding /f0 .. /f<count-1> of size + i bytes each.
std::string MakeImage(const vexlkit::TempDir& tmp, int count, std::size_t size, const char* bytes) {
    for (int i = 0; i < count; ++i) vexlkit::WriteHostFile(tmp / ("src/f" + std::to_string(i)), Pattern(size + i, i));
    const std::string img = tmp / "disk.img";
    EXPECT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-E", "root_owner=0:0", "-d",
                                   tmp / "src", img, bytes}),
              0);
    return img;
}

void ExpectFiles(const std::string& img, int count, std::size_t size, const std::string& newPath, std::size_t newSize) {
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat /f" + std::to_string(i), img}).out, Pattern(size + i, i)) << i;
    EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat " + newPath, img}).out, Pattern(newSize, 77));
}

// The damage is on record (the errors state); answers what e2fsck -fy said, after which e2fsck -fn
// finds the image clean.
std::string RecordedAndRepaired(const std::string& img) {
    const std::string bytes = vexlkit::Slurp(img);
    EXPECT_GE(bytes.size(), 2048u);
    if (bytes.size() >= 2048) {
        EXPECT_NE(Vexl::LoadLe16(bytes.data() + 1024 + 58) & 2, 0);
    }
    vexlkit::RunOptions merged;
    merged.mergeErrors = true;
    const vexlkit::RunResult fix = vexlkit::Run({"e2fsck", "-fy", img}, merged);
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", img}));
    return fix.out;
}


TEST(ExtDamagedBitmap, NeverAllocatesTheInodeTable) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs", "dumpe2fs");
    vexlkit::TempDir tmp("extdamage");
    const std::string img = MakeImage(tmp, 20, 2000, "8M");
    ASSERT_FALSE(HasFailure());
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
    ExpectFiles(img, 20, 2000, "/new.bin", 300 * 1024);
    // The damage is on record, and e2fsck mends only the bitmap.
    const std::string fix = RecordedAndRepaired(img);
    EXPECT_EQ(fix.find("nlink"), std::string::npos) << fix;
    EXPECT_EQ(fix.find("has illegal block"), std::string::npos) << fix;
    EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat /new.bin", img}).out, Pattern(300 * 1024, 77));
}

// Live inodes whose bitmap bits were cleared: new folders and files take other inodes, and every old
// file keeps its name and bytes.
TEST(ExtDamagedBitmap, NeverReusesALiveInode) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs");
    vexlkit::TempDir tmp("extdamagei");
    const std::string img = MakeImage(tmp, 6, 3000, "8M");
    ASSERT_FALSE(HasFailure());
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(vexlkit::Run({"debugfs", "-w", "-R", "freei /f" + std::to_string(i), img}).code, 0) << i;
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/newdir/new.bin", Pattern(5000, 77)), VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    ExpectFiles(img, 6, 3000, "/newdir/new.bin", 5000);
    // e2fsck finds nothing worse than counts to mend, and every file stays.
    const std::string fix = RecordedAndRepaired(img);
    EXPECT_EQ(fix.find("Multiply-claimed"), std::string::npos) << fix;
    EXPECT_EQ(fix.find("Entry '"), std::string::npos) << fix;
    ExpectFiles(img, 6, 3000, "/newdir/new.bin", 5000);
}

// A super block that says "not clean" (state 0) or "errors" (valid and errors, 3): the volume mounts
// read-only, nothing is written, unless the caller asks for writing.
class ExtUncleanState : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(ExtUncleanState, MountsReadOnlyUnlessAsked) {
    VEXLKIT_SKIP_WITHOUT("mke2fs");
    vexlkit::TempDir tmp("extunclean");
    const std::string img = MakeImage(tmp, 1, 5000, "8M");
    ASSERT_FALSE(HasFailure());
    std::string bytes = vexlkit::Slurp(img);
    ASSERT_GE(bytes.size(), 2048u);
    Vexl::StoreLe16(reinterpret_cast<std::uint8_t*>(bytes.data()) + 1024 + 58, GetParam());
    const std::vector<std::uint8_t> image(bytes.begin(), bytes.end());
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountBytes(image, VEXL_FS_EXT), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", Pattern(3000, 2)), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.WriteFile("/f0", Pattern(3000, 2)), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_ERR_READ_ONLY);
        std::string data;
        EXPECT_EQ(m.ReadFile("/f0", &data), VEXL_SUCCESS);
        EXPECT_EQ(data, Pattern(5000, 0));
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_TRUE(m.OwnMemoryDevice()->Bytes() == image) << "a write reached the volume";
    }
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountBytes(image, VEXL_FS_EXT, VEXL_MOUNT_WRITE_UNCLEAN), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", Pattern(3000, 2)), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        // Still not marked clean: only a checker may say so.
        EXPECT_NE(Vexl::LoadLe16(m.OwnMemoryDevice()->Bytes().data() + 1024 + 58), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(States, ExtUncleanState, ::testing::Values(std::uint16_t{0}, std::uint16_t{3}),
                         [](const auto& info) { return info.param == 0 ? std::string("NotClean") : std::string("Errors"); });

}  // namespace
