// The format entry over a driver set, cluster-size ranges and the surface scan.
#include "vexl/Format.h"

namespace {

// Looks up a driver, checks the cluster size against its range, scans the device for bad sectors
// if asked, and hands the resulting list to the driver's formatter. ScanBadSectors walks the range
// in chunks, VerifyRange narrows a failing chunk to single sectors, and BadList merges them into
// runs ended by a record with count 0. The device's block size is shared state: the scan sets it
// to the sector size and puts the old value back. The list comes from the caller's MemoryOps, and
// VexlFormatVolumeWith frees it after formatting.
constexpr std::uint32_t kScanChunk = 512;

// The bad-sector list being built: records [0, n) plus the terminator, capacity counted without it.
class BadList {
public:
    // Takes over an existing list, or null, and counts its records up to the terminator. Spare
    // room in that list is unknown, so capacity equals the count and the next new record moves it
    // to a larger block.
    BadList(MemoryOps* memory, BadSectorRecord* list) noexcept : memory_(memory), list_(list) {
        if (list_ != nullptr) {
            while (list_[n_].count != 0) ++n_;
            capacity_ = n_;
        }
    }
    BadSectorRecord* get() const noexcept { return list_; }
    void Free() noexcept {
        memory_->Free(list_);
        list_ = nullptr;
        n_ = capacity_ = 0;
    }
    // Extends the last run when the sector follows it directly, so 7, 8 and 9 added in order
    // become one record with first 7 and count 3. Returns false only when memory is out, with the
    // old list still intact.
    bool Add(std::uint64_t sector) noexcept {
        if (n_ > 0 && list_[n_ - 1].first + list_[n_ - 1].count == sector) {
            ++list_[n_ - 1].count;
            return true;
        }
        if (n_ == capacity_) {
            // Grow geometrically: a badly damaged device must not cost a copy per bad sector.
            std::size_t newCapacity = capacity_ < 8 ? 8 : capacity_ * 2;
            // The extra record holds the terminator: a list growing from nothing gets 9 records
            // for a capacity of 8, then 17 for 16.
            auto* grown = static_cast<BadSectorRecord*>(memory_->Alloc((newCapacity + 1) * sizeof(BadSectorRecord)));
            if (grown == nullptr) return false;
            if (list_ != nullptr) {
                memory_->Copy(grown, list_, n_ * sizeof(BadSectorRecord));
                memory_->Free(list_);
            }
            list_ = grown;
            capacity_ = newCapacity;
        }
        list_[n_].first = sector;
        list_[n_].count = 1;
        ++n_;
        list_[n_].first = 0;
        list_[n_].count = 0;
        return true;
    }

private:
    MemoryOps* memory_;
    BadSectorRecord* list_;
    std::size_t n_ = 0;
    std::size_t capacity_ = 0;
};

// Verifies [first, first + count); a failing range is halved down to single sectors.
bool VerifyRange(Vexl::CRWBlock* device, BadList& list, std::uint64_t first, std::uint32_t count) noexcept {
    if (count == 0) return true;
    if (device->Verify(&first, count) == 0) return true;
    if (count == 1) return list.Add(first);
    std::uint32_t half = count / 2;
    // The left half goes first so that BadList sees ascending sectors and can merge them. If only
    // sector 5 of [0, 8) is bad, the failing ranges are [0, 8), [4, 8), [4, 6) and [5, 6), and the
    // last is added. False means memory ran out and stops the search.
    return VerifyRange(device, list, first, half) && VerifyRange(device, list, first + half, count - half);
}

// A type without a formatter has no range either.
bool RangeOf(const VexlDriverDescription& driver, const std::uint64_t* sectors, std::uint16_t sectorSize,
             ClusterSizeRange* range) noexcept {
    if (sectors == nullptr || driver.format == nullptr || driver.clusterSizeRange == nullptr) return false;
    return driver.clusterSizeRange(driver.typeMask, sectors, sectorSize, range);
}

}  // namespace

bool GetClusterSizeRangeWith(const VexlDriverSet* drivers, std::uint32_t type, const std::uint64_t* sectors,
                             std::uint16_t sectorSize, ClusterSizeRange* range) noexcept {
    const VexlDriverDescription* driver = VexlFindDriver(drivers, type);
    return driver != nullptr && RangeOf(*driver, sectors, sectorSize, range);
}

