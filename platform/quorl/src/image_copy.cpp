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

// Copies `len` bytes of the file to another place in it through the kernel; the ranges must not
// overlap. `refused` tells a file system that cannot (nothing copied then) from a failed copy.
bool copyInFile(int fd, uint64_t src, uint64_t dst, uint64_t len, bool& refused) {
  for (uint64_t done = 0; done < len;) {
    loff_t in = loff_t(src + done), out = loff_t(dst + done);
    ssize_t r = ::copy_file_range(fd, &in, fd, &out, size_t(len - done), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && done == 0 && (errno == EINVAL || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP)) {
      refused = true;
      return false;
    }
    if (r <= 0) return false;
    done += uint64_t(r);
  }
  return true;
}
}  // namespace

std::vector<DiskImage::Run> DiskImage::storedRuns(uint64_t off, uint64_t len) const {
  std::vector<Run> runs;
  for (uint64_t pos = 0; pos < len;) {
    uint64_t hole = holeBytes(off + pos, len - pos);
    if (hole > 0) {
      runs.push_back({pos, hole, true});
      pos += hole;
      continue;
    }
    // Data runs to the next hole (the whole rest where the file cannot tell), in whole sectors.
    uint64_t run = len - pos;
    off_t next = ::lseek(fd_, off_t(off + pos), SEEK_HOLE);
    if (next > off_t(off + pos)) run = std::min<uint64_t>(run, uint64_t(next) - (off + pos));
    uint64_t end = std::min<uint64_t>(len, (pos + run + 511) / 512 * 512);
    runs.push_back({pos, end - pos, false});
    pos = end;
  }
  return runs;
}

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

void DiskImage::startWriteback(uint64_t off, uint64_t len) {
  // Best effort, never waited for: the flush that ends the batch reports what the storage refused.
  ::sync_file_range(fd_, off_t(off), off_t(len), SYNC_FILE_RANGE_WRITE);
}

bool DiskImage::copySectors(uint64_t from, uint64_t to, uint64_t count) {
  uint64_t n = sectors();
  if (from > n || to > n || count > n - from || count > n - to) return false;
  if (from == to || count == 0) return true;
  std::vector<uint8_t> buf;
  // A move to a higher place copies from the end, so that overlapping ranges are read before they
  // are overwritten.
  bool backwards = to > from && to < from + count;
  // An image with no holes is copied as it is: a search for the next hole can walk the whole rest of
  // the file (tmpfs does), once per block.
  struct stat st {};
  const bool dense = block_ || (::fstat(fd_, &st) == 0 && uint64_t(st.st_blocks) * 512 >= uint64_t(st.st_size));
  // Blocks whose source and target do not meet are copied by the kernel where the file system lets
  // it: each page copied once, not into our buffer and out again.
  bool in_kernel = !block_;
  uint64_t done = 0;
  while (done < count) {
    uint32_t step = uint32_t(std::min(count - done, kBlockSectors));
    uint64_t at = backwards ? count - done - step : done;
    // The holes of a sparse image stay holes: only the block's stored runs are read and written.
    uint64_t src = (from + at) * 512, dst = (to + at) * 512, len = uint64_t(step) * 512;
    std::vector<Run> runs = dense ? std::vector<Run>{{0, len, false}} : storedRuns(src, len);
    if (in_kernel && (src + len <= dst || dst + len <= src)) {
      bool refused = false;
      size_t i = 0;
      for (; i < runs.size(); ++i) {
        const Run& r = runs[i];
        if (r.hole ? !zeroBytes(dst + r.pos, r.len) : !copyInFile(fd_, src + r.pos, dst + r.pos, r.len, refused)) break;
      }
      if (i == runs.size()) {
        startWriteback(dst, len);
        done += step;
        continue;
      }
      if (!refused) return false;
      in_kernel = false;  // this block and the rest through the buffer
    }
    // The whole block is read before any of it is written (source and target may overlap in it).
    if (buf.empty()) buf.resize(size_t(std::min(count, kBlockSectors)) * 512);
    for (const Run& r : runs)
      if (!r.hole && !read(from + at + r.pos / 512, uint32_t(r.len / 512), buf.data() + r.pos)) return false;
    for (const Run& r : runs)
      if (r.hole ? !zeroBytes(dst + r.pos, r.len) : !write(to + at + r.pos / 512, uint32_t(r.len / 512), buf.data() + r.pos))
        return false;
    startWriteback(dst, len);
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
