// The volume shell over the in-memory test driver: mount order, paths, reference chains, handles,
// find handles, flushing, and the mended close / flush paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"
#include "vexlkit/MemFs.h"

namespace {

using vexlkit::MemFsImage;

// Drives a volume shell through mounting, path lookup, file and find handles and unmounting, over
// a file system held in memory. Each fixture test starts with the same small tree and an unmounted
// shell, mounts it, and then checks both the shell's answers and what reached the image. The image
// is the shared state: its status fields and flags make driver calls fail, and its counters and
// event lists record what happened. Reference counts and live node counts are compared after most
// operations, because a path lookup holds every directory along it open until released. TearDown
// destroys the shell and then requires that no node, volume or memory block is left.
class ShellTest : public ::testing::Test {
protected:
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    MemFsImage image;
    std::optional<VexlVolume> shell;

    void SetUp() override {
        image.AddDir("/a/b");
        image.AddFile("/a/b/old.txt", "0123456789");
        image.AddFile("/top.txt", "top");
        image.AddDir("/empty");
        shell.emplace(&mem);
    }
    void TearDown() override {
        // The shell must go before the counts are read, since a mounted shell still holds the
        // root, the volume and its memory.
        shell.reset();
        EXPECT_EQ(image.liveNodes, 0);
        EXPECT_EQ(image.liveVolumes, 0);
        EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    }
    VexlStatus Mount(std::uint32_t mask = 0xFFFF, std::uint32_t* matched = nullptr) {
        // Hands out the fixture's own host objects; a test that needs another string table or a
        // null argument calls MountWith itself.
        return shell->MountWith(vexlkit::MemFsTable(), &strings, &image, mask, &clock, matched, 0);
    }
    FsDir* Root() { return shell->Volume()->Root(); }
    std::string Content(const std::string& path) {
        auto* e = image.Find(path);
        // The marker keeps a missing file apart from an empty one, which gives "".
        return e == nullptr ? "<missing>" : std::string(e->data.begin(), e->data.end());
    }
    VexlStatus Write(VexlHandle h, const std::string& s) {
        std::uint32_t done = 0;
        // Only the status comes back; the written count is dropped, so tests check the result
        // through Content.
        return shell->WriteFile(&done, s.data(), static_cast<std::uint32_t>(s.size()), h);
    }
};

// ---------------------------------------------------------------- mount

TEST_F(ShellTest, MountWalksTheTableInOrderAndKeepsTheFirstThatAccepts) {
    // The image now refuses 0x2 and 0x10, so the walk has to pass two candidates before one
    // accepts.
    image.acceptMask = 0x20;
    // Starts with a value no entry has, so the check fails if the mount leaves it unwritten.
    std::uint32_t matched = 0xDEAD;
    ASSERT_EQ(Mount(0xFFFF, &matched), VEXL_SUCCESS);
    EXPECT_EQ(matched, 0x20u);
    EXPECT_EQ(image.initOrder, (std::vector<std::string>{"0x2", "0x10", "0x20"}));
    EXPECT_EQ(image.liveVolumes, 1);  // the refused candidates are gone
    EXPECT_EQ(Root()->RefCount(), 2u);  // the mount's reference and the current directory's chain
    EXPECT_EQ(shell->Volume()->CurrentDir(), Root());
}

TEST_F(ShellTest, MountSkipsEntriesOutsideTheMask) {
    std::uint32_t matched = 0;
    // 0x2 comes first in the table but is not in the mask, so it is not even initialised.
    ASSERT_EQ(Mount(0x10, &matched), VEXL_SUCCESS);
    EXPECT_EQ(matched, 0x10u);
    EXPECT_EQ(image.initOrder, (std::vector<std::string>{"0x10"}));
}

TEST_F(ShellTest, MaskWithoutEntryIsUnrecognisedWithMatchedZero) {
    std::uint32_t matched = 0xDEAD;
    // No table entry has this bit, so no driver is tried, yet matched must still be overwritten
    // with 0.
    EXPECT_EQ(Mount(0x4000, &matched), VEXL_ERR_UNRECOGNIZED_FS);
    EXPECT_EQ(matched, 0u);
    EXPECT_TRUE(image.initOrder.empty());
    image.acceptMask = 0;
    // The same status by the other route: all three entries are tried and refuse. It also shows
    // that matched may be null.
    EXPECT_EQ(Mount(0xFFFF, nullptr), VEXL_ERR_UNRECOGNIZED_FS);
    EXPECT_EQ(image.initOrder.size(), 3u);
}

TEST_F(ShellTest, NotImplementedFromInitStopsTheWalk) {
    // Makes the first entry return initStatus from its init; the later entries behave as usual.
    image.forceInitMask = 0x2;
    image.initStatus = VEXL_ERR_NOT_IMPLEMENTED;
    EXPECT_EQ(Mount(), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(image.initOrder, (std::vector<std::string>{"0x2"}));
    // Any other failure goes on with the next entry.
    image.initOrder.clear();
    image.initStatus = VEXL_ERR_CORRUPT;
    EXPECT_EQ(Mount(), VEXL_SUCCESS);
    EXPECT_EQ(image.initOrder, (std::vector<std::string>{"0x2", "0x10"}));
}

TEST_F(ShellTest, MountArgumentsAndFailuresLeaveTheShellUnmounted) {
    // Strings, image and clock are each required; a null in any one of them is refused as a bad
    // parameter.
    EXPECT_EQ(shell->MountWith(vexlkit::MemFsTable(), nullptr, &image, 0xFFFF, &clock, nullptr, 0),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(shell->MountWith(vexlkit::MemFsTable(), &strings, nullptr, 0xFFFF, &clock, nullptr, 0),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(shell->MountWith(vexlkit::MemFsTable(), &strings, &image, 0xFFFF, nullptr, nullptr, 0),
              VEXL_ERR_INVALID_PARAMETER);
    // A shell without a memory interface can be constructed, but its mount answers with a status
    // of its own, not that of a bad argument.
    VexlVolume bare(nullptr);
    EXPECT_EQ(bare.MountWith(vexlkit::MemFsTable(), &strings, &image, 0xFFFF, &clock, nullptr, 0),
              VEXL_ERR_NOT_INITIALIZED);

    mem.FailNth(1);  // the factory's allocation
    EXPECT_EQ(Mount(), VEXL_ERR_NO_MEMORY);
    image.failOpenRoot = true;
    // A root that fails to open passes on the driver's error, while a root that is absent gets
    // VEXL_ERR_NO_ROOT below.
    EXPECT_EQ(Mount(), VEXL_ERR_CORRUPT);
    image.failOpenRoot = false;
    image.rootMissing = true;
    EXPECT_EQ(Mount(), VEXL_ERR_NO_ROOT);
    // Checked once after all the failed mounts: none of them may leave a volume behind in the
    // shell or in the image.
    EXPECT_EQ(shell->Volume(), nullptr);
    EXPECT_EQ(image.liveVolumes, 0);
    VexlHandle h = 0;
    // Without a mount the path calls are refused before the path matters, even for names that
    // exist in the image.
    EXPECT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/top.txt", 0), VEXL_ERR_NOT_MOUNTED);
    EXPECT_EQ(shell->CreateDirectory(VEXL_NAME_8BIT, "/x"), VEXL_ERR_NOT_MOUNTED);
    EXPECT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/"), VEXL_ERR_NOT_MOUNTED);
}

// ---------------------------------------------------------------- paths

struct SplitCase {
    // Without a leading slash the path starts at the current directory, which is the root
    // throughout this test.
    const char* path;
    const char* dir;   // path of the directory handed back ("/" root)
    const char* name;  // name handed back
};

TEST_F(ShellTest, ResolvePathInSplitMode) {
    // Split mode opens everything up to the last component and hands that component back as a name
    // without requiring it to exist: /a/b/c succeeds although there is no c.
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    // Repeated slashes count as one, a backslash is an ordinary character, and ".." at the root
    // stays there. A final dot name is turned into the real name of the directory it leads to:
    // a/b/.. ends in a, so the answer is "a" inside the root. The root has no name and gives ".".
    // A trailing slash opens the whole path and leaves the name empty.
    const SplitCase cases[] = {
        {"/", "/", "."},           {"//", "/", "."},        {"/./", "/", "."},
        {"/..", "/", "."},         {"/a/b/", "/a/b/", ""},  {"a/b/..", "/", "a"},
        {"/a/b/c", "/a/b/", "c"},  {"a//b/c", "/a/b/", "c"}, {"/a/./b/../b/x", "/a/b/", "x"},
        {"/a/b/.", "/a/", "b"},    {"a\\b", "/", "a\\b"},   {"/../../a/..", "/", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FsDir* dir = nullptr;
        char name[512];
        // A wrong starting value, so that even the empty name of "/a/b/" has to store its length
        // of 0.
        std::uint32_t length = 99;
        ASSERT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, c.path, &dir, true, name, sizeof(name), &length), VEXL_SUCCESS);
        char path[256];
        // Read while the reference is still held; the release on the way out may close the
        // directory.
        dir->GetPath(path, sizeof(path));
        EXPECT_STREQ(path, c.dir);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(length, std::strlen(c.name));
        ASSERT_EQ(shell->ReleaseDir(&dir), VEXL_SUCCESS);
        // Everything taken was given back: only the root remains open, held twice.
        EXPECT_EQ(Root()->RefCount(), 2u);
        // A released directory must also leave its parent's list of open children.
        EXPECT_EQ(Root()->OpenSubdirs(), nullptr);
        EXPECT_EQ(image.liveNodes, 1);
    }
}

TEST_F(ShellTest, ResolvePathWholeAndFailures) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    FsDir* dir = nullptr;
    // In whole mode the last component is opened as a directory too, so no name buffer is needed.
    ASSERT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, "/a/b", &dir, false, nullptr, 0, nullptr), VEXL_SUCCESS);
    // The lookup takes one reference on each directory of the path: b and a have 1, and the root
    // goes from 2 to 3. ReleaseDir gives back the whole chain, not just the last link.
    EXPECT_EQ(dir->RefCount(), 1u);
    EXPECT_EQ(dir->Parent()->RefCount(), 1u);
    EXPECT_EQ(Root()->RefCount(), 3u);
    ASSERT_EQ(shell->ReleaseDir(&dir), VEXL_SUCCESS);
    EXPECT_EQ(image.liveNodes, 1);

