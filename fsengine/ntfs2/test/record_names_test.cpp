// A file's names and file information on the record side, on a volume we format in memory: DOS
// names set and taken away, the file-information record read and applied, times, attributes and
// descriptors through the record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell_kit.h"
#include "vexl/Format.h"
#include "NtfsDir.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"

using namespace Vexl;

namespace {

// One byte becomes one UTF-16 unit, so this fits ASCII names; the terminator is not part of the
// string.
std::u16string U(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// A volume of our format in memory, mounted through the shell; files opened by name in the root.
struct Fixture {
    // Declared before the mount, so it is destroyed after it: the volume can still reach its
    // device while it goes away. It also outlives a Remount, which is how a test sees what was
    // really written.
    vexlkit::MemoryDevice dev{std::uint64_t(24) << 20};
    std::unique_ptr<ntfskit::MountedNtfs> v;
    // Files handed out by File and not yet closed. They have to be closed through the root of the
    // mount that opened them, so this list is emptied before that mount ends.
    std::vector<FsFile*> open;

    explicit Fixture(std::uint32_t options = 0) {
        // Checked with EXPECT because gtest's fatal assertions cannot be used in a constructor; a
        // failed format therefore still goes on to the mount.
        EXPECT_EQ(ntfskit::FormatOurs(dev, "Names", vexlkit::FixedClock::FromUnix(1700000000)), VEXL_SUCCESS);
        Mount(options);
    }
    // Runs before the members are destroyed, so the root directory is still there to close the
    // files.
    ~Fixture() { CloseAll(); }
    void Mount(std::uint32_t options = 0) {
        v = std::make_unique<ntfskit::MountedNtfs>(dev, options);
        EXPECT_EQ(v->status, VEXL_SUCCESS);
    }
    // Files are closed first, then the old mount is dropped, and the new one is built last.
    // Without the reset, make_unique would mount the device a second time while the old mount
    // still held it. File, record and directory pointers from before are dead afterwards. The new
    // mount gets options 0.
    void Remount() {
        CloseAll();
        v.reset();
        Mount();
    }
    void CloseAll() {
        for (FsFile* f : open) Root()->CloseFile(f);
        // Clearing the list lets the destructor call this again after a Remount without closing a
        // file twice.
        open.clear();
    }
    NtfsVolume* Ntfs() { return v->Ntfs(); }
    NtfsDir* Root() { return static_cast<NtfsDir*>(Ntfs()->Root()); }
    // Opens by exact name length and notes the file for CloseAll, so callers never close it
    // themselves. The record is not loaded here: tests call EnsureLoaded before they look into it.
    // A failed open is reported and gives null.
    NtfsFile* File(const char* name) {
        const std::u16string n = U(name);
        FsFile* f = nullptr;
        EXPECT_EQ(Root()->OpenFile(VEXL_NAME_UTF16, n.data(), static_cast<std::uint32_t>(n.size()), &f), VEXL_SUCCESS)
            << name;
        if (f != nullptr) open.push_back(f);
        return static_cast<NtfsFile*>(f);
    }
    // The record number the root's index answers for a name, 0 when it has none.
    std::uint32_t Indexed(const char* name) {
        // Zeroed first, then filled unit by unit without a bounds check, so names must fit the
        // fixed array.
        NtfsName n{};
        const std::u16string u = U(name);
        for (std::size_t i = 0; i < u.size(); ++i) n.units[i] = u[i];
        n.length = static_cast<std::uint32_t>(u.size());
        std::uint8_t* e = nullptr;
        // Any failure gives 0, not just a missing name. Record 0 is $MFT itself, which no test
        // looks up, so 0 is free to mean none.
        return Root()->FindIndexEntry(n, &e) == VEXL_SUCCESS ? EntryRecord(e) : 0;
    }
};

// Takes the value of a $FILE_NAME attribute, whose length byte counts units, and keeps the low
// byte of each unit, enough for ASCII. Null becomes a text, so a comparison with a missing name
// fails readably instead of crashing.
std::string NameOf(const std::uint8_t* v) {
    std::string s;
    if (v == nullptr) return "<none>";
    for (std::uint32_t i = 0; i < v[fn::kNameLength]; ++i) s += static_cast<char>(v[fn::kName + 2 * i]);
    return s;
}

// Name space -> name of every name the record has.
std::string Names(NtfsFileRecord* r) {
    std::string out;
    // The spaces are 0 POSIX, 1 Win32, 2 DOS and 3 Win32 and DOS in one. One name is asked for per
    // space, so the text comes out in this order whatever the order in the record, and two hard
    // links in the same space show as one. A pair reads "1:Long Name.txt 2:LONGNA~1.TXT ", with a
    // space at the end.
    for (std::uint8_t ns = 0; ns < 4; ++ns)
        if (const std::uint8_t* v = r->FindFileNameByNamespace(ns)) out += std::to_string(ns) + ":" + NameOf(v) + " ";
    return out;
}

// Follows the name spaces through a whole cycle: a POSIX name becomes a Win32 and DOS pair, or a
// single name of both kinds, and goes back to POSIX when the short name is removed. Record, root
// index and link counts are checked at each stage, then the disk after a remount.
TEST(NtfsRecordNames, ShortNamesAreSetRefusedAndTakenAway) {
    Fixture f;
    ASSERT_EQ(f.v->WriteFile("/Long Name.txt", "x"), VEXL_SUCCESS);
    ASSERT_EQ(f.v->WriteFile("/short.txt", "y"), VEXL_SUCCESS);
    ASSERT_EQ(f.v->WriteFile("/Other.txt", "z"), VEXL_SUCCESS);
    NtfsFile* a = f.File("Long Name.txt");
    NtfsFile* b = f.File("short.txt");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    NtfsFileRecord* ra = a->Record();
    ASSERT_EQ(ra->EnsureLoaded(), VEXL_SUCCESS);
    ASSERT_EQ(b->Record()->EnsureLoaded(), VEXL_SUCCESS);
    const std::uint32_t na = ra->Number();

    // refusals change nothing
    struct Case {
        // The tolerant flag turns a name that is taken, or ".", from an error into a success that
        // still changes nothing. ABCDEFGHI.TXT has nine characters before the dot, one more than a
        // DOS name allows, and an empty name is accepted as nothing to do.
        const char* name;
        bool tolerant;
        VexlStatus want;
    } cases[] = {
        {".", false, VEXL_ERR_EXISTS},         {".", true, VEXL_SUCCESS},
        {"..", false, VEXL_ERR_EXISTS},        {"ABCDEFGHI.TXT", false, VEXL_ERR_INVALID_PARAMETER},
        {"OTHER.TXT", false, VEXL_ERR_EXISTS}, {"OTHER.TXT", true, VEXL_SUCCESS},
        {"", false, VEXL_SUCCESS},
    };
    for (const Case& c : cases) {
        const std::u16string n = U(c.name);
        EXPECT_EQ(ra->SetShortName(n.data(), static_cast<std::uint32_t>(n.size()), f.Root(), a, c.tolerant), c.want)
            << c.name;
        // Holds for the accepted rows too: success here does not mean that a name was set.
        EXPECT_EQ(Names(ra), "0:Long Name.txt ") << c.name;
    }

    // a separate DOS name: a Win32 / DOS pair, both indexed, counted as one link
    const std::u16string dos = U("longna~1.txt");
    ASSERT_EQ(ra->SetShortName(dos.data(), 12, f.Root(), a, false), VEXL_SUCCESS);
    // The name was given in lower case and is stored in upper case, while the long name moves from
    // space 0 to space 1.
    EXPECT_EQ(Names(ra), "1:Long Name.txt 2:LONGNA~1.TXT ");
    EXPECT_EQ(f.Indexed("Long Name.txt"), na);
    EXPECT_EQ(f.Indexed("LONGNA~1.TXT"), na);
    FsEntryInfo info{};
    ASSERT_EQ(ra->GetEntryInfo(&info), VEXL_SUCCESS);
    // The record's own count includes the DOS name and reads 2, but a pair is one link to the
    // user, so GetEntryInfo must report 1.
    EXPECT_EQ(info.links, 1);
    EXPECT_EQ(LoadLe16(ra->Buffer() + rec::kLinkCount), 2);
    ASSERT_EQ(a->ShortNameLength(), 12u);
    // the same again changes nothing
    ASSERT_EQ(ra->SetShortName(U("LONGNA~1.TXT").data(), 12, f.Root(), a, false), VEXL_SUCCESS);
    EXPECT_EQ(Names(ra), "1:Long Name.txt 2:LONGNA~1.TXT ");

    // a short name equal to the long one without case: one name of both kinds
    NtfsFileRecord* rb = b->Record();
    ASSERT_EQ(rb->SetShortName(U("SHORT.TXT").data(), 9, f.Root(), b, false), VEXL_SUCCESS);
    // The long name keeps its lower case and just changes its space to 3; no second name or index
    // entry is needed.
    EXPECT_EQ(Names(rb), "3:short.txt ");
    EXPECT_EQ(f.Indexed("short.txt"), rb->Number());

    // taking the short names away leaves one POSIX name each
    std::uint32_t counters[3] = {};
    ASSERT_EQ(ra->RemoveShortName(counters), VEXL_SUCCESS);
    ASSERT_EQ(rb->RemoveShortName(counters), VEXL_SUCCESS);
    ASSERT_EQ(f.File("Other.txt")->Record()->RemoveShortName(counters), VEXL_SUCCESS);
    // The counters add up over the three calls. Slot 1 rises on each of them, slot 2 just when a
    // short name was really removed, and Other.txt never had one: 3 and 2.
    EXPECT_EQ(counters[1], 3u);
    EXPECT_EQ(counters[2], 2u);
    EXPECT_EQ(Names(ra), "0:Long Name.txt ");
    EXPECT_EQ(Names(rb), "0:short.txt ");
    EXPECT_EQ(f.Indexed("LONGNA~1.TXT"), 0u);
    EXPECT_EQ(f.Indexed("Long Name.txt"), na);

    // what reached the disk reads back the same
    f.Remount();
    // The earlier pointers died with the old mount, so the files are opened and loaded anew and
    // their names come from the device.
    for (const char* name : {"Long Name.txt", "short.txt"}) {
        NtfsFileRecord* r = f.File(name)->Record();
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        EXPECT_EQ(Names(r), std::string("0:") + name + " ");
    }
    EXPECT_EQ(f.v->Get("/Long Name.txt"), "x");
}

// Every allocation of a short-name change failing in turn: each failure leaves the file's names and
// the directory's entries as they were, and the change goes through once nothing fails.
TEST(NtfsRecordNames, NamesComeOutByNameSpaceParentAndIndex) {
    // The file gets three names: a Win32 and DOS pair in the root and a hard link in /sub. That
    // lets each lookup be told apart by its answer, and the removals then take the names away one
    // way after another until none is left.
    Fixture f;
    ASSERT_EQ(f.v->Shell().CreateDirectory(VEXL_NAME_8BIT, "/sub"), VEXL_SUCCESS);
    ASSERT_EQ(f.v->WriteFile("/Long Name.txt", "x"), VEXL_SUCCESS);
    NtfsFile* a = f.File("Long Name.txt");
    NtfsFileRecord* r = a->Record();
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    ASSERT_EQ(r->SetShortName(U("LONGNA~1.TXT").data(), 12, f.Root(), a, false), VEXL_SUCCESS);
    ASSERT_EQ(f.Root()->CreateLink(a, VEXL_NAME_8BIT, "sub/link.txt", 12), VEXL_SUCCESS);
    // The link added a name to the record, so it is made sure to be loaded before pointers into it
    // are taken again.
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    const std::uint32_t sub = f.v->Record("/sub");
    ASSERT_NE(sub, 0u);
    EXPECT_EQ(r->FindFileNameByParent(sub) != nullptr, true);
    // Twins are the two halves of a pair and are found from either side. The link in /sub stands
    // alone, so its twin is null.
    EXPECT_EQ(NameOf(r->FindNameTwin(r->FindFileNameByNamespace(fn::kWin32))), "LONGNA~1.TXT");
    EXPECT_EQ(NameOf(r->FindNameTwin(r->FindFileNameByNamespace(fn::kDos))), "Long Name.txt");
    EXPECT_EQ(r->FindNameTwin(r->FindFileNameByParent(sub)), nullptr);
    EXPECT_FALSE(r->HasOnlyPosixNames());
    NtfsDir* parent = r->FindParentDir();
    ASSERT_NE(parent, nullptr);
    // Record 5 is the root directory on NTFS. The directory object belongs to the caller, hence
    // the delete.
    EXPECT_EQ(parent->GetId(), 5u);
    delete parent;

    // the DOS name out of the root's index and the record; the link's name out of the record only
    ASSERT_EQ(r->RemoveNameByNamespace(fn::kDos), VEXL_SUCCESS);
    EXPECT_EQ(f.Indexed("LONGNA~1.TXT"), 0u);
    EXPECT_EQ(r->FindFileNameByNamespace(fn::kDos), nullptr);
    ASSERT_EQ(r->RemoveNamesOfParent(sub), VEXL_SUCCESS);
    EXPECT_EQ(r->FindFileNameByParent(sub), nullptr);
    // The long name must survive both removals, in the index as well as in the record.
    EXPECT_EQ(f.Indexed("Long Name.txt"), r->Number());
    // a name taken out through the index: entry key and record name both go
    NtfsName n{};
    const std::u16string u = U("Long Name.txt");
    for (std::size_t i = 0; i < u.size(); ++i) n.units[i] = u[i];
    n.length = static_cast<std::uint32_t>(u.size());
    ASSERT_EQ(r->RemoveIndexEntriesOf(f.Root()->Index(), n.units, n.length), VEXL_SUCCESS);
    EXPECT_EQ(f.Indexed("Long Name.txt"), 0u);
    // Index 0 giving null means that the record has no name left at all, which makes the next step
    // start from nothing.
    EXPECT_EQ(r->GetFileName(0), nullptr);
    // a name of its own again, added through the index first
    ASSERT_EQ(r->AddLink(u"back.txt", 8, f.Root()), VEXL_SUCCESS);
    EXPECT_EQ(f.Indexed("back.txt"), r->Number());
    // The index already holds the name, so the second attempt is refused.
    EXPECT_EQ(r->AddLink(u"back.txt", 8, f.Root()), VEXL_ERR_EXISTS);
    // Written out while the record has a name again and the root is still open.
    ASSERT_EQ(r->Flush(f.Root(), false), VEXL_SUCCESS);
}

// Shows that SetShortName is all or nothing: it touches the record and the root's index, and
// running out of memory between the two must not leave one changed without the other.
TEST(NtfsRecordNames, AFailedShortNameChangeIsUndone) {
    Fixture f;
    ASSERT_EQ(f.v->WriteFile("/Long Name.txt", "x"), VEXL_SUCCESS);
    NtfsFile* a = f.File("Long Name.txt");
    ASSERT_NE(a, nullptr);
    NtfsFileRecord* r = a->Record();
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    const std::uint32_t number = r->Number();
    const std::u16string dos = U("LONGNA~1.TXT");
    VexlStatus s = VEXL_ERR_NO_MEMORY;
    std::uint32_t failures = 0;
    // Makes allocation 1 fail, then 2, and so on, until the call gets through without reaching the
    // failing one. The limit of 400 keeps a call that never succeeds from looping forever; the
    // check after the loop then reports it.
    for (std::uint64_t n = 1; n < 400 && s != VEXL_SUCCESS; ++n) {
        f.v->Memory().FailNth(n);
        s = r->SetShortName(dos.data(), 12, f.Root(), a, false);
        // The failure is switched off before anything is checked, as the checks may allocate too.
        f.v->Memory().FailNth(0);
        if (s == VEXL_SUCCESS) break;
        ++failures;
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS) << n;
        EXPECT_EQ(Names(r), "0:Long Name.txt ") << n;
        EXPECT_EQ(f.Indexed("Long Name.txt"), number) << n;
        EXPECT_EQ(f.Indexed("LONGNA~1.TXT"), 0u) << n;
    }
    ASSERT_EQ(s, VEXL_SUCCESS);
    // Without at least one failure the loop would have proved nothing about undoing.
    EXPECT_GT(failures, 0u);
    EXPECT_EQ(Names(r), "1:Long Name.txt 2:LONGNA~1.TXT ");

    f.Remount();
    NtfsFileRecord* again = f.File("Long Name.txt")->Record();
    ASSERT_EQ(again->EnsureLoaded(), VEXL_SUCCESS);
    EXPECT_EQ(Names(again), "1:Long Name.txt 2:LONGNA~1.TXT ");
    EXPECT_EQ(f.Indexed("LONGNA~1.TXT"), number);
}

// Takes the information record through reading, short buffers, damaged input and applying. Its
// layout is a 32-byte header, the names, then the security descriptor; the header holds the total
// size at 4, attributes at 16, name lengths from 20 and the descriptor length at 24.
TEST(NtfsRecordNames, InfoRecordCarriesNamesAttributesAndDescriptor) {
    Fixture f;
    ASSERT_EQ(f.v->WriteFile("/Long Name.txt", "x"), VEXL_SUCCESS);
    NtfsFile* a = f.File("Long Name.txt");
    NtfsFileRecord* r = a->Record();
    ASSERT_EQ(r->SetShortName(U("LONGNA~1.TXT").data(), 12, f.Root(), a, false), VEXL_SUCCESS);

    std::uint8_t* d = nullptr;
    std::uint32_t dl = 0;
    ASSERT_EQ(r->GetSecurity(&d, &dl), VEXL_SUCCESS);
    ASSERT_NE(d, nullptr);
    const std::vector<std::uint8_t> descriptor(d, d + dl);
    // GetSecurity hands over a block from the volume's memory, which the caller has to give back
    // there; the vector keeps a copy for comparing.
    f.v->Memory().Free(d);

    // The fill byte shows afterwards whether anything was written past the reported size.
    std::vector<std::uint8_t> rec(512, 0xEE);
    std::uint32_t size = 0;
    ASSERT_EQ(r->GetInfoRecord(rec.data(), static_cast<std::uint32_t>(rec.size()), &size), VEXL_SUCCESS);
    // Header, 13 units of long name, 12 of short name and the descriptor: 32 + 50 + dl, so the
    // descriptor starts at 82.
    const std::uint32_t want = 32 + 2 * (13 + 12) + dl;
    ASSERT_EQ(size, want);
    EXPECT_EQ(LoadLe32(rec.data()), 0x30464E49u);
    EXPECT_EQ(LoadLe32(rec.data() + 4), want);
    EXPECT_EQ(LoadLe32(rec.data() + 8), r->Number());
    EXPECT_EQ(LoadLe16(rec.data() + 12), 1);
    EXPECT_EQ(LoadLe32(rec.data() + 16), 0x20u);
    EXPECT_EQ(rec[20], 13);
    EXPECT_EQ(rec[21], 12);
    EXPECT_EQ(LoadLe32(rec.data() + 24), dl);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data() + 32), 2), std::string("L\0", 2));  // short first
    EXPECT_EQ(std::vector<std::uint8_t>(rec.begin() + 32 + 50, rec.begin() + want), descriptor);
    EXPECT_EQ(rec[want], 0xEE);

    // too small: the header only, with the full size
    ASSERT_EQ(r->GetInfoRecord(rec.data(), 16, &size), VEXL_SUCCESS);
    // With less room than a header, the size reported is the 32 bytes of the header and not the
    // full size, unlike the larger buffers below.
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(rec[16], 0x20);  // the caller's 16 bytes only
    // The three steps are the bare header, header and names (82 bytes), and one byte less than
    // everything.
    for (std::uint32_t capacity : {32u, 32u + 50, want - 1}) {
        std::vector<std::uint8_t> small(capacity, 0xEE);
        ASSERT_EQ(r->GetInfoRecord(small.data(), capacity, &size), VEXL_SUCCESS) << capacity;
        EXPECT_EQ(size, want);
        EXPECT_EQ(LoadLe32(small.data() + 4), want);
        // A part that does not fit whole is left out and its length is 0, so a caller can tell
        // what it got. The descriptor misses by one byte even in the largest buffer, while the
        // total at 4 stays the full size in all three.
        EXPECT_EQ(small[20], capacity >= 32 + 50 ? 13 : 0) << capacity;
        EXPECT_EQ(LoadLe32(small.data() + 24), 0u) << capacity;
    }
    // The later steps start from this complete record, read into a buffer of exactly the needed
    // size.
    ASSERT_EQ(r->GetInfoRecord(rec.data(), want, &size), VEXL_SUCCESS);

    // damaged records are refused before anything changes
    struct Damage {
        const char* what;
        std::uint32_t offset;
        std::uint32_t value;
        std::uint32_t available;
    } damages[] = {
        {"magic", 0, 0x31464E49, want},          {"size below the header", 4, 31, want},
        {"size past the buffer", 4, want + 1, want}, {"names past the size", 20, 0xFF, want},
        {"descriptor past the size", 24, dl + 1, want}, {"buffer below the header", 4, want, 31},
    };
    for (const Damage& dm : damages) {
        std::vector<std::uint8_t> bad(rec.begin(), rec.begin() + want);
        // The name length is a single byte, and a 32-bit store would also overwrite the lengths
        // next to it. With 255 units the names would end at 32 + 510 = 542, beyond even the
        // 512-byte buffer.
        if (dm.offset == 20) {
            bad[20] = static_cast<std::uint8_t>(dm.value);
        } else {
            StoreLe32(bad.data() + dm.offset, dm.value);
        }
        EXPECT_EQ(r->SetFromInfoRecord(bad.data(), dm.available, f.Root(), a), VEXL_ERR_INVALID_PARAMETER) << dm.what;
    }
    // Offset 32 of the standard information holds the file attributes, still as they were after
    // all the refusals.
    EXPECT_EQ(LoadLe32(r->StandardInfo() + 32), 0x20u);

    // attributes and a new descriptor come in; turning on compression is not done here
    std::vector<std::uint8_t> change(rec.begin(), rec.begin() + want);
    StoreLe32(change.data() + 16, 0x21);
    const std::uint32_t at = 32 + 50;
    // The descriptor's header takes 0x14 bytes, the ACL's 8 and the ACE's 4, so the mask lies at
    // 82 + 32 = 114. This counts on the DACL following the header directly.
    StoreLe32(change.data() + at + 0x14 + 8 + 4, 0x001200A9);  // the first ACE's mask
    const std::uint32_t oldId = r->SecurityId();
    ASSERT_EQ(r->SetFromInfoRecord(change.data(), want, f.Root(), a), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(r->StandardInfo() + 32), 0x21u);
    // The attributes are kept twice, in the standard information and in each name, and both copies
    // must change together.
    EXPECT_EQ(LoadLe32(r->FindFileNameByNamespace(fn::kWin32) + fn::kFlags), 0x21u);
    // A descriptor with other bytes needs an id of its own; keeping the old id would mean that the
    // change was lost.
    EXPECT_NE(r->SecurityId(), oldId);
    EXPECT_GE(r->SecurityId(), 256u);
    ASSERT_EQ(r->GetSecurity(&d, &dl), VEXL_SUCCESS);
    EXPECT_EQ(std::vector<std::uint8_t>(d, d + dl), std::vector<std::uint8_t>(change.begin() + at, change.end()));
    f.v->Memory().Free(d);
    // Adds 0x200, the sparse bit, which cannot be turned on this way. The next value combines
    // 0x4000 with the compression bit 0x800 and is refused as invalid. Neither attempt may change
    // the stored 0x21.
    StoreLe32(change.data() + 16, 0x221);
    EXPECT_EQ(r->SetFromInfoRecord(change.data(), want, f.Root(), a), VEXL_ERR_UNSUPPORTED);
    StoreLe32(change.data() + 16, 0x4821);
    EXPECT_EQ(r->SetFromInfoRecord(change.data(), want, f.Root(), a), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LoadLe32(r->StandardInfo() + 32), 0x21u);
    // compression on converts the data, and it reads back the same
    StoreLe32(change.data() + 16, 0x821);
    ASSERT_EQ(r->SetFromInfoRecord(change.data(), want, f.Root(), a), VEXL_SUCCESS);
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    EXPECT_TRUE(r->IsCompressed());
    // A null cursor starts the search at the record's first attribute.
    std::uint8_t* cursor = nullptr;
    const std::uint8_t* data = r->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(data, nullptr);
    // Bit 0 of the attribute's flags marks compressed data, so the stream itself was converted and
    // not just the file's attribute bit.
    EXPECT_EQ(AttrFlags(data) & 1, 1);
    StoreLe32(change.data() + 16, 0x21);
    ASSERT_EQ(r->SetFromInfoRecord(change.data(), want, f.Root(), a), VEXL_SUCCESS);
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    EXPECT_FALSE(r->IsCompressed());
    // The contents went through compression and back, and must come out unchanged.
    EXPECT_EQ(f.v->Get("/Long Name.txt"), "x");

    // Read before the remount, since the record pointer does not survive it.
    const std::uint32_t id = r->SecurityId();
    f.Remount();
    NtfsFileRecord* again = f.File("Long Name.txt")->Record();
    ASSERT_EQ(again->EnsureLoaded(), VEXL_SUCCESS);
    EXPECT_EQ(again->SecurityId(), id);
    EXPECT_EQ(LoadLe32(again->StandardInfo() + 32), 0x21u);
    EXPECT_EQ(Names(again), "1:Long Name.txt 2:LONGNA~1.TXT ");
}

