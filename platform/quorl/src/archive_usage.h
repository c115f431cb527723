// Which sectors of a partition its file system uses, from the engine driver's cluster bitmap.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quorl::archive {

struct SectorRange {
  uint64_t first;  // relative to the partition
  uint64_t count;
};

// The sectors to store: everything but the clusters the bitmap marks free. False when no driver of
// FAT, NTFS or Ext mounts the partition or answers with its bitmap: then every sector is stored.
bool usedSectorRanges(const std::string& image, uint64_t start, uint64_t sectors, std::vector<SectorRange>& out);

}  // namespace quorl::archive
