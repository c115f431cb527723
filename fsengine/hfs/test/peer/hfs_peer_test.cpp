// The HFS+ driver against the peers: volumes written by macOS, xorriso's HFS+ trees, and what we write,
// compared with 7-Zip, sleuthkit (fls/icat) and the Linux kernel's hfsplus driver (tools/kjudge, one
// boot for the whole batch).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hfs.h"
#include "hfs_check.h"
#include "hfs_fixtures.h"
#include "hfs_recording.h"
#include "hfsgen.h"
#include "vexl/Volume.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;
using Mounted = vexlkit::MountedVolume;


// One entry as every judge can give it: kind, size and the bytes' SHA-256 ("-" for folders).
struct Entry {
    char kind = 'f';
    std::uint64_t size = 0;
    std::string hash;
    std::uint32_t links = 1;
};
using Tree = std::map<std::string, Entry>;

bool HasControl(const std::string& path) {
    return std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }) ||
           path.find("HFS+ Private Data") != std::string::npos;
}

// A path in the stored (decomposed) form that 7-Zip and sleuthkit show.
std::string StoredPath(const std::string& path) {
    const std::u16string wide = vexlhost::Utf8To16(path);
    std::u16string out(wide.size() * 4 + 4, u'\0');
    std::uint32_t n = 0;
    Vexl::hfs::HfsDecomposeName(wide.data(), static_cast<std::uint32_t>(wide.size()), out.data(), &n,
                                static_cast<std::uint32_t>(out.size()));
    out.resize(n);
    for (auto& c : out) {
        if (c == u':') c = u'/';  // the separator stays a separator
    }
    return vexlhost::Utf16To8(out);
}

// SHA-256 of files, one sha256sum run for all.
std::vector<std::string> Hashes(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    if (paths.empty()) return out;
    std::vector<std::string> args = {"sha256sum", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    const vexlkit::RunResult r = vexlkit::Run(args);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(0, 64));
    return out;
}

// Our view of a mounted volume, bytes hashed through files in scratch.
Tree OurTree(VexlVolume& shell, const std::string& scratch) {
    Tree tree;
    const vexlkit::TreeWalk walk = vexlkit::WalkTree(shell, "/", 100000);
    for (const auto& d : walk.dirs) {
        if (!HasControl(d)) tree[d] = Entry{'d', 0, "-"};
    }
    std::vector<std::string> files;
    std::vector<std::string> names;
    for (const auto& f : walk.files) {
        if (HasControl(f)) continue;
        std::string bytes;
        EXPECT_EQ(vexlkit::ReadWhole(shell, f, &bytes), VEXL_SUCCESS) << f;
        FsEntryInfo info;
        EXPECT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, f.c_str(), &info), VEXL_SUCCESS) << f;
        tree[f] = Entry{'f', bytes.size(), "", info.links};
        const std::string host = scratch + "/" + std::to_string(files.size());
        EXPECT_TRUE(vexlkit::WriteHostFile(host, bytes));
        files.push_back(host);
        names.push_back(f);
    }
    const auto hashes = Hashes(files);
    for (std::size_t i = 0; i < names.size() && i < hashes.size(); ++i) tree[names[i]].hash = hashes[i];
    return tree;
}

// A host folder as a tree.
Tree HostTree(const std::string& dir) {
    Tree tree;
    std::vector<std::string> files;
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = "/" + fs::relative(e.path(), dir).string();
        if (e.is_directory()) {
            tree[rel] = Entry{'d', 0, "-"};
        } else if (e.is_regular_file()) {
            tree[rel] = Entry{'f', e.file_size(), ""};
            files.push_back(e.path().string());
            names.push_back(rel);
        }
    }
    const auto hashes = Hashes(files);
    for (std::size_t i = 0; i < names.size() && i < hashes.size(); ++i) tree[names[i]].hash = hashes[i];
    return tree;
}

// The kernel's listing (tools/kjudge): path, kind, size, mode, links, inode, uid, gid, sha256, target.
Tree KernelTree(const std::string& listing) {
    Tree tree;
    std::istringstream in(vexlkit::Slurp(listing));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string field;
        std::istringstream l(line);
        while (std::getline(l, field, '\t')) f.push_back(field);
        if (f.size() < 10 || line.find('\\') != std::string::npos || HasControl(f[0])) continue;
        Entry e;
        e.kind = f[1] == "d" ? 'd' : (f[1] == "l" ? 'l' : 'f');
        e.size = e.kind == 'd' ? 0 : std::stoull(f[2]);
        e.hash = e.kind == 'd' ? "-" : f[8];
        e.links = e.kind == 'd' ? 1 : static_cast<std::uint32_t>(std::stoul(f[4]));
        if (e.kind == 'l') e.hash = f[9];  // the link's target, which is the data fork's bytes
        tree[f[0]] = e;
    }
    return tree;
}

void ExpectSameTrees(const Tree& ours, const Tree& theirs, const std::string& what) {
    for (const auto& [path, e] : theirs) {
        auto it = ours.find(path);
        if (it == ours.end()) {
            ADD_FAILURE() << what << ": " << path << " is missing from our listing";
            continue;
        }
        EXPECT_EQ(it->second.kind == 'd', e.kind == 'd') << what << ": " << path;
        EXPECT_EQ(it->second.size, e.size) << what << ": " << path;
        if (e.kind == 'f') {
            EXPECT_EQ(it->second.hash, e.hash) << what << ": " << path;
        }
        if (e.kind == 'f' && e.links > 1) {
            EXPECT_EQ(it->second.links, e.links) << what << ": " << path;
        }
    }
    for (const auto& [path, e] : ours) {
        if (theirs.count(path) == 0) ADD_FAILURE() << what << ": " << path << " is only in our listing";
    }
}

