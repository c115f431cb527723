// The indirection path of a file block: direct pointers, then single, double and triple indirect
// ranges, for the block sizes Ext uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "inode.h"

namespace {

struct PathCase {
    std::uint32_t blockSize;
    std::uint64_t block;
    std::vector<std::uint32_t> path;  // empty: beyond the mappable range
};

TEST(BlockPath, WalksEveryLevelAndStopsPastTripleIndirect) {
    const std::vector<PathCase> cases = {
        {1024, 0, {0}},
        {1024, 11, {11}},
        {1024, 12, {12, 0}},
        {1024, 12 + 255, {12, 255}},
        {1024, 12 + 256, {13, 0, 0}},
        {1024, 12 + 256 + 257, {13, 1, 1}},
        {1024, 12 + 256 + 65536 - 1, {13, 255, 255}},
        {1024, 12 + 256 + 65536, {14, 0, 0, 0}},
        {1024, 16843019, {14, 255, 255, 255}},
        {1024, 16843020, {}},
        {4096, 12 + 1024, {13, 0, 0}},
        {4096, 1074791435, {14, 1023, 1023, 1023}},
        {4096, 1074791436, {}},
        {512, 12 + 128 + 128 * 128, {14, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::uint32_t path[4] = {};
        const std::uint32_t depth = Vexl::inode::BlockPath(c.block, 12, c.blockSize, path);
        ASSERT_EQ(depth, c.path.size()) << c.blockSize << " " << c.block;
        for (std::uint32_t i = 0; i < depth; ++i) EXPECT_EQ(path[i], c.path[i]) << c.block << " level " << i;
    }
}

}  // namespace
