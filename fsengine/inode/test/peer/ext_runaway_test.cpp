// Block maps that would send a read round the same blocks without end (an indirect block that names
// itself, an inode table read as an indirect block, a link whose size says gigabytes): the open or the
// first read answers VEXL_ERR_CORRUPT, and no read streams more than the file can hold.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using vexlkit::Pattern;

bool Debugfs(const std::string& img, const std::string& command) {
    return vexlkit::Run({"debugfs", "-w", "-R", command, img}).code == 0;
}

// A number dumpe2fs prints for group 0 after key ("Inode table at ").
unsigned long GroupZeroField(const std::string& img, const std::string& key) {
    const std::string layout = vexlkit::Run({"dumpe2fs", img}).out;
    const std::size_t at = layout.find(key);
    return at == std::string::npos ? 0 : std::stoul(layout.substr(at + key.size()));
}

// A block no file or structure holds, as debugfs finds it.
unsigned long FreeBlock(const std::string& img) {
    const std::string out = vexlkit::Run({"debugfs", "-R", "ffb 1 2000", img}).out;
    const std::size_t at = out.find("found: ");
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + 7));
}

// The device block of file block 0 of path.
unsigned long FirstBlock(const std::string& img, const std::string& path) {
    const std::string out = vexlkit::Run({"debugfs", "-R", "bmap " + path + " 0", img}).out;
    return out.empty() ? 0 : std::stoul(out);
}

// Fills block b of an image of block size bs with the 32-bit value v in every slot.
bool FillBlock(const std::string& img, unsigned long b, unsigned bs, std::uint32_t v) {
    std::string bytes = vexlkit::Slurp(img);
    if (b == 0 || (b + 1) * bs > bytes.size()) return false;
    for (unsigned i = 0; i < bs / 4; ++i) Vexl::StoreLe32(reinterpret_cast<std::uint8_t*>(&bytes[b * bs + 4 * i]), v);
    return vexlkit::WriteHostFile(img, bytes);
}

struct Runaway {
    const char* name;
    unsigned blockSize;
    const char* path;  // the damaged file
    bool (*apply)(const std::string& img, unsigned bs);
};

const Runaway kRunaways[] = {
    // the double-indirect block is its own single-indirect block and lists itself in every slot
    {"DoubleIndirectNamesItself", 1024, "/f0",
     [](const std::string& img, unsigned bs) {
         const unsigned long d = FreeBlock(img);
         return d != 0 && FillBlock(img, d, bs, static_cast<std::uint32_t>(d)) &&
                Debugfs(img, "sif /f0 block[DIND] " + std::to_string(d)) && Debugfs(img, "sif /f0 size 8589934592");
     }},
    // the triple-indirect block is the inode table's first block (Ext3, 4 KiB blocks)
    {"TripleIndirectIsInodeTable", 4096, "/f0",
     [](const std::string& img, unsigned) {
         const unsigned long table = GroupZeroField(img, "Inode table at ");
         return table != 0 && Debugfs(img, "sif /f0 block[TIND] " + std::to_string(table)) &&
                Debugfs(img, "sif /f0 size 1099511627776");
     }},
    // a link kept in the inode whose size says 4 GiB
    {"InlineLinkOf4GiB", 1024, "/short",
     [](const std::string& img, unsigned) { return Debugfs(img, "sif /short size 0xFFFFFFFF"); }},
    // a link kept in a block whose size says 4 GiB, and one just longer than its block
    {"BlockLinkOf4GiB", 1024, "/long",
     [](const std::string& img, unsigned) { return Debugfs(img, "sif /long size 0xFFFFFFFF"); }},
    {"BlockLinkLongerThanBlock", 1024, "/long",
     [](const std::string& img, unsigned) { return Debugfs(img, "sif /long size 1024"); }},
    // one block named twice by the same file
    {"BlockNamedTwice", 1024, "/f0",
     [](const std::string& img, unsigned) {
         const unsigned long first = FirstBlock(img, "/f0");
         return first != 0 && Debugfs(img, "sif /f0 block[1] " + std::to_string(first));
     }},
    // a data block that is the block bitmap, and one that is an inode-table block
    {"DataBlockIsBitmap", 1024, "/f0",
     [](const std::string& img, unsigned) {
         const unsigned long map = GroupZeroField(img, "Block bitmap at ");
         return map != 0 && Debugfs(img, "sif /f0 block[2] " + std::to_string(map));
     }},
    {"IndirectBlockIsInodeTable", 1024, "/f0",
     [](const std::string& img, unsigned) {
         const unsigned long table = GroupZeroField(img, "Inode table at ");
         return table != 0 && Debugfs(img, "sif /f0 block[IND] " + std::to_string(table + 1)) &&
                Debugfs(img, "sif /f0 size 300000");
     }},
};

void PrintTo(const Runaway& r, std::ostream* os) { *os << r.name; }

class ExtRunaway : public ::testing::TestWithParam<Runaway> {};

// Reads path in chunks until an error, the end, or far more bytes than the fixture's files hold.
VexlStatus ReadBounded(VexlVolume& shell, const std::string& path, std::uint64_t* total) {
    *total = 0;
    VexlHandle h = 0;
    VexlStatus st = shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0);
    if (st != VEXL_SUCCESS) return st;
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < 64 && st == VEXL_SUCCESS; ++i) {
        std::uint32_t n = 0;
        st = shell.ReadFile(&n, buf.data(), static_cast<std::uint32_t>(buf.size()), h);
        if (n == 0) break;
        *total += n;
    }
    shell.CloseFile(h);
    return st;
}

TEST_P(ExtRunaway, OpenOrReadSaysCorrupt) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "debugfs", "dumpe2fs");
    vexlkit::TempDir tmp("extrunaway");
    vexlkit::WriteHostFile(tmp / "src/f0", Pattern(5000, 1));
    vexlkit::WriteHostFile(tmp / "src/f1", Pattern(3000, 2));
    ASSERT_EQ(vexlkit::RunProgram({"ln", "-s", "target", tmp / "src/short"}), 0);
    ASSERT_EQ(vexlkit::RunProgram({"ln", "-s", std::string(100, 'x'), tmp / "src/long"}), 0);
    const std::string img = tmp / "disk.img";
    const unsigned bs = GetParam().blockSize;
    ASSERT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", bs == 4096 ? "ext3" : "ext2", "-b", std::to_string(bs),
                                   "-E", "root_owner=0:0", "-d", tmp / "src", img, "8M"}),
              0);
    ASSERT_TRUE(GetParam().apply(img, bs));
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
    std::uint64_t total = 0;
    EXPECT_EQ(ReadBounded(m.Shell(), GetParam().path, &total), VEXL_ERR_CORRUPT);
    EXPECT_LT(total, 8u << 20);
    // The other files read as before.
    std::string data;
    EXPECT_EQ(m.ReadFile("/f1", &data), VEXL_SUCCESS);
    EXPECT_EQ(data, Pattern(3000, 2));
}

INSTANTIATE_TEST_SUITE_P(Maps, ExtRunaway, ::testing::ValuesIn(kRunaways),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
