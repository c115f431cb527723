/*
 * Presents a byte window of a regular file as a numbered run of blocks. Open checks the path, the
 * opened file and the window before it stores any of them, so a refused Open leaves the device
 * closed with its reason in failure_. Read, Write and Verify first pass through RangeOk, which
 * turns block numbers into file offsets, and then loop until the range is done. Their system calls
 * take the offset as an argument, so no file position is shared between them.
 */
#include "vexl/host/FileDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace vexlhost {

// Open puts ", not an image file" behind these words, so each result has to read as a noun phrase.
const char* KindOfMode(unsigned mode) noexcept {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device node";
    if (S_ISBLK(mode)) return "a block device node";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "no regular file";
}

FileDevice::~FileDevice() { Close(); }

// Hands the status back so that the reason and the result can be set in one return statement.
VexlStatus FileDevice::Refuse(VexlStatus status, std::string why) {
    failure_ = std::move(why);
    return status;
}

// Takes errno as a value, since later calls may change it. A refused permission is told apart by
// what was asked for; other errors share one status and differ only in the text.
VexlStatus FileDevice::SystemFailure(int error, bool readOnly) {
    failure_ = std::strerror(error);
    // A file that is there but may not be opened so is no missing file: writing it is refused.
    if (error == EACCES || error == EPERM || error == EROFS) return readOnly ? VEXL_ERR_BAD_DEVICE : VEXL_ERR_READ_ONLY;
    return VEXL_ERR_NOT_FOUND;
}

VexlStatus FileDevice::Open(const std::string& path, bool readOnly, std::uint64_t offset, std::uint64_t length,
                            std::uint32_t sectorSize) {
    // Closing first means that every refusal below leaves the device closed, even if it was open
    // on another file before.
    Close();
    failure_.clear();
    if (sectorSize == 0) return Refuse(VEXL_ERR_INVALID_PARAMETER, "a sector size of 0");
    // Look before opening: the open of a device node acts on the device, and that of a FIFO waits for
    // a writer. A link is looked at as the file it names.
    std::string target = path;
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) return SystemFailure(errno, readOnly);
    // realpath follows the whole chain of links, so the second lstat sees the final file. The
    // resolved name is also needed because O_NOFOLLOW would make the open fail on the link itself.
    if (S_ISLNK(seen.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return SystemFailure(errno, readOnly);
        target = resolved;
        std::free(resolved);
        if (::lstat(target.c_str(), &seen) != 0) return SystemFailure(errno, readOnly);
    }
    if (!S_ISREG(seen.st_mode)) {
        return Refuse(VEXL_ERR_BAD_DEVICE, std::string(KindOfMode(seen.st_mode)) + ", not an image file");
    }
    // Whatever is put in its place meanwhile is neither followed nor waited for, and is refused below.
    const int fd = ::open(target.c_str(),
                          (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return SystemFailure(errno, readOnly);
    struct stat st {};
    // The device and inode numbers together identify a file, so equal pairs show that the
    // descriptor belongs to the file looked at above.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        ::close(fd);
        return Refuse(VEXL_ERR_BAD_DEVICE, "replaced by something else while it was opened");
    }
    // Non-blocking mode was wanted for the open alone.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Subtracting avoids an overflow of offset + length, and the first test keeps the subtraction
    // from wrapping. In a file of 8192 bytes, 4097 bytes at 4096 are refused because 4096 remain.
    // An offset equal to the size is accepted with length 0 and gives an empty window.
    if (offset > size || (length != 0 && length > size - offset)) {
        ::close(fd);
        const std::string window = length != 0 ? std::to_string(length) + " bytes at byte " + std::to_string(offset)
                                                : "byte " + std::to_string(offset);
        return Refuse(VEXL_ERR_INVALID_PARAMETER,
                      window + " lies past the end of the file (" + std::to_string(size) + " bytes)");
    }
    fd_ = fd;
    readOnly_ = readOnly;
    offset_ = offset;
    length_ = length != 0 ? length : size - offset;
    sectorSize_ = sectorSize;
    blockSize_ = sectorSize;
    return VEXL_SUCCESS;
}

// Resetting fd_ makes a second Close harmless and lets RangeOk refuse all later transfers.
void FileDevice::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    length_ = 0;
}

bool FileDevice::RangeOk(std::uint64_t first, std::uint32_t count, std::uint64_t* offset,
                         std::uint64_t* bytes) const noexcept {
    if (fd_ < 0 || blockSize_ == 0) return false;
    // The division drops a partial block at the end: a window of 2500 bytes in blocks of 1024 has
    // 2 usable ones.
    const std::uint64_t blocks = length_ / blockSize_;
    // Comparing count with the blocks left avoids an overflow of first + count. With a window of
    // 4096 bytes at 1024 and blocks of 1024, block 1 starts at byte 2048 and block 4 is refused.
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
        // A result of 0 is the end of the file before the range was filled, as when the file
        // shrank after Open. The buffer may then be partly written.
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
    // Tested after the range, so a bad range is reported as such on a read-only device too.
    if (readOnly_) return VEXL_ERR_READ_ONLY;
    auto* p = static_cast<const std::uint8_t*>(buffer);
    // pwrite may take less than it was given, so the rest is offered again from where it stopped.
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
    // Nothing can have been written through a read-only device, so there is nothing to sync.
    if (readOnly_) return VEXL_SUCCESS;
    return ::fdatasync(fd_) == 0 ? VEXL_SUCCESS : VEXL_ERR_READ_FAILED;
}

// The result is 0 or 1, not a count of bad sectors: bad arguments, lack of memory and a failed
// read all give 1.
std::uint32_t FileDevice::Verify(const std::uint64_t* first, std::uint32_t count) noexcept {
    std::uint64_t off = 0;
    std::uint64_t n = 0;
    if (first == nullptr || !RangeOk(*first, count, &off, &n)) return 1;
    // An image file has no unreadable sectors unless a read fails; read the range through.
    std::vector<std::uint8_t> buf;
    try {
        // At most 1 MiB is held at a time, whatever the range. The allocation may throw, which
        // must not leave a noexcept method.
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
