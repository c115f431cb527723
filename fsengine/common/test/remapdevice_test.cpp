/*
 * Checks a block device that passes transfers to an inner device while a run list sends some
 * clusters elsewhere. LogDevice plays the inner device: it keeps the bytes in memory and logs
 * where each transfer landed. The tests add ranges to the map after the device was set up with it,
 * then compare either the log or the data with what Expected works out directly from the map.
 * Block numbers count in the inner device's current block size, so that size must be the caller's
 * again after each call.
 */
#include "vexl/driver/RemapDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vexlkit/Memory.h"

namespace {

using Vexl::Lcn;
using Vexl::Vcn;

// An in-memory device that logs every transfer in bytes (offset, length).
class LogDevice : public Vexl::CRWBlock {
public:
    struct Io {
        bool write;
        std::uint64_t offset, bytes;
        bool operator==(const Io& o) const { return write == o.write && offset == o.offset && bytes == o.bytes; }
    };
    std::vector<unsigned char> data;
    std::vector<Io> log;
    std::uint32_t blockSize = 512;
    // Compared with the length of the log, which a failed transfer does not extend, so later
    // transfers keep failing until this is set back to -1.
    int failAt = -1;  // transfer index that fails
    int reserved2 = 0;
    std::uint64_t verifiedAt = ~0ull;