    // A missing or non-directory component fails and gives back what it took.
    EXPECT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, "/a/missing/c", &dir, false, nullptr, 0, nullptr), VEXL_ERR_NOT_FOUND);
    // A file in the middle of a path gives the same status as a missing directory.
    EXPECT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, "/top.txt/x", &dir, true, nullptr, 0, nullptr), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(Root()->RefCount(), 2u);
    EXPECT_EQ(image.liveNodes, 1);

    // Bad arguments.
    EXPECT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, "", &dir, false, nullptr, 0, nullptr), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, nullptr, &dir, false, nullptr, 0, nullptr), VEXL_ERR_INVALID_PARAMETER);
    // An unknown name type is refused before the path is read as either kind of string.
    EXPECT_EQ(shell->ResolvePath(3, "/", &dir, false, nullptr, 0, nullptr), VEXL_ERR_INVALID_PARAMETER);

    // A name that does not fit the caller's buffer.
    char small[4];
    // Four characters need five bytes with the terminator, one more than the buffer has. The root
    // reference taken for the lookup must still be given back.
    EXPECT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, "/abcd", &dir, true, small, sizeof(small), nullptr),
              VEXL_ERR_NAME_TOO_LONG);
    EXPECT_EQ(Root()->RefCount(), 2u);
}

