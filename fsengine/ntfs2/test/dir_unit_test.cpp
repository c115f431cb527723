// NTFS directories on a volume our formatter makes in memory: names taken from callers, lookups under
// the case rules, enumeration with positions and changes under the cursor, refusals, damaged index
// blocks and a full volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "shell_kit.h"
#include "vexl/Format.h"
#include "vexl/driver/Names.h"
#include "vexl/Volume.h"
#include "NtfsDir.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

using namespace Vexl;

namespace {

TEST(NtfsNames, CallerNamesAreCheckedAndConverted) {
    vexlkit::MinimalStrings minimal;  // converts nothing: the driver decodes UTF-8 itself
    NtfsName n;
    EXPECT_EQ(NtfsTakeName(&minimal, VEXL_NAME_8BIT, "Gr\xC3\xB6\xC3\x9F" "e", 7, &n), VEXL_SUCCESS);
    EXPECT_EQ(n.length, 5u);
    EXPECT_EQ(n.units[2], u'\u00F6');
    EXPECT_EQ(NtfsTakeName(&minimal, VEXL_NAME_8BIT, "\xF0\x9F\x98\x80", 4, &n), VEXL_SUCCESS);
    EXPECT_EQ(n.length, 2u);  // a surrogate pair
    const struct {
        const char* bytes;
        std::uint32_t length;
        VexlStatus status;
    } bad[] = {
        {"\xC3", 1, VEXL_ERR_BAD_NAME},          // cut sequence
        {"\xC3(", 2, VEXL_ERR_BAD_NAME},         // bad continuation
        {"\xED\xA0\x80", 3, VEXL_ERR_BAD_NAME},  // an encoded surrogate
        {"\xFF", 1, VEXL_ERR_BAD_NAME},
        {"", 0, VEXL_ERR_EMPTY_NAME},
    };
    for (const auto& b : bad) EXPECT_EQ(NtfsTakeName(&minimal, VEXL_NAME_8BIT, b.bytes, b.length, &n), b.status) << b.length;
    std::u16string longName(255, u'x');
    EXPECT_EQ(NtfsTakeName(nullptr, VEXL_NAME_UTF16, longName.c_str(), 255, &n), VEXL_SUCCESS);
    longName.push_back(u'y');
    EXPECT_EQ(NtfsTakeName(nullptr, VEXL_NAME_UTF16, longName.c_str(), 256, &n), VEXL_ERR_NAME_TOO_LONG);
    EXPECT_EQ(NtfsTakeName(nullptr, 3, "a", 1, &n), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(NtfsTakeName(nullptr, VEXL_NAME_8BIT, nullptr, 1, &n), VEXL_ERR_INVALID_PARAMETER);
}

TEST(NtfsNames, FileNameKeysAreBoundedAndCollateThroughTheTable) {
    std::uint8_t key[80] = {};
    key[fn::kNameLength] = 7;  // 66 + 14 = 80 bytes
    EXPECT_TRUE(NtfsFileNameKeyIsSound(key, 80));
    EXPECT_FALSE(NtfsFileNameKeyIsSound(key, 79));
    key[fn::kNamespace] = 4;
    EXPECT_FALSE(NtfsFileNameKeyIsSound(key, 80));
    key[fn::kNamespace] = 0;
    key[fn::kNameLength] = 0;
    EXPECT_FALSE(NtfsFileNameKeyIsSound(key, 80));

    ntfskit::FormattedNtfs v;
    ASSERT_EQ(v.status, VEXL_SUCCESS);
    NtfsVolume* vol = v.Ntfs();
    auto entry = [](const std::u16string& s, std::uint8_t ns) {
        std::vector<std::uint8_t> k(fn::kName + 2 * s.size());
        k[fn::kNameLength] = static_cast<std::uint8_t>(s.size());
        k[fn::kNamespace] = ns;
        for (std::size_t i = 0; i < s.size(); ++i) StoreLe16(&k[fn::kName + 2 * i], s[i]);
        return k;
    };
    auto bare = [](const std::u16string& s) {
        std::vector<std::uint8_t> k(2 * s.size());
        for (std::size_t i = 0; i < s.size(); ++i) StoreLe16(&k[2 * i], s[i]);
        return k;
    };
    const struct {
        const char16_t* key;
        const char16_t* entry;
        std::uint8_t ns;
        bool exact;
        int sign;
    } rows[] = {
        {u"readme", u"README", 0, false, 0},   {u"readme", u"README", 0, true, 1},
        {u"README", u"readme", 0, true, -1},   {u"readme", u"README", 2, true, 0},  // DOS names ignore case
        {u"abc", u"abcd", 0, false, -1},       {u"\u00E4x", u"\u00C4X", 0, false, 0},
        {u"b", u"A", 0, true, 1},
    };
    for (const auto& r : rows) {
        NtfsNameContext ctx{static_cast<std::uint8_t>(r.exact), 1, vol};
        const auto k = bare(r.key);
        const auto e = entry(r.entry, r.ns);
        const int c = NtfsCollateFileNames(k.data(), static_cast<std::uint32_t>(std::u16string(r.key).size()), e.data(),
                                           static_cast<std::uint32_t>(e.size()), &ctx);
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << static_cast<int>(r.key[0]);
    }
}

// Printable ASCII is upper-cased without the table, every other unit through it: on a volume whose
// table maps control units and 0x7F its own way and U+00E9 to 'E', every pair compares as through the
// table, and a read-only lookup of the accented name finds the file of the plain one.
TEST(NtfsNames, CaselessComparisonsFollowTheVolumesTable) {
    ntfskit::FormattedNtfs v;
    ASSERT_EQ(v.status, VEXL_SUCCESS);
    ASSERT_EQ(v.WriteFile("/E.txt", "plain", VEXL_OPEN_NEW), VEXL_SUCCESS);
    const std::uint32_t plain = v.Record("/E.txt");
    ASSERT_EQ(v.Unmount(), VEXL_SUCCESS);
    std::vector<std::uint8_t> table(0x20000);
    {
        std::vector<char16_t> units(65536);
        BuildUpcaseTable(VEXL_UPCASE_NT, units.data());
        for (std::size_t i = 0; i < units.size(); ++i) StoreLe16(&table[2 * i], units[i]);
    }
    std::vector<std::uint8_t>& bytes = v.dev.Bytes();
    const auto at = std::search(bytes.begin(), bytes.end(), table.begin(), table.end());
    ASSERT_NE(at, bytes.end());
    std::uint8_t* up = &*at;
    StoreLe16(up + 2 * 0x01, 0x1F);
    StoreLe16(up + 2 * 0x1F, 0x01);
    StoreLe16(up + 2 * 0x7F, 0x7E);
    StoreLe16(up + 2 * 0xE9, u'E');
    v.dev.SetReadOnly(true);
    ASSERT_EQ(v.Remount(), VEXL_SUCCESS);
    EXPECT_EQ(v.Record("/\xC3\xA9.txt"), plain);
    EXPECT_EQ(v.Record("/e.TXT"), plain);
    NtfsVolume* vol = v.Ntfs();
    std::vector<std::uint32_t> units;
    for (std::uint32_t u = 0; u < 0x180; ++u) units.push_back(u);
    for (std::uint32_t u : {0x212Au, 0x1E9Eu, 0xFF21u, 0xFF41u, 0xFFFFu}) units.push_back(u);
    for (std::uint32_t a : units)
        for (std::uint32_t b : units)
            ASSERT_EQ(vol->CaselessDifference(a, b), int(LoadLe16(up + 2 * a)) - int(LoadLe16(up + 2 * b))) << a << " " << b;
    EXPECT_EQ(vol->UpcaseTable()[0xE9], u'E');  // the volume's own table, not the built-in one
}

// A volume of our own format in memory, mounted through the shell.
struct Volume : ntfskit::FormattedNtfs {
    Volume() : FormattedNtfs(std::uint64_t(24) << 20, "Unit") {
        EXPECT_EQ(formatted, VEXL_SUCCESS);
        EXPECT_EQ(status, VEXL_SUCCESS);
    }
    void Mount() { ASSERT_EQ(Remount(), VEXL_SUCCESS); }
    VexlStatus Put(const std::string& path, const std::string& data = "", std::uint32_t flags = VEXL_OPEN_NEW) {
        return WriteFile(path, data, flags);
    }
    std::vector<std::string> List(const std::string& dir, VexlStatus* end = nullptr) {
        std::vector<std::string> out;
        VexlHandle f = 0;
        VexlStatus s = Shell().FindFirst(&f, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*");
        FsEntryInfo info;
        while (s == VEXL_SUCCESS && (s = Shell().FindNext(f, &info)) == VEXL_SUCCESS)
            out.push_back(vexlkit::EntryName(info));
        if (f != 0) Shell().FindClose(&f);
        if (end != nullptr) *end = s;
        return out;
    }
    NtfsDir* Root() { return static_cast<NtfsDir*>(Ntfs()->Root()); }
};

TEST(NtfsDirUnit, NamesLookupsAndRefusals) {
    Volume v;
    ASSERT_EQ(v.Put("/readme.txt", "lower"), VEXL_SUCCESS);
    // the host ignores case: the other spelling is the same name
    EXPECT_EQ(v.Put("/README.TXT", "upper"), VEXL_ERR_EXISTS);
    FsEntryInfo info{};
    ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/ReadMe.TXT", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.links, 1u);
    NtfsDir* root = v.Root();
    for (const char16_t* bad : {u".", u"..", u"a/b"}) {
        FsFile* f = nullptr;
        EXPECT_EQ(root->CreateFile(VEXL_NAME_UTF16, bad, static_cast<std::uint32_t>(std::u16string(bad).size()), &f),
                  VEXL_ERR_BAD_NAME);
    }
    const char16_t nul[] = {u'a', 0, u'b'};
    FsDir* d = nullptr;
    EXPECT_EQ(root->CreateSubdir(VEXL_NAME_UTF16, nul, 3, &d), VEXL_ERR_BAD_NAME);
    EXPECT_EQ(root->Delete(VEXL_NAME_8BIT, "$MFT", 4), VEXL_ERR_UNSUPPORTED);
    // hard links: not to directories; again for the same file is fine, for another an existing name
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/dir"), VEXL_SUCCESS);
    FsDir* sub = nullptr;
    ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "dir", 3, &sub), VEXL_SUCCESS);
    FsDir* again = nullptr;
    ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "dir", 3, &again), VEXL_SUCCESS);
    EXPECT_EQ(sub, again);  // one object per open directory
    sub->AddRef();          // held here while the shell works beside it
    EXPECT_EQ(root->CreateLink(sub, VEXL_NAME_8BIT, "dirlink", 7), VEXL_ERR_INVALID_PARAMETER);
    FsFile* file = nullptr;
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "readme.txt", 10, &file), VEXL_SUCCESS);
    EXPECT_EQ(root->CreateLink(file, VEXL_NAME_8BIT, "dir/second", 10), VEXL_SUCCESS);
    EXPECT_EQ(root->CreateLink(file, VEXL_NAME_8BIT, "dir/second", 10), VEXL_SUCCESS);
    // both names, with their parents
    NameType nt = 0;
    std::uint32_t nl = 0;
    const auto* second = static_cast<const char16_t*>(file->GetName(1, &nt, &nl));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(nt, VEXL_NAME_UTF16);
    EXPECT_EQ(std::u16string(second, nl), u"second");
    EXPECT_EQ(file->GetParentId(0), 5u);
    EXPECT_EQ(file->GetParentId(1), sub->GetId());
    EXPECT_EQ(file->GetName(2, &nt, &nl), nullptr);
    ASSERT_EQ(v.Put("/other"), VEXL_SUCCESS);
    EXPECT_EQ(root->CreateLink(file, VEXL_NAME_8BIT, "other", 5), VEXL_ERR_EXISTS);
    // a directory cannot move below itself; emptying a directory with an open child is refused
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/dir/inner"), VEXL_SUCCESS);
    FsDir* inner = nullptr;
    ASSERT_EQ(sub->OpenSubdir(VEXL_NAME_8BIT, "inner", 5, &inner), VEXL_SUCCESS);
    inner->AddRef();
    EXPECT_EQ(root->Rename(VEXL_NAME_8BIT, "dir", 3, 0, inner, "dir", 3), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(root->Delete(VEXL_NAME_8BIT, "dir", 3), VEXL_ERR_CHILDREN_OPEN);
    inner->DropRef();
    EXPECT_EQ(sub->CloseSubdir(inner), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseFile(file), VEXL_SUCCESS);
    sub->DropRef();
    EXPECT_EQ(root->CloseSubdir(sub), VEXL_SUCCESS);
    // the link keeps the data when the first name goes
    EXPECT_EQ(v.Shell().DeleteFile(VEXL_NAME_8BIT, "/readme.txt"), VEXL_SUCCESS);
    ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/dir/second", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 5u);
    // a case-only rename in one directory of a volume without case changes nothing
    EXPECT_EQ(v.Shell().Rename(VEXL_NAME_8BIT, "/other", "/OTHER"), VEXL_SUCCESS);
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

// On a volume that ignores case, a name asked for in the other case is found wherever its entry
// lies in a tree of several levels (in a leaf, or in a node above the leaf the exact search ends
// in, before or after it), and a name that is not there is not found.
TEST(NtfsDirUnit, OtherCaseFindsEveryNameOfADeepIndex) {
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    const int kCount = 1500;
    auto stored = [](int i) {
        char n[32];
        std::snprintf(n, sizeof n, i % 2 == 0 ? "name-%05d.txt" : "NAME-%05d.TXT", i);
        return std::string(n);
    };
    auto other = [](std::string n) {
        for (char& c : n) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
        return n;
    };
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(v.Put("/d/" + stored(i), std::string(i % 7, 'x')), VEXL_SUCCESS) << i;
    for (int i = 0; i < kCount; ++i) {
        FsEntryInfo info{};
        ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, ("/d/" + other(stored(i))).c_str(), &info), VEXL_SUCCESS) << i;
        EXPECT_EQ(info.size, static_cast<std::uint64_t>(i % 7)) << i;
        EXPECT_EQ(v.Put("/d/" + other(stored(i))), VEXL_ERR_EXISTS) << i;
    }
    for (const char* missing : {"/d/NAME-01500.TXT", "/d/name-00000.tx", "/d/a", "/d/zzz", "/d/NAME-00001.TXT2"}) {
        FsEntryInfo info{};
        EXPECT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, missing, &info), VEXL_ERR_NOT_FOUND) << missing;
    }
    EXPECT_EQ(v.List("/d").size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

TEST(NtfsDirUnit, EnumerationReturnsEachNameOnceAndFollowsChanges) {
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    std::set<std::string> names;
    for (int i = 0; i < 600; ++i) {
        const std::string n = "name-" + std::to_string(i * 37 % 1000) + std::string(i % 9, 'q');
        ASSERT_EQ(v.Put("/d/" + n), VEXL_SUCCESS) << i;
        names.insert(n);
    }
    VexlStatus end = VEXL_SUCCESS;
    const auto listed = v.List("/d", &end);
    EXPECT_EQ(end, VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), names);
    EXPECT_EQ(listed.size(), names.size());
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));  // ASCII names: collation order is byte order here

    // positions: the first entry is 2; a cursor set to n continues there
    FsDir* d = nullptr;
    ASSERT_EQ(v.Root()->OpenSubdir(VEXL_NAME_8BIT, "d", 1, &d), VEXL_SUCCESS);
    d->AddRef();
    FsFind* f = nullptr;
    ASSERT_EQ(d->FindFirst(VEXL_NAME_8BIT, "*", 1, &f), VEXL_SUCCESS);
    FsEntryInfo info;
    ASSERT_EQ(d->FindNext(f, &info), VEXL_SUCCESS);
    EXPECT_EQ(f->GetPosition(), 2u);
    f->SetPosition(300);
    ASSERT_EQ(d->FindNext(f, &info), VEXL_SUCCESS);
    EXPECT_EQ(vexlkit::EntryName(info), listed[298]);
    // a cursor that ends at a place leaves it to the next one set near it
    {
        FsEntryInfo other;
        FsFind* g = nullptr;
        ASSERT_EQ(d->FindFirst(VEXL_NAME_8BIT, "*", 1, &g), VEXL_SUCCESS);
        for (int i = 0; i < 400; ++i) ASSERT_EQ(d->FindNext(g, &other), VEXL_SUCCESS);
        EXPECT_EQ(g->GetPosition(), 401u);
        delete g;
        ASSERT_EQ(d->FindFirst(VEXL_NAME_8BIT, "*", 1, &g), VEXL_SUCCESS);
        for (std::uint32_t target : {405u, 402u, 402u + 150u}) {
            g->SetPosition(target);
            ASSERT_EQ(d->FindNext(g, &other), VEXL_SUCCESS);
            EXPECT_EQ(g->GetPosition(), target);
            EXPECT_EQ(vexlkit::EntryName(other), listed[target - 2]);
        }
        delete g;
    }
    // deleting the entry last returned: the next call goes on with the one after it
    ASSERT_EQ(d->Delete(VEXL_NAME_UTF16, info.longName.wide, info.longNameLength), VEXL_SUCCESS);
    ASSERT_EQ(d->FindNext(f, &info), VEXL_SUCCESS);
    EXPECT_EQ(vexlkit::EntryName(info), listed[299]);
    // names added under the cursor are not returned twice
    ASSERT_EQ(d->CreateFile(VEXL_NAME_8BIT, "a-first", 7, nullptr), VEXL_SUCCESS);
    std::size_t rest = 0;
    while (d->FindNext(f, &info) == VEXL_SUCCESS) ++rest;
    EXPECT_EQ(rest, listed.size() - 300);
    EXPECT_EQ(d->FindNext(f, &info), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(static_cast<NtfsDir*>(d)->Cursors(), 1u);
    delete f;
    EXPECT_EQ(static_cast<NtfsDir*>(d)->Cursors(), 0u);
    // a pattern that matches some names
    ASSERT_EQ(d->FindFirst(VEXL_NAME_8BIT, "name-1*", 7, &f), VEXL_SUCCESS);
    std::size_t matched = 0;
    while (d->FindNext(f, &info) == VEXL_SUCCESS) ++matched;
    delete f;
    std::size_t expect = 0;
    for (const auto& n : names)
        if (n.rfind("name-1", 0) == 0 && n != listed[298]) ++expect;
    EXPECT_EQ(matched, expect);
    bool empty = true;
    std::uint32_t dirs = 0, files = 0;
    EXPECT_EQ(d->CountEntries(&empty, &dirs, &files), VEXL_SUCCESS);
    EXPECT_FALSE(empty);
    EXPECT_EQ(files, names.size());  // one removed, one added
    d->DropRef();
    EXPECT_EQ(v.Root()->CloseSubdir(d), VEXL_SUCCESS);
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

// A walk reads the blocks ahead of it in windows of several at once: names deleted ahead of a cursor
// after those blocks were read are not returned, nor names added there missed.
TEST(NtfsDirUnit, AWalkSeesWhatChangedAheadOfItsCursor) {
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(v.Put("/d/n" + std::to_string(10000 + i)), VEXL_SUCCESS) << i;
    FsDir* d = nullptr;
    ASSERT_EQ(v.Root()->OpenSubdir(VEXL_NAME_8BIT, "d", 1, &d), VEXL_SUCCESS);
    d->AddRef();
    FsFind* f = nullptr;
    ASSERT_EQ(d->FindFirst(VEXL_NAME_8BIT, "*", 1, &f), VEXL_SUCCESS);
    FsEntryInfo info;
    for (int i = 0; i < 500; ++i) ASSERT_EQ(d->FindNext(f, &info), VEXL_SUCCESS);
    ASSERT_EQ(vexlkit::EntryName(info), "n10499");
    // further on, in the blocks that follow the cursor's
    std::set<std::string> gone;
    for (int i = 560; i < 600; ++i) {
        const std::string n = "n" + std::to_string(10000 + i);
        ASSERT_EQ(d->Delete(VEXL_NAME_8BIT, n.c_str(), static_cast<std::uint32_t>(n.size())), VEXL_SUCCESS);
        gone.insert(n);
    }
    ASSERT_EQ(d->CreateFile(VEXL_NAME_8BIT, "n10700x", 7, nullptr), VEXL_SUCCESS);
    std::vector<std::string> rest;
    while (d->FindNext(f, &info) == VEXL_SUCCESS) rest.push_back(vexlkit::EntryName(info));
    for (const std::string& n : rest) EXPECT_EQ(gone.count(n), 0u) << n;
    EXPECT_EQ(rest.size(), 2000u - 500u - gone.size() + 1u);
    EXPECT_NE(std::find(rest.begin(), rest.end(), "n10700x"), rest.end());
    delete f;
    d->DropRef();
    EXPECT_EQ(v.Root()->CloseSubdir(d), VEXL_SUCCESS);
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

// A listing writes every field of the record before the names, and each name with its terminator:
// a record that held another entry (or anything) answers as one that was cleared.
TEST(NtfsDirUnit, AListingFillsTheWholeRecordWhateverItHeld) {
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d/a folder with a long name"), VEXL_SUCCESS);
    ASSERT_EQ(v.Put("/d/b", "some bytes"), VEXL_SUCCESS);
    ASSERT_EQ(v.Put("/d/c" + std::string(200, 'x') + ".txt"), VEXL_SUCCESS);
    ASSERT_EQ(v.Put("/d/D.TXT", "x"), VEXL_SUCCESS);
    VexlHandle dirty = 0, clean = 0;
    ASSERT_EQ(v.Shell().FindFirst(&dirty, VEXL_NAME_8BIT, "/d", VEXL_NAME_8BIT, "*"), VEXL_SUCCESS);
    ASSERT_EQ(v.Shell().FindFirst(&clean, VEXL_NAME_8BIT, "/d", VEXL_NAME_8BIT, "*"), VEXL_SUCCESS);
    FsEntryInfo a, b;
    int listed = 0;
    for (;; ++listed) {
        std::memset(&a, 0xA5, sizeof a);
        std::memset(&b, 0, sizeof b);
        const VexlStatus sa = v.Shell().FindNext(dirty, &a), sb = v.Shell().FindNext(clean, &b);
        ASSERT_EQ(sa, sb);
        if (sa != VEXL_SUCCESS) break;
        EXPECT_EQ(std::memcmp(&a, &b, offsetof(FsEntryInfo, longName)), 0) << vexlkit::EntryName(b);
        EXPECT_EQ(std::memcmp(a.longName.wide, b.longName.wide, 2 * (b.longNameLength + 1u)), 0);
        EXPECT_EQ(std::memcmp(a.shortName.wide, b.shortName.wide, 2 * (b.shortNameLength + 1u)), 0);
    }
    EXPECT_EQ(listed, 4);
    v.Shell().FindClose(&dirty);
    v.Shell().FindClose(&clean);
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

// Names added in no order leave the index blocks in no order of their keys: a listing would meet
// each window of the allocation for a block or two, so it reads block by block, each block once.
// Names added in order leave the blocks in the order of their keys: windows of several serve it.
class NtfsIndexLayout : public ::testing::TestWithParam<bool> {};

TEST_P(NtfsIndexLayout, AListingReadsEachBlockOnceInAsFewRequestsAsItsLayoutAllows) {
    const bool shuffled = GetParam();
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    std::vector<int> order(3000);
    for (int i = 0; i < 3000; ++i) order[i] = i;
    std::uint32_t seed = 12345;
    for (int i = 2999; shuffled && i > 0; --i) {
        seed = seed * 1103515245u + 12345u;
        std::swap(order[i], order[(seed >> 8) % (i + 1)]);
    }
    const std::string padding(120, 'p');
    for (int i : order) ASSERT_EQ(v.Put("/d/" + padding + std::to_string(10000 + i)), VEXL_SUCCESS) << i;
    ASSERT_EQ(v.Unmount(), VEXL_SUCCESS);
    std::uint64_t blocks = 0;
    const auto& bytes = v.dev.Bytes();
    for (std::size_t o = 0; o + 4096 <= bytes.size(); o += 4096) blocks += std::memcmp(&bytes[o], "INDX", 4) == 0;
    // more than the windows hold, and an index large enough for a walk to take them (a small one is
    // read block by block)
    ASSERT_GT(blocks * 4096, 1u << 20);
    v.Mount();
    const std::uint64_t bytesBefore = v.dev.BytesRead(), readsBefore = v.dev.Reads();
    VexlStatus end = VEXL_SUCCESS;
    EXPECT_EQ(v.List("/d", &end).size(), 3000u);
    EXPECT_EQ(end, VEXL_ERR_NOT_FOUND);
    // the blocks (and those of windows), the directory's records and the few read alone at first
    EXPECT_LT(v.dev.BytesRead() - bytesBefore, blocks * 4096 * 5 / 4 + (256u << 10));
    if (shuffled) {
        EXPECT_GE(v.dev.Reads() - readsBefore, blocks);
    } else {
        EXPECT_LT(v.dev.Reads() - readsBefore, blocks / 4);
    }
}

INSTANTIATE_TEST_SUITE_P(NamesAdded, NtfsIndexLayout, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "InNoOrder" : "InOrder"; });

// Long names fill a block with few keys, so splits and root push-downs come early and often; every
// name put must still be listed once in key order and found by lookup, whatever the order of puts.
struct LongNames {
    std::size_t length;
    const char* order;  // "rising", "falling" or "random"
};

class NtfsIndexLongNames : public ::testing::TestWithParam<LongNames> {};

TEST_P(NtfsIndexLongNames, EveryNamePutIsListedInKeyOrderAndFound) {
    const LongNames p = GetParam();
    const int count = 400;
    std::vector<int> order(count);
    for (int i = 0; i < count; ++i) order[i] = std::string(p.order) == "falling" ? count - 1 - i : i;
    std::uint32_t seed = 777;
    for (int i = count - 1; std::string(p.order) == "random" && i > 0; --i) {
        seed = seed * 1103515245u + 12345u;
        std::swap(order[i], order[(seed >> 8) % (i + 1)]);
    }
    const std::string padding(p.length - 5, 'p');
    // a long name of the directory's own leaves its record little room for the root to grow in
    const std::string dir = "/" + std::string(200, 'd');
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, dir.c_str()), VEXL_SUCCESS);
    for (int i : order) ASSERT_EQ(v.Put(dir + "/" + padding + std::to_string(10000 + i), "x"), VEXL_SUCCESS) << i;
    std::vector<std::string> want;
    for (int i = 0; i < count; ++i) want.push_back(padding + std::to_string(10000 + i));
    for (int pass = 0; pass < 2; ++pass) {
        VexlStatus end = VEXL_SUCCESS;
        EXPECT_EQ(v.List(dir, &end), want) << "pass " << pass;
        EXPECT_EQ(end, VEXL_ERR_NOT_FOUND);
        for (const auto& n : want) EXPECT_EQ(v.Get(dir + "/" + n), "x") << n;
        ASSERT_EQ(v.Unmount(), VEXL_SUCCESS);
        v.Mount();
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, NtfsIndexLongNames,
                         ::testing::Values(LongNames{80, "rising"}, LongNames{80, "falling"}, LongNames{80, "random"},
                                           LongNames{230, "rising"}, LongNames{230, "falling"},
                                           LongNames{230, "random"}),
                         [](const ::testing::TestParamInfo<LongNames>& i) {
                             return std::string(i.param.order) + std::to_string(i.param.length);
                         });

// The name table is taken when names are first compared; without memory for it the built-in
// mapping serves, and names are found whatever their case.
TEST(NtfsDirUnit, NamesCompareWithoutMemoryForTheVolumesTable) {
    Volume v;
    ASSERT_EQ(v.Put("/MixedCase.txt", "data"), VEXL_SUCCESS);
    ASSERT_EQ(v.Unmount(), VEXL_SUCCESS);
    v.Memory().SetMaxBlock(64u << 10);
    v.Mount();
    FsEntryInfo info{};
    EXPECT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/MIXEDCASE.TXT", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(v.Put("/mixedcase.TXT"), VEXL_ERR_EXISTS);
    EXPECT_GT(v.Memory().FailedAllocations(), 0u);  // the table's 128 KiB
}

TEST(NtfsDirUnit, DamagedIndexBlocksAreRefusedNotFollowed) {
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(v.Put("/d/file-with-a-longer-name-" + std::to_string(i)), VEXL_SUCCESS);
    ASSERT_EQ(v.Unmount(), VEXL_SUCCESS);
    // every index block of the image, each damaged in a different way
    auto& bytes = v.dev.Bytes();
    std::vector<std::size_t> blocks;
    for (std::size_t o = 0; o + 4096 <= bytes.size(); o += 4096)
        if (std::memcmp(&bytes[o], "INDX", 4) == 0) blocks.push_back(o);
    ASSERT_GE(blocks.size(), 3u);
    const std::vector<std::uint8_t> clean = bytes;
    const struct {
        std::size_t offset;
        std::uint32_t value;
    } damage[] = {
        {0, 0x58444E48},       // magic
        {6, 3},                // update-sequence count
        {16, 0xFFFF},          // VCN field
        {24, 0xFFFFFFF0},      // entries offset past the block
        {28, 0x20000},         // index length past the allocated size
        {24 + 64 + 8, 0x0004}, // first entry's length below 16
        {24 + 64 + 8, 0x1000}, // first entry's length past the node
    };
    for (const auto& dmg : damage) {
        for (std::size_t b : blocks) {
            bytes = clean;
            StoreLe32(&bytes[b + dmg.offset], dmg.value);
            v.Mount();
            VexlStatus end = VEXL_SUCCESS;
            v.List("/d", &end);
            FsEntryInfo info{};
            v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/d/file-with-a-longer-name-150", &info);
            v.Put("/d/new-name");
            v.Unmount();
        }
    }
}

// The root node is edited in place inside its attribute value: a header claiming more room than
// the value has must be refused before an insertion writes past it.
TEST(NtfsDirUnit, RootNodeClaimingMoreRoomThanItsValueIsRefused) {
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    ASSERT_EQ(v.Put("/d/one"), VEXL_SUCCESS);
    FsEntryInfo info{};
    ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/d", &info), VEXL_SUCCESS);
    ASSERT_EQ(v.Unmount(), VEXL_SUCCESS);
    auto& bytes = v.dev.Bytes();
    const std::size_t cluster = LoadLe16(&bytes[0x0B]) * bytes[0x0D];
    const std::size_t rec = LoadLe64(&bytes[0x30]) * cluster + static_cast<std::size_t>(info.identity) * 1024;
    ASSERT_EQ(std::memcmp(&bytes[rec], "FILE", 4), 0);
    std::size_t a = rec + LoadLe16(&bytes[rec + 0x14]);
    while (LoadLe32(&bytes[a]) != 0x90) a += LoadLe32(&bytes[a + 4]);
    const std::size_t allocated = a + LoadLe16(&bytes[a + 0x14]) + 16 + 8;
    ASSERT_LT(allocated - rec + 4, 510u);  // clear of the update-sequence slot
    StoreLe32(&bytes[allocated], 0x800);
    v.Mount();
    VexlStatus end = VEXL_SUCCESS;
    EXPECT_TRUE(v.List("/d", &end).empty());
    EXPECT_NE(end, VEXL_ERR_NO_MORE);
    EXPECT_NE(v.Put("/d/two"), VEXL_SUCCESS);
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

TEST(NtfsDirUnit, AFullVolumeRefusesNamesWithoutLosingAny) {
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    // fill the data area
    std::string big(1 << 20, 'f');
    VexlHandle h = 0;
    ASSERT_EQ(v.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/filler", VEXL_OPEN_NEW), VEXL_SUCCESS);
    for (int i = 0; i < 64; ++i) {
        std::uint32_t n = 0;
        if (v.Shell().WriteFile(&n, big.data(), static_cast<std::uint32_t>(big.size()), h) != VEXL_SUCCESS) break;
    }
    ASSERT_EQ(v.Shell().CloseFile(h), VEXL_SUCCESS);
    std::set<std::string> made;
    VexlStatus last = VEXL_SUCCESS;
    for (int i = 0; i < 5000 && last == VEXL_SUCCESS; ++i) {
        const std::string n = "entry-number-" + std::to_string(i * 7 % 5000) + "-with-some-length";
        last = v.Put("/d/" + n);
        if (last == VEXL_SUCCESS) made.insert(n);
    }
    EXPECT_EQ(last, VEXL_ERR_NO_SPACE);
    VexlStatus end = VEXL_SUCCESS;
    auto listed = v.List("/d", &end);
    EXPECT_EQ(end, VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);
    // deleting still works and frees room again
    for (const auto& n : made) {
        ASSERT_EQ(v.Shell().DeleteFile(VEXL_NAME_8BIT, ("/d/" + n).c_str()), VEXL_SUCCESS) << n;
    }
    EXPECT_TRUE(v.List("/d").empty());
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

TEST(NtfsViewIndexes, ObjectIdsAndReparsePointsKeepTheirOrderThroughSplitsAndMoves) {
    Volume v;
    NtfsVolume* vol = static_cast<NtfsVolume*>(v.Shell().Volume());
    NtfsDir* extend = nullptr;
    ASSERT_EQ(v.Root()->OpenSubdirByRecord(11, &extend), VEXL_SUCCESS);
    std::uint32_t objIdRecord = 0, reparseRecord = 0;
    ASSERT_EQ(extend->LookupName(u"$ObjId", 6, &objIdRecord), VEXL_SUCCESS);
    ASSERT_EQ(extend->LookupName(u"$Reparse", 8, &reparseRecord), VEXL_SUCCESS);
    delete extend;
    {
        NtfsObjId ids(vol);
        ASSERT_EQ(ids.Open(objIdRecord), VEXL_SUCCESS);
        // ids whose first byte and first 32-bit word order differently
        for (std::uint32_t i = 0; i < 300; ++i) {
            std::uint8_t value[64] = {};
            StoreLe32(value, (i * 2654435761u) ^ 0x01000000u);
            StoreLe32(value + 4, i);
            bool done = false;
            ASSERT_EQ(ids.Set(value, 64, 1000 + i, &done), VEXL_SUCCESS);
            EXPECT_TRUE(done);
            // the same id for another file is refused, for the same file accepted
            ASSERT_EQ(ids.Set(value, 64, 5000 + i, &done), VEXL_SUCCESS);
            EXPECT_FALSE(done);
        }
        std::uint8_t first[16] = {};
        StoreLe32(first, 0x01000000u);
        EXPECT_EQ(ids.Move(first, 77, false), VEXL_SUCCESS);
        std::uint8_t missing[16] = {1, 2, 3};
        EXPECT_EQ(ids.Move(missing, 77, true), VEXL_ERR_CORRUPT);
        EXPECT_EQ(ids.Delete(missing), VEXL_ERR_NOT_FOUND);
        for (std::uint32_t i = 0; i < 300; i += 3) {
            std::uint8_t id[16] = {};
            StoreLe32(id, (i * 2654435761u) ^ 0x01000000u);
            StoreLe32(id + 4, i);
            ASSERT_EQ(ids.Delete(id), VEXL_SUCCESS) << i;
        }
        EXPECT_EQ(ids.Flush(), VEXL_SUCCESS);
        NtfsReparse reparse(vol);
        ASSERT_EQ(reparse.Open(reparseRecord), VEXL_SUCCESS);
        bool done = false;
        for (std::uint32_t i = 0; i < 200; ++i) ASSERT_EQ(reparse.Set(0xA000000C, 100 + i, &done), VEXL_SUCCESS);
        EXPECT_EQ(reparse.Move(0xA000000C, 100, 1000, false), VEXL_SUCCESS);
        EXPECT_EQ(reparse.Move(0xA000000C, 100, 1000, true), VEXL_ERR_CORRUPT);
        EXPECT_EQ(reparse.Delete(0xA000000C, 101), VEXL_SUCCESS);
        EXPECT_EQ(reparse.Delete(0xA000000C, 101), VEXL_ERR_NOT_FOUND);
        EXPECT_EQ(reparse.Flush(), VEXL_SUCCESS);
    }
    // read back in key order after a new mount
    ASSERT_EQ(v.Unmount(), VEXL_SUCCESS);
    v.Mount();
    vol = static_cast<NtfsVolume*>(v.Shell().Volume());
    NtfsFileRecord* r = NtfsFileRecord::Get(vol, objIdRecord);
    ASSERT_NE(r, nullptr);
    {
        NtfsObjIdIndex index(vol);
        ASSERT_EQ(index.OpenIn(r), VEXL_SUCCESS);
        std::uint32_t count = 0;
        std::uint8_t prev[16] = {};
        bool havePrev = false;
        std::uint8_t* e = nullptr;
        while (index.Next(&e) == VEXL_SUCCESS && e != nullptr) {
            if (havePrev) {
                EXPECT_LT(NtfsCollateWords(prev, 16, e + ie::kKey, 16, nullptr), 0);
            }
            std::memcpy(prev, e + ie::kKey, 16);
            havePrev = true;
            ++count;
            EXPECT_EQ(LoadLe16(e + ie::kDataOffset), 32u);
            EXPECT_EQ(LoadLe16(e + ie::kDataLength), 56u);
        }
        EXPECT_EQ(count, 200u);
        EXPECT_TRUE(index.IsLarge());
    }
    NtfsFileRecord::Release(r);
    r = NtfsFileRecord::Get(vol, reparseRecord);
    {
        NtfsReparseIndex index(vol);
        ASSERT_EQ(index.OpenIn(r), VEXL_SUCCESS);
        std::uint32_t count = 0;
        std::uint8_t* e = nullptr;
        std::uint64_t last = 0;
        while (index.Next(&e) == VEXL_SUCCESS && e != nullptr) {
            EXPECT_EQ(LoadLe16(e + ie::kDataOffset), 0x1Cu);
            const std::uint64_t ref = LoadLe64(e + ie::kKey + 4);
            EXPECT_GT(ref, last);
            last = ref;
            ++count;
        }
        EXPECT_EQ(count, 199u);
        EXPECT_EQ(last, 1000u);
    }
    NtfsFileRecord::Release(r);
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

TEST(NtfsViewIndexes, SecurityHashSearchFindsTheFirstOfEqualHashes) {
    Volume v;
    NtfsVolume* vol = static_cast<NtfsVolume*>(v.Shell().Volume());
    NtfsFileRecord* r = NtfsFileRecord::Get(vol, 9);
    ASSERT_NE(r, nullptr);
    {
        NtfsSdhIndex sdh(vol);
        ASSERT_EQ(sdh.OpenIn(r), VEXL_SUCCESS);
        // many entries of one hash with different ids: a search must land on the lowest id
        for (std::uint32_t id = 0x200; id < 0x200 + 150; ++id) {
            std::uint8_t e[48] = {};
            StoreLe16(e + ie::kDataOffset, 24);
            StoreLe16(e + ie::kDataLength, 20);
            StoreLe16(e + ie::kLength, 48);
            StoreLe16(e + ie::kKeyLength, 8);
            StoreLe32(e + 16, id % 3 == 0 ? 0x12345678u : 0x12345679u);
            StoreLe32(e + 20, id);
            const std::uint8_t useId = 1;
            ASSERT_EQ(sdh.Insert(e, &useId, true), VEXL_SUCCESS);
        }
        std::uint8_t* e = nullptr;
        ASSERT_EQ(sdh.FindHash(0x12345678u, &e), VEXL_SUCCESS);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(LoadLe32(e + 20), 0x201u);
        std::uint32_t run = 1;
        while (sdh.NextSameHash(0x12345678u, &e) == VEXL_SUCCESS && e != nullptr) ++run;
        EXPECT_EQ(run, 50u);
        EXPECT_EQ(sdh.FindHash(0x12345677u, &e), VEXL_SUCCESS);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(sdh.Flush(), VEXL_SUCCESS);
    }
    NtfsFileRecord::Release(r);
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

TEST(NtfsDirUnit, InfoChangesAndDataExchangeReachRecordAndEntries) {
    Volume v;
    ASSERT_EQ(v.Put("/one", "first file"), VEXL_SUCCESS);
    ASSERT_EQ(v.Put("/two", std::string(5000, 't')), VEXL_SUCCESS);
    NtfsDir* root = v.Root();
    FsEntryInfo set{};
    set.attributes = VEXL_ATTR_HIDDEN | VEXL_ATTR_READONLY;
    set.writeTime = 130000000000000000ull;
    ASSERT_EQ(root->SetEntryInfo(VEXL_NAME_8BIT, "one", 3, &set, VEXL_SET_ATTRIBUTES | VEXL_SET_WRITE_TIME), VEXL_SUCCESS);
    FsEntryInfo fromEntry{}, fromRecord{};
    ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "one", 3, &fromEntry), VEXL_SUCCESS);
    FsFile* one = nullptr;
    FsFile* two = nullptr;
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "one", 3, &one), VEXL_SUCCESS);
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "two", 3, &two), VEXL_SUCCESS);
    ASSERT_EQ(one->GetInfo(&fromRecord), VEXL_SUCCESS);
    for (const FsEntryInfo* i : {&fromEntry, &fromRecord}) {
        EXPECT_EQ(i->attributes & 0x27u, VEXL_ATTR_HIDDEN | VEXL_ATTR_READONLY);
        EXPECT_EQ(i->writeTime, set.writeTime);
    }
    EXPECT_EQ(one->ExchangeData(one), VEXL_SUCCESS);
    EXPECT_EQ(one->ExchangeData(nullptr), VEXL_ERR_INVALID_PARAMETER);
    ASSERT_EQ(one->ExchangeData(two), VEXL_SUCCESS);
    std::uint64_t size = 0;
    EXPECT_EQ(one->GetSize(&size, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(size, 5000u);
    char buf[16] = {};
    std::uint32_t done = 0;
    const std::uint64_t at = 0;
    EXPECT_EQ(two->Read(&at, &done, buf, sizeof buf), VEXL_SUCCESS);
    EXPECT_EQ(std::string(buf, done), "first file");
    EXPECT_EQ(root->CloseFile(one), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseFile(two), VEXL_SUCCESS);
    ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "two", 3, &fromEntry), VEXL_SUCCESS);
    EXPECT_EQ(fromEntry.size, 10u);
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

TEST(NtfsDirUnit, TreeWalkVisitsEveryEntryAndStopsWithTheCallersStatus) {
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/a"), VEXL_SUCCESS);
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/a/b"), VEXL_SUCCESS);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(v.Put("/a/b/f" + std::to_string(i)), VEXL_SUCCESS);
    ASSERT_EQ(v.Put("/a/top"), VEXL_SUCCESS);
    struct Seen {
        int entries = 0;
        std::uint32_t deepest = 0;
        int stopAfter = -1;
    } seen;
    auto count = [](const std::uint8_t*, std::uint32_t depth, void* context, bool, std::uint32_t*) noexcept -> VexlStatus {
        auto* s = static_cast<Seen*>(context);
        if (s->stopAfter >= 0 && s->entries == s->stopAfter) return VEXL_ERR_CANCELLED;
        ++s->entries;
        if (depth > s->deepest) s->deepest = depth;
        return VEXL_SUCCESS;
    };
    NtfsDir* a = nullptr;
    FsEntryInfo info{};
    ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/a", &info), VEXL_SUCCESS);
    ASSERT_EQ(v.Root()->OpenSubdirByRecord(info.identity, &a), VEXL_SUCCESS);
    EXPECT_EQ(a->ForEachEntry(count, 0, &seen), VEXL_SUCCESS);
    EXPECT_EQ(seen.entries, 42);  // b, top and the 40 files below b
    EXPECT_EQ(seen.deepest, 2u);
    seen = Seen{};
    seen.stopAfter = 5;
    EXPECT_EQ(a->ForEachEntry(count, 0, &seen), VEXL_ERR_CANCELLED);
    EXPECT_EQ(seen.entries, 5);
    delete a;
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}

}  // namespace

