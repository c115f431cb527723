#include "reader.h"

#include <QObject>
#include <QString>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv_layer.h"
#include "reasons.h"
#include "utf8_io.h"

namespace {
[[noreturn]] void refuse_kind(const QString& path, unsigned mode) {
    fail_with(QObject::tr("Cannot open %1: it is %2, not an image file.").arg(path, file_kind_text(mode)));
}
}  // namespace

file_reader::file_reader(const QString& path) : path_(path.toStdString()) {
    // Looked at before it is opened: the open of a FIFO waits for a writer, that of a device node acts
    // on the device. A link is followed.
    const QByteArray name = path.toUtf8();
    struct stat seen {};
    if (::stat(name.constData(), &seen) != 0) fail_with(QObject::tr("Cannot open %1: %2").arg(path, system_reason(errno)));
    if (!S_ISREG(seen.st_mode)) refuse_kind(path, seen.st_mode);
    // Whatever takes its place meanwhile is not waited for, and is refused below.
    fd_ = Utf8Open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) fail_with(QObject::tr("Cannot open %1: %2").arg(path, system_reason(errno)));
    struct stat st {};
    if (Utf8FStat64(fd_, &st) != 0) {
        const int e = errno;
        ::close(fd_);
        fail_with(QObject::tr("Cannot query %1: %2").arg(path, system_reason(e)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        refuse_kind(path, st.st_mode);
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags != -1) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    size_ = static_cast<uint64_t>(st.st_size);
}

file_reader::~file_reader() {
    if (fd_ >= 0) ::close(fd_);
}

void file_reader::read(uint64_t offset, void* buffer, uint32_t length) {
    if (Utf8LSeek64(fd_, static_cast<int64_t>(offset), SEEK_SET) == -1)
        fail_with(QObject::tr("Cannot read %1: %2").arg(QString::fromStdString(path_), system_reason(errno)));
    const long got = Utf8Read(fd_, buffer, length);
    if (got < 0) fail_with(QObject::tr("Cannot read %1: %2").arg(QString::fromStdString(path_), system_reason(errno)));
    if (got != static_cast<long>(length))
        fail_with(QObject::tr("%1 ends at byte %2, before the data it should hold (is it truncated?)")
                      .arg(QString::fromStdString(path_))
                      .arg(offset + uint64_t(got)));
}

disc_reader::disc_reader(uint8_t drive) : drive_(drive) {
    ORV_MEDIA_INFO media{};
    orv_check(orvGetMediaInfo(drive, &media));
    size_ = uint64_t(media.RecordedSize) * 2048;
}

void disc_reader::read(uint64_t offset, void* buffer, uint32_t length) {
    // Whole blocks only: a range that does not start and end on a block would come back short.
    if (offset % 2048 != 0 || length % 2048 != 0) throw std::invalid_argument(QObject::tr("Disc reads are whole blocks.").toStdString());
    if (length == 0) return;
    orv_check(orvReadBlocks(drive_, buffer, length, static_cast<uint32_t>(offset / 2048), length / 2048));
}
