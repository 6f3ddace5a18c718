// A card with a picture and a sound made on one device (a sync_device process) reaches a second
// device (this process) through the fake cloud: the files byte for byte, and the card view shows
// the picture.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QtEndian>

#include <cmath>

#include "../sync/sync_devices_fixture.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "sync/sync_service.h"
#include "utils/api_client_factory.h"
#include "widgets/card_markdown_view.h"
#include "widgets/card_media_views.h"

using test_support::await;

namespace {

// Goes to the first device run as it stands and to the second with 1000 added, so the run that
// writes the card gets a later value than the run that stored its files.
constexpr qint64 kTen = 1'767'261'600'000;

// The devices' fixture, set up and torn down by hand inside a widget test.
class Devices : public SyncDevicesFixture {
public:
    using SyncDevicesFixture::a;
    using SyncDevicesFixture::cloud;
    using SyncDevicesFixture::device;
    using SyncDevicesFixture::SetUp;
    using SyncDevicesFixture::token;
    using SyncDevicesFixture::uid;
    // gtest leaves this method pure virtual. An empty body lets the fixture be created as an
    // ordinary member instead of being run as a test.
    void TestBody() override {}
};

QByteArray picture() {
    QImage image(240, 160, QImage::Format_RGB32);
    image.fill(QColor(250, 240, 200));
    QPainter painter(&image);
    painter.setBrush(QColor(40, 120, 220));
    painter.drawEllipse(QPoint(120, 80), 60, 60);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::black, 4));
    // The pen is 4 wide and centred on the outline, so the stroke spans 0 to 4 and 236 to 240
    // across, and 156 to 160 at the bottom: the frame lies just inside the picture.
    painter.drawRect(2, 2, 236, 156);
    // The painter must let go of the image before it is saved.
    painter.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return out;
}

// Half a second of a 440 Hz tone, 8 kHz mono 16-bit WAV.
QByteArray tone() {
    const int rate = 8000;
    // 8000 / 2 gives 4000 samples, and at two bytes each 8000 bytes of data.
    const int samples = rate / 2;
    QByteArray data(samples * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        // The peak of 8000 stays well inside the 16-bit range of 32767, so the cast cannot
        // overflow.
        const qint16 v = qint16(8000 * std::sin(2 * M_PI * 440 * i / rate));
        qToLittleEndian(v, data.data() + 2 * i);
    }
    QByteArray out("RIFF");
    const auto u32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    const auto u16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36. With 8000 bytes of sound the field holds 8036 and the whole
    // file is 8044 bytes.
    u32(36 + data.size());
    out += "WAVEfmt ";
    // Format chunk in order: length 16, PCM, one channel, 8000 samples a second, 16000 bytes a
    // second, 2 bytes a frame, 16 bits a sample. The comma operator keeps the calls in this order.
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out += "data";
    u32(data.size());
    return out + data;
}

QString md5(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()); }

class CardMediaTwoDevicesTest : public WidgetTest {
protected:
    // gtest calls this only for the outer fixture, so the inner one has to be started by hand.
    void SetUp() override {
        WidgetTest::SetUp();
        devices.SetUp();
    }
    void TearDown() override {
        WidgetTest::TearDown();
        // An assertion can end the test before the database is opened, hence the check before
        // closing.
        if (DatabaseService::isOpen()) await(DatabaseService::close());
        MediaService::instance().resetForTesting();
        AuthService::resetForTesting();
        // The services are process-wide, so the fake cloud's address is cleared to keep it from
        // later tests.
        ApiClientFactory::setBaseUrlForTesting({});
    }

    Devices devices;
};

}  // namespace

