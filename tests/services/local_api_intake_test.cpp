/*
 * Posts cards whose back contains an HTML image to the local API, then reads the stored card back
 * to see what became of the image. An embedded data URI must end up as a media file with a
 * reference to it, while an address of the program itself must stay a plain link and produce a
 * warning. The fixture starts the media service after the base set-up and resets it before the
 * base tear-down.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QBuffer>
#include <QJsonArray>

#include "local_api_fixture.h"
#include "services/media_service.h"

using test_support::await;

namespace {

class LocalApiIntakeTest : public LocalApiTest {
public:
    void SetUp() override {
        LocalApiTest::SetUp();
        await(MediaService::instance().init(QStringLiteral("00000000")));
    }
    void TearDown() override {
        MediaService::instance().resetForTesting();
        LocalApiTest::TearDown();
    }
};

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
    // Inside the raw strings the backslashes are kept, so they reach the server as JSON escapes
    // for the quotes of the HTML attributes.
    const QByteArray body = R"({"front":"Flag","back":"<img src=\"data:image/png;base64,)" + picture.toBase64() +
                            R"(\" alt=\"flag\">"})";
    const test_support::HttpReply reply = send("POST", "/v1/cards/new", body);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_FALSE(reply.json().contains("warnings"));
    const auto card = await(DatabaseService::getCard(reply.json().value("id").toString()));
    ASSERT_TRUE(card);
    // The expected name is the MD5 of the decoded bytes in hex plus .jpg, even though the picture
    // is a PNG; the bytes themselves must be stored unchanged.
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
    // The paragraph is reduced to its text, and the refused image remains as a Markdown link with
    // empty alt text.
    EXPECT_EQ(card->back(), "x\n![](" + own + ")");
}
