// Feeds arbitrary drive answers to the library: discovery, media query, track information, table of
// contents and the descriptor probe must end with a status, never read or write out of bounds.
#include <kit/aspi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Corv_Core.h"
#include "OsWrap.h"
#include "orv.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static OsWrap_VirtualClock clock;
    OsWrap_SetClock(&clock);
    auto& bus = kit::aspi::Bus::Instance();
    bus.Clear();
    bus.UseConfiguration(false);
    bus.Attach(0, std::make_shared<FuzzUnit>(data, size));
    if (orvInit(4, 1, nullptr) == 0 && g__PCorv_Core->DriveCount() == 1) {
        ORV_MEDIA_INFO media;
        orvGetMediaInfo(1, &media);
        ORV_TOC toc;
        orvGetTOC(1, &toc);
        uint32_t flags[4];
        orvGetTrackInfo(1, 1, &flags[0], &flags[1], &flags[2], &flags[3]);
        uint8_t ti[64];
        g__PCorv_Core->Drive(1)->ReadTrackInfo(ti, sizeof ti, 1, 255);
        orvSetSpeeds(1, 0xFFFF, 0xFFFF);
    }
    orvDone();
    bus.Clear();
    return 0;
}
