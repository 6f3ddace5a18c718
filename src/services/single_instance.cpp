#include "services/single_instance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/app_path_provider.h"

namespace {

const QByteArray kRaiseRequest = "raise\n";
const QByteArray kRaiseReply = "ok\n";
constexpr int kConnectMs = 1000;

}  // namespace

// One instance per data directory, whatever TMPDIR says: in the user's runtime directory
// under a name made from the data directory's real path, else inside the data directory.
QString SingleInstance::basePath() {
    QString dataDir;
    try {
        dataDir = AppPathProvider::instance().rootDirectory();
    } catch (const std::exception&) {
        return {};
    }
    const QString canonical = QFileInfo(dataDir).canonicalFilePath();
    const QString key = canonical.isEmpty() ? dataDir : canonical;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
        const QByteArray hash = QCryptographicHash::hash(QFile::encodeName(key), QCryptographicHash::Sha256).toHex();
        return runtime + QStringLiteral("/quibbet-") + QString::fromLatin1(hash.left(16));
    }
    return key + QStringLiteral("/.instance");
}

QString SingleInstance::lockFilePath() {
    const QString base = basePath();
    return base.isEmpty() ? QString() : base + QStringLiteral(".lock");
}

QString SingleInstance::socketPath() {
    const QString base = basePath();
    return base.isEmpty() ? QString() : base + QStringLiteral(".sock");
}

bool SingleInstance::ensure() { return acquire() == Lock::acquired; }

SingleInstance::Lock SingleInstance::acquire() {
    if (s_handle >= 0) return Lock::acquired;
    const QString path = lockFilePath();
    if (path.isEmpty()) return Lock::unavailable;
    const QByteArray native = QFile::encodeName(path);
    // No truncation and no symbolic link followed. Not blocking either, so a FIFO planted under this name cannot stall the start.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return Lock::unavailable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Lock::unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Lock::held : Lock::unavailable;
    }
    s_lockFile = path;
    s_handle = fd;
    return Lock::acquired;
}

bool SingleInstance::listenForRaiseRequests(std::function<void()> raise) {
    if (s_handle < 0) return false;
    delete s_server;
    s_server = new QLocalServer(QCoreApplication::instance());
    s_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = socketPath();
    // Holding the lock, this process is the only instance: a socket left there is stale.
    QLocalServer::removeServer(path);
    if (!s_server->listen(path)) {
        delete s_server;
        s_server = nullptr;
        return false;
    }
    QObject::connect(s_server, &QLocalServer::newConnection, s_server, [raise = std::move(raise)] {
        while (QLocalSocket* client = s_server->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, raise] {
                if (!client->canReadLine()) {
                    // Nothing but the one short request is expected.
                    if (client->bytesAvailable() > kRaiseRequest.size()) client->abort();
                    return;
                }
                if (client->readLine(kRaiseRequest.size() + 1) == kRaiseRequest) {
                    raise();
                    client->write(kRaiseReply);
                    client->flush();
                }
                client->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::askRunningInstanceToRaise(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    const auto remaining = [&deadline] { return static_cast<int>(std::max<qint64>(1, deadline.remainingTime())); };
    // The lock holder listens right after taking the lock; a socket that is still missing
    // after a moment means the holder is no running instance of ours.
    const QDeadlineTimer connectDeadline(std::min(timeoutMs, kConnectMs));
    const QString path = socketPath();
    QLocalSocket socket;
    while (true) {
        // Only a socket of this user is asked.
        struct stat st {};
        const bool ours = ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                          st.st_uid == ::getuid();
        if (ours) socket.connectToServer(path);
        if (ours && socket.waitForConnected(remaining())) break;
        if (connectDeadline.hasExpired()) return false;
        QThread::msleep(50);
    }
    socket.write(kRaiseRequest);
    if (!socket.waitForBytesWritten(remaining())) return false;
    while (!socket.canReadLine() && !deadline.hasExpired() && socket.waitForReadyRead(remaining())) {
    }
    return socket.canReadLine() && socket.readLine() == kRaiseReply;
}
