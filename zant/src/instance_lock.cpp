#include "instance_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "reasons.h"

namespace {
// The folder for temporary files as the environment names it, whether it exists or not.
QString temporary_folder() {
    const QString named = qEnvironmentVariable("TMPDIR");
    return named.isEmpty() ? QStringLiteral("/tmp") : QDir::cleanPath(QDir(named).absolutePath());
}
}  // namespace

instance_lock::instance_lock(const QString& name) {
    const QString folder = temporary_folder();
    const QString path = folder + "/" + name + ".lock";
    lock_ = std::make_unique<QLockFile>(path);
    lock_->setStaleLockTime(0);
    owned_ = lock_->tryLock(0);
    if (owned_ || lock_->error() == QLockFile::LockFailedError) return;
    // Nobody holds the lock: it cannot be made here. A file made the same way says why.
    QByteArray probe = QFile::encodeName(folder + "/zant-XXXXXX");
    const int fd = ::mkstemp(probe.data());
    QString why = system_reason(errno);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.constData());
        why = QCoreApplication::translate("QObject", "unknown error");
    }
    failure_ = QCoreApplication::translate("QObject", "Cannot create the lock file %1: %2").arg(path, why);
}
