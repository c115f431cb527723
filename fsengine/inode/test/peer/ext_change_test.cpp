// Each kind of change on volumes that today's mke2fs makes by default (256-byte inodes, extended
// attributes, hash-indexed directories, resize inode; ext2 and ext3): e2fsck -fn finds nothing after
// it and debugfs sees what was done. Also hard links, node release, and writes that fail on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ext_debugfs.h"
#include "inode.h"
#include "vexl/TimeConv.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;
using vexlkit::Pattern;
using vexlkit::Run;
using vexlkit::RunProgram;

// Makes an image with mke2fs' defaults for type from a small tree, then gives /attr-one and the
// symbolic link /link attribute blocks of their own and /attr-a and /attr-b one shared block
// (reference count 2), as Linux shares identical attribute blocks. Answers false when a tool failed.
bool MakeDefaultImage(const fs::path& dir, const std::string& type, const std::string& image) {
    const fs::path src = dir / "src";
    fs::create_directories(src / "sub");
    fs::create_directories(src / "many");
    // With 1 KiB blocks, /twelve fills exactly the 12 direct pointers and /big the 12 direct plus
    // all 256 single-indirect ones (268 blocks), so both end right at a boundary of the block map.
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"plain", 5000}, {"twelve", 12 * 1024}, {"big", 268 * 1024}, {"attr-one", 10},
        {"attr-a", 20},  {"attr-b", 30},        {"sub/inner", 700}};
    // Seeds follow the order of the list: /plain gets 1 and /twelve gets 2. The checks below
    // rebuild the contents from these numbers, so reordering the list breaks them.
    unsigned seed = 1;
    for (const auto& [name, size] : files) vexlkit::WriteHostFile((src / name).string(), Pattern(size, seed++));
    // At 16 bytes or so an entry, 300 names need several 1 KiB blocks, which a directory must have
    // before an index is of use.
    for (int i = 0; i < 300; ++i) vexlkit::WriteHostFile((src / "many" / ("name-" + std::to_string(i))).string(), "x");
    fs::create_symlink("plain", src / "link");
    if (RunProgram({"mke2fs", "-q", "-F", "-t", type, "-b", "1024", "-E", "root_owner=0:0", "-d", src.string(), image,
                    "8M"}) != 0) {
        return false;
    }
    const std::string value(300, 'v');  // too big for the room inside a 256-byte inode
    if (RunProgram({"debugfs", "-w", "-R", "ea_set /attr-one user.big " + value, image}) != 0) return false;
    if (RunProgram({"debugfs", "-w", "-R", "ea_set /attr-a user.big " + value, image}) != 0) return false;
    // A link whose text stays in the inode while an attribute block counts in its block count.
    if (RunProgram({"debugfs", "-w", "-R", "ea_set /link user.big " + value, image}) != 0) return false;
    // /attr-b has no attribute block yet; the script below points it at the one /attr-a got.
    const long block = extpeer::InodeField(image, "/attr-a", "File ACL");
    const long sectors = extpeer::InodeField(image, "/attr-b", "Blockcount");
    if (block <= 0 || sectors < 0) return false;
    const std::string script = (dir / "share.txt").string();
    // An inode's block count is in 512-byte units, so one more 1 KiB block adds 2. The zap_block
    // command sets the low byte of the attribute block's reference count, at offset 4, to 2;
    // without it e2fsck would find two holders and a count of one.
    vexlkit::WriteHostFile(script, "sif /attr-b file_acl " + std::to_string(block) + "\nsif /attr-b blocks " +
                                       std::to_string(sectors + 2) + "\nzap_block -o 4 -l 1 -p 2 " +
                                       std::to_string(block) + "\n" +
                                       // Sub-second parts in the extra fields of /plain's times.
                                       "sif /plain mtime_extra 0x40\nsif /plain atime_extra 0x80\n");
    return RunProgram({"debugfs", "-w", "-f", script, image}) == 0;
}

