// Archives kept in a file system of a configured disk (an engine volume): the engine reads and
// writes them through its drivers, by way of a private host file it works on.
#pragma once
#include <cstdint>
#include <string>

namespace quorl::archive {

// A partition of a disk image: where an archive file lives.
struct VolumePlace {
  std::string image;
  uint64_t start = 0, sectors = 0;
};

// A new empty host file of our own for the work (mode 0600); "" when none can be made.
std::string privateHostFile();
struct PartitionMount;

// Copies file `path` of the volume into the host file `host`; false when it cannot be read.
bool copyOutOfMount(PartitionMount& m, const std::string& path, const std::string& host);
bool copyOutOfVolume(const VolumePlace& v, const std::string& path, const std::string& host);
// Writes the host file as `path` of the volume: under a temporary name first, renamed at the end,
// so that no half archive is left under its name.
bool copyIntoVolume(const std::string& host, const VolumePlace& v, const std::string& path);

}  // namespace quorl::archive