// Covers where a descriptor is kept: by id in $Secure for ordinary files, which needs the long
// form of the standard information, or in an attribute of its own, as for the volume's record.
TEST(NtfsRecordNames, DescriptorsGrowAShortStandardInformationAndMetadataKeepTheirs) {
    Fixture f;
    ASSERT_EQ(f.v->WriteFile("/old.txt", "x"), VEXL_SUCCESS);
    NtfsFileRecord* r = f.File("old.txt")->Record();
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    // a file written by an older system: 48 bytes of standard information, no security id
    ASSERT_EQ(r->SetAttributeSize(kAttrStandardInfo, nullptr, 0, nullptr, 48, nullptr), VEXL_SUCCESS);
    // The security id lies beyond the first 48 bytes, so a short attribute has none and the answer
    // is 0.
    EXPECT_EQ(r->SecurityId(), 0u);
    std::uint32_t n = 0;
    const std::uint8_t* d = NtfsSecure::DefaultDescriptor(3, &n);
    ASSERT_EQ(r->SetSecurity(d, n), VEXL_SUCCESS);
    std::uint64_t size = 0;
    ASSERT_EQ(r->GetAttributeSizes(kAttrStandardInfo, nullptr, 0, &size, nullptr), VEXL_SUCCESS);
    // Storing the id made the attribute grow from 48 to the full 72 bytes by itself.
    EXPECT_EQ(size, 72u);
    EXPECT_GE(r->SecurityId(), 256u);
    std::uint8_t* back = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(r->GetSecurity(&back, &length), VEXL_SUCCESS);
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + length), std::vector<std::uint8_t>(d, d + n));
    f.v->Memory().Free(back);
    // short or oversized descriptors are refused, and metadata keeps its own
    EXPECT_EQ(r->SetSecurity(d, 19), VEXL_ERR_INVALID_PARAMETER);
    // The limits are the 20-byte descriptor header and 64 KiB, each missed by one. The buffer
    // behind d is far shorter than this length, so the call relies on the length being refused
    // before any byte is read.
    EXPECT_EQ(r->SetSecurity(d, 0x10001), VEXL_ERR_INVALID_PARAMETER);
    // These are $MFT, $Volume and $Secure.
    for (std::uint32_t record : {0u, 3u, 9u}) {
        NtfsFileRecord* m = NtfsFileRecord::Get(f.Ntfs(), record);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->SetSecurity(nullptr, 0), VEXL_ERR_INVALID_PARAMETER) << record;
        NtfsFileRecord::Release(m);
    }
    // the volume's own descriptor stays in its $SECURITY_DESCRIPTOR
    NtfsFileRecord* volume = NtfsFileRecord::Get(f.Ntfs(), 3);
    ASSERT_EQ(volume->GetSecurity(&back, &length), VEXL_SUCCESS);
    EXPECT_NE(back, nullptr);
    // An id of 0 together with a descriptor that was found shows that it did not come from
    // $Secure.
    EXPECT_EQ(volume->SecurityId(), 0u);
    f.v->Memory().Free(back);
    NtfsFileRecord::Release(volume);
}

