// One disk of the engine: an image file, or a block device that the configuration names.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quorl {

class DiskImage {
 public:
  ~DiskImage();
  DiskImage() = default;
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;
  // Refuses symlinks, and block devices unless `device` is set; false with a reason. A read-only
  // disk (an optical drive) is never opened for writing.
  bool open(const std::string& path, bool device, std::string& error, bool read_only = false);
  uint64_t sectors() const { return bytes_ / 512; }
  bool read(uint64_t sector, uint32_t count, uint8_t* out) const;
  bool write(uint64_t sector, uint32_t count, const uint8_t* data);
  bool flush();
  // Sector copies inside the image (the ranges may overlap) and fills (image_copy.cpp).
  bool copySectors(uint64_t from, uint64_t to, uint64_t count);
  bool fillSectors(uint64_t at, uint64_t count, uint8_t value);
  const std::string& path() const { return path_; }
  // Of the `len` bytes at `off`, how many from `off` on are a hole of the image file (read as zeros,
  // not stored); 0 where data starts at `off` or the file cannot tell (block devices).
  uint64_t holeBytes(uint64_t off, uint64_t len) const;
  // Makes the bytes read as zeros, freeing their storage where the file system can.
  bool zeroBytes(uint64_t off, uint64_t len);
  bool isBlockDevice() const { return block_; }
  // Why the image was opened read only (EACCES, EROFS), 0 when it can be written.
  int readOnlyError() const { return read_only_error_; }
  // After a flush of a block device: whether the kernel read its partitions again.
  bool rereadOk() const { return reread_ok_; }

 private:
  struct Run {
    uint64_t pos, len;  // bytes from the start of the range asked for
    bool hole;
  };
  // The stored runs and the holes of the `len` bytes at `off`, data runs in whole sectors.
  std::vector<Run> storedRuns(uint64_t off, uint64_t len) const;
  // Hands the bytes just written to the storage, so that a long copy is written out while it runs
  // rather than all at the flush that ends it.
  void startWriteback(uint64_t off, uint64_t len);

  int fd_ = -1;
  std::string path_;
  uint64_t bytes_ = 0;
  bool block_ = false;
  bool reread_ok_ = true;
  int read_only_error_ = 0;
};

}  // namespace quorl
