#include "image_file.h"

#include <QFile>
#include <QObject>
#include <QSaveFile>
#include <sys/stat.h>

#include <vector>

namespace {
constexpr uint64_t kImageBlock = 2048;
// Blocks per read and write: large pieces keep the calls few.
constexpr uint64_t kPieceBlocks = 512;
}  // namespace

job_result write_image_file(reader& image, const QString& path, const job_progress& progress) {
    const uint64_t total = image.size() / kImageBlock;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return job_result::failed(QObject::tr("Cannot open file:\n%1").arg(path) + "\n" + file.errorString());
    std::vector<char> piece(kPieceBlocks * kImageBlock);
    for (uint64_t done = 0; done < total;) {
        if (progress && !progress(int(done * 100 / total))) {
            file.cancelWriting();
            return {job_result::state::cancelled, {}};
        }
        const uint64_t n = std::min(kPieceBlocks, total - done);
        const uint64_t bytes = n * kImageBlock;
        image.read(done * kImageBlock, piece.data(), uint32_t(bytes));
        if (file.write(piece.data(), qint64(bytes)) != qint64(bytes))
            return job_result::failed(QObject::tr("Write error.") + "\n" + path + "\n" + file.errorString());
        done += n;
    }
    if (!file.commit()) return job_result::failed(QObject::tr("Write error.") + "\n" + path + "\n" + file.errorString());
    if (progress) progress(100);
    return {};
}

bool same_file(const QString& a, const QString& b) {
    struct stat sa {}, sb {};
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0) return false;
    if (::stat(QFile::encodeName(b).constData(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
