// NTFS directory and file operations outside the shell's own calls, on a volume our formatter makes
// in memory: handles resolved to records, walks over the open objects, letting go of records, data
// flags and compression of a file, the remembered cursor places, index entries changed in place and
// index root flags.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell_kit.h"
#include "vexl/Format.h"
#include "NtfsDir.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Tools.h"

using namespace Vexl;

namespace {

// Drives the NTFS directory, file and index objects directly, with the shell used beside them to
// make entries by path and look at them again. The fixture formats a 24 MiB memory device and
// mounts it. The tests then open objects from the root down, change or question them, and close
// them through the directory that opened them. Where a change has to reach the device, the test
// mounts again and reads it back through new objects. Mount() ends the old mount, so node, index
// and record pointers taken before it must not be used afterwards.
struct Fixture {
    vexlkit::MemoryDevice dev{std::uint64_t(24) << 20};
    // Declared after the device, so it is destroyed first: the mount can still write back while
    // the device exists.
    std::unique_ptr<ntfskit::MountedNtfs> v;

    // A constructor cannot use the ASSERT macros, because they return a value from the function on
    // failure. A failed format is therefore only recorded, and the mount is still tried.
    Fixture() {
        EXPECT_EQ(ntfskit::FormatOurs(dev, "Ops"), VEXL_SUCCESS);
        Mount();
    }
    void Mount() {
        v.reset();  // the old mount writes everything back first
        // Assigning without the reset would build the new mount before the old one is destroyed.
        // Two mounts would then share the device, and the new one would read it before the old one
        // had written back.
        v = std::make_unique<ntfskit::MountedNtfs>(dev);
        EXPECT_EQ(v->status, VEXL_SUCCESS);
    }
    NtfsVolume* Ntfs() { return v->Ntfs(); }
    // Fetched from the current mount on each call, so it stays right after Mount(). The cast
    // relies on the volume being NTFS.
    NtfsDir* Root() { return static_cast<NtfsDir*>(Ntfs()->Root()); }
};

// The flags of the unnamed $DATA as the FILE record holds them; -1 without one.
int DataFlags(NtfsFileRecord* r) {
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    const std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr);
    // A stored value is 16 bits wide, 0 to 65535, so -1 cannot be mistaken for flags. The record
    // must already be loaded, since the pointer is used unchecked.
    return a == nullptr ? -1 : LoadLe16(a + attr::kFlags);
}

TEST(NtfsDirOps, HandlesResolveToRecordsOfThisVolumeOnly) {
    Fixture f;
    ASSERT_EQ(f.v->Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    ASSERT_EQ(f.v->WriteFile("/d/x", "data"), VEXL_SUCCESS);
    FsDir* d = nullptr;
    ASSERT_EQ(f.Root()->OpenSubdir(VEXL_NAME_8BIT, "d", 1, &d), VEXL_SUCCESS);
    FsFile* x = nullptr;
    ASSERT_EQ(d->OpenFile(VEXL_NAME_8BIT, "x", 1, &x), VEXL_SUCCESS);

    FsDir* parent = nullptr;
    NtfsFileRecord* r = f.Ntfs()->HandleToRecord(d, &parent);
    ASSERT_NE(r, nullptr);
    // The parent comes back through the second argument: the root for the directory, and the
    // directory for the file in it.
    EXPECT_EQ(r->Number(), d->GetId());
    EXPECT_EQ(parent, f.Root());
    r = f.Ntfs()->HandleToRecord(x, &parent);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Number(), x->GetId());
    EXPECT_EQ(parent, d);
    EXPECT_TRUE(r->IsSound());
    r = f.Ntfs()->HandleToRecord(f.Root(), &parent);
    ASSERT_NE(r, nullptr);
    // NTFS keeps the root directory in file record 5.
    EXPECT_EQ(r->Number(), 5u);
    EXPECT_EQ(parent, f.Root());  // the root is its own parent here
    EXPECT_EQ(f.Ntfs()->HandleToRecord(nullptr, &parent), nullptr);
    // The call before left the root here, so null shows that a refused handle also clears the
    // parent.
    EXPECT_EQ(parent, nullptr);

    // a node of another volume is not a handle of this one
    Fixture other;
    EXPECT_EQ(other.Ntfs()->HandleToRecord(x, nullptr), nullptr);
    // Both volumes have a root at record 5, so the number alone could not tell this handle apart;
    // the owning volume has to be compared.
    EXPECT_EQ(other.Ntfs()->HandleToRecord(f.Root(), nullptr), nullptr);

    // Children are closed before the directory that holds them, here and in the other tests.
    EXPECT_EQ(d->CloseFile(x), VEXL_SUCCESS);
    EXPECT_EQ(f.Root()->CloseSubdir(d), VEXL_SUCCESS);
}

