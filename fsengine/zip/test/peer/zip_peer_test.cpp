// Archives written by Info-ZIP's zip and by python3's zipfile, mounted by us: the listing and every
// file's bytes must be what unzip -Z1 / unzip -p (or zipfile) give. Damaged archives that unzip -t
// rejects must not read back quietly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zip.h"
#include "vexl/Volume.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;

using Result = vexlkit::RunResult;
using vexlkit::TempDir;

// Runs a peer program in a UTF-8 locale (its errors apart from its output), in a folder when given.
Result Peer(const std::vector<std::string>& args, const std::string& workDir = "", const std::string& outPath = "") {
    vexlkit::RunOptions options;
    options.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    options.workDir = workDir;
    options.outPath = outPath;
    return vexlkit::Run(args, options);
}

std::string Pattern(std::size_t n, unsigned seed, bool text) {
    return text ? vexlkit::PatternText(n, seed) : vexlkit::Pattern(n, seed);
}

void WriteFile(const std::string& path, const std::string& data) { vexlkit::WriteHostFile(path, data); }

using Mounted = vexlkit::MountedVolume;

// The ZIP driver alone over an archive file (no factory table), so that a test reaches its control
// codes; at the end the root is closed and every block of its memory must be freed.
struct ZipOnItsOwn {
    vexlkit::CheckedMemory memory;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    vexlhost::FileDevice device;
    FsVolume* v = nullptr;

    VexlStatus Open(const std::string& archive) {
        const VexlStatus s = device.Open(archive, true);
        if (s != VEXL_SUCCESS) return s;
        v = CreateZipVolume(&memory, &strings, &clock);
        const VexlStatus i = v->Init(&device, 0);
        return i != VEXL_SUCCESS ? i : v->OpenRoot();
    }
    ~ZipOnItsOwn() {
        if (v == nullptr) return;
        EXPECT_EQ(v->CloseRoot(), VEXL_SUCCESS);
        delete v;
        EXPECT_TRUE(memory.AllFreed());
    }
};

// Mounts an archive file read-only through the engine's whole factory table: it must be taken as ZIP.
VexlStatus MountArchive(Mounted& m, const std::string& archive) {
    const VexlStatus st = m.MountImage(archive, VEXL_FS_ALL, 0, true);
    if (st == VEXL_SUCCESS && m.Matched() != VEXL_FS_ZIP) return VEXL_ERR_UNRECOGNIZED_FS;
    return st;
}

// Every path of the mounted tree: files as "path", directories as "path/", each listed once.
std::set<std::string> Paths(Mounted& m) {
    const vexlkit::TreeWalk tree = vexlkit::WalkTree(m.Shell(), "/", 1 << 20);
    std::set<std::string> out;
    for (const auto& f : tree.files) out.insert(f.substr(1));
    for (const auto& d : tree.dirs) out.insert(d.substr(1) + "/");
    EXPECT_EQ(out.size(), tree.files.size() + tree.dirs.size()) << "a path is listed twice";
    return out;
}

// A file read 100,000 bytes at a time: not a multiple of the 64 KB buffers.
VexlStatus Get(Mounted& m, const std::string& path, std::string* out) { return m.ReadFile("/" + path, out, 100000); }

// The directories that entry names imply, and the files, as unzip -Z1 names them.
std::set<std::string> ExpectedPaths(const std::string& names) {
    std::set<std::string> out;
    std::istringstream in(names);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        for (std::size_t p = line.find('/'); p != std::string::npos; p = line.find('/', p + 1)) {
            out.insert(line.substr(0, p + 1));
        }
        if (line.back() != '/') out.insert(line);
    }
    return out;
}

// Lists and reads the archive through the engine and compares with unzip.
void ExpectSameAsUnzip(const std::string& archive) {
    const Result names = Peer({"unzip", "-Z1", archive});
    ASSERT_EQ(names.code, 0);
    const std::set<std::string> expected = ExpectedPaths(names.out);
    Mounted m;
    ASSERT_EQ(MountArchive(m, archive), VEXL_SUCCESS);
    EXPECT_EQ(Paths(m), expected);
    for (const std::string& p : expected) {
        if (p.back() == '/') continue;
        std::string ours;
        ASSERT_EQ(Get(m, p, &ours), VEXL_SUCCESS) << p;
        // unzip takes wildcards in names: escape them.
        std::string escaped;
        for (char c : p) {
            if (c == '[' || c == ']' || c == '*' || c == '?') escaped += '\\';
            escaped += c;
        }
        const Result theirs = Peer({"unzip", "-p", archive, escaped});
        ASSERT_EQ(theirs.code, 0) << p;
        EXPECT_TRUE(ours == theirs.out) << p << ": " << ours.size() << " bytes, unzip " << theirs.out.size();
    }
}

