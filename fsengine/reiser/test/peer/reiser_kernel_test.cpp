// Volumes the Linux kernel's reiserfs driver filled (tails, holes, directories over many leaves,
// colliding names, deep paths, links) list and read as the kernel lists and hashes them; after a hole
// fill and a label change through the engine reiserfsck is clean and the kernel reads the same bytes.
// Two kernel boots for every format together (tools/kjudge).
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

namespace {

struct KernelFormat {
    const char* format;
    const char* hash;
};

// Format 3.5 is left to the shaped volumes of the other tests: the kernel refuses the root directory
// item mkreiserfs writes for it ("item entry count seems wrong").
const KernelFormat kKernelFormats[] = {{"3.6", "r5"}, {"3.6", "tea"}, {"3.6", "rupasov"}};

// One line of the judge's listing.
struct Listed {
    char type = 0;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::uint32_t links = 0;
    std::uint32_t inode = 0;
    std::string sha;
    std::string target;
};

std::map<std::string, Listed> ParseList(const std::string& text) {
    std::map<std::string, Listed> m;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
        if (f.size() < 10) continue;
        Listed l;
        l.type = f[1][0];
        l.size = std::stoull(f[2]);
        l.mode = static_cast<std::uint32_t>(std::stoul(f[3], nullptr, 8));
        l.links = static_cast<std::uint32_t>(std::stoul(f[4]));
        l.inode = static_cast<std::uint32_t>(std::stoul(f[5]));
        l.sha = f[8];
        l.target = f[9];
        m[f[0]] = l;
    }
    return m;
}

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

// The SHA-256 of each text, by one run of sha256sum.
std::vector<std::string> Sha256(const vexlkit::TempDir& dir, const std::vector<std::string>& texts) {
    std::vector<std::string> args = {"sha256sum"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        args.push_back(dir / ("sha/" + std::to_string(i)));
        vexlkit::WriteHostFile(args.back(), texts[i]);
    }
    std::istringstream out(vexlkit::Run(args).out);
    std::vector<std::string> sums;
    for (std::string line; std::getline(out, line);) sums.push_back(line.substr(0, line.find(' ')));
    return sums;
}

// Runs one batch of the judge; answers the listing of each image in order ("" for a failed job).
std::vector<std::string> RunJudge(const vexlkit::TempDir& dir, const std::string& name,
                                  const std::vector<std::string>& images, bool copyIn) {
    std::ostringstream json;
    json << "{\"images\":[";
    for (std::size_t i = 0; i < images.size(); ++i) {
        json << (i ? "," : "") << "{\"path\":\"" << images[i] << "\",\"writable\":" << (copyIn ? "true" : "false")
             << "}";
    }
    json << "],\"jobs\":[";
    std::size_t job = 0;
    std::vector<std::size_t> listJobs;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (copyIn) {
            json << (job++ ? "," : "") << "{\"kind\":\"copy-in\",\"image\":" << i
                 << ",\"fs\":\"reiserfs\",\"tree\":\"" << (dir / "tree") << "\",\"dest\":\"/\",\"script\":\""
                 << (dir / "script.sh") << "\"}";
        }
        listJobs.push_back(job);
        json << (job++ ? "," : "") << "{\"kind\":\"list\",\"image\":" << i << ",\"fs\":\"reiserfs\"}";
    }
    json << "]}";
    const std::string batch = dir / (name + ".json");
    vexlkit::WriteHostFile(batch, json.str());
    const std::string out = dir / name;
    const auto r = vexlkit::Run({VEXL_KJUDGE, "run", batch, "--out", out});
    EXPECT_EQ(r.code, 0) << r.err << vexlkit::Slurp(out + "/summary");
    std::vector<std::string> lists;
    for (std::size_t k : listJobs) lists.push_back(vexlkit::Slurp(out + "/" + std::to_string(k) + ".list"));
    return lists;
}

