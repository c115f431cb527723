// What the engine asks the system about the paths of its disks: what a path is, opening it, the
// size and sector size of a block device, whether a file system on it is mounted, and the re-read
// of its partitions after a write. Tests put a fake in its place.
#pragma once
#include <cstdint>
#include <string>

namespace quorl {

class DiskSystem {
 public:
  enum class Kind { Missing, Link, Regular, Block, Other };
  virtual ~DiskSystem() = default;
  // What the path names, without following a link; `error` holds errno for Missing.
  virtual Kind kind(const std::string& path, int& error) = 0;
  // A descriptor, or -errno. Block devices are opened exclusively, so the kernel refuses one it
  // uses itself.
  virtual int open(const std::string& path, bool write, bool exclusive) = 0;
  virtual bool deviceBytes(int fd, uint64_t& bytes) = 0;
  virtual bool sectorBytes(int fd, uint32_t& bytes) = 0;
  // A file system on the device, or on one of its partitions, is mounted.
  virtual bool mounted(int fd) = 0;
  // The kernel reads the device's partition table again; false when it could not.
  virtual bool rereadPartitions(int fd) = 0;
};

// The system's own; a test's fake while one is set (null restores the system's).
DiskSystem& diskSystem();
void setDiskSystem(DiskSystem* fake);

}  // namespace quorl
