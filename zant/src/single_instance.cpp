#include "single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

single_instance::single_instance(const QString& name) {
    lock_ = std::make_unique<QLockFile>(QDir::temp().filePath(name + ".lock"));
    lock_->setStaleLockTime(0);
    owned_ = lock_->tryLock(0);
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