// The byte offset of the HFS+ volume inside an image xorriso mastered (0 when none).
std::uint64_t HfsOffset(const std::string& image, std::uint64_t* bytes) {
    const std::string d = vexlkit::Slurp(image);
    for (std::size_t at = 0; at + 1024 + 512 <= d.size(); at += 512) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(d.data() + at + 1024);
        if (p[0] == 'H' && p[1] == '+' && p[2] == 0 && p[3] == 4) {
            *bytes = static_cast<std::uint64_t>(hfscheck::B32(p + 40)) * hfscheck::B32(p + 44);
            return at;
        }
    }
    return 0;
}

// fls's names and sleuthkit's bytes (icat by CNID) for every file of our listing.
void ExpectSleuthkitAgrees(const std::string& image, VexlVolume& shell, const Tree& ours, const std::string& scratch) {
    const vexlkit::RunResult fls = vexlkit::Run({"fls", "-r", "-p", "-f", "hfs", image});
    ASSERT_EQ(fls.code, 0) << fls.err;
    std::map<std::string, std::string> inodes;  // path -> inode
    std::istringstream in(fls.out);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        const auto colon = line.find(':');
        if (tab == std::string::npos || colon == std::string::npos) continue;
        const std::string kind = line.substr(0, 3);
        const std::string path = "/" + line.substr(tab + 1);
        const std::string inode = line.substr(4, colon - 4);
        if (kind == "r/r" || kind == "d/d" || kind == "l/l") inodes[path] = inode;
    }
    std::size_t sampled = 0;
    for (const auto& [path, e] : ours) {
        auto it = inodes.find(StoredPath(path));
        if (it == inodes.end()) {
            ADD_FAILURE() << "fls does not list " << path;
            continue;
        }
        // Bytes of every file outside /many and of a sample inside it (one icat run each).
        if (e.kind != 'f' || (path.rfind("/many/", 0) == 0 && sampled++ % 25 != 0)) continue;
        FsEntryInfo info;
        ASSERT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &info), VEXL_SUCCESS);
        const std::string out = scratch + "/icat.bin";
        vexlkit::RunProgram({"icat", "-f", "hfs", image, it->second}, out);
        EXPECT_EQ(Hashes({out}).front(), e.hash) << "icat " << path;
    }
}

// 7-Zip's listing: paths below the label with their sizes.
void ExpectSevenZipAgrees(const std::string& image, const Tree& ours) {
    const vexlkit::RunResult r = vexlkit::Run({"7zz", "l", "-slt", image});
    ASSERT_EQ(r.code, 0) << r.out;
    std::map<std::string, std::uint64_t> sizes;
    std::istringstream in(r.out);
    std::string line;
    std::string path;
    while (std::getline(in, line)) {
        if (line.rfind("Path = ", 0) == 0) {
            path = line.substr(7);
            const auto slash = path.find('/');
            path = slash == std::string::npos ? "" : path.substr(slash);
        } else if (line.rfind("Size = ", 0) == 0 && !path.empty() && line.size() > 7) {
            sizes[path] = std::stoull(line.substr(7));
        }
    }
    for (const auto& [p, e] : ours) {
        if (e.kind != 'f') continue;
        auto it = sizes.find(StoredPath(p));
        if (it == sizes.end()) {
            ADD_FAILURE() << "7-Zip does not list " << p;
            continue;
        }
        EXPECT_EQ(it->second, e.size) << p;
    }
}

// 7-Zip's extraction (into out, below the label's folder), byte for byte.
void ExpectSevenZipExtracts(const std::string& image, const std::string& label, const Tree& ours,
                            const std::string& out) {
    ASSERT_EQ(vexlkit::RunProgram({"7zz", "x", "-y", "-o" + out, image}), 0);
    Tree extracted;
    for (const auto& [path, e] : HostTree(out + "/" + label)) {
        if (!HasControl(path)) extracted[path] = e;
    }
    Tree stored;
    for (const auto& [path, e] : ours) stored[StoredPath(path)] = e;
    ExpectSameTrees(stored, extracted, "7-Zip");
}

// The macOS volumes: the bare one as it is, the disk images unpacked by dmg2img (their Apple_HFS
// partition, found in dmg2img's partition list).
std::vector<std::string> RealWorldVolumes(const std::string& scratch, std::string* skipped) {
    std::vector<std::string> out;
    const std::string dir = vexlkit::RealWorldDir("hfs");
    if (fs::exists(dir + "/dfvfs-hfsplus.raw")) out.push_back(dir + "/dfvfs-hfsplus.raw");
    else *skipped += "dfvfs-hfsplus.raw absent; ";
    for (const char* name : {"hdimac-test-disk-image-hfsp.dmg", "hdimac-test-disk-image-hfsp-j.dmg"}) {
        const std::string dmg = dir + "/" + name;
        if (!fs::exists(dmg)) {
            *skipped += std::string(name) + " absent; ";
            continue;
        }
        if (!vexlkit::HaveProgram("dmg2img")) {
            *skipped += "dmg2img missing; ";
            continue;
        }
        const vexlkit::RunResult list = vexlkit::Run({"dmg2img", "-l", dmg});
        std::istringstream in(list.out);
        std::string line;
        std::string part;
        while (std::getline(in, line)) {
            if (line.find("Apple_HFS") != std::string::npos && line.rfind("partition ", 0) == 0) {
                part = line.substr(10, line.find(':') - 10);
            }
        }
        if (part.empty()) {
            ADD_FAILURE() << name << ": no Apple_HFS partition in " << list.out;
            continue;
        }
        const std::string volume = scratch + "/" + name + ".hfs";
        EXPECT_EQ(vexlkit::RunProgram({"dmg2img", "-p", part, "-i", dmg, "-o", volume}), 0);
        if (fs::exists(volume)) out.push_back(volume);
    }
    return out;
}

}  // namespace

