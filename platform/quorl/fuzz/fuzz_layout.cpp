// The partition tables of a disk image: MBR, EBR chains and file-system boot sectors from any bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "../src/image.h"
#include "../src/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    char name[] = "/tmp/quorl-fuzz-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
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
