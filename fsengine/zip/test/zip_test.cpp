// The ZIP driver over archives made by the test builder: names and implied directories, records,
// reading (seeks, two files in turn, passwords), control codes and damaged archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vexl/Volume.h"
#include "vexlkit/Kit.h"
#include "zip.h"
#include "zip_builder.h"

namespace {

using ziptest::Entry;

// Runs the ZIP driver against archives held in memory and compares listings, records, file
// contents and status codes with what the archive was built from. Mount puts the bytes on a memory
// device, creates a volume and opens its root; the helpers then list, open and read through that
// root. TearDown closes the root, deletes the volume and checks that the driver gave back its
// memory. A test that mounts more than once has to close the root, delete volume_ and set it to
// null before the next Mount, which simply overwrites the pointer.
class ZipFixture : public ::testing::Test {
protected:
    // Returns the first status that is not success. After a failed Init or OpenRoot volume_ stays
    // set, so the caller or TearDown still has to delete it. Replacing device_ destroys the
    // previous device, which is one more reason why an earlier volume must be gone by now.
    VexlStatus Mount(const std::vector<std::uint8_t>& archive, StringOps* strings = nullptr) {
        device_ = std::make_unique<vexlkit::MemoryDevice>(archive.size());
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!archive.empty()) std::memcpy(device_->Bytes().data(), archive.data(), archive.size());
        volume_ = CreateZipVolume(&memory_, strings ? strings : &strings_, &clock_);
        if (volume_ == nullptr) return VEXL_ERR_NO_MEMORY;
        VexlStatus st = volume_->Init(device_.get(), 0);
        if (st == VEXL_SUCCESS) st = volume_->OpenRoot();
        return st;
    }
    void TearDown() override {
        if (volume_ != nullptr) {
            // After a failed Init the root was never opened, so CloseRoot is called only if there
            // is a root.
            if (volume_->Root() != nullptr) {
                EXPECT_EQ(volume_->CloseRoot(), VEXL_SUCCESS);
            }
            delete volume_;
        }
        // Has to follow the delete, since the volume itself was created with memory_.
        EXPECT_TRUE(memory_.AllFreed()) << memory_.Report();
    }
    FsDir* Root() { return volume_->Root(); }

    // "name" for files, "name/" for directories, in enumeration order.
    std::vector<std::string> List(FsDir* dir, const char* pattern = "*") {
        std::vector<std::string> out;
        FsFind* find = nullptr;
        EXPECT_EQ(dir->FindFirst(VEXL_NAME_8BIT, pattern, static_cast<std::uint32_t>(std::strlen(pattern)), &find),
                  VEXL_SUCCESS);
        if (find == nullptr) return out;
        FsEntryInfo info;
        VexlStatus st;
        while ((st = dir->FindNext(find, &info)) == VEXL_SUCCESS) {
            out.push_back(vexlkit::EntryName(info) + ((info.attributes & VEXL_ATTR_DIRECTORY) ? "/" : ""));
        }
        // The regular end of a listing is VEXL_ERR_NOT_FOUND. Any other status also ends the loop
        // above, but means that the listing broke off early, and fails here.
        EXPECT_EQ(st, VEXL_ERR_NOT_FOUND);
        delete find;
        return out;
    }
    // Returns null when the open fails, after recording the failure, so callers that go on to use
    // the result assert on it first. The directory is not closed here; closing the root does that.
    FsDir* Sub(FsDir* dir, const char* name) {
        FsDir* sub = nullptr;
        EXPECT_EQ(dir->OpenSubdir(VEXL_NAME_8BIT, name, static_cast<std::uint32_t>(std::strlen(name)), &sub),
                  VEXL_SUCCESS);
        return sub;
    }
    FsFile* Open(FsDir* dir, const char* name) {
        FsFile* file = nullptr;
        EXPECT_EQ(dir->OpenFile(VEXL_NAME_8BIT, name, static_cast<std::uint32_t>(std::strlen(name)), &file),
                  VEXL_SUCCESS);
        return file;
    }
    // One Read call, with the result cut to the count the driver reports. Without a status pointer
    // the read must succeed; with one the caller judges the status itself. pos is a copy, so a
    // position changed by the driver does not reach the caller.
    static std::string ReadAt(FsFile* file, std::uint64_t pos, std::uint32_t count, VexlStatus* status = nullptr) {
        std::string out(count, '\0');
        std::uint32_t done = 0;
        VexlStatus st = file->Read(&pos, &done, out.data(), count);
        if (status != nullptr) {
            *status = st;
        } else {
            EXPECT_EQ(st, VEXL_SUCCESS);
        }
        out.resize(done);
        return out;
    }
    // Reads block after block until a successful read gives nothing, moving on by what was really
    // delivered, so short reads are fine. On an error it returns the data of the earlier blocks
    // and drops the failing one. Without a status pointer an error shows merely as missing data,
    // which the caller's comparison has to catch.
    static std::string ReadAll(FsFile* file, std::uint32_t block = 65536, VexlStatus* status = nullptr) {
        std::string out;
        std::uint64_t pos = 0;
        for (;;) {
            VexlStatus st = VEXL_SUCCESS;
            std::string part = ReadAt(file, pos, block, &st);
            if (st != VEXL_SUCCESS) {
                if (status != nullptr) *status = st;
                return out;
            }
            if (part.empty()) break;
            out += part;
            pos += part.size();
        }
        if (status != nullptr) *status = VEXL_SUCCESS;
        return out;
    }
    // The status of opening and reading the whole of a file of dir.
    static VexlStatus ReadStatus(FsDir* dir, const char* name) {
        FsFile* f = nullptr;
        VexlStatus st = dir->OpenFile(VEXL_NAME_8BIT, name, static_cast<std::uint32_t>(std::strlen(name)), &f);
        // A failed open keeps its own status; otherwise st becomes the status that ended the
        // reading. The file stays open until the root is closed.
        if (st == VEXL_SUCCESS) ReadAll(f, 65536, &st);
        return st;
    }

    // Declared first and so destroyed last, after the other members of the fixture.
    vexlkit::CheckedMemory memory_;
    vexlhost::FullStrings strings_;
    vexlkit::FixedClock clock_;
    // The volume is given a bare pointer to this device, so the device has to outlive it.
    std::unique_ptr<vexlkit::MemoryDevice> device_;
    // Owned by the fixture although it is a bare pointer. A test that deletes it must reset or
    // replace it, or TearDown would delete it a second time.
    FsVolume* volume_ = nullptr;
};