TEST_F(ShellTest, ComponentOf511BytesPassesAnd512IsTooLong) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    char name[512];
    FsDir* dir = nullptr;
    // With its terminator this name fills the 512-byte buffer exactly. It does not exist in the
    // image, which split mode does not mind.
    std::string ok = "/" + std::string(511, 'n');
    ASSERT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, ok.c_str(), &dir, true, name, sizeof(name), nullptr), VEXL_SUCCESS);
    EXPECT_EQ(std::strlen(name), 511u);
    shell->ReleaseDir(&dir);
    std::string tooLong = "/" + std::string(512, 'n');
    EXPECT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, tooLong.c_str(), &dir, true, name, sizeof(name), nullptr),
              VEXL_ERR_NAME_TOO_LONG);
    // The limit holds for middle components as well, and without a caller's buffer, so it is not
    // merely the size of name.
    EXPECT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, (tooLong + "/x").c_str(), &dir, false, nullptr, 0, nullptr),
              VEXL_ERR_NAME_TOO_LONG);
    // At 511 bytes the component passes the length check and gets as far as the lookup, which is
    // where it fails.
    EXPECT_EQ(shell->ResolvePath(VEXL_NAME_8BIT, (ok + "/x").c_str(), &dir, false, nullptr, 0, nullptr),
              VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(Root()->RefCount(), 2u);
}

TEST_F(ShellTest, Utf16PathsResolveLikeUtf8) {
    // The bytes 0xC3 0xA9 are U+00E9, the character the UTF-16 path below spells as one unit. The
    // escape ends at the t because that is not a hex digit; a letter from a to f there would be
    // swallowed.
    image.AddFile("/a/b/\xC3\xA9t\xC3\xA9.txt", "summer");
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    std::u16string path = u"/a/./b/\u00E9t\u00E9.txt";
    VexlHandle h = 0;
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_UTF16, path.c_str(), 0), VEXL_SUCCESS);
    char buf[16] = {};
    std::uint32_t got = 0;
    ASSERT_EQ(shell->ReadFile(&got, buf, sizeof(buf), h), VEXL_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "summer");
    EXPECT_EQ(shell->CloseFile(h), VEXL_SUCCESS);
    // split mode hands back a UTF-16 name, also for a dot name converted from the directory's name
    FsDir* dir = nullptr;
    char16_t name[256];
    std::uint32_t length = 0;
    // The capacity goes in as bytes, 512 here, while the length comes back in UTF-16 units, 1 for
    // "a".
    ASSERT_EQ(shell->ResolvePath(VEXL_NAME_UTF16, u"/a/b/..", &dir, true, name, sizeof(name), &length), VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(name, length), u"a");
    // The root is already open, so the lookup hands back that same object rather than a second
    // one.
    EXPECT_EQ(dir, Root());
    shell->ReleaseDir(&dir);
}

TEST_F(ShellTest, CurrentDirectoryAndRelativePaths) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    // The current directory keeps its whole chain open, so a and b stay live between calls.
    ASSERT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, "a/b"), VEXL_SUCCESS);
    char path[64];
    shell->Volume()->CurrentDir()->GetPath(path, sizeof(path));
    EXPECT_STREQ(path, "/a/b/");
    VexlHandle h = 0;
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "new.txt", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    ASSERT_EQ(Write(h, "rel"), VEXL_SUCCESS);
    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);
    EXPECT_EQ(Content("/a/b/new.txt"), "rel");
    // Climbs from /a/b to the root through the parents, then looks up the name there.
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "../../top.txt", 0), VEXL_SUCCESS);
    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);
    // A failing change keeps the old directory.
    EXPECT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, "nope"), VEXL_ERR_NOT_FOUND);
    // GetPath returns the length of the path, and "/a/b/" with its closing slash is 5 characters.
    EXPECT_EQ(shell->Volume()->CurrentDir()->GetPath(path, sizeof(path)), 5u);
    ASSERT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, ".."), VEXL_SUCCESS);
    shell->Volume()->CurrentDir()->GetPath(path, sizeof(path));
    EXPECT_STREQ(path, "/a/");
    ASSERT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/"), VEXL_SUCCESS);
    EXPECT_EQ(Root()->RefCount(), 2u);
    EXPECT_EQ(image.liveNodes, 1);  // a and b were closed when the last chain let go
}

