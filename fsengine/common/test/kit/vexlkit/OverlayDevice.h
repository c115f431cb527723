// vexlkit: a copy-on-write block device over an image held elsewhere, so that a fuzz run or a test
// that damages an image costs only the sectors it touches. Bytes past the image (up to `spare` more)
// read as zeros, which leaves room to grow a volume.
//   vexlkit::OverlayDevice dev(&image, 4 << 20);
//   dev.Patch(1024 + 56, 0xFF);          // damage one byte of the copy
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vexl/Host.h"

namespace vexlkit {

class OverlayDevice : public Vexl::CRWBlock {
public:
    // The image must outlive the device.
    explicit OverlayDevice(const std::vector<std::uint8_t>* image, std::uint64_t spare = 0,
                           std::uint32_t sectorSize = 512);

    // Sets one byte of the copy (a byte past the end is ignored).
    void Patch(std::uint64_t offset, std::uint8_t value);
    std::uint64_t Bytes() const noexcept { return size_; }
    void SetReadOnly(bool readOnly) noexcept { readOnly_ = readOnly; }
    // The sectors written or patched, by index, with their bytes now (some may equal the image's).
    const std::map<std::uint64_t, std::vector<std::uint8_t>>& Copies() const noexcept { return copies_; }

    VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept override;
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override;
    std::uint32_t GetBlockSize() noexcept override { return blockSize_; }
    void SetBlockSize(std::uint32_t bytes) noexcept override { blockSize_ = bytes != 0 ? bytes : sectorSize_; }
    std::uint64_t GetSizeInBlocks() noexcept override { return size_ / blockSize_; }
    VexlStatus Flush() noexcept override { return VEXL_SUCCESS; }
    bool IsReadOnly() noexcept override { return readOnly_; }
    std::uint32_t GetSectorSize() noexcept override { return sectorSize_; }
    std::uint32_t Verify(const std::uint64_t* first, std::uint32_t count) noexcept override;

private:
    std::uint8_t* Sector(std::uint64_t index);
    bool Range(std::uint64_t first, std::uint32_t count, std::uint64_t* start, std::uint64_t* bytes) const noexcept;

    const std::vector<std::uint8_t>* image_;
    std::uint64_t size_;
    std::uint32_t sectorSize_;
    std::uint32_t blockSize_;
    bool readOnly_ = false;
    std::map<std::uint64_t, std::vector<std::uint8_t>> copies_;  // sector index -> its bytes
};

}  // namespace vexlkit
