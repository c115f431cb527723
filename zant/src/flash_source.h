// The image sources handed to the flash library: an ISO file, or the disc in a recorder.
#pragma once
#include <QString>

#include "kelpisoflash.h"
#include "reader.h"

class flash_file_source final : public flash_source {
public:
    explicit flash_file_source(const QString& path) : file_(path) {}  // throws std::runtime_error
    uint64_t size() override { return file_.size(); }
    bool read(uint64_t offset, void* buffer, uint32_t count) override;

private:
    file_reader file_;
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
