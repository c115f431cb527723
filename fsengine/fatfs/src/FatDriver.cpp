// The FAT driver as the engine sees it: three types sharing one formatter and one cluster-size rule.
#include "fat.h"
#include "fatgeom.h"
#include "vexl/driver/DriverDescription.h"

namespace {

bool FatClusterSizeRange(std::uint32_t type, const std::uint64_t* sectors, std::uint16_t sectorSize,
                         ClusterSizeRange* range) noexcept {
    return GetFatClusterSizeRange(type, sectors, sectorSize, range, nullptr);
}

// The formatter writes FAT16 and FAT32 only: FAT12 is mounted, never made.
constexpr VexlDriverDescription kDescriptions[] = {
    {"FAT12", VEXL_FS_FAT12, 30, &CreateFat12Volume, nullptr, nullptr},
    {"FAT16", VEXL_FS_FAT16, 40, &CreateFat16Volume, &FormatFat, &FatClusterSizeRange},
    {"FAT32", VEXL_FS_FAT32, 50, &CreateFat32Volume, &FormatFat, &FatClusterSizeRange},
};

}  // namespace

extern const VexlDriverSet kFatDriver = VexlDriverSetOf(kDescriptions);
