// Changes made through the volume shell on mkntfs images (create, write, overwrite, truncate, extend,
// rename, move, delete, mkdir, rmdir, hard links, thousands of names into one directory and out
// again), judged by ntfsfix -n, ntfsresize --check, ntfsls, ntfscat and an index checker working
// from icat's raw attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "index_checker.h"
#include "shell_kit.h"
#include "vexl/Volume.h"
#include "NtfsDir.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/TempDir.h"

using namespace Vexl;

namespace {

using ntfskit::Out;
using ntfskit::OutErr;

// ntfssecaudit exits 0 and ends with "No errors were found" (from closing the volume) even after
// it counted errors: judge by its per-list counts.
void ExpectAuditClean(const std::string& img) {
    const std::string audit = OutErr({"ntfssecaudit", "-a", img});
    // The summary line must be present, so an audit that never ran fails as well.
    EXPECT_NE(audit.find("All keys are present in all lists"), std::string::npos) << audit;
    EXPECT_EQ(audit.find("Command failed"), std::string::npos) << audit;
    // The line break in front of the 0 ties the count to the start of a line; without it "10
    // errors in $SII" would also match.
    for (const char* list : {"$SDS-1", "$SDS-2", "$SII", "$SDH"})
        EXPECT_NE(audit.find(std::string("\n0 errors in ") + list), std::string::npos) << list << "\n" << audit;
}

// The security id istat shows for a path (fls names it), 0 when there is none.
unsigned long SecurityIdOf(const std::string& img, const std::string& name) {
    // A line such as "r/r 64-128-2:" followed by a tab and the path is searched from the path
    // backwards: the last blank before the colon marks the start of the address, and the part up
    // to the first dash, here 64, is the record number. Paths are given without a leading slash.
    const std::string fls = Out({"fls", "-p", "-r", img});
    // The colon and tab in front and the line end behind make this match the whole path, so "docs"
    // does not find "docs/deep".
    const auto at = fls.find(":\t" + name + "\n");
    if (at == std::string::npos) return 0;
    const auto start = fls.rfind(' ', at) + 1;
    const std::string inode = fls.substr(start, fls.find('-', start) - start);
    const std::string istat = Out({"istat", img, inode});
    const auto id = istat.find("Security ID: ");
    // The label is 13 characters long, and stoul stops at the first character after the digits.
    return id == std::string::npos ? 0 : std::stoul(istat.substr(id + 13));
}

// One scratch folder for the whole test program.
const std::string& Scratch() {
    // Built on first use and destroyed when the program ends, so images outlive the test that made
    // them. Tests that need their image untouched must use a name of their own.
    static const vexlkit::TempDir dir("ntfsdirw");
    return dir.Path();
}

// A fresh mkntfs volume of 64 MiB unless the options say otherwise.
std::string MakeImage(const std::string& name, ntfskit::NtfsImage options = ntfskit::NtfsImage().MiB(64)) {
    const std::string img = Scratch() + "/" + name;
    // The result is not looked at here; the callers assert on the status of the mount that
    // follows.
    ntfskit::MakeNtfs(img, options);
    return img;
}

using Shell = ntfskit::MountedNtfs;

// Takes the low byte of each number, so zero bytes and non-text values occur too. The generator is
// passed by reference, so calls continue one sequence, and a fixed seed gives the same contents on
// each run.
std::string Data(std::mt19937& rnd, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rnd());
    return s;
}

// path -> contents ("/" ends a directory's path).
using Tree = std::map<std::string, std::string>;

// A header such as "/docs/deep:" sets the directory for the rows after it, and each row's name is
// appended to that. Directories appear as rows of their parent too and get no trailing slash here,
// unlike in Tree.
std::map<std::string, std::uint64_t> NtfslsTree(const std::string& img) {
    std::map<std::string, std::uint64_t> m;
    std::istringstream in(Out({"ntfsls", "-R", "-l", img}));
    std::string line, dir = "/";
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '/' && line.back() == ':') {
            dir = line.substr(0, line.size() - 1);
            if (dir.back() != '/') dir += '/';
            continue;
        }
        std::istringstream f(line);
        std::string size, mon, day, time, year;
        // Lines with fewer than five fields are no entries and are skipped.
        if (!(f >> size >> mon >> day >> time >> year)) continue;
        std::string name;
        // The rest of the line is the name, so blanks inside it survive; just the one blank that
        // separates it from the year is removed.
        std::getline(f, name);
        if (!name.empty() && name[0] == ' ') name.erase(0, 1);
        if (name.empty() || name == "." || name == "..") continue;
        m[dir + name] = std::stoull(size);
    }
    return m;
}

// Compares in both directions: what is expected must be listed with the right size and contents,
// and what is listed must be expected. Callers let their mount go out of scope first, because the
// tools open the image themselves.
void ExpectPeersAgree(const std::string& img, const Tree& expect) {
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", img}));
    // The audit program is optional here, so tests that use this helper still run without it.
    if (vexlkit::HaveProgram("ntfssecaudit")) ExpectAuditClean(img);
    const auto listed = NtfslsTree(img);
    std::size_t files = 0;
    for (const auto& [path, data] : expect) {
        if (path.back() == '/') {
            // The slash that marks a directory in Tree is taken off, since the listing has none.
            EXPECT_EQ(listed.count(path.substr(0, path.size() - 1)), 1u) << path;
            continue;
        }
        ++files;
        auto it = listed.find(path);
        if (it == listed.end()) {
            ADD_FAILURE() << "ntfsls misses " << path;
            continue;
        }
        EXPECT_EQ(it->second, data.size()) << path;
        // Files with data are read back in full. Of the empty ones only the 1st, 38th, 75th and so
        // on are, which keeps the number of started processes low in tests with thousands of
        // names.
        if (files % 37 == 1 || data.size() > 0) {
            const std::string got = Out({"ntfscat", img, path});
            EXPECT_TRUE(got == data) << path << ": " << got.size() << " bytes, expected " << data.size();
        }
    }
    // The counts reveal a surplus or a gap; the loop after it names the surplus entries.
    EXPECT_EQ(listed.size(), expect.size());
    for (const auto& [path, size] : listed)
        if (expect.count(path) == 0 && expect.count(path + "/") == 0) ADD_FAILURE() << "unexpected " << path;
}

// Turns the checker's findings into test failures but still hands the report back, so callers can
// compare entry count, depth and key order as well.
idxcheck::Report CheckIndex(const std::string& img, std::uint32_t record) {
    idxcheck::Checker c(img, record);
    idxcheck::Report r = c.Check();
    for (const auto& e : r.errors) ADD_FAILURE() << "index of record " << record << ": " << e;
    return r;
}

// Makes the directory and answers its record number, 0 when either step failed.
std::uint32_t MakeDirectoryRecord(Shell& s, const char* path) {
    // The second call runs only when the first succeeded, and info is read only after both did.
    // Record 0 is the MFT itself and can never be a new directory, which leaves 0 free to mean
    // failure.
    FsEntryInfo info{};
    if (s.Shell().CreateDirectory(VEXL_NAME_8BIT, path) != VEXL_SUCCESS ||
        s.Shell().GetEntryInfo(VEXL_NAME_8BIT, path, &info) != VEXL_SUCCESS)
        return 0;
    return static_cast<std::uint32_t>(info.identity);
}

// Holds the tool check for the plain tests. The parameterised suites do not derive from it, so
// they name the tools they need in their own bodies.
class PeerDirWrite : public ::testing::Test {
protected:
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsresize", "ntfsls", "ntfscat", "icat");
    }
};

