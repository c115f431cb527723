// Bulk sector work on an image: the copies and moves of partitions and the wipes. Large blocks,
// so that a copy runs at the speed of the storage.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image.h"

namespace quorl {
namespace {
constexpr uint64_t kBlockSectors = 8192;  // 4 MiB
}  // namespace

uint64_t DiskImage::holeBytes(uint64_t off, uint64_t len) const {
  if (block_ || len == 0) return 0;
  off_t data = ::lseek(fd_, off_t(off), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? len : 0;  // no data after off: a hole to the end
  return std::min<uint64_t>(uint64_t(data) - off, len);
}

bool DiskImage::zeroBytes(uint64_t off, uint64_t len) {
  if (!block_ && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(off), off_t(len)) == 0) return true;
  std::vector<uint8_t> zero(size_t(std::min<uint64_t>(len, kBlockSectors * 512)), 0);
  for (uint64_t done = 0; done < len;) {
    size_t step = size_t(std::min<uint64_t>(len - done, zero.size()));
    ssize_t r = ::pwrite(fd_, zero.data(), step, off_t(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += uint64_t(r);
  }
  return true;
}

bool DiskImage::copySectors(uint64_t from, uint64_t to, uint64_t count) {
  uint64_t n = sectors();
  if (from > n || to > n || count > n - from || count > n - to) return false;
  if (from == to || count == 0) return true;
  std::vector<uint8_t> buf(size_t(std::min(count, kBlockSectors)) * 512);
  // A move to a higher place copies from the end, so that overlapping ranges are read before they
  // are overwritten.
  bool backwards = to > from && to < from + count;
  // An image with no holes is copied as it is: a search for the next hole can walk the whole rest of
  // the file (tmpfs does), once per block.
  struct stat st {};
  const bool dense = block_ || (::fstat(fd_, &st) == 0 && uint64_t(st.st_blocks) * 512 >= uint64_t(st.st_size));
  uint64_t done = 0;
  while (done < count) {
    uint32_t step = uint32_t(std::min(count - done, kBlockSectors));
    uint64_t at = backwards ? count - done - step : done;
    // The holes of a sparse image stay holes: only the block's stored runs are read and written.
    // The whole block is read before any of it is written (source and target may overlap in it).
    uint64_t src = (from + at) * 512, dst = (to + at) * 512, len = uint64_t(step) * 512;
    struct Run {
      uint64_t pos, len;
      bool hole;
    };
    std::vector<Run> runs;
    for (uint64_t pos = 0; pos < len;) {
      uint64_t hole = dense ? 0 : holeBytes(src + pos, len - pos);
      if (hole > 0) {
        runs.push_back({pos, hole, true});
        pos += hole;
        continue;
      }
      // Data runs to the next hole (the whole rest where the file cannot tell), in whole sectors.
      uint64_t run = len - pos;
      if (!dense) {
        off_t next = ::lseek(fd_, off_t(src + pos), SEEK_HOLE);
        if (next > off_t(src + pos)) run = std::min<uint64_t>(run, uint64_t(next) - (src + pos));
      }
      uint64_t end = std::min<uint64_t>(len, (pos + run + 511) / 512 * 512);
      runs.push_back({pos, end - pos, false});
      if (!read(from + at + pos / 512, uint32_t((end - pos) / 512), buf.data() + pos)) return false;
      pos = end;
    }
    for (const Run& r : runs)
      if (r.hole ? !zeroBytes(dst + r.pos, r.len) : !write(to + at + r.pos / 512, uint32_t(r.len / 512), buf.data() + r.pos))
        return false;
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
