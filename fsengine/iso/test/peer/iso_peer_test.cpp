// Images mastered by genisoimage and xorriso, read by our driver and compared with what pycdlib
// lists and what isoinfo and osirrox extract from the same image: names, sizes, dates and bytes.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vexl/TimeConv.h"
#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"


namespace {

using vexlkit::RunProgram;
using vexlkit::Slurp;

namespace fs = std::filesystem;

using vexlkit::Pattern;

constexpr std::int64_t kMtime = 1400000000;  // 2014-05-13 16:53:20 UTC

// The source tree every image is mastered from.
void MakeTree(const fs::path& root) {
    std::map<std::string, std::size_t> files = {
        {"zero", 0},           {"a2047.bin", 2047},         {"a2048.bin", 2048},
        {"a2049.bin", 2049},   {"big.bin", (3u << 20) + 5}, {"readme.txt", 100},
        {"noext", 10},         {"Mixed Case Name.text", 33}, {"docs/guide.txt", 4097},
        {"docs/empty/.keep", 1}, {"a/b/c/d/e/f/g/h/i/bottom.txt", 6000},
    };
    for (int i = 0; i < 70; ++i) files["many/file" + std::to_string(i) + ".dat"] = std::size_t(i * 37);
    unsigned seed = 1;
    for (const auto& [name, size] : files) {
        fs::path p = root / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << Pattern(size, seed++);
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct utimbuf t = {kMtime, kMtime};
        utime(it->path().c_str(), &t);
    }
}

// A listing: "d PATH" or "f SIZE PATH", the ISO names as our driver names them.
using Listing = std::map<std::string, std::string>;

// pycdlib's records of the primary directory tree (Rock Ridge relocations left as they are recorded),
// their names turned into entry names (version 1 and a trailing dot dropped).
const char kPyLister[] = R"(import sys, pycdlib
iso = pycdlib.PyCdlib()
iso.open(sys.argv[1])
def name(n):
    n = n.decode('latin-1')
    if n.endswith(';1'): n = n[:-2]
    if n.endswith('.'): n = n[:-1]
    return n
def walk(iso_dir, shown):
    for r in iso.list_children(iso_path=iso_dir):
        ident = r.file_identifier()
        if ident in (b'.', b'..'): continue
        full = iso_dir.rstrip('/') + '/' + ident.decode('latin-1')
        path = shown + '/' + name(ident)
        if r.file_flags & 2:
            print('d ' + path)
            walk(full, path)
        else:
            print('f %d %s' % (r.get_data_length(), path))
walk('/', '')
iso.close()
)";

using Mounted = vexlkit::MountedVolume;

// Our listing of the tree below dir, with each entry's write time.
void Walk(Mounted& m, const std::string& dir, Listing* out, std::map<std::string, std::uint64_t>* times,
          int depth = 0) {
    ASSERT_LT(depth, 20);
    std::vector<vexlkit::ListedEntry> entries;
    ASSERT_EQ(m.List(dir, &entries), VEXL_SUCCESS) << dir;
    std::vector<std::string> subdirs;
    for (const auto& e : entries) {
        if (e.name == "." || e.name == "..") continue;
        std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
        if (e.IsDir()) {
            (*out)[path] = "d " + path;
            subdirs.push_back(path);
        } else {
            (*out)[path] = "f " + std::to_string(e.info.size) + " " + path;
        }
        (*times)[path] = e.info.writeTime;
    }
    for (const auto& s : subdirs) Walk(m, s, out, times, depth + 1);
}

std::string Read(Mounted& m, const std::string& path, std::uint32_t chunk) {
    std::string out;
    EXPECT_EQ(m.ReadFile(path, &out, chunk), VEXL_SUCCESS) << path;
    return out;
}

class IsoPeer : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        scratch_ = std::make_unique<vexlkit::TempDir>("vexl-iso-peer");
        if (scratch_->Ok()) {
            work_ = scratch_->Path();
            MakeTree(work_ / "src");
            std::ofstream(work_ / "list.py") << kPyLister;
        }
    }
    static void TearDownTestSuite() {
        scratch_.reset();
        work_.clear();
    }
    static std::unique_ptr<vexlkit::TempDir> scratch_;
    static fs::path work_;
};
std::unique_ptr<vexlkit::TempDir> IsoPeer::scratch_;
fs::path IsoPeer::work_;

