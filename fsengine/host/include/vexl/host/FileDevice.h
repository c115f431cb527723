// vexlhost: a block device over an image file, seen through a byte window:
//   vexlhost::FileDevice dev;
//   VexlStatus st = dev.Open("disk.img", /*readOnly=*/false, /*offset=*/1048576, /*length=*/0, 512);
// length 0 takes the file from offset to its end. It opens regular files only: the path is looked at
// before anything is opened, so a device node, a FIFO or a folder is refused without being opened (a
// symbolic link is followed to the file it names, checked the same way). A read-only use opens the
// file read-only.
#pragma once

#include <cstdint>
#include <string>

#include "vexl/Host.h"

namespace vexlhost {

// What a host path is by its mode (st_mode), for a refusal: "a folder", "a FIFO", "a character
// device node", ...
const char* KindOfMode(unsigned mode) noexcept;

class FileDevice : public Vexl::CRWBlock {
public:
    FileDevice() = default;
    ~FileDevice() override;
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    // Opens a regular file; the window starts at offset and spans length bytes (0: to the end of the
    // file). VEXL_ERR_NOT_FOUND when the file cannot be opened, VEXL_ERR_BAD_DEVICE for something
    // that is not a regular file, VEXL_ERR_INVALID_PARAMETER for a window outside the file or a
    // sector size that is 0. Failure() then says why in words.
    VexlStatus Open(const std::string& path, bool readOnly, std::uint64_t offset = 0, std::uint64_t length = 0,
                    std::uint32_t sectorSize = 512);
    // Why the last Open failed: the system's reason ("No such file or directory") or the refusal ("a
    // folder, not an image file"); empty after an Open that succeeded.
    const std::string& Failure() const noexcept { return failure_; }
    void Close() noexcept;
    bool IsOpen() const noexcept { return fd_ >= 0; }
    std::uint64_t WindowBytes() const noexcept { return length_; }

    VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept override;
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override;
    std::uint32_t GetBlockSize() noexcept override { return blockSize_; }
    void SetBlockSize(std::uint32_t bytes) noexcept override { blockSize_ = bytes; }
    std::uint64_t GetSizeInBlocks() noexcept override { return blockSize_ == 0 ? 0 : length_ / blockSize_; }
    VexlStatus Flush() noexcept override;
    bool IsReadOnly() noexcept override { return readOnly_; }
    std::uint32_t GetSectorSize() noexcept override { return sectorSize_; }
    std::uint32_t Verify(const std::uint64_t* first, std::uint32_t count) noexcept override;

    void SetSectorSize(std::uint32_t bytes) noexcept { sectorSize_ = bytes; }

private:
    VexlStatus Refuse(VexlStatus status, std::string why);
    VexlStatus SystemFailure(int error, bool readOnly);
    bool RangeOk(std::uint64_t first, std::uint32_t count, std::uint64_t* offset, std::uint64_t* bytes) const noexcept;

    int fd_ = -1;
    bool readOnly_ = true;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
    std::uint32_t sectorSize_ = 512;
    std::uint32_t blockSize_ = 512;
    std::string failure_;
};

}  // namespace vexlhost
