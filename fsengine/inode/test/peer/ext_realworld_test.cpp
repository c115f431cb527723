// Ext volumes that other systems made (shared/realworld/ext): each lists and reads through our
// driver as debugfs lists and reads it, and sleuthkit names the same paths. Both are bare volumes;
// the VHD is a dynamic one that qemu-img unpacks to a raw image first.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ext_debugfs.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;

class ExtRealWorld : public ::testing::TestWithParam<std::string> {};

TEST_P(ExtRealWorld, ListsAndReadsAsDebugfsAndSleuthkit) {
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
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image, VEXL_FS_EXT, 0, true), VEXL_SUCCESS) << GetParam();
    const extpeer::Compared seen = extpeer::CompareWithDebugfs(m.Shell(), image);
    EXPECT_FALSE(seen.files.empty()) << GetParam();
    // sleuthkit names the same paths with the same inodes. It also lists names deleted from their
    // directory (marked "*") and its own "$OrphanFiles" folder, which no mount shows.
    if (vexlkit::HaveProgram("fls")) {
        const vexlkit::RunResult fls = vexlkit::Run({"fls", "-r", "-p", image});
        EXPECT_EQ(fls.code, 0) << fls.err;
        std::map<std::string, std::uint32_t> theirs;
        std::istringstream in(fls.out);
        for (std::string line; std::getline(in, line);) {
            const auto tab = line.find(":\t");
            if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;
            const std::string path = line.substr(tab + 2);
            if (path.rfind("$OrphanFiles", 0) == 0) continue;
            theirs[path] = static_cast<std::uint32_t>(std::stoul(line.substr(line.rfind(' ', tab) + 1)));
        }
        EXPECT_EQ(seen.inodes, theirs);
    }
    // A writable mount of a copy changes nothing e2fsck would notice.
    const std::string copy = tmp.Path() + "/copy.raw";
    ASSERT_TRUE(vexlkit::WriteHostFile(copy, vexlkit::Slurp(image)));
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