// ---------------------------------------------------------------- open, write, close

TEST_F(ShellTest, OpenFlags) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h = 0;
    EXPECT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/nope.txt", 0), VEXL_ERR_NOT_FOUND);
    // Truncation alone does not create; a missing file stays missing.
    EXPECT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/nope.txt", VEXL_OPEN_TRUNCATE), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a", VEXL_OPEN_CREATE), VEXL_ERR_DIR_EXISTS);
    // Neither path ends in a usable file name: the root splits to "." and "/a/" to an empty name.
    EXPECT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/", VEXL_OPEN_CREATE), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/", VEXL_OPEN_CREATE), VEXL_ERR_INVALID_PARAMETER);
    // Every refused open so far has closed the directories it went through; only the root is left.
    EXPECT_EQ(image.liveNodes, 1);

    // 0x4 on an existing file: VEXL_ERR_EXISTS and nothing stays open.
    EXPECT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/b/old.txt", VEXL_OPEN_NEW), VEXL_ERR_EXISTS);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(image.liveNodes, 1);
    EXPECT_EQ(Root()->RefCount(), 2u);

    // 0x3 truncates an existing file.
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/b/old.txt", VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE), VEXL_SUCCESS);
    EXPECT_EQ(Content("/a/b/old.txt"), "");
    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);

    // 0x4 creates a missing file.
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/fresh", VEXL_OPEN_NEW), VEXL_SUCCESS);
    // Starts at 1, so the 0 has to come from the call.
    std::uint64_t size = 1;
    EXPECT_EQ(shell->GetFileSize(h, &size), VEXL_SUCCESS);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);
    EXPECT_NE(image.Find("/a/fresh"), nullptr);
}

