// Volumes the Linux kernel's reiserfs driver filled (tails, holes, directories over many leaves,
// colliding names, deep paths, links) list and read as the kernel lists and hashes them; after a hole
// fill and a label change through the engine reiserfsck is clean and the kernel reads the same bytes.
// Two kernel boots for every format together (the kit's kernel judge).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "reiser.h"
#include "vexl/Volume.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"
#include "vexlkit/Sha256.h"

namespace {

struct KernelFormat {
    const char* format;
    const char* hash;
};

// Format 3.5 is left to the shaped volumes of the other tests: the kernel refuses the root directory
// item mkreiserfs writes for it ("item entry count seems wrong").
const KernelFormat kKernelFormats[] = {{"3.6", "r5"}, {"3.6", "tea"}, {"3.6", "rupasov"}};

// Two names of one hash value for each of the three hashes.
std::vector<std::string> CollidingNames() {
    std::vector<std::string> names;
    for (Vexl::reiser::HashFunction hash : {Vexl::reiser::HashR5, Vexl::reiser::HashTea, Vexl::reiser::HashYura}) {
        std::unordered_map<std::uint32_t, std::string> seen;
        for (std::uint32_t i = 0; i < 400000; ++i) {
            std::string name = "k";
            for (std::uint32_t x = i * 2654435761u, k = 0; k < 7; ++k, x = x * 1103515245u + 12345u) {
                name += static_cast<char>('a' + (x >> 16) % 26);
            }
            auto [it, fresh] = seen.emplace(hash(name.data(), static_cast<std::uint32_t>(name.size())) & 0x7FFFFF80u,
                                            name);
            if (!fresh) {
                names.push_back(it->second);
                names.push_back(name);
                break;
            }
        }
    }
    return names;
}

void MakeTree(const std::string& root) {
    std::uint32_t seed = 1;
    for (std::size_t n : {0, 1, 100, 4095, 4096, 4097, 9000, 300000}) {
        vexlkit::WriteHostFile(root + "/size-" + std::to_string(n), vexlkit::Pattern(n, seed++));
    }
    for (int i = 0; i < 400; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/many/entry-with-a-longish-name-%04d", i);
        vexlkit::WriteHostFile(root + name, vexlkit::Pattern(static_cast<std::size_t>(i % 50), seed++));
    }
    std::string deep = root;
    for (int i = 1; i <= 16; ++i) deep += "/d" + std::to_string(i);
    vexlkit::WriteHostFile(deep + "/bottom.txt", "at the bottom");
    for (const auto& name : CollidingNames()) vexlkit::WriteHostFile(root + "/same-hash/" + name, name);
    vexlkit::WriteHostFile(root + "/gr\xC3\xBC\xC3\x9F" "e.txt", "utf-8");
}

// What the kernel adds after the copy: a file with a hole between data, one that is all hole, a link.
const char kScript[] =
    "printf start > holes.bin\n"
    "printf end | dd of=holes.bin bs=1 seek=300000 conv=notrunc 2>/dev/null\n"
    "dd if=/dev/zero of=all-hole.bin bs=1 count=0 seek=50000 2>/dev/null\n"
    "ln -s size-100 link\n";

// Every path the kernel lists is ours with the same bytes (the kit's comparison), and the same kind,
// mode, links and id; links read as their target.
void CompareWithKernel(const std::string& image, const vexlkit::KernelListing& kernel) {
    ASSERT_GT(kernel.size(), 400u);
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image, VEXL_FS_REISER, 0, true), VEXL_SUCCESS);
    vexlkit::ExpectVolumeMatchesListing(m.Shell(), kernel);
    for (const auto& [path, k] : kernel) {
        SCOPED_TRACE(path);
        FsEntryInfo info{};
        ASSERT_EQ(m.Info(path, &info), VEXL_SUCCESS);
        EXPECT_EQ(info.driverFlags & 07777, k.mode);
        EXPECT_EQ(info.links, k.links);
        EXPECT_EQ(info.identity, k.inode);
        EXPECT_EQ((info.attributes & VEXL_ATTR_DIRECTORY) != 0, k.type == 'd');
        if (k.type == 'l') {
            EXPECT_EQ(info.driverFlags & 0xF000, 0xA000u);
            std::string target;
            ASSERT_EQ(m.ReadFile(path, &target), VEXL_SUCCESS);
            EXPECT_EQ(target, k.target);
        }
    }
}

