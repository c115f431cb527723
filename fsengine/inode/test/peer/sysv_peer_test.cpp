// System V, EAFS and HTFS volumes made by our generator (tools/sysvgen) from a host tree: we must list
// and read them as its manifest says; the changes these volumes allow (label, times, modes, bytes
// inside blocks a file has) must show after a remount, and everything else must be refused with
// VEXL_ERR_READ_ONLY without a byte of the image changing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "../sysv_volume.h"
#include "inode.h"
#include "base/ByteOrder.h"
#include "vexl/TimeConv.h"
#include "vexl/Volume.h"
#include "vexlkit/Expect.h"
#include "vexlkit/KernelJudge.h"
#include "vexlkit/Kit.h"
#include "vexlkit/Sha256.h"

namespace {

using sysvtest::Entry;
using sysvtest::Layout;
using sysvtest::Tree;
namespace fs = std::filesystem;

Entry FromInfo(const FsEntryInfo& info) {
    Entry e;
    const std::uint32_t mode = info.driverFlags & 0xFFFF;
    e.kind = (info.attributes & VEXL_ATTR_DIRECTORY) ? 'd' : (mode & 0xF000) == 0xA000 ? 'l' : 'f';
    e.size = info.size;
    e.mode = mode;
    e.atime = FileTimeToUnixTime(&info.accessTime);
    e.mtime = FileTimeToUnixTime(&info.writeTime);
    e.ctime = FileTimeToUnixTime(&info.creationTime);
    e.inode = info.identity;
    e.links = info.links;
    e.sha256 = "-";
    return e;
}

// The mounted tree as a manifest: every entry listed and every file and link read.
Tree ReadVolume(vexlkit::MountedVolume& m) {
    Tree t;
    FsEntryInfo root{};
    EXPECT_EQ(m.Info("/", &root), VEXL_SUCCESS);
    t["/"] = FromInfo(root);
    std::vector<std::string> pending = {"/"};
    while (!pending.empty()) {
        const std::string d = pending.back();
        pending.pop_back();
        std::vector<vexlkit::ListedEntry> entries;
        EXPECT_EQ(m.List(d, &entries), VEXL_SUCCESS) << d;
        for (const auto& entry : entries) {
            if (entry.name == "." || entry.name == "..") continue;
            const std::string path = (d == "/" ? "" : d) + "/" + entry.name;
            EXPECT_EQ(t.count(path), 0u) << path << " listed twice";
            t[path] = FromInfo(entry.info);
            if (t[path].kind == 'd') {
                pending.push_back(path);
            } else {
                std::string bytes;
                EXPECT_EQ(m.ReadFile(path, &bytes), VEXL_SUCCESS) << path;
                t[path].sha256 = vexlkit::Sha256Hex(bytes);
            }
        }
    }
    return t;
}

// times: compare the three times; links: compare link counts.
void ExpectTreesEqual(const Tree& ours, const Tree& want, bool times = true, bool links = false) {
    for (const auto& [path, e] : ours) {
        if (want.count(path) == 0) ADD_FAILURE() << path << ": on the volume only";
    }
    for (const auto& [path, w] : want) {
        auto it = ours.find(path);
        if (it == ours.end()) {
            ADD_FAILURE() << path << ": missing on the volume";
            continue;
        }
        const Entry& o = it->second;
        EXPECT_EQ(o.kind, w.kind) << path;
        EXPECT_EQ(o.mode, w.mode) << path << std::oct << " mode " << o.mode << " want " << w.mode;
        EXPECT_EQ(o.inode, w.inode) << path;
        EXPECT_EQ(o.size, w.size) << path;
        if (times) {
            EXPECT_EQ(o.atime, w.atime) << path << " access time";
            EXPECT_EQ(o.mtime, w.mtime) << path << " modification time";
            EXPECT_EQ(o.ctime, w.ctime) << path << " change time";
        }
        if (links) {
            EXPECT_EQ(o.links, w.links) << path << " links";
        }
        if (w.kind != 'd') {
            EXPECT_EQ(o.sha256, w.sha256) << path << " contents";
        }
    }
}


// The changes these volumes allow: the label, a mode, the times, permission bits by attributes,
// bytes inside blocks a file has (growing its size inside its last block), a cut to 0 and a growth
// back over the blocks it kept.
void ApplyAllowedChanges(const std::string& image, std::uint32_t mask, std::uint32_t b) {
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image, mask), VEXL_SUCCESS);
    // A label of 10 characters keeps its first 6.
    ASSERT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "NEWLABEL12", 0), VEXL_SUCCESS);
    FsDir* root = m.Root();
    FsEntryInfo info{};
    info.driverFlags = 0100640;
    ASSERT_EQ(root->SetEntryInfo(VEXL_NAME_8BIT, "small.txt", 9, &info, 0x2), VEXL_SUCCESS);
    const std::uint64_t t1 = UnixTimeToFileTime(1234567890), t2 = UnixTimeToFileTime(1300000000),
                        t3 = UnixTimeToFileTime(1400000000);
    info = FsEntryInfo{};
    info.creationTime = t1;
    info.accessTime = t2;
    info.writeTime = t3;
    ASSERT_EQ(root->SetEntryInfo(VEXL_NAME_8BIT, "zeros", 5, &info, 0x4 | 0x8 | 0x10), VEXL_SUCCESS);
    // Read only by its attributes: the write bits go.
    info = FsEntryInfo{};
    info.attributes = VEXL_ATTR_READONLY;
    ASSERT_EQ(root->SetEntryInfo(VEXL_NAME_8BIT, "fourteen-bytes", 14, &info, 0x1), VEXL_SUCCESS);

    // Over the direct blocks into the single-indirect one, ending inside its last block.
    const std::string patch = vexlkit::Pattern(2 * b, 50);
    std::uint32_t done = 0;
    FsFile* f = nullptr;
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "eleven", 6, &f), VEXL_SUCCESS);
    std::uint64_t at = 9 * b - 5;
    ASSERT_EQ(f->Write(&at, &done, patch.data(), static_cast<std::uint32_t>(patch.size())), VEXL_SUCCESS);
    EXPECT_EQ(done, 2 * b);
    ASSERT_EQ(root->CloseFile(f), VEXL_SUCCESS);
    // Past the end of a small file but inside its one block: the size grows, no block is needed.
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "small.txt", 9, &f), VEXL_SUCCESS);
    at = 100;
    ASSERT_EQ(f->Write(&at, &done, "tail bytes", 10), VEXL_SUCCESS);
    // A file cut to 0 keeps its blocks; grown again it reads as zeros, not as its old bytes.
    ASSERT_EQ(root->CloseFile(f), VEXL_SUCCESS);
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "cut.bin", 7, &f), VEXL_SUCCESS);
    const std::uint64_t zero = 0, grown = 2 * b;
    ASSERT_EQ(f->SetSize(&zero, 0), VEXL_SUCCESS);
    ASSERT_EQ(f->SetSize(&grown, 0), VEXL_SUCCESS);
    ASSERT_EQ(root->CloseFile(f), VEXL_SUCCESS);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
}

