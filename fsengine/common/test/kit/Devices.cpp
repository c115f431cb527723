#include "vexlkit/Devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vexlkit {

// ---------------------------------------------------------------- MemoryDevice

MemoryDevice::MemoryDevice(std::uint64_t bytes, std::uint32_t sectorSize)
    : data_(static_cast<std::size_t>(bytes), 0), sectorSize_(sectorSize), blockSize_(sectorSize) {}

std::uint64_t MemoryDevice::GetSizeInBlocks() noexcept { return blockSize_ == 0 ? 0 : data_.size() / blockSize_; }

bool MemoryDevice::RangeOk(std::uint64_t first, std::uint32_t count, std::uint64_t* offset,
                           std::uint64_t* bytes) const noexcept {
    if (blockSize_ == 0) return false;
    const std::uint64_t blocks = data_.size() / blockSize_;
    if (first > blocks || count > blocks - first) return false;
    *offset = first * blockSize_;
    *bytes = static_cast<std::uint64_t>(count) * blockSize_;
    return true;
}

bool MemoryDevice::TouchesBad(std::uint64_t offset, std::uint64_t bytes) const noexcept {
    if (bytes == 0 || sectorSize_ == 0) return false;
    const std::uint64_t s0 = offset / sectorSize_;
    const std::uint64_t s1 = (offset + bytes - 1) / sectorSize_;
    for (const auto& r : bad_) {
        if (r.first <= s1 && s0 < r.first + r.second) return true;
    }
    return false;
}

VexlStatus MemoryDevice::Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept {
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (first == nullptr || buffer == nullptr || !RangeOk(*first, count, &off, &n)) return VEXL_ERR_INVALID_PARAMETER;
    if (readBudget_ == 0) return readFailure_;
    if (TouchesBad(off, n)) return VEXL_ERR_READ_FAILED;
    if (readBudget_ > 0) --readBudget_;
    if (n != 0) std::memcpy(buffer, data_.data() + off, static_cast<std::size_t>(n));
    ++reads_;
    return VEXL_SUCCESS;
}

VexlStatus MemoryDevice::Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept {
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (first == nullptr || buffer == nullptr || !RangeOk(*first, count, &off, &n)) {
        ++refused_;
        return VEXL_ERR_INVALID_PARAMETER;
    }
    if (readOnly_) {
        ++refused_;
        return VEXL_ERR_READ_ONLY;
    }
    if (writeBudget_ == 0) {
        ++refused_;
        return writeFailure_;
    }
    if (writeBudget_ > 0) --writeBudget_;
    if (n != 0) std::memcpy(data_.data() + off, buffer, static_cast<std::size_t>(n));
    ++writes_;
    bytesWritten_ += n;
    return VEXL_SUCCESS;
}

VexlStatus MemoryDevice::Flush() noexcept {
    ++flushes_;
    return flushStatus_;
}

std::uint32_t MemoryDevice::Verify(const std::uint64_t* first, std::uint32_t count) noexcept {
    if (first == nullptr) return 1;
    try {
        verifies_.emplace_back(*first, count);
    } catch (...) {
    }
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (!RangeOk(*first, count, &off, &n)) return 1;
    return TouchesBad(off, n) ? 1 : 0;
}

void MemoryDevice::AddBadSectors(std::uint64_t firstSector, std::uint64_t count) { bad_.emplace_back(firstSector, count); }

void MemoryDevice::FailWritesAfter(std::uint64_t n, VexlStatus status) noexcept {
    writeBudget_ = static_cast<std::int64_t>(n);
    writeFailure_ = status;
}

void MemoryDevice::FailReadsAfter(std::uint64_t n, VexlStatus status) noexcept {
    readBudget_ = static_cast<std::int64_t>(n);
    readFailure_ = status;
}

// ---------------------------------------------------------------- FileDevice

FileDevice::~FileDevice() { Close(); }

VexlStatus FileDevice::Open(const std::string& path, bool readOnly, std::uint64_t offset, std::uint64_t length,
                            std::uint32_t sectorSize) {
    Close();
    if (sectorSize == 0) return VEXL_ERR_INVALID_PARAMETER;
    int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return VEXL_ERR_NOT_FOUND;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return VEXL_ERR_BAD_DEVICE;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (offset > size || (length != 0 && length > size - offset)) {
        ::close(fd);
        return VEXL_ERR_INVALID_PARAMETER;
    }
    fd_ = fd;
    readOnly_ = readOnly;
    offset_ = offset;
    length_ = length != 0 ? length : size - offset;
    sectorSize_ = sectorSize;
    blockSize_ = sectorSize;
    return VEXL_SUCCESS;
}

void FileDevice::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    length_ = 0;
}

bool FileDevice::RangeOk(std::uint64_t first, std::uint32_t count, std::uint64_t* offset,
                         std::uint64_t* bytes) const noexcept {
    if (fd_ < 0 || blockSize_ == 0) return false;
    const std::uint64_t blocks = length_ / blockSize_;
    if (first > blocks || count > blocks - first) return false;
    *offset = offset_ + first * blockSize_;
    *bytes = static_cast<std::uint64_t>(count) * blockSize_;
    return true;
}

VexlStatus FileDevice::Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept {
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (first == nullptr || buffer == nullptr || !RangeOk(*first, count, &off, &n)) return VEXL_ERR_INVALID_PARAMETER;
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        ssize_t r = ::pread(fd_, p, static_cast<std::size_t>(n), static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return VEXL_ERR_READ_FAILED;
        p += r;
        off += static_cast<std::uint64_t>(r);
        n -= static_cast<std::uint64_t>(r);
    }
    return VEXL_SUCCESS;
}

VexlStatus FileDevice::Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept {
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (first == nullptr || buffer == nullptr || !RangeOk(*first, count, &off, &n)) return VEXL_ERR_INVALID_PARAMETER;
    if (readOnly_) return VEXL_ERR_READ_ONLY;
    auto* p = static_cast<const std::uint8_t*>(buffer);
    while (n > 0) {
        ssize_t w = ::pwrite(fd_, p, static_cast<std::size_t>(n), static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return errno == ENOSPC ? VEXL_ERR_NO_SPACE : VEXL_ERR_READ_FAILED;
        p += w;
        off += static_cast<std::uint64_t>(w);
        n -= static_cast<std::uint64_t>(w);
    }
    return VEXL_SUCCESS;
}

VexlStatus FileDevice::Flush() noexcept {
    if (fd_ < 0) return VEXL_ERR_INVALID_PARAMETER;
    if (readOnly_) return VEXL_SUCCESS;
    return ::fdatasync(fd_) == 0 ? VEXL_SUCCESS : VEXL_ERR_READ_FAILED;
}

std::uint32_t FileDevice::Verify(const std::uint64_t* first, std::uint32_t count) noexcept {
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (first == nullptr || !RangeOk(*first, count, &off, &n)) return 1;
    // An image file has no unreadable sectors unless a read fails; read the range through.
    std::vector<std::uint8_t> buf;
    try {
        buf.resize(static_cast<std::size_t>(n < (1u << 20) ? n : (1u << 20)));
    } catch (...) {
        return 1;
    }
    while (n > 0) {
        std::size_t part = static_cast<std::size_t>(n < buf.size() ? n : buf.size());
        ssize_t r = ::pread(fd_, buf.data(), part, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 1;
        off += static_cast<std::uint64_t>(r);
        n -= static_cast<std::uint64_t>(r);
    }
    return 0;
}

}  // namespace vexlkit