TEST(ReiserKernel, FilledVolumesReadAndWriteBackAsTheKernelReads) {
    VEXLKIT_SKIP_WITHOUT("mkreiserfs", "reiserfsck", "debugreiserfs");
    VEXLKIT_SKIP_WITHOUT_KERNEL_JUDGE();
    vexlkit::TempDir dir("vexl-reiser-kernel");
    MakeTree(dir / "tree");
    const vexlkit::KernelMount reiserfs{"reiserfs"};
    std::vector<std::string> images;
    vexlkit::KernelJudge fill;
    std::vector<int> filledLists;
    for (const auto& f : kKernelFormats) {
        const std::string image = dir / (std::string("v") + f.format + f.hash + ".img");
        ASSERT_TRUE(vexlkit::MakeSparseFile(image, 16ull << 20));
        ASSERT_EQ(vexlkit::RunProgram({"mkreiserfs", "-q", "-f", "-f", "-s", "513", "--format", f.format, "-h", f.hash,
                                       image}),
                  0);
        images.push_back(image);
        const int at = fill.AddImage(image, true);
        fill.CopyIn(at, reiserfs, dir / "tree", kScript);
        filledLists.push_back(fill.List(at, reiserfs));
    }
    ASSERT_TRUE(fill.Run()) << fill.Error();
    std::vector<vexlkit::KernelListing> filled;
    for (int job : filledLists) {
        ASSERT_TRUE(fill.Result(job).ok) << fill.Result(job).error << fill.Result(job).dmesg;
        filled.push_back(fill.Result(job).listing);
    }

    std::vector<std::string> expected(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i]);
        // The kernel's tree has internal nodes: the descent goes through more than the root leaf.
        const std::string super = vexlkit::Slurp(images[i]).substr(65536, 204);
        ASSERT_EQ(super.size(), 204u);
        EXPECT_GE(Vexl::LoadLe16(super.data() + 68), 3u);
        CompareWithKernel(images[i], filled[i]);
        // Fill part of the hole of holes.bin through the engine, and change the label.
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(images[i], VEXL_FS_REISER), VEXL_SUCCESS);
        std::string before;
        ASSERT_EQ(m.ReadFile("/holes.bin", &before), VEXL_SUCCESS);
        FsFile* file = nullptr;
        ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "holes.bin", 9, &file), VEXL_SUCCESS);
        const std::string data = vexlkit::Pattern(3 * 4096, 77);
        const std::uint64_t at = 10 * 4096 + 100;
        std::uint32_t done = 0;
        ASSERT_EQ(file->Write(&at, &done, data.data(), static_cast<std::uint32_t>(data.size())), VEXL_SUCCESS);
        EXPECT_EQ(m.Root()->CloseFile(file), VEXL_SUCCESS);
        expected[i] = before.replace(at, data.size(), data);
        const bool v36 = std::string(kKernelFormats[i].format) == "3.6";
        EXPECT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "from-engine", 0),
                  v36 ? VEXL_SUCCESS : VEXL_ERR_NOT_IMPLEMENTED);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        vexlkit::RunOptions o;
        o.mergeErrors = true;
        EXPECT_TRUE(vexlkit::PeerClean({"reiserfsck", "--check", "-q", "-y", images[i]}, o));
        if (v36) {
            EXPECT_NE(vexlkit::Run({"debugreiserfs", images[i]}).out.find("LABEL: from-engine"), std::string::npos);
        }
    }
    vexlkit::KernelJudge check;
    std::vector<int> afterLists;
    for (const auto& image : images) afterLists.push_back(check.List(check.AddImage(image), reiserfs));
    ASSERT_TRUE(check.Run()) << check.Error();
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i]);
        const vexlkit::KernelJobResult& r = check.Result(afterLists[i]);
        ASSERT_TRUE(r.ok) << r.error << r.dmesg;
        ASSERT_EQ(r.listing.count("/holes.bin"), 1u);
        EXPECT_EQ(r.listing.at("/holes.bin").sha256, vexlkit::Sha256Hex(expected[i]));
        EXPECT_EQ(r.listing.at("/size-300000").sha256, filled[i].at("/size-300000").sha256);
        EXPECT_TRUE(check.Complaints("REISERFS", afterLists[i]).empty());
    }
}

}  // namespace
