// HFS+ extension (control code 30): the volume takes the space the device gained at its end. The
// allocation structures grow, the alternate header moves to the new end, and with a scan the
// unreadable blocks of the new space go into the bad-block file, never to be given out.
#include "hfs.h"

#include "vexl/Format.h"

using namespace Vexl::hfs;

namespace {

constexpr char kModule[] = "hfs\\exthfs";

struct Covered {
    std::uint32_t blocks = 0;
};

bool AddCovered(void* context, std::uint32_t, std::uint32_t count) noexcept {
    static_cast<Covered*>(context)->blocks += count;
    return true;
}

}  // namespace

VexlStatus HfsVolume::WalkBadBlocks(BadBlockCallback callback, void* context) noexcept {
    if (extents_.Depth() == 0) return VEXL_SUCCESS;
    std::uint8_t key[12] = {};
    Vexl::StoreBe16(key, 10);
    Vexl::StoreBe32(key + 4, kCnidBadBlocks);
    bool found = false;
    VexlStatus st = extents_.Seek(key, &found);
    if (st == VEXL_ERR_NOT_FOUND) return VEXL_SUCCESS;
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    for (std::int32_t delta = found ? 0 : 1;; delta = 1) {
        std::uint8_t recordKey[12] = {};
        std::uint8_t record[kExtentRecordSize] = {};
        std::uint32_t length = 0;
        st = extents_.Step(delta, recordKey, sizeof recordKey, record, sizeof record, &length);
        if (st == VEXL_ERR_NOT_FOUND) return VEXL_SUCCESS;
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
        if (LoadBe16(recordKey) != 10 || recordKey[2] != kForkData || LoadBe32(recordKey + 4) != kCnidBadBlocks) {
            return VEXL_SUCCESS;
        }
        if (length != kExtentRecordSize) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        for (std::uint32_t i = 0; i < kExtentsPerRecord; ++i) {
            const std::uint32_t start = LoadBe32(record + 8 * i);
            const std::uint32_t count = LoadBe32(record + 8 * i + 4);
            if (count == 0) break;
            if (start >= totalBlocks_ || count > totalBlocks_ - start) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            if (!callback(context, start, count)) return VEXL_ERR_MORE_DATA;
        }
    }
}

// The blocks of the bad sectors found in [from, totalBlocks_) are marked used and appended to the
// bad-block file's extents (records of eight, keyed by their first block in the file).
VexlStatus HfsVolume::RecordBadBlocks(const BadSectorRecord* list, std::uint32_t from) noexcept {
    if (list == nullptr) return VEXL_SUCCESS;
    Covered covered;
    VexlStatus st = WalkBadBlocks(&AddCovered, &covered);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t record[kExtentRecordSize] = {};
    std::uint32_t used = 0;
    std::uint32_t recordStart = covered.blocks;
    auto flush = [&]() noexcept -> VexlStatus {
        if (used == 0) return VEXL_SUCCESS;
        std::uint8_t key[12] = {};
        Vexl::StoreBe16(key, 10);
        Vexl::StoreBe32(key + 4, kCnidBadBlocks);
        Vexl::StoreBe32(key + 8, recordStart);
        VexlStatus s = extents_.Insert(key, record, kExtentRecordSize);
        memory_->Fill(record, 0, kExtentRecordSize);
        recordStart = covered.blocks;
        used = 0;
        return s;
    };
    std::uint32_t lastEnd = 0;
    for (const BadSectorRecord* r = list; r->count != 0; ++r) {
        if (r->first < wrapperOffset_) continue;
        const std::uint64_t firstBlock = (r->first - wrapperOffset_) >> blockToSector_;
        const std::uint64_t endBlock = (r->first - wrapperOffset_ + r->count + (1u << blockToSector_) - 1) >> blockToSector_;
        std::uint32_t start = static_cast<std::uint32_t>(firstBlock < from ? from : firstBlock);
        const std::uint32_t end = static_cast<std::uint32_t>(endBlock < totalBlocks_ ? endBlock : totalBlocks_);
        if (start < lastEnd) start = lastEnd;  // two bad sectors of one block
        if (start >= end) continue;
        const std::uint32_t count = end - start;
        bitmap_.MarkUsedTracked(start, count);
        Vexl::StoreBe32(record + 8 * used, start);
        Vexl::StoreBe32(record + 8 * used + 4, count);
        covered.blocks += count;
        lastEnd = end;
        if (++used == kExtentsPerRecord) {
            st = flush();
            if (st != VEXL_SUCCESS) return st;
        }
    }
    return flush();
}

