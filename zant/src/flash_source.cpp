#include "flash_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "orv_layer.h"
#include "utf8_io.h"

flash_file_source::flash_file_source(const QString& path) {
    fd_ = Utf8Open(path.toUtf8().constData(), O_RDONLY);
    if (fd_ < 0) throw std::runtime_error("cannot open the image file");
    struct stat st {};
    if (Utf8FStat64(fd_, &st) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot query the image file");
    }
    size_ = uint64_t(st.st_size);
}

flash_file_source::~flash_file_source() {
    if (fd_ >= 0) ::close(fd_);
}

bool flash_file_source::read(uint64_t offset, void* buffer, uint32_t count) {
    if (offset > size_ || count > size_ - offset) return false;
    for (uint32_t done = 0; done < count;) {
        ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += uint32_t(n);
    }
    return true;
}

flash_disc_source::flash_disc_source(uint8_t drive) : drive_(drive) {
    ORV_MEDIA_INFO media{};
    orv_check(orvGetMediaInfo(drive, &media));
    size_ = uint64_t(media.RecordedSize) * 2048;
}

bool flash_disc_source::read(uint64_t offset, void* destination, uint32_t count) {
    constexpr uint32_t kBlock = 2048, kRun = 16;
    if (offset > size_ || count > size_ - offset) return false;
    auto* out = static_cast<uint8_t*>(destination);
    uint8_t block[kBlock];
    // Head: the part of a block the range starts inside.
    if (offset % kBlock) {
        if (orvReadBlocks(drive_, block, kBlock, uint32_t(offset / kBlock), 1) != 0) return false;
        const uint32_t at = uint32_t(offset % kBlock), n = std::min(kBlock - at, count);
        std::memcpy(out, block + at, n);
        offset += n;
        out += n;
        count -= n;
    }
    // Whole blocks, up to 16 a read.
    for (uint32_t blocks = count / kBlock; blocks;) {
        const uint32_t k = std::min(blocks, kRun);
        if (orvReadBlocks(drive_, out, k * kBlock, uint32_t(offset / kBlock), k) != 0) return false;
        offset += uint64_t(k) * kBlock;
        out += k * kBlock;
        blocks -= k;
    }
    // Tail: offset and out already stand after the whole blocks, so they advance once.
    if (count % kBlock) {
        if (orvReadBlocks(drive_, block, kBlock, uint32_t(offset / kBlock), 1) != 0) return false;
        std::memcpy(out, block, count % kBlock);
    }
    return true;
}
