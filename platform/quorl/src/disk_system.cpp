/*
 * Answers questions about disk paths and open descriptors from system calls, sysfs and procfs.
 * Callers reach it through diskSystem(), which hands out one shared host object unless a fake is
 * set. Failures come back as values: an errno, a negative errno or false.
 */
#include "disk_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorl {
namespace {

// The whole disk a block device belongs to ("8:1" -> "8:0"), from sysfs.
std::string wholeDisk(dev_t dev) {
  // In sysfs only a partition has a `partition` file. The numbered entry is a link into the
  // partition's directory, so `..` after it lands in the disk's: 8:1 gives 8:0.
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u/partition", major(dev), minor(dev));
  if (::access(link, F_OK) != 0) return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u/../dev", major(dev), minor(dev));
  std::ifstream in(link);
  std::string whole;
  std::getline(in, whole);
  return whole;
}

class HostDisks : public DiskSystem {
 public:
  Kind kind(const std::string& path, int& error) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      error = errno;
      return Kind::Missing;
    }
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    if (S_ISREG(st.st_mode)) return Kind::Regular;
    if (S_ISBLK(st.st_mode)) return Kind::Block;
    return Kind::Other;
  }
  int open(const std::string& path, bool write, bool exclusive) override {
    // With O_NOFOLLOW, a link put at the path after kind() looked fails with ELOOP.
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : 0);
    int fd = ::open(path.c_str(), flags);
    return fd >= 0 ? fd : -errno;
  }
  bool deviceBytes(int fd, uint64_t& bytes) override { return ::ioctl(fd, BLKGETSIZE64, &bytes) == 0; }
  bool sectorBytes(int fd, uint32_t& bytes) override {
    int n = 0;
    if (::ioctl(fd, BLKSSZGET, &n) != 0 || n <= 0) return false;
    bytes = uint32_t(n);
    return true;
  }
  bool mounted(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return true;  // cannot tell: as if it were
    // Both sides are reduced to the whole disk, so a mount of 8:2 counts for a descriptor on 8:1.
    std::string disk = wholeDisk(st.st_rdev);
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return true;
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string id, parent, majmin;
      f >> id >> parent >> majmin;
      unsigned ma = 0, mi = 0;
      // Major 0 numbers are made up for file systems such as proc and tmpfs and name no block
      // device.
      if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2 || ma == 0) continue;
      if (wholeDisk(makedev(ma, mi)) == disk) return true;
    }
    return false;
  }
  bool rereadPartitions(int fd) override { return ::ioctl(fd, BLKRRPART) == 0; }
};

DiskSystem* g_fake = nullptr;

}  // namespace

DiskSystem& diskSystem() {
  static HostDisks host;
  return g_fake ? *g_fake : host;
}

// The pointer is not owned: the fake must outlive its use.
void setDiskSystem(DiskSystem* fake) { g_fake = fake; }

}  // namespace quorl