// Neither "a/" nor "a/b/" has an entry of its own here; both exist only because a member's name
// passes through them.
TEST_F(ZipFixture, ImpliedDirectoriesAreListedOpenedAndLookedUp) {
    ASSERT_EQ(Mount(ziptest::Build({Entry{"a/b/c.txt", "data"}, Entry{"abc", "x"}})), VEXL_SUCCESS);
    EXPECT_EQ(List(Root()), (std::vector<std::string>{"a/", "abc"}));
    FsDir* a = Sub(Root(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(List(a), (std::vector<std::string>{"b/"}));
    FsDir* b = Sub(a, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(List(b), (std::vector<std::string>{"c.txt"}));
    FsFile* c = Open(b, "c.txt");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ReadAll(c), "data");

    // The implied directory answers a lookup as a directory, like the listing shows it.
    FsEntryInfo info;
    ASSERT_EQ(Root()->LookupEntry(VEXL_NAME_8BIT, "a", 1, &info), VEXL_SUCCESS);
    EXPECT_EQ(info.attributes & VEXL_ATTR_DIRECTORY, VEXL_ATTR_DIRECTORY);
    EXPECT_EQ(vexlkit::EntryName(info), "a");

    // A file is no directory, and a name that only begins an entry's name is nothing.
    FsDir* none = nullptr;
    EXPECT_EQ(Root()->OpenSubdir(VEXL_NAME_8BIT, "abc", 3, &none), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(Root()->OpenSubdir(VEXL_NAME_8BIT, "ab", 2, &none), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(Root()->LookupEntry(VEXL_NAME_8BIT, "ab", 2, &info), VEXL_ERR_NOT_FOUND);
    FsFile* nf = nullptr;
    EXPECT_EQ(Root()->OpenFile(VEXL_NAME_8BIT, "a", 1, &nf), VEXL_ERR_NOT_FOUND);
    // This is the full name stored in the archive, yet a directory takes one component at a time,
    // so it finds nothing.
    EXPECT_EQ(Root()->OpenFile(VEXL_NAME_8BIT, "a/b/c.txt", 9, &nf), VEXL_ERR_NOT_FOUND);

    // OpenEntry falls back to the directory; the same directory object comes back.
    FsNode* node = nullptr;
    ASSERT_EQ(Root()->OpenEntry(VEXL_NAME_8BIT, "a", 1, &node, &info), VEXL_SUCCESS);
    // Compares addresses: the directory opened by Sub above is still open, and OpenEntry has to
    // hand out that object instead of a second one.
    EXPECT_EQ(node, a);
    EXPECT_EQ(info.attributes & VEXL_ATTR_DIRECTORY, VEXL_ATTR_DIRECTORY);
    // Closing the root closes what is open below it.
}

TEST_F(ZipFixture, ExplicitDirectoryEntryIsListedOnceWithItsAttributes) {
    Entry dir{"a/"};
    dir.external = 0x41ED0010 | 0x02;  // Unix mode in the high half, DOS directory + hidden
    Entry x{"a/x", "1"};
    x.external = 0x81A40020;
    // The file stands before the directory's own entry, so "a" is first implied and then given
    // explicitly. It must still appear once, with the attributes of its own entry.
    ASSERT_EQ(Mount(ziptest::Build({x, dir, Entry{"a/y/z", "2"}})), VEXL_SUCCESS);
    FsFind* find = nullptr;
    ASSERT_EQ(Root()->FindFirst(VEXL_NAME_8BIT, "*", 1, &find), VEXL_SUCCESS);
    FsEntryInfo info;
    ASSERT_EQ(Root()->FindNext(find, &info), VEXL_SUCCESS);
    EXPECT_EQ(vexlkit::EntryName(info), "a");
    // Just the low DOS part of the external attributes is reported: 0x41ED0012 gives 0x12, and
    // 0x81A40020 for the file gives 0x20.
    EXPECT_EQ(info.attributes, 0x12u);
    EXPECT_EQ(Root()->FindNext(find, &info), VEXL_ERR_NOT_FOUND);
    delete find;
    FsDir* a = Sub(Root(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(List(a), (std::vector<std::string>{"x", "y/"}));
    ASSERT_EQ(a->LookupEntry(VEXL_NAME_8BIT, "x", 1, &info), VEXL_SUCCESS);
    EXPECT_EQ(info.attributes, 0x20u);
    EXPECT_EQ(info.size, 1u);
    // A directory entry without a slash is not a file.
    FsEntryInfo dirInfo;
    ASSERT_EQ(Root()->LookupEntry(VEXL_NAME_8BIT, "a", 1, &dirInfo), VEXL_SUCCESS);
    EXPECT_EQ(dirInfo.attributes, 0x12u);
}

// Each member's data is a different number, so the reads at the end show which stored name a
// cleaned-up name came from.
TEST_F(ZipFixture, DotDotComponentsAreNotListedAndEmptySegmentsGo) {
    // "./" and empty segments name nothing and go, wherever they stand, as unzip extracts such
    // members: "./here" is here, "/abs" is abs, "a//c" is a/c. A ".." component, or a "." that ends
    // a name, could lead a copy out of its directory: those members are passed over with what lies
    // below them.
    ASSERT_EQ(Mount(ziptest::Build({Entry{"../up.txt", "1"}, Entry{"./here", "2"}, Entry{"a/../b", "3"}, Entry{"/abs", "6"},
                                    Entry{"a//c", "4"}, Entry{"ok", "5"}, Entry{"//root/../x", "7"},
                                    Entry{"././/./deep/./in.txt", "8"}, Entry{"./", "9"}, Entry{"a/.", "10"},
                                    Entry{".././d/x", "11"}, Entry{"..", "12"}, Entry{".hidden/.x", "13"}})),
              VEXL_SUCCESS);
    // "root/" is listed because "//root/../x" passes through it before its ".." component, but
    // nothing lies below it. "a/" is there for "a//c"; "a/../b" and "a/." add nothing to it. A
    // leading dot, as in ".hidden", is an ordinary name.
    EXPECT_EQ(List(Root()), (std::vector<std::string>{".hidden/", "a/", "abs", "deep/", "here", "ok", "root/"}));
    FsDir* a = Sub(Root(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(List(a), (std::vector<std::string>{"c"}));
    FsDir* root = Sub(Root(), "root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(List(root), (std::vector<std::string>{}));
    FsDir* deep = Sub(Root(), "deep");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(List(deep), (std::vector<std::string>{"in.txt"}));
    FsDir* hidden = Sub(Root(), ".hidden");
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(List(hidden), (std::vector<std::string>{".x"}));
    const struct {
        FsDir* dir;
        const char* name;
        const char* data;
    } files[] = {{Root(), "abs", "6"}, {Root(), "here", "2"}, {a, "c", "4"}, {deep, "in.txt", "8"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        FsFile* file = Open(f.dir, f.name);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(ReadAll(file), f.data);
    }
    FsFile* none = nullptr;
    // Two members have ".." as their first component or whole name, and it still cannot be opened.
    EXPECT_EQ(Root()->OpenFile(VEXL_NAME_8BIT, "..", 2, &none), VEXL_ERR_NOT_FOUND);
}

// Names as unzip and zipfile show them, each opening by the name listed (8-bit and UTF-16), with a
// host that converts and with one that does not.
TEST_F(ZipFixture, NamesAsZipReadersShowThemAndEachOpensByIt) {
    struct Case {
        Entry entry;
        std::string listed;  // UTF-8
    };
    // Sets the general-purpose bits by hand, so that the UTF-8 flag can be given to a name that is
    // not UTF-8.
    auto flagged = [](std::string name, std::uint16_t flags) {
        Entry e{std::move(name)};
        e.flags = flags;
        return e;
    };
    auto withField = [](std::string name, std::string field) {
        Entry e{std::move(name)};
        e.extra = std::move(field);
        return e;
    };
    // The name the "wrong crc" field is made for. Its CRC does not fit the stored name, so the
    // field must be ignored.
    const std::string other = "other";
    std::vector<Case> cases = {
        {Entry{"caf\x82.txt"}, "caf\u00e9.txt"},                        // not UTF-8, no flag: code page 437
        {Entry{"\x93\xfa\x95\xb6"}, "\u00f4\u00b7\u00f2\u2562"},      // zipfile's reading of Shift-JIS bytes
        {Entry{"\xc3\xbc.txt"}, "\u00fc.txt"},                          // UTF-8 without the flag, as unzip shows it
        {flagged("\xc3\xbc" "2.txt", 0x800), "\u00fc2.txt"},               // the flag: UTF-8
        {flagged("\x82" "bad", 0x800), "\u00e9bad"},                        // flagged but not UTF-8: code page 437
        {withField("\xc6\xdf.txt", ziptest::UnicodePathField("\u4e03.txt", "\xc6\xdf.txt")), "\u4e03.txt"},
        {withField("\xa7" "A.txt", ziptest::UnicodePathField("wrong crc", "\xa7" "A.txt", 1, &other)), "\u00baA.txt"},
        {withField("\xa7" "B.txt", ziptest::UnicodePathField("version 2", "\xa7" "B.txt", 2)), "\u00baB.txt"},
        {withField("\xa7" "C.txt", ziptest::UnicodePathField("\xff not UTF-8", "\xa7" "C.txt")), "\u00baC.txt"},
        {withField("\xa7" "D.txt", ziptest::UnicodePathField("", "\xa7" "D.txt")), "\u00baD.txt"},  // empty: none
        {Entry{"/abs.txt"}, "abs.txt"},
        {Entry{"//twice.txt"}, "twice.txt"},
        {Entry{"./e.txt"}, "e.txt"},
        {Entry{"././/./dots.txt"}, "dots.txt"},
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index in the data proves that a listed name opens its own member and not a neighbour
        // with a similar name.
        cases[i].entry.data = "data " + std::to_string(i);
        entries.push_back(cases[i].entry);
    }
    const auto archive = ziptest::Build(entries);
    vexlkit::MinimalStrings minimal;
    for (StringOps* host : {static_cast<StringOps*>(&strings_), static_cast<StringOps*>(&minimal)}) {
        SCOPED_TRACE(host == &strings_ ? "full host" : "host without conversions");
        ASSERT_EQ(Mount(archive, host), VEXL_SUCCESS);
        std::vector<std::string> listed = List(Root());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].listed);
            // Searched for instead of compared by position, because the listing has its own order
            // and not that of cases.
            EXPECT_NE(std::find(listed.begin(), listed.end(), cases[i].listed), listed.end());
            FsFile* f = nullptr;
            const std::string& name = cases[i].listed;
            ASSERT_EQ(Root()->OpenFile(VEXL_NAME_8BIT, name.data(), std::uint32_t(name.size()), &f), VEXL_SUCCESS);
            EXPECT_EQ(ReadAll(f), "data " + std::to_string(i));
            // The UTF-16 lookup is tried with the converting host only.
            if (host != &strings_) continue;
            const std::u16string wide = vexlhost::Utf8To16(name);
            FsFile* g = nullptr;
            ASSERT_EQ(Root()->OpenFile(VEXL_NAME_UTF16, wide.data(), std::uint32_t(wide.size()), &g), VEXL_SUCCESS);
            // f is still open, so the UTF-16 name must lead to the same object as the 8-bit one.
            EXPECT_EQ(g, f);
        }
        // Together with the search above this rules out extra names, such as one member listed
        // under two readings of its name.
        EXPECT_EQ(listed.size(), cases.size());
        EXPECT_EQ(volume_->CloseRoot(), VEXL_SUCCESS);
        delete volume_;
        volume_ = nullptr;
    }
}

// Methods other than stored and deflate list as any member and answer VEXL_ERR_UNSUPPORTED when
// read, encrypted or not: nothing is wrong with the archive.
TEST_F(ZipFixture, OtherMethodsListAndAnswerUnsupported) {
    std::vector<Entry> entries;
    for (int method : {1, 6, 9, 12, 14, 19, 93, 95, 98, 99}) {
        Entry e{"m" + std::to_string(method), "compressed bytes we cannot read"};
        // Changes just the number in the headers. The body stays as it was given, so the recorded
        // sizes remain true and the method is the one obstacle to reading.
        e.method = method;
        entries.push_back(e);
    }
    Entry locked{"locked64", "secret"};
    locked.method = 9;
    locked.password = "pw";
    entries.push_back(locked);
    entries.push_back(Entry{"plain", "plain"});
    ASSERT_EQ(Mount(ziptest::Build(entries)), VEXL_SUCCESS);
    EXPECT_EQ(List(Root()).size(), entries.size());
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        FsEntryInfo info;
        ASSERT_EQ(Root()->LookupEntry(VEXL_NAME_8BIT, e.name.data(), std::uint32_t(e.name.size()), &info), VEXL_SUCCESS);
        // The size is that of the plain data, also for the encrypted member, whose stored body is
        // 12 bytes longer.
        EXPECT_EQ(info.size, e.data.size());
        // Opening succeeds for every method; the refusal comes with the first read.
        FsFile* f = Open(Root(), e.name.c_str());
        ASSERT_NE(f, nullptr);
        VexlStatus st = VEXL_SUCCESS;
        const std::string back = ReadAll(f, 65536, &st);
        // The control case: unsupported neighbours must not keep a stored member from being read.
        if (e.name == "plain") {
            EXPECT_EQ(st, VEXL_SUCCESS);
            EXPECT_EQ(back, "plain");
        } else {
            EXPECT_EQ(st, VEXL_ERR_UNSUPPORTED) << VexlStatusName(st);
        }
    }
}

// An archive without members: its end record alone, also with bytes after it that its comment length
// does not count, or behind bytes in front of it. unzip and zipfile read them all, with nothing in them.
TEST_F(ZipFixture, EmptyArchivesMountWithNothingInThem) {
    // With no entries Build writes the 22-byte end record alone, with a count, directory size and
    // directory offset of zero.
    const auto bare = ziptest::Build({});
    std::vector<std::vector<std::uint8_t>> archives = {bare};
    {
        auto garbage = bare;
        // Byte 20 is the low half of the comment length, the last field of the end record.
        garbage[20] = 6;  // a comment of 6 bytes, followed by 24
        for (char c : std::string("short.comment bla bla bla")) garbage.push_back(static_cast<std::uint8_t>(c));
        archives.push_back(garbage);
        auto padded = bare;
        padded[20] = 6;
        padded.resize(padded.size() + 491, 0);
        archives.push_back(padded);
        // Four bytes in front move the end record to position 4, while the directory offset inside
        // it still says 0.
        std::vector<std::uint8_t> prefixed = {'j', 'u', 'n', 'k'};
        prefixed.insert(prefixed.end(), bare.begin(), bare.end());
        archives.push_back(prefixed);
    }
    for (const auto& bytes : archives) {
        // The four archives have different lengths, so the size tells which one failed.
        SCOPED_TRACE(bytes.size());
        ASSERT_EQ(Mount(bytes), VEXL_SUCCESS);
        EXPECT_EQ(List(Root()), (std::vector<std::string>{}));
        FsFile* f = nullptr;
        EXPECT_EQ(Root()->OpenFile(VEXL_NAME_8BIT, "x", 1, &f), VEXL_ERR_NOT_FOUND);
        FsDir* d = nullptr;
        EXPECT_EQ(Root()->OpenSubdir(VEXL_NAME_8BIT, "x", 1, &d), VEXL_ERR_NOT_FOUND);
        EXPECT_EQ(volume_->CloseRoot(), VEXL_SUCCESS);
        delete volume_;
        volume_ = nullptr;
    }
    // An end record that announces members is no empty archive.
    auto lying = bare;
    // Bytes 8 and 10 are the low halves of the two entry counts. They now claim one member while
    // the directory size is still 0.
    lying[8] = lying[10] = 1;
    EXPECT_EQ(Mount(lying), VEXL_ERR_UNRECOGNIZED_FS);
}

// Every failure reports to TraceError under the driver's module; a session without failures and a
// device that holds no archive report nothing.
TEST_F(ZipFixture, FailuresReportToTraceError) {
    Entry bad{"bad", vexlkit::PatternText(5000, 3)};
    // The data is intact and only the recorded CRC is false, so the fault comes to light when the
    // member is read, not when it is mounted.
    bad.crc = 1;
    Entry other{"lzma", "x"};
    other.method = 14;
    const auto archive = ziptest::Build({Entry{"good", "fine"}, bad, other});
    {
        // Records for as long as it lives, so it covers both mounts of this block and is checked
        // after the second volume is deleted.
        vexlkit::TraceRecorder trace;
        ASSERT_EQ(Mount(std::vector<std::uint8_t>(4096, 0x41)), VEXL_ERR_UNRECOGNIZED_FS);
        delete volume_;
        volume_ = nullptr;
        ASSERT_EQ(Mount(archive), VEXL_SUCCESS);
        EXPECT_EQ(List(Root()).size(), 3u);
        FsFile* f = Open(Root(), "good");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ReadAll(f), "fine");
        FsFile* missing = nullptr;
        // A name that is not there is an ordinary answer and must leave no trace either.
        EXPECT_EQ(Root()->OpenFile(VEXL_NAME_8BIT, "none", 4, &missing), VEXL_ERR_NOT_FOUND);
        EXPECT_EQ(volume_->CloseRoot(), VEXL_SUCCESS);
        delete volume_;
        volume_ = nullptr;
        EXPECT_TRUE(trace.Entries().empty());
    }
    struct Case {
        const char* what;
        VexlStatus want;
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // the root and the volume as arguments.
        VexlStatus (*act)(FsDir* root, FsVolume* volume);
    };
    const Case cases[] = {
        {"bad CRC", VEXL_ERR_DATA_ERROR, [](FsDir* root, FsVolume*) { return ReadStatus(root, "bad"); }},
        {"method we do not read", VEXL_ERR_UNSUPPORTED,
         [](FsDir* root, FsVolume*) { return ReadStatus(root, "lzma"); }},
        {"control code the driver does not answer", VEXL_ERR_NOT_IMPLEMENTED,
         [](FsDir*, FsVolume* v) { return v->IoControl(Vexl::CtlGetVolumeBitmap, nullptr, 0, nullptr, 0, nullptr); }},
        {"no output for the type", VEXL_ERR_INVALID_PARAMETER,
         [](FsDir*, FsVolume* v) { return v->IoControl(Vexl::CtlGetFsType, nullptr, 0, nullptr, 0, nullptr); }},
        {"no pattern", VEXL_ERR_INVALID_PARAMETER,
         [](FsDir* root, FsVolume*) {
             FsFind* find = nullptr;
             return root->FindFirst(VEXL_NAME_8BIT, nullptr, 1, &find);
         }},
    };
    // Mounted before any recorder of the loop exists; the one volume serves all the cases, so a
    // failure must leave it usable for the next.
    ASSERT_EQ(Mount(archive), VEXL_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder for each case, so that a status seen here cannot come from an earlier
        // one.
        vexlkit::TraceRecorder trace;
        EXPECT_EQ(c.act(Root(), volume_), c.want);
        EXPECT_TRUE(trace.Saw(c.want));
        // rfind with position 0 can match at the very start only, which makes this a test for the
        // prefix.
        for (const auto& e : trace.Entries()) EXPECT_EQ(e.module.rfind("zip\\", 0), 0u) << e.module;
    }
}

TEST_F(ZipFixture, LongNamesBeyondTheEngineLimitAreSkippedAndTheListingGoesOn) {
    const std::string longest(256, 'n');
    // A component of 256 characters is still listed, while 300 is too long. The member below the
    // 400-character directory goes too, and with it the directory. "z" comes last to show that the
    // listing continues past them.
    ASSERT_EQ(Mount(ziptest::Build({Entry{"a", "1"}, Entry{std::string(300, 'm'), "2"}, Entry{longest, "3"},
                                    Entry{std::string(400, 'p') + "/q", "4"}, Entry{"z", "5"}})),
              VEXL_SUCCESS);
    EXPECT_EQ(List(Root()), (std::vector<std::string>{"a", longest, "z"}));
    FsFile* f = Open(Root(), longest.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "3");
}

TEST_F(ZipFixture, PatternsAndUtf16NamesAndCodePage437) {
    Entry cp437{std::string("caf\x82.txt"), "cp"};  // not UTF-8: read as code page 437
    ASSERT_EQ(Mount(ziptest::Build({Entry{"one.txt", "1"}, Entry{"two.log", "2"}, Entry{"\xc3\xbc.txt", "u"}, cp437})),
              VEXL_SUCCESS);
    // The pattern is matched against the converted name, so the code page 437 member appears as
    // UTF-8, and the results come in name order, not archive order.
    EXPECT_EQ(List(Root(), "*.txt"), (std::vector<std::string>{"caf\xc3\xa9.txt", "one.txt", "\xc3\xbc.txt"}));
    // Patterns ignore case: "TWO.*" finds "two.log".
    EXPECT_EQ(List(Root(), "TWO.*"), (std::vector<std::string>{"two.log"}));
    // The length handed over below counts UTF-16 units: 5 here, against 6 bytes in UTF-8.
    const std::u16string u = u"\u00fc.txt";
    FsFile* f = nullptr;
    ASSERT_EQ(Root()->OpenFile(VEXL_NAME_UTF16, u.data(), static_cast<std::uint32_t>(u.size()), &f), VEXL_SUCCESS);
    EXPECT_EQ(ReadAll(f), "u");
    FsFind* find = nullptr;
    // An empty pattern and a missing one are both refused; neither stands for "*".
    EXPECT_EQ(Root()->FindFirst(VEXL_NAME_8BIT, "", 0, &find), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Root()->FindFirst(VEXL_NAME_8BIT, nullptr, 1, &find), VEXL_ERR_INVALID_PARAMETER);
}

TEST_F(ZipFixture, RecordsCarryDosTimeSizeAndInternalAttributes) {
    Entry e{"t", "abc"};
    e.dosTime = 0x00610000;  // 1980-03-01 00:00:00
    e.internal = 1;
    ASSERT_EQ(Mount(ziptest::Build({e})), VEXL_SUCCESS);
    FsEntryInfo info;
    ASSERT_EQ(Root()->LookupEntry(VEXL_NAME_8BIT, "t", 1, &info), VEXL_SUCCESS);
    // Counted in 100-nanosecond steps from 1601: 138486 days times 86400 seconds times 10000000. A
    // DOS record has a single time, so the three fields are equal.
    EXPECT_EQ(info.creationTime, 119651904000000000ull);
    EXPECT_EQ(info.accessTime, 119651904000000000ull);
    EXPECT_EQ(info.writeTime, 119651904000000000ull);
    EXPECT_EQ(info.size, 3u);
    EXPECT_EQ(info.driverFlags, 1u);
    EXPECT_EQ(info.shortNameLength, 0u);
    // A leap year after February, and the seconds in two-second steps.
    EXPECT_EQ(ZipDosFieldsToFileTime(1, 3, 4, 0, 0, 0) - ZipDosFieldsToFileTime(28, 2, 4, 0, 0, 0),
              2ull * 86400 * 10000000);
    // 0x1F fills the five-bit seconds field with 31, which means 62 seconds. The value is carried
    // over as it is, not cut to 59.
    EXPECT_EQ(ZipDosTimeToFileTime(0x00610000 | 0x1F) - ZipDosTimeToFileTime(0x00610000), 62ull * 10000000);
}

TEST_F(ZipFixture, ReadsSeekForwardAndBackwardAcrossBufferEdges) {
    const std::string data = vexlkit::PatternText(300000, 7);
    // The same reads must give the same bytes for both kinds, although a stored member can be
    // reached at any position and a deflate stream has to be decoded from its start.
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate);
        Entry e{"f", data};
        e.deflate = deflate;
        ASSERT_EQ(Mount(ziptest::Build({e})), VEXL_SUCCESS);
        FsFile* f = Open(Root(), "f");
        ASSERT_NE(f, nullptr);
        std::uint64_t size = 0, valid = 0;
        ASSERT_EQ(f->GetSize(&size, &valid), VEXL_SUCCESS);
        EXPECT_EQ(size, data.size());
        EXPECT_EQ(valid, data.size());
        EXPECT_EQ(ReadAt(f, 70000, 100), data.substr(70000, 100));
        // Goes back after the read at 70000. For deflate this means starting the stream again, as
        // it cannot be run backwards.
        EXPECT_EQ(ReadAt(f, 10, 100), data.substr(10, 100));
        EXPECT_EQ(ReadAt(f, 65530, 20), data.substr(65530, 20));                 // crosses a buffer edge
        EXPECT_EQ(ReadAt(f, 1000, 200000), data.substr(1000, 200000));           // many buffers at once
        EXPECT_EQ(ReadAt(f, data.size() - 5, 100), data.substr(data.size() - 5));  // short at the end
        // Reading at the end is a success with no bytes, which ReadAt checks because it gets no
        // status pointer. ReadAll relies on this to stop.
        EXPECT_EQ(ReadAt(f, data.size(), 100), "");
        // The low 32 bits of this position are zero, so a position cut to 32 bits would wrongly
        // return the start of the file.
        EXPECT_EQ(ReadAt(f, 1ull << 40, 100), "");
        EXPECT_EQ(ReadAll(f, 4096), data);
        EXPECT_EQ(Root()->CloseFile(f), VEXL_SUCCESS);
        ASSERT_EQ(volume_->CloseRoot(), VEXL_SUCCESS);
        delete volume_;
        volume_ = nullptr;
    }
}

TEST_F(ZipFixture, TwoFilesReadInTurnEachGetTheirOwnData) {
    const std::string d1 = vexlkit::PatternText(200000, 1), d2 = vexlkit::PatternText(150000, 2);
    Entry e1{"d/one", d1}, e2{"two", d2};
    e1.deflate = e2.deflate = true;
    ASSERT_EQ(Mount(ziptest::Build({e1, e2})), VEXL_SUCCESS);
    FsDir* d = Sub(Root(), "d");
    FsFile* f1 = Open(d, "one");
    FsFile* f2 = Open(Root(), "two");
    ASSERT_TRUE(f1 && f2);
    std::string r1, r2;
    // The step is smaller than either file, so the driver has to switch between two half-read
    // deflate streams. The shorter file gives 2544 bytes at position 147456 and nothing in the
    // three rounds after that, which must also succeed.
    for (std::uint64_t pos = 0; pos < 200000; pos += 16384) {
        r1 += ReadAt(f1, pos, 16384);
        r2 += ReadAt(f2, pos, 16384);
    }
    EXPECT_EQ(r1, d1);
    EXPECT_EQ(r2, d2);
    // Re-opening answers the open object.
    EXPECT_EQ(Open(d, "one"), f1);
    EXPECT_EQ(f1->GetId(), 0u);
    EXPECT_EQ(f2->GetId(), 1u);
    // Starts at a value that is not expected, so an output that was never written would show. The
    // id asked for by name must be that of the open file.
    std::uint32_t id = 9;
    EXPECT_EQ(Root()->GetEntryId(VEXL_NAME_8BIT, "two", 3, &id), VEXL_SUCCESS);
    EXPECT_EQ(id, 1u);
}

TEST_F(ZipFixture, PasswordIsSetByControlCodeAndForgottenOnOpen) {
    const std::string secret = vexlkit::PatternText(100000, 9);
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate);
        Entry e{"s", secret};
        e.password = "open sesame";
        e.deflate = deflate;
        ASSERT_EQ(Mount(ziptest::Build({e, Entry{"plain", "p"}})), VEXL_SUCCESS);
        FsFile* f = Open(Root(), "s");
        VexlStatus st = VEXL_SUCCESS;
        // The file opened without a password; it is the read that is refused.
        ReadAt(f, 0, 10, &st);
        EXPECT_EQ(st, VEXL_ERR_BAD_ENTRY);  // no password
        // The array is 17 bytes long and is passed with its full size. The password ends at the
        // first zero byte, so "tail" must not become part of it.
        const char pw[] = "open sesame\0tail";
        ASSERT_EQ(volume_->IoControl(Vexl::CtlSetPassword, pw, sizeof pw, nullptr, 0, nullptr), VEXL_SUCCESS);
        VexlStatus rs = VEXL_SUCCESS;
        // The file was opened before the password was set, so the driver has to use the password
        // in force at the time of the read. Comparing inside EXPECT_TRUE keeps two texts of 100000
        // bytes out of a failure message.
        EXPECT_TRUE(ReadAll(f, 65536, &rs) == secret);
        EXPECT_EQ(rs, VEXL_SUCCESS) << VexlStatusName(rs);
        // Opening any file forgets it.
        EXPECT_EQ(Open(Root(), "plain") != nullptr, true);
        // f itself was not reopened; opening another member was enough to make its reads fail
        // again.
        ReadAt(f, 0, 10, &st);
        EXPECT_EQ(st, VEXL_ERR_BAD_ENTRY);
        // A wrong password never gives the wrong data quietly.
        const char bad[] = "wrong";
        ASSERT_EQ(volume_->IoControl(Vexl::CtlSetPassword, bad, sizeof bad, nullptr, 0, nullptr), VEXL_SUCCESS);
        std::string got = ReadAll(f, 65536, &st);
        // The exact status is left open. The encryption header has one check byte, which a wrong
        // password can match by chance, and then the failure appears later, in the inflated data
        // or the CRC.
        EXPECT_NE(st, VEXL_SUCCESS);
        // Code 280 without input clears the password.
        ASSERT_EQ(volume_->IoControl(Vexl::CtlSetPassword, pw, sizeof pw, nullptr, 0, nullptr), VEXL_SUCCESS);
        ASSERT_EQ(volume_->IoControl(Vexl::CtlSetPassword, nullptr, 0, nullptr, 0, nullptr), VEXL_SUCCESS);
        ReadAt(f, 0, 10, &st);
        EXPECT_EQ(st, VEXL_ERR_BAD_ENTRY);
        ASSERT_EQ(volume_->CloseRoot(), VEXL_SUCCESS);
        delete volume_;
        volume_ = nullptr;
    }
}

TEST_F(ZipFixture, ControlCodesVolumeInfoAndWritesRefused) {
    ASSERT_EQ(Mount(ziptest::Build({Entry{"a", "1"}})), VEXL_SUCCESS);
    // len starts at 99 so that both the 4 of the good call and the 0 of the refused one can be
    // seen to have been written.
    std::uint32_t out = 0, len = 99;
    EXPECT_EQ(volume_->IoControl(Vexl::CtlGetFsType, nullptr, 0, &out, 4, &len), VEXL_SUCCESS);
    EXPECT_EQ(out, 0x1000u);
    EXPECT_EQ(len, 4u);
    // Three bytes cannot hold the 32-bit answer: the call is refused as a whole, and the length
    // goes back to 0.
    EXPECT_EQ(volume_->IoControl(Vexl::CtlGetFsType, nullptr, 0, &out, 3, &len), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(volume_->IoControl(Vexl::CtlGetVolumeBitmap, nullptr, 0, &out, 4, &len), VEXL_ERR_NOT_IMPLEMENTED);

    std::uint64_t freeC = 9, total = 0, serial = 9;
    std::uint32_t cluster = 0, state = 0, sector = 0;
    char label[8];
    ASSERT_EQ(volume_->GetVolumeInfo(&freeC, &total, &cluster, &serial, VEXL_NAME_8BIT, label, sizeof label, &state,
                                     &sector),
              VEXL_SUCCESS);
    EXPECT_EQ(freeC, 0u);
    // With a cluster of one byte the total in clusters is the size of the device in bytes.
    EXPECT_EQ(total, device_->Bytes().size());
    EXPECT_EQ(cluster, 1u);
    EXPECT_EQ(serial, 0u);
    EXPECT_STREQ(label, "Zip");
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(sector, 1u);
    // Room for two characters and the terminator, so "Zip" is cut to "Zi" and still ends properly.
    // The null pointers show that a caller may leave out what it does not want.
    char16_t wide[3];
    ASSERT_EQ(volume_->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_UTF16, wide, 3, nullptr, nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"Zi");

    FsFile* f = nullptr;
    FsDir* d = nullptr;
    EXPECT_EQ(Root()->CreateFile(VEXL_NAME_8BIT, "n", 1, &f), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(Root()->CreateSubdir(VEXL_NAME_8BIT, "n", 1, &d), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(Root()->Delete(VEXL_NAME_8BIT, "a", 1), VEXL_ERR_READ_ONLY);
    f = Open(Root(), "a");
    std::uint64_t pos = 0;
    std::uint32_t done = 0;
    EXPECT_EQ(f->Write(&pos, &done, "x", 1), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(f->SetSize(&pos, 0), VEXL_ERR_READ_ONLY);
    // The refusals above must happen before anything reaches the device.
    EXPECT_EQ(device_->Writes(), 0u);
}

// Uses the public volume shell in place of the fixture's Mount, so volume_ stays null and TearDown
// only checks that the shell returned its memory.
TEST_F(ZipFixture, ShellMountsListsAndReadsThroughTheFactoryTable) {
    const std::string data = vexlkit::PatternText(5000, 3);
    Entry e{"dir/f.bin", data};
    e.deflate = true;
    auto bytes = ziptest::Build({e});
    vexlkit::MemoryDevice dev(bytes.size());
    std::memcpy(dev.Bytes().data(), bytes.data(), bytes.size());
    VexlVolume shell(&memory_);
    std::uint32_t matched = 0;
    // All file systems are offered; matched tells which driver took the device.
    ASSERT_EQ(shell.Mount(&strings_, &dev, VEXL_FS_ALL, &clock_, &matched, 0), VEXL_SUCCESS);
    EXPECT_EQ(matched, VEXL_FS_ZIP);
    VexlHandle h = 0;
    ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, "/dir/f.bin", 0), VEXL_SUCCESS);
    // Larger than the 5000 bytes of the file, so n has to report a short read and got is cut to it
    // before the comparison.
    std::string got(6000, '\0');
    std::uint32_t n = 0;
    ASSERT_EQ(shell.ReadFile(&n, got.data(), 6000, h), VEXL_SUCCESS);
    got.resize(n);
    EXPECT_EQ(got, data);
    FsEntryInfo info;
    ASSERT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, "/dir", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.attributes & VEXL_ATTR_DIRECTORY, VEXL_ATTR_DIRECTORY);
    // The root has no entry in any archive and no name, yet it must answer as a directory.
    ASSERT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, "/", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.attributes & VEXL_ATTR_DIRECTORY, VEXL_ATTR_DIRECTORY);
    ASSERT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, "/dir/f.bin", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, data.size());
    bool empty = true;
    std::uint32_t dirs = 9, files = 9;
    // Counts direct children only: "dir" is one directory, and the file inside it is not counted.
    ASSERT_EQ(shell.Volume()->Root()->CountEntries(&empty, &dirs, &files), VEXL_SUCCESS);
    EXPECT_FALSE(empty);
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 0u);
    VexlHandle w = 0;
    EXPECT_NE(shell.OpenFile(&w, VEXL_NAME_8BIT, "/new", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    // h was never closed, so unmounting has to cope with a file that is still open.
    EXPECT_EQ(shell.Unmount(), VEXL_SUCCESS);
}

TEST_F(ZipFixture, HostWithoutConversionsStillListsAndReads) {
    vexlkit::MinimalStrings minimal;
    // Without conversions the UTF-8 bytes of the name must pass through unchanged, in the listing
    // and in the open below.
    ASSERT_EQ(Mount(ziptest::Build({Entry{"d/\xc3\xbc", "u"}, Entry{"x.txt", "x"}}), &minimal), VEXL_SUCCESS);
    EXPECT_EQ(List(Root()), (std::vector<std::string>{"d/", "x.txt"}));
    FsDir* d = Sub(Root(), "d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(List(d), (std::vector<std::string>{"\xc3\xbc"}));
    FsFile* f = Open(d, "\xc3\xbc");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "u");
}

// Damaged archives: a clear status at mount or at read, never a crash, a hang or a leak.
TEST_F(ZipFixture, DamagedArchivesGiveClearErrors) {
    const std::string data = vexlkit::PatternText(100000, 5);
    // The sound member that most cases start from, so that the one thing changed in a case
    // explains its status.
    auto good = [&] {
        Entry e{"f", data};
        e.deflate = true;
        return e;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        VexlStatus mount;  // expected from mount
        VexlStatus read;   // expected when reading "f" (if mounted)
    };
    std::vector<Case> cases;
    {
        Entry e = good();
        e.crc = 0x12345678;
        cases.push_back({"bad CRC", ziptest::Build({e}), VEXL_SUCCESS, VEXL_ERR_DATA_ERROR});
    }
    {
        Entry e = good();
        // The stream ends after 100000 bytes although the record promises 200000, so the read runs
        // out of data.
        e.uncompressed = 200000;
        cases.push_back({"size larger than the data", ziptest::Build({e}), VEXL_SUCCESS, VEXL_ERR_READ_FAILED});
    }
    {
        Entry e = good();
        // The recorded CRC still belongs to all 100000 bytes and cannot fit the first 50000.
        e.uncompressed = 50000;
        cases.push_back({"size smaller than the data", ziptest::Build({e}), VEXL_SUCCESS, VEXL_ERR_DATA_ERROR});
    }
    {
        auto bytes = ziptest::Build({good()});
        // The data starts at 30 + 1 = 31, after the local header and the one-letter name, so both
        // stay intact.
        for (std::size_t i = 40; i < 400; ++i) bytes[i] ^= 0x5A;  // scrambled deflate data
        cases.push_back({"corrupt deflate data", bytes, VEXL_SUCCESS, VEXL_ERR_DATA_ERROR});
    }
    {
        Entry e = good();
        // Points into the middle of the first local header, where no signature stands.
        e.localOffset = 7;
        cases.push_back({"bad local header offset", ziptest::Build({e}), VEXL_SUCCESS, VEXL_ERR_BAD_ZIP});
    }
    {
        ziptest::Options o;
        o.centralOffset = 3;
        // Read as bytes in front of the archive (a self-extractor's); the entries then point wrong.
        cases.push_back({"bad central directory offset", ziptest::Build({good()}, o), VEXL_SUCCESS, VEXL_ERR_BAD_ZIP});
    }
    {
        auto bytes = ziptest::Build({good(), Entry{"g", "x"}});
        // Cut inside the central directory, keeping the end record.
        std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 22 - 30);
        // The two central records take 47 bytes each, 94 in all, and 30 of them are gone. The end
        // record is put back unchanged and still claims 94.
        cut.insert(cut.end(), bytes.end() - 22, bytes.end());
        cases.push_back({"truncated central directory", cut, VEXL_ERR_UNRECOGNIZED_FS, 0});
    }
    {
        ziptest::Options o;
        // Far more than the single record present. It stays one below 0xFFFF, the value that ZIP64
        // uses as a marker.
        o.announced = 0xFFFF - 1;
        cases.push_back({"lying entry count", ziptest::Build({good()}, o), VEXL_ERR_BAD_ARCHIVE, 0});
    }
    {
        // The central directory's first record, found through the end record.
        auto bytes = ziptest::Build({good(), Entry{"g", "x"}});
        // The end record has 22 bytes and no comment, so it starts exactly here.
        const std::size_t end = bytes.size() - 22;
        // Puts the directory offset together from its four bytes, lowest first. The top byte is
        // widened before the shift, because shifting it as an int could run into the sign bit.
        const std::size_t central = bytes[end + 16] | bytes[end + 17] << 8 | bytes[end + 18] << 16 |
                                    static_cast<std::size_t>(bytes[end + 19]) << 24;
        auto scrambled = bytes;
        scrambled[central] ^= 0xFF;
        cases.push_back({"bad record signature", scrambled, VEXL_ERR_BAD_ARCHIVE, 0});
        auto longName = bytes;
        // Offset 28 is the low byte of the name length. The record would now need 46 + 240 = 286
        // bytes, and the directory has 94.
        longName[central + 28] = 0xF0;  // the name runs past the directory
        cases.push_back({"record longer than the directory", longName, VEXL_ERR_BAD_ARCHIVE, 0});
        auto longExtra = bytes;
        // The first record takes 46 + 1 bytes, and 30 is the place of the extra field's length in
        // the second. That record would need 111 bytes where 47 are left, so the check has to hold
        // beyond the first record too.
        longExtra[central + 46 + 1 + 30] = 0x40;  // the second record's extra field
        cases.push_back({"second record longer than the directory", longExtra, VEXL_ERR_BAD_ARCHIVE, 0});
        auto shortDirectory = bytes;
        // The directory size stands at bytes 12 to 15; a record needs at least 46.
        shortDirectory[end + 12] = 40;  // too small for one record, members announced
        shortDirectory[end + 13] = shortDirectory[end + 14] = shortDirectory[end + 15] = 0;
        cases.push_back({"directory too small for a record", shortDirectory, VEXL_ERR_UNRECOGNIZED_FS, 0});
        auto disks = bytes;
        disks[end + 4] = 1;  // a second disk
        cases.push_back({"end record of a split archive", disks, VEXL_ERR_UNRECOGNIZED_FS, 0});
    }
    {
        auto bytes = ziptest::Build({good()});
        // Half the file is left, and the end record was in the other half.
        bytes.resize(bytes.size() / 2);
        cases.push_back({"truncated archive", bytes, VEXL_ERR_UNRECOGNIZED_FS, 0});
    }
    cases.push_back({"not an archive", std::vector<std::uint8_t>(4096, 0x41), VEXL_ERR_UNRECOGNIZED_FS, 0});
    cases.push_back({"empty device", {}, VEXL_ERR_UNRECOGNIZED_FS, 0});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VexlStatus st = Mount(c.bytes);
        EXPECT_EQ(st, c.mount) << VexlStatusName(st);
        if (st == VEXL_SUCCESS) {
            FsFile* f = nullptr;
            st = Root()->OpenFile(VEXL_NAME_8BIT, "f", 1, &f);
            // st carries over from the open, so a fault in the local header may be reported by
            // either the open or the read.
            if (st == VEXL_SUCCESS) ReadAll(f, 65536, &st);
            EXPECT_EQ(st, c.read) << VexlStatusName(st);
            // Closing has to succeed even after a failed read.
            EXPECT_EQ(volume_->CloseRoot(), VEXL_SUCCESS);
        }
        delete volume_;
        volume_ = nullptr;
    }
}