// Times and attributes are stored in the standard information, in each name and in the directory
// entries; with a second hard link the test sees whether all the copies follow.
TEST(NtfsRecordNames, TimesAndAttributesReachEveryName) {
    Fixture f;
    ASSERT_EQ(f.v->WriteFile("/a.txt", "x"), VEXL_SUCCESS);
    NtfsFile* a = f.File("a.txt");
    NtfsFileRecord* r = a->Record();
    ASSERT_EQ(f.Root()->CreateLink(a, VEXL_NAME_8BIT, "b.txt", 5), VEXL_SUCCESS);
    const std::uint64_t c = 0x01D0000000000000ull, ch = 0x01D1000000000000ull;
    // The arguments are in the order of the standard information: creation at 0, modification at
    // 8, record change at 16. Null marks a time the caller does not give, and the modification
    // time then equals the mount's clock.
    ASSERT_EQ(r->SetTimes(&c, nullptr, &ch, nullptr), VEXL_SUCCESS);
    const std::uint64_t now = f.v->Clock().Now();
    const std::uint8_t* si = r->StandardInfo();
    EXPECT_EQ(LoadLe64(si + 0), c);
    EXPECT_EQ(LoadLe64(si + 8), now);
    EXPECT_EQ(LoadLe64(si + 16), ch);
    std::uint32_t names = 0;
    // GetFileName returns null after the last name, which ends the loop; names then holds how many
    // there were, and as an index it lies one past the end.
    for (std::uint32_t i = 0; const std::uint8_t* v = r->GetFileName(i); ++i, ++names) {
        EXPECT_EQ(LoadLe64(v + fn::kCreation), c) << NameOf(v);
        EXPECT_EQ(LoadLe64(v + fn::kModification), now);
        EXPECT_EQ(LoadLe64(v + fn::kMftChange), ch);
        EXPECT_EQ(r->GetParentNumber(i), 5u);
    }
    EXPECT_EQ(names, 2u);
    EXPECT_EQ(r->GetParentNumber(names), 0xFFFFFFFFu);
    // the flush brings the directory entries of both names along
    ASSERT_EQ(r->Flush(f.Root(), false), VEXL_SUCCESS);
    for (const char* name : {"a.txt", "b.txt"}) {
        NtfsName n{};
        for (std::uint32_t i = 0; i < 5; ++i) n.units[i] = static_cast<char16_t>(name[i]);
        n.length = 5;
        std::uint8_t* e = nullptr;
        ASSERT_EQ(f.Root()->FindIndexEntry(n, &e), VEXL_SUCCESS) << name;
        // An entry's key is a copy of the $FILE_NAME value, so the same field offsets apply once
        // the key's start is added.
        EXPECT_EQ(LoadLe64(e + ie::kKey + fn::kCreation), c) << name;
        EXPECT_EQ(LoadLe64(e + ie::kKey + fn::kMftChange), ch) << name;
    }
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    EXPECT_TRUE(r->HasOnlyPosixNames());
    EXPECT_FALSE(r->IsCompressed());
    ASSERT_EQ(r->SetAttributes(0x220), VEXL_SUCCESS);
    EXPECT_TRUE(r->IsSparse());
    EXPECT_EQ(LoadLe32(r->GetFileName(1) + fn::kFlags), 0x220u);
    // The last argument asks for matching case: B.TXT finds b.txt without it and fails with it.
    // FindFileNameExact below minds case as well and also wants the parent's reference.
    EXPECT_EQ(r->FindFileName(u"B.TXT", 5, false), VEXL_SUCCESS);
    EXPECT_EQ(r->FindFileName(u"B.TXT", 5, true), VEXL_ERR_CORRUPT);
    const std::uint64_t root = f.Root()->Reference();
    EXPECT_NE(r->FindFileNameExact(u"b.txt", 5, &root), nullptr);
    EXPECT_EQ(r->FindFileNameExact(u"B.txt", 5, &root), nullptr);
    std::uint64_t allocated = 1, size = 1;
    r->GetDataSizes(&allocated, &size);
    EXPECT_EQ(size, 1u);
}