// Runs the shell's ordinary operations once and keeps a model of the result in expect, which
// changes along with the volume. The peers then compare the image with that model, so a new step
// here needs its matching change to expect.
TEST_F(PeerDirWrite, ScriptedMixLeavesAVolumeThePeersAccept) {
    const std::string img = MakeImage("mix.img");
    std::mt19937 rnd(5);
    Tree expect;
    {
        // The inner scope ends the mount before the tools look at the image.
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        auto* sh = &s.Shell();
        ASSERT_EQ(sh->CreateDirectory(VEXL_NAME_8BIT, "/docs"), VEXL_SUCCESS);
        ASSERT_EQ(sh->CreateDirectory(VEXL_NAME_8BIT, "/docs/deep"), VEXL_SUCCESS);
        ASSERT_EQ(sh->CreateDirectory(VEXL_NAME_8BIT, "/tmp"), VEXL_SUCCESS);
        expect["/docs/"] = expect["/docs/deep/"] = expect["/tmp/"] = "";
        // Names are compared without regard to case, so /DOCS collides with /docs.
        EXPECT_EQ(sh->CreateDirectory(VEXL_NAME_8BIT, "/DOCS"), VEXL_ERR_EXISTS);
        // create, overwrite, extend, truncate
        expect["/a.txt"] = "first contents";
        ASSERT_EQ(s.WriteFile("/a.txt", expect["/a.txt"]), VEXL_SUCCESS);
        // Growing from 14 to 5000 bytes forces the contents out of the file record into clusters;
        // the 300000 bytes below start out too large for it.
        expect["/a.txt"] = Data(rnd, 5000);
        ASSERT_EQ(s.WriteFile("/a.txt", expect["/a.txt"]), VEXL_SUCCESS);
        expect["/docs/big.bin"] = Data(rnd, 300000);
        ASSERT_EQ(s.WriteFile("/docs/big.bin", expect["/docs/big.bin"]), VEXL_SUCCESS);
        expect["/docs/deep/small"] = "x";
        ASSERT_EQ(s.WriteFile("/docs/deep/small", "x"), VEXL_SUCCESS);
        expect["/docs/deep/small"] = "";
        // Writing nothing over one byte must leave the file in place with size 0.
        ASSERT_EQ(s.WriteFile("/docs/deep/small", ""), VEXL_SUCCESS);
        // The path is a key of the model, so the name has to come back from ntfsls byte for byte.
        expect["/Größe ünd Ωmega.txt"] = "unicode";
        ASSERT_EQ(s.WriteFile("/Größe ünd Ωmega.txt", "unicode"), VEXL_SUCCESS);
        // rename in place and move across directories
        ASSERT_EQ(s.WriteFile("/tmp/moveme", "moving data"), VEXL_SUCCESS);
        // Source and target have different parents, so the entry must leave one index and enter
        // another, whereas the rename of /renameme stays within one.
        ASSERT_EQ(sh->Rename(VEXL_NAME_8BIT, "/tmp/moveme", "/docs/deep/moved"), VEXL_SUCCESS);
        expect["/docs/deep/moved"] = "moving data";
        ASSERT_EQ(s.WriteFile("/renameme", "r"), VEXL_SUCCESS);
        ASSERT_EQ(sh->Rename(VEXL_NAME_8BIT, "/renameme", "/renamed"), VEXL_SUCCESS);
        expect["/renamed"] = "r";
        ASSERT_EQ(sh->CreateDirectory(VEXL_NAME_8BIT, "/tmp/sub"), VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/tmp/sub/inner", "inner"), VEXL_SUCCESS);
        // Moving a directory takes its contents along: inner is expected under the new path
        // although only its parent was renamed.
        ASSERT_EQ(sh->Rename(VEXL_NAME_8BIT, "/tmp/sub", "/docs/sub"), VEXL_SUCCESS);
        expect["/docs/sub/"] = "";
        expect["/docs/sub/inner"] = "inner";
        // a directory cannot move below itself
        EXPECT_NE(sh->Rename(VEXL_NAME_8BIT, "/docs", "/docs/deep/docs"), VEXL_SUCCESS);
        // delete a file and an empty directory
        ASSERT_EQ(s.WriteFile("/gone", "bye"), VEXL_SUCCESS);
        ASSERT_EQ(sh->DeleteFile(VEXL_NAME_8BIT, "/gone"), VEXL_SUCCESS);
        // This succeeds only because moveme and sub were moved out before; the directory is empty
        // by now.
        ASSERT_EQ(sh->RemoveDirectory(VEXL_NAME_8BIT, "/tmp"), VEXL_SUCCESS);
        expect.erase("/tmp/");
        // names that cannot be made
        EXPECT_NE(sh->CreateDirectory(VEXL_NAME_8BIT, "/docs/.."), VEXL_SUCCESS);
    }
    // The refused operations above left no trace in expect, so anything they had half done would
    // show up here.
    ExpectPeersAgree(img, expect);
    // new files and directories name a descriptor stored in $Secure
    for (const char* name : {"a.txt", "docs"}) EXPECT_GE(SecurityIdOf(img, name), 256u) << name;
}

// Fills one directory, deletes the even-numbered files, then the odd-numbered ones, each in a
// mount of its own. After each stage the peers compare the tree and the index checker walks the
// raw index, so splitting and shrinking are both judged from what reached the disk.
TEST_F(PeerDirWrite, ThousandsOfNamesInAndOutKeepTheIndexWellFormed) {
    const std::string img = MakeImage("many.img");
    Tree expect;
    expect["/many/"] = "";
    std::uint32_t record = 0;
    const int kCount = 3000;
    // 7919 shares no factor with 100000, so the numbers stay distinct while their order jumps
    // about: 1 gives file-7919z and 13 gives file-2947zzz. The suffix of up to four letters varies
    // the entry size.
    auto name = [](int i) { return "/many/file-" + std::to_string((i * 7919) % 100000) + std::string(i % 5, 'z'); };
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        record = MakeDirectoryRecord(s, "/many");
        ASSERT_NE(record, 0u);
        for (int i = 0; i < kCount; ++i) {
            // Every hundredth file gets i + 1 bytes, from 1 up to 2901; the others stay empty
            // because the index is what matters here.
            const std::string data = i % 100 == 0 ? std::string(i + 1, 'd') : std::string();
            // Opening as new makes a repeated name fail at once instead of quietly overwriting the
            // earlier file.
            ASSERT_EQ(s.WriteFile(name(i), data, VEXL_OPEN_NEW), VEXL_SUCCESS) << i;
            expect[name(i)] = data;
        }
    }
    ExpectPeersAgree(img, expect);
    idxcheck::Report r = CheckIndex(img, record);
    EXPECT_EQ(r.entries, static_cast<std::uint32_t>(kCount));
    // A depth of at least 1 shows that the entries have outgrown the root and lie in index blocks.
    EXPECT_GE(r.depth, 1u);
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        // Taking out every second file in creation order spreads the removals over the whole key
        // range, since the names are scattered.
        for (int i = 0; i < kCount; i += 2) {
            ASSERT_EQ(s.Shell().DeleteFile(VEXL_NAME_8BIT, name(i).c_str()), VEXL_SUCCESS) << i;
            expect.erase(name(i));
        }
    }
    ExpectPeersAgree(img, expect);
    r = CheckIndex(img, record);
    EXPECT_EQ(r.entries, static_cast<std::uint32_t>(kCount / 2));
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        for (int i = 1; i < kCount; i += 2) {
            ASSERT_EQ(s.Shell().DeleteFile(VEXL_NAME_8BIT, name(i).c_str()), VEXL_SUCCESS) << i;
            expect.erase(name(i));
        }
    }
    ExpectPeersAgree(img, expect);
    r = CheckIndex(img, record);
    EXPECT_EQ(r.entries, 0u);
    // Depth 0 means that only the root is left. The type 160 used below is 0xA0,
    // $INDEX_ALLOCATION, so icat finds nothing to print once that attribute is gone.
    EXPECT_EQ(r.depth, 0u);
    // the emptied index went back to its small form: no allocation left
    EXPECT_TRUE(Out({"icat", img, std::to_string(record) + "-160"}).empty());
}

