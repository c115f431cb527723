/*
 * Checks Bitmap and ClusterAllocator, which track used and free bits, against an in-memory disk.
 * Loads and flushes go through one callback, which copies between the caller's buffer and the
 * disk's bytes, so tests can compare what is held in memory with what was written, count transfers
 * and inject failures. A recurring subject is the zone: a reserved clear range that memory holds
 * as used while flushed and read-back bytes show it as free. The Bitmap tests use hand-computed
 * cases; the allocator is also driven by random steps in two forms side by side, both compared
 * with a plain bit model.
 */
#include "vexl/driver/Bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vexlkit/Memory.h"
#include "vexl/driver/BitRange.h"

namespace {

using Vexl::Lcn;

// The on-disk bitmap behind the callback: counts transfers and can fail them.
struct Disk {
    std::vector<std::uint8_t> bytes;
    int reads = 0;
    int writes = 0;
    std::uint64_t bytesWritten = 0;
    int failAfter = -1;  // transfers that still succeed; then every one fails

    // The injected failure comes before the range check and the counters, so a refused transfer
    // changes neither the bytes nor the counts. A range that leaves the disk is answered with an
    // error instead of touching memory outside the vector.
    static VexlStatus Io(const std::uint64_t* offset, void* buffer, std::uint32_t n, std::uint32_t dir,
                         void* context) noexcept {
        auto* d = static_cast<Disk*>(context);
        // Testing for 0 before counting down keeps the counter at 0 once it is used up. If it went
        // on to -1, transfers would start to succeed again.
        if (d->failAfter == 0) return VEXL_ERR_READ_FAILED;
        if (d->failAfter > 0) --d->failAfter;
        if (*offset + n > d->bytes.size()) return VEXL_ERR_INVALID_PARAMETER;
        if (dir == VEXL_BITMAP_WRITE) {
            ++d->writes;
            d->bytesWritten += n;
            std::memcpy(&d->bytes[*offset], buffer, n);
        } else {
            ++d->reads;
            std::memcpy(buffer, &d->bytes[*offset], n);
        }
        return VEXL_SUCCESS;
    }
    // Bits are numbered from the low end of each byte: bit 10 is byte 1, mask 0x04.
    bool Bit(std::uint32_t i) const { return bytes[i / 8] >> (i % 8) & 1; }
};

// Rounds up to whole bytes and then to a multiple of 8 bytes: 100 bits need 13 bytes and take 16.
// Widening to 64 bits first keeps the addition from wrapping for counts near the 32-bit limit.
std::uint64_t StorageFor(std::uint32_t bits) { return ((std::uint64_t{bits} + 7) / 8 + 7) & ~std::uint64_t{7}; }

// ---------------- Bitmap ----------------

TEST(BitmapTest, CountsHintAndMarks) {
    vexlkit::CheckedMemory mem;
    {
        // The inner block destroys the bitmap before AllFreed is asked, so storage released by the
        // destructor counts as freed.
        Bitmap b(&mem);
        ASSERT_TRUE(b.Reset(100, false));
        EXPECT_EQ(b.StorageBytes(false), 16u);
        EXPECT_EQ(b.StorageBytes(true), 48u);
        EXPECT_EQ(b.FreeCount(), 100u);
        ASSERT_TRUE(b.MarkUsed(0, 10));
        EXPECT_EQ(b.Hint(), 10u);
        EXPECT_TRUE(b.IsDirty());
        EXPECT_EQ(b.UsedCount(), 10u);
        ASSERT_TRUE(b.MarkUsed(5, 10));  // overlaps: only 5 new
        EXPECT_EQ(b.UsedCount(), 15u);
        EXPECT_EQ(b.Hint(), 15u);
        // Bits 0..14 were used, so freeing 3 and 4 raises the free count from 85 to 87 and pulls
        // the hint back to the lowest clear bit.
        ASSERT_TRUE(b.MarkFree(3, 2));
        EXPECT_EQ(b.Hint(), 3u);
        EXPECT_EQ(b.FreeCount(), 87u);
        b.SetBit(3);
        b.SetBit(3);  // already set: nothing
        EXPECT_EQ(b.Hint(), 4u);
        EXPECT_EQ(b.FreeCount(), 86u);
        b.ClearBit(50);  // already clear
        EXPECT_EQ(b.FreeCount(), 86u);
        b.ClearBit(0);
        EXPECT_EQ(b.Hint(), 0u);
        EXPECT_EQ(b.FreeCount(), 87u);

        std::uint32_t bit = 0;
        // Bits 1, 2 and 3 are set, so the first clear bit from 1 on is 4, which was freed above
        // and not set again.
        ASSERT_TRUE(b.NextClearBit(1, &bit));
        EXPECT_EQ(bit, 4u);
        EXPECT_FALSE(b.NextClearBit(100, &bit));
        // The run is cut at the end of the bitmap: 15..99 is 85 bits however many are asked for. A
        // start on a set bit or past the end gives 0.
        EXPECT_EQ(b.ClearRunLength(15, 1000), 85u);
        EXPECT_EQ(b.ClearRunLength(14, 1000), 0u);
        EXPECT_EQ(b.ClearRunLength(100, 5), 0u);
        EXPECT_TRUE(b.IsRangeClear(15, 85));
        EXPECT_FALSE(b.IsRangeClear(15, 86));  // leaves the bitmap
        EXPECT_TRUE(b.IsRangeSet(5, 10));
        // Bits outside the bitmap count as used in both queries, so a caller looking for space
        // cannot take one.
        EXPECT_FALSE(b.IsBitClear(100));
        EXPECT_TRUE(b.TestBit(1000));

        // Out-of-range marks change nothing.
        EXPECT_FALSE(b.MarkUsed(95, 10));
        // In 32 bits this first plus count wraps to 0x10, which would look like a valid end. The
        // range check has to survive that.
        EXPECT_FALSE(b.MarkFree(0xFFFFFFF0u, 0x20));
        EXPECT_EQ(b.FreeCount(), 87u);

        // Counting afresh from the bits must give the same free count and hint that the marks kept
        // up step by step.
        b.Recount();
        EXPECT_EQ(b.FreeCount(), 87u);
        EXPECT_EQ(b.Hint(), 0u);
        b.MarkAllFree();
        EXPECT_EQ(b.FreeCount(), 100u);
    }
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

TEST(BitmapTest, MarkUsedOverSetRangeKeepsDirtyFlag) {
    vexlkit::CheckedMemory mem;
    Disk disk;
    // 16 bytes are exactly 128 bits, so there are no spare bits to set and the load has no reason
    // to make the bitmap dirty.
    disk.bytes.assign(16, 0xFF);
    Bitmap b(&mem);
    ASSERT_EQ(b.LoadAll(128, &Disk::Io, &disk, false), VEXL_SUCCESS);
    EXPECT_FALSE(b.IsDirty());
    EXPECT_EQ(b.FreeCount(), 0u);
    // The range is already used, so no bit changes and there is nothing to write back. Freeing a
    // single bit below is a real change.
    ASSERT_TRUE(b.MarkUsed(10, 20));
    EXPECT_FALSE(b.IsDirty());
    ASSERT_TRUE(b.MarkFree(10, 1));
    EXPECT_TRUE(b.IsDirty());
}

TEST(BitmapTest, FindAndLargestRuns) {
    vexlkit::CheckedMemory mem;
    Bitmap b(&mem);
    ASSERT_TRUE(b.Reset(200, false));
    ASSERT_TRUE(b.MarkUsed(0, 200));
    // The four clear runs are 10..14, 40..59, 100..119 and 190..199, 55 bits in all. The expected
    // answers below follow from these.
    ASSERT_TRUE(b.MarkFree(10, 5));
    ASSERT_TRUE(b.MarkFree(40, 20));
    ASSERT_TRUE(b.MarkFree(100, 20));
    ASSERT_TRUE(b.MarkFree(190, 10));
    std::uint32_t at = 0;
    ASSERT_TRUE(b.FindClearRun(0, 5, &at, nullptr));
    EXPECT_EQ(at, 10u);
    ASSERT_TRUE(b.FindClearRun(20, 6, &at, nullptr));
    EXPECT_EQ(at, 40u);
    // From 110 on there are just 10 bits left of the third run and 10 in the last, both too short
    // for 15. After the wrap, 10..14 is too short as well, so the answer is 40.
    ASSERT_TRUE(b.FindClearRun(110, 15, &at, nullptr));  // wraps to a run before the start
    EXPECT_EQ(at, 40u);
    ASSERT_TRUE(b.FindClearRun(45, 15, &at, nullptr));  // the part of a run from the start on
    EXPECT_EQ(at, 45u);
    // From 50 the second run has 10 bits left, so the search moves on to the next run instead of
    // stepping back to 40.
    ASSERT_TRUE(b.FindClearRun(50, 15, &at, nullptr));
    EXPECT_EQ(at, 100u);
    ASSERT_TRUE(b.FindClearRun(105, 18, &at, nullptr));
    EXPECT_EQ(at, 40u);
    const std::uint32_t limit = 195;
    // The run 190..199 crosses the limit of 195 and must not be returned. The check accepts either
    // no result or one that lies before that run.
    EXPECT_FALSE(b.FindClearRun(150, 10, &at, &limit) && at >= 190);
    EXPECT_FALSE(b.FindClearRun(0, 56, &at, nullptr));  // more than the free count: no search
    EXPECT_FALSE(b.FindClearRun(0, 0, &at, nullptr));

    std::uint32_t start = 0;
    EXPECT_EQ(b.LargestClearRun(&start, nullptr), 20u);
    EXPECT_EQ(start, 40u);  // the first of equal runs
    EXPECT_EQ(b.Hint(), 10u);
    const std::uint32_t lim2 = 45;
    // Below 45 lie 10..14 and 40..44, both five bits long, so the earlier one wins again.
    EXPECT_EQ(b.LargestClearRun(&start, &lim2), 5u);
    EXPECT_EQ(start, 10u);
    ASSERT_TRUE(b.MarkUsed(0, 100));
    // Bits 100..119 are the one run of 20 left, and the start cuts it in two halves of 10. The
    // wrapped part of the search must therefore look past the start, or it would miss the run.
    ASSERT_TRUE(b.FindClearRun(110, 20, &at, nullptr));  // only a run that straddles the start is left
    EXPECT_EQ(at, 100u);
    ASSERT_TRUE(b.MarkUsed(0, 200));
    EXPECT_EQ(b.LargestClearRun(&start, nullptr), 0u);
}

TEST(BitmapTest, ResizeKeepsCountsExact) {
    vexlkit::CheckedMemory mem;
    Bitmap b(&mem);
    ASSERT_TRUE(b.Reset(70, true));  // spare bits 70..127 set
    ASSERT_TRUE(b.MarkUsed(60, 10));
    // Growing turns the old spare bits 70..127 into real ones. They were set, so without clearing
    // them the new bits would appear used; 130 bits less the 10 marked leaves 120 free.
    ASSERT_TRUE(b.Resize(130, false, false));
    EXPECT_EQ(b.FreeCount(), 120u);
    EXPECT_TRUE(b.IsRangeClear(70, 60));  // old spare bits were cleared
    // Shrinking to 65 drops the used bits 65..69 from the count: 60..64 stay used, which leaves 60
    // free.
    ASSERT_TRUE(b.Resize(65, true, false));
    EXPECT_EQ(b.FreeCount(), 60u);
    EXPECT_EQ(b.StorageBytes(false), 16u);
    // Resizing to nothing gives the storage back at once: AllFreed holds below although the bitmap
    // is still alive.
    ASSERT_TRUE(b.Resize(0, false, true));
    EXPECT_EQ(b.StorageBytes(false), 0u);
    EXPECT_EQ(b.FreeCount(), 0u);
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

TEST(BitmapTest, DirtyRegionsAndZoneOnFlush) {
    vexlkit::CheckedMemory mem;
    Disk disk;
    const std::uint32_t bits = 512 * 8 * 4 + 100;  // four regions of 512 bytes and a bit
    disk.bytes.assign(StorageFor(bits), 0);
    Bitmap b(&mem);
    ASSERT_EQ(b.Load(bits, &Disk::Io, &disk, true, 512), VEXL_SUCCESS);
    EXPECT_EQ(disk.reads, 1);
    EXPECT_EQ(b.MemoryUsage(false), b.StorageBytes(false) + 8 + 32);
    // A region of 512 bytes covers 4096 bits, so bit 5000 falls in region 1 (4096..8191) and bit
    // 16400 in region 4, which starts at 16384.
    ASSERT_TRUE(b.MarkUsedTracked(5000, 3));  // region 1
    b.SetBitTracked(16400);                   // region 4 (the last, short one)
    ASSERT_EQ(b.SetZone(100, 50), VEXL_SUCCESS);
    EXPECT_EQ(b.SetZone(300, 5), VEXL_ERR_INVALID_PARAMETER);  // one zone at a time
    // Used are 3 bits from the range mark, 1 single bit and the 50 of the zone.
    EXPECT_EQ(b.FreeCount(), bits - 54);
    std::uint32_t at = 0;
    // From 90 there are 10 clear bits before the zone begins at 100, too few for 20, so the search
    // lands right behind the zone.
    ASSERT_TRUE(b.FindClearRun(90, 20, &at, nullptr));
    EXPECT_EQ(at, 150u);  // the zone is held used

    ASSERT_EQ(b.Flush(&Disk::Io, &disk), VEXL_SUCCESS);
    // Regions 1 and 4 were dirtied by tracked marks: one full 512 bytes and the last 16 of 2064.
    // Region 0 is not written, since setting a zone is no change to the disk.
    EXPECT_EQ(disk.writes, 2);
    EXPECT_EQ(disk.bytesWritten, 512u + (StorageFor(bits) - 4 * 512));
    EXPECT_TRUE(disk.Bit(5000) && disk.Bit(5002) && disk.Bit(16400));
    for (std::uint32_t i = bits; i < StorageFor(bits) * 8; ++i) ASSERT_TRUE(disk.Bit(i));  // spare bits
    EXPECT_FALSE(b.IsDirty());
    EXPECT_TRUE(b.IsRangeSet(100, 50));  // still held in memory

    // The zone reads as free; a region with only zone bits was never written.
    ASSERT_TRUE(b.MarkUsedTracked(120, 1));  // inside the zone: no change, but region 0 dirty
    std::vector<std::uint8_t> out(32);
    // Reads bytes 8..39, so bit i is found at index i / 8 - 8. The zone bits must be masked out
    // here, including bit 120, although it was marked used.
    ASSERT_EQ(b.ReadBytes(out.data(), 8, 32), VEXL_SUCCESS);
    for (std::uint32_t i = 100; i < 150; ++i) ASSERT_FALSE(out[i / 8 - 8] >> (i % 8) & 1);
    EXPECT_EQ(b.ReadBytes(out.data(), static_cast<std::uint32_t>(StorageFor(bits)) - 4, 8), VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t raw[32];
    // Unlike ReadBytes, this copies the bits as memory holds them, zone included. Index 5 is byte
    // 13 of the bitmap.
    ASSERT_TRUE(b.CopyBytes(raw, 8, 32));
    EXPECT_EQ(raw[12 - 8 + 1], 0xFF);  // bits 104..111 are held

    // Zone release: the head and the tail become free, the zone shrinks.
    EXPECT_EQ(b.ReleaseZoneHead(51), VEXL_ERR_INVALID_PARAMETER);
    // The head release moves the start from 100 to 110, the tail release moves the end from 150 to
    // 140, and 30 bits remain held.
    ASSERT_EQ(b.ReleaseZoneHead(10), VEXL_SUCCESS);
    ASSERT_EQ(b.ReleaseZoneTail(10), VEXL_SUCCESS);
    EXPECT_EQ(b.ZoneStart(), 110u);
    EXPECT_EQ(b.ZoneLength(), 30u);
    EXPECT_TRUE(b.IsRangeClear(100, 10));
    EXPECT_TRUE(b.IsRangeClear(140, 10));
    EXPECT_EQ(b.ReleaseZoneTail(31), VEXL_ERR_INVALID_PARAMETER);
}

TEST(BitmapTest, FailedFlushStaysDirtyAndHoldsTheZone) {
    vexlkit::CheckedMemory mem;
    Disk disk;
    disk.bytes.assign(64, 0);
    Bitmap b(&mem);
    ASSERT_EQ(b.LoadAll(500, &Disk::Io, &disk, false), VEXL_SUCCESS);
    ASSERT_EQ(b.SetZone(8, 16), VEXL_SUCCESS);
    ASSERT_TRUE(b.MarkUsed(100, 1));
    disk.failAfter = 0;
    EXPECT_EQ(b.Flush(&Disk::Io, &disk), VEXL_ERR_READ_FAILED);
    EXPECT_TRUE(b.IsDirty());
    // The zone must still be held after a failed write; otherwise a later search could hand out
    // its bits.
    EXPECT_TRUE(b.IsRangeSet(8, 16));
    disk.failAfter = -1;
    ASSERT_EQ(b.Flush(&Disk::Io, &disk), VEXL_SUCCESS);
    // Byte 1 is bits 8..15, all inside the zone, so it must reach the disk as clear.
    EXPECT_EQ(disk.bytes[1], 0);
    EXPECT_TRUE(disk.Bit(100));
    // A load failure is answered.
    disk.failAfter = 0;
    EXPECT_EQ(b.LoadAll(500, &Disk::Io, &disk, false), VEXL_ERR_READ_FAILED);
    // A zone over used bits is refused.
    disk.failAfter = -1;
    Bitmap c(&mem);
    ASSERT_EQ(c.LoadAll(500, &Disk::Io, &disk, false), VEXL_SUCCESS);
    // Bit 100 is used on disk since the flush above, so 99..101 overlaps it. The next zone would
    // end at 510, past the 500 bits.
    EXPECT_EQ(c.SetZone(99, 3), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(c.SetZone(490, 20), VEXL_ERR_INVALID_PARAMETER);
    // The zone survives a reload and is held again.
    ASSERT_EQ(c.SetZone(200, 10), VEXL_SUCCESS);
    // The disk shows the zone as free, so the reload has to set its bits again after reading. The
    // count then lacks bit 100 and the ten zone bits.
    ASSERT_EQ(c.LoadAll(500, &Disk::Io, &disk, false), VEXL_SUCCESS);
    EXPECT_TRUE(c.IsRangeSet(200, 10));
    EXPECT_EQ(c.FreeCount(), 500u - 1 - 10);
}

TEST(BitmapTest, ResizeTrackedWritesTheNewBytes) {
    vexlkit::CheckedMemory mem;
    Disk disk;
    disk.bytes.assign(4096, 0xAA);  // garbage beyond the old end
    std::fill(disk.bytes.begin(), disk.bytes.begin() + 1024, 0);
    Bitmap b(&mem);
    ASSERT_EQ(b.Load(8192, &Disk::Io, &disk, false, 512), VEXL_SUCCESS);
    // Grows from 1024 to 3072 bytes. The added regions must count as dirty even though no bit was
    // marked, or the flush would leave the old 0xAA bytes there and a later load would take them
    // for used bits.
    ASSERT_EQ(b.ResizeTracked(8192 * 3, false, false), VEXL_SUCCESS);
    EXPECT_EQ(b.FreeCount(), 8192u * 3);
    ASSERT_EQ(b.Flush(&Disk::Io, &disk), VEXL_SUCCESS);
    for (std::size_t i = 0; i < 3072; ++i) ASSERT_EQ(disk.bytes[i], 0) << i;
    EXPECT_EQ(disk.bytes[3072], 0xAA);
    // A region size of 2024 bytes is refused, as 3000 is by the allocator further down; neither is
    // a power of two.
    EXPECT_EQ(b.Load(100, &Disk::Io, &disk, false, 1000 + 1024), VEXL_ERR_INVALID_PARAMETER);
}

// ---------------- ClusterAllocator ----------------

// Drives a windowed allocator, a whole-bitmap allocator and a plain model with the same operations.
struct Trio {
    // Declared before the allocators so that it is destroyed after them and can still take back
    // their memory.
    vexlkit::CheckedMemory mem;
    Disk dw, dh;  // windowed, whole
    ClusterAllocator windowed{&mem};
    ClusterAllocator whole{&mem};
    std::vector<bool> model;
    std::uint32_t clear = 0;  // clear bits of the model (the zone lies on clear bits)
    std::uint32_t zoneFirst = 0, zoneLength = 0;

    Trio(std::uint32_t bits, std::mt19937& rng) {
        const std::uint64_t g = StorageFor(bits);
        dw.bytes.assign(g, 0);
        model.assign(bits, false);
        for (std::uint32_t i = 0; i < bits;) {  // long runs of both kinds
            const std::uint32_t len = 1 + rng() % (rng() % 5 == 0 ? 3000 : 40);
            const bool used = rng() % 2;
            for (std::uint32_t k = i; k < i + len && k < bits; ++k) {
                model[k] = used;
                if (used) dw.bytes[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
            }
            i += len;
        }
        for (std::uint32_t i = 0; i < bits; ++i) clear += !model[i];
        // Copied after the bits are filled in, so both forms start from identical disks.
        dh = dw;
    }
    // Counts just the bits that really flip, so overlapping marks keep the clear count exact.
    // Adding -1 to the unsigned counter wraps to a plain decrement.
    void Mark(std::uint32_t first, std::uint32_t count, bool used) {
        for (std::uint32_t i = first; i < first + count; ++i) {
            if (model[i] != used) clear += used ? -1 : 1;
            model[i] = used;
        }
    }
    void Open(std::uint32_t bits) {
        ASSERT_EQ(windowed.Open(bits, &Disk::Io, &dw, true, 512, 512), VEXL_SUCCESS);
        ASSERT_TRUE(windowed.IsWindowed());
        // The last argument decides the form: 512 bytes is smaller than the bitmap and gives
        // windows of 4096 bits, while 1 MiB exceeds the roughly 4 KB used here, so the bitmap is
        // held whole.
        ASSERT_EQ(whole.Open(bits, &Disk::Io, &dh, true, 512, 1 << 20), VEXL_SUCCESS);
        ASSERT_FALSE(whole.IsWindowed());
    }
    // The subtraction cannot go below zero, because the zone is placed on clear bits and steps
    // that would mark inside it are skipped.
    std::uint32_t ModelFree() const { return clear - zoneLength; }
    bool ModelClear(std::uint32_t i) const { return !model[i] && !(i >= zoneFirst && i < zoneFirst + zoneLength); }
};

TEST(ClusterAllocatorTest, WindowedAndWholeFormsAgree) {
    std::mt19937 rng(17);
    for (std::uint32_t bits : {4096u * 8, 4096u * 8 + 1234, 30001u}) {  // also a multiple of the window bits
        Trio t(bits, rng);
        t.Open(bits);
        ClusterAllocator* forms[] = {&t.windowed, &t.whole};
        for (int step = 0; step < 250; ++step) {
            const std::uint32_t first = rng() % bits;
            // bits - first is at least 1, so the modulo is never by zero, and the count never runs
            // past the end. For first = bits - 1 the count is 1.
            const std::uint32_t count = 1 + rng() % std::min<std::uint32_t>(bits - first, rng() % 3 == 0 ? 5000 : 60);
            const int op = rng() % 10;
            // Clusters inside the zone are neither allocated nor freed by callers (they release the
            // zone first).
            const bool inZone = first < t.zoneFirst + t.zoneLength && first + count > t.zoneFirst;
            if (op < 4 && inZone) continue;
            if (op < 2) {
                for (auto* a : forms) ASSERT_TRUE(a->MarkUsed(Lcn(first), count));
                t.Mark(first, count, true);
            } else if (op < 4) {
                for (auto* a : forms) ASSERT_TRUE(a->MarkFree(Lcn(first), count));
                t.Mark(first, count, false);
            } else if (op == 4 && t.zoneLength == 0) {
                Lcn zs;
                const std::uint32_t len = t.windowed.LargestClearRun(&zs, nullptr);
                Lcn zs2;
                ASSERT_EQ(t.whole.LargestClearRun(&zs2, nullptr), len);
                ASSERT_EQ(zs, zs2);
                // Takes the front half of the largest run, so clear bits remain directly behind
                // the zone and searches have to stop at its edge.
                if (len > 4) {
                    for (auto* a : forms) ASSERT_EQ(a->SetZone(zs, len / 2), VEXL_SUCCESS);
                    t.zoneFirst = zs.value();
                    t.zoneLength = len / 2;
                }
            } else if (op == 5 && t.zoneLength > 0) {
                // Ranges from 0 to the whole zone, so empty and complete releases are covered too.
                const std::uint32_t n = rng() % (t.zoneLength + 1);
                if (rng() % 2) {
                    for (auto* a : forms) ASSERT_EQ(a->ReleaseZoneHead(n), VEXL_SUCCESS);
                    t.zoneFirst += n;
                } else {
                    for (auto* a : forms) ASSERT_EQ(a->ReleaseZoneTail(n), VEXL_SUCCESS);
                }
                t.zoneLength -= n;
                // An emptied zone goes back to start 0, which both forms must report as well. A
                // start left behind would also make the overlap test above skip steps that cross
                // it.
                if (t.zoneLength == 0) t.zoneFirst = 0;
                for (auto* a : forms) {
                    ASSERT_EQ(a->ZoneStart().value(), t.zoneFirst);
                    ASSERT_EQ(a->ZoneLength(), t.zoneLength);
                }
            } else if (op == 6) {
                for (auto* a : forms) ASSERT_EQ(a->Flush(&Disk::Io, a == &t.windowed ? &t.dw : &t.dh), VEXL_SUCCESS);
                ASSERT_TRUE(t.dw.bytes == t.dh.bytes);
                for (std::uint32_t i = 0; i < bits; ++i) ASSERT_EQ(t.dw.Bit(i), t.model[i]) << i;  // zone shows free
                // The constructor leaves the spare bits clear on disk, so a flush must write them
                // as set even when no mark came near the last region.
                for (std::uint64_t i = bits; i < t.dw.bytes.size() * 8; ++i) ASSERT_TRUE(t.dw.Bit(static_cast<std::uint32_t>(i)));
            }
            // Queries agree with each other and with the model.
            ASSERT_EQ(t.windowed.FreeCount(), t.ModelFree());
            ASSERT_EQ(t.whole.FreeCount(), t.ModelFree());
            const std::uint32_t s = rng() % bits;
            // Lengths up to 6000 exceed the 4096 bits of a window, so some searches need runs that
            // span windows.
            const std::uint32_t n = 1 + rng() % (rng() % 4 == 0 ? 6000 : 30);
            Lcn a, b;
            const bool fa = t.windowed.FindClearRun(Lcn(s), n, &a, nullptr);
            const bool fb = t.whole.FindClearRun(Lcn(s), n, &b, nullptr);
            ASSERT_EQ(fa, fb) << "start " << s << " n " << n;
            // Positions are compared on success alone; after a failed search the output carries no
            // result to check.
            if (fa) {
                ASSERT_EQ(a, b);
                for (std::uint32_t i = a.value(); i < a.value() + n; ++i) ASSERT_TRUE(t.ModelClear(i));
            }
            const Lcn lim(rng() % bits);
            const bool la = t.windowed.FindClearRun(Lcn(s), n, &a, &lim);
            ASSERT_EQ(la, t.whole.FindClearRun(Lcn(s), n, &b, &lim));
            if (la) {
                ASSERT_EQ(a, b);
            }
            ASSERT_EQ(t.windowed.ClearRunLength(Lcn(s), n * 100), t.whole.ClearRunLength(Lcn(s), n * 100));
            const std::uint32_t c = std::min<std::uint32_t>(n, bits - s);
            ASSERT_EQ(t.windowed.IsRangeFree(Lcn(s), c), t.whole.IsRangeFree(Lcn(s), c));
            ASSERT_EQ(t.windowed.IsRangeUsed(Lcn(s), c), t.whole.IsRangeUsed(Lcn(s), c));
            Lcn ls, ls2;
            ASSERT_EQ(t.windowed.LargestClearRun(&ls, &lim), t.whole.LargestClearRun(&ls2, &lim));
            ASSERT_EQ(ls, ls2);
            std::vector<std::uint8_t> ra(64), rb(64);
            // Offsets need no alignment, so a read may straddle two windows, yet 64 bytes from
            // here stay inside the storage.
            const std::uint32_t off = static_cast<std::uint32_t>(rng() % (StorageFor(bits) - 64));
            ASSERT_EQ(t.windowed.ReadBytes(ra.data(), off, 64), VEXL_SUCCESS);
            ASSERT_EQ(t.whole.ReadBytes(rb.data(), off, 64), VEXL_SUCCESS);
            for (std::uint32_t i = 0; i < 512; ++i) {
                const std::uint64_t bit = std::uint64_t{off} * 8 + i;
                // Spare bits have no counterpart in the model and are left out. Zone bits are not
                // in the model either, so they must read as free here.
                if (bit < bits) {
                    ASSERT_EQ(ra[i / 8] >> (i % 8) & 1, t.model[bit]) << bit;
                    ASSERT_EQ(rb[i / 8] >> (i % 8) & 1, t.model[bit]) << bit;
                }
            }
        }
        EXPECT_LT(t.windowed.MemoryUsage(false), t.whole.MemoryUsage(false));
    }
}

TEST(ClusterAllocatorTest, WindowedSearchSkipsFullWindowsAndFindsRunsAcrossWindows) {
    vexlkit::CheckedMemory mem;
    Disk disk;
    const std::uint32_t bits = 4096 * 16;  // 16 windows of 4096 bits, a multiple of the window bits
    disk.bytes.assign(StorageFor(bits), 0xFF);
    // A free run from the end of window 9 into window 10, and a free tail in the last window.
    for (std::uint32_t i = 10 * 4096 - 100; i < 10 * 4096 + 50; ++i) disk.bytes[i / 8] &= ~(1u << (i % 8));
    for (std::uint32_t i = bits - 30; i < bits; ++i) disk.bytes[i / 8] &= ~(1u << (i % 8));
    ClusterAllocator a(&mem);
    ASSERT_EQ(a.Open(bits, &Disk::Io, &disk, true, 512, 512), VEXL_SUCCESS);
    ASSERT_TRUE(a.IsWindowed());
    // Opening reads every window once to count its free bits, which lets later searches pass over
    // full windows without a transfer.
    EXPECT_EQ(disk.reads, 16);
    EXPECT_EQ(a.FreeCount(), 180u);
    const int before = disk.reads;
    Lcn at;
    ASSERT_TRUE(a.FindClearRun(Lcn(0), 150, &at, nullptr));
    EXPECT_EQ(at.value(), 10u * 4096 - 100);
    EXPECT_LE(disk.reads - before, 2);  // only the two windows with free bits
    // 41020 lies behind the first run, so the 30 bits at the very end are the next fit.
    ASSERT_TRUE(a.FindClearRun(Lcn(10 * 4096 + 60), 30, &at, nullptr));
    EXPECT_EQ(at.value(), bits - 30);  // the last window is searched like any other
    // From 40960 on the run has 50 bits left, and 150 fit just from 40860. The search has to wrap
    // and join bits on both sides of the start and of the window boundary.
    ASSERT_TRUE(a.FindClearRun(Lcn(10 * 4096), 150, &at, nullptr));  // begins before the start
    EXPECT_EQ(at.value(), 10u * 4096 - 100);
    const int reads = disk.reads;
    EXPECT_FALSE(a.FindClearRun(Lcn(0), 181, &at, nullptr));  // more than is free: no search
    EXPECT_EQ(disk.reads, reads);
    Lcn ls;
    EXPECT_EQ(a.LargestClearRun(&ls, nullptr), 150u);
    EXPECT_EQ(ls.value(), 10u * 4096 - 100);
    EXPECT_EQ(a.ClearRunLength(Lcn(10 * 4096 - 100), 1000), 150u);

    // Zone rules in the windowed form.
    ASSERT_EQ(a.SetZone(Lcn(10 * 4096 - 100), 120), VEXL_SUCCESS);
    EXPECT_EQ(a.SetZone(Lcn(bits - 30), 5), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(a.FreeCount(), 60u);
    EXPECT_EQ(a.ReleaseZoneTail(121), VEXL_ERR_INVALID_PARAMETER);
    ASSERT_EQ(a.ReleaseZoneTail(20), VEXL_SUCCESS);
    EXPECT_EQ(a.ZoneStart().value(), 10u * 4096 - 100);
    EXPECT_EQ(a.ZoneLength(), 100u);
    EXPECT_EQ(a.FreeCount(), 80u);
    ASSERT_TRUE(a.FindClearRun(Lcn(0), 30, &at, nullptr));
    EXPECT_EQ(at.value(), 10u * 4096);
    ASSERT_TRUE(a.MarkUsed(at, 30));
    EXPECT_TRUE(a.IsDirty());
    // With no callback given, the flush goes through the one passed to Open, as the disk bits
    // checked below show.
    ASSERT_EQ(a.Flush(nullptr, nullptr), VEXL_SUCCESS);
    EXPECT_FALSE(a.IsDirty());
    for (std::uint32_t i = 10 * 4096 - 100; i < 10 * 4096; ++i) ASSERT_FALSE(disk.Bit(i));  // zone shows free
    for (std::uint32_t i = 10 * 4096; i < 10 * 4096 + 30; ++i) ASSERT_TRUE(disk.Bit(i));

    // A failing window read is answered by the queries that read.
    ClusterAllocator b(&mem);
    // Three windows load and the fourth read fails. Open must then leave the allocator closed, but
    // ready to be opened again.
    disk.failAfter = 3;
    EXPECT_EQ(b.Open(bits, &Disk::Io, &disk, true, 512, 512), VEXL_ERR_READ_FAILED);
    EXPECT_FALSE(b.IsOpen());
    disk.failAfter = -1;
    ASSERT_EQ(b.Open(bits, &Disk::Io, &disk, true, 512, 512), VEXL_SUCCESS);
    disk.failAfter = 0;
    // 150 bits are free on disk, so false does not mean a lack of space here. LastStatus is what
    // tells a failed read from a search without a match.
    EXPECT_FALSE(b.FindClearRun(Lcn(0), 10, &at, nullptr));
    EXPECT_EQ(b.LastStatus(), VEXL_ERR_READ_FAILED);
    disk.failAfter = -1;
}

TEST(ClusterAllocatorTest, ResizeReopensAndKeepsTheZone) {
    vexlkit::CheckedMemory mem;
    Disk disk;
    disk.bytes.assign(StorageFor(4096 * 40), 0);
    for (bool windowed : {true, false}) {
        ClusterAllocator a(&mem);
        ASSERT_EQ(a.Open(4096 * 20, &Disk::Io, &disk, true, 512, windowed ? 512 : 1 << 20), VEXL_SUCCESS);
        ASSERT_EQ(a.IsWindowed(), windowed);
        ASSERT_EQ(a.SetZone(Lcn(1000), 500), VEXL_SUCCESS);
        ASSERT_TRUE(a.MarkUsed(Lcn(5), 5));
        // The mark on 5..9 has not been flushed yet, and both it and the zone must come through
        // the resize: 5 + 500 bits are missing from the free count.
        ASSERT_EQ(a.Resize(4096 * 40, true, true), VEXL_SUCCESS);
        EXPECT_EQ(a.BitCount(), 4096u * 40);
        EXPECT_EQ(a.ZoneLength(), 500u);
        EXPECT_EQ(a.FreeCount(), 4096u * 40 - 505);
        EXPECT_TRUE(a.IsRangeUsed(Lcn(1000), 500));
        ASSERT_EQ(a.Flush(&Disk::Io, &disk), VEXL_SUCCESS);
        EXPECT_TRUE(disk.Bit(7));
        // Bit 1200 lies inside the zone 1000..1499, which must show as free on disk after the
        // resize too.
        EXPECT_FALSE(disk.Bit(1200));
        // Clears the disk again, because the second pass opens the same bytes and expects no used
        // bits.
        ASSERT_TRUE(a.MarkFree(Lcn(5), 5));
        ASSERT_EQ(a.Flush(&Disk::Io, &disk), VEXL_SUCCESS);
        EXPECT_FALSE(disk.Bit(7));
    }
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    ClusterAllocator bad(&mem);
    EXPECT_EQ(bad.Open(100, &Disk::Io, &disk, false, 3000, 512), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(bad.SetZone(Lcn(0), 5), VEXL_ERR_INVALID_PARAMETER);  // not open
    // With allocations failing from the first one on, Open must report the shortage as a status.
    mem.FailFrom(1);
    EXPECT_EQ(bad.Open(4096 * 20, &Disk::Io, &disk, true, 512, 512), VEXL_ERR_NO_MEMORY);
    mem.FailFrom(0);
}

}  // namespace
