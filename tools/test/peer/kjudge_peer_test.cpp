// The kernel judge (tools/kjudge) on images the peers made: what the kernel lists of an mke2fs tree is
// that tree; what it copies into mke2fs and mkreiserfs volumes their checkers pass; a wrong type fails
// with the driver's own line; the HFS+ side of an xorriso hybrid is reachable. Each test is one boot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"
#include "vexlkit/Sha256.h"

namespace {

// A small tree with what listings must get right: nested folders, a file of several blocks, an empty
// file, a name with a space and one in UTF-8, a hard link, a symbolic link, an unusual mode; with
// oddNames, names and a link target that break naive line parsing too.
void MakeTree(const std::string& root, bool oddNames = false) {
    ASSERT_TRUE(vexlkit::WriteHostFile(root + "/readme.txt", "kernel judge\n"));
    ASSERT_TRUE(vexlkit::WriteHostFile(root + "/sub/deep/big.bin", vexlkit::Pattern(200000, 3)));
    ASSERT_TRUE(vexlkit::WriteHostFile(root + "/sub/empty", ""));
    ASSERT_TRUE(vexlkit::WriteHostFile(root + "/with space.txt", vexlkit::Pattern(5000, 4)));
    ASSERT_TRUE(vexlkit::WriteHostFile(root + "/caf\xc3\xa9.txt", "utf-8 name\n"));
    ASSERT_EQ(link((root + "/readme.txt").c_str(), (root + "/sub/hardlink.txt").c_str()), 0);
    ASSERT_EQ(symlink("sub/deep/big.bin", (root + "/link").c_str()), 0);
    ASSERT_EQ(chmod((root + "/sub/empty").c_str(), 0600), 0);
    if (!oddNames) return;
    ASSERT_TRUE(vexlkit::WriteHostFile(root + "/tab\there\nnewline\\slash", "odd\n"));
    ASSERT_EQ(symlink("odd' -> 'target\n", (root + "/odd link").c_str()), 0);
    ASSERT_EQ(symlink("-", (root + "/dash").c_str()), 0);
}

std::string Sha256OfFile(const std::string& path) { return vexlkit::Sha256Hex(vexlkit::Slurp(path)); }

TEST(KernelJudge, JudgesExtAndReiserfsVolumesInOneBoot) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs", "mkreiserfs", "reiserfsck");
    VEXLKIT_SKIP_WITHOUT_KERNEL_JUDGE();
    vexlkit::TempDir tmp("kjudge-peer");
    ASSERT_TRUE(tmp.Ok());
    const std::string tree = tmp / "tree";
    ASSERT_NO_FATAL_FAILURE(MakeTree(tree, true));
    const std::string ext2 = tmp.Image("ext2.img", 8 << 20);
    const std::string ext4 = tmp.Image("ext4.img", 16 << 20);
    const std::string reiser = tmp.Image("reiser.img", 64 << 20);
    ASSERT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-d", tree, ext2}), 0);
    ASSERT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext4", ext4}), 0);
    ASSERT_EQ(vexlkit::RunProgram({"mkreiserfs", "-q", "-f", reiser}), 0);
    const std::string ext2Before = Sha256OfFile(ext2);

    vexlkit::KernelJudge judge;
    const int e2 = judge.AddImage(ext2);
    const int e4 = judge.AddImage(ext4, true);
    const int rs = judge.AddImage(reiser, true);
    const int listExt2 = judge.List(e2, {"ext2"});
    // Holes, a second hard link and a rename: work only the script can do.
    const int copyExt4 = judge.CopyIn(e4, {"ext4"}, tree,
                                      "ln sub/deep/big.bin big-again\n"
                                      "mv sub moved\n"
                                      "truncate -s 3000000 holes\n"
                                      "printf x | dd of=holes bs=1 seek=1000000 conv=notrunc 2>/dev/null\n"
                                      "echo done in $KJ_MNT\n");
    const int copyReiser = judge.CopyIn(rs, {"reiserfs"}, tree);
    const int listReiser = judge.List(rs, {"reiserfs"});
    const int wrongType = judge.List(e2, {"reiserfs"});
    ASSERT_TRUE(judge.Run()) << judge.Error();