// Mixes insertions and deletions at random against a map of the names that should exist. The fixed
// seed makes the sequence repeatable, and every round ends with an unmount and a check, so an
// error is caught within 700 operations of its cause.
TEST_F(PeerDirWrite, RandomInsertionsAndDeletionsKeepTheTreeSound) {
    // small index blocks split early and often, so few names make a deep tree
    const std::string img = MakeImage("random.img", ntfskit::NtfsImage().MiB(32).Cluster(512));
    std::mt19937 rnd(77);
    std::map<std::string, bool> present;
    std::uint32_t record = 0;
    for (int round = 0; round < 4; ++round) {
        {
            Shell s(img);
            ASSERT_EQ(s.status, VEXL_SUCCESS);
            // The directory is made once and carried through all four rounds; its record number is
            // asked for again after each mount.
            if (round == 0) {
                ASSERT_EQ(s.Shell().CreateDirectory(VEXL_NAME_8BIT, "/r"), VEXL_SUCCESS);
            }
            FsEntryInfo info{};
            ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/r", &info), VEXL_SUCCESS);
            record = info.identity;
            for (int op = 0; op < 700; ++op) {
                // names of very different lengths; deletions lean on the later rounds
                const int id = static_cast<int>(rnd() % 900);
                const std::string name = "/r/" + std::string(1 + rnd() % 3 == 0 ? 60 : 1, static_cast<char>('a' + id % 26)) +
                                         std::to_string(id);
                // The share of deletions rises from 3 in 10 in the first round through 5 and 7 to
                // 9 in 10 in the last, so the tree first grows and then shrinks.
                const bool del = (rnd() % 10) < static_cast<unsigned>(3 + round * 2);
                if (del) {
                    // Deletions may hit names that were never made or are already gone; the model
                    // decides which of the two answers is right.
                    const VexlStatus st = s.Shell().DeleteFile(VEXL_NAME_8BIT, name.c_str());
                    ASSERT_EQ(st, present.count(name) != 0 ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND) << name;
                    present.erase(name);
                } else {
                    // An insertion of a name that exists must be refused, which tests the lookup
                    // as much as the insertion.
                    const VexlStatus st = s.WriteFile(name, "", VEXL_OPEN_NEW);
                    ASSERT_EQ(st, present.count(name) != 0 ? VEXL_ERR_EXISTS : VEXL_SUCCESS) << name;
                    present[name] = true;
                }
            }
        }
        // Asserted rather than expected, so later rounds do not pile changes onto a volume that is
        // already rejected.
        ASSERT_EQ(vexlkit::RunProgram({"ntfsfix", "-n", img}), 0);
        const idxcheck::Report r = CheckIndex(img, record);
        EXPECT_EQ(r.entries, present.size()) << "round " << round;
        if (round == 0) {
            EXPECT_GE(r.depth, 1u);
        }
        // The names consist of ASCII letters and digits, so narrowing the UTF-16 units loses
        // nothing.
        std::vector<std::string> names;
        for (const auto& n : r.names) names.emplace_back(n.begin(), n.end());
        std::size_t i = 0;
        // The map iterates in byte order, which equals the index's own order here because the
        // names mix no upper and lower case.
        for (const auto& [path, yes] : present) {
            if (i < names.size()) {
                // The first three characters are the "/r/" in front of the name. The bound above
                // keeps a short list from being read past its end; the entry count has reported
                // that case already.
                EXPECT_EQ(names[i], path.substr(3));
            }
            ++i;
        }
    }
}

// Sets, refuses, deletes and lists extended attributes through the file object, then checks the
// two raw attributes byte by byte. Just NAME and OTHER survive, so the totals also show that the
// deleted GONE no longer counts.
TEST_F(PeerDirWrite, ExtendedAttributesAreReadBackBySleuthkit) {
    const std::string img = MakeImage("ea.img");
    std::uint32_t record = 0;
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/with-ea", "data"), VEXL_SUCCESS);
        FsDir* root = s.Shell().Volume()->Root();
        FsFile* f = nullptr;
        ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "with-ea", 7, &f), VEXL_SUCCESS);
        record = f->GetId();
        EXPECT_EQ(f->SetEa("NAME", 4, "0123456789", 10, 0x1), VEXL_SUCCESS);
        // With flag 0x1 alone an existing name is refused, so the first value must survive; the
        // raw data below still shows ten digits.
        EXPECT_EQ(f->SetEa("NAME", 4, "x", 1, 0x1), VEXL_ERR_EXISTS);
        // The added 0x4 marks the attribute as needed. On disk that appears as flag 0x80 in the
        // entry and as a count of 1 in $EA_INFORMATION.
        EXPECT_EQ(f->SetEa("OTHER", 5, "value", 5, 0x1 | 0x4), VEXL_SUCCESS);
        EXPECT_EQ(f->SetEa("GONE", 4, "v", 1, 0x1), VEXL_SUCCESS);
        EXPECT_EQ(f->DeleteEa("GONE", 4), VEXL_SUCCESS);
        EXPECT_EQ(f->DeleteEa("GONE", 4), VEXL_ERR_NOT_FOUND);
        std::string long256(256, 'n');
        // The entry keeps the name length in one byte, so 255 is the longest name.
        EXPECT_EQ(f->SetEa(long256.data(), 256, "v", 1, 0x1), VEXL_ERR_NAME_TOO_LONG);
        char names[64] = {};
        std::uint32_t size = 0;
        EXPECT_EQ(f->ListEa(names, sizeof names, &size), VEXL_SUCCESS);
        // The list holds each name with its terminator, 5 + 6 = 11 bytes. The explicit length is
        // needed because the text contains zero bytes.
        EXPECT_EQ(std::string(names, size), std::string("NAME\0OTHER\0", 11));
        char value[16] = {};
        std::uint32_t length = 0;
        // Two bytes cannot hold the five of the value, so the caller is told that there is more
        // instead of getting success with a cut value.
        EXPECT_EQ(f->GetEa("OTHER", 5, value, 2, &length), VEXL_ERR_MORE_DATA);
        EXPECT_EQ(f->GetEa("OTHER", 5, value, sizeof value, &length), VEXL_SUCCESS);
        EXPECT_EQ(std::string(value, length), "value");
        EXPECT_EQ(root->CloseFile(f), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    const std::string id = std::to_string(record);
    const std::string istat = Out({"istat", img, id});
    EXPECT_NE(istat.find("$EA_INFORMATION"), std::string::npos) << istat;
    // The blank after $EA keeps $EA_INFORMATION from satisfying this check.
    EXPECT_NE(istat.find("$EA "), std::string::npos) << istat;
    // the raw streams as sleuthkit reads them: totals, then entries of (n + v + 12) & ~3 bytes
    const std::string info = Out({"icat", img, id + "-208"});
    ASSERT_EQ(info.size(), 8u);
    // The packed size counts name, value and 5 bytes per entry: 19 + 15 = 34.
    EXPECT_EQ(idxcheck::U16(info, 0), (4u + 10 + 5) + (5u + 5 + 5));  // packed size
    EXPECT_EQ(idxcheck::U16(info, 2), 1u);                            // one needed entry
    // The unpacked size is that of the stored stream: (4 + 10 + 12) & ~3 = 24 and (5 + 5 + 12) &
    // ~3 = 20, together the 44 bytes checked below.
    EXPECT_EQ(idxcheck::U32(info, 4), 24u + 20u);
    const std::string ea = Out({"icat", img, id + "-224"});
    ASSERT_EQ(ea.size(), 44u);
    // An entry starts with the distance to the next one. Flags follow at 4, the name at 8, and the
    // value after the name's terminator: at 8 + 4 + 1 = 13 for NAME and at 14 for OTHER.
    EXPECT_EQ(idxcheck::U32(ea, 0), 24u);
    EXPECT_EQ(ea.substr(8, 4), "NAME");
    EXPECT_EQ(ea.substr(13, 10), "0123456789");
    EXPECT_EQ(static_cast<std::uint8_t>(ea[24 + 4]), 0x80u);
    EXPECT_EQ(ea.substr(24 + 8, 5), "OTHER");
    EXPECT_EQ(ea.substr(24 + 14, 5), "value");
}

// Index VCNs count clusters when a block holds whole clusters and 512-byte units when a cluster is
// larger than a block: both ways through splits and deletions.
class PeerDirGeometry : public ::testing::TestWithParam<int> {};

// With index blocks of 4096 bytes, a cluster of 512 makes a block number advance by 8 clusters,
// one of 4096 by 1, and one of 65536 by 8 units of 512 bytes. A mistake in that conversion shows
// up as child pointers that lead to the wrong block.
TEST_P(PeerDirGeometry, IndexesStaySoundForEveryClusterSize) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsls", "icat");
    const int cluster = GetParam();
    const std::string img = MakeImage("geometry-" + std::to_string(cluster) + ".img",
                                            ntfskit::NtfsImage().MiB(96).Cluster(static_cast<std::uint32_t>(cluster)));
    std::uint32_t record = 0;
    Tree expect;
    expect["/g/"] = "";
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        ASSERT_EQ(s.Shell().CreateDirectory(VEXL_NAME_8BIT, "/g"), VEXL_SUCCESS);
        FsEntryInfo info{};
        ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/g", &info), VEXL_SUCCESS);
        record = info.identity;
        for (int i = 0; i < 500; ++i) {
            // 31 shares no factor with 500, so the 500 numbers are all different but arrive out of
            // order: 1 gives 31 and 17 gives 27.
            const std::string n = "/g/a-rather-long-name-to-fill-index-blocks-quickly-" + std::to_string(i * 31 % 500);
            ASSERT_EQ(s.WriteFile(n, i % 50 == 0 ? "d" : "", VEXL_OPEN_NEW), VEXL_SUCCESS) << i;
            // Assigning zero characters still creates the key, so empty files are part of the
            // model too.
            expect[n].assign(i % 50 == 0 ? 1 : 0, 'd');
        }
        // Deletes by the number in the name, not by creation order: 125 of the 500 go and 375
        // stay.
        for (int i = 0; i < 500; i += 4) {
            const std::string n = "/g/a-rather-long-name-to-fill-index-blocks-quickly-" + std::to_string(i);
            ASSERT_EQ(s.Shell().DeleteFile(VEXL_NAME_8BIT, n.c_str()), VEXL_SUCCESS) << i;
            expect.erase(n);
        }
    }
    ExpectPeersAgree(img, expect);
    const idxcheck::Report r = CheckIndex(img, record);
    // One less than the model's size, because /g/ itself is in the model but not in its own index.
    EXPECT_EQ(r.entries, expect.size() - 1);
    EXPECT_GE(r.depth, 1u);
}