// What a volume made from MakeTree holds after ApplyAllowedChanges (data writes stamp the
// modification and change times with the clock: those come from ours).
void ExpectAllowedChanges(Tree* want, const Tree& ours, std::uint32_t b) {
    const std::string eleven = vexlkit::Pattern(9 * b - 5, 3) + vexlkit::Pattern(2 * b, 50);
    const std::vector<std::string> sums = {vexlkit::Sha256Hex(eleven),
                                           vexlkit::Sha256Hex(vexlkit::Pattern(100, 1) + "tail bytes"),
                                           vexlkit::Sha256Hex(std::string(2 * b, '\0'))};
    (*want)["/eleven"].sha256 = sums[0];
    (*want)["/eleven"].size = eleven.size();
    (*want)["/small.txt"].sha256 = sums[1];
    (*want)["/small.txt"].size = 110;
    (*want)["/small.txt"].mode = 0100640;
    (*want)["/cut.bin"].sha256 = sums[2];
    (*want)["/cut.bin"].size = 2 * b;
    (*want)["/zeros"].ctime = 1234567890;
    (*want)["/zeros"].atime = 1300000000;
    (*want)["/zeros"].mtime = 1400000000;
    (*want)["/fourteen-bytes"].mode &= ~0222u;
    for (const char* p : {"/eleven", "/small.txt", "/cut.bin"}) {
        auto it = ours.find(p);
        if (it == ours.end()) continue;
        (*want)[p].mtime = it->second.mtime;
        (*want)[p].ctime = it->second.ctime;
    }
}

