// Ext2/Ext3 images made by mke2fs from a directory tree, read by our driver and compared with what
// debugfs lists and extracts from the same image; whatever we write back must pass e2fsck.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vexl/TimeConv.h"
#include "vexl/Volume.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"
#include "ext_debugfs.h"
#include "inode.h"


namespace {

using vexlkit::RunProgram;
using vexlkit::Slurp;

namespace fs = std::filesystem;

using vexlkit::Pattern;

// The tree every image is made from: direct, single- and double-indirect files, a sparse file whose
// whole single-indirect range is a hole, symbolic links kept inline and in a block, a deep path and
// one directory with many names.
void MakeTree(const fs::path& root) {
    std::map<std::string, std::size_t> files = {
        {"zero", 0},          {"small.txt", 100},           {"k12.bin", 12 * 1024},
        {"k13.bin", 13 * 1024 + 7}, {"dbl.bin", 300 * 1024 + 3}, {"four.bin", 4096 * 13 + 1},
        {"Mixed Case Name.text", 33}, {"a/b/c/d/e/f/g/h/i/j/bottom.txt", 6000},
    };
    for (int i = 0; i < 300; ++i) files["many/entry-with-a-longish-name-" + std::to_string(i)] = std::size_t(i % 50);
    unsigned seed = 1;
    for (const auto& [name, size] : files) {
        fs::path p = root / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << Pattern(size, seed++);
    }
    {
        // Data in the direct blocks and after a hole that spans the single-indirect range.
        std::ofstream s(root / "sparse", std::ios::binary);
        s << Pattern(3000, 99);
        s.seekp(1200 * 1024);
        s << Pattern(5000, 98);
    }
    fs::create_symlink("small.txt", root / "short-link");
    fs::create_symlink(std::string(90, 'x') + "/target", root / "long-link");
    fs::create_directories(root / "empty");
}

class ExtPeer : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("mke2fs", "debugfs", "e2fsck");
        ASSERT_TRUE(tmp_.Ok());
        dir_ = tmp_.Path();
        fs::create_directories(dir_ / "src");
        MakeTree(dir_ / "src");
        image_ = (dir_ / "img").string();
        std::vector<std::string> args = {"mke2fs", "-q", "-F", "-E", "root_owner=0:0", "-d", (dir_ / "src").string()};
        for (const auto& a : GetParam()) args.push_back(a);
        args.push_back(image_);
        args.push_back("6M");
        ASSERT_EQ(RunProgram(args), 0);
    }

    void CheckAgainstDebugfs(bool sourceTree);

    vexlkit::TempDir tmp_{"vexl-ext"};
    fs::path dir_;
    std::string image_;
};

// Every directory listed by us equals debugfs' listing; every file reads as debugfs extracts it.
void ExtPeer::CheckAgainstDebugfs(bool sourceTree) {
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image_, 0xFFFFFFFFu, 0, true), VEXL_SUCCESS);
        EXPECT_EQ(m.Matched(), VEXL_FS_EXT);
        VexlVolume& shell = m.Shell();
        const extpeer::Compared seen = extpeer::CompareWithDebugfs(shell, image_);
        const std::vector<std::string>& files = seen.files;
        const std::vector<std::string>& links = seen.links;
        if (sourceTree) {
            EXPECT_GE(seen.dirs, 14);
            EXPECT_EQ(files.size(), 309u);
        }
        std::vector<char> buf(1 << 20);
        if (!sourceTree) return;
        // A link reads as its target text, whether kept in the inode or in a block.
        EXPECT_EQ(links.size(), 2u);
        for (const auto& p : links) {
            VexlHandle h = 0;
            ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, p.c_str(), 0), VEXL_SUCCESS) << p;
            std::uint32_t n = 0;
            ASSERT_EQ(shell.ReadFile(&n, buf.data(), 4096, h), VEXL_SUCCESS);
            shell.CloseFile(h);
            EXPECT_EQ(std::string(buf.data(), n), fs::read_symlink(dir_ / "src" / p.substr(1)).string()) << p;
        }
        // Reads at odd offsets and lengths cross the direct, indirect and hole boundaries.
        VexlHandle h = 0;
        ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, "/sparse", 0), VEXL_SUCCESS);
        const std::string sparse = Slurp((dir_ / "src" / "sparse").string());
        std::uint32_t n = 0;
        ASSERT_EQ(shell.ReadFile(&n, buf.data() + 1, 2999, h), VEXL_SUCCESS);
        ASSERT_EQ(n, 2999u);
        EXPECT_EQ(std::memcmp(buf.data() + 1, sparse.data(), n), 0);
        for (std::uint32_t chunk : {1u, 1023u, 4097u, 300000u}) {
            ASSERT_EQ(shell.ReadFile(&n, buf.data() + 3, chunk, h), VEXL_SUCCESS);
            ASSERT_EQ(n, chunk);
        }
        shell.CloseFile(h);
        FsEntryInfo info;
        EXPECT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, "/missing", &info), VEXL_ERR_NOT_FOUND);
        EXPECT_NE(shell.OpenFile(&h, VEXL_NAME_8BIT, "/a", 0), VEXL_SUCCESS);  // a directory
    }
}