INSTANTIATE_TEST_SUITE_P(Clusters, PeerDirGeometry, ::testing::Values(512, 4096, 65536));

// Names put in rising or falling order (a copied folder often comes that way) fill the index
// blocks they split instead of leaving every block half empty, in a tree the peers accept.
class PeerDirOrder : public ::testing::TestWithParam<bool> {};

// Puts names in strictly rising or falling order and measures how full the index blocks end up.
// The order and the soundness of the tree are checked first, since a fill figure for a broken tree
// would mean nothing.
TEST_P(PeerDirOrder, NamesInOrderFillTheirBlocks) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "icat");
    const bool rising = GetParam();
    const std::string img = MakeImage(rising ? "rising.img" : "falling.img");
    const int kCount = 1500;
    std::uint32_t record = 0;
    std::vector<std::string> expect;
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        record = MakeDirectoryRecord(s, "/o");
        ASSERT_NE(record, 0u);
        for (int i = 0; i < kCount; ++i) {
            char n[32];
            // Five digits with leading zeros make text order equal number order. The equal name
            // length also makes the entries equal: 16 bytes of header, 66 of fixed key and 20 for
            // ten characters are 102, rounded up to 104.
            std::snprintf(n, sizeof n, "/o/name-%05d", rising ? i : kCount - 1 - i);
            ASSERT_EQ(s.WriteFile(n, "", VEXL_OPEN_NEW), VEXL_SUCCESS) << n;
            // Skips the "/o/" so that the list holds bare names as the index does.
            expect.emplace_back(n + 3);
        }
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    const idxcheck::Report r = CheckIndex(img, record);
    ASSERT_EQ(r.entries, static_cast<std::uint32_t>(kCount));
    ASSERT_GE(r.depth, 1u);
    // The falling run collected its names backwards; sorting gives both runs the same expected
    // order.
    std::sort(expect.begin(), expect.end());
    std::vector<std::string> names;
    for (const auto& n : r.names) names.emplace_back(n.begin(), n.end());
    // Compared as a whole rather than name by name, to avoid 1500 separate failure messages. The
    // fill check below then allows at most 53 blocks, since 1500 / 28 is about 53.6.
    EXPECT_TRUE(names == expect);
    // a 4096-byte block holds 38 entries of 104 bytes: three quarters of that on average at least
    // (splits in the middle leave about half)
    EXPECT_GE(r.entries, r.blocks * 28u) << r.blocks << " blocks";
}

INSTANTIATE_TEST_SUITE_P(Orders, PeerDirOrder, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Rising" : "Falling"; });

// Long names split blocks and push the root down after a few puts: the tree the peers read holds
// every name in key order, and ntfs-3g finds them by lookup.
struct LongNameRun {
    // The full length of a file name in characters, five of which are digits; it must therefore
    // not be below 5, or the subtraction that sizes the padding would wrap.
    std::size_t length;
    bool rising;
};

class PeerDirLongNames : public ::testing::TestWithParam<LongNameRun> {};

// The names differ only in their last digits, so comparisons run through the long common prefix.
// At 230 characters an entry takes 16 + 66 + 460 bytes, rounded up to 544, and a 4096-byte block
// holds about seven of them, which makes splits frequent.
TEST_P(PeerDirLongNames, EveryNameStandsInKeyOrderAndIsFound) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfscat", "icat");
    const LongNameRun p = GetParam();
    const std::string img = MakeImage("long.img");
    const int kCount = 200;
    const std::string padding(p.length - 5, 'p');
    // a long name of the directory's own leaves its record little room for the root to grow in
    const std::string dir = "/" + std::string(200, 'l');
    std::uint32_t record = 0;
    std::vector<std::string> expect;
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        record = MakeDirectoryRecord(s, dir.c_str());
        ASSERT_NE(record, 0u);
        for (int i = 0; i < kCount; ++i) {
            // Counting from 10000 keeps the number at five digits, so the names have exactly the
            // requested length and sort by number.
            const std::string n = padding + std::to_string(10000 + (p.rising ? i : kCount - 1 - i));
            ASSERT_EQ(s.WriteFile(dir + "/" + n, "x", VEXL_OPEN_NEW), VEXL_SUCCESS) << n;
            expect.push_back(n);
        }
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    const idxcheck::Report r = CheckIndex(img, record);
    ASSERT_GE(r.depth, 1u);
    std::sort(expect.begin(), expect.end());
    std::vector<std::string> names;
    for (const auto& n : r.names) names.emplace_back(n.begin(), n.end());
    EXPECT_TRUE(names == expect) << names.size() << " names in the tree";
    // Looking names up by path makes ntfs-3g's own code descend the tree, which a sequential walk
    // would not test. Every 23rd name is tried.
    for (std::size_t i = 0; i < expect.size(); i += 23)
        EXPECT_EQ(Out({"ntfscat", img, dir + "/" + expect[i]}), "x") << i;
    // The steps of 23 end at 184, so the last name, at the right edge of the tree, is looked up
    // separately.
    EXPECT_EQ(Out({"ntfscat", img, dir + "/" + expect.back()}), "x");
}

INSTANTIATE_TEST_SUITE_P(Lengths, PeerDirLongNames,
                         ::testing::Values(LongNameRun{80, true}, LongNameRun{80, false}, LongNameRun{230, true},
                                           LongNameRun{230, false}),
                         [](const ::testing::TestParamInfo<LongNameRun>& i) {
                             // Gives instances names such as Rising80, which keeps the four runs
                             // apart in the test output.
                             return std::string(i.param.rising ? "Rising" : "Falling") + std::to_string(i.param.length);
                         });