VexlStatus ScanBadSectors(const std::uint64_t* first, const std::uint64_t* count, Vexl::CRWBlock* device,
                          MemoryOps* memory, ProgressSink* progress, BadSectorRecord** list) noexcept {
    if (device == nullptr || memory == nullptr || first == nullptr || count == nullptr || list == nullptr) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    std::uint32_t sectorSize = device->GetSectorSize() & 0xFFFF;
    if (sectorSize == 0) return VEXL_ERR_INVALID_PARAMETER;
    const std::uint64_t start = *first;
    const std::uint64_t total = *count;
    // Rejects a range whose end wraps past 64 bits, which could otherwise pass the device-size
    // test below.
    if (start + total < start) return VEXL_ERR_INVALID_PARAMETER;

    const std::uint32_t oldBlockSize = device->GetBlockSize();
    // The device size and the verified positions count in sectors only after this, so each later
    // return has to restore oldBlockSize.
    device->SetBlockSize(sectorSize);
    if (start + total > device->GetSizeInBlocks()) {
        device->SetBlockSize(oldBlockSize);
        return VEXL_ERR_INVALID_PARAMETER;
    }
    if (progress != nullptr) progress->SetTotal(&total);

    // From here the list belongs to bad, which may free it while growing, so *list is rewritten on
    // each way out.
    BadList bad(memory, *list);
    std::uint64_t done = 0;
    while (done < total) {
        if (progress != nullptr) {
            progress->SetDone(&done);
            if (progress->IsCancelled(0)) {
                bad.Free();
                *list = nullptr;
                device->SetBlockSize(oldBlockSize);
                return VEXL_ERR_CANCELLED;
            }
        }
        std::uint64_t left = total - done;
        std::uint32_t chunk = left < kScanChunk ? static_cast<std::uint32_t>(left) : kScanChunk;
        if (!VerifyRange(device, bad, start + done, chunk)) {
            bad.Free();
            *list = nullptr;
            device->SetBlockSize(oldBlockSize);
            return VEXL_ERR_NO_MEMORY;
        }
        done += chunk;
    }
    *list = bad.get();
    device->SetBlockSize(oldBlockSize);
    return VEXL_SUCCESS;
}

VexlStatus VexlFormatVolumeWith(const VexlDriverSet* drivers, std::uint32_t type, MemoryOps* memory,
                                StringOps* strings, Vexl::CRWBlock* device, TimeSource* time, ProgressSink* progress,
                                std::uint8_t skipVerify, std::uint16_t sectorSize, std::uint32_t clusterSize,
                                NameType labelType, const void* label, const void* options) noexcept {
    if (memory == nullptr || strings == nullptr || device == nullptr || time == nullptr) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    std::uint16_t sector = sectorSize != 0 ? sectorSize : static_cast<std::uint16_t>(device->GetSectorSize());
    if (sector == 0) return VEXL_ERR_INVALID_PARAMETER;
    device->SetBlockSize(sector);
    const std::uint64_t sectors = device->GetSizeInBlocks();

    const VexlDriverDescription* driver = VexlFindDriver(drivers, type);
    ClusterSizeRange range{};
    // RangeOf fails for a driver without a format function, so driver->format is not null when it
    // is called below.
    if (driver == nullptr || !RangeOf(*driver, &sectors, sector, &range)) return VEXL_ERR_INVALID_PARAMETER;
    if (clusterSize < range.minimum || clusterSize > range.maximum) return VEXL_ERR_INVALID_PARAMETER;

    if (progress != nullptr) progress->Begin(nullptr);
    BadSectorRecord* bad = nullptr;
    if (skipVerify == 0) {
        if (progress != nullptr) progress->Message(0, "Verifying Volume...");
        const std::uint64_t zero = 0;
        VexlStatus st = ScanBadSectors(&zero, &sectors, device, memory, progress, &bad);
        if (st != VEXL_SUCCESS) {
            if (progress != nullptr) progress->End();
            memory->Free(bad);
            return st;
        }
    }
    if (progress != nullptr) progress->Message(0, "Formatting Volume...");
    VexlStatus st = driver->format(type, memory, device, strings, time, progress, sector, clusterSize, labelType,
                                   label, bad, options);
    if (progress != nullptr) progress->End();
    memory->Free(bad);
    return st;
}

std::uint32_t BytesToGbParts(const std::uint64_t* bytes, std::uint32_t* hundredths) noexcept {
    if (bytes == nullptr) {
        if (hundredths != nullptr) *hundredths = 0;
        return 0;
    }
    const std::uint64_t kb = *bytes >> 10;
    // Rounds the kilobytes beyond the whole gigabytes to hundredths. For 1.5 GB the remainder is
    // 524288, and (52428800 + 524287) >> 20 is 50. A remainder of 1048575 gives 100, which is cut
    // to 99 because nothing is carried into the whole part.
    std::uint64_t h = ((kb % (1u << 20)) * 100 + 0x7FFFF) >> 20;
    if (h == 100) h = 99;
    if (hundredths != nullptr) *hundredths = static_cast<std::uint32_t>(h);
    return static_cast<std::uint32_t>(*bytes >> 30);
}
