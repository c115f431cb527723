// A directory of a thousand names (some 25 blocks) on a 1 KiB-block volume, changed through the directory index:
// names made, found (also with another case), removed, renamed and made again in the room left, and
// debugfs and e2fsck see exactly what we see.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ext_debugfs.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

std::string Name(int i) { return "entry-" + std::to_string(i) + ".txt"; }

TEST(ExtLargeDirectory, ChangesThroughTheIndexAsDebugfsSees) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "debugfs", "e2fsck");
    vexlkit::TempDir tmp("extbigdir");
    ASSERT_TRUE(tmp.Ok());
    const std::string img = tmp / "disk.img";
    ASSERT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-N", "4096", img, "16M"}), 0);
    constexpr int kCount = 1000;
    std::set<std::string> want;
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/big"), VEXL_SUCCESS);
        for (int i = 0; i < kCount; ++i) {
            ASSERT_EQ(m.WriteFile("/big/" + Name(i), std::to_string(i)), VEXL_SUCCESS) << i;
            want.insert(Name(i));
        }
        // A name made twice is refused; a name sought in another case is still found.
        EXPECT_NE(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/big/entry-7.txt"), VEXL_SUCCESS);
        std::string data;
        EXPECT_EQ(m.ReadFile("/big/ENTRY-734.TXT", &data), VEXL_SUCCESS);
        EXPECT_EQ(data, "734");
        // Every tenth name goes, every tenth but one is renamed, then new names fill the room made.
        for (int i = 0; i < kCount; i += 10) {
            ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, ("/big/" + Name(i)).c_str()), VEXL_SUCCESS) << i;
            want.erase(Name(i));
            FsEntryInfo gone{};
            EXPECT_NE(m.Info("/big/" + Name(i), &gone), VEXL_SUCCESS);
            const std::string from = "/big/" + Name(i + 1), to = "/big/moved-" + std::to_string(i + 1);
            ASSERT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, from.c_str(), to.c_str()), VEXL_SUCCESS) << i;
            want.erase(Name(i + 1));
            want.insert("moved-" + std::to_string(i + 1));
        }
        for (int i = 0; i < 150; ++i) {
            ASSERT_EQ(m.WriteFile("/big/new-" + std::to_string(i), "n"), VEXL_SUCCESS) << i;
            want.insert("new-" + std::to_string(i));
        }
        for (int i = 1; i < kCount; i += 37) {
            FsEntryInfo info{};
            const bool moved = i % 10 == 1, gone = i % 10 == 0;
            EXPECT_EQ(m.Info("/big/" + (moved ? "moved-" + std::to_string(i) : Name(i)), &info) == VEXL_SUCCESS, !gone)
                << i;
        }
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", img}));
    const auto listed = extpeer::DebugfsList(img, "/big");
    std::set<std::string> theirs;
    for (const auto& [name, what] : listed) {
        if (name != "." && name != "..") theirs.insert(name);
    }
    EXPECT_TRUE(theirs == want) << theirs.size() << " listed by debugfs, " << want.size() << " expected";
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT, 0, true), VEXL_SUCCESS);
    const std::vector<std::string> ours = m.Names("/big");
    EXPECT_TRUE(std::set<std::string>(ours.begin(), ours.end()) == want) << ours.size() << " listed by us";
}

}  // namespace