TEST_F(ZipFixture, UnreadableDeviceAndWrongBlockSize) {
    auto bytes = ziptest::Build({Entry{"f", vexlkit::PatternText(200000, 1)}});
    vexlkit::MemoryDevice dev(bytes.size());
    std::memcpy(dev.Bytes().data(), bytes.data(), bytes.size());
    dev.AddBadSectors(100, 1);  // inside the data of f
    // Created by hand instead of through Mount, because the device needs its bad sector before it
    // is used.
    volume_ = CreateZipVolume(&memory_, &strings_, &clock_);
    ASSERT_EQ(volume_->Init(&dev, 0), VEXL_SUCCESS);
    ASSERT_EQ(volume_->OpenRoot(), VEXL_SUCCESS);
    FsFile* f = Open(Root(), "f");
    VexlStatus st = VEXL_SUCCESS;
    ReadAll(f, 65536, &st);
    // Any error will do, as long as the gap is not passed off as data.
    EXPECT_NE(st, VEXL_SUCCESS);
    ASSERT_EQ(volume_->CloseRoot(), VEXL_SUCCESS);
    delete volume_;

    // Ignores the block size it is asked for and keeps its own, which Init must notice and refuse.
    class ByteRefusingDevice : public vexlkit::MemoryDevice {
    public:
        using MemoryDevice::MemoryDevice;
        void SetBlockSize(std::uint32_t) noexcept override {}
    } sectors(4096);
    volume_ = CreateZipVolume(&memory_, &strings_, &clock_);
    EXPECT_EQ(volume_->Init(&sectors, 0), VEXL_ERR_BAD_DEVICE);
}

