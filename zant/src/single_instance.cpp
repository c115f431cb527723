/*
 * The constructor ends in one of three ways: it stops if the lock failed, signals the owner if
 * another instance holds it, or listens under the same name itself.
 */
#include "single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

single_instance::single_instance(const QString& name) : lock_(name) {
    if (!lock_.failure().isEmpty()) return;
    if (!lock_.owned()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        // Both waits are bounded, so an owner that does not answer holds up the second start for
        // about two seconds at most.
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
        // The connection itself is the request; the bytes sent are not read. raise_ may still be
        // unset when one arrives.
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            peer->deleteLater();
            if (raise_) raise_();
        }
    });
}

single_instance::~single_instance() {
    if (server_) server_->close();
}
