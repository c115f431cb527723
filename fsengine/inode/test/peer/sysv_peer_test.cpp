// System V, EAFS and HTFS volumes made by our generator (tools/sysvgen) from a host tree: we must list
// and read them as its manifest says; the changes these volumes allow (label, times, modes, bytes
// inside blocks a file has) must show after a remount, and everything else must be refused with
// VEXL_ERR_READ_ONLY without a byte of the image changing.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <string>
#include <vector>

#include "../sysv_volume.h"
#include "vexl/TimeConv.h"
#include "vexl/Volume.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using sysvtest::Entry;
using sysvtest::Spec;
using sysvtest::Tree;
namespace fs = std::filesystem;

// The sha256 of each byte string, by one run of sha256sum over files in dir.
std::vector<std::string> Sha256(const std::vector<std::string>& data, const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<std::string> args = {"sha256sum"};
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::string p = (dir / std::to_string(i)).string();
        vexlkit::WriteHostFile(p, data[i]);
        args.push_back(p);
    }
    std::vector<std::string> out(data.size());
    if (data.empty()) return out;
    std::istringstream in(vexlkit::Run(args).out);
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::string line;
        if (!std::getline(in, line)) break;
        out[i] = line.substr(0, line.find(' '));
    }
    return out;
}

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
    e.sha256 = "-";
    return e;
}

// The mounted tree as a manifest: every entry listed and every file and link read.
Tree ReadVolume(vexlkit::MountedVolume& m, const fs::path& scratch) {
    Tree t;
    FsEntryInfo root{};
    EXPECT_EQ(m.Info("/", &root), VEXL_SUCCESS);
    t["/"] = FromInfo(root);
    std::vector<std::string> pending = {"/"};
    std::vector<std::string> paths;
    std::vector<std::string> data;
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
                paths.push_back(path);
                data.push_back(std::move(bytes));
            }
        }
    }
    const std::vector<std::string> sums = Sha256(data, scratch);
    for (std::size_t i = 0; i < paths.size(); ++i) t[paths[i]].sha256 = sums[i];
    return t;
}

void ExpectTreesEqual(const Tree& ours, const Tree& want) {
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
        EXPECT_EQ(o.atime, w.atime) << path << " access time";
        EXPECT_EQ(o.mtime, w.mtime) << path << " modification time";
        EXPECT_EQ(o.ctime, w.ctime) << path << " change time";
        if (w.kind != 'd') {
            EXPECT_EQ(o.sha256, w.sha256) << path << " contents";
        }
    }
}


std::string SpecName(const ::testing::TestParamInfo<Spec>& info) {
    std::string name = std::string(info.param.kind) + "_type" + std::to_string(info.param.type);
    if (info.param.magic != 0) name += "_alt_magic";
    if (std::string(info.param.state) != "clean") name += "_state_" + std::string(info.param.state);
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

class SysvPeer : public ::testing::TestWithParam<Spec> {
protected:
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("python3", "sha256sum");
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
    ExpectTreesEqual(ReadVolume(m, dir_ / "sums"), want_);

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
    const std::uint32_t b = BlockSize();
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image_, Mask()), VEXL_SUCCESS);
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
        // A file cut to 0 keeps its blocks.
        ASSERT_EQ(root->CloseFile(f), VEXL_SUCCESS);
        ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "cut.bin", 7, &f), VEXL_SUCCESS);
        const std::uint64_t zero = 0;
        ASSERT_EQ(f->SetSize(&zero, 0), VEXL_SUCCESS);
        ASSERT_EQ(root->CloseFile(f), VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    const std::string eleven = vexlkit::Pattern(9 * b - 5, 3) + vexlkit::Pattern(2 * b, 50);
    const std::vector<std::string> sums =
        Sha256({eleven, vexlkit::Pattern(100, 1) + "tail bytes", ""}, dir_ / "want");
    want_["/eleven"].sha256 = sums[0];
    want_["/eleven"].size = eleven.size();
    want_["/small.txt"].sha256 = sums[1];
    want_["/small.txt"].size = 110;
    want_["/small.txt"].mode = 0100640;
    want_["/cut.bin"].sha256 = sums[2];
    want_["/cut.bin"].size = 0;
    want_["/zeros"].ctime = 1234567890;
    want_["/zeros"].atime = 1300000000;
    want_["/zeros"].mtime = 1400000000;
    want_["/fourteen-bytes"].mode &= ~0222u;
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image_, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
    Tree ours = ReadVolume(m, dir_ / "sums");
    // Data writes stamp the modification and change times with the clock.
    for (const char* p : {"/eleven", "/small.txt", "/cut.bin"}) {
        want_[p].mtime = ours[p].mtime;
        want_[p].ctime = ours[p].ctime;
    }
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
    ExpectTreesEqual(ReadVolume(m, dir_ / "sums"), want_);
}

// Every type word of each kind's three block sizes, the other System V magic, and the clean mark of
// System V release 4 (0x7C269D38 less the update time).
INSTANTIATE_TEST_SUITE_P(Types, SysvPeer,
                         ::testing::Values(Spec{"sysv", 1}, Spec{"sysv", 2}, Spec{"sysv", 3}, Spec{"sysv", 16},
                                           Spec{"sysv", 32}, Spec{"sysv", 48}, Spec{"sysv", 2, 0xFD187E21u},
                                           Spec{"sysv", 2, 0, "relative"}, Spec{"sysv", 3, 0, "in-use"},
                                           Spec{"eafs", 1}, Spec{"eafs", 16}, Spec{"eafs", 32}, Spec{"eafs", 48},
                                           Spec{"htfs", 1}, Spec{"htfs", 2}, Spec{"htfs", 3}, Spec{"htfs", 16},
                                           Spec{"htfs", 32}, Spec{"htfs", 48}),
                         SpecName);

}  // namespace
