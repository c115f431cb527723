// Incremental archives: what the sectors of a base archive (and the bases it builds on) held, so
// that an increment stores only the sectors that changed since.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "archive_file.h"

namespace quorl::archive {

// A fingerprint per sector of the source, 0 where no archive of the chain holds the sector.
class SectorPrints {
 public:
  // Reads the archives oldest first (later ones overwrite earlier ones' sectors).
  Result read(const std::vector<std::pair<std::string, std::string>>& chain, uint64_t sectors);
  // Whether sector `at` of the source holds what the chain holds there.
  bool same(uint64_t at, const uint8_t* sector) const;

 private:
  std::vector<uint64_t> prints_;
};

uint64_t sectorPrint(const uint8_t* sector);

// The base reference of an increment: the base's id, then its name.
std::vector<uint8_t> encodeBaseRef(const uint8_t* id, const std::string& name);
bool decodeBaseRef(const std::vector<uint8_t>& data, uint8_t* id, std::string& name);

}  // namespace quorl::archive