TEST_F(CardMediaTwoDevicesTest, PictureAndSoundReachTheOtherDevice) {
    const QByteArray image = picture();
    const QByteArray sound = tone();
    QTemporaryDir files;
    const QString imagePath = files.filePath(QStringLiteral("drawing.png"));
    const QString soundPath = files.filePath(QStringLiteral("tone.wav"));
    {
        // The inner scope closes both files, which flushes them before the other process reads
        // them by path.
        QFile out(imagePath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(image);
        QFile second(soundPath);
        ASSERT_TRUE(second.open(QIODevice::WriteOnly));
        second.write(sound);
    }
    // Device A stores both files as the editor does (the picture may be re-encoded), then
    // writes the card and syncs once.
    const QJsonObject stored =
        devices.device(devices.a.path(), kTen, {"save-image", imagePath, "save-audio", soundPath});
    // Maps each stored file name to the MD5 of its bytes.
    const QJsonObject onA = stored.value("media").toObject();
    ASSERT_EQ(onA.size(), 2) << QJsonDocument(stored).toJson().toStdString();
    const QString soundName = md5(sound) + QStringLiteral(".wav");
    ASSERT_TRUE(onA.contains(soundName));
    // The sound's name follows from its content, but a re-encoded picture has a hash unknown here.
    // With exactly two keys, the one that is not the sound is the picture.
    const QString imageName = onA.keys().first() == soundName ? onA.keys().last() : onA.keys().first();
    const QString front = QStringLiteral("A blue **circle**\n\n[media:image:") + imageName + u']';
    const QString back = QStringLiteral("Listen: [media:audio:") + soundName + u']';
    devices.device(devices.a.path(), kTen + 1000, {"add-card", "c", front, back, "Default", "sync"});
    EXPECT_EQ(md5(devices.cloud.mediaFile(devices.uid, imageName)), onA.value(imageName).toString());
    EXPECT_EQ(devices.cloud.mediaFile(devices.uid, soundName), sound);

    // Device B, this process, syncs once.
    const QString user = QString::number(devices.uid);
    ApiClientFactory::setBaseUrlForTesting(QUrl(devices.cloud.baseUrl()));
    AuthService::setSessionToken(devices.token);
    AuthService::setUser(user);
    await(DatabaseService::init(user));
    MediaService::instance().resetForTesting();
    await(MediaService::instance().init(user));
    EXPECT_TRUE(await(SyncService::instance().requestSync(SyncReason::manual), 60000));

    const QString dir = *await(MediaService::instance().getMediaDirectory());
    const auto bytesOf = [&dir](const QString& name) {
        QFile file(dir + u'/' + name);
        // A file that cannot be opened yields no bytes, so the comparisons below fail instead of
        // crashing.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    EXPECT_EQ(md5(bytesOf(imageName)), onA.value(imageName).toString());
    EXPECT_EQ(bytesOf(soundName), sound);
    // Hidden files count too, so a leftover partial download would make this more than two.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 2);

    std::optional<FlashCard> card;
    for (const FlashCard& c : DatabaseService::cardsCache()) {
        if (c.id() == QStringLiteral("c")) card = c;
    }
    ASSERT_TRUE(card);
    EXPECT_EQ(card->front(), front);

    // B's card view: the picture drawn, the sound's player present.
    window->resize(700, 560);
    // No explicit delete is needed: the layout gives both views to the page, and the window takes
    // the page.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* frontView = new CardMarkdownView(card->front(), std::nullopt, QStringLiteral("c_f"));
    auto* backView = new CardMarkdownView(card->back(), std::nullopt, QStringLiteral("c_b"));
    layout->addWidget(frontView);
    layout->addWidget(backView);
    layout->addStretch();
    window->setCentralWidget(page);
    page->show();
    // The picture loads asynchronously, so the event loop runs until exactly one image view has
    // its pixels, for at most ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto images = frontView->findChildren<CardImageView*>();
        return images.size() == 1 && images[0]->hasImage();
    }, 10000));
    EXPECT_EQ(backView->findChildren<LinuxAudioPlayer*>().size(), 1);
    QTest::qWait(200);
    saveScreenshot(window.get(), QStringLiteral("card_media_two_devices"));
}