TEST_P(ExtPeer, ListingsAndBytesMatchDebugfs) { CheckAgainstDebugfs(true); }

// Files written, grown, cut and deleted, directories made and removed (the many-name directory of
// mke2fs, which carries a hash index, included): e2fsck finds nothing and debugfs reads our bytes.
TEST_P(ExtPeer, ChangesPassFsckAndReadBackThroughDebugfs) {
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image_, VEXL_FS_EXT, 0, false), VEXL_SUCCESS);
        VexlVolume& shell = m.Shell();
        ASSERT_EQ(shell.CreateDirectory(VEXL_NAME_8BIT, "/w"), VEXL_SUCCESS);
        ASSERT_EQ(shell.CreateDirectory(VEXL_NAME_8BIT, "/w/sub"), VEXL_SUCCESS);
        EXPECT_EQ(shell.CreateDirectory(VEXL_NAME_8BIT, "/w/sub"), VEXL_ERR_EXISTS);
        auto write = [&](const std::string& path, const std::string& data, std::uint32_t flags) {
            VexlHandle h = 0;
            ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), flags), VEXL_SUCCESS) << path;
            for (std::size_t at = 0; at < data.size(); at += 7777) {
                const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(7777, data.size() - at));
                std::uint32_t done = 0;
                ASSERT_EQ(shell.WriteFile(&done, data.data() + at, n, h), VEXL_SUCCESS) << path;
                ASSERT_EQ(done, n);
            }
            EXPECT_EQ(shell.CloseFile(h), VEXL_SUCCESS);
        };
        std::string holey = Pattern(5000, 7) + std::string(40000, '\0') + Pattern(3000, 8);
        write("/w/empty", "", VEXL_OPEN_CREATE);
        write("/w/small", Pattern(1000, 1), VEXL_OPEN_CREATE);
        write("/w/indirect", Pattern(14 * 1024 + 5, 2), VEXL_OPEN_CREATE);
        write("/w/double", Pattern(600 * 1024 + 9, 3), VEXL_OPEN_CREATE);
        write("/w/holey", holey, VEXL_OPEN_CREATE);
        write("/w/gone", Pattern(350 * 1024, 4), VEXL_OPEN_CREATE);
        for (int i = 0; i < 120; ++i) {
            write("/w/sub/n" + std::to_string(i) + "-with-some-length", Pattern(i, i), VEXL_OPEN_CREATE);
        }
        for (int i = 0; i < 120; i += 3) {
            EXPECT_EQ(shell.DeleteFile(VEXL_NAME_8BIT, ("/w/sub/n" + std::to_string(i) + "-with-some-length").c_str()),
                      VEXL_SUCCESS);
        }
        EXPECT_EQ(shell.DeleteFile(VEXL_NAME_8BIT, "/w/gone"), VEXL_SUCCESS);
        write("/w/double", Pattern(2000, 5), VEXL_OPEN_TRUNCATE);  // cut from double-indirect to direct
        EXPECT_EQ(shell.RemoveDirectory(VEXL_NAME_8BIT, "/a/b/c/d/e/f/g/h/i/j"), VEXL_ERR_BUSY);
        EXPECT_EQ(shell.DeleteFile(VEXL_NAME_8BIT, "/a/b/c/d/e/f/g/h/i/j/bottom.txt"), VEXL_SUCCESS);
        EXPECT_EQ(shell.RemoveDirectory(VEXL_NAME_8BIT, "/a/b/c/d/e/f/g/h/i/j"), VEXL_SUCCESS);
        EXPECT_EQ(shell.DeleteFile(VEXL_NAME_8BIT, "/many/entry-with-a-longish-name-7"), VEXL_SUCCESS);
        write("/many/added-later", Pattern(10, 9), VEXL_OPEN_CREATE);
        EXPECT_EQ(shell.DeleteFile(VEXL_NAME_8BIT, "/dbl.bin"), VEXL_SUCCESS);
        // A link text that outgrows the inode moves into a block of its own.
        {
            VexlHandle h = 0;
            ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, "/short-link", 0), VEXL_SUCCESS);
            const std::string longer(80, 'y');
            std::uint32_t done = 0;
            EXPECT_EQ(shell.WriteFile(&done, longer.data(), 80, h), VEXL_SUCCESS);
            EXPECT_EQ(done, 80u);
            shell.CloseFile(h);
            ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, "/short-link", 0), VEXL_SUCCESS);
            char back[100] = {};
            ASSERT_EQ(shell.ReadFile(&done, back, sizeof back, h), VEXL_SUCCESS);
            EXPECT_EQ(std::string(back, done), longer);
            shell.CloseFile(h);
        }
        EXPECT_EQ(shell.DeleteFile(VEXL_NAME_8BIT, "/long-link"), VEXL_SUCCESS);
        // Renames in place and across directories; a directory that moves takes its ".." along.
        EXPECT_EQ(shell.Rename(VEXL_NAME_8BIT, "/small.txt", "/w/sub/small-moved.txt"), VEXL_SUCCESS);
        EXPECT_EQ(shell.Rename(VEXL_NAME_8BIT, "/a/b/c", "/w/c-moved"), VEXL_SUCCESS);
        EXPECT_EQ(shell.Rename(VEXL_NAME_8BIT, "/k12.bin", "/K12.BIN"), VEXL_SUCCESS);
        EXPECT_EQ(shell.Rename(VEXL_NAME_8BIT, "/zero", "/w/small"), VEXL_ERR_EXISTS);
        FsEntryInfo moved;
        ASSERT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, "/w/c-moved/d/e/f", &moved), VEXL_SUCCESS);
        // Read-only attribute and a modification time; the type bits survive a driver-flags change.
        FsEntryInfo attrs{};
        attrs.attributes = VEXL_ATTR_READONLY;
        attrs.writeTime = UnixTimeToFileTime(1400000000);
        ASSERT_EQ(shell.Volume()->Root()->SetEntryInfo(VEXL_NAME_8BIT, "four.bin", 8, &attrs, 0x1 | 0x4), VEXL_SUCCESS);
        attrs.driverFlags = 0x4000 | 0750;
        ASSERT_EQ(shell.Volume()->Root()->SetEntryInfo(VEXL_NAME_8BIT, "zero", 4, &attrs, 0x2), VEXL_SUCCESS);
        FsEntryInfo after;
        ASSERT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, "/four.bin", &after), VEXL_SUCCESS);
        EXPECT_EQ(after.driverFlags, 0100444u);
        EXPECT_EQ(after.writeTime, attrs.writeTime);
        ASSERT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, "/zero", &after), VEXL_SUCCESS);
        EXPECT_EQ(after.driverFlags, 0100750u);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", image_}));
    CheckAgainstDebugfs(false);
}