// One change and its proof. apply runs on the writable mount; check gets the image after unmount
// and e2fsck, and may be null where e2fsck's verdict is enough. An ASSERT inside either leaves
// only that function, not the test.
struct Change {
    const char* name;
    std::function<void(vexlkit::MountedVolume&)> apply;
    std::function<void(const std::string& image)> check;
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// parameter.
void PrintTo(const Change& change, std::ostream* os) { *os << change.name; }

FsDir* Root(vexlkit::MountedVolume& m) { return m.Root(); }
// Link is called through InodeDir, so the root is cast down. The cast is unchecked and relies on
// the volume being mounted by the inode engine.
InodeDir* RootDir(vexlkit::MountedVolume& m) { return static_cast<InodeDir*>(m.Root()); }

// Each entry runs on a fresh image, so none sees what another did. The names become part of the
// test names and must be unique and made of letters, digits and underscores.
const Change kChanges[] = {
    {"WriteNewFiles",
     [](vexlkit::MountedVolume& m) {
         // The three sizes reach three depths of the map: 1 block is direct, 41 blocks need the
         // single-indirect block, and 300 blocks pass the 268 that direct and single-indirect
         // pointers cover, leaving 32 for the double-indirect range.
         EXPECT_EQ(m.WriteFile("/new-small", Pattern(100, 1)), VEXL_SUCCESS);
         EXPECT_EQ(m.WriteFile("/new-indirect", Pattern(40 * 1024 + 3, 2)), VEXL_SUCCESS);
         EXPECT_EQ(m.WriteFile("/new-double", Pattern(300 * 1024, 3)), VEXL_SUCCESS);
     },
     [](const std::string& image) {
         EXPECT_EQ(Run({"debugfs", "-R", "cat /new-double", image}).out, Pattern(300 * 1024, 3));
         // A new large inode carries the extra-field size mke2fs gives its own.
         EXPECT_EQ(extpeer::InodeField(image, "/new-small", "Size of extra inode fields"), 32);
     }},
    {"GrowAndCut",
     [](vexlkit::MountedVolume& m) {
         // /big shrinks from 268 blocks to 2 and so has to give up its indirect block too, while
         // /plain grows from 5 blocks to 20 and needs its first one.
         EXPECT_EQ(m.WriteFile("/big", Pattern(2000, 4)), VEXL_SUCCESS);
         EXPECT_EQ(m.WriteFile("/plain", Pattern(20000, 5)), VEXL_SUCCESS);
     },
     [](const std::string& image) {
         EXPECT_EQ(extpeer::InodeField(image, "/big", "Size"), 2000);
         EXPECT_EQ(Run({"debugfs", "-R", "cat /plain", image}).out, Pattern(20000, 5));
     }},
    {"DeleteFiles",
     [](vexlkit::MountedVolume& m) {
         EXPECT_EQ(Root(m)->Delete(VEXL_NAME_8BIT, "big", 3), VEXL_SUCCESS);
         // The link's block count is not zero because of its attribute block, yet its text sits
         // where block pointers would be. A delete that judged by the count alone would free
         // blocks named by text.
         EXPECT_EQ(Root(m)->Delete(VEXL_NAME_8BIT, "link", 4), VEXL_SUCCESS);
     },
     [](const std::string& image) { EXPECT_EQ(extpeer::DebugfsList(image, "/").count("big"), 0u); }},
    {"DeleteFileWithAttributeBlock",
     [](vexlkit::MountedVolume& m) { EXPECT_EQ(Root(m)->Delete(VEXL_NAME_8BIT, "attr-one", 8), VEXL_SUCCESS); },
     nullptr},
    {"DeleteOneHolderOfASharedAttributeBlock",
     [](vexlkit::MountedVolume& m) { EXPECT_EQ(Root(m)->Delete(VEXL_NAME_8BIT, "attr-a", 6), VEXL_SUCCESS); },
     [](const std::string& image) {
         // The count must drop from 2 to 1 with the block kept, so the other holder can still read
         // its value.
         EXPECT_NE(Run({"debugfs", "-R", "ea_get /attr-b user.big", image}).out.find("vvvv"), std::string::npos);
     }},
    {"DeleteBothHoldersOfASharedAttributeBlock",
     [](vexlkit::MountedVolume& m) {
         // The first delete only lowers the count and the second frees the block. Freeing it twice
         // or not at all would show in e2fsck's bitmap check.
         EXPECT_EQ(Root(m)->Delete(VEXL_NAME_8BIT, "attr-b", 6), VEXL_SUCCESS);
         EXPECT_EQ(Root(m)->Delete(VEXL_NAME_8BIT, "attr-a", 6), VEXL_SUCCESS);
     },
     nullptr},
    {"MakeAndRemoveDirectories",
     [](vexlkit::MountedVolume& m) {
         EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d1"), VEXL_SUCCESS);
         EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d1/d2"), VEXL_SUCCESS);
         EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d1/d3"), VEXL_SUCCESS);
         EXPECT_EQ(m.Shell().RemoveDirectory(VEXL_NAME_8BIT, "/d1/d2"), VEXL_SUCCESS);
     },
     [](const std::string& image) { EXPECT_EQ(extpeer::InodeField(image, "/d1", "Links"), 3); }},
    {"AddAndRemoveInAnIndexedDirectory",
     [](vexlkit::MountedVolume& m) {
         for (int i = 0; i < 40; ++i) {
             // The first of these files is empty, since i is 0 there.
             EXPECT_EQ(m.WriteFile("/many/added-" + std::to_string(i), Pattern(i, i)), VEXL_SUCCESS);
         }
         for (int i = 0; i < 300; i += 7) {
             const std::string name = "name-" + std::to_string(i);
             FsDir* many = nullptr;
             // The directory is opened and closed again for every name, so each delete starts from
             // a newly opened directory object.
             ASSERT_EQ(Root(m)->OpenSubdir(VEXL_NAME_8BIT, "many", 4, &many), VEXL_SUCCESS);
             EXPECT_EQ(many->Delete(VEXL_NAME_8BIT, name.data(), static_cast<std::uint32_t>(name.size())),
                       VEXL_SUCCESS);
             EXPECT_EQ(Root(m)->CloseSubdir(many), VEXL_SUCCESS);
         }
     },
     [](const std::string& image) {
         const auto listed = extpeer::DebugfsList(image, "/many");
         // Steps of 7 from 0 to 294 delete 43 names. With "." and ".." the list must come to 2 +
         // 300 - 43 + 40 = 299.
         EXPECT_EQ(listed.size(), 2u + 300 - 43 + 40);
         EXPECT_EQ(listed.count("added-39"), 1u);
         EXPECT_EQ(listed.count("name-7"), 0u);
     }},
    {"RenameAndMove",
     [](vexlkit::MountedVolume& m) {
         EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/plain", "/sub/plain-moved"), VEXL_SUCCESS);
         EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/target"), VEXL_SUCCESS);
         // Moving a directory to another parent also changes its ".." entry and the link counts of
         // both parents, which e2fsck compares. The file moved into /sub before must come along.
         EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/sub", "/target/sub"), VEXL_SUCCESS);
     },
     [](const std::string& image) {
         EXPECT_EQ(Run({"debugfs", "-R", "cat /target/sub/plain-moved", image}).out, Pattern(5000, 1));
     }},
    {"HardLinks",
     [](vexlkit::MountedVolume& m) {
         FsDir* sub = nullptr;
         ASSERT_EQ(Root(m)->OpenSubdir(VEXL_NAME_8BIT, "sub", 3, &sub), VEXL_SUCCESS);
         // The target directory is given as an open object; a null one, as in the next call,
         // stands for the directory Link is called on.
         EXPECT_EQ(RootDir(m)->Link(VEXL_NAME_8BIT, "twelve", 6, VEXL_NAME_8BIT, sub, "twelve-2", 8), VEXL_SUCCESS);
         EXPECT_EQ(RootDir(m)->Link(VEXL_NAME_8BIT, "twelve", 6, VEXL_NAME_8BIT, nullptr, "twelve-3", 8),
                   VEXL_SUCCESS);
         EXPECT_EQ(RootDir(m)->Link(VEXL_NAME_8BIT, "attr-one", 8, VEXL_NAME_8BIT, nullptr, "attr-two", 8),
                   VEXL_SUCCESS);
         EXPECT_EQ(Root(m)->CloseSubdir(sub), VEXL_SUCCESS);
         // One name goes, the others keep the file and its attribute block.
         EXPECT_EQ(Root(m)->Delete(VEXL_NAME_8BIT, "twelve", 6), VEXL_SUCCESS);
         EXPECT_EQ(Root(m)->Delete(VEXL_NAME_8BIT, "attr-one", 8), VEXL_SUCCESS);
         FsEntryInfo info{};
         ASSERT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/twelve-3", &info), VEXL_SUCCESS);
         // Two links were added to one name and the first name was then deleted: 1 + 2 - 1 = 2.
         EXPECT_EQ(info.links, 2u);
     },
     [](const std::string& image) {
         EXPECT_EQ(extpeer::InodeField(image, "/sub/twelve-2", "Links"), 2);
         EXPECT_EQ(Run({"debugfs", "-R", "cat /sub/twelve-2", image}).out, Pattern(12 * 1024, 2));
         EXPECT_NE(Run({"debugfs", "-R", "ea_get /attr-two user.big", image}).out.find("vvvv"), std::string::npos);
     }},
    {"AttributesAndTimes",
     [](vexlkit::MountedVolume& m) {
         FsEntryInfo attrs{};
         // Just the attributes and the write time are filled in. The access time in attrs is zero,
         // and the check makes sure that it does not reach the inode.
         attrs.attributes = VEXL_ATTR_READONLY;
         attrs.writeTime = UnixTimeToFileTime(1400000000);
         EXPECT_EQ(Root(m)->SetEntryInfo(VEXL_NAME_8BIT, "plain", 5, &attrs, 0x1 | 0x4), VEXL_SUCCESS);
     },
     [](const std::string& image) {
         const std::string stat = Run({"debugfs", "-R", "stat /plain", image}).out;
         // Read-only must clear the write bits of owner, group and others alike.
         EXPECT_NE(stat.find("Mode:  0444"), std::string::npos);
         // The time set drops its old sub-second part; the one left alone keeps it.
         const auto mtime = stat.find(" mtime: 0x"), atime = stat.find(" atime: 0x");
         ASSERT_NE(mtime, std::string::npos);
         ASSERT_NE(atime, std::string::npos);
         // The text searched for is 10 characters long and 8 hex digits of seconds follow, so the
         // extra field begins at 18: a colon and 8 digits, 9 characters in all.
         EXPECT_EQ(stat.substr(mtime + 18, 9), ":00000000") << stat;
         EXPECT_EQ(stat.substr(atime + 18, 9), ":00000080") << stat;
     }},
    {"LinkTextIntoABlock",
     [](vexlkit::MountedVolume& m) {
         // The old text "plain" fits in the inode's 60 bytes of pointer space, but 100 characters
         // do not, so the text has to move to a data block while the attribute block stays
         // counted.
         EXPECT_EQ(m.WriteFile("/link", std::string(100, 'z'), 0), VEXL_SUCCESS);
     },
     [](const std::string& image) { EXPECT_EQ(extpeer::DebugfsLinkText(image, "/link"), std::string(100, 'z')); }},
};

class ExtChange : public ::testing::TestWithParam<std::tuple<std::string, Change>> {};

TEST_P(ExtChange, PassesFsckAndShowsInDebugfs) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "debugfs", "e2fsck");
    vexlkit::TempDir tmp("vexl-ext-change");
    ASSERT_TRUE(tmp.Ok());
    const std::string image = tmp.Path() + "/img";
    const auto& [type, change] = GetParam();
    ASSERT_TRUE(MakeDefaultImage(tmp.Path(), type, image));
    // The image was edited by hand with debugfs, so it is checked before the change; a complaint
    // afterwards then belongs to the change.
    ASSERT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", image})) << "the fixture itself";
    {
        // The scope ends the mount before the tools open the same image file.
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image, VEXL_FS_EXT), VEXL_SUCCESS);
        change.apply(m);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    // -f makes e2fsck look even at a volume marked clean, and -n keeps it from altering what the
    // later checks read.
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", image}));
    // Calling an empty std::function throws, so entries with a null check are skipped here.
    if (change.check) change.check(image);
    // And we still read everything as debugfs does.
    vexlkit::MountedVolume m;
    // The last argument mounts read-only, so the comparison itself cannot change the image.
    ASSERT_EQ(m.MountImage(image, VEXL_FS_EXT, 0, true), VEXL_SUCCESS);
    extpeer::CompareWithDebugfs(m.Shell(), image);
}

