// Layout arithmetic of new FAT16/FAT32 volumes.
#pragma once

#include "fatdisk.h"
#include "vexl/Drivers.h"

namespace Vexl::fat {

// Cluster count of a FAT16 layout (0 when none fits); root-directory sectors and sectors per FAT out.
u32 Fat16Geometry(u32 T, u8 S, u8 F, u16 D, u16 B, bool align, u16* Dout, u32* spf) noexcept;
// Cluster count of a FAT32 layout (0 when none fits); reserved sectors and sectors per FAT out.
u32 Fat32Geometry(u32 T, u8 S, u8 F, u16 R, u16 B, bool align, u16* Rout, u32* spf) noexcept;

// Settles a layout the geometry proposed so that readers see exactly it: the FAT holds an entry for
// every cluster a reader counts from the boot sector ((T - data start) / S), the data area starts on
// a multiple of 8 sectors when aligned, and the count stays inside the variant's range. area is the
// root-directory sectors (FAT16) or the reserved sectors (FAT32). False when no layout fits.
bool FatFinishLayout(FatKind kind, u32 T, u8 S, u8 F, u16 B, bool align, u16* area, u32* spf,
                     u32* clusters) noexcept;

}  // namespace Vexl::fat

// FAT's cluster-size rule: false for a type without a range (FAT12 always); leastSectors (root or
// reserved sectors) may be null.
bool GetFatClusterSizeRange(std::uint32_t type, const std::uint64_t* sectors, std::uint16_t bytesPerSector,
                            ClusterSizeRange* range, std::uint16_t* leastSectors) noexcept;