// Extended attributes live in two attributes, the list and its totals, and each name carries the
// packed size too. The test keeps the three in step from the first entry to the last deletion.
TEST(NtfsRecordNames, ExtendedAttributesKeepTheirTotalsAndTheNamesEaSize) {
    Fixture f;
    ASSERT_EQ(f.v->WriteFile("/ea.txt", "x"), VEXL_SUCCESS);
    NtfsFileRecord* r = f.File("ea.txt")->Record();
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    MemBuffer<std::uint8_t> buffer;
    std::uint8_t info[8];
    ASSERT_EQ(r->LoadEas(0, &buffer, info), VEXL_SUCCESS);
    EXPECT_TRUE(buffer.empty());
    // Set to something other than 0 so that the call must be seen to clear it.
    std::uint32_t length = 7;
    EXPECT_EQ(r->GetEa("NAME", 4, nullptr, 0, &length), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(length, 0u);

    ASSERT_EQ(r->SetEa("NAME", 4, "0123456789", 10, 0x1), VEXL_SUCCESS);
    ASSERT_EQ(r->LoadEas(4, &buffer, info), VEXL_SUCCESS);
    // The packed size is 4 bytes of header, 4 of name, 1 terminator and 10 of value: 19. The list
    // adds a 4-byte offset to the next entry, 23, and rounds up to a multiple of 4, giving the 24
    // checked next.
    EXPECT_EQ(LoadLe16(info + 0), 19);
    EXPECT_EQ(LoadLe32(info + 4), 24u);
    std::uint32_t at = 99;
    ASSERT_TRUE(NtfsEaFind(buffer.data(), 24, "NAME", 4, &at));
    EXPECT_EQ(at, 0u);
    // The entry's value ends at byte 23, so a size of 22 cuts off its last byte.
    EXPECT_FALSE(NtfsEaFind(buffer.data(), 22, "NAME", 4, &at));  // a value past the size ends the walk
    // For a file with extended attributes this field of the name holds their packed size.
    EXPECT_EQ(LoadLe16(r->GetFileName(0) + fn::kReparse), 19);
    // Flag 1 means create, so an existing name is an error; flag 2 means replace, so a missing one
    // is.
    EXPECT_EQ(r->SetEa("NAME", 4, "x", 1, 0x1), VEXL_ERR_EXISTS);
    EXPECT_EQ(r->SetEa("MISSING", 7, "x", 1, 0x2), VEXL_ERR_NOT_FOUND);
    // An entry stores its name length in one byte, which makes 256 the first length that cannot be
    // kept.
    const std::string longName(256, 'N');
    EXPECT_EQ(r->SetEa(longName.data(), 256, "x", 1, 0x1), VEXL_ERR_NAME_TOO_LONG);
    EXPECT_EQ(r->DeleteEa(longName.data(), 256), VEXL_ERR_NAME_TOO_LONG);

    // the last one deleted takes both attributes away and the names' EA size back to 0
    ASSERT_EQ(r->DeleteEa("NAME", 4), VEXL_SUCCESS);
    std::uint8_t* cursor = nullptr;
    EXPECT_EQ(r->FindAttribute(nullptr, &cursor, 0xD0, nullptr, 0, nullptr, nullptr), nullptr);
    // Reset so that the second search starts at the beginning again and not where the first one
    // ended.
    cursor = nullptr;
    EXPECT_EQ(r->FindAttribute(nullptr, &cursor, 0xE0, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(LoadLe16(r->GetFileName(0) + fn::kReparse), 0);
}

TEST(NtfsRecordNames, VolumeNameAndDirtyBitOfVolume) {
    Fixture f;
    NtfsFileRecord* r = NtfsFileRecord::Get(f.Ntfs(), 3);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    // a 200-unit label is cut to what $AttrDef allows for $VOLUME_NAME
    const std::uint8_t* def = f.Ntfs()->FindAttrDef(0x60);
    ASSERT_NE(def, nullptr);
    // The field at 0x98 is the largest size in bytes, and a unit takes two: 256 bytes would allow
    // 128 units.
    const std::uint32_t most = static_cast<std::uint32_t>(LoadLe64(def + 0x98) / 2);
    const std::u16string label(200, u'L');
    ASSERT_EQ(r->SetVolumeName(label.data(), 200, 0), VEXL_SUCCESS);
    std::uint64_t size = 0;
    ASSERT_EQ(r->GetAttributeSizes(0x60, nullptr, 0, &size, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(size, 2u * (most < 200 ? most : 200));
    // IsDirty tells whether the record has changes not yet written, not the volume's dirty bit,
    // which the lambda below reads.
    EXPECT_FALSE(r->IsDirty());
    // setting the dirty bit twice: the second time changes nothing
    auto flags = [&] {
        std::uint8_t* cursor = nullptr;
        const std::uint8_t* a = r->FindAttribute(nullptr, &cursor, 0x70, nullptr, 0, nullptr, nullptr);
        return a != nullptr ? LoadLe16(Vexl::Value(a) + 10) : 0xFFFF;
    };
    // The last argument is 0 to leave the dirty bit, 1 to set it and 2 to clear it; 3 is refused.
    ASSERT_EQ(r->SetVolumeName(nullptr, 0, 1), VEXL_SUCCESS);
    EXPECT_EQ(flags() & 1, 1);
    ASSERT_EQ(r->SetVolumeName(nullptr, 0, 1), VEXL_SUCCESS);
    // The bit was already set, so the second call left no change waiting to be written.
    EXPECT_FALSE(r->IsDirty());
    ASSERT_EQ(r->SetVolumeName(nullptr, 0, 2), VEXL_SUCCESS);
    EXPECT_EQ(flags() & 1, 0);
    EXPECT_EQ(r->SetVolumeName(nullptr, 0, 3), VEXL_ERR_INVALID_PARAMETER);
    NtfsFileRecord::Release(r);

    // a stream with all its clusters allocated and valid
    ASSERT_EQ(f.v->WriteFile("/streams.bin", ""), VEXL_SUCCESS);
    NtfsFileRecord* file = f.File("streams.bin")->Record();
    ASSERT_EQ(file->EnsureLoaded(), VEXL_SUCCESS);
    std::uint32_t first = 0;
    // That is 12388 bytes, which need four clusters of 4096, the count checked below from the
    // first cluster on.
    const std::uint64_t bytes = 3 * 4096 + 100;
    ASSERT_EQ(file->AddStream(kAttrData, bytes, u"side", 4, false, &first), VEXL_SUCCESS);
    std::uint64_t dataSize = 0, valid = 0;
    ASSERT_EQ(file->GetAttributeSizes(kAttrData, u"side", 4, &dataSize, &valid), VEXL_SUCCESS);
    EXPECT_EQ(dataSize, bytes);
    // A valid size equal to the data size means that the whole stream counts as written, though no
    // data was passed.
    EXPECT_EQ(valid, bytes);
    EXPECT_NE(first, 0u);
    EXPECT_TRUE(f.Ntfs()->IsClusterRangeUsed(Lcn(first), 4));
    EXPECT_EQ(file->AddStream(kAttrData, 10, u"side", 4, false, nullptr), VEXL_ERR_INVALID_PARAMETER);

    // the built-in descriptors: kinds 0 to 3, nothing above
    std::uint32_t n = 0;
    for (std::uint32_t kind = 0; kind < 4; ++kind) {
        ASSERT_NE(NtfsSecure::DefaultDescriptor(kind, &n), nullptr) << kind;
        // The expected lengths are 80 bytes for kind 0, 96 for kind 1 and 104 for kinds 2 and 3.
        EXPECT_EQ(n, kind == 0 ? 80u : kind == 1 ? 96u : 104u) << kind;
    }
    EXPECT_EQ(NtfsSecure::DefaultDescriptor(4, &n), nullptr);
}

}  // namespace
