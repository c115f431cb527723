#include "image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorl {

DiskImage::~DiskImage() {
  if (fd_ >= 0) ::close(fd_);
}

bool DiskImage::open(const std::string& path, bool device, std::string& error, bool read_only) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    error = path + ": a symbolic link is not a disk";
    return false;
  }
  if (S_ISBLK(st.st_mode) && !device) {
    error = path + ": a block device is only used when the configuration names it as a device";
    return false;
  }
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    error = path + ": neither an image file nor a block device";
    return false;
  }
  fd_ = read_only ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // A read-only image can still be listed; applying a batch to it fails.
  if (fd_ < 0 && (read_only || errno == EACCES || errno == EROFS)) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISBLK(st.st_mode)) {
    uint64_t size = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &size) != 0) {
      error = path + ": cannot read the device size";
      return false;
    }
    bytes_ = size;
  } else {
    bytes_ = uint64_t(st.st_size);
  }
  path_ = path;
  return true;
}

bool DiskImage::read(uint64_t sector, uint32_t count, uint8_t* out) const {
  uint64_t len = uint64_t(count) * 512;
  if (sector > sectors() || count > sectors() - sector) return false;
  uint64_t off = sector * 512, done = 0;
  while (done < len) {
    ssize_t r = ::pread(fd_, out + done, len - done, off_t(off + done));
    if (r < 0 && errno == EINTR) continue;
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
    if (r <= 0) return false;
    done += uint64_t(r);
  }
  return true;
}

bool DiskImage::flush() { return ::fsync(fd_) == 0; }

}  // namespace quorl
