/*
 * Checks what the card routes of the local API do with images in the HTML of a card's back. An
 * embedded image becomes a media file and a reference to it; one that cannot be downloaded stays
 * as a Markdown link, and the card is saved all the same. The tests post through the fixture's
 * running server, then read the card back from the database or look at hit counts, connections and
 * log messages. The log capture uses one shared list, so only one CapturedMessages may live at a
 * time.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QBuffer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QTcpServer>

#include "local_api_fixture.h"
#include "storage/media_service.h"
#include "support/image_server.h"

using test_support::await;

namespace {

class LocalApiIntakeTest : public LocalApiTest {
public:
    // The base opens the database and starts the server first; the media service then gets the
    // same profile id the base gave the database.
    void SetUp() override {
        LocalApiTest::SetUp();
        await(MediaService::instance().init(QStringLiteral("00000000")));
    }
    // Undoes SetUp in reverse: the media service is reset before the base stops the server and
    // closes the database.
    void TearDown() override {
        MediaService::instance().resetForTesting();
        LocalApiTest::TearDown();
    }
};

// A Qt message handler is a plain function pointer and can carry no state, so the lines live in a
// static list that it can reach.
QStringList& messages() {
    static QStringList lines;
    return lines;
}

// Does not pass the text on to the previous handler, so captured lines are not printed; the checks
// that use them print the list when they fail.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& text) { messages().append(text); }

// Collects what the program logs while it lives.
class CapturedMessages {
public:
    // Clearing comes before installing, so lines left by an earlier instance cannot satisfy a
    // later check.
    CapturedMessages() {
        messages().clear();
        m_previous = qInstallMessageHandler(captureMessage);
    }
    ~CapturedMessages() { qInstallMessageHandler(m_previous); }
    QStringList lines() const { return messages(); }

private:
    QtMessageHandler m_previous = nullptr;
};

// Addresses go in unescaped and must not contain a double quote. The leading paragraph gives the
// back some text besides the images.
QString images(const QStringList& addresses) {
    QString html = QStringLiteral("<p>x</p>");
    for (const QString& address : addresses) html += "<img src=\"" + address + "\">";
    return html;
}

QByteArray png() {
    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(QColor(200, 60, 40));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return out;
}

}  // namespace

TEST_F(LocalApiIntakeTest, NewCardStoresADataUriImageAsOneMediaReference) {
    const QByteArray picture = png();
    // Inside the raw string, \" is a JSON escape that reaches the server as written. Base64 has no
    // character that JSON would need escaped.
    const QByteArray body = R"({"front":"Flag","back":"<img src=\"data:image/png;base64,)" + picture.toBase64() +
                            R"(\" alt=\"flag\">"})";
    const test_support::HttpReply reply = send("POST", "/v1/cards/new", body);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_FALSE(reply.json().contains("warnings"));
    const auto card = await(DatabaseService::getCard(reply.json().value("id").toString()));
    ASSERT_TRUE(card);
    // The file is named after the MD5 of the decoded bytes and ends in .jpg even for this PNG; the
    // bytes themselves are stored unchanged, as the last check shows.
    const QString name = QString::fromLatin1(QCryptographicHash::hash(picture, QCryptographicHash::Md5).toHex()) + ".jpg";
    EXPECT_EQ(card->back().toStdString(), ("[media:image:" + name + "]").toStdString());
    QFile file(*await(MediaService::instance().getMediaDirectory()) + "/" + name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), picture);
}

// The program's own MCP stream never ends: an image pointing at it must not hold the card.
TEST_F(LocalApiIntakeTest, ImagePointingAtTheProgramItselfIsRefusedAtOnce) {
    const QString own = QStringLiteral("http://127.0.0.1:%1/mcp").arg(port);
    const QByteArray body = R"({"front":"Self","back":"<p>x</p><img src=\")" + own.toUtf8() + R"(\">"})";
    const test_support::HttpReply reply = send("POST", "/v1/cards/new", body);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.json().value("warnings").toArray(), QJsonArray{"Failed to download image: " + own});
    const auto card = await(DatabaseService::getCard(reply.json().value("id").toString()));
    ASSERT_TRUE(card);
    // The paragraph turns into plain text, and the image into a link with its original address on
    // the next line.
    EXPECT_EQ(card->back(), "x\n![](" + own + ")");
}

// Three images that never answer: the intake waits for them together and the save does not
// ask again, so the answer comes within one download budget (a client would otherwise give
// up and send the card again). An image that failed at once (404) is not asked for again
// by the save either.
TEST_F(LocalApiIntakeTest, FailedImagesAreAskedForOnceWithinOneBudget) {
    constexpr int kBudgetMs = 1500;
    // Only the time limit is shortened; the size limit keeps its normal value.
    MediaService::instance().setDownloadLimitsForTesting(std::chrono::milliseconds(kBudgetMs),
                                                         MediaService::kMaxDownloadBytes);
    const FlashCard existing({.front = "Old", .back = "old", .groupId = kDefaultGroupId});
    await(DatabaseService::addCard(existing));
    const struct {
        QStringList paths;
        bool stalled;
    } backs[] = {{{"/a.png", "/b.png", "/c.png"}, true}, {{"/gone.png"}, false}};
    for (const auto& b : backs) {
        for (const char* route : {"/v1/cards/new", "/v1/cards/batch", "/v1/cards/edit"}) {
            SCOPED_TRACE(std::string(route) + " " + b.paths.join(' ').toStdString());
            // A fresh server per round keeps hit counts apart, since the next route asks for the
            // same paths and must also read 1.
            ImageServer server;
            server.allowDownloads();
            ImageServer::Answer stall;
            stall.stall = true;
            QStringList addresses;
            for (const QString& path : b.paths) {
                // A path without a route, here /gone.png, is the one that fails at once.
                if (b.stalled) server.route(path, stall);
                addresses.append(server.url(path));
            }
            const QJsonObject card{{"front", "Failing"}, {"back", images(addresses)}};
            QJsonObject body = card;
            // Wrapping the route in QByteArray compares its text; two char pointers would be
            // compared by address.
            if (QByteArray(route) == "/v1/cards/batch") body = QJsonObject{{"cards", QJsonArray{card}}};
            if (QByteArray(route) == "/v1/cards/edit") body.insert("id", existing.id());

            QElapsedTimer elapsed;
            elapsed.start();
            const test_support::HttpReply reply = send("POST", route, QJsonDocument(body).toJson());
            EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
            // One after another they would take three budgets, and a second pass more.
            EXPECT_LT(elapsed.elapsed(), 2 * kBudgetMs);
            for (const QString& path : b.paths) EXPECT_EQ(server.hits(path), 1) << path.toStdString();
        }
        // Only the edit route touches this card. Its round's server is gone by now and had its own
        // port, so just the start of the link is checked.
        const auto stored = await(DatabaseService::getCard(existing.id()));
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->back().contains("![](http://127.0.0.1:")) << stored->back().toStdString();
    }
}

// An image at an address of this machine's network interfaces, or in a documentation range,
// is refused when its host is checked, before any connection.
TEST_F(LocalApiIntakeTest, ImagesAtThisMachineOrADocumentationRangeAreRefusedUnasked) {
    // Listens on all interfaces at a port the system picks, so a request to one of this machine's
    // own addresses would arrive here and be counted.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::Any));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = listener.nextPendingConnection()) {
            ++connections;
            socket->deleteLater();
        }
    });
    // Hides the fixture's port inside this test; send() still uses the member and reaches the API
    // server.
    const QString port = QString::number(listener.serverPort());
    QStringList hosts{"192.0.2.1", "[2001:db8::1]"};
    for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
        if (own.isLoopback() || own.isLinkLocal()) continue;
        // An IPv6 address needs brackets in a URL, or its colons would be taken for the port
        // separator.
        hosts.append(own.protocol() == QAbstractSocket::IPv6Protocol ? "[" + own.toString() + "]" : own.toString());
    }
    for (const QString& host : hosts) {
        SCOPED_TRACE(host.toStdString());
        const QString address = "http://" + host + ":" + port + "/x.png";
        CapturedMessages log;
        const test_support::HttpReply reply =
            send("POST", "/v1/cards/new", QJsonDocument(QJsonObject{{"front", "Here"}, {"back", images({address})}}).toJson());
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(reply.json().value("warnings").toArray(), QJsonArray{"Failed to download image: " + address});
        // QUrl::host() drops the brackets, so [2001:db8::1] is looked up in the log as
        // 2001:db8::1.
        const QStringList refusals = log.lines().filter("Download refused: host " + QUrl(address).host() + " is not public");
        // Once by the intake; the save finds the same refusal without connecting either.
        EXPECT_FALSE(refusals.isEmpty()) << log.lines().join('\n').toStdString();
        EXPECT_TRUE(log.lines().filter("Download failed").isEmpty()) << log.lines().join('\n').toStdString();
    }
    // This speaks for the machine's own addresses. The two documentation addresses would not lead
    // to this listener, so for them the log checks above are the evidence.
    EXPECT_EQ(connections, 0);
}
