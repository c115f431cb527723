// Default bodies of the object model: allocation rule, names, paths, open lists, counting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vexl/driver/FsObject.h"
#include "vexl/driver/Types.h"
#include "bare_volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

// Minimal nodes over the defaults, enough to exercise the base.
using TVolume = vexltest::BareVolume;

struct Listing {
    // Attribute bit 0x10 makes CountEntries treat an entry as a directory; an entry without it is
    // counted as a file.
    std::vector<std::pair<std::string, std::uint32_t>> entries;  // name, attributes
};

class TFind : public FsFind {
public:
    using FsFind::FsFind;
};

class TFile : public FsFile {
public:
    using FsFile::FsFile;
    VexlStatus GetInfo(FsEntryInfo*) noexcept override { return VEXL_SUCCESS; }
    std::uint32_t GetId() noexcept override { return 7; }
    VexlStatus GetSize(std::uint64_t* s, std::uint64_t* v) noexcept override {
        *s = 0;
        if (v != nullptr) *v = 0;
        return VEXL_SUCCESS;
    }
    VexlStatus Read(const std::uint64_t*, std::uint32_t*, void*, std::uint32_t) noexcept override { return VEXL_SUCCESS; }
};

class TDir : public FsDir {
public:
    using FsDir::FsDir;
    // Not owned: tests point this at a Listing on their own stack. Null makes FindNext answer
    // VEXL_ERR_NOT_FOUND at once, as for an empty directory.
    Listing* listing = nullptr;
    VexlStatus GetInfo(FsEntryInfo*) noexcept override { return VEXL_SUCCESS; }
    std::uint32_t GetId() noexcept override { return 5; }
    VexlStatus OpenSubdir(NameType, const void*, std::uint32_t, FsDir**) noexcept override { return VEXL_ERR_NOT_FOUND; }
    VexlStatus OpenFile(NameType, const void*, std::uint32_t, FsFile**) noexcept override { return VEXL_ERR_NOT_FOUND; }
    // Only creates the cursor and returns no entry; the entries come from FindNext. The cursor is
    // allocated from the directory's own memory, so a failed allocation shows up here as
    // VEXL_ERR_NO_MEMORY.
    VexlStatus FindFirst(NameType, const void*, std::uint32_t, FsFind** f) noexcept override {
        *f = new (memory_) TFind(this);
        return *f != nullptr ? VEXL_SUCCESS : VEXL_ERR_NO_MEMORY;
    }
    VexlStatus FindNext(FsFind* f, FsEntryInfo* info) noexcept override {
        // The cursor's position is the index of the next entry in the listing. It is advanced on
        // each hit, and once it reaches the entry count VEXL_ERR_NOT_FOUND ends the enumeration.
        std::uint32_t p = f->GetPosition();
        if (listing == nullptr || p >= listing->entries.size()) return VEXL_ERR_NOT_FOUND;
        f->SetPosition(p + 1);
        std::memset(info, 0, sizeof(*info));
        const auto& e = listing->entries[p];
        info->longNameType = VEXL_NAME_8BIT;
        // The copy takes size() + 1 bytes to include the terminator, while longNameLength below
        // leaves it out.
        std::memcpy(info->longName.narrow, e.first.c_str(), e.first.size() + 1);
        info->longNameLength = static_cast<std::uint16_t>(e.first.size());
        info->attributes = e.second;
        return VEXL_SUCCESS;
    }
    VexlStatus LookupEntry(NameType, const void*, std::uint32_t, FsEntryInfo*) noexcept override {
        return VEXL_ERR_NOT_FOUND;
    }
};

// Gives each test a fresh volume with an open root directory, all allocated from one checked
// memory. A test must close the children it opens under root, because TearDown expects the root to
// close and every byte to be returned.
class ObjectModel : public ::testing::Test {
protected:
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    TVolume* vol = nullptr;
    TDir* root = nullptr;