// A walk calls this for each open directory, and the context must be a vector of strings. The name
// is taken by its length in UTF-16 units, so no terminator is relied on. Returning false lets the
// walk go on.
bool CollectDir(NtfsDir* d, void* context) noexcept {
    static_cast<std::vector<std::string>*>(context)->push_back(vexlhost::Utf16To8(
        std::u16string(static_cast<const char16_t*>(d->LongName()), d->LongNameLength())));
    return false;
}
bool CollectFile(NtfsFile* file, void* context) noexcept {
    auto* out = static_cast<std::vector<std::string>*>(context);
    out->push_back(vexlhost::Utf16To8(
        std::u16string(static_cast<const char16_t*>(file->LongName()), file->LongNameLength())));
    // True ends the walk. This happens only if the caller put "stop" in the list first: the first
    // file then makes the size 2. In a normal walk the size also passes 2, but the front is a file
    // name, so the walk goes on.
    return out->size() == 2 && out->front() == "stop";
}

TEST(NtfsDirOps, WalksOverOpenObjectsGoDepthFirstAndStopWhenAsked) {
    Fixture f;
    for (const char* p : {"/a", "/a/b", "/c"}) ASSERT_EQ(f.v->Shell().CreateDirectory(VEXL_NAME_8BIT, p), VEXL_SUCCESS);
    // The file in /c is written but never opened, so the walks below must not report it.
    for (const char* p : {"/top", "/a/inA", "/a/b/inB", "/c/inC"}) ASSERT_EQ(f.v->WriteFile(p, "x"), VEXL_SUCCESS);
    NtfsDir* root = f.Root();
    FsDir *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "a", 1, &a), VEXL_SUCCESS);
    ASSERT_EQ(a->OpenSubdir(VEXL_NAME_8BIT, "b", 1, &b), VEXL_SUCCESS);
    ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "c", 1, &c), VEXL_SUCCESS);
    FsFile *top = nullptr, *inA = nullptr, *inB = nullptr;
    // The opening order matters for the expected lists: in the root, c is opened after a and
    // therefore comes before it.
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "top", 3, &top), VEXL_SUCCESS);
    ASSERT_EQ(a->OpenFile(VEXL_NAME_8BIT, "inA", 3, &inA), VEXL_SUCCESS);
    ASSERT_EQ(b->OpenFile(VEXL_NAME_8BIT, "inB", 3, &inB), VEXL_SUCCESS);

    std::vector<std::string> dirs;
    EXPECT_FALSE(root->ForEachOpenSubdir(CollectDir, &dirs));
    // newest first in each list, every directory before what is open below it
    EXPECT_EQ(dirs, (std::vector<std::string>{"c", "a", "b"}));
    std::vector<std::string> files;
    // The root's own file comes first, then c, which has no open file, then a with inA, and last b
    // with inB.
    EXPECT_FALSE(root->ForEachOpenFile(CollectFile, &files));
    EXPECT_EQ(files, (std::vector<std::string>{"top", "inA", "inB"}));
    files.assign(1, "stop");
    EXPECT_TRUE(root->ForEachOpenFile(CollectFile, &files));
    // "stop" plus the first file: the walk ended after one callback although three files are open.
    EXPECT_EQ(files.size(), 2u);
    files.clear();
    // Started at a, the walk covers only a and what is open below it, so the root's file is left
    // out.
    EXPECT_FALSE(static_cast<NtfsDir*>(a)->ForEachOpenFile(CollectFile, &files));
    EXPECT_EQ(files, (std::vector<std::string>{"inA", "inB"}));
    // Without a callback there is nothing to ask for a stop, so the walk answers false.
    EXPECT_FALSE(root->ForEachOpenFile(nullptr, nullptr));

    EXPECT_EQ(b->CloseFile(inB), VEXL_SUCCESS);
    EXPECT_EQ(a->CloseFile(inA), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseFile(top), VEXL_SUCCESS);
    EXPECT_EQ(a->CloseSubdir(b), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseSubdir(a), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseSubdir(c), VEXL_SUCCESS);
}

