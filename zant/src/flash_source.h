// The image sources handed to the flash library: an ISO file, or the disc in a recorder.
#pragma once
#include <QString>

#include "kelpisoflash.h"

class flash_file_source final : public flash_source {
public:
    explicit flash_file_source(const QString& path);  // throws std::runtime_error
    ~flash_file_source();
    flash_file_source(const flash_file_source&) = delete;
    flash_file_source& operator=(const flash_file_source&) = delete;
    uint64_t size() override { return size_; }
    bool read(uint64_t offset, void* buffer, uint32_t count) override;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Any byte range of the disc, read in 2048-byte blocks through the optical library.
class flash_disc_source final : public flash_source {
public:
    explicit flash_disc_source(uint8_t drive);  // throws orv_error
    uint64_t size() override { return size_; }
    bool read(uint64_t offset, void* buffer, uint32_t count) override;

private:
    uint8_t drive_;
    uint64_t size_ = 0;
};
