/*
 * Checks how avatar pictures are fetched, cached, refused and drawn, using a local image server
 * that counts the requests for each path. Each test shows addresses in rings and compares the
 * drawn result with the hit counts. The loader keeps state for the whole process, so the fixture
 * resets it around each test and makes the local server the cloud service.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTcpServer>

#include "storage/app_path_provider.h"
#include "support/image_server.h"
#include "support/wait_until.h"
#include "support/widget_fixture.h"
#include "utils/api_client_factory.h"
#include "utils/file_bytes.h"
#include "widgets/avatar_loader.h"
#include "widgets/avatar_ring.h"

namespace {

QByteArray png(QColor color) {
    // The picture is deliberately not square: 40 by 30 lets the ring test see that the image is
    // cropped or scaled to a square.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(color);
    return encodePng(image);
}

class AvatarLoaderTest : public WidgetTest {
protected:
    void SetUp() override {
        WidgetTest::SetUp();
        AvatarLoader::resetForTesting();
        ApiClientFactory::setBaseUrlForTesting(QUrl(server.url(QString())));
        server.route(QStringLiteral("/a/1"), ImageServer::Answer::ok("image/png", png(Qt::red)));
        server.route(QStringLiteral("/a/2"), ImageServer::Answer::ok("image/png", png(Qt::blue)));
    }
    void TearDown() override {
        AvatarLoader::resetForTesting();
        ApiClientFactory::setBaseUrlForTesting({});
        WidgetTest::TearDown();
    }

    // Shows `url` in a new ring and waits for its load to end; answers whether it drew an image.
    std::optional<bool> show(const QString& url) {
        AvatarRing ring(48, nullptr);
        QSignalSpy done(&ring, &AvatarRing::loadFinished);
        ring.setUrl(url);
        // A picture already in memory may be set within setUrl(), so the image is checked before
        // waiting for a signal. The spy is connected before setUrl() for the same reason: a signal
        // sent at once is still counted.
        if (!ring.image().isNull()) return true;
        // Generous: a loaded machine streams the 8 MB answers slowly.
        if (done.isEmpty() && !done.wait(20000)) return std::nullopt;
        // No value means that no end was reported in time. It equals neither true nor false, so a
        // load that hangs fails the tests that expect a refusal as well.
        return done.first().first().toBool() && !ring.image().isNull();
    }

    ImageServer server;
};

TEST_F(AvatarLoaderTest, AnAddressIsFetchedOnceAlsoAfterARestartAndANewOneAgain) {
    EXPECT_EQ(show(server.url(QStringLiteral("/a/1?v=1"))), true);
    EXPECT_EQ(show(server.url(QStringLiteral("/a/1?v=1"))), true);
    EXPECT_EQ(server.hits(QStringLiteral("/a/1")), 1);

    // A restart forgets the pictures in memory; the disk cache answers.
    AvatarLoader::resetForTesting();
    EXPECT_EQ(show(server.url(QStringLiteral("/a/1?v=1"))), true);
    EXPECT_EQ(server.hits(QStringLiteral("/a/1")), 1);
    EXPECT_TRUE(QDir(AppPathProvider::instance().rootDirectory()).exists(QLatin1String(AvatarLoader::kCacheDirName)));

    // A new version is a new address.
    EXPECT_EQ(show(server.url(QStringLiteral("/a/1?v=2"))), true);
    // Hits are counted by path without the query, so v=1 and v=2 add up to two under the same
    // path.
    EXPECT_EQ(server.hits(QStringLiteral("/a/1")), 2);
}

TEST_F(AvatarLoaderTest, AMissingPictureIsNotAskedForAgain) {
    EXPECT_EQ(show(server.url(QStringLiteral("/a/404?v=1"))), false);
    EXPECT_EQ(show(server.url(QStringLiteral("/a/404?v=1"))), false);
    // No route is set for this path. The second ring gets its answer from the remembered failure,
    // and the count stays at one.
    EXPECT_EQ(server.hits(QStringLiteral("/a/404")), 1);
}

TEST_F(AvatarLoaderTest, AddressesOutsideTheCloudServiceAreNeverFetched) {
    ImageServer other;
    // The other server has a proper picture at the same path, so a refusal can only come from the
    // address and not from a bad answer.
    other.route(QStringLiteral("/a/1"), ImageServer::Answer::ok("image/png", png(Qt::green)));
    const QString port = QString::number(QUrl(server.url(QString())).port());
    const QStringList refused = {
        other.url(QStringLiteral("/a/1")),                                   // another port
        QStringLiteral("http://localhost:%1/a/1").arg(port),                 // another host name
        QStringLiteral("https://127.0.0.1:%1/a/1").arg(port),                // another scheme
        QStringLiteral("http://user@127.0.0.1:%1/a/1").arg(port),            // credentials
        QStringLiteral("file:///etc/passwd"),
        QStringLiteral("ftp://127.0.0.1:%1/a/1").arg(port),
        QStringLiteral("not an address"),
    };
    for (const QString& url : refused) {
        SCOPED_TRACE(url.toStdString());
        EXPECT_FALSE(AvatarLoader::isAllowed(QUrl(url)));
        // The result has to be false and not empty: a refused address still reports the end of its
        // load.
        EXPECT_EQ(show(url), false);
    }
    EXPECT_EQ(other.hits(QStringLiteral("/a/1")), 0);
    EXPECT_EQ(server.hits(QStringLiteral("/a/1")), 0);
}

TEST_F(AvatarLoaderTest, AnAnswerOverTheCapIsCutWhileItArrives) {
    ImageServer::Answer endless;
    endless.contentType = "image/png";
    endless.endless = true;
    server.route(QStringLiteral("/a/endless"), endless);
    ImageServer::Answer big;
    big.contentType = "image/png";
    // One byte over the cap is the smallest answer that must be refused.
    big.streamed = AvatarLoader::kMaxBytes + 1;
    server.route(QStringLiteral("/a/big"), big);

    EXPECT_EQ(show(server.url(QStringLiteral("/a/endless"))), false);
    EXPECT_EQ(show(server.url(QStringLiteral("/a/big"))), false);
    // Cut early: far less than the whole answer went out.
    EXPECT_LT(server.bytesStreamed(), 4 * AvatarLoader::kMaxBytes);
}

TEST_F(AvatarLoaderTest, RingsOfAnySizeShareOnePicture) {
    AvatarRing small(30, nullptr);
    AvatarRing large(120, nullptr);
    QSignalSpy done(&large, &AvatarRing::loadFinished);
    small.setUrl(server.url(QStringLiteral("/a/2")));
    large.setUrl(server.url(QStringLiteral("/a/2")));
    // Only the large ring is waited for. The small one asked first for the same address, so its
    // picture must be there by then too.
    ASSERT_TRUE(done.wait(5000));
    EXPECT_FALSE(small.image().isNull());
    EXPECT_FALSE(large.image().isNull());
    EXPECT_EQ(server.hits(QStringLiteral("/a/2")), 1);
    // The picture covers the circle: square, whatever the original shape.
    EXPECT_EQ(large.image().width(), large.image().height());
    const QImage shot = large.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(60, 60)).blue(), 255);
}

}  // namespace
