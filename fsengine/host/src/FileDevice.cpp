#include "vexl/host/FileDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vexlhost {

FileDevice::~FileDevice() { Close(); }

VexlStatus FileDevice::Open(const std::string& path, bool readOnly, std::uint64_t offset, std::uint64_t length,
                            std::uint32_t sectorSize) {
    Close();
    if (sectorSize == 0) return VEXL_ERR_INVALID_PARAMETER;
    int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A file that is there but may not be opened so is no missing file: writing it is refused.
        if (errno == EACCES || errno == EPERM || errno == EROFS) return readOnly ? VEXL_ERR_BAD_DEVICE : VEXL_ERR_READ_ONLY;
        return VEXL_ERR_NOT_FOUND;
    }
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

}  // namespace vexlhost
