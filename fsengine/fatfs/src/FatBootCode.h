// The boot code bytes of new FAT volumes: one place for all of them.
#pragma once

#include "fatdisk.h"

namespace Vexl::fat {

// 448 bytes at offset 62 of a FAT16 boot sector.
void FatPlaceBootCode16(u8* code448) noexcept;
// 420 bytes at offset 90 of a FAT32 boot sector.
void FatPlaceBootCode32(u8* code420) noexcept;
// The second boot-code sector written at sector 12 of FAT32 volumes.
void FatCopyBootSector12(u8* sector512) noexcept;

}  // namespace Vexl::fat