// Follows DOS names through creation, lookup, listing, deletion and rename, then checks the stored
// entries with the peers. The three long names starting with "Program Files" compete for one short
// form, which is what forces numbered names.
TEST_F(PeerDirWrite, ShortNamesAreMadeUniqueAndGoWithTheirLongNames) {
    const std::string img = MakeImage("dos.img");
    std::uint32_t dirRecord = 0, fileRecord = 0;
    {
        // This mount option is what gives new long names a DOS twin.
        Shell s(img, kNtfsKeepShortNames);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        ASSERT_EQ(s.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
        ASSERT_EQ(s.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d/Program Files"), VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/d/Program Filesx", "x"), VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/d/Program Filesy", "y"), VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/d/readme.txt", "r"), VEXL_SUCCESS);
        FsEntryInfo info{};
        ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/d", &info), VEXL_SUCCESS);
        dirRecord = info.identity;
        ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/d/Program Filesx", &info), VEXL_SUCCESS);
        fileRecord = info.identity;
        // The directory was created first and took the plain form PROGRAMF, so the first file that
        // collides with it gets ~1 and the next one ~2.
        EXPECT_EQ(vexlhost::Utf16To8(std::u16string(info.shortName.wide, info.shortNameLength)), "PROGRA~1");
        // the short name reaches the file as well
        EXPECT_EQ(s.Get("/d/PROGRA~2"), "y");
        // one entry per file in a listing
        VexlHandle f = 0;
        ASSERT_EQ(s.Shell().FindFirst(&f, VEXL_NAME_8BIT, "/d", VEXL_NAME_8BIT, "*"), VEXL_SUCCESS);
        std::vector<std::string> seen;
        // Entries come from FindNext alone, including the first; the loop ends at the first status
        // other than success.
        while (s.Shell().FindNext(f, &info) == VEXL_SUCCESS)
            seen.push_back(vexlkit::EntryName(info) + "|" +
                           vexlhost::Utf16To8(std::u16string(info.shortName.wide, info.shortNameLength)));
        s.Shell().FindClose(&f);
        // Sorted because the listing comes in index order. The separator sorts after the letters x
        // and y, which is why "Program Files" stands behind the two longer names in the expected
        // list.
        std::sort(seen.begin(), seen.end());
        // a name that is its own 8.3 name is stored once and is its own short name
        EXPECT_EQ(seen, (std::vector<std::string>{"Program Filesx|PROGRA~1", "Program Filesy|PROGRA~2",
                                                  "Program Files|PROGRAMF", "readme.txt|readme.txt"}));
        ASSERT_EQ(s.Shell().DeleteFile(VEXL_NAME_8BIT, "/d/Program Filesy"), VEXL_SUCCESS);
        // a renamed long name gets the DOS form of its new name
        ASSERT_EQ(s.Shell().Rename(VEXL_NAME_8BIT, "/d/Program Filesx", "/d/Another Long Name"), VEXL_SUCCESS);
        ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/d/Another Long Name", &info), VEXL_SUCCESS);
        // The first eight characters of the new name without its blanks, in capitals; nothing else
        // uses that form, so no number is added.
        EXPECT_EQ(vexlhost::Utf16To8(std::u16string(info.shortName.wide, info.shortNameLength)), "ANOTHERL");
        // The old short name must vanish with the old long one, or the directory would keep a
        // second way to the file.
        EXPECT_EQ(s.Get("/d/PROGRA~1"), "<missing>");
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    // A rename keeps the file's record, so the number taken before it still leads to the file.
    const std::string istat = Out({"istat", img, std::to_string(fileRecord)});
    EXPECT_NE(istat.find("Another Long Name"), std::string::npos) << istat;
    EXPECT_NE(istat.find("ANOTHERL"), std::string::npos) << istat;
    EXPECT_EQ(istat.find("PROGRA~1"), std::string::npos) << istat;
    // three files, two of them with a separate DOS entry
    const idxcheck::Report r = CheckIndex(img, dirRecord);
    EXPECT_EQ(r.entries, 5u);
    const auto listed = NtfslsTree(img);
    // The plain listing shows the directory under its long name, and the deleted file must be gone
    // from it.
    EXPECT_EQ(listed.count("/d/Program Files"), 1u);
    EXPECT_EQ(listed.count("/d/Program Filesy"), 0u);
}

class PeerDirSecurity : public ::testing::TestWithParam<bool> {};

// A fresh volume of mkntfs, or of our own formatter (empty when vexltool cannot be found).
std::string SecureImage(const std::string& name, bool ours) {
    if (!ours) return MakeImage(name + ".img");
    const std::string tool = vexlkit::BuiltProgram("vexltool");
    if (tool.empty()) return "";
    const std::string img = Scratch() + "/" + name + "-ours.img";
    // The shift makes 64 MiB, the same size as MakeImage's default, so both formatters are tested
    // on volumes of equal size.
    vexlkit::MakeSparseFile(img, std::uint64_t(64) << 20);
    vexlkit::RunProgram({tool, img, "format", "ntfs", "--cluster", "4096"});
    return img;
}

// Stores a changed descriptor on a file and follows its id from the live volume through the audit
// and istat to a second mount. The other files and directories show which ids new entries receive
// when nobody sets a descriptor.
TEST_P(PeerDirSecurity, SecurityDescriptorsGoThroughTheSecureStore) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "istat", "ntfssecaudit");
    const std::string img = SecureImage("secure", GetParam());
    if (img.empty()) GTEST_SKIP() << "vexltool is not part of this build";
    std::uint32_t record = 0, id = 0;
    std::vector<std::uint8_t> descriptor;
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/guarded", "secret"), VEXL_SUCCESS);
        ASSERT_EQ(s.Shell().CreateDirectory(VEXL_NAME_8BIT, "/made"), VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/made/inner.txt", "x"), VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/plain.txt", "y"), VEXL_SUCCESS);
        ASSERT_EQ(s.Shell().CreateDirectory(VEXL_NAME_8BIT, "/made/deeper"), VEXL_SUCCESS);
        auto* vol = static_cast<NtfsVolume*>(s.Shell().Volume());
        // the root keeps its own descriptor; a variant of it with another access mask is new
        NtfsFileRecord* root = NtfsFileRecord::Get(vol, 5);
        // GetSecurity hands over a buffer that the caller must free through the volume's memory
        // service, so its contents are copied into the vector first.
        std::uint8_t* d = nullptr;
        std::uint32_t n = 0;
        ASSERT_EQ(root->GetSecurity(&d, &n), VEXL_SUCCESS);
        NtfsFileRecord::Release(root);
        ASSERT_NE(d, nullptr);
        // A self-relative descriptor has a 20-byte header, and the offset of its DACL stands at
        // 16; a shorter buffer could not be read there.
        ASSERT_GE(n, 20u);
        descriptor.assign(d, d + n);
        s.Memory().Free(d);
        const std::uint32_t dacl = LoadLe32(&descriptor[16]);
        // The ACL header takes 8 bytes and the first ACE has 4 more before its mask, so the mask
        // occupies dacl + 12 to dacl + 15 and must lie within the n bytes.
        ASSERT_LT(dacl + 16, n);
        StoreLe32(&descriptor[dacl + 8 + 4], 0x001200A9);  // the first ACE's mask
        FsEntryInfo info{};
        ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/guarded", &info), VEXL_SUCCESS);
        record = info.identity;
        NtfsFileRecord* r = NtfsFileRecord::Get(vol, record);
        ASSERT_EQ(r->SetSecurity(descriptor.data(), n), VEXL_SUCCESS);
        bool added = false;
        // Asks for the id of bytes that SetSecurity has just stored, so the store has to find the
        // existing entry instead of adding a second one.
        ASSERT_EQ(vol->SecurityIdForDescriptor(descriptor.data(), n, &id, &added), VEXL_SUCCESS);
        EXPECT_FALSE(added);  // the same bytes share their id
        // Ids for stored descriptors start at 256 on NTFS.
        EXPECT_GE(id, 256u);
        EXPECT_EQ(r->SecurityId(), id);
        // Flushed while the record is still held, so that the new id is on disk for istat and the
        // second mount.
        EXPECT_EQ(r->Flush(nullptr, false), VEXL_SUCCESS);
        NtfsFileRecord::Release(r);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    ExpectAuditClean(img);
    // under the root new files and directories name default descriptors appended to $Secure, one per
    // kind; below a directory with a stored descriptor they share the parent's
    const unsigned long dirId = SecurityIdOf(img, "made"), fileId = SecurityIdOf(img, "plain.txt");
    EXPECT_GE(dirId, 256u);
    EXPECT_GE(fileId, 256u);
    // Different ids for a directory and a plain file made under the root show that the two kinds
    // have separate defaults.
    EXPECT_NE(dirId, fileId);
    EXPECT_NE(id, fileId);
    EXPECT_EQ(SecurityIdOf(img, "made/deeper"), dirId);
    // A file inside /made carries the directory's id and not that of /plain.txt, so the parent's
    // descriptor wins over the default for files.
    EXPECT_EQ(SecurityIdOf(img, "made/inner.txt"), dirId);
    const std::string istat = Out({"istat", img, std::to_string(record)});
    EXPECT_NE(istat.find("Security ID: " + std::to_string(id)), std::string::npos) << istat;
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        auto* vol = static_cast<NtfsVolume*>(s.Shell().Volume());
        NtfsSecure store(vol);
        ASSERT_EQ(store.Open(), VEXL_SUCCESS);
        // After a fresh open the next id must lie beyond the one in use, or a later descriptor
        // would be stored under an id that files already refer to.
        EXPECT_GT(store.NextId(), id);
        NtfsFileRecord* r = NtfsFileRecord::Get(vol, record);
        std::uint8_t* d = nullptr;
        std::uint32_t n = 0;
        ASSERT_EQ(r->GetSecurity(&d, &n), VEXL_SUCCESS);
        NtfsFileRecord::Release(r);
        ASSERT_NE(d, nullptr);
        // The descriptor read after remounting must equal the bytes that were set, down to the
        // last one.
        EXPECT_TRUE(std::vector<std::uint8_t>(d, d + n) == descriptor);
        s.Memory().Free(d);
    }
}