class ZipPeer : public ::testing::Test {
protected:
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("zip", "unzip", "python3");
    }
    // A tree with empty, small, large and compressible files, an empty directory, deep paths and
    // UTF-8 names.
    void MakeTree(const std::string& root) {
        WriteFile(root + "/empty", "");
        WriteFile(root + "/small.txt", "hello\n");
        WriteFile(root + "/big.bin", Pattern(3 << 20, 1, false));
        WriteFile(root + "/text/long.txt", Pattern(1 << 20, 2, true));
        WriteFile(root + "/\xc3\xbcml\xc3\xa4ut/gr\xc3\xbc\xc3\x9f.txt", "utf-8");
        std::string deep = root;
        for (int i = 0; i < 12; ++i) deep += "/level" + std::to_string(i) + "-with-a-rather-long-directory-name";
        WriteFile(deep + "/leaf.txt", Pattern(70000, 3, true));
        fs::create_directories(root + "/void");
    }
    TempDir tmp_;
};

TEST_F(ZipPeer, InfoZipArchivesStoredAndDeflated) {
    MakeTree(tmp_ / "tree");
    for (const char* level : {"-0", "-6", "-9"}) {
        SCOPED_TRACE(level);
        const std::string archive = tmp_ / (std::string("t") + level + ".zip");
        ASSERT_EQ(Peer({"zip", "-q", "-r", level, archive, "."}, tmp_ / "tree").code, 0);
        ExpectSameAsUnzip(archive);
    }
}

TEST_F(ZipPeer, InfoZipWithoutDirectoryEntriesAndForcedZip64) {
    MakeTree(tmp_ / "tree");
    const std::string noDirs = tmp_ / "nodirs.zip";
    ASSERT_EQ(Peer({"zip", "-q", "-r", "-D", noDirs, "."}, tmp_ / "tree").code, 0);
    ExpectSameAsUnzip(noDirs);
    const std::string zip64 = tmp_ / "zip64.zip";
    // zip writes Zip64 fields when it cannot seek its output.
    ASSERT_EQ(Peer({"zip", "-q", "-r", "-fz", "-", "."}, tmp_ / "tree", zip64).code, 0);
    // Zip64 records need version 4.5 to extract.
    ASSERT_NE(Peer({"unzip", "-Zv", zip64}).out.find("required to extract:   4.5"), std::string::npos);
    ExpectSameAsUnzip(zip64);
}

TEST_F(ZipPeer, PythonZipfileArchives) {
    const std::string archive = tmp_ / "py.zip";
    const std::string script = R"(
import sys, zipfile
def data(n, seed):
    x = seed * 2654435761 + 7
    out = bytearray(n)
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out[i] = x >> 24
    return bytes(out)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a/b/c.txt', b'only a file: the directories are implied')
    z.writestr(zipfile.ZipInfo('d/'), b'')
    z.writestr('d/x', b'x' * 100000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('caf\u00e9/\u65e5\u672c.txt', 'unicode'.encode(), compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('stored.bin', data(200000, 4), compress_type=zipfile.ZIP_STORED)
    with z.open('z64.bin', 'w', force_zip64=True) as f:
        f.write(data(150000, 5))
    z.writestr('e', b'')
    z.comment = b'archive comment'
)";
    WriteFile(tmp_ / "make.py", script);
    ASSERT_EQ(Peer({"python3", tmp_ / "make.py", archive}).code, 0);
    ExpectSameAsUnzip(archive);

    // zipfile's own view: sizes and times of every record.
    const std::string info = R"(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    if not i.is_dir():
        print(i.filename, i.file_size, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time)
)";
    WriteFile(tmp_ / "info.py", info);
    const Result r = Peer({"python3", tmp_ / "info.py", archive});
    ASSERT_EQ(r.code, 0);
    Mounted m;
    ASSERT_EQ(MountArchive(m, archive), VEXL_SUCCESS);
    std::istringstream in(r.out);
    std::string name, size, date, time;
    int count = 0;
    while (in >> name >> size >> date >> time) {
        FsEntryInfo e;
        ASSERT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, ("/" + name).c_str(), &e), VEXL_SUCCESS) << name;
        EXPECT_EQ(e.size, std::stoull(size)) << name;
        // Local time as stored: seconds since 1601 back to a calendar date.
        const std::uint64_t unix = e.writeTime / 10000000 - 11644473600ull;
        const time_t t = static_cast<time_t>(unix);
        struct tm tm {};
        gmtime_r(&t, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        EXPECT_EQ(std::string(buf), date + " " + time) << name;
        ++count;
    }
    EXPECT_EQ(count, 6);
}

