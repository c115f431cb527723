// Entry points that the file-system drivers provide to the core: the factories of FsFactoryTable and
// the two formatters with their cluster-size rules. Each driver library defines its own; the core
// uses an entry only when the driver's library is part of the build (see src/FactoryTable.cpp).
#pragma once

#include <cstdint>

#include "vexl/FsObject.h"
#include "vexl/Host.h"

// Cluster-size range of a format type on a device, in bytes.
struct ClusterSizeRange {
    std::uint32_t minimum;
    std::uint32_t maximum;
    std::uint32_t defaultSize;
};
static_assert(sizeof(ClusterSizeRange) == 12);

// One record of a BadSectorList: an array of these, sorted by first sector, ended by a record whose
// count is 0. Consecutive bad sectors share one record.
struct BadSectorRecord {
    std::uint64_t first;
    std::uint64_t count;
};
static_assert(sizeof(BadSectorRecord) == 16);

// Factories, in FsFactoryTable order. Each allocates its volume with `new (memory)`, zero-filled,
// and answers it, or null when the allocation fails.
FsVolume* CreateNtfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;    // 0x2
FsVolume* CreateExtVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;     // 0x8
FsVolume* CreateFat12Volume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;   // 0x10
FsVolume* CreateFat16Volume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;   // 0x20
FsVolume* CreateFat32Volume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;   // 0x40
FsVolume* CreateSysvVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;    // 0x80
FsVolume* CreateHtfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;    // 0x100
FsVolume* CreateReiserVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;  // 0x200
FsVolume* CreateIsoVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;     // 0x400
FsVolume* CreateRegVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;     // 0x800
FsVolume* CreateZipVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;     // 0x1000
FsVolume* CreateHfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;     // 0x4000

// NTFS formatter (type 2). sectorSize 0 asks the device. badSectors and options may be null; the
// options record is the NTFS formatter's own.
VexlStatus FormatNtfs(MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings, TimeSource* time,
                      ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize,
                      NameType labelType, const void* label, const BadSectorRecord* badSectors,
                      const void* options) noexcept;
// False when NTFS cannot be made on a device of this size; range may be null.
bool GetNtfsClusterSizeRange(const std::uint64_t* sectors, std::uint16_t sectorSize, ClusterSizeRange* range) noexcept;

// FAT formatter (types 0x20 FAT16 and 0x40 FAT32).
VexlStatus FormatFat(std::uint32_t type, MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings,
                     TimeSource* time, ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize,
                     NameType labelType, const void* label, const BadSectorRecord* badSectors,
                     const void* options) noexcept;
// False for a type without a range (FAT12 always); leastSectors (root or reserved sectors) may be null.
bool GetFatClusterSizeRange(std::uint32_t type, const std::uint64_t* sectors, std::uint16_t bytesPerSector,
                            ClusterSizeRange* range, std::uint16_t* leastSectors) noexcept;

// The table of the drivers in this build, in the fixed order (entries of absent drivers left out).
const FsFactoryTable* VexlDefaultFactoryTable() noexcept;