    explicit LogDevice(std::size_t bytes) : data(bytes) {
        // The cluster number is added to the pattern so that neighbouring clusters differ: cluster
        // 10 begins with byte 10, cluster 500 with 500 - 256 = 244.
        for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    }
    VexlStatus Io_(bool w, const std::uint64_t* first, void* buf, std::uint32_t count) {
        // The byte offset depends on the block size at the time of the call: block 9 is byte 4608
        // with 512-byte blocks and byte 36864 with 4096-byte blocks.
        const std::uint64_t off = *first * blockSize;
        const std::uint64_t n = std::uint64_t{count} * blockSize;
        if (failAt >= 0 && static_cast<int>(log.size()) == failAt) return VEXL_ERR_READ_FAILED;
        // Logged ahead of the bounds check, so a transfer past the end of the data still shows in
        // the log.
        log.push_back({w, off, n});
        if (off + n > data.size()) return VEXL_ERR_INVALID_PARAMETER;
        if (w) std::memcpy(&data[off], buf, n);
        else std::memcpy(buf, &data[off], n);
        return VEXL_SUCCESS;
    }
    VexlStatus Read(const std::uint64_t* f, void* b, std::uint32_t c) noexcept override { return Io_(false, f, b, c); }
    VexlStatus Write(const std::uint64_t* f, const void* b, std::uint32_t c) noexcept override {
        return Io_(true, f, const_cast<void*>(b), c);
    }
    std::uint32_t GetBlockSize() noexcept override { return blockSize; }
    void SetBlockSize(std::uint32_t b) noexcept override { blockSize = b; }
    std::uint64_t GetSizeInBlocks() noexcept override { return data.size() / blockSize; }
    // The odd result 77 lets a test tell that the inner device's answer came back unchanged.
    VexlStatus Reserved2(std::uint32_t v) noexcept override { reserved2 = static_cast<int>(v); return 77; }
    VexlStatus Flush() noexcept override { return VEXL_SUCCESS; }
    bool IsReadOnly() noexcept override { return false; }
    std::uint32_t GetSectorSize() noexcept override { return 512; }
    std::uint32_t Verify(const std::uint64_t* f, std::uint32_t) noexcept override {
        verifiedAt = *f;
        return 0;
    }
};

constexpr std::uint32_t kCluster = 4096;

// Members are destroyed from the last to the first, so dev goes before the inner device and map it
// was given, and mem outlives the map that allocates from it.
class RemapTest : public ::testing::Test {
protected:
    vexlkit::CheckedMemory mem;
    RunList map;
    LogDevice inner{1 << 22};  // 1024 clusters
    RemapDevice dev;
    void SetUp() override {
        ASSERT_EQ(map.Init(&mem, RunList::kUnlimited), VEXL_SUCCESS);
        ASSERT_EQ(dev.Init(&inner, &map, kCluster), VEXL_SUCCESS);
    }
    // What a read through the map must give: cluster by cluster from the mapped place.
    std::vector<unsigned char> Expected(std::uint64_t offset, std::uint64_t bytes) {
        std::vector<unsigned char> out;
        for (std::uint64_t b = offset; b < offset + bytes;) {
            const std::uint32_t cl = static_cast<std::uint32_t>(b / kCluster);
            // Each piece stops at a cluster border: 1024 bytes from offset 3584 become 512 bytes
            // of cluster 0 and 512 bytes of cluster 1.
            const std::uint64_t n = std::min<std::uint64_t>(kCluster - b % kCluster, offset + bytes - b);
            Lcn to;
            std::uint32_t rem;
            std::uint64_t src = b;
            // Clusters in a hole of the map or in a sparse run are read from their own place.
            if (map.Lookup(Vcn(cl), &to, &rem) && to != Vexl::kSparseLcn) src = std::uint64_t{to.value()} * kCluster + b % kCluster;
            out.insert(out.end(), inner.data.begin() + src, inner.data.begin() + src + n);
            b += n;
        }
        return out;
    }
};

// MapRange answers where the first cluster goes and how many clusters follow it there in one
// stretch, at most the number asked for.
TEST_F(RemapTest, MapRange) {
    ASSERT_TRUE(map.AddRange(Vcn(10), Lcn(500), 2));
    ASSERT_TRUE(map.AddRange(Vcn(20), Vexl::kSparseLcn, 3));
    ASSERT_TRUE(map.AddRange(Vcn(30), Lcn(30), 4));  // maps to itself
    struct Case {
        std::uint32_t c, n, target, length;
    };
    // Asking for 10 clusters from 8 stops before the mapped cluster 10, giving 2. From 18 the
    // answer runs over the sparse clusters 20 to 22, giving 5, since those stay in place too.
    const Case cases[] = {
        {10, 1, 500, 1}, {11, 5, 501, 1}, {12, 1, 12, 1}, {8, 10, 8, 2}, {0, 5, 0, 5},
        {18, 10, 18, 5},  // up to the end of the sparse run
        {28, 10, 28, 6},  // through the run that maps to itself
        {40, 3, 40, 3},   {9, 1, 9, 1},
    };
    for (const Case& c : cases) {
        std::uint32_t t = 0, len = 0;
        ASSERT_TRUE(dev.MapRange(c.c, c.n, &t, &len));
        EXPECT_EQ(t, c.target) << c.c;
        EXPECT_EQ(len, c.length) << c.c;
    }
}

TEST_F(RemapTest, EmptyMapKeepsBlocksAndSplitsNothing) {
    std::vector<unsigned char> buf(16 * 512);
    std::uint64_t first = 7;
    ASSERT_EQ(dev.Read(&first, buf.data(), 16), VEXL_SUCCESS);
    // Blocks 7 to 22 touch three clusters, yet nothing is moved, so one transfer must do.
    ASSERT_EQ(inner.log.size(), 1u);
    EXPECT_EQ(inner.log[0], (LogDevice::Io{false, 7 * 512, 16 * 512}));
    EXPECT_EQ(buf, Expected(7 * 512, 16 * 512));
    // Without a map at all the call goes straight through.
    RemapDevice plain;
    ASSERT_EQ(plain.Init(&inner, nullptr, kCluster), VEXL_SUCCESS);
    inner.log.clear();
    ASSERT_EQ(plain.Write(&first, buf.data(), 3), VEXL_SUCCESS);
    EXPECT_EQ(inner.log, (std::vector<LogDevice::Io>{{true, 7 * 512, 3 * 512}}));
}

TEST_F(RemapTest, SmallBlocksAcrossMovedClusters) {
    // Blocks 7 and 8 of 512 bytes lie in clusters 0 and 1; each is sent elsewhere.
    ASSERT_TRUE(map.AddRange(Vcn(0), Lcn(100), 1));
    ASSERT_TRUE(map.AddRange(Vcn(1), Lcn(300), 1));
    std::vector<unsigned char> buf(2 * 512);
    std::uint64_t first = 7;
    ASSERT_EQ(dev.Read(&first, buf.data(), 2), VEXL_SUCCESS);
    // Block 7 keeps its offset within the cluster, now cluster 100, and block 8 is the first block
    // of cluster 300. The two places do not touch, so two transfers are needed.
    EXPECT_EQ(inner.log, (std::vector<LogDevice::Io>{{false, 100 * 4096 + 7 * 512, 512}, {false, 300 * 4096, 512}}));
    EXPECT_EQ(buf, Expected(7 * 512, 1024));
}

TEST_F(RemapTest, ReadsAndWritesFollowTheMapAtEveryBlockSize) {
    ASSERT_TRUE(map.AddRange(Vcn(10), Lcn(500), 2));
    ASSERT_TRUE(map.AddRange(Vcn(14), Lcn(600), 3));
    ASSERT_TRUE(map.AddRange(Vcn(17), Vexl::kSparseLcn, 1));
    // The sizes lie below, at and above the cluster size. A 16384-byte block holds four clusters
    // that may go to different places, so it cannot be moved as one block.
    for (std::uint32_t bs : {512u, 1024u, 4096u, 8192u, 16384u}) {
        inner.blockSize = bs;
        // Rounds the start down to a whole block: with 16384-byte blocks, byte 36864 becomes
        // 32768, the start of cluster 8.
        for (std::uint64_t off = 9 * 4096 / bs * bs; off < 19 * 4096; off += bs) {
            for (std::uint64_t bytes = bs; off + bytes <= 20 * 4096; bytes += bs * 3) {
                std::vector<unsigned char> buf(bytes);
                std::uint64_t first = off / bs;
                ASSERT_EQ(dev.Read(&first, buf.data(), static_cast<std::uint32_t>(bytes / bs)), VEXL_SUCCESS);
                ASSERT_EQ(buf, Expected(off, bytes)) << "block size " << bs << " offset " << off;
                ASSERT_EQ(inner.blockSize, bs);  // given back after cluster-sized work
            }
        }
    }
    // A write lands at the mapped places and reads back the same.
    inner.blockSize = 512;
    std::vector<unsigned char> pattern(8 * 4096);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(0xA5 ^ i);
    // Block 72 is the start of cluster 9, and 64 blocks reach through cluster 16. Cluster 10
    // therefore takes its bytes from pattern offset 4096.
    std::uint64_t first = 9 * 8;
    ASSERT_EQ(dev.Write(&first, pattern.data(), 64), VEXL_SUCCESS);
    EXPECT_EQ(std::memcmp(&inner.data[500 * 4096], &pattern[4096], 8192), 0);  // clusters 10, 11
    EXPECT_EQ(std::memcmp(&inner.data[12 * 4096], &pattern[3 * 4096], 8192), 0);  // 12, 13 stay
    std::vector<unsigned char> back(pattern.size());
    ASSERT_EQ(dev.Read(&first, back.data(), 64), VEXL_SUCCESS);
    EXPECT_EQ(back, pattern);
}

TEST_F(RemapTest, FailuresAndForwarding) {
    ASSERT_TRUE(map.AddRange(Vcn(10), Lcn(500), 2));
    std::vector<unsigned char> buf(3 * 4096);
    std::uint64_t first = 9;
    inner.blockSize = 4096;
    // Cluster 9 stays while 10 and 11 go to 500, so the read takes two transfers and the second
    // one fails.
    inner.failAt = 1;
    EXPECT_EQ(dev.Read(&first, buf.data(), 3), VEXL_ERR_READ_FAILED);
    EXPECT_EQ(inner.blockSize, 4096u);  // given back on failure too
    inner.failAt = -1;
    // Cluster numbers past 32 bits.
    first = 0x100000000ull;
    EXPECT_EQ(dev.Read(&first, buf.data(), 1), VEXL_ERR_INVALID_PARAMETER);
    inner.blockSize = 512;
    // The same cluster number as before, now reached with eight blocks to a cluster.
    first = 0x100000000ull * 8;
    EXPECT_EQ(dev.Read(&first, buf.data(), 1), VEXL_ERR_INVALID_PARAMETER);
    first = 0;
    EXPECT_EQ(dev.Read(&first, buf.data(), 0), VEXL_SUCCESS);
    inner.blockSize = 3000;  // not a power of two
    EXPECT_EQ(dev.Read(&first, buf.data(), 1), VEXL_ERR_INVALID_PARAMETER);
    inner.blockSize = 512;

    EXPECT_EQ(dev.Reserved2(5), 77u);
    EXPECT_EQ(inner.reserved2, 5);
    // Block 80 starts cluster 10, which the map sends to block 4000, yet Verify must get 80.
    first = 80;
    EXPECT_EQ(dev.Verify(&first, 8), 0u);
    EXPECT_EQ(inner.verifiedAt, 80u);  // at the unmapped blocks
    EXPECT_EQ(dev.GetSizeInBlocks(), inner.GetSizeInBlocks());
    dev.SetBlockSize(1024);
    EXPECT_EQ(inner.blockSize, 1024u);

    // After a refused Init the device must turn down transfers and call itself read-only.
    RemapDevice bad;
    EXPECT_EQ(bad.Init(&inner, &map, 3000), VEXL_ERR_INVALID_PARAMETER);
    // 256 is a power of two but too small for a cluster.
    EXPECT_EQ(bad.Init(&inner, &map, 256), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(bad.Init(nullptr, &map, 4096), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(bad.Read(&first, buf.data(), 1), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(bad.IsReadOnly());
}

}  // namespace
