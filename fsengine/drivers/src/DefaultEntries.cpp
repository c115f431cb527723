// The engine entries that work over every driver of the build.
#include "vexl/DriverList.h"
#include "vexl/Format.h"
#include "vexl/Volume.h"

// Each entry passes its arguments on unchanged to the variant that takes the drivers as a
// parameter, and returns that call's result as it is. Mount hands over the factory table, the
// other two the description set. Both belong to one object sorted on first use, so mounting and
// formatting work from the same drivers in the same order.
VexlStatus VexlVolume::Mount(StringOps* strings, Vexl::CRWBlock* device, std::uint32_t typeMask, TimeSource* time,
                             std::uint32_t* matched, std::uint32_t options) noexcept {
    return MountWith(VexlDefaultFactoryTable(), strings, device, typeMask, time, matched, options);
}

VexlStatus VexlFormatVolume(std::uint32_t type, MemoryOps* memory, StringOps* strings, Vexl::CRWBlock* device,
                            TimeSource* time, ProgressSink* progress, std::uint8_t skipVerify,
                            std::uint16_t sectorSize, std::uint32_t clusterSize, NameType labelType,
                            const void* label, const void* options) noexcept {
    return VexlFormatVolumeWith(VexlDefaultDrivers(), type, memory, strings, device, time, progress, skipVerify,
                                sectorSize, clusterSize, labelType, label, options);
}

bool GetClusterSizeRange(std::uint32_t type, const std::uint64_t* sectors, std::uint16_t sectorSize,
                         ClusterSizeRange* range) noexcept {
    return GetClusterSizeRangeWith(VexlDefaultDrivers(), type, sectors, sectorSize, range);
}
