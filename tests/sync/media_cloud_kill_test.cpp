// A download killed mid-transfer leaves no file under the media name; the next one is whole.

#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include "media_sync_fixture.h"
#include "support/wait_until.h"

namespace {

class MediaCloudKill : public MediaCloudTest {};

constexpr qint64 kBigBytes = 50LL * 1024 * 1024;

}  // namespace

TEST_F(MediaCloudKill, KilledDownloadLeavesNoFile) {
    // A service that announces 50 MB, sends 8 MB and then stalls.
    QTcpServer stalling;
    ASSERT_TRUE(stalling.listen(QHostAddress::LocalHost));
    QPointer<QTcpSocket> served;
    QObject::connect(&stalling, &QTcpServer::newConnection, [&stalling, &served] {
        QTcpSocket* socket = stalling.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &served] {
            socket->readAll();
            if (served) return;
            served = socket;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          QByteArray::number(kBigBytes) + "\r\n\r\n");
            socket->write(QByteArray(8 * 1024 * 1024, 'p'));
        });
    });

    QProcess device;
    device.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    device.start(QStringLiteral(QUIBBET_SYNC_DEVICE_PATH),
                 {"--url", QStringLiteral("http://127.0.0.1:%1").arg(stalling.serverPort()), "--token", "t", "--user",
                  signedIn.user(), "download", "big.bin"});
    // The device has taken the 8 MB off the connection and is waiting for the rest.
    ASSERT_TRUE(test_support::waitUntil([&] { return served && served->bytesToWrite() == 0; }, 30000));
    test_support::waitUntil([] { return false; }, 500);
    ASSERT_EQ(device.state(), QProcess::Running);
    device.kill();  // SIGKILL
    ASSERT_TRUE(device.waitForFinished(10000));
    // Nothing at all: not the file, not a piece of it under another name.
    EXPECT_EQ(entries(), QStringList());

    // The next run fetches it whole.
    QByteArray big(kBigBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = char(i * 31 % 251);
    cloud.putMedia(uid, QStringLiteral("big.bin"), big);
    // The fake answers on this thread: a busy machine may keep 50 MB waiting for a while.
    media.setCloudTimeoutForTesting(std::chrono::milliseconds(30000));
    EXPECT_TRUE(run(media.downloadFromCloud(QStringLiteral("big.bin"))));
    EXPECT_EQ(QFileInfo(dir + QStringLiteral("/big.bin")).size(), kBigBytes);
    EXPECT_TRUE(bytesOf(QStringLiteral("big.bin")) == big);
}
