// The partition tables of a disk image: MBR, EBR chains and file-system boot sectors from any bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../src/image.h"
#include "../../src/layout.h"

// The bytes land on a small disk at the MBR's partition table and run on from there; with the
// first byte odd every sector carries the boot signature, so that tables and chains are read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    char name[] = "/tmp/quorl-fuzz-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  static std::vector<uint8_t> disk(256 << 10);
  std::fill(disk.begin(), disk.end(), 0);
  std::memcpy(disk.data() + 446, data, std::min(size, disk.size() - 446));
  if (size > 0 && (data[0] & 1))
    for (size_t s = 510; s < disk.size(); s += 512) {
      disk[s] = 0x55;
      disk[s + 1] = 0xAA;
    }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(disk.data(), 1, disk.size(), f);
  std::fclose(f);
  quorl::DiskImage img;
  std::string error;
  if (!img.open(path, false, error)) return 0;
  quorl::Disk d;
  if (quorl::readLayout(img, d, error)) {
    quorl::computeFreeSpaces(d);
    (void)quorl::tableImage(d);
  }
  return 0;
}
