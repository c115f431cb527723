// Bulk sector work on an image: the copies and moves of partitions and the wipes. Large blocks,
// so that a copy runs at the speed of the storage.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "image.h"

namespace quorl {
namespace {
constexpr uint64_t kBlockSectors = 8192;  // 4 MiB
}  // namespace

bool DiskImage::copySectors(uint64_t from, uint64_t to, uint64_t count) {
  uint64_t n = sectors();
  if (from > n || to > n || count > n - from || count > n - to) return false;
  if (from == to || count == 0) return true;
  std::vector<uint8_t> buf(size_t(std::min(count, kBlockSectors)) * 512);
  // A move to a higher place copies from the end, so that overlapping ranges are read before they
  // are overwritten.
  bool backwards = to > from && to < from + count;
  uint64_t done = 0;
  while (done < count) {
    uint32_t step = uint32_t(std::min(count - done, kBlockSectors));
    uint64_t at = backwards ? count - done - step : done;
    if (!read(from + at, step, buf.data()) || !write(to + at, step, buf.data())) return false;
    done += step;
  }
  return true;
}

bool DiskImage::fillSectors(uint64_t at, uint64_t count, uint8_t value) {
  if (at > sectors() || count > sectors() - at) return false;
  std::vector<uint8_t> buf(size_t(std::min(count, kBlockSectors)) * 512, value);
  uint64_t done = 0;
  while (done < count) {
    uint32_t step = uint32_t(std::min(count - done, kBlockSectors));
    if (!write(at + done, step, buf.data())) return false;
    done += step;
  }
  return true;
}

}  // namespace quorl
