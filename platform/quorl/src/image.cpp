/*
 * Opens one disk as a file descriptor and moves whole 512-byte sectors at absolute offsets. A
 * successful open() comes first: it settles the descriptor, the byte size and whether the disk is
 * a block device. read() and write() check their ranges against that size, and flush() brings what
 * was written to the storage.
 */
#include "image.h"

#include "disk_system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorl {

DiskImage::~DiskImage() {
  if (fd_ >= 0) ::close(fd_);
}

bool DiskImage::open(const std::string& path, bool device, std::string& error, bool read_only) {
  DiskSystem& sys = diskSystem();
  int err = 0;
  DiskSystem::Kind kind = sys.kind(path, err);
  switch (kind) {
    case DiskSystem::Kind::Missing:
      error = path + ": " + std::strerror(err);
      return false;
    case DiskSystem::Kind::Link:
      error = path + ": a symbolic link is not a disk";
      return false;
    case DiskSystem::Kind::Other:
      error = path + ": neither an image file nor a block device";
      return false;
    case DiskSystem::Kind::Block:
      if (!device) {
        error = path + ": a block device is only used when the configuration names it as a device";
        return false;
      }
      break;
    // Accepted whatever `device` says: the flag permits a block device, it does not demand one.
    case DiskSystem::Kind::Regular:
      break;
  }
  block_ = kind == DiskSystem::Kind::Block;
  // A device the kernel uses (a mounted file system, a swap area) refuses the exclusive open.
  int fd = read_only ? -EACCES : sys.open(path, true, block_);
  // A read-only image can still be listed and read; nothing is planned on it.
  if (fd == -EACCES || fd == -EROFS) {
    // A `read_only` caller also lands here, without a try at writing, so readOnlyError() gives
    // EACCES for it.
    read_only_error_ = -fd;
    fd = sys.open(path, false, block_);
  }
  if (fd < 0) {
    error = path + ": " + (fd == -EBUSY ? std::string("the device is in use") : std::strerror(-fd));
    return false;
  }
  // Stored before the checks below, so that the destructor closes it when one of them fails.
  fd_ = fd;
  if (block_) {
    uint32_t sector = 0;
    if (!sys.deviceBytes(fd_, bytes_) || !sys.sectorBytes(fd_, sector)) {
      error = path + ": cannot read the device size";
      return false;
    }
    if (sector != 512) {
      error = path + ": sectors of " + std::to_string(sector) + " bytes (the engine's are 512)";
      return false;
    }
    if (sys.mounted(fd_)) {
      error = path + ": a file system on the device is mounted";
      return false;
    }
  } else {
    // Asks the open descriptor, since the path may name something else than when kind() looked.
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      error = path + ": changed while it was opened";
      return false;
    }
    // sectors() rounds down: of 1000 bytes only the first 512 can be reached.
    bytes_ = uint64_t(st.st_size);
  }
  path_ = path;
  return true;
}

bool DiskImage::read(uint64_t sector, uint32_t count, uint8_t* out) const {
  uint64_t len = uint64_t(count) * 512;
  // Subtracting cannot wrap after the first test, while a sum could: of 100 sectors, 3 from 98 are
  // refused because only 2 remain.
  if (sector > sectors() || count > sectors() - sector) return false;
  uint64_t off = sector * 512, done = 0;
  while (done < len) {
    ssize_t r = ::pread(fd_, out + done, len - done, off_t(off + done));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended early, as when it was shortened after open; `out` may be partly
    // filled.
    if (r <= 0) return false;
    done += uint64_t(r);
  }
  return true;
}

bool DiskImage::write(uint64_t sector, uint32_t count, const uint8_t* data) {
  uint64_t len = uint64_t(count) * 512;
  if (sector > sectors() || count > sectors() - sector) return false;
  uint64_t off = sector * 512, done = 0;
  while (done < len) {
    ssize_t r = ::pwrite(fd_, data + done, len - done, off_t(off + done));
    if (r < 0 && errno == EINTR) continue;
    // A failure part way leaves the earlier bytes written.
    if (r <= 0) return false;
    done += uint64_t(r);
  }
  return true;
}

// The sync comes first, and a failed re-read does not fail the flush: rereadOk() tells of it.
bool DiskImage::flush() {
  if (::fsync(fd_) != 0) return false;
  // The kernel's view of a device's partitions follows the table just written (best effort: a
  // partition in use keeps the old view until the device is free).
  if (block_) reread_ok_ = diskSystem().rereadPartitions(fd_);
  return true;
}

}  // namespace quorl