    void SetUp() override {
        vol = new (&mem) TVolume(&mem, &strings, &clock);
        ASSERT_NE(vol, nullptr);
        root = new (&mem) TDir(vol);
        ASSERT_EQ(root->Open(nullptr, VEXL_NAME_8BIT, "", VEXL_NODE_DIR, 0, 0, nullptr, 0), VEXL_SUCCESS);
        // From here the volume is responsible for the root: TearDown never deletes it directly and
        // relies on CloseRoot to do so.
        vol->SetRoot(root);
    }
    void TearDown() override {
        // The root has to go before the volume it belongs to, and the leak check comes last, when
        // nothing should be left allocated.
        EXPECT_EQ(vol->CloseRoot(), VEXL_SUCCESS);
        EXPECT_EQ(vol->Root(), nullptr);
        delete vol;
        EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    }
    template <class T>
    T* Child(TDir* parent, const char* name, NodeKind kind) {
        T* n = new (&mem) T(vol);
        // VEXL_LENGTH_MEASURE stands in for a length, so the name must be null-terminated.
        EXPECT_EQ(n->Open(parent, VEXL_NAME_8BIT, name, kind, VEXL_LENGTH_MEASURE, 0, nullptr, 0), VEXL_SUCCESS);
        // Open alone does not put the node in the parent's open list. Without this link,
        // FindOpenChild and the parent's close calls would not find it.
        parent->LinkOpenChild(n);
        return n;
    }
};

TEST(FsObjectAllocation, AllocatorWordInFrontZeroFillAndFailure) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    auto* v = new (&mem) TVolume(&mem, &strings, &clock);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(FsObject::AllocatorOf(v), &mem);
    // Each object costs one pointer more than its own size, the word that holds its allocator.
    // That word is how a plain delete finds the right memory to return the block to.
    EXPECT_EQ(mem.LiveBytes(), sizeof(TVolume) + sizeof(void*));
    EXPECT_EQ(v->Root(), nullptr);
    delete v;
    EXPECT_TRUE(mem.AllFreed());
    mem.FailNth(1);
    // A failed allocation makes the new expression yield null without running the constructor, so
    // callers have to test the result instead of catching an exception.
    EXPECT_EQ(new (&mem) TVolume(&mem, &strings, &clock), nullptr);
    EXPECT_EQ(new (static_cast<MemoryOps*>(nullptr)) TVolume(&mem, &strings, &clock), nullptr);
}

TEST_F(ObjectModel, LongAndShortNameLimits) {
    // f and g live on the stack and are never closed, so their destructors must release the names
    // they hold before TearDown checks for leaks.
    TFile f(vol);
    std::string n256(256, 'x');
    std::string n257(257, 'x');
    EXPECT_EQ(f.SetLongName(VEXL_NAME_8BIT, n256.c_str(), VEXL_LENGTH_MEASURE), VEXL_SUCCESS);
    EXPECT_EQ(f.LongNameLength(), 256u);
    EXPECT_EQ(f.SetLongName(VEXL_NAME_8BIT, n257.c_str(), 257), VEXL_ERR_NAME_TOO_LONG);
    EXPECT_EQ(f.SetLongName(3, "a", 1), VEXL_ERR_BAD_NAME_TYPE);
    EXPECT_EQ(f.SetLongName(VEXL_NAME_8BIT, nullptr, 1), VEXL_ERR_INVALID_PARAMETER);
    // The limit counts units of the name's own type, not bytes: 256 UTF-16 units pass, although
    // they take 512 bytes.
    std::u16string wide(256, u'\u00E9');
    EXPECT_EQ(f.SetLongName(VEXL_NAME_UTF16, wide.c_str(), VEXL_LENGTH_MEASURE), VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(f.LongName())), wide);

    EXPECT_EQ(f.SetShortName(VEXL_NAME_8BIT, "ABCDEFGH.TXT", 12), VEXL_SUCCESS);
    EXPECT_STREQ(static_cast<const char*>(f.ShortName()), "ABCDEFGH.TXT");
    // Twelve characters is the most a short name can have (8 + 1 + 3). A longer one is not an
    // error: the call succeeds but drops the short name stored before, leaving a null name and
    // type 0.
    EXPECT_EQ(f.SetShortName(VEXL_NAME_8BIT, "ABCDEFGHI.TXT", VEXL_LENGTH_MEASURE), VEXL_SUCCESS);  // 13
    EXPECT_EQ(f.ShortName(), nullptr);
    EXPECT_EQ(f.ShortNameType(), 0u);
    EXPECT_EQ(f.SetShortName(9, "A", 1), VEXL_SUCCESS);
    EXPECT_EQ(f.ShortName(), nullptr);

    TFile g(vol);
    EXPECT_EQ(g.Open(root, VEXL_NAME_8BIT, "x", 3, 1, 0, nullptr, 0), VEXL_ERR_BAD_NODE_KIND);
    // When the copy of the name cannot be allocated, the node must stay nameless and not keep a
    // half-set name.
    mem.FailNth(1);
    EXPECT_EQ(g.SetLongName(VEXL_NAME_8BIT, "abc", 3), VEXL_ERR_NO_MEMORY);
    EXPECT_EQ(g.LongName(), nullptr);
}