std::string LayoutName(const ::testing::TestParamInfo<Layout>& info) {
    std::string name = std::string(info.param.kind) + "_type" + std::to_string(info.param.type);
    if (info.param.magic != 0) name += "_alt_magic";
    if (std::string(info.param.state) != "clean") name += "_state_" + std::string(info.param.state);
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

class SysvPeer : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("python3");
        ASSERT_TRUE(tmp_.Ok());
        dir_ = tmp_.Path();
        sysvtest::MakeTree(dir_ / "src", GetParam());
        image_ = (dir_ / "img").string();
        manifest_ = (dir_ / "manifest").string();
        const std::string failed = sysvtest::Generate(GetParam(), (dir_ / "src").string(), image_, manifest_);
        ASSERT_EQ(failed, "");
        want_ = sysvtest::ReadManifest(manifest_);
        ASSERT_GT(want_.size(), 80u);
    }

    std::uint32_t Mask() const { return std::string(GetParam().kind) == "htfs" ? VEXL_FS_HTFS : VEXL_FS_SYSV; }
    std::uint32_t BlockSize() const { return sysvtest::BlockSizeOf(GetParam().type); }

    vexlkit::TempDir tmp_{"vexl-sysv"};
    fs::path dir_;
    std::string image_;
    std::string manifest_;
    Tree want_;
};

TEST_P(SysvPeer, ListsAndReadsAsTheManifestSays) {
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image_, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
    EXPECT_EQ(m.Matched(), Mask());
    ExpectTreesEqual(ReadVolume(m), want_);

    std::uint64_t freeBlocks = 0, total = 0;
    std::uint32_t blockSize = 0;
    std::uint8_t id[16];
    char label[32];
    ASSERT_EQ(m.Volume()->GetVolumeInfo(&freeBlocks, &total, &blockSize, id, VEXL_NAME_8BIT, label, sizeof label,
                                        nullptr, nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(blockSize, BlockSize());
    EXPECT_EQ(std::string(label), "sysvgn");
    EXPECT_EQ(total * blockSize, vexlkit::Slurp(image_).size());
    EXPECT_LT(freeBlocks, total);
    // No identifier on these volumes: 4 zero bytes, then the block size.
    const std::uint8_t wantId[16] = {0, 0, 0, 0, static_cast<std::uint8_t>(blockSize),
                                     static_cast<std::uint8_t>(blockSize >> 8)};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 16), std::string(reinterpret_cast<const char*>(wantId), 16));
}

