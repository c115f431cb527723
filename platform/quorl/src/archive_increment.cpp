/*
 * Finds out which sectors changed since a base archive. read() walks the archives of the chain and
 * keeps a 64-bit fingerprint for each sector they hold, and same() compares a sector of the source
 * with it. The remaining functions pack and unpack the base's id and name.
 */
#include "archive_increment.h"

#include <cstring>
#include <openssl/evp.h>

namespace quorl::archive {

// SHA-256 cut to 64 bits, never 0 (0 marks a sector no archive holds): a collision would keep a
// changed sector out of the increment, so a weak hash will not do.
uint64_t sectorPrint(const uint8_t* sector) {
  uint8_t md[32];
  unsigned int n = 0;
  EVP_Digest(sector, 512, md, &n, EVP_sha256(), nullptr);
  uint64_t v = 0;
  std::memcpy(&v, md, sizeof v);
  return v ? v : 1;
}

Result SectorPrints::read(const std::vector<std::pair<std::string, std::string>>& chain, uint64_t sectors) {
  prints_.assign(sectors, 0);
  for (const auto& [path, password] : chain) {
    Result r = eachObject(path, password, [&](const Object& o) {
      if (o.type != kSectors) return kFine;
      if (o.position + o.count > sectors) return kDamaged;
      for (uint32_t i = 0; i < o.count; ++i) prints_[o.position + i] = sectorPrint(o.data.data() + size_t(i) * 512);
      return kFine;
    });
    if (r != kFine) return r;
  }
  return kFine;
}

bool SectorPrints::same(uint64_t at, const uint8_t* sector) const {
  // The 0 is tested before the hash is worked out, so a sector the chain does not hold counts as
  // changed at no cost.
  return at < prints_.size() && prints_[at] != 0 && prints_[at] == sectorPrint(sector);
}

std::vector<uint8_t> encodeBaseRef(const uint8_t* id, const std::string& name) {
  std::vector<uint8_t> v(kIdSize + name.size());
  std::memcpy(v.data(), id, kIdSize);
  if (!name.empty()) std::memcpy(v.data() + kIdSize, name.data(), name.size());
  return v;
}

bool decodeBaseRef(const std::vector<uint8_t>& data, uint8_t* id, std::string& name) {
  // At least one byte of name must follow the 8-byte id and at most 4096: 9 to 4104 bytes in all.
  if (data.size() <= kIdSize || data.size() > kIdSize + 4096) return false;
  std::memcpy(id, data.data(), kIdSize);
  name.assign(data.begin() + kIdSize, data.end());
  return name.find('\0') == std::string::npos;
}

}  // namespace quorl::archive
