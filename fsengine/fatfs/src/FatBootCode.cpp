// Boot code placed into new FAT boot sectors: the engine's own FAT16 and FAT32 boot programs, which
// load BOOTMGR from the root directory.
#include "FatBootCode.h"

#include <vexl/BootCode.h>

namespace Vexl::fat {

namespace {
void Copy(u8* dst, Vexl::bootcode::Bytes src) {
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = src[i];
}
}  // namespace

static_assert(Vexl::bootcode::kFat16BootCode.size() == FatBootSector<u8>::k16CodeLen);
static_assert(Vexl::bootcode::kFat32BootCode.size() == FatBootSector<u8>::k32CodeLen);

void FatPlaceBootCode16(u8* code448) noexcept { Copy(code448, Vexl::bootcode::kFat16BootCode); }

void FatPlaceBootCode32(u8* code420) noexcept { Copy(code420, Vexl::bootcode::kFat32BootCode); }

// The second FAT32 boot-code sector already ends in the 0x55AA mark.
void FatCopyBootSector12(u8* sector512) noexcept { Copy(sector512, Vexl::bootcode::kFat32BootSector12); }

}  // namespace Vexl::fat
