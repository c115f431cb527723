// Ext volumes that other systems made (shared/realworld/ext): each lists and reads through our
// driver as debugfs lists and reads it (both are bare volumes; the VHD is a dynamic one that qemu-img
// unpacks to a raw image first).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ext_debugfs.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;

class ExtRealWorld : public ::testing::TestWithParam<std::string> {};

TEST_P(ExtRealWorld, ListsAndReadsAsDebugfs) {
    const std::string dir = vexlkit::RealWorldDir("ext");
    if (dir.empty()) GTEST_SKIP() << "no shared/realworld/ext folder: nothing to compare";
    const std::string source = dir + "/" + GetParam();
    if (!fs::exists(source)) GTEST_SKIP() << source << " is absent";
    VEXLKIT_SKIP_WITHOUT("debugfs");
    vexlkit::TempDir tmp("vexl-ext-real");
    ASSERT_TRUE(tmp.Ok());
    std::string image = source;
    if (source.ends_with(".vhd")) {
        VEXLKIT_SKIP_WITHOUT("qemu-img");
        image = tmp.Path() + "/volume.raw";
        ASSERT_EQ(vexlkit::RunProgram({"qemu-img", "convert", "-O", "raw", source, image}), 0);
    }
    const std::string& judged = image;
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(judged, VEXL_FS_EXT, 0, true), VEXL_SUCCESS) << GetParam();
    const extpeer::Compared seen = extpeer::CompareWithDebugfs(m.Shell(), judged);
    EXPECT_FALSE(seen.files.empty()) << GetParam();
    // A writable mount of a copy changes nothing e2fsck would notice.
    const std::string copy = tmp.Path() + "/copy.raw";
    ASSERT_TRUE(vexlkit::WriteHostFile(copy, vexlkit::Slurp(judged)));
    {
        vexlkit::MountedVolume w;
        ASSERT_EQ(w.MountImage(copy, VEXL_FS_EXT), VEXL_SUCCESS);
        EXPECT_EQ(w.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", copy}));
}

INSTANTIATE_TEST_SUITE_P(Shared, ExtRealWorld, ::testing::Values("dfvfs-ext2.vhd", "dfvfs-imynd.dd"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