// Each mastering: the program and its options before the output and the source.
std::vector<std::string> Mastering(const std::string& kind) {
    if (kind == "genisoimage") return {"genisoimage", "-quiet", "-D"};
    if (kind == "genisoimage_rr_joliet_long") return {"genisoimage", "-quiet", "-D", "-R", "-J", "-l"};
    if (kind == "genisoimage_relaxed") {
        return {"genisoimage", "-quiet", "-D", "-l", "-allow-lowercase", "-allow-multidot", "-relaxed-filenames"};
    }
    if (kind == "xorriso_rr_joliet") return {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J"};
    return {};
}

TEST_P(IsoPeer, ListsAndReadsWhatThePeersSee) {
    const std::string kind = GetParam();
    auto cmd = Mastering(kind);
    for (const char* p : {cmd[0].c_str(), "isoinfo", "osirrox", "/usr/bin/python3"}) {
        if (!vexlkit::HaveProgram(p)) GTEST_SKIP() << p << " missing";
    }
    ASSERT_FALSE(work_.empty());
    const std::string image = (work_ / (kind + ".iso")).string();
    cmd.insert(cmd.end(), {"-o", image, (work_ / "src").string()});
    ASSERT_EQ(RunProgram(cmd), 0) << kind;
    const std::string listFile = (work_ / (kind + ".list")).string();
    if (RunProgram({"/usr/bin/python3", "-c", "import pycdlib"}) != 0) GTEST_SKIP() << "pycdlib missing";
    ASSERT_EQ(RunProgram({"/usr/bin/python3", (work_ / "list.py").string(), image}, listFile), 0);
    Listing want;
    {
        std::istringstream in(Slurp(listFile));
        for (std::string line; std::getline(in, line);) {
            want[line[0] == 'd' ? line.substr(2) : line.substr(line.find(' ', 2) + 1)] = line;
        }
    }
    ASSERT_GT(want.size(), 80u);

    Mounted m;
    ASSERT_EQ(m.MountImage(image, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
    EXPECT_EQ(m.Matched(), VEXL_FS_ISO9660);
    Listing got;
    std::map<std::string, std::uint64_t> times;
    Walk(m, "/", &got, &times);
    EXPECT_EQ(got, want);

    // Dates: every entry was stamped with one moment, recorded in UTC.
    for (const auto& [path, t] : times) {
        if (path.find("RR_MOVED") == std::string::npos) {
            EXPECT_EQ(t, UnixTimeToFileTime(kMtime)) << path;
        }
    }

    // Bytes: osirrox extracts the plain ISO 9660 tree; isoinfo extracts single files by record name.
    const fs::path out = work_ / (kind + ".out");
    ASSERT_EQ(RunProgram({"osirrox", "-read_fs", "ecma119", "-indev", image, "-extract", "/", out.string()}), 0);
    int files = 0;
    for (const auto& [path, line] : got) {
        if (line[0] != 'f') continue;
        ++files;
        const std::string ours = Read(m, path, path.size() % 2 ? 65536 : 3000);
        fs::path extracted = out / path.substr(1);
        if (!fs::exists(extracted)) extracted += ".";  // osirrox keeps a trailing dot that we drop
        ASSERT_TRUE(fs::exists(extracted)) << path;
        EXPECT_TRUE(ours == Slurp(extracted.string())) << kind << " " << path;
    }
    EXPECT_GT(files, 75);
    for (const char* path : {"/A2049.BIN", "/a2049.bin", "/BIG.BIN", "/big.bin", "/ZERO", "/zero"}) {
        if (!got.count(path)) continue;
        const std::string x = (work_ / (kind + ".x")).string();
        if (RunProgram({"isoinfo", "-i", image, "-x", std::string(path) + ";1"}, x) != 0) continue;
        EXPECT_TRUE(Read(m, path, 10000) == Slurp(x)) << kind << " " << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Masterings, IsoPeer,
                         ::testing::Values("genisoimage", "genisoimage_rr_joliet_long", "genisoimage_relaxed",
                                           "xorriso_rr_joliet"));

// A genisoimage image whose record SUB/EVILNAME.TXT;1 is patched to the identifier ../../EVIL.T;1
// (the same length): isoinfo lists the record as it stands; we pass it over and list the rest.
TEST(IsoPeerHostile, IdentifierThatLeavesItsDirectoryIsNotListed) {
    for (const char* p : {"genisoimage", "isoinfo"}) {
        if (!vexlkit::HaveProgram(p)) GTEST_SKIP() << p << " missing";
    }
    vexlkit::TempDir tmp("vexl-iso-hostile");
    ASSERT_TRUE(tmp.Ok());
    const fs::path src = fs::path(tmp.Path()) / "src";
    fs::create_directories(src / "SUB");
    std::ofstream(src / "SUB" / "EVILNAME.TXT") << "evil";
    std::ofstream(src / "SUB" / "OK.TXT") << "fine";
    const std::string image = (fs::path(tmp.Path()) / "hostile.iso").string();
    ASSERT_EQ(RunProgram({"genisoimage", "-quiet", "-o", image, src.string()}), 0);
    std::string bytes = Slurp(image);
    const std::size_t at = bytes.find("EVILNAME.TXT;1");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 14, "../../EVIL.T;1");
    std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
    const std::string listed = (fs::path(tmp.Path()) / "isoinfo.txt").string();
    ASSERT_EQ(RunProgram({"isoinfo", "-l", "-i", image}, listed), 0);
    ASSERT_NE(Slurp(listed).find("../../EVIL.T;1"), std::string::npos);

    Mounted m;
    ASSERT_EQ(m.MountImage(image, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
    Listing got;
    std::map<std::string, std::uint64_t> times;
    Walk(m, "/", &got, &times);
    EXPECT_EQ(got, (Listing{{"/SUB", "d /SUB"}, {"/SUB/OK.TXT", "f 4 /SUB/OK.TXT"}}));
    EXPECT_EQ(Read(m, "/SUB/OK.TXT", 100), "fine");
}

// A file over 4 GiB, which xorriso records in two extents. The image takes 4 GiB of disk and about
// twenty seconds, so it runs on demand: KIT_BIG_IMAGES=1.
TEST(IsoPeerBig, FileOverFourGigabytesFromXorriso) {
    const char* big = std::getenv("KIT_BIG_IMAGES");
    if (big == nullptr || std::string(big) != "1") GTEST_SKIP() << "set KIT_BIG_IMAGES=1 to master a 4 GiB image";
    VEXLKIT_SKIP_WITHOUT("xorriso", "isoinfo");
    vexlkit::TempDir scratch("vexl-iso-big");
    ASSERT_TRUE(scratch.Ok());
    const fs::path src = fs::path(scratch.Path()) / "src";
    fs::create_directories(src);
    const std::uint64_t size = (4ull << 30) + 5000;
    const std::string file = (src / "huge.bin").string();
    ASSERT_TRUE(vexlkit::MakeSparseFile(file, size));
    // Data at the start, around the end of the first extent and at the end; holes read as zeros.
    const std::uint64_t marks[] = {0, 0xFFFFF800ull - 3000, 0xFFFFF800ull + 100, size - 3000};
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        for (std::uint64_t at : marks) {
            f.seekp(std::streamoff(at));
            f << Pattern(3000, 7, at);
        }
    }
    const std::string image = (fs::path(scratch.Path()) / "big.iso").string();
    ASSERT_EQ(RunProgram({"xorriso", "-as", "mkisofs", "-quiet", "-iso-level", "3", "-o", image, src.string()}), 0);
    const auto listing = vexlkit::Run({"isoinfo", "-l", "-i", image});
    std::size_t records = 0;
    for (std::size_t at = listing.out.find("HUGE.BIN;1"); at != std::string::npos;
         at = listing.out.find("HUGE.BIN;1", at + 1)) {
        ++records;
    }
    ASSERT_GE(records, 2u) << listing.out;  // really a file of several extents

    Mounted m;
    ASSERT_EQ(m.MountImage(image, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
    std::vector<vexlkit::ListedEntry> entries;
    ASSERT_EQ(m.List("/", &entries), VEXL_SUCCESS);
    int found = 0;
    for (const auto& e : entries) {
        if (e.name != "HUGE.BIN") continue;
        ++found;
        EXPECT_EQ(e.info.size, size);
    }
    EXPECT_EQ(found, 1);
    FsFile* f = nullptr;
    FsDir* root = m.Shell().Volume()->Root();
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "HUGE.BIN", 8, &f), VEXL_SUCCESS);
    std::vector<char> buf(8192);
    for (std::uint64_t at : marks) {
        std::uint32_t done = 0;
        ASSERT_EQ(f->Read(&at, &done, buf.data(), 3000), VEXL_SUCCESS) << at;
        EXPECT_TRUE(std::string(buf.data(), done) == Pattern(3000, 7, at)) << at;
    }
    // A read across the end of the first extent, and a hole.
    std::uint64_t across = 0xFFFFF800ull - 1000;
    std::uint32_t done = 0;
    ASSERT_EQ(f->Read(&across, &done, buf.data(), 1100), VEXL_SUCCESS);
    ASSERT_EQ(done, 1100u);
    EXPECT_TRUE(std::string(buf.data(), 1000) == Pattern(3000, 7, marks[1]).substr(2000));
    EXPECT_EQ(std::string(buf.data() + 1000, 100), std::string(100, '\0'));
    EXPECT_EQ(root->CloseFile(f), VEXL_SUCCESS);
}

// Names and kinds as pycdlib lists the primary tree, sizes and bytes as osirrox extracts it. We read
// neither Rock Ridge nor Joliet, so every name is the plain ISO 9660 one: Rock Ridge relocations
// show as the RR_MOVED folder and the placeholder records where the mastering tool left them. The
// one difference written down: for a file of several extents pycdlib gives the first extent's
// size (and reads only part of it), osirrox and isoinfo all of them, as we do.
TEST(IsoRealWorld, ListsAndReadsAsThePeersDo) {
    const std::string dir = vexlkit::RealWorldDir("iso");
    if (dir.empty()) GTEST_SKIP() << "no real-world ISO images (shared/realworld/iso)";
    VEXLKIT_SKIP_WITHOUT("osirrox", "/usr/bin/python3");
    if (RunProgram({"/usr/bin/python3", "-c", "import pycdlib"}) != 0) GTEST_SKIP() << "pycdlib missing";
    vexlkit::TempDir scratch("vexl-iso-real");
    ASSERT_TRUE(scratch.Ok());
    const fs::path work = scratch.Path();
    ASSERT_TRUE(vexlkit::WriteHostFile((work / "list.py").string(), kPyLister));
    std::vector<fs::path> images;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".iso") images.push_back(e.path());
    }
    std::sort(images.begin(), images.end());
    ASSERT_FALSE(images.empty());
    int multiExtent = 0;
    for (const auto& image : images) {
        SCOPED_TRACE(image.filename().string());
        const std::string listFile = (work / "list").string();
        ASSERT_EQ(RunProgram({"/usr/bin/python3", (work / "list.py").string(), image.string()}, listFile), 0);
        std::map<std::string, char> want;  // path -> 'd' or 'f'
        {
            std::istringstream in(Slurp(listFile));
            for (std::string line; std::getline(in, line);) {
                want[line[0] == 'd' ? line.substr(2) : line.substr(line.find(' ', 2) + 1)] = line[0];
            }
        }
        const fs::path out = work / image.filename().replace_extension(".out");
        ASSERT_EQ(RunProgram({"osirrox", "-read_fs", "ecma119", "-indev", image.string(), "-extract", "/",
                              out.string()}),
                  0);

        Mounted m;
        ASSERT_EQ(m.MountImage(image.string(), VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
        EXPECT_EQ(m.Matched(), VEXL_FS_ISO9660);
        Listing got;
        std::map<std::string, std::uint64_t> times;
        Walk(m, "/", &got, &times);
        std::map<std::string, char> kinds;
        for (const auto& [path, line] : got) kinds[path] = line[0];
        // A relocation placeholder's plain record is an empty file; pycdlib follows its Rock Ridge link
        // to the directory moved into RR_MOVED and lists that below it.
        for (const auto& [path, kind] : kinds) {
            const std::string leaf = path.substr(path.rfind('/') + 1);
            if (kind != 'f' || want.count(path) == 0 || want[path] != 'd' || want.count("/RR_MOVED/" + leaf) == 0) {
                continue;
            }
            EXPECT_EQ(got[path], "f 0 " + path);
            want[path] = 'f';
            for (auto it = want.lower_bound(path + "/"); it != want.end() && it->first.rfind(path + "/", 0) == 0;) {
                it = want.erase(it);
            }
        }
        EXPECT_EQ(kinds, want);
        for (const auto& [path, line] : got) {
            if (line[0] != 'f') continue;
            fs::path extracted = out / path.substr(1);
            if (!fs::exists(extracted)) extracted += ".";  // osirrox keeps a trailing dot that we drop
            ASSERT_TRUE(fs::exists(extracted)) << path;
            const std::string theirs = Slurp(extracted.string());
            EXPECT_EQ(line, "f " + std::to_string(theirs.size()) + " " + path);
            EXPECT_TRUE(Read(m, path, 3000) == theirs) << path;
            if (path.find("MULTI_EXTENT") != std::string::npos && theirs.size() > 8192) ++multiExtent;
        }
    }
    if (std::any_of(images.begin(), images.end(),
                    [](const fs::path& p) { return p.string().find("multi_extent") != std::string::npos; })) {
        EXPECT_GT(multiExtent, 0);
    }
}

}  // namespace
