#include "reader.h"

#include <QString>
#include <fcntl.h>
#include <unistd.h>

#include "orv_layer.h"
#include "utf8_io.h"

file_reader::file_reader(const QString& path) {
    fd_ = Utf8Open(path.toUtf8().constData(), O_RDONLY);
    if (fd_ < 0) throw std::runtime_error("cannot open the image file");
    struct stat st {};
    if (Utf8FStat64(fd_, &st) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot query the image file");
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

file_reader::~file_reader() {
    if (fd_ >= 0) ::close(fd_);
}

void file_reader::read(uint64_t offset, void* buffer, uint32_t length) {
    if (Utf8LSeek64(fd_, static_cast<int64_t>(offset), SEEK_SET) == -1) throw std::runtime_error("seek failed");
    if (Utf8Read(fd_, buffer, length) != static_cast<long>(length)) throw std::runtime_error("short read");
}

disc_reader::disc_reader(uint8_t drive) : drive_(drive) {
    ORV_MEDIA_INFO media{};
    orv_check(orvGetMediaInfo(drive, &media));
    size_ = uint64_t(media.RecordedSize) * 2048;
}

void disc_reader::read(uint64_t offset, void* buffer, uint32_t length) {
    // Whole blocks only: a range that does not start and end on a block would come back short.
    if (offset % 2048 != 0 || length % 2048 != 0) throw std::invalid_argument("disc reads are whole blocks");
    if (length == 0) return;
    orv_check(orvReadBlocks(drive_, buffer, length, static_cast<uint32_t>(offset / 2048), length / 2048));
}