namespace {

// A host tree of the shapes the judges should agree on: accents, Hangul, Greek, case variants in two
// folders, a decomposed name, a file of many blocks, and enough names for a catalog of several levels.
void MakeHostTree(const std::string& dir, int manyNames) {
    vexlkit::WriteHostFile(dir + "/one.txt", "one");
    vexlkit::WriteHostFile(dir + "/caf\u00e9.txt", "accent");
    vexlkit::WriteHostFile(dir + "/\ud55c\uad6d\uc5b4.txt", "hangul");
    vexlkit::WriteHostFile(dir + "/\u03a9\u03bc\u03ad\u03b3\u03b1.txt", "greek");
    vexlkit::WriteHostFile(dir + "/Case.txt", "upper");
    vexlkit::WriteHostFile(dir + "/sub/case.txt", "lower");
    vexlkit::WriteHostFile(dir + "/sub/deeper/pattern.bin", vexlkit::Pattern(200000, 5));
    vexlkit::WriteHostFile(dir + "/sub/empty.txt", "");
    fs::create_directories(dir + "/sub/empty-folder");
    for (int i = 0; i < manyNames; ++i) {
        vexlkit::WriteHostFile(dir + "/many/name-" + std::to_string(i) + "-" + std::string(i % 40, 'x') + ".txt",
                               std::to_string(i));
    }
}

// Writes a host tree into a mounted volume through the shell.
void WriteTree(Mounted& m, const std::string& dir) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
        const std::string rel = "/" + fs::relative(p, dir).string();
        if (fs::is_directory(p)) {
            ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, rel.c_str()), VEXL_SUCCESS) << rel;
        } else {
            ASSERT_EQ(m.WriteFile(rel, vexlkit::Slurp(p.string())), VEXL_SUCCESS) << rel;
        }
    }
}

// Our scripted mix on a fresh volume, done to the host copy as well: the tree, then deletes, a move and
// a rewrite.
void ScriptedMix(Mounted& m, const std::string& host) {
    WriteTree(m, host);
    for (int i = 0; i < 300; i += 3) {
        const std::string rel = "/many/name-" + std::to_string(i) + "-" + std::string(i % 40, 'x') + ".txt";
        ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, rel.c_str()), VEXL_SUCCESS) << rel;
        fs::remove(host + rel);
    }
    ASSERT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/one.txt", "/sub/moved.txt"), VEXL_SUCCESS);
    fs::rename(host + "/one.txt", host + "/sub/moved.txt");
    const std::string rewritten = vexlkit::Pattern(70000, 9);
    ASSERT_EQ(m.WriteFile("/sub/deeper/pattern.bin", rewritten), VEXL_SUCCESS);
    vexlkit::WriteHostFile(host + "/sub/deeper/pattern.bin", rewritten);
}

std::vector<std::uint8_t> BlankVolume(bool hfsx, bool journal) {
    hfsgen::Options o;
    o.bytes = 64u << 20;
    o.hfsx = hfsx;
    o.journal = journal;
    o.label = hfsx ? "Written HFSX" : "Written";
    return hfsgen::MakeVolume(o);
}

std::string MakeBlank(const std::string& path, bool hfsx, bool journal) {
    const auto v = BlankVolume(hfsx, journal);
    EXPECT_TRUE(vexlkit::WriteHostFile(path, std::string(v.begin(), v.end())));
    return path;
}

// Our scripted mix on a blank volume in memory (no device sync after every file), saved to path.
void WriteVolume(const std::string& path, bool hfsx, bool journal, const std::string& host) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(BlankVolume(hfsx, journal), VEXL_FS_HFS), VEXL_SUCCESS);
    ScriptedMix(m, host);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    const auto& bytes = m.OwnMemoryDevice()->Bytes();
    ASSERT_TRUE(vexlkit::WriteHostFile(path, std::string(bytes.begin(), bytes.end())));
}

// ---------------------------------------------------------------- resource forks

constexpr char kRsrc[] = "com.apple.ResourceFork";
constexpr std::uint32_t kRsrcLength = sizeof(kRsrc) - 1;

// Opens a file by its path through the folder objects; the folders are closed by CloseOpened.
FsFile* OpenByPath(FsDir* root, const std::string& path, std::vector<std::pair<FsDir*, FsDir*>>* opened) {
    FsDir* dir = root;
    std::size_t at = 1;
    for (;;) {
        const std::size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (slash == std::string::npos) {
            FsFile* f = nullptr;
            if (dir->OpenFile(VEXL_NAME_8BIT, part.c_str(), static_cast<std::uint32_t>(part.size()), &f) !=
                VEXL_SUCCESS) {
                return nullptr;
            }
            opened->push_back({dir, nullptr});
            return f;
        }
        FsDir* sub = nullptr;
        if (dir->OpenSubdir(VEXL_NAME_8BIT, part.c_str(), static_cast<std::uint32_t>(part.size()), &sub) !=
            VEXL_SUCCESS) {
            return nullptr;
        }
        opened->push_back({dir, sub});
        dir = sub;
        at = slash + 1;
    }
}

void CloseOpened(FsFile* file, std::vector<std::pair<FsDir*, FsDir*>>* opened) {
    if (file != nullptr && !opened->empty()) {
        EXPECT_EQ(opened->back().first->CloseFile(file), VEXL_SUCCESS);
    }
    for (auto it = opened->rbegin(); it != opened->rend(); ++it) {
        if (it->second != nullptr) {
            EXPECT_EQ(it->first->CloseSubdir(it->second), VEXL_SUCCESS);
        }
    }
    opened->clear();
}