// Members whose names hold "./", a leading "/" or a doubled "/" are where unzip extracts them, with
// its bytes; members with a ".." component, which unzip extracts after dropping that component, are
// not listed at all (no copy made from our listing can leave its directory).
TEST_F(ZipPeer, NamesThatUnzipNormalisesAndDotDotMembers) {
    const std::string archive = tmp_ / "names.zip";
    WriteFile(tmp_ / "names.py", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for n in ['./e.txt', '/abs.txt', 'a//b.txt', './d/./f.txt', '././/g.txt', 'ok.txt', '../evil.txt', 'x/../y.txt']:
        z.writestr(n, 'member ' + n)
)");
    ASSERT_EQ(Peer({"python3", tmp_ / "names.py", archive}).code, 0);
    const std::string out = tmp_ / "out";
    fs::create_directories(out);
    const Result unzipped = Peer({"unzip", "-qq", "-o", archive}, out);
    ASSERT_LE(unzipped.code, 1) << unzipped.err;  // 1: the warnings about "../"
    std::set<std::string> extracted;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        extracted.insert(fs::relative(e.path(), out).string() + (e.is_directory() ? "/" : ""));
    }
    ASSERT_EQ(extracted, (std::set<std::string>{"a/", "a/b.txt", "abs.txt", "d/", "d/f.txt", "e.txt", "evil.txt", "g.txt",
                                                "ok.txt", "x/", "x/y.txt"}));
    extracted.erase("evil.txt");
    extracted.erase("x/y.txt");
    Mounted m;
    ASSERT_EQ(MountArchive(m, archive), VEXL_SUCCESS);
    EXPECT_EQ(Paths(m), extracted);
    for (const std::string& p : extracted) {
        if (p.back() == '/') continue;
        std::string ours;
        ASSERT_EQ(Get(m, p, &ours), VEXL_SUCCESS) << p;
        EXPECT_EQ(ours, vexlkit::Slurp(out + "/" + p)) << p;
    }
}

// Written to a pipe, zipfile cannot go back to the local headers: sizes follow the data in
// descriptors, Zip64 ones for the members it was told may grow past 4 GiB.
TEST_F(ZipPeer, StreamedArchivesWithDataDescriptors) {
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, 'w', compression=zipfile.ZIP_DEFLATED) as z:
    with z.open('big.txt', 'w', force_zip64=True) as f:
        f.write(b'hello world\n' * 100000)
    with z.open('dir/stored.bin', 'w', force_zip64=True) as f:
        f.write(bytes(range(256)) * 1000)
    with z.open('plain.txt', 'w') as f:
        f.write(b'no zip64 here\n' * 10)
    z.writestr('small.txt', b'x' * 10)
)";
    WriteFile(tmp_ / "stream.py", script);
    const std::string archive = tmp_ / "streamed.zip";
    ASSERT_EQ(Peer({"python3", tmp_ / "stream.py"}, "", archive).code, 0);
    ASSERT_EQ(Peer({"unzip", "-tq", archive}).code, 0);
    ExpectSameAsUnzip(archive);

    // zip reading its input from a pipe into a pipe, and bsdtar's streams with and without Zip64.
    WriteFile(tmp_ / "in/data.bin", Pattern(300000, 9, false));
    WriteFile(tmp_ / "in/a.txt", "hi\n");
    vexlkit::RunOptions piped;
    piped.inputPath = tmp_ / "in/data.bin";
    piped.outPath = tmp_ / "zip-pipe.zip";
    ASSERT_EQ(vexlkit::Run({"zip", "-q", "-fz", "-", "-"}, piped).code, 0);
    ExpectSameAsUnzip(tmp_ / "zip-pipe.zip");
    {
        // The same behind bytes that are not the archive's: the Zip64 end record is not where its
        // locator says. unzip warns and reads it, zipfile reads it; so do we.
        const std::string junk = tmp_ / "junk-zip64.zip";
        WriteFile(junk, "Leading junk.\n" + vexlkit::Slurp(tmp_ / "zip-pipe.zip"));
        const Result theirs = Peer({"unzip", "-p", junk, "-"});
        EXPECT_TRUE(theirs.out == Pattern(300000, 9, false));
        Mounted m;
        ASSERT_EQ(MountArchive(m, junk), VEXL_SUCCESS);
        EXPECT_EQ(Paths(m), (std::set<std::string>{"-"}));
        std::string ours;
        ASSERT_EQ(Get(m, "-", &ours), VEXL_SUCCESS);
        EXPECT_TRUE(ours == theirs.out);
    }
    if (!vexlkit::HaveProgram("bsdtar")) GTEST_SKIP() << "bsdtar missing";
    for (const char* options : {"zip:compression=deflate", "zip:zip64"}) {
        SCOPED_TRACE(options);
        const std::string out = tmp_ / (std::string("bsdtar-") + (options[4] == 'z' ? "64" : "32") + ".zip");
        ASSERT_EQ(Peer({"bsdtar", "--format", "zip", "--options", options, "-cf", "-", "a.txt", "data.bin"}, tmp_ / "in", out).code,
                  0);
        ExpectSameAsUnzip(out);
    }
}

