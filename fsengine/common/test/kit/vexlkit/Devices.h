// vexlkit: a block device for tests.
//
// MemoryDevice keeps the whole device in memory and injects faults:
//   vexlkit::MemoryDevice dev(1 << 20);        // 1 MiB, 512-byte sectors
//   dev.AddBadSectors(100, 3);                 // sectors 100..102 unreadable (Read and Verify fail)
//   dev.SetReadOnly(true);                     // IsReadOnly() true, Write answers VEXL_ERR_READ_ONLY
//   dev.FailWritesAfter(2);                    // the third Write and every later one fails
//   dev.FailOneWrite(3);                       // only the third Write from now fails
//   dev.Writes(); dev.Verifies();              // counters and the log of Verify ranges
// A device of size 0 is allowed. Block numbers and counts follow the current block size (initially
// the sector size); a range past the end answers VEXL_ERR_INVALID_PARAMETER.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vexl/Host.h"

namespace vexlkit {

class MemoryDevice : public Vexl::CRWBlock {
public:
    explicit MemoryDevice(std::uint64_t bytes, std::uint32_t sectorSize = 512);

    VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept override;
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override;
    std::uint32_t GetBlockSize() noexcept override { return blockSize_; }
    void SetBlockSize(std::uint32_t bytes) noexcept override { blockSize_ = bytes; }
    std::uint64_t GetSizeInBlocks() noexcept override;
    VexlStatus Flush() noexcept override;
    bool IsReadOnly() noexcept override { return readOnly_; }
    std::uint32_t GetSectorSize() noexcept override { return sectorSize_; }
    std::uint32_t Verify(const std::uint64_t* first, std::uint32_t count) noexcept override;

    // Sectors (of the device's sector size) that fail Read and Verify.
    void AddBadSectors(std::uint64_t firstSector, std::uint64_t count);
    void ClearBadSectors() { bad_.clear(); }
    void SetReadOnly(bool readOnly) noexcept { readOnly_ = readOnly; }
    // After n more successful writes every Write answers status (0 disarms with n ignored).
    void FailWritesAfter(std::uint64_t n, VexlStatus status = VEXL_ERR_READ_FAILED) noexcept;
    void FailReadsAfter(std::uint64_t n, VexlStatus status = VEXL_ERR_READ_FAILED) noexcept;
    // Only the n-th Write (or Read) from now fails, with status; the others go through (0 disarms).
    void FailOneWrite(std::uint64_t n, VexlStatus status = VEXL_ERR_READ_FAILED) noexcept {
        oneWrite_ = n;
        writeFailure_ = status;
    }
    void FailOneRead(std::uint64_t n, VexlStatus status = VEXL_ERR_READ_FAILED) noexcept {
        oneRead_ = n;
        readFailure_ = status;
    }
    void DisarmFailures() noexcept {
        writeBudget_ = readBudget_ = -1;
        oneWrite_ = oneRead_ = 0;
    }
    void SetFlushStatus(VexlStatus status) noexcept { flushStatus_ = status; }
    void SetSectorSize(std::uint32_t bytes) noexcept { sectorSize_ = bytes; }

    std::uint64_t Reads() const noexcept { return reads_; }
    std::uint64_t BytesRead() const noexcept { return bytesRead_; }    // by successful reads
    std::uint64_t Writes() const noexcept { return writes_; }          // successful writes
    std::uint64_t RefusedWrites() const noexcept { return refused_; }  // writes that failed
    std::uint64_t BytesWritten() const noexcept { return bytesWritten_; }
    std::uint64_t Flushes() const noexcept { return flushes_; }
    // Every Verify call as (first block, count) in the block size of the call.
    const std::vector<std::pair<std::uint64_t, std::uint32_t>>& Verifies() const noexcept { return verifies_; }

    std::vector<std::uint8_t>& Bytes() noexcept { return data_; }
    const std::vector<std::uint8_t>& Bytes() const noexcept { return data_; }

private:
    bool RangeOk(std::uint64_t first, std::uint32_t count, std::uint64_t* offset, std::uint64_t* bytes) const noexcept;
    bool TouchesBad(std::uint64_t offset, std::uint64_t bytes) const noexcept;

    std::vector<std::uint8_t> data_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bad_;  // sector ranges [first, first + count)
    std::vector<std::pair<std::uint64_t, std::uint32_t>> verifies_;
    std::uint32_t sectorSize_;
    std::uint32_t blockSize_;
    bool readOnly_ = false;
    std::int64_t writeBudget_ = -1;
    std::int64_t readBudget_ = -1;
    std::uint64_t oneWrite_ = 0;  // countdown to the one failing Write (0: none)
    std::uint64_t oneRead_ = 0;
    VexlStatus writeFailure_ = VEXL_ERR_READ_FAILED;
    VexlStatus readFailure_ = VEXL_ERR_READ_FAILED;
    VexlStatus flushStatus_ = VEXL_SUCCESS;
    std::uint64_t reads_ = 0;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t writes_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t bytesWritten_ = 0;
    std::uint64_t flushes_ = 0;
};

}  // namespace vexlkit
