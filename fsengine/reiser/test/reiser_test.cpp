// The pieces under the ReiserFS tree that need no volume: keys of both formats, the offsets of names,
// and the block cache with its bound.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "reiser.h"
#include "vexlkit/Kit.h"

namespace {

using namespace Vexl::reiser;

// Older key form: a 32-bit offset, then a 32-bit uniqueness value that stands for the item type.
std::vector<std::uint8_t> KeyV1(std::uint32_t dir, std::uint32_t obj, std::uint32_t offset, std::uint32_t uniqueness) {
    std::vector<std::uint8_t> k(16);
    Vexl::StoreLe32(&k[0], dir);
    Vexl::StoreLe32(&k[4], obj);
    Vexl::StoreLe32(&k[8], offset);
    Vexl::StoreLe32(&k[12], uniqueness);
    return k;
}

// Newer form: offset and type share one 64-bit field with the type in the top four bits, so the
// offset must stay below 2^60.
std::vector<std::uint8_t> KeyV2(std::uint32_t dir, std::uint32_t obj, std::uint64_t offset, std::uint32_t type) {
    std::vector<std::uint8_t> k(16);
    Vexl::StoreLe32(&k[0], dir);
    Vexl::StoreLe32(&k[4], obj);
    Vexl::StoreLe64(&k[8], offset | (std::uint64_t{type} << 60));
    return k;
}

struct KeyCase {
    std::vector<std::uint8_t> key;
    std::uint64_t offset;
    std::uint32_t type;
};

// The decoders get just the key's bytes and must tell the form from them. Uniqueness values that
// match no type, such as 555 and 7, come out as kTypeAny; the offset 0x123456789 would be cut
// short by a 32-bit read.
TEST(ReiserKeys, BothFormatsDecode) {
    const KeyCase cases[] = {
        {KeyV1(1, 2, 0, 0), 0, kTypeStat},
        {KeyV1(1, 2, 1, 500), 1, kTypeEntry},
        {KeyV1(2, 5, 4097, 0xFFFFFFFFu), 4097, kTypeDirect},
        {KeyV1(2, 5, 1, 0xFFFFFFFEu), 1, kTypeIndirect},
        {KeyV1(2, 5, 1, 555), 1, kTypeAny},
        {KeyV1(2, 5, 1, 7), 1, kTypeAny},
        {KeyV2(2, 5, 8193, kTypeDirect), 8193, kTypeDirect},
        {KeyV2(2, 5, 0x123456789ull, kTypeIndirect), 0x123456789ull, kTypeIndirect},
        {KeyV2(2, 5, 0x7FFFFF7Full, kTypeEntry), 0x7FFFFF7Full, kTypeEntry},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyOffset(c.key.data()), c.offset);
        EXPECT_EQ(KeyType(c.key.data()), c.type);
    }
}

TEST(ReiserKeys, CompareWithAndWithoutType) {
    const auto direct = KeyV2(2, 5, 4097, kTypeDirect);
    // The last field says how many key parts count: with 3 the type is ignored, with 4 it decides
    // a tie.
    Key k{2, 5, 4097, kTypeAny, 3};
    EXPECT_EQ(CompareKey(direct.data(), k), 0);
    k.length = 4;
    EXPECT_LT(CompareKey(direct.data(), k), 0);
    k = {2, 5, 4096, kTypeDirect, 4};
    EXPECT_GT(CompareKey(direct.data(), k), 0);
    k = {2, 6, 0, kTypeStat, 4};
    EXPECT_LT(CompareKey(direct.data(), k), 0);
    // The directory id outranks the object id, even at the latter's largest value.
    k = {1, 0xFFFFFFFFu, 0, kTypeStat, 4};
    EXPECT_GT(CompareKey(direct.data(), k), 0);
    // A 3.5 direct key against a 3.6 one of the same place.
    const auto old = KeyV1(2, 5, 4097, 0xFFFFFFFFu);
    EXPECT_EQ(CompareKey(old.data(), {2, 5, 4097, kTypeDirect, 4}), 0);
}

TEST(ReiserNames, OffsetsOfNames) {
    for (HashFunction hash : {HashR5, HashTea, HashYura}) {
        EXPECT_EQ(NameOffset(hash, "", 0), kDotOffset);
        EXPECT_EQ(NameOffset(hash, ".", 1), kDotOffset);
        EXPECT_EQ(NameOffset(hash, "..", 2), kDotDotOffset);
        const std::uint32_t o = NameOffset(hash, "name", 4);
        // With the generation bits full, the offset sorts at or after each stored name sharing
        // this hash.
        EXPECT_EQ(o & kGenerationMask, kGenerationMask);
        EXPECT_GE(o & kHashMask, 0x80u);
        // & binds tighter than ?:, so a masked hash of 0 expects 0x80, the same rule
        // ImageBuilder::Build applies.
        EXPECT_EQ(o & kHashMask, hash("name", 4) & kHashMask ? hash("name", 4) & kHashMask : 0x80u);
    }
}