TEST_F(ZipPeer, EncryptedEntriesReadWithThePassword) {
    WriteFile(tmp_ / "p/secret.txt", Pattern(200000, 6, true));
    WriteFile(tmp_ / "p/raw.bin", Pattern(1000, 7, false));
    const std::string archive = tmp_ / "enc.zip";
    ASSERT_EQ(Peer({"zip", "-q", "-P", "pass word", archive, "secret.txt", "raw.bin"}, tmp_ / "p").code, 0);
    // The -0 member is stored encrypted: both methods.
    ASSERT_EQ(Peer({"zip", "-q", "-0", "-P", "pass word", archive, "raw.bin"}, tmp_ / "p").code, 0);

    ZipOnItsOwn zip;
    ASSERT_EQ(zip.Open(archive), VEXL_SUCCESS);
    FsVolume* v = zip.v;
    for (const char* name : {"secret.txt", "raw.bin"}) {
        SCOPED_TRACE(name);
        const Result theirs = Peer({"unzip", "-P", "pass word", "-p", archive, name});
        ASSERT_EQ(theirs.code, 0);
        FsFile* f = nullptr;
        ASSERT_EQ(v->Root()->OpenFile(VEXL_NAME_8BIT, name, static_cast<std::uint32_t>(strlen(name)), &f),
                  VEXL_SUCCESS);
        std::string buf(theirs.out.size() + 10, '\0');
        std::uint64_t pos = 0;
        std::uint32_t done = 0;
        EXPECT_EQ(f->Read(&pos, &done, buf.data(), 10), VEXL_ERR_BAD_ENTRY);
        const char wrong[] = "pass-word";
        ASSERT_EQ(v->IoControl(Vexl::CtlSetPassword, wrong, sizeof wrong, nullptr, 0, nullptr), VEXL_SUCCESS);
        EXPECT_NE(f->Read(&pos, &done, buf.data(), 10), VEXL_SUCCESS);
        const char right[] = "pass word";
        ASSERT_EQ(v->IoControl(Vexl::CtlSetPassword, right, sizeof right, nullptr, 0, nullptr), VEXL_SUCCESS);
        ASSERT_EQ(f->Read(&pos, &done, buf.data(), static_cast<std::uint32_t>(buf.size())), VEXL_SUCCESS);
        buf.resize(done);
        EXPECT_TRUE(buf == theirs.out);
    }
}

