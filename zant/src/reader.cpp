#include "reader.h"

#include <QString>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "orv_layer.h"
#include "utf8_io.h"

file_reader::file_reader(const QString& path) : path_(path.toStdString()) {
    fd_ = Utf8Open(path.toUtf8().constData(), O_RDONLY);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    struct stat st {};
    if (Utf8FStat64(fd_, &st) != 0) {
        const int e = errno;
        ::close(fd_);
        throw std::runtime_error("cannot query " + path_ + ": " + std::strerror(e));
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

file_reader::~file_reader() {
    if (fd_ >= 0) ::close(fd_);
}

void file_reader::read(uint64_t offset, void* buffer, uint32_t length) {
    if (Utf8LSeek64(fd_, static_cast<int64_t>(offset), SEEK_SET) == -1)
        throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
    const long got = Utf8Read(fd_, buffer, length);
    if (got < 0) throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
    if (got != static_cast<long>(length))
        throw std::runtime_error(path_ + " ends at byte " + std::to_string(offset + uint64_t(got)) +
                                 ", before the data it should hold (is it truncated?)");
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