TEST_F(ObjectModel, GetPathFullLengthAndPartialWrites) {
    TDir* dir = Child<TDir>(root, "dir", VEXL_NODE_DIR);
    TDir* sub = Child<TDir>(dir, "sub", VEXL_NODE_DIR);
    TFile* file = Child<TFile>(sub, "name", VEXL_NODE_FILE);
    char buf[64];
    EXPECT_EQ(root->GetPath(buf, sizeof(buf)), 1u);
    EXPECT_STREQ(buf, "/");
    // A directory's path ends in a slash, so "/dir/sub/" gives 9. The file adds the 4 characters
    // of "name" to make 13. The terminator is not counted in either result.
    EXPECT_EQ(sub->GetPath(buf, sizeof(buf)), 9u);
    EXPECT_STREQ(buf, "/dir/sub/");
    EXPECT_EQ(file->GetPath(buf, sizeof(buf)), 13u);
    EXPECT_STREQ(buf, "/dir/sub/name");
    // A null buffer with size 0 is the way to ask for the length before allocating.
    EXPECT_EQ(file->GetPath(nullptr, 0), 13u);
    // Too small: the full length is still answered; what is written fits with its terminator.
    for (std::uint32_t size = 1; size <= 13; ++size) {
        // The fill wipes out the terminator left by the previous call, so a string shorter than
        // size proves that this call wrote its own.
        std::memset(buf, '#', sizeof(buf));
        EXPECT_EQ(file->GetPath(buf, size), 13u);
        EXPECT_LT(std::strlen(buf), size);
    }
    std::memset(buf, '#', sizeof(buf));
    // Ten bytes is the exact fit: 9 characters and the terminator.
    EXPECT_EQ(sub->GetPath(buf, 10), 9u);
    EXPECT_STREQ(buf, "/dir/sub/");
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(sub->GetPath(buf, 9), 9u);
    EXPECT_EQ(std::strncmp(buf, "/dir/", 5) == 0 || buf[0] == 0, true);
    EXPECT_EQ(file->GetPath(buf, 14), 13u);
    EXPECT_STREQ(buf, "/dir/sub/name");
    // UTF-16 names are written as UTF-8.
    ASSERT_EQ(file->SetLongName(VEXL_NAME_UTF16, u"\u00E9t\u00E9", 3), VEXL_SUCCESS);
    // Each accented letter takes two bytes in UTF-8, so the three-unit name becomes 5 bytes and
    // the path 9 + 5 = 14.
    EXPECT_EQ(file->GetPath(buf, sizeof(buf)), 14u);
    EXPECT_STREQ(buf, "/dir/sub/\xC3\xA9t\xC3\xA9");
    // Closing runs from the innermost node outwards, because a directory with open children
    // refuses to close.
    EXPECT_EQ(sub->CloseFile(file), VEXL_SUCCESS);
    EXPECT_EQ(dir->CloseSubdir(sub), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseSubdir(dir), VEXL_SUCCESS);
}