// A new password (or none) applies to the data read after it, also of a file already being read: an
// open stream does not keep decoding with the old key.
TEST_F(ZipPeer, APasswordChangeRestartsAnOpenEncryptedFile) {
    WriteFile(tmp_ / "q/secret.txt", Pattern(300000, 8, true));
    const std::string archive = tmp_ / "enc2.zip";
    ASSERT_EQ(Peer({"zip", "-q", "-P", "right", archive, "secret.txt"}, tmp_ / "q").code, 0);
    ZipOnItsOwn zip;
    ASSERT_EQ(zip.Open(archive), VEXL_SUCCESS);
    FsVolume* v = zip.v;
    FsFile* f = nullptr;
    ASSERT_EQ(v->Root()->OpenFile(VEXL_NAME_8BIT, "secret.txt", 10, &f), VEXL_SUCCESS);
    const char right[] = "right";
    ASSERT_EQ(v->IoControl(Vexl::CtlSetPassword, right, sizeof right, nullptr, 0, nullptr), VEXL_SUCCESS);
    std::string buf(1000, '\0');
    std::uint64_t pos = 0;
    std::uint32_t done = 0;
    ASSERT_EQ(f->Read(&pos, &done, buf.data(), 1000), VEXL_SUCCESS);
    EXPECT_EQ(done, 1000u);
    // forgotten: the rest of the file cannot be read any more
    ASSERT_EQ(v->IoControl(Vexl::CtlSetPassword, nullptr, 0, nullptr, 0, nullptr), VEXL_SUCCESS);
    pos = 200000;
    EXPECT_EQ(f->Read(&pos, &done, buf.data(), 1000), VEXL_ERR_BAD_ENTRY);
    ASSERT_EQ(v->IoControl(Vexl::CtlSetPassword, right, sizeof right, nullptr, 0, nullptr), VEXL_SUCCESS);
    ASSERT_EQ(f->Read(&pos, &done, buf.data(), 1000), VEXL_SUCCESS);
    EXPECT_TRUE(buf.substr(0, done) == Pattern(300000, 8, true).substr(200000, 1000));
}

// Damage that unzip -t reports must give an error here too, never different bytes; headers that
// disagree are refused here even where unzip reads on.
TEST_F(ZipPeer, DamageThatUnzipRejectsIsAnErrorHere) {
    WriteFile(tmp_ / "d/data.txt", Pattern(300000, 8, true));
    const std::string good = tmp_ / "good.zip";
    ASSERT_EQ(Peer({"zip", "-q", good, "data.txt"}, tmp_ / "d").code, 0);
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string expected = Pattern(300000, 8, true);
    // Offsets inside the compressed data, the local header and the central directory.
    const std::size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    for (std::size_t at : {std::size_t{20}, std::size_t{45}, std::size_t{200}, bytes.size() / 2, central - 10,
                           central + 16, central + 22, central + 42}) {
        SCOPED_TRACE(at);
        std::string bad = bytes;
        bad[at] = static_cast<char>(bad[at] ^ 0x24);
        const std::string path = tmp_ / "bad.zip";
        WriteFile(path, bad);
        const bool unzipOk = Peer({"unzip", "-tq", path}).code == 0;
        Mounted m;
        const VexlStatus mounted = MountArchive(m, path);
        std::string ours;
        const VexlStatus read = mounted == VEXL_SUCCESS ? Get(m, "data.txt", &ours) : mounted;
        if (read == VEXL_SUCCESS) {
            EXPECT_TRUE(ours == expected) << "different bytes read without an error";
            EXPECT_TRUE(unzipOk) << "unzip -t finds a fault that we read past";
        } else if (unzipOk) {
            // unzip trusts the local header where the central directory disagrees with it; we refuse
            // an entry whose two headers disagree.
            EXPECT_EQ(read, VEXL_ERR_BAD_ZIP) << VexlStatusName(read);
        }
    }
}

// Each member as the peers read it: one line "index<TAB>name in hex<TAB>size<TAB>data file or '-'",
// the member's bytes in the data folder when zipfile reads its method. The name is zipfile's (its
// UTF-8 flag, else code page 437) unless the member carries an Info-ZIP Unicode path field or its
// stored name is UTF-8 with non-ASCII characters: then unzip's (the field, or the bytes as they are),
// which is how we read them ("unzip" in the line's fifth column).
const char kZipLister[] = R"(import sys, os, zipfile, struct
z = zipfile.ZipFile(sys.argv[1])
for n, i in enumerate(z.infolist()):
    raw = i.filename.encode('utf-8') if i.flag_bits & 0x800 else i.orig_filename.encode('cp437')
    extra, unicode_path = i.extra, False
    while len(extra) >= 4:
        kind, size = struct.unpack('<HH', extra[:4])
        if kind == 0x7075: unicode_path = True
        extra = extra[4 + size:]
    try:
        raw.decode('utf-8'); utf8 = True
    except UnicodeDecodeError:
        utf8 = False
    source = 'unzip' if not i.flag_bits & 0x800 and (unicode_path or (utf8 and max(raw, default=0) >= 0x80)) else 'zipfile'
    data = '-'
    try:
        with open(os.path.join(sys.argv[2], str(n)), 'wb') as f: f.write(z.read(i))
        data = str(n)
    except NotImplementedError:
        pass
    print('%d\t%s\t%d\t%s\t%s' % (n, i.filename.encode('utf-8').hex(), i.file_size, data, source))
)";

