// Big writes on Ext2/Ext3: a file's data goes to the device in runs of consecutive blocks, and each
// metadata block (bitmap, descriptors, indirect block, inode) is written once per flush rather than
// once per data block; e2fsck -fn finds the volume sound and debugfs reads the file back.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ext_debugfs.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

struct RunCase {
    const char* name;
    const char* type;
    std::uint32_t blockSize;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

constexpr RunCase kRunCases[] = {
    {"Ext2Blocks1k", "ext2", 1024},
    {"Ext2Blocks4k", "ext2", 4096},
    {"Ext3Blocks1k", "ext3", 1024},
};

class ExtRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(ExtRuns, BigWriteGoesInRunsAndWritesEachBlockOnce) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs");
    const RunCase& c = GetParam();
    vexlkit::TempDir tmp("vexl-ext-runs");
    ASSERT_TRUE(tmp.Ok());
    const std::string image = tmp / "img";
    ASSERT_EQ(
        vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", c.type, "-b", std::to_string(c.blockSize), image, "32M"}), 0);
    const std::string raw = vexlkit::Slurp(image);
    // 10 MiB: past the double-indirect range with 1 KiB blocks, over more than one group.
    const std::string bytes = vexlkit::Pattern(10 << 20, 31);
    vexlkit::MemoryDevice disk(0);
    disk.Bytes().assign(raw.begin(), raw.end());
    vexlkit::RecordingDevice rec(disk);
    ASSERT_TRUE(rec.Ok());
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.Mount(rec, VEXL_FS_EXT), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/big.bin", bytes, VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE, 1 << 20), VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    const std::uint64_t blocks = bytes.size() / c.blockSize;
    // From the first data transfer on (making the file wrote its inode, entry and bitmaps before).
    std::map<std::uint64_t, int> times;  // writes of each block
    bool data = false;
    for (const vexlkit::RecordedWrite& w : rec.WriteLog()) {
        data = data || w.bytes.size() > c.blockSize;
        for (std::uint64_t at = w.offset; data && at < w.offset + w.bytes.size(); at += c.blockSize) {
            ++times[at / c.blockSize];
        }
    }
    int most = 0;
    std::uint64_t mostAt = 0;
    for (const auto& [block, n] : times) {
        // The super block is left out: the flush ending the change writes its clean state there.
        if (n > most && !(block * c.blockSize <= 1024 && 1024 < (block + 1) * c.blockSize)) {
            most = n;
            mostAt = block;
        }
    }
    EXPECT_EQ(most, 1) << "block " << mostAt << " written again";
    // A transfer per run (runs end where an indirect block sits and at a group's end) and a few
    // metadata blocks per megabyte; block by block it was four writes per data block.
    EXPECT_LE(rec.WriteLog().size(), blocks / 32 + 100);
    const std::string after = tmp / "after";
    ASSERT_TRUE(vexlkit::WriteHostFile(after, std::string(disk.Bytes().begin(), disk.Bytes().end())));
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", after}));
    EXPECT_TRUE(vexlkit::Run({"debugfs", "-R", "cat /big.bin", after}).out == bytes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExtRuns, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