// Two types by twelve changes give 24 tests, named like ext3_GrowAndCut.
INSTANTIATE_TEST_SUITE_P(Defaults, ExtChange,
                         ::testing::Combine(::testing::Values("ext2", "ext3"), ::testing::ValuesIn(kChanges)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// A default ext2 image of MakeDefaultImage for one test.
class ExtDefault : public ::testing::Test {
protected:
    // A fatal failure or a skip in here keeps the test body from running, so the tests can take
    // image_ as made.
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("mke2fs", "debugfs", "e2fsck");
        ASSERT_TRUE(tmp_.Ok());
        image_ = tmp_.Path() + "/img";
        ASSERT_TRUE(MakeDefaultImage(tmp_.Path(), "ext2", image_));
    }
    // A member rather than a local of SetUp, so the directory lasts as long as the test that uses
    // the image.
    vexlkit::TempDir tmp_{"vexl-ext-default"};
    std::string image_;
};

// A hard link is refused for a directory, a name taken or missing, a bad name and a read-only volume.
TEST_F(ExtDefault, LinkRefusesWhatCannotBeLinked) {
    const std::string& image = image_;
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image, VEXL_FS_EXT), VEXL_SUCCESS);
        InodeDir* root = RootDir(m);
        EXPECT_EQ(root->Link(VEXL_NAME_8BIT, "sub", 3, VEXL_NAME_8BIT, nullptr, "sub2", 4), VEXL_ERR_INVALID_PARAMETER);
        // "." is a directory too and is refused for the same reason as "sub".
        EXPECT_EQ(root->Link(VEXL_NAME_8BIT, ".", 1, VEXL_NAME_8BIT, nullptr, "dot", 3), VEXL_ERR_INVALID_PARAMETER);
        EXPECT_EQ(root->Link(VEXL_NAME_8BIT, "twelve", 6, VEXL_NAME_8BIT, nullptr, "plain", 5), VEXL_ERR_EXISTS);
        // ".." is a well-formed name that each directory already holds, so it counts as taken, not
        // as bad; the slash in the next case is what makes a name bad.
        EXPECT_EQ(root->Link(VEXL_NAME_8BIT, "twelve", 6, VEXL_NAME_8BIT, nullptr, "..", 2), VEXL_ERR_EXISTS);
        EXPECT_EQ(root->Link(VEXL_NAME_8BIT, "twelve", 6, VEXL_NAME_8BIT, nullptr, "a/b", 3), VEXL_ERR_BAD_NAME);
        EXPECT_EQ(root->Link(VEXL_NAME_8BIT, "missing", 7, VEXL_NAME_8BIT, nullptr, "x", 1), VEXL_ERR_NOT_FOUND);
        EXPECT_EQ(root->Link(VEXL_NAME_8BIT, nullptr, 0, VEXL_NAME_8BIT, nullptr, "x", 1), VEXL_ERR_INVALID_PARAMETER);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image, VEXL_FS_EXT, 0, true), VEXL_SUCCESS);
        EXPECT_EQ(RootDir(m)->Link(VEXL_NAME_8BIT, "twelve", 6, VEXL_NAME_8BIT, nullptr, "x", 1), VEXL_ERR_READ_ONLY);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", image}));
    // A refused link must not leave a raised link count behind, so the count is read back as well.
    EXPECT_EQ(extpeer::InodeField(image, "/twelve", "Links"), 1);
}