TEST_F(ShellTest, TwoHandlesShareTheFileObjectWithIndependentPositions) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h1 = 0;
    VexlHandle h2 = 0;
    ASSERT_EQ(shell->OpenFile(&h1, VEXL_NAME_8BIT, "/a/b/f", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    ASSERT_EQ(shell->OpenFile(&h2, VEXL_NAME_8BIT, "/a/b/f", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    EXPECT_NE(h1, h2);
    // Both positions start at 0. h1 writes abc, h2 overwrites the front with XY and then stands at
    // 2, so its Z replaces the c. The position belongs to the handle, the data to the shared file
    // object.
    ASSERT_EQ(Write(h1, "abc"), VEXL_SUCCESS);
    ASSERT_EQ(Write(h2, "XY"), VEXL_SUCCESS);
    EXPECT_EQ(Content("/a/b/f"), "XYc");
    ASSERT_EQ(Write(h2, "Z"), VEXL_SUCCESS);
    EXPECT_EQ(Content("/a/b/f"), "XYZ");
    EXPECT_EQ(image.liveNodes, 4);  // root, a, b and one file object
    ASSERT_EQ(shell->CloseFile(h1), VEXL_SUCCESS);
    EXPECT_EQ(image.liveNodes, 4);  // still held by h2
    // h2 stands at 3 and appends, which also shows that closing h1 did not disturb the shared
    // object.
    ASSERT_EQ(Write(h2, "!"), VEXL_SUCCESS);
    ASSERT_EQ(shell->CloseFile(h2), VEXL_SUCCESS);
    EXPECT_EQ(Content("/a/b/f"), "XYZ!");
    EXPECT_EQ(image.liveNodes, 1);
}

// The mended paths: an early close in OpenFile must not close a file another handle holds.
TEST_F(ShellTest, FailedOpenDoesNotCloseAFileAnotherHandleHolds) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h1 = 0;
    VexlHandle h2 = 0;
    ASSERT_EQ(shell->OpenFile(&h1, VEXL_NAME_8BIT, "/a/b/old.txt", 0), VEXL_SUCCESS);

    // This and the next two opens fail at three different points: at the check that the file is
    // new, at the truncation, and at the memory for the handle. By each point the open has reached
    // a file object that h1 also uses.
    EXPECT_EQ(shell->OpenFile(&h2, VEXL_NAME_8BIT, "/a/b/old.txt", VEXL_OPEN_NEW), VEXL_ERR_EXISTS);
    image.setSizeStatus = VEXL_ERR_NO_SPACE;
    EXPECT_EQ(shell->OpenFile(&h2, VEXL_NAME_8BIT, "/a/b/old.txt", VEXL_OPEN_TRUNCATE), VEXL_ERR_NO_SPACE);
    image.setSizeStatus = VEXL_SUCCESS;
    mem.FailNth(1);  // the handle record
    // h1 already keeps the directories and the file object open, so the handle record is the first
    // memory this open asks for.
    EXPECT_EQ(shell->OpenFile(&h2, VEXL_NAME_8BIT, "/a/b/old.txt", 0), VEXL_ERR_NO_MEMORY);

    EXPECT_TRUE(shell->IsOpenHandle(h1));
    // h1 still writes at position 0, and the other eight characters survive because the failed
    // truncation changed nothing.
    ASSERT_EQ(Write(h1, "ab"), VEXL_SUCCESS);
    EXPECT_EQ(Content("/a/b/old.txt"), "ab23456789");
    EXPECT_EQ(image.liveNodes, 4);
    ASSERT_EQ(shell->CloseFile(h1), VEXL_SUCCESS);
    EXPECT_EQ(image.liveNodes, 1);
    EXPECT_EQ(Root()->RefCount(), 2u);
}

TEST_F(ShellTest, HandlesAreCheckedTokens) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/top.txt", 0), VEXL_SUCCESS);
    EXPECT_TRUE(shell->IsOpenHandle(h));
    // File handles and find handles are separate kinds; one never passes for the other.
    EXPECT_FALSE(shell->IsFindHandle(h));

    // A handle of another shell is not ours.
    MemFsImage other;
    // Declared after its image so that it is destroyed first, and both are gone before TearDown
    // counts the blocks in mem.
    VexlVolume shell2(&mem);
    ASSERT_EQ(shell2.MountWith(vexlkit::MemFsTable(), &strings, &other, 0xFFFF, &clock, nullptr, 0), VEXL_SUCCESS);
    EXPECT_EQ(shell2.CloseFile(h), VEXL_ERR_INVALID_HANDLE);
    // Writing to handle 0 is a bad parameter, while closing handle 0 further down is an invalid
    // handle. Callers can see the difference.
    EXPECT_EQ(Write(0, "x"), VEXL_ERR_INVALID_PARAMETER);

    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);
    EXPECT_FALSE(shell->IsOpenHandle(h));
    EXPECT_EQ(shell->CloseFile(h), VEXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(Write(h, "x"), VEXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(shell->CloseFile(0), VEXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(shell->CloseFile(0xFFFFFFFF), VEXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(Root()->RefCount(), 2u);

    std::uint32_t done = 5;
    // h is already closed here, yet the answer is a bad parameter: null pointers are checked
    // before the handle is looked up.
    EXPECT_EQ(shell->WriteFile(nullptr, "x", 1, h), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(shell->WriteFile(&done, nullptr, 1, h), VEXL_ERR_INVALID_PARAMETER);
}

TEST_F(ShellTest, LastCloseBelowTheRootFlushesTheVolume) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h1 = 0;
    VexlHandle h2 = 0;
    ASSERT_EQ(shell->OpenFile(&h1, VEXL_NAME_8BIT, "/a/b/one", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    ASSERT_EQ(shell->OpenFile(&h2, VEXL_NAME_8BIT, "/top.txt", 0), VEXL_SUCCESS);
    // Cleared so that only flushes caused by the closes below are counted.
    image.volumeFlushes = 0;
    ASSERT_EQ(shell->CloseFile(h1), VEXL_SUCCESS);
    EXPECT_EQ(image.volumeFlushes, 0);  // /top.txt is still open
    ASSERT_EQ(shell->CloseFile(h2), VEXL_SUCCESS);
    EXPECT_EQ(image.volumeFlushes, 1);
    EXPECT_EQ(image.rootFlushes, 1);
    // The flush is the last event recorded, so it comes after the file itself was closed.
    EXPECT_EQ(image.events.back(), "flush");
}

TEST_F(ShellTest, FlushFailureIsReportedByTheClose) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/f", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    image.volumeFlushStatus = VEXL_ERR_READ_FAILED;
    // The file was already closed when the flush failed, so there is nothing to retry; the status
    // only reports that the flush did not succeed.
    EXPECT_EQ(shell->CloseFile(h), VEXL_ERR_READ_FAILED);
    EXPECT_FALSE(shell->IsOpenHandle(h));  // the handle is gone all the same
    image.volumeFlushStatus = VEXL_SUCCESS;
    image.rootFlushStatus = VEXL_ERR_NO_SPACE;  // the first failure wins
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/f", 0), VEXL_SUCCESS);
    image.volumeFlushStatus = VEXL_ERR_READ_FAILED;
    // Both flushes fail and the root's status is reported, so the root is flushed before the
    // volume.
    EXPECT_EQ(shell->CloseFile(h), VEXL_ERR_NO_SPACE);
    image.volumeFlushStatus = VEXL_SUCCESS;
    image.rootFlushStatus = VEXL_SUCCESS;
    EXPECT_EQ(Root()->RefCount(), 2u);
    EXPECT_EQ(image.liveNodes, 1);
}

TEST_F(ShellTest, FailedCloseKeepsTheHandleAndReleasesTheChainOnlyOnce) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/b/old.txt", 0), VEXL_SUCCESS);
    ASSERT_NE(Root()->OpenSubdirs(), nullptr);
    // Steps from the root to a and from a to b by the lists of open children; nothing else is
    // open, so the first entry is the right one.
    auto* b = static_cast<FsDir*>(static_cast<FsDir*>(Root()->OpenSubdirs())->OpenSubdirs());
    ASSERT_NE(b, nullptr);
    // Taken before the failing closes. If a close released the directories before the file, each
    // retry would take another reference away and these numbers would drop.
    const std::uint32_t rootRefs = Root()->RefCount();
    const std::uint32_t bRefs = b->RefCount();
    image.closeFileStatus = VEXL_ERR_READ_FAILED;
    EXPECT_EQ(shell->CloseFile(h), VEXL_ERR_READ_FAILED);
    EXPECT_EQ(shell->CloseFile(h), VEXL_ERR_READ_FAILED);
    EXPECT_TRUE(shell->IsOpenHandle(h));
    EXPECT_EQ(Root()->RefCount(), rootRefs);
    EXPECT_EQ(b->RefCount(), bRefs);
    image.closeFileStatus = VEXL_SUCCESS;
    // A close that failed in the driver leaves a working handle, unlike one whose flush failed.
    ASSERT_EQ(Write(h, "still usable"), VEXL_SUCCESS);
    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);
    EXPECT_EQ(Root()->RefCount(), 2u);
    EXPECT_EQ(image.liveNodes, 1);
}

TEST_F(ShellTest, ReadFollowsThePosition) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/b/old.txt", 0), VEXL_SUCCESS);
    char buf[4];
    std::string all;
    for (;;) {
        // Ten characters through a four-byte buffer arrive as 4, 4 and 2; the end is a successful
        // read of 0, not an error.
        std::uint32_t got = 0;
        ASSERT_EQ(shell->ReadFile(&got, buf, sizeof(buf), h), VEXL_SUCCESS);
        if (got == 0) break;
        all.append(buf, got);
    }
    EXPECT_EQ(all, "0123456789");
    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);
}

// ---------------------------------------------------------------- directories and entries

TEST_F(ShellTest, CreateDirectory) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    // A file or a directory of that name gives the same answer, as do the root and a path with a
    // trailing slash.
    EXPECT_EQ(shell->CreateDirectory(VEXL_NAME_8BIT, "/top.txt"), VEXL_ERR_EXISTS);
    EXPECT_EQ(shell->CreateDirectory(VEXL_NAME_8BIT, "/a"), VEXL_ERR_EXISTS);
    EXPECT_EQ(shell->CreateDirectory(VEXL_NAME_8BIT, "/"), VEXL_ERR_EXISTS);
    EXPECT_EQ(shell->CreateDirectory(VEXL_NAME_8BIT, "/a/b/"), VEXL_ERR_EXISTS);
    // Missing parents are not created on the way.
    EXPECT_EQ(shell->CreateDirectory(VEXL_NAME_8BIT, "/x/y"), VEXL_ERR_NOT_FOUND);
    ASSERT_EQ(shell->CreateDirectory(VEXL_NAME_8BIT, "/a/b/c"), VEXL_SUCCESS);
    ASSERT_NE(image.Find("/a/b/c"), nullptr);
    EXPECT_TRUE(image.Find("/a/b/c")->dir);
    EXPECT_EQ(shell->CreateDirectory(VEXL_NAME_8BIT, ""), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Root()->RefCount(), 2u);
    EXPECT_EQ(image.liveNodes, 1);
}

