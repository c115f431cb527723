// Internal: the core's reach into the drivers of this build (bodies in FactoryTable.cpp).
#pragma once

#include "vexl/Drivers.h"

namespace Vexl::detail {

// True when the formatter of this format type is part of the build.
bool FormatterPresent(std::uint32_t type) noexcept;
bool NtfsClusterSizeRange(const std::uint64_t* sectors, std::uint16_t sectorSize, ClusterSizeRange* range) noexcept;
bool FatClusterSizeRange(std::uint32_t type, const std::uint64_t* sectors, std::uint16_t sectorSize,
                         ClusterSizeRange* range) noexcept;
VexlStatus NtfsFormat(MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings, TimeSource* time,
                      ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize, NameType labelType,
                      const void* label, const BadSectorRecord* badSectors, const void* options) noexcept;
VexlStatus FatFormat(std::uint32_t type, MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings,
                     TimeSource* time, ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize,
                     NameType labelType, const void* label, const BadSectorRecord* badSectors,
                     const void* options) noexcept;

}  // namespace Vexl::detail