INSTANTIATE_TEST_SUITE_P(Formatters, PeerDirSecurity, ::testing::Values(false, true));

// Writes an object id and a reparse point as plain attributes and checks that the volume-wide
// indexes follow, first through the store object, then in the raw index roots. Deleting the file
// must empty both indexes again.
TEST_F(PeerDirWrite, ObjectIdsAndReparsePointsAreIndexedWhereThePeersLook) {
    const std::string img = MakeImage("objid.img");
    std::uint32_t record = 0, objIdRecord = 0, reparseRecord = 0;
    std::uint8_t objectId[64] = {};
    // Only the first 16 of the 64 bytes are the id and form the index key; the remaining 48 stay
    // zero.
    for (int i = 0; i < 16; ++i) objectId[i] = static_cast<std::uint8_t>(0xA0 + i);
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/tagged", "t"), VEXL_SUCCESS);
        auto* vol = static_cast<NtfsVolume*>(s.Shell().Volume());
        NtfsDir* extend = nullptr;
        // Record 11 is $Extend, the system directory that holds $ObjId and $Reparse. Their own
        // record numbers are not fixed, so they are looked up by name.
        ASSERT_EQ(static_cast<NtfsDir*>(vol->Root())->OpenSubdirByRecord(11, &extend), VEXL_SUCCESS);
        ASSERT_EQ(extend->LookupName(u"$ObjId", 6, &objIdRecord), VEXL_SUCCESS);
        ASSERT_EQ(extend->LookupName(u"$Reparse", 8, &reparseRecord), VEXL_SUCCESS);
        delete extend;
        FsEntryInfo info{};
        ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/tagged", &info), VEXL_SUCCESS);
        record = info.identity;
        NtfsFileRecord* r = NtfsFileRecord::Get(vol, record);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        // The reference combines the record number with the sequence number in its upper 16 bits,
        // which is how the index entries name their file.
        const std::uint64_t ref = r->Reference();
        std::uint32_t done = 0;
        ASSERT_EQ(r->WriteAttribute(kAttrObjectId, nullptr, 0, nullptr, 0, objectId, 64, 0, &done), VEXL_SUCCESS);
        // a reparse point of a tag no one interprets: header, then 4 bytes of data
        std::uint8_t reparse[12] = {};
        StoreLe32(reparse, 0x80000123u);
        // The length counts just the data behind the 8-byte header, so 4 of the 12 bytes.
        StoreLe16(reparse + 4, 4);
        StoreLe32(reparse + 8, 0xDEADBEEF);
        ASSERT_EQ(r->WriteAttribute(kAttrReparse, nullptr, 0, nullptr, 0, reparse, 12, 0, &done), VEXL_SUCCESS);
        ASSERT_EQ(r->Flush(nullptr, false), VEXL_SUCCESS);
        NtfsFileRecord::Release(r);
        // writing the values filed them in the stores already
        NtfsObjId ids(vol);
        ASSERT_EQ(ids.Open(objIdRecord), VEXL_SUCCESS);
        bool set = false;
        // Setting the id again for the file that already owns it counts as success, which tells
        // this case from the clash below.
        ASSERT_EQ(ids.Set(objectId, 64, ref, &set), VEXL_SUCCESS);
        EXPECT_TRUE(set);
        // the id is taken: another file cannot have it
        ASSERT_EQ(s.WriteFile("/other", "o"), VEXL_SUCCESS);
        ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/other", &info), VEXL_SUCCESS);
        NtfsFileRecord* o = NtfsFileRecord::Get(vol, info.identity);
        ASSERT_EQ(o->EnsureLoaded(), VEXL_SUCCESS);
        // A clash is no error: the call succeeds and reports through set that the id was not
        // given, so callers must look at both.
        EXPECT_EQ(ids.Set(objectId, 64, o->Reference(), &set), VEXL_SUCCESS);
        EXPECT_FALSE(set);
        NtfsFileRecord::Release(o);
        EXPECT_EQ(ids.Flush(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    const std::string istat = Out({"istat", img, std::to_string(record)});
    EXPECT_NE(istat.find("$OBJECT_ID"), std::string::npos) << istat;
    EXPECT_NE(istat.find("$REPARSE_POINT"), std::string::npos) << istat;
    // the index roots as sleuthkit reads them hold our keys
    const std::string o = Out({"icat", img, std::to_string(objIdRecord) + "-144"});
    // Icat type 144 is 0x90, $INDEX_ROOT; with a single entry the key sits in the root itself and
    // can be searched for there.
    EXPECT_NE(o.find(std::string(reinterpret_cast<const char*>(objectId), 16)), std::string::npos);
    const std::string rr = Out({"icat", img, std::to_string(reparseRecord) + "-144"});
    ASSERT_GE(rr.size(), 32u + 32u);
    // The root starts with 16 bytes of its own, followed by a node header whose first field is the
    // offset of the first entry, counted from that header.
    const std::size_t e = 16 + idxcheck::U32(rr, 16);  // first entry of the root
    EXPECT_EQ(idxcheck::U16(rr, e), 0x1Cu);            // data offset
    // The key follows the 16-byte entry header: 4 bytes of tag, then the 8-byte reference, whose
    // low half is the record number. Header and key together are 28 bytes, the 0x1C above.
    EXPECT_EQ(idxcheck::U32(rr, e + 16), 0x80000123u);
    EXPECT_EQ(idxcheck::U32(rr, e + 20), record);

    // deleting the file takes both entries out with it
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        ASSERT_EQ(s.Shell().DeleteFile(VEXL_NAME_8BIT, "/tagged"), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    const std::string o2 = Out({"icat", img, std::to_string(objIdRecord) + "-144"});
    ASSERT_GE(o2.size(), 32u);
    EXPECT_EQ(o2.find(std::string(reinterpret_cast<const char*>(objectId), 16)), std::string::npos);
    const std::string r2 = Out({"icat", img, std::to_string(reparseRecord) + "-144"});
    ASSERT_GE(r2.size(), 32u);
    // The flags of an entry stand at 12, and bit 2 marks the last one. Finding it on the first
    // entry proves that no key is left in front of it.
    const std::size_t e2 = 16 + idxcheck::U32(r2, 16);
    EXPECT_NE(idxcheck::U16(r2, e2 + 12) & 2u, 0u);  // the only entry left is the end mark
}

// Covers the ways an index entry must disappear while its file lives on: the attribute is
// overwritten with another tag, or deleted. The result is checked in the mounted volume and again
// in the raw index roots.
TEST_F(PeerDirWrite, RemovingAnObjectIdOrReparsePointTakesItsEntryOut) {
    const std::string img = MakeImage("objid2.img");
    std::uint32_t objIdRecord = 0, reparseRecord = 0;
    std::uint8_t objectId[16] = {};
    for (int i = 0; i < 16; ++i) objectId[i] = static_cast<std::uint8_t>(0x51 + i);
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        ASSERT_EQ(s.WriteFile("/f", "f"), VEXL_SUCCESS);
        auto* vol = static_cast<NtfsVolume*>(s.Shell().Volume());
        objIdRecord = vol->ObjIdRecord();
        reparseRecord = vol->ReparseRecord();
        ASSERT_NE(objIdRecord, 0u);
        ASSERT_NE(reparseRecord, 0u);
        FsEntryInfo info{};
        ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/f", &info), VEXL_SUCCESS);
        NtfsFileRecord* r = NtfsFileRecord::Get(vol, info.identity);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        std::uint32_t done = 0;
        std::uint8_t reparse[8] = {};
        // A header without data is enough here, since only the tag and the file reference enter
        // the key.
        StoreLe32(reparse, 0x80000077u);
        ASSERT_EQ(r->WriteAttribute(kAttrObjectId, nullptr, 0, nullptr, 0, objectId, 16, 0, &done), VEXL_SUCCESS);
        ASSERT_EQ(r->WriteAttribute(kAttrReparse, nullptr, 0, nullptr, 0, reparse, 8, 0, &done), VEXL_SUCCESS);
        // a new tag replaces the old key rather than adding a second one
        StoreLe32(reparse, 0x80000078u);
        // Just the four bytes of the tag are written, over the first part of the existing value.
        ASSERT_EQ(r->WriteAttribute(kAttrReparse, nullptr, 0, nullptr, 0, reparse, 4, 0, &done), VEXL_SUCCESS);
        {
            NtfsReparse points(vol);
            ASSERT_EQ(points.Open(reparseRecord), VEXL_SUCCESS);
            // Delete serves as the probe: NOT_FOUND means that the entry for the old tag was
            // already taken out by the write.
            EXPECT_EQ(points.Delete(0x80000077u, r->Reference()), VEXL_ERR_NOT_FOUND);
        }
        ASSERT_EQ(r->DeleteAttribute(kAttrObjectId, nullptr, 0, nullptr), VEXL_SUCCESS);
        ASSERT_EQ(r->DeleteAttribute(kAttrReparse, nullptr, 0, nullptr), VEXL_SUCCESS);
        NtfsReparse points(vol);
        // A new store object is opened after the deletions, so the probe works on the index as it
        // is now and not on what the earlier object had read.
        ASSERT_EQ(points.Open(reparseRecord), VEXL_SUCCESS);
        EXPECT_EQ(points.Delete(0x80000078u, r->Reference()), VEXL_ERR_NOT_FOUND);
        ASSERT_EQ(r->Flush(nullptr, false), VEXL_SUCCESS);
        NtfsFileRecord::Release(r);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    for (const std::uint32_t store : {objIdRecord, reparseRecord}) {
        const std::string root = Out({"icat", img, std::to_string(store) + "-144"});
        ASSERT_GE(root.size(), 32u);
        // The first entry of each root must be the end mark, found by the same offsets as in the
        // test before.
        EXPECT_NE(idxcheck::U16(root, 16 + idxcheck::U32(root, 16) + 12) & 2u, 0u) << store;
    }
}

}  // namespace

namespace {

// The clusters sleuthkit lists for a file's non-resident attributes, as one "highest end".
std::uint64_t IstatHighestEnd(const std::string& istat) {
    // Answers one more than the highest cluster number, so a file whose last cluster is 113 gives
    // 114, and 0 means that no cluster was listed. That is the form in which HighestUsedCluster is
    // compared with it.
    std::uint64_t end = 0;
    std::istringstream in(istat);
    std::string line;
    bool runs = false;
    while (std::getline(in, line)) {
        if (line.rfind("Type: ", 0) == 0) {
            // Rows of numbers count only while they follow a non-resident attribute's heading; the
            // next heading decides anew.
            runs = line.find("Non-Resident") != std::string::npos;
            continue;
        }
        // Cluster rows contain nothing but digits and blanks, which tells them from the other
        // lines of the output.
        if (!runs || line.empty() || line.find_first_not_of("0123456789 ") != std::string::npos) continue;
        std::istringstream nums(line);
        std::uint64_t c = 0;
        // Zeros are passed over because they stand for places without a cluster in a sparse or
        // compressed file.
        while (nums >> c)
            if (c != 0) end = std::max(end, c + 1);
    }
    return end;
}

}  // namespace

// Checks three read-only views of a record against known values while mounted: the attribute list,
// the highest cluster and the raw record dump. The last two are then compared with what sleuthkit
// finds in the image, so they are kept in variables outside the mount's scope.
TEST_F(PeerDirWrite, MaintenanceViewsOfAFileAgreeWithSleuthkit) {
    const std::string img = MakeImage("maint.img");
    std::uint32_t record = 0;
    std::uint64_t highest = 0;
    std::vector<std::uint8_t> raw;
    {
        Shell s(img);
        ASSERT_EQ(s.status, VEXL_SUCCESS);
        // Large enough that the data must lie in clusters, otherwise there would be no highest
        // cluster to compare.
        ASSERT_EQ(s.WriteFile("/f", std::string(300000, 'x')), VEXL_SUCCESS);
        auto* vol = static_cast<NtfsVolume*>(s.Shell().Volume());
        FsEntryInfo info{};
        ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/f", &info), VEXL_SUCCESS);
        record = static_cast<std::uint32_t>(info.identity);
        NtfsFileRecord* r = NtfsFileRecord::Get(vol, record);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        std::uint32_t done = 0;
        ASSERT_EQ(r->WriteAttribute(kAttrData, u"s", 1, nullptr, 0, "stream", 6, 0, &done), VEXL_SUCCESS);
        ASSERT_EQ(r->Flush(nullptr, false), VEXL_SUCCESS);

        // $STANDARD_INFORMATION, $FILE_NAME, $DATA, $DATA:s (the name is short enough for no DOS twin)
        std::uint8_t list[512] = {};
        std::uint32_t size = 0;
        ASSERT_EQ(r->ListAttributes(list, sizeof list, &size), VEXL_SUCCESS);
        // A list record has a fixed part of 40 bytes followed by the name; only the stream has
        // one, a single UTF-16 unit, which makes 162 bytes.
        ASSERT_EQ(size, 4 * 40u + 2);
        std::vector<std::uint32_t> types;
        std::uint32_t at = 0, stream = ~0u;
        // Each record starts with the distance to the next and 0 ends the chain. The starting 1
        // merely lets the loop begin, and the size bound stops a broken chain from running out of
        // the buffer.
        for (std::uint32_t next = 1; next != 0 && at < size; at += next) {
            next = LoadLe32(list + at);
            types.push_back(LoadLe32(list + at + 8));
            // The name length at 4 is in bytes, so 2 identifies the one-character stream.
            if (LoadLe32(list + at + 4) == 2) stream = at;
        }
        EXPECT_EQ(types, (std::vector<std::uint32_t>{0x10, 0x30, 0x80, 0x80}));
        ASSERT_NE(stream, ~0u);
        EXPECT_EQ(LoadLe16(list + stream + 14), 1u);  // kind: a stream
        EXPECT_EQ(LoadLe64(list + stream + 24), 6u);
        EXPECT_EQ(LoadLe16(list + stream + 40), u's');
        // too small for the third record: the full size still, the first two in place
        std::uint8_t small[100] = {};
        // Two records of 40 bytes fit in 100 and a third would need 120. The call still succeeds,
        // so a caller has to compare the returned size with its buffer to notice that the list was
        // cut.
        ASSERT_EQ(r->ListAttributes(small, sizeof small, &size), VEXL_SUCCESS);
        EXPECT_EQ(size, 4 * 40u + 2);
        EXPECT_EQ(LoadLe32(small + 8), 0x10u);
        EXPECT_EQ(LoadLe32(small + 40 + 8), 0x30u);
        EXPECT_EQ(LoadLe32(small + 40), 0u);  // the last record written ends the chain

        ASSERT_EQ(r->HighestUsedCluster(&highest), VEXL_SUCCESS);
        // The dump is a 12-byte header (record number, number of records, record size) and then
        // the records; one byte less must be refused.
        raw.resize(12 + vol->RecordSize());
        ASSERT_EQ(r->GetRawRecords(raw.data(), static_cast<std::uint32_t>(raw.size()) - 1, &size), VEXL_ERR_MORE_DATA);
        ASSERT_EQ(r->GetRawRecords(raw.data(), static_cast<std::uint32_t>(raw.size()), &size), VEXL_SUCCESS);
        EXPECT_EQ(size, raw.size());
        EXPECT_EQ(LoadLe32(raw.data()), record);
        EXPECT_EQ(LoadLe32(raw.data() + 4), 1u);
        EXPECT_EQ(LoadLe32(raw.data() + 8), vol->RecordSize());
        NtfsFileRecord::Release(r);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    const std::string istat = Out({"istat", img, std::to_string(record)});
    // Both values are one past the last cluster, so they can be compared directly.
    EXPECT_EQ(highest, IstatHighestEnd(istat)) << istat;
    EXPECT_GT(highest, 0u);
    // the record on disk, fixups applied, against the dump with them removed
    const std::string mft = Out({"icat", img, "0"});
    // Without the 12-byte header the dump is one record, and the same record lies at record *
    // recSize in the contents of the MFT.
    const std::size_t recSize = raw.size() - 12;
    ASSERT_GE(mft.size(), (record + 1) * recSize);
    const std::string disk = mft.substr(record * recSize, recSize);
    // A record keeps the offset of its update sequence array at 4 and the array's length in words
    // at 6, here taken behind the dump's header.
    const std::uint16_t usaOffset = LoadLe16(raw.data() + 12 + 4), usaCount = LoadLe16(raw.data() + 12 + 6);
    for (std::size_t i = 0; i < recSize; ++i) {
        const bool usa = i >= usaOffset && i < usaOffset + 2u * usaCount;
        const bool sectorTail = i % 512 >= 510;
        // Array and sector tails rightly differ between the two copies: on disk the tails hold the
        // sequence number and the array the words they replaced, while in the dump the words are
        // back in place.
        if (usa || sectorTail) continue;
        ASSERT_EQ(static_cast<std::uint8_t>(disk[i]), raw[12 + i]) << "byte " << i;
    }
    // The tails skipped above are checked on their own: in each sector the low byte at 510 must
    // equal the low byte of the sequence number that starts the array.
    for (std::size_t t = 510; t < recSize; t += 512)
        EXPECT_EQ(static_cast<std::uint8_t>(disk[t]), static_cast<std::uint8_t>(disk[usaOffset])) << t;
}

// Forces a file into extension records by adding streams and checks that both views cover the
// whole set. No outside tool is used, so the volume stays mounted to the end.
TEST_F(PeerDirWrite, MaintenanceViewsCoverAFileSpreadOverSeveralRecords) {
    const std::string img = MakeImage("maint-list.img");
    Shell s(img);
    ASSERT_EQ(s.status, VEXL_SUCCESS);
    ASSERT_EQ(s.WriteFile("/many", "m"), VEXL_SUCCESS);
    auto* vol = static_cast<NtfsVolume*>(s.Shell().Volume());
    FsEntryInfo info{};
    ASSERT_EQ(s.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/many", &info), VEXL_SUCCESS);
    NtfsFileRecord* r = NtfsFileRecord::Get(vol, static_cast<std::uint32_t>(info.identity));
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    // enough resident streams that they no longer fit in one record
    const std::string body(200, 'v');
    // 24 streams of 200 bytes are 4800 bytes of values alone, and one letter each from a to x is
    // enough to name them.
    constexpr int kStreams = 24;
    for (int i = 0; i < kStreams; ++i) {
        const char16_t name[2] = {static_cast<char16_t>(u'a' + i), 0};
        std::uint32_t done = 0;
        ASSERT_EQ(r->WriteAttribute(kAttrData, name, 1, nullptr, 0, body.data(), 200, 0, &done), VEXL_SUCCESS) << i;
    }
    // Flushed before the views are taken, so the file has been laid out over its records by then.
    ASSERT_EQ(r->Flush(nullptr, false), VEXL_SUCCESS);
    std::vector<std::uint8_t> list(4096);
    std::uint32_t size = 0;
    ASSERT_EQ(r->ListAttributes(list.data(), 4096, &size), VEXL_SUCCESS);
    std::vector<std::uint32_t> types;
    for (std::uint32_t at = 0, next = 1; next != 0 && at < size; at += next) {
        next = LoadLe32(list.data() + at);
        types.push_back(LoadLe32(list.data() + at + 8));
    }
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 0x10u);
    EXPECT_EQ(types[1], 0x20u);  // the list follows $STANDARD_INFORMATION
    // The extra one is the unnamed data written at the start.
    EXPECT_EQ(std::count(types.begin(), types.end(), 0x80u), kStreams + 1);
    // Only the streams carry names, one UTF-16 unit each, on top of the 40 bytes per attribute.
    EXPECT_EQ(size, 40u * (types.size()) + 2 * kStreams);

    // Room for 32 records is ample: even if a record held a single stream, 24 of them and the base
    // would fit.
    std::vector<std::uint8_t> raw(12 + 32 * vol->RecordSize());
    ASSERT_EQ(r->GetRawRecords(raw.data(), static_cast<std::uint32_t>(raw.size()), &size), VEXL_SUCCESS) << LoadLe32(raw.data() + 4);
    const std::uint32_t n = LoadLe32(raw.data() + 4);
    ASSERT_GE(n, 2u);
    EXPECT_EQ(size, 12 + n * vol->RecordSize());
    EXPECT_EQ(LoadLe64(raw.data() + 12 + 0x20), 0u);  // the base record first
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint8_t* ext = raw.data() + 12 + i * vol->RecordSize();
        // An extension record names its base at 0x20. The cast drops the upper half, which holds
        // the sequence number, and leaves the record number.
        EXPECT_EQ(static_cast<std::uint32_t>(LoadLe64(ext + 0x20)), info.identity) << i;  // base reference
    }
    // room for the base record only: what fitted is answered
    ASSERT_EQ(r->GetRawRecords(raw.data(), 12 + vol->RecordSize(), &size), VEXL_ERR_MORE_DATA);
    EXPECT_EQ(size, 12 + vol->RecordSize());
    // The header still gives the full number of records although only one was copied, so a caller
    // can work out the buffer it needs.
    EXPECT_EQ(LoadLe32(raw.data() + 4), n);
    NtfsFileRecord::Release(r);
}

// Descriptors of several lengths appended one by one: after each, the store's last entry (and its
// mirror copy, which ends the stream) must read back whole.
TEST_P(PeerDirSecurity, EveryAppendedDescriptorLeavesTheMirrorReadable) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfssecaudit");
    const std::string img = SecureImage("secure-append", GetParam());
    if (img.empty()) GTEST_SKIP() << "vexltool is not part of this build";
    // owner and group S-1-5-32-544, a DACL of `aces` access-allowed ACEs for S-1-1-0 with distinct masks
    auto make = [](std::uint32_t aces, std::uint32_t salt) {
        // Lays the parts out as 20 bytes of header, the ACL, then two SIDs of 16 bytes. With two
        // ACEs the ACL takes 48 bytes, the owner starts at 68 and the whole is 100 bytes long.
        const std::uint32_t acl = 8 + aces * 20, owner = 20 + acl;
        std::vector<std::uint8_t> d(owner + 32, 0);
        d[0] = 1;
        StoreLe16(&d[2], 0x8004);
        StoreLe32(&d[4], owner);
        StoreLe32(&d[8], owner + 16);
        StoreLe32(&d[16], 20);
        d[20] = 2;
        StoreLe16(&d[22], static_cast<std::uint16_t>(acl));
        StoreLe16(&d[24], static_cast<std::uint16_t>(aces));
        for (std::uint32_t i = 0; i < aces; ++i) {
            // The ACEs start at 28, behind the 20-byte header and the 8 bytes of ACL header, and
            // take 20 bytes each: 8 up to the SID and 12 for it.
            std::uint8_t* ace = &d[28 + i * 20];
            StoreLe16(ace + 2, 20);
            // The salt and the index make the masks differ, and with them the descriptors, which
            // the store would otherwise recognise as already present.
            StoreLe32(ace + 4, 0x00120089u + salt + i);
            // Revision, number of sub-authorities and the last byte of the big-endian authority;
            // the single sub-authority stays at the zero the vector was filled with.
            ace[8] = 1;
            ace[9] = 1;
            ace[15] = 1;
        }
        // Owner and group get the same SID, written twice because each has its own offset in the
        // header.
        for (std::uint32_t at : {owner, owner + 16}) {
            d[at] = 1;
            d[at + 1] = 2;
            d[at + 7] = 5;
            StoreLe32(&d[at + 8], 32);
            StoreLe32(&d[at + 12], 544);
        }
        return d;
    };
    // Six rounds add one descriptor each and remount, so the tail of the stream is audited after
    // every single append. The seventh adds 2600 at once to get past a block boundary.
    for (std::uint32_t round = 0; round < 7; ++round) {
        {
            Shell s(img);
            ASSERT_EQ(s.status, VEXL_SUCCESS);
            NtfsSecure store(static_cast<NtfsVolume*>(s.Shell().Volume()));
            ASSERT_EQ(store.Open(), VEXL_SUCCESS);
            // the last round fills the first 256 KB block and goes on in the next pair of blocks
            const std::uint32_t count = round == 6 ? 2600 : 1;
            for (std::uint32_t i = 0; i < count; ++i) {
                // One to three ACEs give lengths of 80, 100 and 120 bytes. With a 20-byte entry
                // header and rounding to 16 they take 112, 128 and 144, on average 128, so 2600 of
                // them need about 332800 bytes and exceed the 262144 of a block.
                const auto d = make(1 + (round + i) % 3, round * 0x10 + i * 0x100);
                std::uint32_t id = 0;
                bool added = false;
                ASSERT_EQ(store.AddDescriptor(d.data(), static_cast<std::uint32_t>(d.size()), &id, &added), VEXL_SUCCESS);
                // A false here would mean that two generated descriptors were equal and nothing
                // was appended.
                EXPECT_TRUE(added);
            }
            EXPECT_EQ(store.Flush(), VEXL_SUCCESS);
        }
        // The audit reports its failures from inside a helper, so the trace adds the round in
        // which they happened.
        SCOPED_TRACE("round " + std::to_string(round));
        ExpectAuditClean(img);
    }
}