TEST_F(ShellTest, DeleteRenameAndEntryInfo) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    // The status tells what was found instead of what was asked for: a directory for DeleteFile, a
    // file for RemoveDirectory.
    EXPECT_EQ(shell->DeleteFile(VEXL_NAME_8BIT, "/a"), VEXL_ERR_DIR_EXISTS);
    EXPECT_EQ(shell->RemoveDirectory(VEXL_NAME_8BIT, "/top.txt"), VEXL_ERR_FILE_EXISTS);
    EXPECT_EQ(shell->RemoveDirectory(VEXL_NAME_8BIT, "/a"), VEXL_ERR_BUSY);  // not empty
    EXPECT_EQ(shell->RemoveDirectory(VEXL_NAME_8BIT, "/"), VEXL_ERR_BUSY);
    EXPECT_EQ(shell->DeleteFile(VEXL_NAME_8BIT, "/none"), VEXL_ERR_NOT_FOUND);

    VexlHandle h = 0;
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/top.txt", 0), VEXL_SUCCESS);
    // An open handle blocks deleting and renaming alike; after the close the same rename goes
    // through.
    EXPECT_EQ(shell->DeleteFile(VEXL_NAME_8BIT, "/top.txt"), VEXL_ERR_BUSY);
    EXPECT_EQ(shell->Rename(VEXL_NAME_8BIT, "/top.txt", "/moved.txt"), VEXL_ERR_BUSY);
    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);

    // A rename may move the entry to another directory, and its content goes along.
    ASSERT_EQ(shell->Rename(VEXL_NAME_8BIT, "/top.txt", "/a/b/moved.txt"), VEXL_SUCCESS);
    EXPECT_EQ(Content("/a/b/moved.txt"), "top");
    EXPECT_EQ(image.Find("/top.txt"), nullptr);
    // An existing target is refused, not replaced.
    EXPECT_EQ(shell->Rename(VEXL_NAME_8BIT, "/a/b/moved.txt", "/a/b/old.txt"), VEXL_ERR_FILE_EXISTS);
    // A directory above the current directory is open and stays where it is.
    ASSERT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/a/b"), VEXL_SUCCESS);
    // The target name is free, so the refusal comes from /a being open as part of the current
    // directory's chain.
    EXPECT_EQ(shell->Rename(VEXL_NAME_8BIT, "/a", "/empty/a"), VEXL_ERR_BUSY);
    ASSERT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/"), VEXL_SUCCESS);

    FsEntryInfo info;
    ASSERT_EQ(shell->GetEntryInfo(VEXL_NAME_8BIT, "/a/b/moved.txt", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 3u);
    EXPECT_STREQ(info.longName.narrow, "moved.txt");
    // The root has no entry in a parent directory, but it still answers with directory attributes.
    ASSERT_EQ(shell->GetEntryInfo(VEXL_NAME_8BIT, "/", &info), VEXL_SUCCESS);
    EXPECT_NE(info.attributes & VEXL_ATTR_DIRECTORY, 0u);

    ASSERT_EQ(shell->DeleteFile(VEXL_NAME_8BIT, "/a/b/moved.txt"), VEXL_SUCCESS);
    ASSERT_EQ(shell->RemoveDirectory(VEXL_NAME_8BIT, "/empty"), VEXL_SUCCESS);
    EXPECT_EQ(image.Find("/empty"), nullptr);
    EXPECT_EQ(Root()->RefCount(), 2u);
    EXPECT_EQ(image.liveNodes, 1);
}