TEST_F(ObjectModel, OpenListsFindOpenChildAndClose) {
    TFile* f1 = Child<TFile>(root, "same", VEXL_NODE_FILE);
    TDir* d1 = Child<TDir>(root, "same", VEXL_NODE_DIR);
    TFile* f2 = Child<TFile>(root, "other", VEXL_NODE_FILE);
    // Newest first.
    EXPECT_EQ(root->OpenFiles(), f2);
    // d1 was opened between f1 and f2 but does not appear here: files and subdirectories are kept
    // in separate lists, which also lets both kinds share a name.
    EXPECT_EQ(f2->Next(), f1);
    EXPECT_EQ(f1->Prev(), f2);
    // The last argument picks the kind: 0 for files, 1 for directories, -1 for either. With -1 the
    // file is found even though the directory of the same name was opened later.
    EXPECT_EQ(root->FindOpenChild(VEXL_NAME_8BIT, "same", 4, 0), f1);
    EXPECT_EQ(root->FindOpenChild(VEXL_NAME_8BIT, "SAME", 4, 1), d1);
    EXPECT_EQ(root->FindOpenChild(VEXL_NAME_8BIT, "same", 4, -1), f1);
    EXPECT_EQ(root->FindOpenChild(VEXL_NAME_UTF16, u"same", 4, 1), d1);
    EXPECT_EQ(root->FindOpenChild(VEXL_NAME_8BIT, "nothing", 7, -1), nullptr);
    // A name given with a length is compared over that length only.
    EXPECT_EQ(root->FindOpenChild(VEXL_NAME_8BIT, "otherwise", 5, 0), f2);

    // Closing the head moves the head; closing a non-child is refused.
    EXPECT_EQ(root->CloseFile(f2), VEXL_SUCCESS);
    EXPECT_EQ(root->OpenFiles(), f1);
    // f1 must lose its back link as well, or it would still point at the node just closed.
    EXPECT_EQ(f1->Prev(), nullptr);
    TDir* other = Child<TDir>(d1, "inner", VEXL_NODE_DIR);
    // The inner directory is a grandchild of root, and only direct children are searched.
    EXPECT_EQ(root->CloseSubdir(other), VEXL_ERR_NO_MORE);
    EXPECT_EQ(root->CloseSubdir(d1), VEXL_ERR_CHILDREN_OPEN);  // its child would dangle
    EXPECT_EQ(root->CloseChild(nullptr), VEXL_ERR_INVALID_PARAMETER);
    // CloseChild takes either kind of node. Once the inner directory is gone, d1 can be closed by
    // the same call that was refused for it above.
    EXPECT_EQ(d1->CloseChild(other), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseChild(d1), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseChild(f1), VEXL_SUCCESS);
    EXPECT_EQ(root->OpenFiles(), nullptr);
    EXPECT_EQ(root->OpenSubdirs(), nullptr);
}

