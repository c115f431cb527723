/*
 * Passes block requests to an inner device and logs the writes that succeed, so that the image can
 * be rebuilt as it stood after a chosen number of them. Restart takes a snapshot of the whole
 * inner device and empties the log. ImageAfter replays the log's first writes over a copy of that
 * snapshot and can cut the last one short, as a power loss would.
 */
#include "vexlkit/RecordingDevice.h"

#include <algorithm>
#include <cstring>

namespace vexlkit {

RecordingDevice::RecordingDevice(Vexl::CRWBlock& inner) : inner_(inner) { Restart(); }

void RecordingDevice::Restart() {
    log_.clear();
    flushes_ = 0;
    sectorSize_ = inner_.GetSectorSize() != 0 ? inner_.GetSectorSize() : 512;
    const std::uint32_t block = inner_.GetBlockSize();
    const std::uint64_t blocks = inner_.GetSizeInBlocks();
    base_.assign(static_cast<std::size_t>(block * blocks), 0);
    ok_ = true;
    // In pieces, so that a large device needs no single huge read.
    const std::uint64_t step = block == 0 ? 0 : std::max<std::uint64_t>(1, (1u << 20) / block);
    // With 512-byte blocks a step is 2048 blocks, or 1 MiB. The first failed read ends the loop
    // with ok_ false, and base_ stays zero past that piece.
    for (std::uint64_t at = 0; at < blocks && ok_; at += step) {
        const std::uint64_t n = std::min(step, blocks - at);
        ok_ = inner_.Read(&at, base_.data() + at * block, static_cast<std::uint32_t>(n)) == VEXL_SUCCESS;
    }
}

VexlStatus RecordingDevice::Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept {
    return inner_.Read(first, buffer, count);
}

VexlStatus RecordingDevice::Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept {
    const VexlStatus st = inner_.Write(first, buffer, count);
    if (st == VEXL_SUCCESS && first != nullptr && buffer != nullptr) {
        const std::uint64_t block = inner_.GetBlockSize();
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        RecordedWrite w;
        w.offset = *first * block;
        w.bytes.assign(bytes, bytes + block * count);
        // Writes with the same number had no successful flush between them.
        w.flushesBefore = flushes_;
        log_.push_back(std::move(w));
    }
    return st;
}

VexlStatus RecordingDevice::Flush() noexcept {
    const VexlStatus st = inner_.Flush();
    if (st == VEXL_SUCCESS) ++flushes_;
    return st;
}

std::vector<std::uint8_t> RecordingDevice::ImageAfter(std::size_t writes, std::uint64_t keepBytes) const {
    std::vector<std::uint8_t> image = base_;
    writes = std::min(writes, log_.size());
    const std::uint64_t sector = sectorSize_;
    for (std::size_t i = 0; i < writes; ++i) {
        const RecordedWrite& w = log_[i];
        std::uint64_t n = w.bytes.size();
        // Only the last replayed write is cut, and to whole sectors: with 512-byte sectors a
        // keepBytes of 1000 keeps 512.
        if (i + 1 == writes && keepBytes < n) n = keepBytes / sector * sector;
        if (w.offset >= image.size()) continue;
        n = std::min<std::uint64_t>(n, image.size() - w.offset);
        std::memcpy(image.data() + w.offset, w.bytes.data(), static_cast<std::size_t>(n));
    }
    return image;
}

}  // namespace vexlkit
