// FAT volume extension.
#include "fatext.h"

using namespace Vexl::fat;

namespace {
const char kModule[] = "fatfs\\fatext,v 1.4";
}

VexlStatus FatExtendVolume(FatVolume* volume, ProgressSink* sink, bool scan, u64 newSize) noexcept {
    (void)sink;
    (void)scan;
    Vexl::CRWBlock* device = volume->Device();
    if (!volume->CanWrite()) return FAT_FAIL(VEXL_ERR_READ_ONLY);
    u64 total = newSize >> Log2(volume->BytesPerSector());
    if (total > 0xFFFFFFFFull) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    u32 current = BootTotalSectors(volume->BootCopy());
    if (total < current) return VEXL_ERR_NOT_IMPLEMENTED;
    if (total == current) return VEXL_SUCCESS;
    VexlStatus st = volume->Flush();
    if (st != VEXL_SUCCESS) return st;
    if (device->GetSizeInBlocks() < total) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    return VEXL_ERR_NOT_IMPLEMENTED;
}