TEST_F(ObjectModel, NameEqualsConvertsAndFollowsTheHost) {
    TFile* f = Child<TFile>(root, "x", VEXL_NODE_FILE);
    // The stored name is UTF-16 and the query below is 8-bit with the case of each letter flipped,
    // so a match needs both conversion and case folding. Accents still count: "ete" does not
    // match.
    ASSERT_EQ(f->SetLongName(VEXL_NAME_UTF16, u"\u00C9t\u00E9", 3), VEXL_SUCCESS);
    EXPECT_EQ(f->NameEquals(VEXL_NAME_8BIT, "\xC3\xA9T\xC3\x89", 6), VEXL_SUCCESS);
    EXPECT_NE(f->NameEquals(VEXL_NAME_8BIT, "ete", 3), VEXL_SUCCESS);
    EXPECT_EQ(f->NameEquals(VEXL_NAME_8BIT, nullptr, 3), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(f->NameEquals(VEXL_NAME_8BIT, "a", 0), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(f->NameEquals(VEXL_NAME_8BIT, "\xFF", 1), VEXL_ERR_BAD_NAME);  // not convertible
    // Comparing an 8-bit query with a UTF-16 name needs memory for the conversion. Running out is
    // reported as its own status, so callers must not read every failure as "different name".
    mem.FailNth(1);
    EXPECT_EQ(f->NameEquals(VEXL_NAME_8BIT, "a", 1), VEXL_ERR_NO_MEMORY);
    EXPECT_EQ(root->CloseFile(f), VEXL_SUCCESS);

    // With the wizard-like host nothing is ever equal.
    vexlkit::MinimalStrings minimal;
    auto* v2 = new (&mem) TVolume(&mem, &minimal, &clock);
    TFile g(v2);
    ASSERT_EQ(g.SetLongName(VEXL_NAME_8BIT, "a", 1), VEXL_SUCCESS);
    EXPECT_EQ(g.NameEquals(VEXL_NAME_8BIT, "a", 1), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(g.NameEquals(VEXL_NAME_UTF16, u"a", 1), VEXL_ERR_NOT_IMPLEMENTED);
    // g is destroyed at the end of the scope, after v2 has been deleted, so it has to be closed
    // while its volume still exists.
    g.Close();
    delete v2;
}

TEST_F(ObjectModel, CountEntries) {
    Listing dots{{{".", 0x10}, {"..", 0x10}}};
    root->listing = &dots;
    bool empty = false;
    // The counters start at 9 so that a result of 0 shows they were written, not merely left
    // alone.
    std::uint32_t dirs = 9;
    std::uint32_t files = 9;
    ASSERT_EQ(root->CountEntries(&empty, &dirs, &files), VEXL_SUCCESS);
    EXPECT_TRUE(empty);
    EXPECT_EQ(dirs, 0u);
    EXPECT_EQ(files, 0u);

    // Only "a" counts as a directory, and "b" and "c" as files. The dot entries and the entry with
    // an empty name are skipped; counting them would give 3 and 3.
    Listing mixed{{{".", 0x10}, {"..", 0x10}, {"a", 0x10}, {"b", 0x20}, {"c", 0}, {"", 0}}};
    root->listing = &mixed;
    ASSERT_EQ(root->CountEntries(&empty, &dirs, &files), VEXL_SUCCESS);
    EXPECT_FALSE(empty);
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 2u);
    ASSERT_EQ(root->CountEntries(&empty, nullptr, nullptr), VEXL_SUCCESS);
    EXPECT_FALSE(empty);
    // CountEntries makes one allocation before the cursor, so failing the first and then the
    // second covers both exits. TearDown's leak check also proves that the second exit frees what
    // the first allocation obtained.
    mem.FailNth(1);
    EXPECT_EQ(root->CountEntries(&empty, &dirs, &files), VEXL_ERR_NO_MEMORY);
    mem.FailNth(2);  // the cursor
    EXPECT_EQ(root->CountEntries(&empty, &dirs, &files), VEXL_ERR_NO_MEMORY);
    // The listings are locals of this test, while root lives on until TearDown.
    root->listing = nullptr;
}

TEST_F(ObjectModel, DefaultsAtAGlance) {
    TFile* f = Child<TFile>(root, "f", VEXL_NODE_FILE);
    std::uint32_t size = 9;
    EXPECT_EQ(f->ListEa(nullptr, 0, &size), VEXL_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(f->GetEa("n", 1, nullptr, 0, &size), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(f->SetEa("n", 1, "v", 1, 1), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(f->DeleteEa("n", 1), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(f->GetParentId(0), 0xFFFFFFFFu);
    NameType t = 0;
    std::uint32_t len = 0;
    EXPECT_STREQ(static_cast<const char*>(f->GetName(3, &t, &len)), "f");
    EXPECT_EQ(t, VEXL_NAME_8BIT);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(f->SetInfo(nullptr, 0), VEXL_ERR_READ_ONLY);
    std::uint64_t n = 0;
    EXPECT_EQ(f->SetSize(&n, 0), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(f->Write(&n, &len, "x", 1), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(f->MapRange(&n, 0, &n, &n), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(f->ExchangeData(f), VEXL_ERR_NOT_IMPLEMENTED);
    // The null output pointer does no harm here, since the default refuses before it would be
    // written.
    EXPECT_EQ(root->CreateSubdir(VEXL_NAME_8BIT, "d", 1, nullptr), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(root->CreateFile(VEXL_NAME_8BIT, "d", 1, nullptr), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(root->Delete(VEXL_NAME_8BIT, "d", 1), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(root->CreateLink(f, VEXL_NAME_8BIT, "d", 1), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(root->OpenEntry(VEXL_NAME_8BIT, "d", 1, nullptr, nullptr), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(vol->SetVolumeInfo(nullptr, 0, nullptr, 0), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(vol->IoControl(Vexl::CtlGetFsType, nullptr, 0, nullptr, 0, nullptr), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(vol->OpenById(1, nullptr), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(vol->Flush(), VEXL_SUCCESS);
    // Only the given number of characters is compared: "abc" equals "ABC" when case is ignored,
    // and the fourth pair, X and y, differs either way.
    EXPECT_TRUE(vol->CompareNames(VEXL_NAME_8BIT, "abcX", "ABCy", 3, true));
    EXPECT_FALSE(vol->CompareNames(VEXL_NAME_8BIT, "abcX", "ABCy", 3, false));
    EXPECT_FALSE(vol->CompareNames(VEXL_NAME_8BIT, "abcX", "ABCy", 4, true));

    // Flush with the release flag deletes the node (after the parent let go of it).
    root->LinkOpenChild(nullptr);
    // Close takes the node out of its parent's list but does not free it, so f can still be used
    // for the two Flush calls.
    ASSERT_EQ(f->Close(), VEXL_SUCCESS);
    EXPECT_EQ(root->OpenFiles(), nullptr);
    EXPECT_EQ(f->Flush(0x100), VEXL_SUCCESS);  // only the low byte counts
    // This call frees f, so nothing may touch the pointer afterwards.
    EXPECT_EQ(f->Flush(1), VEXL_SUCCESS);
}

TEST_F(ObjectModel, NodeTokensEndWithTheNode) {
    TFile* f = Child<TFile>(root, "t", VEXL_NODE_FILE);
    std::uint32_t token = f->Token();
    ASSERT_NE(token, 0u);
    // Asking again must return the same token and not issue a new one.
    EXPECT_EQ(f->Token(), token);
    EXPECT_EQ(FsNode::FromToken(token), f);
    EXPECT_EQ(FsNode::FromToken(token ^ 0x00100000u), nullptr);
    ASSERT_EQ(root->CloseFile(f), VEXL_SUCCESS);
    // The token stops resolving once the node is closed, so a holder of an old token gets null
    // instead of a dangling pointer. Zero never names a node.
    EXPECT_EQ(FsNode::FromToken(token), nullptr);
    EXPECT_EQ(FsNode::FromToken(0), nullptr);
}

TEST(NumberTypes, SpacesDoNotMix) {
    Vexl::Lcn l{10};
    Vexl::Vcn v{10};
    // These are checked at compile time: if one number space became implicitly convertible to the
    // other, the build would break before any test ran.
    static_assert(!std::is_convertible_v<Vexl::Vcn, Vexl::Lcn>);
    static_assert(!std::is_convertible_v<std::uint32_t, Vexl::Lcn>);
    EXPECT_EQ((l + 5).value(), 15u);
    // Subtracting two positions gives a plain count, while adding a count to a position gives a
    // position again.
    EXPECT_EQ(Vexl::Lcn{20} - l, 10u);
    EXPECT_LT(l, Vexl::Lcn{11});
    EXPECT_EQ(v.value(), 10u);
    EXPECT_EQ(Vexl::kSparseLcn.value(), 0xFFFFFFFFu);
}

TEST(LittleEndian, LoadsAndStoresAtAnyAddress) {
    // The stores start at odd offsets, so the helpers cannot rely on aligned addresses. Eleven
    // bytes are just enough for the 64-bit store at offset 3, which ends at index 10.
    std::uint8_t b[11] = {};
    Vexl::StoreLe16(b + 1, 0x1234);
    Vexl::StoreLe32(b + 3, 0x89ABCDEF);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(b[2], 0x12);
    // The low byte goes first: 0x89ABCDEF puts 0xEF at index 3 and 0x89 at index 6.
    EXPECT_EQ(b[3], 0xEF);
    EXPECT_EQ(b[6], 0x89);
    EXPECT_EQ(Vexl::LoadLe16(b + 1), 0x1234);
    EXPECT_EQ(Vexl::LoadLe32(b + 3), 0x89ABCDEFu);
    Vexl::StoreLe64(b + 3, 0x0102030405060708ull);
    EXPECT_EQ(b[3], 0x08);
    EXPECT_EQ(b[10], 0x01);
    EXPECT_EQ(Vexl::LoadLe64(b + 3), 0x0102030405060708ull);
}

TEST(MemBuffer, OwnsThroughItsMemoryOps) {
    vexlkit::CheckedMemory mem;
    {
        Vexl::MemBuffer<std::uint32_t> buf;
        ASSERT_TRUE(buf.Allocate(&mem, 4));
        EXPECT_EQ(buf[3], 0u);  // zero-filled
        buf[0] = 7;
        ASSERT_TRUE(buf.Resize(&mem, 8));
        EXPECT_EQ(buf[0], 7u);
        EXPECT_EQ(buf.size(), 8u);
        Vexl::MemBuffer<std::uint32_t> moved = std::move(buf);
        // The source must be left empty after a move, or both buffers would free the same block at
        // the end of the scope.
        EXPECT_EQ(buf.data(), nullptr);
        // 8 elements of 4 bytes each.
        EXPECT_EQ(moved.bytes(), 32u);
        mem.FailNth(1);
        EXPECT_FALSE(moved.Resize(&mem, 16));
        EXPECT_EQ(moved.size(), 8u);  // unchanged on failure
        // Half of the size_t range times 4 bytes per element does not fit in size_t, so the
        // request must fail and not wrap to a wrong size.
        EXPECT_FALSE(moved.Allocate(&mem, static_cast<std::size_t>(-1) / 2));
    }
    // Checked outside the inner scope, after the buffers' destructors have run.
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

TEST(StatusNames, EveryAssignedValueHasItsName) {
    EXPECT_STREQ(VexlStatusName(VEXL_ERR_NO_MEMORY), "VEXL_ERR_NO_MEMORY");
    EXPECT_STREQ(VexlStatusName(0xA0000128), "VEXL_ERR_CANCELLED");
    EXPECT_STREQ(VexlStatusName(206), "VEXL_ERR_NAME_TOO_LONG");
    EXPECT_EQ(VexlStatusName(0xA0000104), nullptr);  // gaps stay unassigned
    int named = 0;
    // The range spans 42 values, of which 35 have names and 7 are gaps. Naming another status in
    // this range means raising the expected count below.
    for (VexlStatus s = 0xA0000101; s <= 0xA000012A; ++s) {
        const char* n = VexlStatusName(s);
        if (n != nullptr) {
            ++named;
            EXPECT_EQ(std::strncmp(n, "VEXL_ERR_", 9), 0);
        }
    }
    EXPECT_EQ(named, 35);
}

}  // namespace