TEST_F(ShellTest, FindHandles) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle f = 0;
    // FindFirst only opens the search; even the first match comes from FindNext. Path and pattern
    // each carry their own name type.
    ASSERT_EQ(shell->FindFirst(&f, VEXL_NAME_8BIT, "/a/b", VEXL_NAME_8BIT, "*"), VEXL_SUCCESS);
    EXPECT_TRUE(shell->IsFindHandle(f));
    EXPECT_FALSE(shell->IsOpenHandle(f));
    FsEntryInfo info;
    ASSERT_EQ(shell->FindNext(f, &info), VEXL_SUCCESS);
    EXPECT_STREQ(info.longName.narrow, "old.txt");
    // The end of the listing is reported as not found. No "." or ".." entries are listed.
    EXPECT_EQ(shell->FindNext(f, &info), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(image.liveNodes, 3);  // the find holds /a/b open
    ASSERT_EQ(shell->FindClose(&f), VEXL_SUCCESS);
    // FindClose clears the caller's handle, so the second close below gets 0 and is refused as a
    // bad parameter.
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(image.liveNodes, 1);
    EXPECT_EQ(shell->FindClose(&f), VEXL_ERR_INVALID_PARAMETER);

    // Patterns go through the host's NameCompare.
    ASSERT_EQ(shell->FindFirst(&f, VEXL_NAME_8BIT, "/", VEXL_NAME_8BIT, "T*.TXT"), VEXL_SUCCESS);
    ASSERT_EQ(shell->FindNext(f, &info), VEXL_SUCCESS);
    EXPECT_STREQ(info.longName.narrow, "top.txt");
    EXPECT_EQ(shell->FindNext(f, &info), VEXL_ERR_NOT_FOUND);
    // Left open: the shell closes it when it goes (TearDown checks that nothing leaks).
}