TEST_F(ZipFixture, EveryFailedAllocationIsReportedAndNothingLeaks) {
    Entry e{"a/b/f", vexlkit::PatternText(70000, 2)};
    e.deflate = true;
    const auto bytes = ziptest::Build({e, Entry{"g", "x"}});
    // Repeats the same session with the first allocation failing, then the second, and so on,
    // until a run gets through without hitting the failure. The bound of 200 keeps the loop
    // finite.
    for (std::uint64_t n = 1; n < 200; ++n) {
        SCOPED_TRACE(n);
        vexlkit::MemoryDevice dev(bytes.size());
        std::memcpy(dev.Bytes().data(), bytes.data(), bytes.size());
        // The counter runs on from one round to the next, so only its change says whether this
        // round had a failure.
        const std::uint64_t failedBefore = memory_.FailedAllocations();
        memory_.FailNth(n);
        // Kept in a local variable and deleted in the round, so TearDown has nothing to do for it.
        FsVolume* v = CreateZipVolume(&memory_, &strings_, &clock_);
        bool reachedEnd = false;
        if (v != nullptr) {
            if (v->Init(&dev, 0) == VEXL_SUCCESS && v->OpenRoot() == VEXL_SUCCESS) {
                FsDir* a = nullptr;
                FsDir* b = nullptr;
                FsFile* f = nullptr;
                std::string buf(70000, '\0');
                std::uint64_t pos = 0;
                std::uint32_t done = 0;
                FsFind* find = nullptr;
                FsEntryInfo info;
                // A failure while listing does not end the round: the opens and the read below are
                // still tried.
                if (v->Root()->FindFirst(VEXL_NAME_8BIT, "*", 1, &find) == VEXL_SUCCESS) {
                    while (v->Root()->FindNext(find, &info) == VEXL_SUCCESS) {
                    }
                    delete find;
                }
                if (v->Root()->OpenSubdir(VEXL_NAME_8BIT, "a", 1, &a) == VEXL_SUCCESS &&
                    a->OpenSubdir(VEXL_NAME_8BIT, "b", 1, &b) == VEXL_SUCCESS &&
                    b->OpenFile(VEXL_NAME_8BIT, "f", 1, &f) == VEXL_SUCCESS &&
                    f->Read(&pos, &done, buf.data(), 70000) == VEXL_SUCCESS) {
                    EXPECT_EQ(done, 70000u);
                    // Reading everything is not enough, since the failed allocation may have been
                    // absorbed by the listing. The round counts as complete only if no allocation
                    // failed at all.
                    reachedEnd = memory_.FailedAllocations() == failedBefore;
                }
                // Must succeed however far the steps above came, with directories or files left
                // open.
                EXPECT_EQ(v->CloseRoot(), VEXL_SUCCESS);
            }
            delete v;
        }
        // Disarms the counter before the check, so a failure that was not reached cannot strike in
        // the next round.
        memory_.FailNth(0);
        // Checked in every round, so that a leak is tied to the number of the allocation that
        // failed.
        EXPECT_TRUE(memory_.AllFreed()) << memory_.Report();
        if (reachedEnd) break;
    }
}

}  // namespace
