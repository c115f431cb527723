// Boot code placed into new FAT boot sectors. For now a stand-in that prints nothing and halts:
// cli; hlt; jmp back to the hlt.
#include "FatBootCode.h"

namespace Vexl::fat {

namespace {
const u8 kHalt[] = {0xFA, 0xF4, 0xEB, 0xFD};

void Place(u8* dst, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) dst[i] = 0;
    for (std::size_t i = 0; i < sizeof kHalt && i < length; ++i) dst[i] = kHalt[i];
}
}  // namespace

void FatPlaceBootCode16(u8* code448) noexcept { Place(code448, boot::k16CodeLen); }

void FatPlaceBootCode32(u8* code420) noexcept { Place(code420, boot::k32CodeLen); }

void FatCopyBootSector12(u8* sector512) noexcept {
    Place(sector512, 510);
    sector512[510] = 0x55;
    sector512[511] = 0xAA;
}

}  // namespace Vexl::fat
