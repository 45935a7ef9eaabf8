// SPDX-License-Identifier: Apache-2.0
#include "gui/SingleInstance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "errors/Error.h"
#include "gui/LauncherApplication.h"
#include "logging/Logger.h"
#include "platform/Platform.h"

namespace pkv::gui {
namespace {

// What a later start sends: one line.
constexpr char kRaiseRequest[] = "raise\n";
// How long a later start waits for the first to listen: its window may still be in the making.
constexpr int kPatienceMs = 10000;
constexpr int kExchangeMs = 2000;

void bringToFront(QWidget* window) {
    // Hidden while the game runs: the game is what the player looks at, and the window returns when
    // the game ends.
    if (window->isHidden()) return;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

}  // namespace

SingleInstance::SingleInstance(const std::string& installation)
    : address_(launcherInstanceAddress(platform(), installation)) {
    if (!address_) {
        warning_ =
            "No private place for the launcher's instance lock: a second launcher on this game folder "
            "is not kept out";
        return;
    }
    try {
        lock_ = std::make_unique<InstallationLock>(address_->lockPath);
        first_ = lock_->tryLock();
    } catch (const FileSystemError& failure) {
        lock_.reset();
        warning_ = std::string(failure.what()) + ": a second launcher on this game folder is not kept out";
    }
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::askFirstToRaise(int& argc, char** argv) {
    if (first_ || !address_) return false;
    QCoreApplication app(argc, argv);
    QLocalSocket socket;
    const QString name = QString::fromStdString(address_->socketName);
    QDeadlineTimer patience(kPatienceMs);
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(kExchangeMs)) break;
        if (patience.hasExpired()) return false;
        platform().sleepSeconds(0.1);
    }
    socket.write(kRaiseRequest);
    bool sent = socket.waitForBytesWritten(kExchangeMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kExchangeMs);
    return sent;
}

void SingleInstance::serve(QWidget* window) {
    if (!first_ || !lock_) return;
    const QString name = QString::fromStdString(address_->socketName);
    // We hold the lock: a socket left at the name is a dead launcher's.
    QLocalServer::removeServer(name);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        Logger::root().warning("Cannot listen for later starts at " + address_->socketName + ": " +
                               server_->errorString().toStdString());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this, window] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, window, [socket, window] {
                guarded([&] {
                    if (!socket->canReadLine()) return;
                    if (socket->readLine(64) == kRaiseRequest) bringToFront(window);
                    socket->disconnectFromServer();
                });
            });
        }
    });
}

}  // namespace pkv::gui