// Every path the kernel lists is ours with the same kind, mode, links and id; every file reads to the
// kernel's hash; we list nothing more.
void CompareWithKernel(const vexlkit::TempDir& dir, const std::string& image, const std::string& listing) {
    const auto kernel = ParseList(listing);
    ASSERT_GT(kernel.size(), 400u);
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image, VEXL_FS_REISER, 0, true), VEXL_SUCCESS);
    const vexlkit::TreeWalk walk = vexlkit::WalkTree(m.Shell(), "/", 5000);
    for (const auto& list : {walk.files, walk.dirs}) {
        for (const auto& path : list) EXPECT_EQ(kernel.count(path), 1u) << path << " is not the kernel's";
    }
    EXPECT_EQ(walk.files.size() + walk.dirs.size(), kernel.size());
    std::vector<std::string> contents;
    std::vector<std::string> hashes;
    for (const auto& [path, k] : kernel) {
        SCOPED_TRACE(path);
        FsEntryInfo info{};
        ASSERT_EQ(m.Info(path, &info), VEXL_SUCCESS);
        EXPECT_EQ(info.driverFlags & 07777, k.mode);
        EXPECT_EQ(info.links, k.links);
        EXPECT_EQ(info.identity, k.inode);
        if (k.type == 'd') {
            EXPECT_TRUE(info.attributes & VEXL_ATTR_DIRECTORY);
            continue;
        }
        EXPECT_EQ(info.size, k.size);
        std::string bytes;
        ASSERT_EQ(m.ReadFile(path, &bytes, 7000), VEXL_SUCCESS);
        if (k.type == 'l') {
            EXPECT_EQ(info.driverFlags & 0xF000, 0xA000u);
            EXPECT_EQ(bytes, k.target);
        } else {
            contents.push_back(bytes);
            hashes.push_back(path + " " + k.sha);
        }
    }
    const auto sums = Sha256(dir, contents);
    ASSERT_EQ(sums.size(), hashes.size());
    for (std::size_t i = 0; i < sums.size(); ++i) {
        EXPECT_EQ(hashes[i].substr(0, hashes[i].find(' ')) + " " + sums[i], hashes[i]);
    }
}

TEST(ReiserKernel, FilledVolumesReadAndWriteBackAsTheKernelReads) {
    VEXLKIT_SKIP_WITHOUT("mkreiserfs", "reiserfsck", "sha256sum");
    if (vexlkit::Run({VEXL_KJUDGE, "check"}).code != 0) GTEST_SKIP() << "the kernel judge cannot run here";
    vexlkit::TempDir dir("vexl-reiser-kernel");
    MakeTree(dir / "tree");
    vexlkit::WriteHostFile(dir / "script.sh", kScript);
    std::vector<std::string> images;
    for (const auto& f : kKernelFormats) {
        const std::string image = dir / (std::string("v") + f.format + f.hash + ".img");
        ASSERT_TRUE(vexlkit::MakeSparseFile(image, 16ull << 20));
        ASSERT_EQ(vexlkit::RunProgram({"mkreiserfs", "-q", "-f", "-f", "-s", "513", "--format", f.format, "-h", f.hash,
                                       image}),
                  0);
        images.push_back(image);
    }
    const auto filled = RunJudge(dir, "fill", images, true);
    ASSERT_EQ(filled.size(), images.size());

    std::vector<std::string> expected(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i]);
        // The kernel's tree has internal nodes: the descent goes through more than the root leaf.
        const std::string super = vexlkit::Slurp(images[i]).substr(65536, 204);
        ASSERT_EQ(super.size(), 204u);
        EXPECT_GE(Vexl::LoadLe16(super.data() + 68), 3u);
        CompareWithKernel(dir, images[i], filled[i]);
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
    const auto after = RunJudge(dir, "after", images, false);
    ASSERT_EQ(after.size(), images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i]);
        const auto kernel = ParseList(after[i]);
        ASSERT_EQ(kernel.count("/holes.bin"), 1u);
        EXPECT_EQ(kernel.at("/holes.bin").sha, Sha256(dir, {expected[i]}).at(0));
        EXPECT_EQ(kernel.at("/size-300000").sha, ParseList(filled[i]).at("/size-300000").sha);
    }
}

}  // namespace
