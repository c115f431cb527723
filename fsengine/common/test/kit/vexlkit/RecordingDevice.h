// vexlkit: a block device that passes everything through to another one and records each write, so
// that a test can rebuild the device as it was after any prefix of the writes (a power cut), with the
// last write torn at a sector boundary when asked.
//
//   vexlkit::MemoryDevice disk(0);  disk.Bytes() = image;
//   vexlkit::RecordingDevice rec(disk);          // the base is the inner device's bytes now
//   ... mount rec, write ...
//   rec.WriteLog().size();                       // writes recorded so far
//   std::vector<std::uint8_t> cut = rec.ImageAfter(7);        // base + the first 7 writes
//   std::vector<std::uint8_t> torn = rec.ImageAfter(7, 1024); // the 7th write cut after 1024 bytes
//   rec.FlushedBefore(7);                        // flushes seen before the 7th write began
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexl/Host.h"

namespace vexlkit {

struct RecordedWrite {
    std::uint64_t offset = 0;        // in bytes from the start of the device
    std::vector<std::uint8_t> bytes;
    std::uint64_t flushesBefore = 0;  // flushes that had completed when this write was issued
};

class RecordingDevice : public Vexl::CRWBlock {
public:
    // The inner device must outlive this one; its bytes now become the base image.
    explicit RecordingDevice(Vexl::CRWBlock& inner);

    VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept override;
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override;
    std::uint32_t GetBlockSize() noexcept override { return inner_.GetBlockSize(); }
    void SetBlockSize(std::uint32_t bytes) noexcept override { inner_.SetBlockSize(bytes); }
    std::uint64_t GetSizeInBlocks() noexcept override { return inner_.GetSizeInBlocks(); }
    VexlStatus Flush() noexcept override;
    bool IsReadOnly() noexcept override { return inner_.IsReadOnly(); }
    std::uint32_t GetSectorSize() noexcept override { return inner_.GetSectorSize(); }
    std::uint32_t Verify(const std::uint64_t* first, std::uint32_t count) noexcept override {
        return inner_.Verify(first, count);
    }

    // Takes the inner device's bytes as the new base and forgets the writes recorded so far.
    void Restart();
    // False when the base could not be read whole from the inner device.
    bool Ok() const noexcept { return ok_; }

    // Writes the inner device accepted, in order (refused writes are not recorded).
    const std::vector<RecordedWrite>& WriteLog() const noexcept { return log_; }
    std::uint64_t Flushes() const noexcept { return flushes_; }
    const std::vector<std::uint8_t>& Base() const noexcept { return base_; }

    // The device after the first `writes` writes. With keepBytes the last of them is torn: only its
    // first keepBytes bytes (rounded down to the sector size) reached the disk.
    std::vector<std::uint8_t> ImageAfter(std::size_t writes, std::uint64_t keepBytes = ~std::uint64_t(0)) const;

private:
    Vexl::CRWBlock& inner_;
    std::vector<std::uint8_t> base_;
    std::vector<RecordedWrite> log_;
    std::uint64_t flushes_ = 0;
    std::uint32_t sectorSize_ = 512;
    bool ok_ = false;
};

}  // namespace vexlkit