// A writable mount writes the super block back (new mount time, label set); e2fsck finds nothing.
TEST_P(ExtPeer, WritableMountLeavesAConsistentVolume) {
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image_, VEXL_FS_EXT, 0, false), VEXL_SUCCESS);
        VexlVolume& shell = m.Shell();
        ASSERT_EQ(shell.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "rescue-data", 0), VEXL_SUCCESS);
        char label[40] = {};
        std::uint8_t id[16];
        ASSERT_EQ(shell.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, id, VEXL_NAME_8BIT, label, sizeof label,
                                                nullptr, nullptr),
                  VEXL_SUCCESS);
        EXPECT_STREQ(label, "rescue-data");
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", image_}));
    const std::string out = (dir_ / "dump.txt").string();
    ASSERT_EQ(RunProgram({"dumpe2fs", "-h", image_}, out), 0);
    const std::string dump = Slurp(out);
    EXPECT_NE(dump.find("Filesystem volume name:   rescue-data"), std::string::npos);
    EXPECT_NE(dump.find("Filesystem state:         clean"), std::string::npos);
}

// Refusals leave the volume as it was: read-only devices, files without permission bits, missing
// names, and a volume that fills up halfway through a write.
TEST_P(ExtPeer, RefusalsAndAFullVolumeLeaveItConsistent) {
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image_, VEXL_FS_EXT, 0, true), VEXL_SUCCESS);
        VexlVolume& shell = m.Shell();
        EXPECT_EQ(shell.CreateDirectory(VEXL_NAME_8BIT, "/new"), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(shell.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "x", 0), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(shell.Volume()->Root()->Delete(VEXL_NAME_8BIT, "zero", 4), VEXL_ERR_READ_ONLY);
    }
    const std::string before = Slurp(image_);
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image_, VEXL_FS_EXT, 0, false), VEXL_SUCCESS);
        VexlVolume& shell = m.Shell();
        FsDir* root = shell.Volume()->Root();
        EXPECT_EQ(root->Delete(VEXL_NAME_8BIT, "missing", 7), VEXL_ERR_EXISTS);
        EXPECT_EQ(root->Delete(VEXL_NAME_8BIT, ".", 1), VEXL_ERR_READ_ONLY);
        FsEntryInfo none{};
        ASSERT_EQ(root->SetEntryInfo(VEXL_NAME_8BIT, "small.txt", 9, &none, 0x2), VEXL_SUCCESS);
        VexlHandle h = 0;
        ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, "/small.txt", 0), VEXL_SUCCESS);
        std::uint32_t done = 0;
        EXPECT_EQ(shell.WriteFile(&done, "abc", 3, h), VEXL_ERR_UNSUPPORTED);
        EXPECT_EQ(done, 0u);
        shell.CloseFile(h);
        // More than the volume holds: the write stops with an error, the blocks it got stay the file's.
        ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, "/filler", VEXL_OPEN_CREATE), VEXL_SUCCESS);
        const std::string chunk = Pattern(1 << 20, 11);
        VexlStatus st = VEXL_SUCCESS;
        for (int i = 0; i < 8 && st == VEXL_SUCCESS; ++i) st = shell.WriteFile(&done, chunk.data(), 1 << 20, h);
        EXPECT_NE(st, VEXL_SUCCESS);
        shell.CloseFile(h);
        std::uint64_t freeBlocks = 1, totalBlocks = 0;
        ASSERT_EQ(shell.Volume()->GetVolumeInfo(&freeBlocks, &totalBlocks, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0,
                                                nullptr, nullptr),
                  VEXL_SUCCESS);
        // What is left is the reserve mke2fs set aside (5 %), which the allocator does not touch.
        EXPECT_LE(freeBlocks, totalBlocks / 20 + 1);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", image_}));
    EXPECT_NE(Slurp(image_), before);
}