namespace {

std::string SetDiff(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::string out;
    for (const auto& x : a)
        if (b.count(x) == 0) out += " +" + x;
    for (const auto& x : b)
        if (a.count(x) == 0) out += " -" + x;
    return out;
}

// A device that stops taking writes part-way through a name change. A refused write stays pending
// and lands once the device takes writes again, so the change may still happen; what must hold is
// that the directory stays whole: every name listed opens and reads, before and after a remount,
// and the image passes ntfsfix where it is installed.
TEST(NtfsDirUnit, RefusedWritesLeaveAWholeDirectory) {
    const bool haveFix = vexlkit::HaveProgram("ntfsfix");
    for (std::uint64_t n = 0; n < 12; ++n) {
        Volume v;
        ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
        for (int i = 0; i < 120; ++i) ASSERT_EQ(v.Put("/d/entry-with-a-long-name-" + std::to_string(i), "x"), VEXL_SUCCESS);
        ASSERT_EQ(v.Unmount(), VEXL_SUCCESS);
        v.Mount();
        std::set<std::string> before;
        for (const auto& s : v.List("/d")) before.insert(s);
        v.dev.FailWritesAfter(n);
        const VexlStatus made = v.Put("/d/entry-with-a-long-name-new", "y");
        const VexlStatus gone = v.Shell().DeleteFile(VEXL_NAME_8BIT, "/d/entry-with-a-long-name-7");
        v.dev.DisarmFailures();
        auto whole = [&](const char* when) {
            std::set<std::string> now;
            for (const auto& s : v.List("/d")) now.insert(s);
            std::set<std::string> rest = now;
            rest.erase("entry-with-a-long-name-new");
            rest.insert("entry-with-a-long-name-7");
            EXPECT_TRUE(rest == before) << when << ", writes refused after " << n << ":" << SetDiff(now, before);
            if (made == VEXL_SUCCESS) {
                EXPECT_EQ(now.count("entry-with-a-long-name-new"), 1u) << when << " " << n;
            }
            if (gone == VEXL_SUCCESS) {
                EXPECT_EQ(now.count("entry-with-a-long-name-7"), 0u) << when << " " << n;
            }
            for (const auto& name : now) {
                VexlHandle h = 0;
                ASSERT_EQ(v.Shell().OpenFile(&h, VEXL_NAME_8BIT, ("/d/" + name).c_str(), 0), VEXL_SUCCESS) << when << " " << name;
                char c = 0;
                std::uint32_t got = 0;
                EXPECT_EQ(v.Shell().ReadFile(&got, &c, 1, h), VEXL_SUCCESS) << when << " " << name;
                EXPECT_EQ(got, 1u) << when << " " << name;
                v.Shell().CloseFile(h);
            }
        };
        whole("at once");
        EXPECT_EQ(v.Unmount(), VEXL_SUCCESS) << n;
        v.Mount();
        whole("after a remount");
        EXPECT_EQ(v.Unmount(), VEXL_SUCCESS) << n;
        if (haveFix) {
            const vexlkit::TempDir tmp("ntfsrefused");
            const auto& bytes = v.dev.Bytes();
            ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "refused.img", std::string(bytes.begin(), bytes.end())));
            EXPECT_EQ(vexlkit::RunProgram({"ntfsfix", "-n", tmp / "refused.img"}), 0) << n;
        }
        v.Mount();
    }
}

}  // namespace