std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Every archive of the shared real-world folder lists and reads as zipfile and unzip read it. Written
// down: "./" and empty segments ("/" leading or doubled) are dropped as unzip does; members whose path
// holds a ".." component, or ends in ".", are not listed; of two members with one path the first is the
// one found; members of methods other than stored and deflate list with their size and answer
// VEXL_ERR_UNSUPPORTED when read (zipfile reads lzma, we do not).
TEST(ZipRealWorld, ListsAndReadsAsThePeersDo) {
    const std::string dir = vexlkit::RealWorldDir("zip");
    if (dir.empty()) GTEST_SKIP() << "no real-world archives (shared/realworld/zip)";
    VEXLKIT_SKIP_WITHOUT("unzip", "python3");
    TempDir tmp;
    ASSERT_TRUE(tmp.Ok());
    WriteFile(tmp / "list.py", kZipLister);
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".zip") archives.push_back(e.path());
    }
    std::sort(archives.begin(), archives.end());
    ASSERT_FALSE(archives.empty());
    for (const auto& archive : archives) {
        SCOPED_TRACE(archive.filename().string());
        const std::string data = tmp / archive.stem().string();
        fs::create_directories(data);
        const Result listed = Peer({"python3", tmp / "list.py", archive.string(), data});
        ASSERT_EQ(listed.code, 0) << listed.err;
        const Result unzipNames = Peer({"unzip", "-Z1", archive.string()});
        std::vector<std::string> unzipLines;
        {
            std::istringstream in(unzipNames.out);
            for (std::string line; std::getline(in, line);) unzipLines.push_back(line);
        }
        std::set<std::string> expected;
        std::map<std::string, std::pair<std::uint64_t, std::string>> files;  // path -> size, data file
        std::istringstream in(listed.out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::size_t index = 0;
            std::string hex, dataFile, source;
            std::uint64_t size = 0;
            fields >> index >> hex >> size >> dataFile >> source;
            std::string name = FromHex(hex);
            if (source == "unzip") {
                ASSERT_LT(index, unzipLines.size());
                name = unzipLines[index];
            }
            std::string kept;
            bool bad = false;
            for (std::size_t from = 0; from <= name.size();) {
                std::size_t to = name.find('/', from);
                const bool last = to == std::string::npos;
                if (last) to = name.size();
                const std::string part = name.substr(from, to - from);
                if (part == ".." || (last && part == ".")) bad = true;
                if (last) kept += part;
                else if (!part.empty() && part != ".") kept += part + "/";
                from = to + 1;
            }
            name = kept;
            if (bad || name.empty()) continue;
            for (std::size_t p = name.find('/'); p != std::string::npos; p = name.find('/', p + 1)) {
                expected.insert(name.substr(0, p + 1));
            }
            if (name.back() == '/' || expected.count(name + "/") != 0 || files.count(name) != 0) continue;
            expected.insert(name);
            files[name] = {size, dataFile};
        }
        Mounted m;
        ASSERT_EQ(MountArchive(m, archive.string()), VEXL_SUCCESS);
        EXPECT_EQ(Paths(m), expected);
        for (const auto& [path, what] : files) {
            FsEntryInfo info;
            ASSERT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, ("/" + path).c_str(), &info), VEXL_SUCCESS) << path;
            EXPECT_EQ(info.size, what.first) << path;
            std::string ours;
            const VexlStatus st = Get(m, path, &ours);
            if (what.second == "-") {
                EXPECT_EQ(st, VEXL_ERR_UNSUPPORTED) << path << " " << VexlStatusName(st);
                continue;
            }
            if (st == VEXL_ERR_UNSUPPORTED) continue;  // zipfile reads lzma and bzip2; we do not
            ASSERT_EQ(st, VEXL_SUCCESS) << path << " " << VexlStatusName(st);
            EXPECT_TRUE(ours == vexlkit::Slurp(data + "/" + what.second)) << path;
        }
    }
}

}  // namespace