class ReiserCache : public ::testing::Test {
protected:
    static constexpr std::uint32_t kBlock = 1024;
    static constexpr std::uint32_t kBlocks = 2000;

    void SetUp() override {
        // Each block starts with its own number, so a node holding another block's bytes shows up
        // in its first word.
        for (std::uint32_t b = 0; b < kBlocks; ++b) Vexl::StoreLe32(&device_.Bytes()[std::size_t{b} * kBlock], b);
        cache_.Attach(&memory_, &device_);
        cache_.SetBlockSize(kBlock);
    }
    void TearDown() override {
        // The cache must give its nodes back first, or the check would count them as leaks.
        cache_.FreeAll();
        EXPECT_TRUE(memory_.AllFreed()) << memory_.Report();
    }

    vexlkit::CheckedMemory memory_;
    vexlkit::MemoryDevice device_{std::uint64_t{kBlock} * kBlocks};
    BlockCache cache_;
};

TEST_F(ReiserCache, ReusesNodesNobodyHolds) {
    // The second pass asks again for blocks that may have lost their nodes, so a reused node must
    // be refilled with the right data.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint32_t b = 1; b < kBlocks; ++b) {
            CacheNode* node = nullptr;
            ASSERT_EQ(cache_.Get(b, false, &node), VEXL_SUCCESS);
            ASSERT_EQ(Vexl::LoadLe32(node->data), b);
            cache_.Release(node);
        }
        EXPECT_LE(cache_.NodeCount(), BlockCache::kCacheLimit);
    }
}

TEST_F(ReiserCache, KeepsEveryNodeHeld) {
    std::vector<CacheNode*> held;
    // Fifty more than the limit are held at once, so Get must grow past the limit instead of
    // failing or taking a held node.
    for (std::uint32_t b = 1; b <= BlockCache::kCacheLimit + 50; ++b) {
        CacheNode* node = nullptr;
        ASSERT_EQ(cache_.Get(b, false, &node), VEXL_SUCCESS);
        held.push_back(node);
    }
    // More blocks pass through while the others are held: none of the held ones is taken.
    for (std::uint32_t b = 1000; b < 1100; ++b) {
        CacheNode* node = nullptr;
        ASSERT_EQ(cache_.Get(b, false, &node), VEXL_SUCCESS);
        cache_.Release(node);
    }
    for (std::uint32_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i]->block, i + 1);
        EXPECT_EQ(Vexl::LoadLe32(held[i]->data), i + 1);
        cache_.Release(held[i]);
    }
    // The kCacheLimit + 50 held nodes remain, and the passing blocks may add at most kCacheLimit
    // idle ones.
    EXPECT_LE(cache_.NodeCount(), 2 * BlockCache::kCacheLimit + 50);
    // With every node let go, the idle ones are bounded again as more blocks pass.
    for (std::uint32_t b = 1200; b < 1900; ++b) {
        CacheNode* node = nullptr;
        ASSERT_EQ(cache_.Get(b, false, &node), VEXL_SUCCESS);
        cache_.Release(node);
    }
    EXPECT_LE(cache_.NodeCount(), BlockCache::kCacheLimit + 50 + BlockCache::kCacheLimit);
}

TEST_F(ReiserCache, FailedReadLeavesNoBlock) {
    // A 1024-byte block spans two 512-byte sectors, so block 5 begins at sector 10.
    device_.AddBadSectors(5 * 2, 2);
    CacheNode* node = nullptr;
    EXPECT_NE(cache_.Get(5, false, &node), VEXL_SUCCESS);
    EXPECT_EQ(node, nullptr);
    device_.ClearBadSectors();
    // The retry must reach the device: a node left behind by the failed read could answer with
    // bytes that were never read.
    ASSERT_EQ(cache_.Get(5, false, &node), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(node->data), 5u);
    cache_.Release(node);
    // A block written around the cache is read again.
    Vexl::StoreLe32(&device_.Bytes()[5 * kBlock], 55);
    // Without this call the cached copy could still answer with 5. The node was released
    // beforehand.
    cache_.Forget(5, 1);
    ASSERT_EQ(cache_.Get(5, false, &node), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(node->data), 55u);
    cache_.Release(node);
}

}  // namespace