TEST_F(ShellTest, DestroyingTheShellClosesEverything) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h1 = 0;
    VexlHandle h2 = 0;
    VexlHandle f = 0;
    // Leaves something of each kind open in overlapping chains: two handles on one file, a find in
    // /a and a current directory elsewhere. The shell has to release them all without letting go
    // of a shared directory twice.
    ASSERT_EQ(shell->OpenFile(&h1, VEXL_NAME_8BIT, "/a/b/x", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    ASSERT_EQ(shell->OpenFile(&h2, VEXL_NAME_8BIT, "/a/b/x", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    ASSERT_EQ(shell->FindFirst(&f, VEXL_NAME_8BIT, "/a", VEXL_NAME_8BIT, "*"), VEXL_SUCCESS);
    ASSERT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/empty"), VEXL_SUCCESS);
    shell.reset();
    EXPECT_EQ(image.liveNodes, 0);
    EXPECT_EQ(image.liveVolumes, 0);
    EXPECT_GE(image.volumeFlushes, 1);
}

TEST_F(ShellTest, UnmountReportsTheFirstFailure) {
    ASSERT_EQ(Mount(), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/f", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    image.volumeFlushStatus = VEXL_ERR_READ_FAILED;
    // The failure is reported but does not stop the unmount: the volume and all nodes are gone
    // afterwards.
    EXPECT_EQ(shell->Unmount(), VEXL_ERR_READ_FAILED);
    EXPECT_EQ(shell->Volume(), nullptr);
    EXPECT_EQ(image.liveNodes, 0);
    // Unmounting ends the file handles as well, so the old value is no longer recognised.
    EXPECT_EQ(shell->CloseFile(h), VEXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(shell->Unmount(), VEXL_SUCCESS);  // nothing left to do
    image.volumeFlushStatus = VEXL_SUCCESS;
    ASSERT_EQ(Mount(), VEXL_SUCCESS);  // the shell can mount again
}

TEST_F(ShellTest, DeletingDestructorFreesThroughTheWordInFront) {
    // Built in a block from mem, apart from the fixture's shell, which stays unmounted. Destroying
    // it must also give that block back, which TearDown checks through AllFreed.
    auto* heapShell = new (&mem) VexlVolume(&mem);
    ASSERT_NE(heapShell, nullptr);
    // The allocator can be found from the object's address alone.
    EXPECT_EQ(FsObject::AllocatorOf(heapShell), &mem);
    ASSERT_EQ(heapShell->MountWith(vexlkit::MemFsTable(), &strings, &image, 0xFFFF, &clock, nullptr, 0), VEXL_SUCCESS);
    heapShell->DeletingDestructor(1);
    EXPECT_EQ(image.liveVolumes, 0);
}

TEST_F(ShellTest, MinimalHostMatchesExactNamesOnly) {
    vexlkit::MinimalStrings minimal;
    // Mount would pass the full string table, so the minimal one is handed over directly.
    ASSERT_EQ(shell->MountWith(vexlkit::MemFsTable(), &minimal, &image, 0xFFFF, &clock, nullptr, 0), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/a/b/old.txt", 0), VEXL_SUCCESS);
    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);
    // Only the case of the first directory differs, which is enough to miss without case folding.
    EXPECT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/A/b/old.txt", 0), VEXL_ERR_NOT_FOUND);
    VexlHandle f = 0;
    FsEntryInfo info;
    // The search opens for any pattern; matching happens in FindNext, which finds nothing.
    ASSERT_EQ(shell->FindFirst(&f, VEXL_NAME_8BIT, "/", VEXL_NAME_8BIT, "top*"), VEXL_SUCCESS);
    EXPECT_EQ(shell->FindNext(f, &info), VEXL_ERR_NOT_FOUND);  // only "*" matches without the host's help
    ASSERT_EQ(shell->FindClose(&f), VEXL_SUCCESS);
    // Open objects are still found by their identity.
    ASSERT_EQ(shell->OpenFile(&h, VEXL_NAME_8BIT, "/top.txt", 0), VEXL_SUCCESS);
    // The busy check does not depend on the host comparing names, so it holds here as well.
    EXPECT_EQ(shell->DeleteFile(VEXL_NAME_8BIT, "/top.txt"), VEXL_ERR_BUSY);
    EXPECT_EQ(shell->Rename(VEXL_NAME_8BIT, "/top.txt", "/x.txt"), VEXL_ERR_BUSY);
    ASSERT_EQ(shell->CloseFile(h), VEXL_SUCCESS);
    ASSERT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/a/b"), VEXL_SUCCESS);
    EXPECT_EQ(shell->Rename(VEXL_NAME_8BIT, "/a", "/moved"), VEXL_ERR_BUSY);
    EXPECT_NE(image.events.end(), std::find(image.events.begin(), image.events.end(), "open-dir a"));
    ASSERT_EQ(shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/"), VEXL_SUCCESS);
}

// Every allocation of a mount-work-unmount cycle failing in turn: a clean failure, no leak, no
// reference left behind. With both kinds of host and both name types.
TEST(ShellAllocation, EachFailingAllocationIsHandled) {
    // These objects are shared by all rounds, while memory, image and shell are made anew for each
    // one.
    vexlhost::FullStrings full;
    vexlkit::MinimalStrings minimal;
    vexlkit::FixedClock clock;
    struct Paths {
        // Says how the untyped pointers below are to be read; all four are of this type.
        NameType type;
        const void* file;
        const void* dir;
        // Ends in "..", so the lookup also has to step back up to a parent.
        const void* back;
        const void* find;
    };
    const Paths paths[] = {
        {VEXL_NAME_8BIT, "/d/new", "/d/sub", "/d/sub/..", "/d"},
        {VEXL_NAME_UTF16, u"/d/new", u"/d/sub", u"/d/sub/..", u"/d"},
    };
    // The casts give both list elements the one type that the braced list needs.
    for (StringOps* strings : {static_cast<StringOps*>(&full), static_cast<StringOps*>(&minimal)}) {
        for (const Paths& p : paths) {
            // Each round fails the nth allocation. If a cycle made three, rounds 1 to 3 would each
            // lose one, and round 4 would lose none and end the loop. The bound of 200 only keeps
            // the loop finite.
            for (std::uint64_t n = 1; n < 200; ++n) {
                SCOPED_TRACE(n);
                // A new allocator each round starts the count again at 1.
                vexlkit::CheckedMemory mem;
                MemFsImage image;
                image.AddDir("/d");
                image.AddFile("/d/f", "abc");
                {
                    // Lives in an inner block so that its destructor has run before the counts
                    // below are read.
                    VexlVolume shell(&mem);
                    mem.FailNth(n);
                    if (shell.MountWith(vexlkit::MemFsTable(), strings, &image, 0xFFFF, &clock, nullptr, 0) !=
                        VEXL_SUCCESS) {
                        continue;
                    }
                    VexlHandle h = 0;
                    // The handle is used only after a successful open. Results elsewhere in the
                    // cycle are not compared, since the failing allocation can fall in any step.
                    if (shell.OpenFile(&h, p.type, p.file, VEXL_OPEN_CREATE) == VEXL_SUCCESS) {
                        std::uint32_t done = 0;
                        shell.WriteFile(&done, "xyz", 3, h);
                        shell.CloseFile(h);
                    }
                    shell.CreateDirectory(p.type, p.dir);
                    shell.SetCurrentDirectory(p.type, p.back);
                    VexlHandle f = 0;
                    // The pattern stays 8-bit even when the path is UTF-16, so mixed name types
                    // are covered too.
                    if (shell.FindFirst(&f, p.type, p.find, VEXL_NAME_8BIT, "*") == VEXL_SUCCESS) shell.FindClose(&f);
                    if (shell.Volume() != nullptr) {
                        // Whatever failed before, no file may still be listed as open in the root.
                        EXPECT_EQ(shell.Volume()->Root()->OpenFiles(), nullptr);
                    }
                }
                EXPECT_EQ(image.liveNodes, 0);
                EXPECT_EQ(image.liveVolumes, 0);
                EXPECT_TRUE(mem.AllFreed()) << mem.Report();
                if (mem.FailedAllocations() == 0) break;  // every allocation was tried
            }
        }
    }
}

}  // namespace
