// One disk of the engine: an image file, or a block device that the configuration names.
#pragma once
#include <cstdint>
#include <string>

namespace quorl {

class DiskImage {
 public:
  ~DiskImage();
  DiskImage() = default;
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;
  // Refuses symlinks, and block devices unless `device` is set; false with a reason.
  bool open(const std::string& path, bool device, std::string& error);
  uint64_t sectors() const { return bytes_ / 512; }
  bool read(uint64_t sector, uint32_t count, uint8_t* out) const;
  bool write(uint64_t sector, uint32_t count, const uint8_t* data);
  bool flush();
  // Sector copies inside the image (the ranges may overlap) and fills (image_copy.cpp).
  bool copySectors(uint64_t from, uint64_t to, uint64_t count);
  bool fillSectors(uint64_t at, uint64_t count, uint8_t value);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  uint64_t bytes_ = 0;
};

}  // namespace quorl