// Index blocks that deletions give back are found again by the next splits: when as many names come
// back, the directory's block allocation grows by no more than the few blocks an insertion keeps in
// reserve for its splits.
TEST(NtfsDirUnit, IndexBlocksGivenBackAreUsedAgain) {
    Volume v;
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    auto name = [](int i, int round) {
        char n[64];
        std::snprintf(n, sizeof n, "/d/entry %05d of round %d", i, round);  // in index order
        return std::string(n);
    };
    auto blocks = [&v] {
        FsEntryInfo info{};
        EXPECT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/d", &info), VEXL_SUCCESS);
        NtfsFileRecord* d = NtfsFileRecord::Get(v.Ntfs(), static_cast<std::uint32_t>(info.identity));
        NtfsIndex index(v.Ntfs(), NtfsCollateFileNames, 0);
        std::uint32_t n = 0;
        if (index.Open(d, u"$I30", 4) == VEXL_SUCCESS) n = index.BlockCount();
        index.Close();
        NtfsFileRecord::Release(d);
        return n;
    };
    // the directory held open all along: its index object, and what it knows, lives on
    ASSERT_EQ(v.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    for (int i = 0; i < 1200; ++i) ASSERT_EQ(v.Put(name(i, 0)), VEXL_SUCCESS) << i;
    const std::uint32_t peak = blocks();
    ASSERT_GT(peak, 8u);
    // a run of names: whole blocks go empty and are given back
    for (int i = 0; i < 960; ++i) ASSERT_EQ(v.Shell().DeleteFile(VEXL_NAME_8BIT, name(i, 0).c_str()), VEXL_SUCCESS) << i;
    for (int i = 0; i < 960; ++i) ASSERT_EQ(v.Put(name(i, 1)), VEXL_SUCCESS) << i;
    EXPECT_LE(blocks(), peak + 8);
    EXPECT_EQ(v.List("/d").size(), 1200u);
    EXPECT_EQ(v.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/"), VEXL_SUCCESS);
    EXPECT_EQ(v.Unmount(), VEXL_SUCCESS);
}
