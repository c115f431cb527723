#include "image_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include "reasons.h"

namespace {
constexpr uint64_t kImageBlock = 2048;
// Blocks per read and write: pieces large enough to keep the calls few, small enough to stay cheap
// (64 KiB: larger ones save few calls and add to the memory the run holds).
constexpr uint64_t kPieceBlocks = 32;

QString reason(int error) { return system_reason(error); }

// The temporary file being written, for the signal handler: the name is complete before the flag is
// set, and the flag is cleared before the name changes.
char g_partial[PATH_MAX];
std::atomic<bool> g_partial_set{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void remove_partial_and_end(int signal) {
    if (g_partial_set.exchange(false)) ::unlink(g_partial);
    std::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The temporary file beside the target: removed unless it has taken the target's name.
class temporary_file {
public:
    explicit temporary_file(const QString& target) {
        const QFileInfo info(target);
        name_ = QFile::encodeName(info.absolutePath() + "/." + info.fileName() + ".XXXXXX");
        fd_ = ::mkstemp(name_.data());
        if (fd_ < 0) return;
        if (size_t(name_.size()) < sizeof g_partial) {
            std::memcpy(g_partial, name_.constData(), size_t(name_.size()) + 1);
            g_partial_set.store(true);
        }
        struct stat old {};
        if (::stat(QFile::encodeName(target).constData(), &old) == 0 && S_ISREG(old.st_mode)) {
            // A replaced image keeps its owner and mode, where the process may give them.
            if (::fchown(fd_, old.st_uid, old.st_gid) != 0) (void)::fchown(fd_, uid_t(-1), old.st_gid);
            ::fchmod(fd_, old.st_mode & 0777);
            return;
        }
        // The mode a new file would get: mkstemp makes it private.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
    ~temporary_file() {
        g_partial_set.store(false);
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(name_.constData());
    }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    int fd() const { return fd_; }
    // 0 or the errno of the failed write.
    int write(const char* data, size_t n) {
        while (n > 0) {
            const ssize_t done = ::write(fd_, data, n);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return done < 0 ? errno : ENOSPC;
            data += done;
            n -= size_t(done);
        }
        return 0;
    }
    // Closes the file and gives it the target's name: 0 or the errno.
    int commit(const QByteArray& target) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) return errno;
        g_partial_set.store(false);
        if (::rename(name_.constData(), target.constData()) != 0) return errno;
        renamed_ = true;
        return 0;
    }

private:
    QByteArray name_;
    int fd_ = -1;
    bool renamed_ = false;
};
}  // namespace

void remove_partial_image_on_signals() {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, remove_partial_and_end);
}

QString output_refusal(const QString& path) {
    const QString folder = QObject::tr("The path names a folder, not an image file.");
    if (path.endsWith('/')) return folder;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return folder;
    return QObject::tr("The path names %1, not an image file.").arg(file_kind_text(st.st_mode));
}

job_result write_image_file(reader& image, const QString& path, const job_progress& progress) {
    auto refused = [&](const QString& why) { return job_result::failed(QObject::tr("Cannot open file:\n%1").arg(path) + "\n" + why); };
    if (const QString why = output_refusal(path); !why.isEmpty()) return refused(why);
    const uint64_t total = image.size() / kImageBlock;
    // A link at the target is written through: the file it names gets the image.
    const QFileInfo info(path);
    const QString target = info.isSymLink() && !info.canonicalFilePath().isEmpty() ? info.canonicalFilePath() : path;
    temporary_file file(target);
    if (file.fd() < 0) return job_result::failed(QObject::tr("Cannot open file:\n%1").arg(path) + "\n" + reason(errno));
    auto write_error = [&](int error) {
        return job_result::failed(QObject::tr("Write error.") + "\n" + path + "\n" + reason(error));
    };
    std::vector<char> piece(kPieceBlocks * kImageBlock);
    for (uint64_t done = 0; done < total;) {
        if (progress && !progress(int(done * 100 / total))) return {job_result::state::cancelled, {}, {}, {}};
        const uint64_t n = std::min(kPieceBlocks, total - done);
        const size_t bytes = size_t(n * kImageBlock);
        image.read(done * kImageBlock, piece.data(), uint32_t(bytes));
        if (int error = file.write(piece.data(), bytes)) return write_error(error);
        done += n;
    }
    // Something put at the path while the image was written is not replaced either.
    if (const QString why = output_refusal(path); !why.isEmpty()) return refused(why);
    if (int error = file.commit(QFile::encodeName(target))) return write_error(error);
    if (progress) progress(100);
    return {};
}

bool same_file(const QString& a, const QString& b) {
    struct stat sa {}, sb {};
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0) return false;
    if (::stat(QFile::encodeName(b).constData(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