// The inode cache hands out one object per inode while it is held, however many lookups of other
// inodes age the cache meanwhile; inode numbers outside the table are refused.
TEST_P(ExtPeer, InodeCacheKeepsOneObjectPerInode) {
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image_, VEXL_FS_EXT, 0, true), VEXL_SUCCESS);
        VexlVolume& shell = m.Shell();
        auto vol = static_cast<InodeVolumeBase*>(shell.Volume());
        InodeObject* held = nullptr;
        ASSERT_EQ(vol->GetInode(12, &held), VEXL_SUCCESS);
        for (std::uint32_t n = 13; n < 80; ++n) {
            InodeObject* other = nullptr;
            ASSERT_EQ(vol->GetInode(n, &other), VEXL_SUCCESS) << n;
            EXPECT_NE(other, held);
            other->Release();
            InodeObject* again = nullptr;
            ASSERT_EQ(vol->GetInode(12, &again), VEXL_SUCCESS);
            EXPECT_EQ(again, held);
            again->Release();
        }
        held->Release();
        InodeObject* bad = nullptr;
        EXPECT_EQ(vol->GetInode(0, &bad), VEXL_ERR_INVALID_PARAMETER);
        EXPECT_EQ(vol->GetInode(vol->InodeCount() + 1, &bad), VEXL_ERR_INVALID_PARAMETER);
    }
}

// On a device of 4096-byte sectors the super block is read out of sector 0.
TEST(ExtSectors, FourKibSectorDevice) {
    VEXLKIT_SKIP_WITHOUT("mke2fs");
    vexlkit::TempDir tmp("vexl-ext-4k");
    const fs::path dir = tmp.Path();
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src" / "data.bin", std::ios::binary) << Pattern(20000, 3);
    const std::string image = (dir / "img").string();
    ASSERT_EQ(RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "4096", "-I", "128", "-d", (dir / "src").string(),
                       image, "4M"}),
              0);
    const std::string raw = Slurp(image);
    vexlkit::MemoryDevice dev(raw.size(), 4096);
    dev.Bytes().assign(raw.begin(), raw.end());
    dev.SetReadOnly(true);
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.Mount(dev, VEXL_FS_EXT), VEXL_SUCCESS);
        VexlVolume& shell = m.Shell();
        VexlHandle h = 0;
        ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, "/data.bin", 0), VEXL_SUCCESS);
        std::string got(30000, '\0');
        std::uint32_t n = 0;
        ASSERT_EQ(shell.ReadFile(&n, got.data(), 30000, h), VEXL_SUCCESS);
        got.resize(n);
        EXPECT_TRUE(got == Pattern(20000, 3));
        shell.CloseFile(h);
    }
}

