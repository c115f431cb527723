// Records that the format entry and the drivers' formatters share. What a driver provides is in
// vexl/driver/DriverDescription.h.
#pragma once

#include <cstdint>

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
