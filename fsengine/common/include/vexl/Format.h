// The format entry, the cluster-size ranges and the surface scan.
#pragma once

#include <cstdint>

#include "vexl/driver/DriverDescription.h"
#include "vexl/Host.h"

// Make a new file system of `type` (2 NTFS, 0x20 FAT16, 0x40 FAT32; 0x10 FAT12 has no range and is
// refused) on the device. sectorSize 0 takes the device's; the device counts in sectors afterwards.
// The cluster size must lie in the type's range (no automatic default: ask GetClusterSizeRange).
// Unless skipVerify, the whole device is surface-scanned first. options go to the formatter unchanged.
// A type whose formatter is not part of this build has no range and is refused the same way.
// VexlFormatVolume and GetClusterSizeRange work over every driver of the build: they are defined by
// the drivers library (vexl_drivers), which holds the driver list.
VexlStatus VexlFormatVolume(std::uint32_t type, MemoryOps* memory, StringOps* strings, Vexl::CRWBlock* device,
                            TimeSource* time, ProgressSink* progress, std::uint8_t skipVerify,
                            std::uint16_t sectorSize, std::uint32_t clusterSize, NameType labelType,
                            const void* label, const void* options) noexcept;

// True with the range when the type can be formatted on a device of *sectors sectors.
bool GetClusterSizeRange(std::uint32_t type, const std::uint64_t* sectors, std::uint16_t sectorSize,
                         ClusterSizeRange* range) noexcept;

// The same two over a given driver set (the formatter and range of a type are its description's).
VexlStatus VexlFormatVolumeWith(const VexlDriverSet* drivers, std::uint32_t type, MemoryOps* memory,
                                StringOps* strings, Vexl::CRWBlock* device, TimeSource* time, ProgressSink* progress,
                                std::uint8_t skipVerify, std::uint16_t sectorSize, std::uint32_t clusterSize,
                                NameType labelType, const void* label, const void* options) noexcept;
bool GetClusterSizeRangeWith(const VexlDriverSet* drivers, std::uint32_t type, const std::uint64_t* sectors,
                             std::uint16_t sectorSize, ClusterSizeRange* range) noexcept;

// Verify *count sectors from *first in chunks of 512, halving failing chunks down to single sectors,
// and append the unreadable ones to *list (null, or a list from an earlier scan to extend; allocated
// through memory, freed by the receiver with memory->Free). Cancelled: VEXL_ERR_CANCELLED with the
// list freed and *list null.
VexlStatus ScanBadSectors(const std::uint64_t* first, const std::uint64_t* count, Vexl::CRWBlock* device,
                          MemoryOps* memory, ProgressSink* progress, BadSectorRecord** list) noexcept;

// Whole gigabytes of *bytes, and in *hundredths the rounded hundredths (held at 99), for lines such
// as "%u.%02u Gb total disk space".
std::uint32_t BytesToGbParts(const std::uint64_t* bytes, std::uint32_t* hundredths) noexcept;
