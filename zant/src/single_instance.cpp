#include "single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

single_instance::single_instance(const QString& name) {
    const QString path = QDir::temp().filePath(name + ".lock");
    lock_ = std::make_unique<QLockFile>(path);
    lock_->setStaleLockTime(0);
    owned_ = lock_->tryLock(0);
    if (!owned_ && lock_->error() != QLockFile::LockFailedError) {
        // Nobody holds the lock: it cannot be made here. A file made the same way says why.
        QByteArray probe = QFile::encodeName(QDir::temp().filePath("zant-XXXXXX"));
        const int fd = ::mkstemp(probe.data());
        QString why = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.constData());
            why = QObject::tr("unknown error");
        }
        failure_ = QObject::tr("Cannot create the lock file %1: %2").arg(path, why);
        return;
    }
    if (!owned_) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(1000)) {
            socket.write("raise\n");
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
        }
        return;
    }
    // The lock is ours, so a socket file left by a crashed instance can go.
    QLocalServer::removeServer(name);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->listen(name);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            peer->deleteLater();
            if (window_) {
                window_->showNormal();
                window_->raise();
                window_->activateWindow();
            }
        }
    });
}

single_instance::~single_instance() {
    if (server_) server_->close();
}
