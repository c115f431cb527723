/*
 * Serves a byte image as a block device whose changes stay in memory beside it. The image is read
 * through a const pointer and stays as it is; a sector gets its own copy in copies_ when it is
 * first written or patched, and reads take that copy from then on. Read and Write check their
 * blocks with Range, then go sector by sector, as a block and a sector may differ in size. Spare
 * bytes past the image's end read as zeros until changed.
 */
#include "vexlkit/OverlayDevice.h"

#include <cstring>

namespace vexlkit {

// Keeps the pointer, not a copy, so the image must outlive the device.
OverlayDevice::OverlayDevice(const std::vector<std::uint8_t>* image, std::uint64_t spare, std::uint32_t sectorSize)
    : image_(image),
      size_(image->size() + spare),
      sectorSize_(sectorSize != 0 ? sectorSize : 512),
      blockSize_(sectorSize_) {}

// Makes the sector's copy on first use. The zero fill covers what the image lacks: with 1000 image
// bytes and 512-byte sectors, sector 1 takes 488 bytes and ends in 24 zeros.
std::uint8_t* OverlayDevice::Sector(std::uint64_t index) {
    auto it = copies_.find(index);
    if (it == copies_.end()) {
        std::vector<std::uint8_t> bytes(sectorSize_, 0);
        const std::uint64_t at = index * sectorSize_;
        if (at < image_->size()) {
            const std::uint64_t n = image_->size() - at < sectorSize_ ? image_->size() - at : sectorSize_;
            std::memcpy(bytes.data(), image_->data() + at, n);
        }
        it = copies_.emplace(index, std::move(bytes)).first;
    }
    return it->second.data();
}

void OverlayDevice::Patch(std::uint64_t offset, std::uint8_t value) {
    if (offset < size_) Sector(offset / sectorSize_)[offset % sectorSize_] = value;
}

bool OverlayDevice::Range(std::uint64_t first, std::uint32_t count, std::uint64_t* start,
                          std::uint64_t* bytes) const noexcept {
    // Dividing the size, not multiplying first, keeps a huge block number from wrapping around.
    if (blockSize_ == 0 || first > size_ / blockSize_) return false;
    *start = first * blockSize_;
    *bytes = std::uint64_t(count) * blockSize_;
    // Compared with what is left after start; a count of 0 passes even at the very end.
    return *bytes <= size_ - *start;
}

VexlStatus OverlayDevice::Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept {
    std::uint64_t start = 0, bytes = 0;
    if (first == nullptr || buffer == nullptr || !Range(*first, count, &start, &bytes)) return VEXL_ERR_INVALID_PARAMETER;
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t done = 0; done < bytes;) {
        const std::uint64_t at = start + done;
        const std::uint64_t index = at / sectorSize_, in = at % sectorSize_;
        // Stops at the sector's edge, because the next sector may come from the other source.
        const std::uint64_t n = sectorSize_ - in < bytes - done ? sectorSize_ - in : bytes - done;
        auto it = copies_.find(index);
        if (it != copies_.end()) {
            std::memcpy(out + done, it->second.data() + in, n);
        } else {
            // Straight from the image; zeros past its end.
            const std::uint64_t have = at < image_->size() ? (image_->size() - at < n ? image_->size() - at : n) : 0;
            if (have != 0) std::memcpy(out + done, image_->data() + at, have);
            std::memset(out + done + have, 0, n - have);
        }
        done += n;
    }
    return VEXL_SUCCESS;
}

VexlStatus OverlayDevice::Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept {
    if (readOnly_) return VEXL_ERR_READ_ONLY;
    std::uint64_t start = 0, bytes = 0;
    if (first == nullptr || buffer == nullptr || !Range(*first, count, &start, &bytes)) return VEXL_ERR_INVALID_PARAMETER;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::uint64_t done = 0; done < bytes;) {
        const std::uint64_t at = start + done;
        const std::uint64_t off = at % sectorSize_;
        const std::uint64_t n = sectorSize_ - off < bytes - done ? sectorSize_ - off : bytes - done;
        std::memcpy(Sector(at / sectorSize_) + off, in + done, n);
        done += n;
    }
    return VEXL_SUCCESS;
}

std::uint32_t OverlayDevice::Verify(const std::uint64_t* first, std::uint32_t count) noexcept {
    std::uint64_t start = 0, bytes = 0;
    // Checks the range alone: 0 when it fits, the whole count otherwise.
    return first != nullptr && Range(*first, count, &start, &bytes) ? 0 : count;
}

}  // namespace vexlkit
