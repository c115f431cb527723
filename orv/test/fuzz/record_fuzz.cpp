// Arbitrary drive answers during a write session and an erase: opening, the writer thread, closing and
// erasing must end with a status and leave the core idle, never hang or touch memory out of bounds.
#include <kit/aspi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Corv_Core.h"
#include "OsWrap.h"
#include "fuzz_unit.h"
#include "orv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static OsWrap_VirtualClock clock;
    if (size < 3) return 0;
    OsWrap_SetClock(&clock);
    // The first bytes choose the session: mode flags, data type, size.
    uint32_t mode = (uint32_t(data[0]) << 4 | data[1]) & 0xFFF;
    uint8_t dataType = data[2] % 3;
    uint32_t blocks = 1 + data[1] % 40;
    auto& bus = kit::aspi::Bus::Instance();
    bus.Clear();
    bus.UseConfiguration(false);
    bus.Attach(0, std::make_shared<orvfuzz::FuzzUnit>(data + 3, size - 3));
    if (orvInit(4, 1, nullptr) == 0 && g__PCorv_Core->DriveCount() == 1) {
        if (orvOpenSession(1, mode, dataType) == 0) {
            std::vector<uint8_t> piece(16 * 2448, 0x5A);
            orvCreateFile("fuzz.bin", blocks);
            uint32_t bytesPerBlock = g__PCorv_Core->BlockSize();
            for (uint32_t done = 0; done < blocks; done += 16) {
                uint32_t n = blocks - done < 16 ? blocks - done : 16;
                if (orvWrite(piece.data(), n * bytesPerBlock) != 0) break;
            }
            orvCloseSession();
        }
        orvErase(1, data[0] & 3);
    }
    orvDone();
    bus.Clear();
    return 0;
}
