// A memory device that keeps every write in order, so that a test can rebuild the disk as it stood
// after any prefix of them (what a power cut between two writes leaves). (The test kit has no such
// device yet; this one is only as large as the HFS+ journal tests need.)
#pragma once

#include <cstdint>
#include <vector>

#include "vexlkit/Kit.h"

namespace hfsfixture {

class RecordingDevice : public vexlkit::MemoryDevice {
public:
    struct Recorded {
        std::uint64_t offset;  // bytes
        std::vector<std::uint8_t> data;
    };

    explicit RecordingDevice(const std::vector<std::uint8_t>& bytes) : vexlkit::MemoryDevice(bytes.size()) {
        Bytes() = bytes;
        base_ = bytes;
    }

    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override {
        const VexlStatus st = vexlkit::MemoryDevice::Write(first, buffer, count);
        if (st == VEXL_SUCCESS) {
            const auto* b = static_cast<const std::uint8_t*>(buffer);
            const std::size_t bytes = static_cast<std::size_t>(count) * GetBlockSize();
            log_.push_back({*first * GetBlockSize(), std::vector<std::uint8_t>(b, b + bytes)});
        }
        return st;
    }

    const std::vector<Recorded>& Log() const noexcept { return log_; }
    // The disk after the first n writes.
    std::vector<std::uint8_t> After(std::size_t n) const {
        std::vector<std::uint8_t> out = base_;
        for (std::size_t i = 0; i < n && i < log_.size(); ++i) {
            std::copy(log_[i].data.begin(), log_[i].data.end(), out.begin() + log_[i].offset);
        }
        return out;
    }

private:
    std::vector<std::uint8_t> base_;
    std::vector<Recorded> log_;
};

}  // namespace hfsfixture