    {
        SCOPED_TRACE("the kernel lists the tree mke2fs -d put in");
        const vexlkit::KernelJobResult& r = judge.Result(listExt2);
        ASSERT_TRUE(r.ok) << r.error << r.dmesg;
        vexlkit::ExpectListingMatchesHostTree(r.listing, tree, {{"/lost+found"}, true});
        const vexlkit::KernelEntry& a = r.listing.at("/readme.txt");
        const vexlkit::KernelEntry& b = r.listing.at("/sub/hardlink.txt");
        EXPECT_EQ(a.links, 2u);
        EXPECT_EQ(a.inode, b.inode);
        EXPECT_EQ(r.listing.at("/sub/empty").mode, 0600u);
        EXPECT_EQ(Sha256OfFile(ext2), ext2Before) << "an image listed read-only was written";
        EXPECT_TRUE(judge.Complaints("ext4-fs", listExt2).empty()) << r.dmesg;

        // And our engine reads the same bytes the kernel did.
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(ext2, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
        vexlkit::ExpectVolumeMatchesListing(m.Shell(), r.listing, {{"/lost+found"}});
    }
    {
        SCOPED_TRACE("a copy into an mke2fs volume passes e2fsck and debugfs reads it back");
        const vexlkit::KernelJobResult& r = judge.Result(copyExt4);
        ASSERT_TRUE(r.ok) << r.error << r.dmesg;
        EXPECT_EQ(r.output, "done in /mnt/" + std::to_string(copyExt4) + "\n");
        EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", ext4}));
        EXPECT_TRUE(judge.Complaints("ext4-fs", copyExt4).empty()) << r.dmesg;
        const vexlkit::RunResult big = vexlkit::Run({"debugfs", "-R", "cat /moved/deep/big.bin", ext4});
        EXPECT_EQ(big.out, vexlkit::Pattern(200000, 3));
        const vexlkit::RunResult again = vexlkit::Run({"debugfs", "-R", "stat /big-again", ext4});
        EXPECT_NE(again.out.find("Links: 2"), std::string::npos) << again.out;
        const vexlkit::RunResult holes = vexlkit::Run({"debugfs", "-R", "stat /holes", ext4});
        EXPECT_NE(holes.out.find("Size: 3000000"), std::string::npos) << holes.out;
        const vexlkit::RunResult link = vexlkit::Run({"debugfs", "-R", "stat /link", ext4});
        EXPECT_NE(link.out.find("Fast link dest: \"sub/deep/big.bin\""), std::string::npos) << link.out;
    }
    {
        SCOPED_TRACE("a copy into an mkreiserfs volume passes reiserfsck and the kernel lists it back");
        ASSERT_TRUE(judge.Result(copyReiser).ok) << judge.Result(copyReiser).error;
        const vexlkit::KernelJobResult& r = judge.Result(listReiser);
        ASSERT_TRUE(r.ok) << r.error << r.dmesg;
        vexlkit::ExpectListingMatchesHostTree(r.listing, tree, {{}, true});
        EXPECT_TRUE(vexlkit::PeerClean({"reiserfsck", "--check", "-y", "-q", reiser}));
        EXPECT_EQ(judge.Complaints("reiserfs", copyReiser), std::vector<std::string>());
        EXPECT_EQ(judge.Complaints("reiserfs", listReiser), std::vector<std::string>());
    }
    {
        SCOPED_TRACE("the wrong type fails with mount's message and the driver's reason");
        const vexlkit::KernelJobResult& r = judge.Result(wrongType);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find("mount"), std::string::npos) << r.error;
        EXPECT_NE(r.dmesg.find("can not find reiserfs"), std::string::npos) << r.dmesg;
        EXPECT_FALSE(judge.Complaints("reiserfs", wrongType).empty()) << r.dmesg;
        EXPECT_TRUE(r.listing.empty());
    }
}

// xorriso's -hfsplus puts an HFS+ volume inside the ISO, in the third entry of an Apple partition map.
// The kernel reaches it as that partition, or through the volume's own frame (start and length: its
// alternate header sits 1024 bytes before the end).
TEST(KernelJudge, ReachesTheHfsPlusSideOfAnXorrisoHybrid) {
    VEXLKIT_SKIP_WITHOUT("xorriso");
    VEXLKIT_SKIP_WITHOUT_KERNEL_JUDGE();
    vexlkit::TempDir tmp("kjudge-hfs");
    ASSERT_TRUE(tmp.Ok());
    const std::string tree = tmp / "tree";
    ASSERT_NO_FATAL_FAILURE(MakeTree(tree));
    const std::string iso = tmp / "hybrid.iso";
    ASSERT_EQ(vexlkit::RunProgram({"xorriso", "-as", "mkisofs", "-hfsplus", "-o", iso, tree}), 0);

    // The frame from the partition map: 512-byte blocks, start and count at bytes 8 and 12 of the entry.
    const std::string bytes = vexlkit::Slurp(iso);
    ASSERT_GT(bytes.size(), 4u * 512);
    auto be32 = [&](std::size_t at) {
        return std::uint64_t(std::uint8_t(bytes[at])) << 24 | std::uint64_t(std::uint8_t(bytes[at + 1])) << 16 |
               std::uint64_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
    };
    ASSERT_EQ(bytes.compare(3 * 512, 2, "PM"), 0);
    ASSERT_EQ(bytes.compare(3 * 512 + 48, 9, "Apple_HFS"), 0);
    const std::uint64_t start = be32(3 * 512 + 8) * 512, length = be32(3 * 512 + 12) * 512;
    ASSERT_EQ(bytes.compare(start + 1024, 2, "H+"), 0);

    vexlkit::KernelJudge judge;
    const int byPartition = judge.List(judge.AddImage(iso), {"hfsplus", 3});
    const int byFrame = judge.List(judge.AddImage(iso, false, start, length), {"hfsplus"});
    ASSERT_TRUE(judge.Run()) << judge.Error();
    for (int job : {byPartition, byFrame}) {
        const vexlkit::KernelJobResult& r = judge.Result(job);
        ASSERT_TRUE(r.ok) << r.error << r.dmesg;
        vexlkit::ExpectListingMatchesHostTree(r.listing, tree);
        EXPECT_EQ(r.listing.at("/sub/deep/big.bin").sha256, vexlkit::Sha256Hex(vexlkit::Pattern(200000, 3)));
    }
}