VexlStatus HfsVolume::Extend(std::uint64_t newSize, ProgressSink* sink, bool scan) noexcept {
    const VexlStatus writable = CheckWritable();
    if (writable != VEXL_SUCCESS) {
        return VEXL_FAIL(kModule, writable == VEXL_ERR_CORRUPT ? writable : VEXL_ERR_READ_ONLY);
    }
    const std::uint64_t newSectors = newSize >> sectorShift_;
    const std::uint64_t newBlocks = newSectors >> blockToSector_;
    if (sink != nullptr) sink->Begin("Extending HFS+ Volume...");
    if (newBlocks > 0xFFFFFFFFull) {
        if (sink != nullptr) {
            sink->Message(1, "Impossible to extend 'cause number of blocks 0x%llx does not fit in 32 bit!",
                          static_cast<unsigned long long>(newBlocks));
        }
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    // The volume inside an HFS wrapper would need the wrapper grown too; and the device must
    // already hold the new size.
    if (newSectors < volumeSectors_ || wrapperOffset_ != 0 || newSectors > deviceSectors_) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    const std::uint32_t oldBlocks = totalBlocks_;
    const std::uint32_t blocks = static_cast<std::uint32_t>(newBlocks);
    if (blocks == oldBlocks) return VEXL_SUCCESS;
    BadSectorRecord* bad = nullptr;
    if (scan) {
        const std::uint64_t first = (static_cast<std::uint64_t>(oldBlocks) << blockToSector_) + wrapperOffset_;
        const std::uint64_t count = static_cast<std::uint64_t>(blocks - oldBlocks) << blockToSector_;
        VexlStatus st = ScanBadSectors(&first, &count, device_, memory_, sink, &bad);
        if (st != VEXL_SUCCESS) return st;
    }
    const std::uint32_t tail = blockSize_ == 512 ? 2 : 1;
    VexlStatus st = Journaled(this, [&]() noexcept -> VexlStatus {
        VexlStatus s = bitmap_.ResizeTracked(blocks, true, true);
        if (s != VEXL_SUCCESS) return s;
        totalBlocks_ = blocks;
        allocLimit_ = blocks;
        volumeSectors_ = static_cast<std::uint64_t>(blocks) << blockToSector_;
        Vexl::StoreBe32(header_ + kVhTotalBlocks, blocks);
        // The old tail held the alternate header; the new one does now.
        bitmap_.MarkFreeTracked(oldBlocks - tail, tail);
        bitmap_.MarkUsedTracked(blocks - tail, tail);
        s = RecordBadBlocks(bad, oldBlocks);
        if (s != VEXL_SUCCESS) return s;
        const std::uint64_t bitmapBytes = ((static_cast<std::uint64_t>(blocks) + 7) / 8 + blockSize_ - 1) &
                                          ~static_cast<std::uint64_t>(blockSize_ - 1);
        if (bitmapBytes > LoadBe64(SpecialFork(kCnidAllocation) + kForkLogicalSize)) {
            s = ResizeFork(&allocationRuns_, SpecialFork(kCnidAllocation), kForkData, kCnidAllocation, bitmapBytes);
            if (s != VEXL_SUCCESS) return s;
        }
        headerChanged_ = true;
        alternatePending_ = true;
        return FlushState();
    });
    memory_->Free(bad);
    if (st != VEXL_SUCCESS) {
        // What is in memory no longer matches the disk: no more changes until the next mount.
        readOnly_ = true;
        readOnlyReason_ = "an extension failed";
        return st;
    }
    st = device_->Flush();
    if (st == VEXL_SUCCESS && sink != nullptr) sink->Message(1, "HFS+ extended successfully.");
    return st;
}