// Flush with the release flag writes the node's inode back and lets the node go, out of its parent's
// list whether or not it was closed first; the mount's end checks find every block freed.
TEST_F(ExtDefault, FlushReleaseLetsTheNodeGo) {
    const std::string& image = image_;
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image, VEXL_FS_EXT), VEXL_SUCCESS);
        FsFile* file = nullptr;
        ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "plain", 5, &file), VEXL_SUCCESS);
        std::uint64_t size = 300;
        // Cuts /plain from 5000 bytes to 300. The size read back at the end shows that the cut
        // reached the inode on disk.
        ASSERT_EQ(file->SetSize(&size, 0), VEXL_SUCCESS);
        file->Close();
        // After a flush with 1 the object is gone, so file must not be used again; the empty list
        // of open files is the proof.
        EXPECT_EQ(file->Flush(1), VEXL_SUCCESS);
        EXPECT_EQ(m.Root()->OpenFiles(), nullptr);
        FsDir* sub = nullptr;
        ASSERT_EQ(m.Root()->OpenSubdir(VEXL_NAME_8BIT, "sub", 3, &sub), VEXL_SUCCESS);
        FsFile* inner = nullptr;
        ASSERT_EQ(sub->OpenFile(VEXL_NAME_8BIT, "inner", 5, &inner), VEXL_SUCCESS);
        // Both sub and inner are invalid from here on, though neither was closed.
        EXPECT_EQ(sub->Flush(1), VEXL_SUCCESS);  // still linked: it takes itself and its child out
        EXPECT_EQ(m.Root()->OpenSubdirs(), nullptr);
        FsFile* again = nullptr;
        ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "plain", 5, &again), VEXL_SUCCESS);
        EXPECT_EQ(again->Flush(0), VEXL_SUCCESS);  // no release: still open
        EXPECT_EQ(m.Root()->OpenFiles(), again);
        // The file still open here does not keep the volume from unmounting.
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", image}));
    EXPECT_EQ(extpeer::InodeField(image, "/plain", "Size"), 300);
}