// The resource forks of our tree's files that have one: path -> SHA-256 and size.
std::map<std::string, Entry> OurResourceForks(Mounted& m, const Tree& tree, const std::string& scratch) {
    std::map<std::string, Entry> out;
    std::vector<std::string> files, names;
    for (const auto& [path, e] : tree) {
        if (e.kind != 'f') continue;
        std::vector<std::pair<FsDir*, FsDir*>> opened;
        FsFile* f = OpenByPath(m.Root(), path, &opened);
        EXPECT_NE(f, nullptr) << path;
        if (f != nullptr) {
            std::uint32_t length = 0;
            const VexlStatus st = f->GetEa(kRsrc, kRsrcLength, nullptr, 0, &length);
            if (st != VEXL_ERR_NOT_FOUND) {
                EXPECT_EQ(st, VEXL_ERR_MORE_DATA) << path;
                std::string bytes(length, '\0');
                EXPECT_EQ(f->GetEa(kRsrc, kRsrcLength, bytes.data(), length, &length), VEXL_SUCCESS) << path;
                const std::string host = scratch + "/rsrc" + std::to_string(files.size());
                EXPECT_TRUE(vexlkit::WriteHostFile(host, bytes));
                files.push_back(host);
                names.push_back(path);
                out[path] = Entry{'f', length, ""};
            }
        }
        CloseOpened(f, &opened);
    }
    const auto hashes = Hashes(files);
    for (std::size_t i = 0; i < names.size() && i < hashes.size(); ++i) out[names[i]].hash = hashes[i];
    return out;
}

// 7-Zip's extraction with alternate streams: every "name:rsrc" it writes, below the label folder.
std::map<std::string, Entry> SevenZipResourceForks(const std::string& image, const std::string& out) {
    std::map<std::string, Entry> forks;
    EXPECT_EQ(vexlkit::RunProgram({"7zz", "x", "-y", "-sns", "-o" + out, image}), 0);
    std::vector<std::string> files, names;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        const std::string p = e.path().string();
        if (!e.is_regular_file() || p.size() < 5 || p.compare(p.size() - 5, 5, ":rsrc") != 0) continue;
        std::string rel = fs::relative(e.path(), out).string();
        rel = rel.substr(rel.find('/'));
        rel.resize(rel.size() - 5);
        forks[rel] = Entry{'f', e.file_size(), ""};
        files.push_back(p);
        names.push_back(rel);
    }
    const auto hashes = Hashes(files);
    for (std::size_t i = 0; i < names.size() && i < hashes.size(); ++i) forks[names[i]].hash = hashes[i];
    return forks;
}

void ExpectSameForks(const std::map<std::string, Entry>& ours, const std::map<std::string, Entry>& theirs,
                     const std::string& what) {
    for (const auto& [path, e] : theirs) {
        auto it = ours.find(path);
        if (it == ours.end()) {
            ADD_FAILURE() << what << ": we give no resource fork for " << path;
            continue;
        }
        EXPECT_EQ(it->second.size, e.size) << what << ": " << path;
        EXPECT_EQ(it->second.hash, e.hash) << what << ": " << path;
    }
    for (const auto& [path, e] : ours) {
        if (theirs.count(path) == 0) ADD_FAILURE() << what << ": only we give a resource fork for " << path;
    }
}

// Resource forks of every shape we write: small, several blocks, grown in steps between other files'
// growth (so its extents are scattered), and one rewritten shorter.
void WriteResourceForks(Mounted& m) {
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/forks"), VEXL_SUCCESS);
    const std::vector<std::pair<std::string, std::string>> forks = {
        {"/forks/small", "a small resource fork"},
        {"/forks/blocks", vexlkit::Pattern(40000, 31)},
        {"/one-rsrc", vexlkit::Pattern(9000, 32)},
    };
    for (const auto& [path, bytes] : forks) {
        ASSERT_EQ(m.WriteFile(path, "data of " + path), VEXL_SUCCESS);
        std::vector<std::pair<FsDir*, FsDir*>> opened;
        FsFile* f = OpenByPath(m.Root(), path, &opened);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(f->SetEa(kRsrc, kRsrcLength, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0), VEXL_SUCCESS);
        CloseOpened(f, &opened);
    }
    ASSERT_EQ(m.WriteFile("/forks/scattered", "scattered"), VEXL_SUCCESS);
    std::string grown;
    for (int step = 0; step < 12; ++step) {
        grown += vexlkit::Pattern(5000, 40 + step);
        std::vector<std::pair<FsDir*, FsDir*>> opened;
        FsFile* f = OpenByPath(m.Root(), "/forks/scattered", &opened);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->SetEa(kRsrc, kRsrcLength, grown.data(), static_cast<std::uint32_t>(grown.size()), 0), VEXL_SUCCESS);
        CloseOpened(f, &opened);
        ASSERT_EQ(m.WriteFile("/forks/between-" + std::to_string(step), vexlkit::Pattern(4096, step)), VEXL_SUCCESS);
    }
    std::vector<std::pair<FsDir*, FsDir*>> opened;
    FsFile* f = OpenByPath(m.Root(), "/forks/blocks", &opened);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->SetEa(kRsrc, kRsrcLength, "shorter", 7, 0), VEXL_SUCCESS);
    CloseOpened(f, &opened);
}

std::string WriteResourceForkVolume(const std::string& path) {
    Mounted m;
    EXPECT_EQ(m.MountBytes(BlankVolume(false, false), VEXL_FS_HFS), VEXL_SUCCESS);
    WriteResourceForks(m);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    const auto& bytes = m.OwnMemoryDevice()->Bytes();
    EXPECT_EQ(hfscheck::Check(bytes), "");
    EXPECT_TRUE(vexlkit::WriteHostFile(path, std::string(bytes.begin(), bytes.end())));
    return path;
}