TEST_P(SysvPeer, AllowedChangesShowAfterARemount) {
    ApplyAllowedChanges(image_, Mask(), BlockSize());
    if (HasFatalFailure()) return;
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image_, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
    Tree ours = ReadVolume(m);
    ExpectAllowedChanges(&want_, ours, BlockSize());
    ExpectTreesEqual(ours, want_);
    char label[32];
    ASSERT_EQ(m.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label,
                                        nullptr, nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(std::string(label), "NEWLAB");
}

TEST_P(SysvPeer, RefusedChangesWriteNothing) {
    const std::string before = vexlkit::Slurp(image_);
    const std::uint32_t b = BlockSize();
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image_, Mask()), VEXL_SUCCESS);
        VexlVolume& shell = m.Shell();
        EXPECT_EQ(shell.CreateDirectory(VEXL_NAME_8BIT, "/newdir"), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(shell.CreateDirectory(VEXL_NAME_8BIT, "/many/newdir"), VEXL_ERR_READ_ONLY);
        VexlHandle h = 0;
        EXPECT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, "/new.txt", VEXL_OPEN_CREATE), VEXL_ERR_READ_ONLY);
        FsDir* root = m.Root();
        EXPECT_EQ(root->Delete(VEXL_NAME_8BIT, "small.txt", 9), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(root->Delete(VEXL_NAME_8BIT, "emptydir", 8), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(root->Delete(VEXL_NAME_8BIT, "no-such", 7), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(root->Rename(VEXL_NAME_8BIT, "small.txt", 9, VEXL_NAME_8BIT, nullptr, "renamed", 7),
                  VEXL_ERR_READ_ONLY);
        FsDir* many = nullptr;
        ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "many", 4, &many), VEXL_SUCCESS);
        EXPECT_EQ(root->Rename(VEXL_NAME_8BIT, "small.txt", 9, VEXL_NAME_8BIT, many, "moved", 5), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(static_cast<InodeDir*>(root)->Link(VEXL_NAME_8BIT, "small.txt", 9, VEXL_NAME_8BIT, many, "linked", 6),
                  VEXL_ERR_READ_ONLY);
        EXPECT_EQ(root->CloseSubdir(many), VEXL_SUCCESS);

        FsFile* f = nullptr;
        std::uint32_t done = 0;
        const std::string data = vexlkit::Pattern(b, 60);
        // Into the hole of a sparse file, and past the blocks a file has.
        ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "dbl", 3, &f), VEXL_SUCCESS);
        std::uint64_t at = 20ull * b;
        EXPECT_EQ(f->Write(&at, &done, data.data(), b), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(root->CloseFile(f), VEXL_SUCCESS);
        ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "eleven", 6, &f), VEXL_SUCCESS);
        at = 11ull * b;
        EXPECT_EQ(f->Write(&at, &done, data.data(), b), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(root->CloseFile(f), VEXL_SUCCESS);
        ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "empty", 5, &f), VEXL_SUCCESS);
        at = 0;
        EXPECT_EQ(f->Write(&at, &done, data.data(), 1), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(root->CloseFile(f), VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::Slurp(image_) == before) << "the image changed";
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image_, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
    ExpectTreesEqual(ReadVolume(m), want_);
}

// Every type word of each kind's three block sizes, the other System V magic, and the clean mark of
// System V release 4 (0x7C269D38 less the update time).
INSTANTIATE_TEST_SUITE_P(Types, SysvPeer,
                         ::testing::Values(Layout{"sysv", 1}, Layout{"sysv", 2}, Layout{"sysv", 3}, Layout{"sysv", 16},
                                           Layout{"sysv", 32}, Layout{"sysv", 48}, Layout{"sysv", 2, 0xFD187E21u},
                                           Layout{"sysv", 2, 0, "relative"}, Layout{"sysv", 3, 0, "in-use"},
                                           Layout{"eafs", 1}, Layout{"eafs", 16}, Layout{"eafs", 32}, Layout{"eafs", 48},
                                           Layout{"htfs", 1}, Layout{"htfs", 2}, Layout{"htfs", 3}, Layout{"htfs", 16},
                                           Layout{"htfs", 32}, Layout{"htfs", 48}),
                         LayoutName);


// EAFS name chains that run on from one directory block into the next (as a reader of the directory's
// bytes in one stream finds them): one name each, found by its whole name, no piece listed alone.
class EafsCrossingChains : public ::testing::TestWithParam<Layout> {};

