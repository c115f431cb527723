/*
 * Emulates a block device on one zero-filled byte vector and lets a test inject faults: bad
 * sectors, a read-only mode, and budgets or one-shot countdowns that make reads and writes fail.
 * Reads, writes and verifies share one range check, which turns a block number and count into a
 * byte offset and length. Counters record the traffic, so a test can assert on it as well as on
 * the data.
 */
#include "vexlkit/Devices.h"

#include <cstring>
#include <vector>

namespace vexlkit {

MemoryDevice::MemoryDevice(std::uint64_t bytes, std::uint32_t sectorSize)
    : data_(static_cast<std::size_t>(bytes), 0), sectorSize_(sectorSize), blockSize_(sectorSize) {}

std::uint64_t MemoryDevice::GetSizeInBlocks() noexcept { return blockSize_ == 0 ? 0 : data_.size() / blockSize_; }

bool MemoryDevice::RangeOk(std::uint64_t first, std::uint32_t count, std::uint64_t* offset,
                           std::uint64_t* bytes) const noexcept {
    if (blockSize_ == 0) return false;
    const std::uint64_t blocks = data_.size() / blockSize_;
    // Subtracting once first is known to fit cannot wrap, while first + count could. With 8
    // blocks, first 6 and count 3 fails because 3 > 2; first 8 with count 0 passes as an empty
    // range.
    if (first > blocks || count > blocks - first) return false;
    *offset = first * blockSize_;
    *bytes = static_cast<std::uint64_t>(count) * blockSize_;
    return true;
}

bool MemoryDevice::TouchesBad(std::uint64_t offset, std::uint64_t bytes) const noexcept {
    if (bytes == 0 || sectorSize_ == 0) return false;
    const std::uint64_t s0 = offset / sectorSize_;
    // The last sector is inclusive, hence the - 1, which needs the non-zero length checked above.
    // With 512-byte sectors, offset 512 and 1024 bytes cover sectors 1 to 2.
    const std::uint64_t s1 = (offset + bytes - 1) / sectorSize_;
    for (const auto& r : bad_) {
        if (r.first <= s1 && s0 < r.first + r.second) return true;
    }
    return false;
}

VexlStatus MemoryDevice::Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept {
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (first == nullptr || buffer == nullptr || !RangeOk(*first, count, &off, &n)) return VEXL_ERR_INVALID_PARAMETER;
    if (readBudget_ == 0) return readFailure_;
    // A one-shot countdown: 1 fails the next read, and the resulting 0 switches it off again.
    if (oneRead_ != 0 && --oneRead_ == 0) return readFailure_;
    if (TouchesBad(off, n)) return VEXL_ERR_READ_FAILED;
    // A negative budget means no limit, so only a positive one is counted down, and only by reads
    // that succeed.
    if (readBudget_ > 0) --readBudget_;
    if (n != 0) std::memcpy(buffer, data_.data() + off, static_cast<std::size_t>(n));
    ++reads_;
    bytesRead_ += n;
    return VEXL_SUCCESS;
}

VexlStatus MemoryDevice::Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept {
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (first == nullptr || buffer == nullptr || !RangeOk(*first, count, &off, &n)) {
        ++refused_;
        return VEXL_ERR_INVALID_PARAMETER;
    }
    if (readOnly_) {
        ++refused_;
        return VEXL_ERR_READ_ONLY;
    }
    // An exhausted budget short-circuits the test and leaves the one-shot countdown where it was.
    if (writeBudget_ == 0 || (oneWrite_ != 0 && --oneWrite_ == 0)) {
        ++refused_;
        return writeFailure_;
    }
    if (writeBudget_ > 0) --writeBudget_;
    if (n != 0) std::memcpy(data_.data() + off, buffer, static_cast<std::size_t>(n));
    ++writes_;
    bytesWritten_ += n;
    return VEXL_SUCCESS;
}

VexlStatus MemoryDevice::Flush() noexcept {
    ++flushes_;
    return flushStatus_;
}

std::uint32_t MemoryDevice::Verify(const std::uint64_t* first, std::uint32_t count) noexcept {
    if (first == nullptr) return 1;
    // The request is logged before the range check, so refused ranges appear in the log too. A
    // failed allocation only loses the log entry; letting it out of a noexcept function would end
    // the process.
    try {
        verifies_.emplace_back(*first, count);
    } catch (...) {
    }
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (!RangeOk(*first, count, &off, &n)) return 1;
    return TouchesBad(off, n) ? 1 : 0;
}

void MemoryDevice::AddBadSectors(std::uint64_t firstSector, std::uint64_t count) { bad_.emplace_back(firstSector, count); }

void MemoryDevice::FailWritesAfter(std::uint64_t n, VexlStatus status) noexcept {
    writeBudget_ = static_cast<std::int64_t>(n);
    writeFailure_ = status;
}

void MemoryDevice::FailReadsAfter(std::uint64_t n, VexlStatus status) noexcept {
    readBudget_ = static_cast<std::int64_t>(n);
    readFailure_ = status;
}

}  // namespace vexlkit