// A guest that hangs gives no verdict: the judge boots it once more on the volume as it was, and without a
// verdict the second time either, leaves the volume as it was: here one inside a larger sparse file, whose
// bytes around it must stay too. The console names the job and what the guest was blocked on.
TEST(KernelJudge, PutsTheVolumeBackWhenTheGuestHangs) {
    VEXLKIT_SKIP_WITHOUT("mke2fs");
    VEXLKIT_SKIP_WITHOUT_KERNEL_JUDGE();
    vexlkit::TempDir tmp("kjudge-hang");
    ASSERT_TRUE(tmp.Ok());
    const std::uint64_t offset = 4 << 20, size = 8 << 20;
    const std::string disk = tmp.Image("disk.img", 16 << 20);
    ASSERT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-E", "offset=" + std::to_string(offset),
                                   disk, "8M"}),
              0);
    const std::string before = Sha256OfFile(disk);

    vexlkit::KernelJudge judge;
    const int job = judge.Script(judge.AddImage(disk, true, offset, size), {"ext2"},
                                 "dd if=/dev/zero of=written bs=1M count=4 2>/dev/null\nsync\nsleep 600\n");
    EXPECT_FALSE(judge.Run(40));
    const std::string& error = judge.Error();
    EXPECT_NE(error.find("booting again"), std::string::npos) << error;
    EXPECT_NE(error.find("did not finish within 40 s"), std::string::npos) << error;
    EXPECT_NE(error.find("kjudge-guest: job 0 (script)"), std::string::npos) << error;
    EXPECT_NE(error.find("the blocked tasks"), std::string::npos) << error;
    EXPECT_FALSE(judge.Result(job).ok);
    EXPECT_EQ(Sha256OfFile(disk), before) << "the volume or the bytes around it changed";
}

}  // namespace

// Batches the judge must refuse before it boots: a write to an image attached read-only, a missing
// image, a type it carries no driver for.
TEST(KernelJudge, RefusesBadBatchesBeforeBooting) {
    VEXLKIT_SKIP_WITHOUT_KERNEL_JUDGE();
    vexlkit::TempDir tmp("kjudge-bad");
    ASSERT_TRUE(tmp.Ok());
    const std::string image = tmp.Image("some.img", 1 << 20);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "tree/a", "a"));
    struct Case {
        const char* what;
        std::function<int(vexlkit::KernelJudge&)> add;
        const char* error;
    };
    const Case cases[] = {
        {"copy into a read-only image",
         [&](vexlkit::KernelJudge& j) { return j.CopyIn(j.AddImage(image), {"ext2"}, tmp / "tree"); }, "not writable"},
        {"script on a read-only image",
         [&](vexlkit::KernelJudge& j) { return j.Script(j.AddImage(image), {"ext2"}, "true\n"); }, "not writable"},
        {"missing image", [&](vexlkit::KernelJudge& j) { return j.List(j.AddImage(tmp / "none.img"), {"ext2"}); },
         "is not a file"},
        {"unknown type", [&](vexlkit::KernelJudge& j) { return j.List(j.AddImage(image), {"btrfs"}); },
         "not one the judge carries"},
        {"the same file twice, once writable",
         [&](vexlkit::KernelJudge& j) {
             j.AddImage(image, true);
             return j.List(j.AddImage(image), {"ext2"});
         },
         "same file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vexlkit::KernelJudge judge;
        const int job = c.add(judge);
        EXPECT_FALSE(judge.Run());
        EXPECT_NE(judge.Error().find(c.error), std::string::npos) << judge.Error();
        EXPECT_FALSE(judge.Result(job).ok);
    }
}