TEST_P(EafsCrossingChains, ReadAsOneName) {
    VEXLKIT_SKIP_WITHOUT("python3");
    vexlkit::TempDir tmp("vexl-eafs-cross");
    ASSERT_TRUE(tmp.Ok());
    const fs::path dir = tmp.Path();
    sysvtest::MakeTree(dir / "src", GetParam());
    const std::string image = (dir / "img").string(), manifest = (dir / "manifest").string();
    ASSERT_EQ(sysvtest::Generate(GetParam(), (dir / "src").string(), image, manifest, {"--cross-chains"}), "");
    const Tree want = sysvtest::ReadManifest(manifest);
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
    ExpectTreesEqual(ReadVolume(m), want);
    // Every long name of the many-entry folder is found by its whole name.
    for (int i = 0; i < 70; ++i) {
        const std::string path = "/many/entry-with-long-name-" + std::to_string(i);
        FsEntryInfo info{};
        EXPECT_EQ(m.Info(path, &info), VEXL_SUCCESS) << path;
        EXPECT_EQ(info.identity, want.at(path).inode) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, EafsCrossingChains,
                         ::testing::Values(Layout{"eafs", 1}, Layout{"eafs", 2}, Layout{"eafs", 3}), LayoutName);

// The byte offset of directory dir's first block in image (its inode's first block pointer).
std::size_t FirstDirBlock(const std::string& image, const Layout& layout, std::uint32_t dir) {
    const std::string bytes = vexlkit::Slurp(image);
    const std::uint32_t b = sysvtest::BlockSizeOf(layout.type);
    const bool htfs = std::string(layout.kind) == "htfs";
    const std::size_t inode = 2 * std::size_t{b} + (dir - 1) * (htfs ? 128u : 64u);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data()) + inode;
    const std::uint32_t block = htfs ? Vexl::LoadLe32(raw + 20) : (raw[12] | raw[13] << 8 | raw[14] << 16);
    return std::size_t{block} * b;
}

// The inode number the manifest gives path.
std::uint32_t InodeOf(const std::string& manifest, const std::string& path) {
    return sysvtest::ReadManifest(manifest).at(path).inode;
}

// Damaged directories: a root whose first block is zeroed or garbled is corruption, not an empty
// volume; a folder reached through an entry of another folder than its own parent (a loop back to the
// root, or to a folder's parent) is corruption when opened, so a walk down the tree ends.
struct DirDamage {
    const char* name;
    // Patches the image (root: the offset of the root's first block; sub: that of /a's).
    void (*patch)(std::string& image, std::size_t root, std::size_t sub, std::uint32_t b, bool htfs,
                  std::uint32_t aInode, std::uint32_t bInode);
    bool mounts;
};

// Points the entry of /a/b (the first after "." and "..") at inode n.
void PointFirstChild(std::string& image, std::size_t sub, bool htfs, std::uint32_t n) {
    auto* p = reinterpret_cast<std::uint8_t*>(image.data()) + sub;
    if (htfs) {
        const std::size_t second = Vexl::LoadLe16(p + 6);
        const std::size_t third = second + Vexl::LoadLe16(p + second + 6);
        Vexl::StoreLe32(p + third, n);
    } else {
        Vexl::StoreLe16(p + 32, static_cast<std::uint16_t>(n));
    }
}

const DirDamage kDirDamages[] = {
    {"root_zeroed", [](std::string& img, std::size_t root, std::size_t, std::uint32_t b, bool, std::uint32_t,
                       std::uint32_t) { img.replace(root, b, std::string(b, '\0')); },
     false},
    {"root_garbled",
     [](std::string& img, std::size_t root, std::size_t, std::uint32_t b, bool, std::uint32_t, std::uint32_t) {
         img.replace(root, b, vexlkit::Pattern(b, 99));
     },
     false},
    {"child_names_the_root",
     [](std::string& img, std::size_t, std::size_t sub, std::uint32_t, bool htfs, std::uint32_t, std::uint32_t) {
         PointFirstChild(img, sub, htfs, 2);
     },
     true},
    {"child_names_its_parent",
     [](std::string& img, std::size_t, std::size_t sub, std::uint32_t, bool htfs, std::uint32_t a, std::uint32_t) {
         PointFirstChild(img, sub, htfs, a);
     },
     true},
};

class SysvDirDamage : public ::testing::TestWithParam<std::tuple<Layout, DirDamage>> {};

