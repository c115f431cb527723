// How a file-system driver presents itself to the engine: one constant description per type it
// mounts. The drivers library (fsengine/drivers) gathers the descriptions of every driver in the
// build into the factory table that mount walks and the format dispatch; the core itself knows no
// driver. fsengine/README.md walks through adding a driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexl/Drivers.h"
#include "vexl/driver/FsObject.h"
#include "vexl/Host.h"

// Makes a new file system of `type` on the device. sectorSize is the device's sector size, the
// cluster size lies in the type's range, badSectors may be null and options is the formatter's own
// record (null: its defaults).
using VexlFormatter = VexlStatus (*)(std::uint32_t type, MemoryOps* memory, Vexl::CRWBlock* device,
                                     StringOps* strings, TimeSource* time, ProgressSink* progress,
                                     std::uint16_t sectorSize, std::uint32_t clusterSize, NameType labelType,
                                     const void* label, const BadSectorRecord* badSectors,
                                     const void* options) noexcept;

// True with the range (which may be null) when `type` can be made on a device of *sectors sectors.
using VexlClusterSizeRule = bool (*)(std::uint32_t type, const std::uint64_t* sectors, std::uint16_t sectorSize,
                                     ClusterSizeRange* range) noexcept;

struct VexlDriverDescription {
    const char* name;          // for people: "NTFS", "FAT16", ...
    FsTypeMask typeMask;       // one bit: the type this entry mounts (and formats)
    std::uint32_t mountPlace;  // place in the mount order; a lower place is tried first
    FsFactory factory;
    VexlFormatter format;                  // null: the type cannot be formatted
    VexlClusterSizeRule clusterSizeRange;  // set exactly when format is
};

// A run of descriptions: what one driver library exports (FAT has three), or a whole driver set.
struct VexlDriverSet {
    const VexlDriverDescription* descriptions;
    std::uint32_t count;
};

// The set of a driver's own descriptions: `extern const VexlDriverSet kIsoDriver = VexlDriverSetOf(kDescriptions);`
template <std::size_t N>
constexpr VexlDriverSet VexlDriverSetOf(const VexlDriverDescription (&descriptions)[N]) noexcept {
    return {descriptions, static_cast<std::uint32_t>(N)};
}

// The description of `type` in the set, null when there is none (or set is null).
const VexlDriverDescription* VexlFindDriver(const VexlDriverSet* set, std::uint32_t type) noexcept;
