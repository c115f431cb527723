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
#include "fuzz_unit.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static OsWrap_VirtualClock clock;
    OsWrap_SetClock(&clock);
    auto& bus = kit::aspi::Bus::Instance();
    bus.Clear();
    bus.UseConfiguration(false);
    bus.Attach(0, std::make_shared<orvfuzz::FuzzUnit>(data, size));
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