TEST_P(SysvDirDamage, IsCorruption) {
    VEXLKIT_SKIP_WITHOUT("python3");
    const Layout layout = std::get<0>(GetParam());
    const DirDamage damage = std::get<1>(GetParam());
    vexlkit::TempDir tmp("vexl-sysv-dirdamage");
    ASSERT_TRUE(tmp.Ok());
    const fs::path dir = tmp.Path();
    sysvtest::MakeSmallTree(dir / "src", layout);
    fs::create_directories(dir / "src" / "a" / "b");
    vexlkit::WriteHostFile((dir / "src" / "a" / "b" / "f").string(), "f");
    const std::string image = (dir / "img").string(), manifest = (dir / "manifest").string();
    ASSERT_EQ(sysvtest::Generate(layout, (dir / "src").string(), image, manifest), "");
    const std::uint32_t b = sysvtest::BlockSizeOf(layout.type);
    const bool htfs = std::string(layout.kind) == "htfs";
    std::string bytes = vexlkit::Slurp(image);
    damage.patch(bytes, FirstDirBlock(image, layout, 2), FirstDirBlock(image, layout, InodeOf(manifest, "/a")), b, htfs,
                 InodeOf(manifest, "/a"), InodeOf(manifest, "/a/b"));
    const std::vector<std::uint8_t> image2(bytes.begin(), bytes.end());
    vexlkit::MountedVolume m;
    const VexlStatus mounted = m.MountBytes(image2, htfs ? VEXL_FS_HTFS : VEXL_FS_SYSV);
    if (!damage.mounts) {
        EXPECT_EQ(mounted, VEXL_ERR_CORRUPT);
        return;
    }
    ASSERT_EQ(mounted, VEXL_SUCCESS);
    // The entry is listed; opening it as a folder is refused, and the rest reads on.
    std::vector<vexlkit::ListedEntry> entries;
    EXPECT_EQ(m.List("/a", &entries), VEXL_SUCCESS);
    EXPECT_EQ(m.List("/a/b", &entries), VEXL_ERR_CORRUPT);
    std::string data;
    EXPECT_EQ(m.ReadFile("/small.txt", &data), VEXL_SUCCESS);
    EXPECT_EQ(data, vexlkit::Pattern(100, 1));
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(m.OwnMemoryDevice()->Writes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Damages, SysvDirDamage,
                         ::testing::Combine(::testing::Values(Layout{"sysv", 2}, Layout{"eafs", 1}, Layout{"htfs", 2}),
                                            ::testing::ValuesIn(kDirDamages)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).kind) + "_type" +
                                    std::to_string(std::get<0>(info.param).type) + "_" + std::get<1>(info.param).name;
                         });

// HTFS entries carry 32-bit inode numbers: 65535, which the 16-bit System V entries use to chain long
// names, and the numbers past it name files like any other there.
TEST(HtfsInodes, NumbersOf16BitsAndMoreAreFiles) {
    VEXLKIT_SKIP_WITHOUT("python3");
    for (const std::uint32_t last : {65535u, 70000u}) {
        SCOPED_TRACE(last);
        vexlkit::TempDir tmp("vexl-htfs-inodes");
        ASSERT_TRUE(tmp.Ok());
        const fs::path dir = tmp.Path();
        const Layout layout{"htfs", 48};
        sysvtest::MakeSmallTree(dir / "src", layout);
        const std::string image = (dir / "img").string(), manifest = (dir / "manifest").string();
        ASSERT_EQ(sysvtest::Generate(layout, (dir / "src").string(), image, manifest, {"--last-inode", std::to_string(last)}),
                  "");
        const Tree want = sysvtest::ReadManifest(manifest);
        bool there = false;
        for (const auto& [path, e] : want) there = there || e.inode == last;
        ASSERT_TRUE(there);
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
        ExpectTreesEqual(ReadVolume(m), want);
    }
}

// The Linux kernel's sysv driver (booted in qemu by tools/kjudge) as the judge of System V and EAFS
// volumes, before and after our changes: it lists and hashes every entry, and we must read the same.
// The kernel knows neither HTFS, nor EAFS type words above 3, nor the magic 0xFD187E21, nor chained
// long names (it takes each 14-byte piece for a name of its own): those stay with the manifest above.