TEST(NtfsDirOps, TheMemoryReportCountsOpenDirectoriesAndFilesApart) {
    Fixture f;
    ASSERT_EQ(f.v->Shell().CreateDirectory(VEXL_NAME_8BIT, "/m"), VEXL_SUCCESS);
    // Each entry takes at least 16 + 66 + 2 * 6 = 94 bytes, so 80 of them need over 7 KiB. That is
    // more than a 1 KiB file record holds, so the index needs blocks of its own.
    for (int i = 0; i < 80; ++i) ASSERT_EQ(f.v->WriteFile("/m/file-" + std::to_string(i), "m"), VEXL_SUCCESS);
    std::uint32_t base[4] = {};
    const std::uint64_t pair = f.Ntfs()->MemoryUsage(base);
    // The return value packs two of the four counters: slot 1 in the high 32 bits and slot 0 in
    // the low ones. With 0x10 in slot 0 and 0x20 in slot 1 it is 0x2000000010. The cast must come
    // before the shift, or the high half would be lost.
    EXPECT_EQ(pair, (std::uint64_t(base[1]) << 32) | base[0]);
    EXPECT_GT(base[1], 0u);  // the root is open
    EXPECT_EQ(base[2], 0u);
    EXPECT_EQ(base[3], 0u);

    FsDir* m = nullptr;
    ASSERT_EQ(f.Root()->OpenSubdir(VEXL_NAME_8BIT, "m", 1, &m), VEXL_SUCCESS);
    FsFile* x = nullptr;
    ASSERT_EQ(m->OpenFile(VEXL_NAME_8BIT, "file-7", 6, &x), VEXL_SUCCESS);
    // With its record loaded, the file has something beyond the bare object to count, which the
    // comparison of its two sizes below needs.
    ASSERT_EQ(static_cast<NtfsFile*>(x)->LoadRecord(), VEXL_SUCCESS);
    std::uint32_t open[4] = {};
    f.Ntfs()->MemoryUsage(open);
    auto* dir = static_cast<NtfsDir*>(m);
    // Slot 1 sums the open directories with all they hold, so opening one more adds exactly its
    // full size.
    EXPECT_EQ(open[1], base[1] + dir->MemoryUsage(true));
    EXPECT_GT(dir->MemoryUsage(true), dir->MemoryUsage(false) + dir->Index()->MemoryUsage(false));
    EXPECT_EQ(open[2], static_cast<NtfsFile*>(x)->MemoryUsage(true));
    EXPECT_GT(open[2], static_cast<NtfsFile*>(x)->MemoryUsage(false));
    // Slot 0 is the total. It may include memory that belongs to no open directory or file, so it
    // is only bounded from below.
    EXPECT_GE(open[0], open[1] + open[2]);
    EXPECT_GT(open[0], base[0]);

    EXPECT_EQ(m->CloseFile(x), VEXL_SUCCESS);
    EXPECT_EQ(f.Root()->CloseSubdir(m), VEXL_SUCCESS);
    std::uint32_t closed[4] = {};
    f.Ntfs()->MemoryUsage(closed);
    // Closing takes the directory and the file out of their counters again; nothing stays charged
    // to a closed object.
    EXPECT_EQ(closed[1], base[1]);
    EXPECT_EQ(closed[2], 0u);
}