// 128-byte inodes of older mke2fs, and today's defaults (256-byte inodes with their extra fields).
INSTANTIATE_TEST_SUITE_P(Geometries, ExtPeer,
                         ::testing::Values(std::vector<std::string>{"-t", "ext2", "-b", "1024", "-I", "128"},
                                           std::vector<std::string>{"-t", "ext2", "-b", "4096", "-I", "128"},
                                           std::vector<std::string>{"-t", "ext3", "-b", "1024", "-I", "128"},
                                           std::vector<std::string>{"-t", "ext2", "-b", "1024", "-r", "0", "-I", "128"},
                                           std::vector<std::string>{"-t", "ext2"},
                                           std::vector<std::string>{"-t", "ext3"},
                                           std::vector<std::string>{"-t", "ext2", "-b", "4096", "-I", "512"}));

// Volumes the driver must refuse with a clear status: inode sizes no mke2fs makes, and a damaged
// super block.
TEST(ExtRefusal, UnsupportedAndDamagedSuperBlocks) {
    VEXLKIT_SKIP_WITHOUT("mke2fs");
    vexlkit::TempDir tmp("vexl-ext-refuse");
    const fs::path dir = tmp.Path();
    const std::string image = (dir / "img").string();
    ASSERT_EQ(RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "256", image, "2M"}), 0);
    auto mountStatus = [&](const std::vector<std::uint8_t>& bytes) {
        vexlkit::MountedVolume m;
        return m.MountBytes(bytes, VEXL_FS_EXT);
    };
    const std::string raw = Slurp(image);
    std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    EXPECT_EQ(mountStatus(bytes), VEXL_SUCCESS);
    // Inode sizes below 128, not a power of two, or larger than the 1024-byte block.
    for (std::uint16_t size : {0, 64, 200, 384, 2048}) {
        auto patched = bytes;
        patched[1024 + 88] = static_cast<std::uint8_t>(size);
        patched[1024 + 89] = static_cast<std::uint8_t>(size >> 8);
        EXPECT_EQ(mountStatus(patched), VEXL_ERR_UNRECOGNIZED_FS) << size;
    }
    ASSERT_EQ(RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", image, "2M"}), 0);
    const std::string good = Slurp(image);
    bytes.assign(good.begin(), good.end());
    EXPECT_EQ(mountStatus(bytes), VEXL_SUCCESS);
    struct Patch {
        std::size_t at;
        std::uint8_t value;
    };
    for (Patch p : {Patch{1024 + 56, 0}, Patch{1024 + 24, 40}, Patch{1024 + 32, 0}, Patch{1024 + 40, 0},
                    Patch{1024 + 28, 3}}) {
        auto damaged = bytes;
        for (int i = 0; i < (p.at == 1024 + 32 || p.at == 1024 + 40 ? 4 : 1); ++i) damaged[p.at + i] = p.value;
        EXPECT_NE(mountStatus(damaged), VEXL_SUCCESS) << p.at;
    }
    // Extents are another layout: refused. A journal awaiting replay, or checksums we would not keep,
    // leave the volume readable but not writable.
    auto createStatus = [&](std::vector<std::uint8_t> image) {
        vexlkit::MountedVolume m;
        VexlStatus st = m.MountBytes(image, VEXL_FS_EXT);
        return st != VEXL_SUCCESS ? st : m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/new");
    };
    auto recovering = bytes;
    recovering[1024 + 96] |= 0x4;
    EXPECT_EQ(createStatus(recovering), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(createStatus(bytes), VEXL_SUCCESS);
    ASSERT_EQ(RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-O", "metadata_csum", image, "2M"}), 0);
    const std::string summed = Slurp(image);
    EXPECT_EQ(createStatus(std::vector<std::uint8_t>(summed.begin(), summed.end())), VEXL_ERR_READ_ONLY);
    ASSERT_EQ(RunProgram({"mke2fs", "-q", "-F", "-t", "ext4", image, "2M"}), 0);
    const std::string ext4 = Slurp(image);
    EXPECT_EQ(mountStatus(std::vector<std::uint8_t>(ext4.begin(), ext4.end())), VEXL_ERR_UNRECOGNIZED_FS);
    // Cut short: the super block lies past the end.
    bytes.resize(1500);
    EXPECT_NE(mountStatus(bytes), VEXL_SUCCESS);
}

}  // namespace