// The kernel's listing in our terms: the type bits joined to the mode, a link's text hashed as we hash
// what we read of it.
Tree FromKernel(const vexlkit::KernelListing& listing) {
    Tree t;
    for (const auto& [path, k] : listing) {
        Entry e;
        e.kind = k.type;
        e.size = k.size;
        e.mode = (k.type == 'd' ? 0040000u : k.type == 'l' ? 0120000u : 0100000u) | k.mode;
        e.links = k.links;
        e.inode = static_cast<std::uint32_t>(k.inode);
        e.sha256 = k.type == 'l' ? vexlkit::Sha256Hex(k.target) : k.sha256;
        t[path] = e;
    }
    return t;
}

TEST(SysvKernel, ReadsOurVolumesAndOurChangesAsWeDo) {
    VEXLKIT_SKIP_WITHOUT("python3");
    VEXLKIT_SKIP_WITHOUT_KERNEL_JUDGE();
    vexlkit::TempDir tmp("vexl-sysv-kernel");
    ASSERT_TRUE(tmp.Ok());
    const fs::path dir = tmp.Path();
    const std::vector<Layout> layouts = {{"sysv", 1},  {"sysv", 2},  {"sysv", 3},
                                     {"sysv", 16}, {"sysv", 32}, {"sysv", 48},
                                     {"sysv", 2, 0, "relative"}, {"eafs", 1}, {"eafs", 3}};
    // Every volume as generated, and a copy after our changes: one boot lists them all.
    vexlkit::KernelJudge judge;
    std::vector<std::string> images;
    std::vector<int> jobs;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const fs::path d = dir / std::to_string(i);
        sysvtest::MakeTree(d / "src", layouts[i], true);
        // The guest hashes slowly: one volume with a triple-indirect file is enough.
        if (i != 0) fs::remove(d / "src" / "tri");
        const std::string original = (d / "original.img").string(), changed = (d / "changed.img").string();
        ASSERT_EQ(sysvtest::Generate(layouts[i], (d / "src").string(), original, (d / "manifest").string()), "");
        fs::copy_file(original, changed);
        ApplyAllowedChanges(changed, VEXL_FS_SYSV, sysvtest::BlockSizeOf(layouts[i].type));
        ASSERT_FALSE(HasFatalFailure());
        for (const std::string& image : {original, changed}) {
            jobs.push_back(judge.List(judge.AddImage(image), {"sysv"}));
            images.push_back(image);
        }
    }
    ASSERT_TRUE(judge.Run()) << judge.Error();
    for (std::size_t k = 0; k < images.size(); ++k) {
        SCOPED_TRACE(::testing::PrintToString(layouts[k / 2]) + (k % 2 ? " after our changes" : " as generated"));
        const vexlkit::KernelJobResult& r = judge.Result(jobs[k]);
        ASSERT_TRUE(r.ok) << r.error << r.dmesg;
        for (const std::string& line : judge.Complaints("sysv", jobs[k])) {
            // Its notice that type words 16-48 are mounted read only is no complaint about the volume.
            if (line.find("forcing read-only mode") == std::string::npos) ADD_FAILURE() << "kernel: " << line;
        }
        const Tree kernel = FromKernel(r.listing);
        ASSERT_GT(kernel.size(), 80u);
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(images[k], VEXL_FS_SYSV, 0, true), VEXL_SUCCESS);
        Tree ours = ReadVolume(m);
        ours.erase("/");  // the kernel's listing starts below the root
        ExpectTreesEqual(ours, kernel, false, true);
        if (k % 2 == 1) {
            // The changes themselves, as the kernel sees them.
            EXPECT_EQ(kernel.at("/small.txt").size, 110u);
            EXPECT_EQ(kernel.at("/small.txt").mode, 0100640u);
            EXPECT_EQ(kernel.at("/cut.bin").size, 2u * sysvtest::BlockSizeOf(layouts[k / 2].type));
            EXPECT_EQ(kernel.at("/fourteen-bytes").mode & 0222u, 0u);
        }
    }
}

}  // namespace