// Failures are reported to TraceError with the module that found them: a refusal of the volume, a
// device write that fails, a damaged super block.
TEST_F(ExtDefault, FailuresReachTraceError) {
    const std::string& image = image_;
    auto sawModule = [](const vexlkit::TraceRecorder& r, VexlStatus status, const std::string& module) {
        for (const auto& e : r.Entries()) {
            // rfind with position 0 matches at the start only, so this is a prefix test: "inode\\"
            // accepts each module of that folder.
            if (e.status == status && e.module.rfind(module, 0) == 0) return true;
        }
        return false;
    };
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image, VEXL_FS_EXT, 0, true), VEXL_SUCCESS);
        // Made after the mount, so what it records comes from the refused delete.
        vexlkit::TraceRecorder r;
        EXPECT_EQ(m.Root()->Delete(VEXL_NAME_8BIT, "plain", 5), VEXL_ERR_READ_ONLY);
        EXPECT_TRUE(sawModule(r, VEXL_ERR_READ_ONLY, "inode\\inodedir"));
    }
    const std::string raw = vexlkit::Slurp(image);
    {
        vexlkit::MountedVolume m;
        // Mounted from a copy in memory, because that device can be told to fail; the image file
        // stays as it was.
        ASSERT_EQ(m.MountBytes(std::vector<std::uint8_t>(raw.begin(), raw.end()), VEXL_FS_EXT), VEXL_SUCCESS);
        vexlkit::TraceRecorder r;
        // Armed only after the mount has succeeded, so the failure falls in the write below.
        m.OwnMemoryDevice()->FailWritesAfter(0);
        EXPECT_NE(m.WriteFile("/plain", Pattern(3000, 9), 0), VEXL_SUCCESS);
        // The device's failed write is reported under this status, though its name speaks of
        // reading.
        EXPECT_TRUE(sawModule(r, VEXL_ERR_READ_FAILED, "inode\\"));
        // Lifted before m leaves the scope, so its unmount is not hit by the failure as well.
        m.OwnMemoryDevice()->DisarmFailures();
    }
    std::vector<std::uint8_t> damaged(raw.begin(), raw.end());
    // Offset 24 of the super block, which starts at byte 1024, holds the shift applied to 1024 for
    // the block size. 64 KiB is a shift of 6, so 40 is far out of range.
    damaged[1024 + 24] = 40;  // block size beyond 64 KiB
    // Declared before the mount this time, because the mount itself is what must fail and be
    // reported.
    vexlkit::TraceRecorder r;
    vexlkit::MountedVolume m;
    EXPECT_NE(m.MountBytes(damaged, VEXL_FS_EXT), VEXL_SUCCESS);
    EXPECT_TRUE(sawModule(r, VEXL_ERR_UNRECOGNIZED_FS, "inode\\ext"));
}

}  // namespace
