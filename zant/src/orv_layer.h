// The wizard's object layer over the optical library's flat API.
#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "orv.h"
#include "reader.h"

// A failed call of the optical library: what failed and the library's status, in words.
class orv_error : public std::exception {
public:
    explicit orv_error(ORV_STATUS status, const std::string& what_failed = {});
    const char* what() const noexcept override { return text_.c_str(); }
    ORV_STATUS status() const { return status_; }

private:
    ORV_STATUS status_;
    std::string text_;
};

// The library's status numbers (Win32 error numbers) in words.
std::string orv_status_text(ORV_STATUS status);
// Throws orv_error for a status that is not 0; what_failed says which step.
void orv_check(ORV_STATUS status, const std::string& what_failed = {});
// The library; without recorders only its image builder is ready (no drive is looked for).
void orv_init(bool with_recorders = true);
void orv_shutdown();
bool orv_initialised();

using iso_date = std::array<uint8_t, 7>;
iso_date iso_date_now();

// Whether the disc in the recorder can be written (a used rewritable disc counts: it is erased).
bool media_usable(uint8_t drive);
bool media_usable(const ORV_MEDIA_INFO& media);

// One recording session; leaving it without `close` aborts it in the library.
class orv_session {
public:
    orv_session() = default;
    ~orv_session();
    orv_session(const orv_session&) = delete;
    orv_session& operator=(const orv_session&) = delete;
    void open(uint8_t drive, ORV_SESSION_MODE mode, uint8_t data_type);
    void create_file(uint32_t blocks);
    void close();

private:
    bool opened_ = false;
    bool closed_ = false;
    bool file_open_ = false;
};

namespace orv {
// An image of the image builder, read block by block.
class fs : public reader {
public:
    fs() : date_(iso_date_now()) {}
    ~fs() override;
    uint64_t size() override;
    void read(uint64_t offset, void* buffer, uint32_t length) override;
    ORV_HANDLE handle() const { return handle_; }
    ORV_HANDLE* handle_ptr() { return &handle_; }
    iso_date& date() { return date_; }

private:
    ORV_HANDLE handle_ = 0;
    iso_date date_;
};
}  // namespace orv

std::shared_ptr<orv::fs> orv_fs_create();
ORV_HANDLE orv_fs_root(orv::fs& image);
void orv_fs_build(orv::fs& image);
uint32_t orv_fs_root_extent(orv::fs& image);
