// Seeds of the archive fuzz target: one small archive of each kind the reader takes, written by the
// archive writer itself (stored and compressed objects, sector, file, set-member and end objects, the
// MBR and track flags, sealed with the target's password and with another), so that mutations start
// past the header checks and the checksums.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "../src/archive_file.h"

namespace quorl::archive::seeds {

struct Seed {
  const char* name;
  uint32_t kind;
  uint32_t flags;
  uint32_t level;
  const char* password;
};

// Bytes that compress, and a run that does not.
inline std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = i % 512 < 256 ? uint8_t(i * seed) : uint8_t(x >> 24);
  }
  return out;
}

// Writes the seeds into dir (which must exist); answers how many were written.
inline int Write(const std::string& dir) {
  static const Seed kSeeds[] = {
      {"clusters-stored", kPartitionClusters, 0, 0, ""},
      {"sectors-compressed", kPartitionSectors, 0, 6, ""},
      {"disk-mbr", kDisk, kMbr, 9, ""},
      {"disk-track", kDisk, kTrack, 1, ""},
      {"files", kFiles, 0, 6, ""},
      {"set", kSet, 0, 0, ""},
      {"files-sealed", kFiles, 0, 6, "pw"},
      {"clusters-sealed-other-password", kPartitionClusters, 0, 0, "other"},
  };
  int written = 0;
  for (const Seed& s : kSeeds) {
    Header h;
    h.kind = s.kind;
    h.flags = s.flags;
    h.level = s.level;
    h.source_start = 2048;
    h.source_sectors = 64;
    h.type_byte = 0x07;
    h.label = s.name;
    h.kdf = KdfParams{10, 1, 1};  // the cheapest derivation the reader accepts: fast iterations
    Writer w;
    const std::string path = dir + "/" + s.name + ".qarc";
    if (w.create(path, h, s.password) != kFine) continue;
    bool ok = true;
    if (s.kind == kFiles) {
      const std::string entry = "\\DOCS\\README.TXT";
      const auto data = Bytes(700, 3);
      ok = w.add(kFileEntry, 0, 0, reinterpret_cast<const uint8_t*>(entry.data()), entry.size()) == kFine &&
           w.add(kFileData, 1, 0, data.data(), data.size()) == kFine;
    } else if (s.kind == kSet) {
      for (const char* member : {"part1.qarc", "part2.qarc"}) {
        const std::string m = member;
        ok = ok && w.add(kSetMember, 0, 0, reinterpret_cast<const uint8_t*>(m.data()), m.size()) == kFine;
      }
    } else {
      const auto data = Bytes(4 * 512, s.kind);
      ok = w.add(kSectors, 0, 1, data.data(), 512) == kFine && w.add(kSectors, 8, 3, data.data() + 512, 3 * 512) == kFine;
    }
    if (ok && w.finish() == kFine) ++written;
  }
  return written;
}

}  // namespace quorl::archive::seeds
