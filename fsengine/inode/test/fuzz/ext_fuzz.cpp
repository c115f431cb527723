// Mounts damaged Ext2 images through the kit's fuzz harness.
//
// The sample images are made once by mke2fs from a small tree (1 KiB blocks: direct, indirect and
// double-indirect files, a hole, links, a directory of several blocks), with 128- and 256-byte inodes. Patches land in the first 256
// blocks, where the super block, descriptors, bitmaps, inode table and directories live; writable runs
// also create, write, cut and delete files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;

// inodeSize "128": the old layout; "256": today's default, where /small.txt also gets an attribute
// block (too big for the room inside the inode) that a delete gives back.
std::vector<std::uint8_t> MakeSample(const std::string& inodeSize) {
    vexlkit::TempDir dir("vexl-ext-fuzz");
    const std::string src = dir / "src";
    vexlkit::WriteHostFile(src + "/small.txt", "hello");
    vexlkit::WriteHostFile(src + "/sub/mid.bin", std::string(20000, 'm'));
    vexlkit::WriteHostFile(src + "/sub/deeper/big.bin", std::string(300000, 'b'));
    {
        std::ofstream s(src + "/holey", std::ios::binary);
        s << "start";
        s.seekp(400000);
        s << "end";
    }
    for (int i = 0; i < 40; ++i) vexlkit::WriteHostFile(src + "/sub/name-" + std::to_string(i), std::to_string(i));
    std::error_code ec;
    fs::create_symlink("small.txt", src + "/link", ec);
    const std::string image = dir / "img";
    vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", inodeSize, "-N", "64", "-d", src,
                         image, "1M"});
    if (inodeSize != "128") {
        vexlkit::RunProgram({"debugfs", "-w", "-R", "ea_set /small.txt user.big " + std::string(300, 'v'), image});
    }
    const std::string bytes = vexlkit::Slurp(image);
    if (bytes.empty()) std::fprintf(stderr, "ext fuzz: mke2fs made no sample image\n");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<vexlkit::FuzzSample> samples = {{MakeSample("128")}, {MakeSample("256")}};
    if (samples[0].bytes.size() < 256 * 1024 || samples[1].bytes.size() < 256 * 1024) return 0;
    vexlkit::FuzzPlan plan;
    plan.mountMask = VEXL_FS_EXT;
    plan.patchUnit = 1024;
    plan.patchUnits = 256;
    plan.writes = true;
    return vexlkit::FuzzMount(plan, samples, data, size);
}