TEST(NtfsDirOps, AFileLetsGoOfACleanRecordAndGetsItAgain) {
    Fixture f;
    // 6000 bytes do not fit in a 1 KiB record, so the data lies on runs, and reading it needs the
    // record that Detach() gives up.
    const std::string data(6000, 'k');
    ASSERT_EQ(f.v->WriteFile("/k", data), VEXL_SUCCESS);
    FsFile* k = nullptr;
    ASSERT_EQ(f.Root()->OpenFile(VEXL_NAME_8BIT, "k", 1, &k), VEXL_SUCCESS);
    auto* file = static_cast<NtfsFile*>(k);
    const std::uint32_t id = file->GetId();
    ASSERT_EQ(file->LoadRecord(), VEXL_SUCCESS);
    file->Detach();
    EXPECT_EQ(file->Record(), nullptr);
    // The file keeps its record number without the record; that is how later calls can load it
    // again.
    EXPECT_EQ(file->GetId(), id);
    std::uint64_t size = 0, valid = 0;
    EXPECT_EQ(file->GetSize(&size, &valid), VEXL_SUCCESS);
    EXPECT_EQ(size, data.size());
    // GetSize() had to load the record to answer, so the file holds one again.
    ASSERT_NE(file->Record(), nullptr);
    file->Detach();
    std::string back(data.size(), '\0');
    std::uint32_t done = 0;
    const std::uint64_t at = 0;
    EXPECT_EQ(file->Read(&at, &done, back.data(), static_cast<std::uint32_t>(back.size())), VEXL_SUCCESS);
    EXPECT_EQ(back, data);

    // a record with a change not yet written stays
    ASSERT_EQ(file->SetDataFlags(kFlagEncrypted, 0), VEXL_SUCCESS);
    // Dropping a dirty record would lose the change, so Detach() must leave it in place until a
    // flush has written it.
    ASSERT_TRUE(file->Record()->IsDirty());
    file->Detach();
    ASSERT_NE(file->Record(), nullptr);
    EXPECT_EQ(file->Flush(0), VEXL_SUCCESS);
    file->Detach();
    EXPECT_EQ(file->Record(), nullptr);
    FsEntryInfo info{};
    EXPECT_EQ(file->GetInfo(&info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, data.size());

    // the directory lets go of its remembered cursor places
    for (int i = 0; i < 20; ++i) ASSERT_EQ(f.v->WriteFile("/n" + std::to_string(100 + i), "n"), VEXL_SUCCESS);
    FsFind* find = nullptr;
    ASSERT_EQ(f.Root()->FindFirst(VEXL_NAME_8BIT, "*", 1, &find), VEXL_SUCCESS);
    // The first entry has position 2, so ten steps end at position 11. Deleting the cursor leaves
    // that place with the directory.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(f.Root()->FindNext(find, &info), VEXL_SUCCESS);
    delete find;
    // A remembered place serves any position at or after it, so 11 answers for 100. A negative
    // result means there is none.
    EXPECT_GE(f.Root()->NearestCursorSlot(100), 0);
    f.Root()->Detach();
    EXPECT_LT(f.Root()->NearestCursorSlot(100), 0);
    EXPECT_EQ(f.Root()->CloseFile(k), VEXL_SUCCESS);
}

TEST(NtfsDirOps, DataFlagsAreCheckedAndWrittenAtTheNextFlush) {
    Fixture f;
    ASSERT_EQ(f.v->WriteFile("/p", "plain"), VEXL_SUCCESS);
    FsFile* p = nullptr;
    ASSERT_EQ(f.Root()->OpenFile(VEXL_NAME_8BIT, "p", 1, &p), VEXL_SUCCESS);
    auto* file = static_cast<NtfsFile*>(p);
    // The rows run in order on one file, each starting from the flags the row before left. An
    // accepted row gives (old & ~clear) | set: from sparse, setting compressed and clearing sparse
    // leaves compressed. The refused row must leave the flags as they were, which the row after it
    // builds on.
    const struct {
        std::uint16_t set, clear;
        VexlStatus status;
        int flags;
    } rows[] = {
        {kFlagSparse, 0, VEXL_SUCCESS, kFlagSparse},
        {kFlagSparse, 0, VEXL_SUCCESS, kFlagSparse},  // unchanged
        {kFlagCompressed, kFlagSparse, VEXL_SUCCESS, kFlagCompressed},
        {kFlagEncrypted, 0, VEXL_ERR_INVALID_PARAMETER, kFlagCompressed},  // never both
        {kFlagEncrypted, kFlagCompressed, VEXL_SUCCESS, kFlagEncrypted},
        {0, 0xFFFF, VEXL_SUCCESS, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(file->SetDataFlags(r.set, r.clear), r.status) << r.set << " " << r.clear;
        EXPECT_EQ(DataFlags(file->Record()), r.flags) << r.set << " " << r.clear;
    }
    // Set again for the check after the remount. The file is closed without an explicit flush, so
    // the change has to reach the device by way of the close and the unmount.
    ASSERT_EQ(file->SetDataFlags(kFlagSparse, 0), VEXL_SUCCESS);
    EXPECT_EQ(f.Root()->CloseFile(p), VEXL_SUCCESS);

    // data on runs is converted, never relabelled: its compressed and sparse bits stay
    const std::string runs(9000, 'r');
    ASSERT_EQ(f.v->WriteFile("/runs", runs), VEXL_SUCCESS);
    FsFile* q = nullptr;
    ASSERT_EQ(f.Root()->OpenFile(VEXL_NAME_8BIT, "runs", 4, &q), VEXL_SUCCESS);
    auto* big = static_cast<NtfsFile*>(q);
    EXPECT_EQ(big->SetDataFlags(kFlagCompressed, 0), VEXL_ERR_UNSUPPORTED);
    EXPECT_EQ(big->SetDataFlags(kFlagSparse, 0), VEXL_ERR_UNSUPPORTED);
    EXPECT_EQ(DataFlags(big->Record()), 0);
    // The encrypted flag can be switched on runs, since it does not change how the clusters are
    // laid out. It is cleared again before the data is read back.
    EXPECT_EQ(big->SetDataFlags(kFlagEncrypted, 0), VEXL_SUCCESS);
    EXPECT_EQ(big->SetDataFlags(0, kFlagEncrypted), VEXL_SUCCESS);
    EXPECT_EQ(f.Root()->CloseFile(q), VEXL_SUCCESS);
    EXPECT_EQ(f.v->Get("/runs"), runs);
    f.Mount();
    ASSERT_EQ(f.Root()->OpenFile(VEXL_NAME_8BIT, "p", 1, &p), VEXL_SUCCESS);
    // DataFlags() uses the record pointer as it is, so the record is loaded first.
    ASSERT_EQ(static_cast<NtfsFile*>(p)->LoadRecord(), VEXL_SUCCESS);
    EXPECT_EQ(DataFlags(static_cast<NtfsFile*>(p)->Record()), kFlagSparse);
    EXPECT_EQ(f.Root()->CloseFile(p), VEXL_SUCCESS);

    // system files refuse
    FsNode* mft = nullptr;
    // Record 0 is $MFT. It is opened by number and not through a directory, so it is deleted here
    // and not closed by a parent.
    ASSERT_EQ(NtfsDir::OpenByRecord(f.Ntfs(), 0, &mft), VEXL_SUCCESS);
    EXPECT_EQ(static_cast<NtfsFile*>(mft)->SetDataFlags(kFlagSparse, 0), VEXL_ERR_UNSUPPORTED);
    EXPECT_EQ(static_cast<NtfsFile*>(mft)->SetCompression(1), VEXL_ERR_UNSUPPORTED);
    delete mft;
}

TEST(NtfsDirOps, CompressionTogglesKeepTheDataAndGiveClustersBack) {
    Fixture f;
    std::string data;
    // The text repeats after 50 lines, which is 10 * 30 + 40 * 31 = 1540 bytes, so it compresses
    // well.
    for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i % 50) + " of a very regular file\n";
    ASSERT_EQ(f.v->WriteFile("/c", data), VEXL_SUCCESS);
    ASSERT_EQ(f.v->WriteFile("/small", "tiny"), VEXL_SUCCESS);
    // Returns the volume's free cluster count. It is taken before and after each conversion to see
    // what the file gave back or took.
    auto freeClusters = [&] {
        std::uint64_t free = 0, total = 0;
        std::uint32_t cluster = 0, state = 0, sector = 0;
        EXPECT_EQ(f.Ntfs()->GetVolumeInfo(&free, &total, &cluster, nullptr, VEXL_NAME_8BIT, nullptr, 0, &state, &sector),
                  VEXL_SUCCESS);
        return free;
    };
    FsFile* c = nullptr;
    ASSERT_EQ(f.Root()->OpenFile(VEXL_NAME_8BIT, "c", 1, &c), VEXL_SUCCESS);
    auto* file = static_cast<NtfsFile*>(c);
    // 0 means plain and 1 compressed; other formats are refused before anything is changed.
    EXPECT_EQ(file->SetCompression(2), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(file->SetCompression(0), VEXL_SUCCESS);  // already plain
    const std::uint64_t before = freeClusters();
    ASSERT_EQ(file->SetCompression(1), VEXL_SUCCESS);
    EXPECT_EQ(DataFlags(file->Record()) & kFlagCompressed, kFlagCompressed);
    EXPECT_GT(freeClusters(), before + 30);
    EXPECT_EQ(file->SetCompression(1), VEXL_SUCCESS);  // already compressed
    FsEntryInfo info{};
    ASSERT_EQ(f.v->Shell().GetEntryInfo(VEXL_NAME_8BIT, "/c", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.driverFlags & 0x800u, 0x800u);
    // The size reported stays the length of the data, not the smaller space it now takes.
    EXPECT_EQ(info.size, data.size());
    EXPECT_EQ(f.Root()->CloseFile(c), VEXL_SUCCESS);
    f.Mount();
    // Read through a new mount, so the compressed clusters come from the device and not from
    // anything the old mount still held.
    EXPECT_EQ(f.v->Get("/c"), data);

    ASSERT_EQ(f.Root()->OpenFile(VEXL_NAME_8BIT, "c", 1, &c), VEXL_SUCCESS);
    ASSERT_EQ(static_cast<NtfsFile*>(c)->SetCompression(0), VEXL_SUCCESS);
    EXPECT_EQ(DataFlags(static_cast<NtfsFile*>(c)->Record()) & kFlagCompressed, 0);
    // The count must match exactly: fewer free clusters would mean that the conversions there and
    // back had lost some.
    EXPECT_EQ(freeClusters(), before);
    EXPECT_EQ(f.Root()->CloseFile(c), VEXL_SUCCESS);
    ASSERT_EQ(f.v->Shell().GetEntryInfo(VEXL_NAME_8BIT, "/c", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.driverFlags & 0x800u, 0u);
    f.Mount();
    EXPECT_EQ(f.v->Get("/c"), data);

    // resident data only changes its flag
    FsFile* s = nullptr;
    ASSERT_EQ(f.Root()->OpenFile(VEXL_NAME_8BIT, "small", 5, &s), VEXL_SUCCESS);
    ASSERT_EQ(static_cast<NtfsFile*>(s)->SetCompression(1), VEXL_SUCCESS);
    EXPECT_EQ(DataFlags(static_cast<NtfsFile*>(s)->Record()) & kFlagCompressed, kFlagCompressed);
    EXPECT_EQ(f.Root()->CloseFile(s), VEXL_SUCCESS);
    EXPECT_EQ(f.v->Get("/small"), "tiny");
    // encrypted data is never compressed
    ASSERT_EQ(f.Root()->OpenFile(VEXL_NAME_8BIT, "c", 1, &c), VEXL_SUCCESS);
    ASSERT_EQ(static_cast<NtfsFile*>(c)->SetDataFlags(kFlagEncrypted, 0), VEXL_SUCCESS);
    EXPECT_EQ(static_cast<NtfsFile*>(c)->SetCompression(1), VEXL_ERR_INVALID_PARAMETER);
    // Cleared again because the data was never encrypted; only the flag was set for the refusal.
    ASSERT_EQ(static_cast<NtfsFile*>(c)->SetDataFlags(0, kFlagEncrypted), VEXL_SUCCESS);
    EXPECT_EQ(f.Root()->CloseFile(c), VEXL_SUCCESS);
}

TEST(NtfsDirOps, CursorPlacesArePickedRememberedAndSought) {
    Fixture f;
    NtfsDir* root = f.Root();
    const char16_t name[] = u"somename";
    // the slot holding a position, else the first empty one, else the oldest
    f.v->Clock().SetNow(vexlkit::FixedClock::FromUnix(1700000000));
    root->RememberCursor(40, -1, name, 8);
    // With -1 as the hint the directory chooses the slot itself, and in an empty table that is
    // slot 0.
    EXPECT_EQ(root->PickCursorSlot(40), 0);
    // Picking only looks and reserves nothing: slot 1 is still empty when the loop below fills it.
    EXPECT_EQ(root->PickCursorSlot(41), 1);
    // Fills the other seven slots, position 100 + i going to slot i, each 10 seconds later than
    // the one before. Position 40 in slot 0 stays the oldest.
    for (std::uint32_t i = 1; i < 8; ++i) {
        f.v->Clock().SetNow(vexlkit::FixedClock::FromUnix(1700000000 + 10 * i));
        root->RememberCursor(100 + i, -1, name, 8);
    }
    EXPECT_EQ(root->PickCursorSlot(999), 0);  // all taken: the oldest
    EXPECT_EQ(root->PickCursorSlot(105), 5);
    // a hinted slot takes the place, and no other slot keeps the same position
    root->RememberCursor(105, 2, name, 8);
    // Slot 2 held 102 and slot 5 held 105. The hint overwrites slot 2, and slot 5 has to give 105
    // up, or a search could still answer with 5.
    EXPECT_EQ(root->PickCursorSlot(105), 2);
    EXPECT_EQ(root->NearestCursorSlot(105), 2);
    // The nearest place is the highest one not after the position asked for. 40 is the lowest
    // remembered, so 39 has none, while 104 finds itself in slot 4.
    EXPECT_EQ(root->NearestCursorSlot(39), -1);
    EXPECT_EQ(root->NearestCursorSlot(104), 4);
    // Forgets the invented places. Their name is in no entry, and the real cursors below must not
    // start from them.
    root->Detach();

    // through the cursors: positions reached by seeking match a plain walk, remembered or not
    std::vector<std::string> all;
    for (int i = 0; i < 70; ++i) ASSERT_EQ(f.v->WriteFile("/f" + std::to_string(1000 + i), "x"), VEXL_SUCCESS);
    FsFind* find = nullptr;
    FsEntryInfo info{};
    ASSERT_EQ(root->FindFirst(VEXL_NAME_8BIT, "*", 1, &find), VEXL_SUCCESS);
    while (root->FindNext(find, &info) == VEXL_SUCCESS) all.push_back(vexlkit::EntryName(info));
    delete find;  // a failed cursor (it reached the end) leaves no place behind
    EXPECT_LT(root->NearestCursorSlot(1000), 0);
    ASSERT_EQ(root->FindFirst(VEXL_NAME_8BIT, "*", 1, &find), VEXL_SUCCESS);
    // 39 steps from the first entry, which is at position 2, end at position 40.
    for (int i = 0; i < 39; ++i) ASSERT_EQ(root->FindNext(find, &info), VEXL_SUCCESS);
    EXPECT_EQ(find->GetPosition(), 40u);
    delete find;
    EXPECT_GE(root->NearestCursorSlot(40), 0);
    // Covers the place just after the remembered 40, that place itself, the start of the
    // directory, places either side of it, and 71, the last of the 70 names. Position n is all[n -
    // 2], so 41 must give all[39].
    for (std::uint32_t n : {41u, 40u, 2u, 3u, 45u, 30u, 71u}) {
        ASSERT_EQ(root->FindFirst(VEXL_NAME_8BIT, "*", 1, &find), VEXL_SUCCESS);
        find->SetPosition(n);
        ASSERT_EQ(root->FindNext(find, &info), VEXL_SUCCESS) << n;
        EXPECT_EQ(find->GetPosition(), n);
        EXPECT_EQ(vexlkit::EntryName(info), all[n - 2]) << n;
        // Reset() has to drop the position set before, so the next entry is the first again.
        find->Reset();
        ASSERT_EQ(root->FindNext(find, &info), VEXL_SUCCESS);
        EXPECT_EQ(find->GetPosition(), 2u);
        EXPECT_EQ(vexlkit::EntryName(info), all[0]);
        delete find;
    }
    ASSERT_EQ(root->FindFirst(VEXL_NAME_8BIT, "*", 1, &find), VEXL_SUCCESS);
    // The last entry is at size + 1, so size + 2 is the first position past the end.
    find->SetPosition(static_cast<std::uint32_t>(all.size()) + 2);
    EXPECT_EQ(root->FindNext(find, &info), VEXL_ERR_NOT_FOUND);
    delete find;
}

TEST(NtfsDirOps, NameEntriesChangeInPlaceAndGoAtTheCursor) {
    Fixture f;
    for (int i = 0; i < 40; ++i) ASSERT_EQ(f.v->WriteFile("/entry-" + std::to_string(i), "e"), VEXL_SUCCESS);
    NtfsNameIndex* index = f.Root()->Index();
    const std::u16string n = u"entry-17";
    std::uint8_t* e = nullptr;
    ASSERT_EQ(index->FindName(n.data(), static_cast<std::uint32_t>(n.size()), &e), VEXL_SUCCESS);
    const std::uint32_t record = EntryRecord(e);
    // The full 8-byte reference also holds the sequence number, which the record number alone
    // lacks. It is kept to add the same entry again at the end.
    const std::uint64_t reference = LoadLe64(e + ie::kReference);
    // Copied, because e points into the index and the calls below change or remove that entry. The
    // copy keeps the original name space too.
    std::vector<std::uint8_t> value(e + ie::kKey, e + ie::kKey + EntryKeyLength(e));

    // check only: nothing changes, a missing name is refused
    EXPECT_EQ(index->UpdateReferences(value.data(), nullptr, 77, true), VEXL_SUCCESS);
    ASSERT_EQ(index->FindName(n.data(), static_cast<std::uint32_t>(n.size()), &e), VEXL_SUCCESS);
    EXPECT_EQ(EntryRecord(e), record);
    std::vector<std::uint8_t> missing = value;
    // Changes the low byte of the first UTF-16 unit, so the key names "Xntry-17", which is not in
    // the index.
    missing[fn::kName] = 'X';
    EXPECT_EQ(index->UpdateEntry(missing.data(), true, nullptr, nullptr, nullptr), VEXL_ERR_INVALID_PARAMETER);
    // the record number and the name space change in place
    EXPECT_EQ(index->UpdateReferences(value.data(), nullptr, 77, false), VEXL_SUCCESS);
    const std::uint8_t dos = fn::kWin32AndDos;
    // The null arguments leave their fields alone: the record number set just before must still be
    // 77.
    EXPECT_EQ(index->UpdateEntry(value.data(), false, nullptr, nullptr, &dos), VEXL_SUCCESS);
    ASSERT_EQ(index->FindName(n.data(), static_cast<std::uint32_t>(n.size()), &e), VEXL_SUCCESS);
    EXPECT_EQ(EntryRecord(e), 77u);
    EXPECT_EQ(e[ie::kKey + fn::kNamespace], fn::kWin32AndDos);
    const std::uint8_t posix = fn::kPosix;
    // Puts the true record number back, so the entry does not go on pointing at record 77.
    EXPECT_EQ(index->UpdateEntry(value.data(), false, nullptr, &record, &posix), VEXL_SUCCESS);
    ASSERT_EQ(index->FindName(n.data(), static_cast<std::uint32_t>(n.size()), &e), VEXL_SUCCESS);
    EXPECT_EQ(EntryRecord(e), record);

    // the entry the last search found goes; the cursor has no place afterwards
    const std::uint32_t changes = index->ChangeCount();
    // Acts on the place the FindName() just above left in the index. Another search in between
    // would make it delete a different entry.
    EXPECT_EQ(index->DeleteCurrent(), VEXL_SUCCESS);
    EXPECT_GT(index->ChangeCount(), changes);
    EXPECT_EQ(index->FindName(n.data(), static_cast<std::uint32_t>(n.size()), &e), VEXL_ERR_NOT_FOUND);
    // The failed search left no current entry, so there is nothing to delete and the call is
    // refused.
    EXPECT_EQ(index->DeleteCurrent(), VEXL_ERR_INVALID_PARAMETER);
    const std::u16string next = u"entry-18";
    ASSERT_EQ(index->FindName(next.data(), static_cast<std::uint32_t>(next.size()), &e), VEXL_SUCCESS);
    // The neighbour must still lead to its own record after the removal beside it.
    EXPECT_EQ(f.v->Record("/entry-18"), EntryRecord(e));
    // put the name back so the volume stays whole for the next mount
    EXPECT_EQ(index->AddName(reference, value.data(), true, nullptr), VEXL_SUCCESS);
    f.Mount();
    EXPECT_EQ(f.v->Record("/entry-17"), record);
}

TEST(NtfsDirOps, IndexRootFlagsArePatchedInTheirRecord) {
    Fixture f;
    ASSERT_EQ(f.v->Shell().CreateDirectory(VEXL_NAME_8BIT, "/z"), VEXL_SUCCESS);
    FsDir* z = nullptr;
    ASSERT_EQ(f.Root()->OpenSubdir(VEXL_NAME_8BIT, "z", 1, &z), VEXL_SUCCESS);
    // Reads the flags from the index root in the record itself, not from what the index object
    // remembers. "$I30" is the name of the index over file names.
    auto rootFlags = [](NtfsFileRecord* r) {
        std::uint8_t* cursor = nullptr;
        const std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrIndexRoot, u"$I30", 4, nullptr, nullptr);
        return a == nullptr ? -1 : LoadLe16(a + attr::kFlags);
    };
    NtfsNameIndex* index = static_cast<NtfsDir*>(z)->Index();
    EXPECT_EQ(index->SetIndexRootFlags(kFlagCompressed, 0), VEXL_SUCCESS);
    EXPECT_EQ(rootFlags(static_cast<NtfsDir*>(z)->Record()), kFlagCompressed);
    EXPECT_EQ(index->SetIndexRootFlags(kFlagEncrypted, 0), VEXL_ERR_INVALID_PARAMETER);
    // The refused call must not have changed the record: compressed and encrypted exclude each
    // other here as they do for file data.
    EXPECT_EQ(rootFlags(static_cast<NtfsDir*>(z)->Record()), kFlagCompressed);
    EXPECT_EQ(z->Flush(0), VEXL_SUCCESS);
    EXPECT_EQ(f.Root()->CloseSubdir(z), VEXL_SUCCESS);
    f.Mount();
    ASSERT_EQ(f.Root()->OpenSubdir(VEXL_NAME_8BIT, "z", 1, &z), VEXL_SUCCESS);
    EXPECT_EQ(rootFlags(static_cast<NtfsDir*>(z)->Record()), kFlagCompressed);
    // names still go in and come out of the flagged index
    ASSERT_EQ(z->CreateFile(VEXL_NAME_8BIT, "inside", 6, nullptr), VEXL_SUCCESS);
    // Clears the flag while the index holds an entry; that entry must survive this, the flush and
    // the next mount.
    EXPECT_EQ(static_cast<NtfsDir*>(z)->Index()->SetIndexRootFlags(0, kFlagCompressed), VEXL_SUCCESS);
    EXPECT_EQ(rootFlags(static_cast<NtfsDir*>(z)->Record()), 0);
    EXPECT_EQ(z->Flush(0), VEXL_SUCCESS);
    EXPECT_EQ(f.Root()->CloseSubdir(z), VEXL_SUCCESS);
    f.Mount();
    // Record 0 belongs to $MFT, so a non-zero number shows that the name was found.
    EXPECT_NE(f.v->Record("/z/inside"), 0u);
}

}  // namespace