// macOS's resource forks and ours, as 7-Zip extracts them.
TEST(HfsPeer, ResourceForksReadAsSevenZipGivesThem) {
    VEXLKIT_SKIP_WITHOUT("7zz", "sha256sum");
    vexlkit::TempDir tmp("hfspeer");
    ASSERT_TRUE(tmp.Ok());
    std::string skipped;
    std::vector<std::string> volumes = RealWorldVolumes(tmp.Path(), &skipped);
    if (!skipped.empty()) std::printf("skipped in part: %s\n", skipped.c_str());
    volumes.push_back(WriteResourceForkVolume(tmp / "forks.img"));
    std::size_t withForks = 0;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        SCOPED_TRACE(volumes[i]);
        Mounted m;
        ASSERT_EQ(m.MountImage(volumes[i], VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
        const auto ours = OurResourceForks(m, OurTree(m.Shell(), tmp.Path()), tmp.Path());
        withForks += ours.empty() ? 0 : 1;
        ExpectSameForks(ours, SevenZipResourceForks(volumes[i], tmp / ("x" + std::to_string(i))), "7-Zip");
    }
    EXPECT_GE(withForks, 1u);
}

TEST(HfsPeer, RealWorldVolumesReadAsThePeersGiveThem) {
    VEXLKIT_SKIP_WITHOUT("7zz", "fls", "icat", "sha256sum");
    vexlkit::TempDir tmp("hfspeer");
    ASSERT_TRUE(tmp.Ok());
    std::string skipped;
    const auto volumes = RealWorldVolumes(tmp.Path(), &skipped);
    if (volumes.empty()) GTEST_SKIP() << skipped;
    if (!skipped.empty()) std::printf("skipped in part: %s\n", skipped.c_str());
    for (const auto& v : volumes) {
        SCOPED_TRACE(v);
        Mounted m;
        ASSERT_EQ(m.MountImage(v, VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
        const Tree ours = OurTree(m.Shell(), tmp.Path());
        EXPECT_GE(ours.size(), 3u);
        ExpectSevenZipAgrees(v, ours);
        ExpectSleuthkitAgrees(v, m.Shell(), ours, tmp.Path());
    }
}

// The check before a mount's first change finds nothing wrong on the macOS volumes: a folder and a
// file are made in a copy of each (its journal replayed when it holds transactions), and the
// volume reads as before with them added.
TEST(HfsPeer, RealWorldVolumesPassTheCheckBeforeAChange) {
    vexlkit::TempDir tmp("hfspeer");
    ASSERT_TRUE(tmp.Ok());
    std::string skipped;
    const auto volumes = RealWorldVolumes(tmp.Path(), &skipped);
    if (volumes.empty()) GTEST_SKIP() << skipped;
    for (const auto& v : volumes) {
        SCOPED_TRACE(v);
        const std::string bytes = vexlkit::Slurp(v);
        Mounted m;
        ASSERT_EQ(m.MountBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), VEXL_FS_HFS,
                               VEXL_MOUNT_REPLAY_JOURNAL),
                  VEXL_SUCCESS);
        const Tree before = OurTree(m.Shell(), tmp.Path());
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/added"), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/added/file.bin", vexlkit::Pattern(20000, 4)), VEXL_SUCCESS);
        auto* volume = static_cast<HfsVolume*>(m.Volume());
        EXPECT_EQ(volume->Damage(), nullptr) << volume->Damage();
        ASSERT_EQ(m.Remount(), VEXL_SUCCESS);
        Tree after = OurTree(m.Shell(), tmp.Path());
        EXPECT_EQ(after.count("/added/file.bin"), 1u);
        after.erase("/added");
        after.erase("/added/file.bin");
        EXPECT_EQ(after.size(), before.size());
    }
}

// sleuthkit's bytes of a file right below the root ("" when fls does not list it).
std::string SleuthkitBytes(const std::string& image, const std::string& name, const std::string& scratch) {
    std::istringstream in(vexlkit::Run({"fls", "-f", "hfs", image}).out);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        const auto colon = line.find(':');
        if (tab == std::string::npos || colon == std::string::npos || line.substr(tab + 1) != name) continue;
        const std::string out = scratch + "/icat.bin";
        vexlkit::RunProgram({"icat", "-f", "hfs", image, line.substr(4, colon - 4)}, out);
        return vexlkit::Slurp(out);
    }
    return "";
}

