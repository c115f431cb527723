// Growing a mounted FAT16/FAT32 volume in place (with FAT16 -> FAT32 conversion).
#pragma once

#include "fat.h"

// Grows the volume to newSize bytes; on success the volume object has been rebuilt in place as a
// volume of the new type and mounted again. The caller holds no open node of the volume.
VexlStatus FatExtendVolume(FatVolume* volume, ProgressSink* sink, bool scan, Vexl::fat::u64 newSize) noexcept;
