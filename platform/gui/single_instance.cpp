/*
 * Lets one process hold a named mutex and has later processes send it a short request over a local
 * socket. Acquire decides the role from a wait of zero length: a timeout means another holder, so
 * AskToActivate is run, while the holder keeps the mutex and listens. Both sides build the same
 * path through SocketPath, and the state shared with the socket callbacks lives in Impl.
 */
#include "platform/gui/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <chrono>

#include "platform/files/private_folder.h"
#include "platform/gui/application.h"
#include "platform/named/named_objects.h"

namespace pf::gui {
namespace {

// What a later copy sends: one fixed line. Anything else is ignored.
constexpr char kActivate[] = "activate\n";
// Leaves out the terminating zero: the array has 10 bytes, so 9 go over the socket.
constexpr qint64 kActivateLength = sizeof kActivate - 1;

// How long a later copy keeps trying to reach the first one, which may still be starting.
constexpr auto kReachFor = std::chrono::milliseconds(2000);

std::string SocketPath(const std::string& name) {
    std::string folder;
    if (!PrivateFolderPath(&folder)) return {};
    return folder + "/" + name + ".sock";
}

// Tries at least once, because the deadline is checked only after a failed attempt. Each round
// waits up to 200 ms for a connection and then pauses 50 ms. Failure is not reported.
void AskToActivate(const std::string& path) {
    if (path.empty()) return;
    const auto until = std::chrono::steady_clock::now() + kReachFor;
    do {
        QLocalSocket socket;
        socket.connectToServer(QString::fromLocal8Bit(path.c_str()));
        if (socket.waitForConnected(200)) {
            socket.write(kActivate, kActivateLength);
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return;
        }
        QThread::msleep(50);
    } while (std::chrono::steady_clock::now() < until);
}

}  // namespace

struct SingleInstance::Impl {
    std::unique_ptr<NamedMutex> mutex;
    std::unique_ptr<QLocalServer> server;
    std::function<void()> onActivate;
};

SingleInstance::SingleInstance() : m_impl(std::make_unique<Impl>()) {}

SingleInstance::~SingleInstance() { Release(); }

// The server closes before the mutex is released; in the other order a new holder could already be
// listening at the path when this close removes the socket file. Calling it again does nothing.
void SingleInstance::Release() {
    if (m_impl->server) {
        m_impl->server->close();
        m_impl->server.reset();
    }
    if (m_impl->mutex) {
        m_impl->mutex->Release();
        m_impl->mutex.reset();
    }
    m_impl->onActivate = nullptr;
}

bool SingleInstance::Acquire(const std::string& name, std::function<void()> onActivate) {
    bool existed = false;
    std::unique_ptr<NamedMutex> mutex = NamedMutex::CreateOrOpen(name.c_str(), &existed);
    if (!mutex) return true;
    const MutexWait wait = mutex->Wait(0);
    const std::string path = SocketPath(name);
    if (wait == MutexWait::TimedOut) {
        AskToActivate(path);
        return false;
    }
    // Any result other than TimedOut or Failed counts as ownership.
    if (wait == MutexWait::Failed) return true;

    m_impl->mutex = std::move(mutex);
    m_impl->onActivate = std::move(onActivate);
    if (path.empty()) return true;
    // This copy owns the mutex, so a socket left at the path is a crashed copy's.
    const QString socketName = QString::fromLocal8Bit(path.c_str());
    QLocalServer::removeServer(socketName);
    m_impl->server = std::make_unique<QLocalServer>();
    m_impl->server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_impl->server->listen(socketName)) {
        m_impl->server.reset();
        return true;
    }
    // The lambdas hold the plain Impl pointer; it stays valid because Impl owns the server, which
    // in turn is the parent of the sockets.
    Impl* impl = m_impl.get();
    QObject::connect(impl->server.get(), &QLocalServer::newConnection, impl->server.get(), [impl] {
        while (QLocalSocket* socket = impl->server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [impl, socket] {
                // Stream data can arrive in pieces: with 5 of the 9 bytes there, it returns and
                // waits for the next readyRead.
                if (socket->bytesAvailable() < kActivateLength) return;
                const QByteArray request = socket->read(kActivateLength);
                socket->disconnectFromServer();
                if (request == QByteArray(kActivate, kActivateLength) && impl->onActivate)
                    Application::Guarded(impl->onActivate);
            });
        }
    });
    return true;
}

}  // namespace pf::gui
