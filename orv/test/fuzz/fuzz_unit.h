// A unit whose every answer comes from the fuzzer's bytes: each command either fails with sense, busy
// or host status taken from the input, or completes with its data-in bytes taken from the input.
#pragma once

#include <kit/aspi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvfuzz {

class FuzzUnit : public kit::aspi::Unit {
public:
    FuzzUnit(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Execute(kit::aspi::ExecRequest& r) override {
        std::memset(r.sense, 0, sizeof r.sense);
        r.hostStatus = 0;
        r.targetStatus = 0;
        if (r.cdb[0] == 0x12 && !seenInquiry_) {  // let discovery find a CD/DVD unit
            seenInquiry_ = true;
            if (r.buffer && r.bufferLength) r.buffer[0] = 5;
            r.status = kit::aspi::kStatusComplete;
            return r.status;
        }
        uint8_t control = Next();
        if (control & 0x80) {  // fail this command
            r.targetStatus = (control & 0x40) ? kit::aspi::kTargetBusy : kit::aspi::kTargetCheckCondition;
            if (control & 0x20) r.hostStatus = kit::aspi::kHostSelectionTimeout;
            for (size_t i = 0; i < kit::aspi::kSenseLength; ++i) r.sense[i] = Next();
            r.status = kit::aspi::kStatusError;
            return r.status;
        }
        if (r.buffer && !r.DataOut()) {
            for (uint32_t i = 0; i < r.bufferLength && pos_ < size_; ++i) r.buffer[i] = Next();
        }
        r.status = kit::aspi::kStatusComplete;
        return r.status;
    }
    std::string Describe() const override { return "fuzz"; }

private:
    uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool seenInquiry_ = false;
};

}  // namespace orvfuzz