// A removal refused for a damaged index (the catalog root's last child pointer names no node) writes
// only the mark: sleuthkit lists the volume as before and reads the file the removal named. A volume
// that carries the mark but is sound takes a put only when asked to write it unclean, and sleuthkit
// reads what was put.
TEST(HfsPeer, ARefusedChangeLeavesWhatSleuthkitReads) {
    VEXLKIT_SKIP_WITHOUT("fls", "icat");
    vexlkit::TempDir tmp("hfspeer");
    ASSERT_TRUE(tmp.Ok());
    std::vector<std::uint8_t> image;
    {
        Mounted m;
        ASSERT_EQ(m.MountBytes(hfsfixture::Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/keep.bin", vexlkit::Pattern(10000, 1)), VEXL_SUCCESS);
        for (int i = 0; i < 60; ++i) {
            ASSERT_EQ(m.WriteFile("/name-" + std::to_string(i) + std::string(50, 'n'), "x"), VEXL_SUCCESS);
        }
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        image = hfsfixture::Image(m);
    }
    const auto save = [](const std::string& path, const std::vector<std::uint8_t>& bytes) {
        return vexlkit::WriteHostFile(path, std::string(bytes.begin(), bytes.end()));
    };

    std::vector<std::uint8_t> damaged = image;
    hfsgen::detail::Be32(damaged, hfsfixture::LastChildPointer(damaged), hfsfixture::TotalNodes(damaged) + 5);
    const std::string damagedPath = tmp / "damaged.img";
    ASSERT_TRUE(save(damagedPath, damaged));
    const vexlkit::RunResult before = vexlkit::Run({"fls", "-r", "-p", "-f", "hfs", damagedPath});
    ASSERT_EQ(before.code, 0) << before.err;
    {
        Mounted m;
        m.SetEndChecks(false, true);
        ASSERT_EQ(m.MountImage(damagedPath, VEXL_FS_HFS), VEXL_SUCCESS);
        EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/keep.bin"), VEXL_ERR_CORRUPT);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"), VEXL_ERR_CORRUPT);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_EQ(vexlkit::Run({"fls", "-r", "-p", "-f", "hfs", damagedPath}).out, before.out);
    EXPECT_TRUE(SleuthkitBytes(damagedPath, "keep.bin", tmp.Path()) == vexlkit::Pattern(10000, 1));

    std::vector<std::uint8_t> marked = image;
    const std::size_t attributes = 1024 + Vexl::hfs::kVhAttributes;
    hfsgen::detail::Be32(marked, attributes, hfscheck::B32(marked.data() + attributes) | Vexl::hfs::kAttrInconsistent);
    const std::string markedPath = tmp / "marked.img";
    ASSERT_TRUE(save(markedPath, marked));
    for (const std::uint32_t options : {0u, VEXL_MOUNT_WRITE_UNCLEAN}) {
        Mounted m;
        ASSERT_EQ(m.MountImage(markedPath, VEXL_FS_HFS, options), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", vexlkit::Pattern(30000, 5)),
                  options == 0 ? VEXL_ERR_READ_ONLY : VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        if (options == 0) EXPECT_TRUE(vexlkit::Slurp(markedPath) == std::string(marked.begin(), marked.end()));
    }
    EXPECT_TRUE(SleuthkitBytes(markedPath, "new.bin", tmp.Path()) == vexlkit::Pattern(30000, 5));
    EXPECT_TRUE(SleuthkitBytes(markedPath, "keep.bin", tmp.Path()) == vexlkit::Pattern(10000, 1));
}

TEST(HfsPeer, XorrisoTreesReadAsMastered) {
    VEXLKIT_SKIP_WITHOUT("xorriso", "sha256sum");
    vexlkit::TempDir tmp("hfspeer");
    ASSERT_TRUE(tmp.Ok());
    const std::string host = tmp / "tree";
    MakeHostTree(host, 1500);
    vexlkit::WriteHostFile(host + "/cafe\u0301-decomposed.txt", "d");
    const std::string iso = tmp / "x.iso";
    ASSERT_EQ(vexlkit::RunProgram({"xorriso", "-as", "mkisofs", "-hfsplus", "-o", iso, host}), 0);
    std::uint64_t bytes = 0;
    const std::uint64_t offset = HfsOffset(iso, &bytes);
    ASSERT_NE(offset, 0u);
    vexlhost::FileDevice device;
    ASSERT_EQ(device.Open(iso, true, offset, bytes), VEXL_SUCCESS);
    Mounted m;
    ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    Tree expected = HostTree(host);
    // Names come back composed, whatever form the host gave.
    expected["/caf\u00e9-decomposed.txt"] = expected["/cafe\u0301-decomposed.txt"];
    expected.erase("/cafe\u0301-decomposed.txt");
    ExpectSameTrees(OurTree(m.Shell(), tmp.Path()), expected, "xorriso");
    // A locked volume: nothing can be written.
    EXPECT_EQ(m.WriteFile("/new.txt", "x"), VEXL_ERR_READ_ONLY);
}

struct WrittenShape {
    bool hfsx;
    const char* name;
};

class HfsWritten : public ::testing::TestWithParam<WrittenShape> {};

TEST_P(HfsWritten, SevenZipAndSleuthkitReadWhatWeWrote) {
    VEXLKIT_SKIP_WITHOUT("7zz", "fls", "icat", "sha256sum");
    vexlkit::TempDir tmp("hfspeer");
    ASSERT_TRUE(tmp.Ok());
    const std::string host = tmp / "tree";
    MakeHostTree(host, 600);
    const std::string image = tmp / "w.img";
    WriteVolume(image, GetParam().hfsx, false, host);
    const std::string bytes = vexlkit::Slurp(image);
    EXPECT_EQ(hfscheck::Check(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), "");
    Mounted m;
    ASSERT_EQ(m.MountImage(image, VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
    const Tree ours = OurTree(m.Shell(), tmp.Path());
    ExpectSameTrees(ours, HostTree(host), "host");
    ExpectSevenZipAgrees(image, ours);
    ExpectSleuthkitAgrees(image, m.Shell(), ours, tmp.Path());
    ExpectSevenZipExtracts(image, GetParam().hfsx ? "Written HFSX" : "Written", ours, tmp / "x");
}

INSTANTIATE_TEST_SUITE_P(Shapes, HfsWritten,
                         ::testing::Values(WrittenShape{false, "hfsplus"}, WrittenShape{true, "hfsx"}),
                         [](const ::testing::TestParamInfo<WrittenShape>& i) { return std::string(i.param.name); });

// A journaled volume cut off by a power failure while its journal held a transaction (the last such
// moment of writing the host tree), then mounted by us, which replays it.
std::string ReplayedVolume(const std::string& path, const std::string& host) {
    hfsfixture::RecordingDevice device(BlankVolume(false, true));
    {
        Mounted m;
        EXPECT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
        WriteTree(m, host);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    const auto& base = device.After(0);
    const std::uint32_t info = hfscheck::B32(base.data() + 1024 + Vexl::hfs::kVhJournalInfoBlock) * 4096u;
    const std::uint64_t journal = hfscheck::B64(base.data() + info + 36);
    std::size_t cut = 0;
    for (std::size_t i = 0; i < device.Log().size(); ++i) {
        const auto& w = device.Log()[i];
        if (w.offset == journal && Vexl::LoadLe64(w.data.data() + 8) != Vexl::LoadLe64(w.data.data() + 16)) cut = i + 1;
    }
    EXPECT_NE(cut, 0u);
    vexlkit::MemoryDevice replay(base.size());
    replay.Bytes() = device.After(cut);
    EXPECT_NE(Vexl::LoadLe64(replay.Bytes().data() + journal + 8), Vexl::LoadLe64(replay.Bytes().data() + journal + 16));
    {
        Mounted m;
        EXPECT_EQ(m.Mount(replay, VEXL_FS_HFS, VEXL_MOUNT_REPLAY_JOURNAL), VEXL_SUCCESS);
        EXPECT_EQ(static_cast<HfsVolume*>(m.Volume())->ReadOnlyReason(), nullptr);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_EQ(Vexl::LoadLe64(replay.Bytes().data() + journal + 8), Vexl::LoadLe64(replay.Bytes().data() + journal + 16));
    EXPECT_EQ(hfscheck::Check(replay.Bytes()), "");
    EXPECT_TRUE(vexlkit::WriteHostFile(path, std::string(replay.Bytes().begin(), replay.Bytes().end())));
    return path;
}

// The host tree written into a 64 MB volume on a 96 MB device, then the volume grown to the
// whole device (control code 30).
std::string ExtendedVolume(const std::string& path, const std::string& host) {
    const auto blank = BlankVolume(false, false);
    vexlkit::MemoryDevice device(96u << 20);
    std::copy(blank.begin(), blank.end(), device.Bytes().begin());
    {
        Mounted m;
        EXPECT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
        WriteTree(m, host);
        std::uint8_t in[16] = {};
        Vexl::StoreLe64(in, 96u << 20);
        std::uint32_t returned = 0;
        EXPECT_EQ(m.Volume()->IoControl(Vexl::CtlExtend, in, 16, nullptr, 0, &returned), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_EQ(hfscheck::Check(device.Bytes()), "");
    EXPECT_TRUE(vexlkit::WriteHostFile(path, std::string(device.Bytes().begin(), device.Bytes().end())));
    return path;
}

// The host tree written behind 36 MB of filler into a 64 MB journaled volume whose journal lies at
// its end, the filler deleted and the volume shrunk to 32 MB (code 34): the files, the catalog and
// the journal all move below the new end. Saved cut to its new size.
std::string ShrunkVolume(const std::string& path, const std::string& host) {
    hfsgen::Options o;
    o.bytes = 64u << 20;
    o.journal = true;
    o.journalAtEnd = true;
    o.catalogNodes = 4;
    o.label = "Shrunk";
    Mounted m;
    EXPECT_EQ(m.MountBytes(hfsgen::MakeVolume(o), VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(m.WriteFile("/filler", std::string(36u << 20, 'f')), VEXL_SUCCESS);
    WriteTree(m, host);
    EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/filler"), VEXL_SUCCESS);
    std::uint8_t in[16] = {};
    Vexl::StoreLe64(in + 8, 32u << 20);
    std::uint32_t returned = 0;
    EXPECT_EQ(m.Volume()->IoControl(Vexl::CtlShrink, in, 16, nullptr, 0, &returned), VEXL_SUCCESS);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    const auto& bytes = m.OwnMemoryDevice()->Bytes();
    const std::vector<std::uint8_t> volume(bytes.begin(), bytes.begin() + (32u << 20));
    EXPECT_EQ(hfscheck::Check(volume), "");
    EXPECT_TRUE(vexlkit::WriteHostFile(path, std::string(volume.begin(), volume.end())));
    return path;
}

// One boot of the kernel for everything: it lists (and hashes) what we wrote and what others wrote,
// and writes trees into blank volumes of hfsgen, which we then read and check.
TEST(HfsKernel, TheKernelAgreesWithUsBothWays) {
    const std::string judge = HFS_KJUDGE;
    if (vexlkit::Run({judge, "check"}).code != 0) GTEST_SKIP() << "the kernel judge is not ready (" << judge << " check)";
    VEXLKIT_SKIP_WITHOUT("xorriso", "sha256sum");
    vexlkit::TempDir tmp("hfskernel");
    ASSERT_TRUE(tmp.Ok());
    const std::string host = tmp / "tree";
    // Enough names that the guest's listings take many command lines, and catalogs of several levels.
    MakeHostTree(host, 1000);
    struct Written {
        std::string image;
        std::string host;
    };
    std::vector<Written> written;
    for (const auto& [hfsx, journal] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
        const std::string name = std::string("w") + (hfsx ? "x" : "") + (journal ? "j" : "");
        const std::string copy = tmp / (name + "-tree");
        fs::copy(host, copy, fs::copy_options::recursive);
        const std::string image = tmp / (name + ".img");
        WriteVolume(image, hfsx, journal, copy);
        written.push_back({image, copy});
    }
    const std::string blank = MakeBlank(tmp / "blank.img", false, false);
    const std::string blankX = MakeBlank(tmp / "blankx.img", true, false);
    const std::string iso = tmp / "x.iso";
    ASSERT_EQ(vexlkit::RunProgram({"xorriso", "-as", "mkisofs", "-hfsplus", "-o", iso, host}), 0);
    std::uint64_t isoBytes = 0;
    const std::uint64_t isoOffset = HfsOffset(iso, &isoBytes);
    ASSERT_NE(isoOffset, 0u);
    const std::string replayed = ReplayedVolume(tmp / "replayed.img", host);
    const std::string extended = ExtendedVolume(tmp / "extended.img", host);
    const std::string shrunk = ShrunkVolume(tmp / "shrunk.img", host);
    const std::string raw = vexlkit::RealWorldDir("hfs") + "/dfvfs-hfsplus.raw";
    const bool haveRaw = fs::exists(raw);
    const std::string linked = tmp / "links.img";
    {
        const auto v = hfsfixture::LinkedVolume(vexlkit::Pattern(5000, 21));
        ASSERT_FALSE(v.empty());
        ASSERT_TRUE(vexlkit::WriteHostFile(linked, std::string(v.begin(), v.end())));
    }

    std::ostringstream batch;
    batch << "{\"images\":[";
    for (const auto& w : written) batch << "{\"path\":\"" << w.image << "\",\"writable\":false},";
    batch << "{\"path\":\"" << blank << "\",\"writable\":true},{\"path\":\"" << blankX << "\",\"writable\":true},"
          << "{\"path\":\"" << iso << "\",\"writable\":false,\"offset\":" << isoOffset << ",\"size\":" << isoBytes
          << "},{\"path\":\"" << linked << "\",\"writable\":false},{\"path\":\"" << replayed
          << "\",\"writable\":false},{\"path\":\"" << extended << "\",\"writable\":false},{\"path\":\"" << shrunk
          << "\",\"writable\":false}";
    if (haveRaw) batch << ",{\"path\":\"" << raw << "\",\"writable\":false}";
    // (The shrunk volume is image 9, the macOS one 10.)
    batch << "],\"jobs\":[{\"kind\":\"list\",\"image\":0,\"fs\":\"hfsplus\"},{\"kind\":\"list\",\"image\":1,\"fs\":\"hfsplus\"},"
          << "{\"kind\":\"list\",\"image\":2,\"fs\":\"hfsplus\"},"
          << "{\"kind\":\"copy-in\",\"image\":3,\"fs\":\"hfsplus\",\"tree\":\"" << host << "\",\"dest\":\"/\"},"
          << "{\"kind\":\"copy-in\",\"image\":4,\"fs\":\"hfsplus\",\"tree\":\"" << host << "\",\"dest\":\"/\"},"
          << "{\"kind\":\"list\",\"image\":5,\"fs\":\"hfsplus\"},{\"kind\":\"list\",\"image\":6,\"fs\":\"hfsplus\"},"
          << "{\"kind\":\"list\",\"image\":7,\"fs\":\"hfsplus\"},{\"kind\":\"list\",\"image\":8,\"fs\":\"hfsplus\"},"
          << "{\"kind\":\"list\",\"image\":9,\"fs\":\"hfsplus\"}";
    if (haveRaw) batch << ",{\"kind\":\"list\",\"image\":10,\"fs\":\"hfsplus\"}";
    batch << "]}";
    const std::string batchFile = tmp / "batch.json";
    ASSERT_TRUE(vexlkit::WriteHostFile(batchFile, batch.str()));
    const std::string out = tmp / "out";
    const vexlkit::RunResult r = vexlkit::Run({judge, "run", batchFile, "--out", out});
    ASSERT_EQ(r.code, 0) << r.out << r.err << vexlkit::Slurp(out + "/summary");

    // Its log holds no complaint about any of the volumes (xorriso's is locked, which it notes).
    std::istringstream log(vexlkit::Slurp(out + "/dmesg.txt"));
    std::string line;
    while (std::getline(log, line)) {
        if (line.find("marked locked") != std::string::npos) continue;
        EXPECT_EQ(line.find("hfsplus"), std::string::npos) << line;
    }
    // What we wrote, as the kernel lists it.
    for (std::size_t k = 0; k < written.size(); ++k) {
        SCOPED_TRACE(written[k].image);
        Mounted m;
        ASSERT_EQ(m.MountImage(written[k].image, VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
        const Tree ours = OurTree(m.Shell(), tmp.Path());
        ExpectSameTrees(ours, KernelTree(out + "/" + std::to_string(k) + ".list"), "kernel");
        ExpectSameTrees(ours, HostTree(written[k].host), "host");
    }
    // What the kernel wrote into our blank volumes, as we read it, and our checker's word on it.
    for (const std::string& image : {blank, blankX}) {
        SCOPED_TRACE(image);
        const std::string bytes = vexlkit::Slurp(image);
        EXPECT_EQ(hfscheck::Check(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), "");
        Mounted m;
        ASSERT_EQ(m.MountImage(image, VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
        ExpectSameTrees(OurTree(m.Shell(), tmp.Path()), HostTree(host), "kernel-written");
    }
    // What xorriso and macOS wrote, as the kernel and we read it.
    {
        vexlhost::FileDevice device;
        ASSERT_EQ(device.Open(iso, true, isoOffset, isoBytes), VEXL_SUCCESS);
        Mounted m;
        ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
        ExpectSameTrees(OurTree(m.Shell(), tmp.Path()), KernelTree(out + "/5.list"), "kernel on xorriso");
    }
    {
        Mounted m;
        ASSERT_EQ(m.MountImage(linked, VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
        const Tree kernel = KernelTree(out + "/6.list");
        ASSERT_EQ(kernel.count("/link1"), 1u);
        EXPECT_EQ(kernel.at("/link1").links, 2u);
        ExpectSameTrees(OurTree(m.Shell(), tmp.Path()), kernel, "kernel on hard links");
    }
    {
        // The volume we replayed after a power cut: the kernel reads the tree we read, which is the
        // whole tree written (the cut fell in its last transaction, which the replay completed).
        Mounted m;
        ASSERT_EQ(m.MountImage(replayed, VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
        const Tree ours = OurTree(m.Shell(), tmp.Path());
        ExpectSameTrees(ours, KernelTree(out + "/7.list"), "kernel on the replayed volume");
        ExpectSameTrees(ours, HostTree(host), "replayed");
    }
    {
        // The volume grown to its device's size: every file as written, for the kernel and 7-Zip.
        Mounted m;
        ASSERT_EQ(m.MountImage(extended, VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
        const Tree ours = OurTree(m.Shell(), tmp.Path());
        ExpectSameTrees(ours, KernelTree(out + "/8.list"), "kernel on the extended volume");
        ExpectSameTrees(ours, HostTree(host), "extended");
        ExpectSevenZipAgrees(extended, ours);
    }
    {
        // The volume shrunk with everything moved: every file as written, for the kernel and 7-Zip.
        Mounted m;
        ASSERT_EQ(m.MountImage(shrunk, VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
        const Tree ours = OurTree(m.Shell(), tmp.Path());
        ExpectSameTrees(ours, KernelTree(out + "/9.list"), "kernel on the shrunk volume");
        ExpectSameTrees(ours, HostTree(host), "shrunk");
        if (vexlkit::HaveProgram("7zz")) {
            ExpectSevenZipAgrees(shrunk, ours);
            ExpectSevenZipExtracts(shrunk, "Shrunk", ours, tmp / "shrunk-x");
        }
    }
    if (haveRaw) {
        Mounted m;
        ASSERT_EQ(m.MountImage(raw, VEXL_FS_HFS, 0, true), VEXL_SUCCESS);
        ExpectSameTrees(OurTree(m.Shell(), tmp.Path()), KernelTree(out + "/10.list"), "kernel on macOS");
    }
}

}  // namespace
