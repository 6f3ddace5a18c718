/*
 * Covers the media store: pictures and audio saved under a hash of their content, references in
 * card text resolved back to files, and web images replaced by local copies when a card is saved.
 * Inputs are built in memory, and downloads come from an ImageServer whose routes answer,
 * redirect, stall or never end. The usual path is to save, take the file name out of the returned
 * reference and compare it with what lies in the media directory. A failed download just leaves
 * the text unchanged, so the fixture captures Qt's messages and the tests tell the causes apart by
 * them.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTcpServer>

#include <sys/resource.h>

#include "models/flash_card.h"
#include "models/review_log.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/image_server.h"
#include "support/temp_home.h"
#include "utils/errors.h"

using test_support::await;

namespace {

// Works out the expected file name independently of the service: lower-case hex, as the stored
// names use.
QString md5(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// A format that cannot be written is reported as a failure here, but the bytes are still returned
// and the test goes on.
QByteArray encode(const QImage& image, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return out;
}

// One flat colour compresses to very little, so even a 4000 x 3000 picture can test the limit on
// pixels without reaching the one on bytes.
QByteArray solidPng(int width, int height, QColor color = QColor(40, 120, 200)) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return encode(image, "png");
}

// Random pixels do not compress: a 1000 x 1000 picture makes a PNG of about 3 MB.
QByteArray noisePng(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    // The fixed seed gives the same pixels, and so the same file size, on every run.
    QRandomGenerator random(42);
    for (int y = 0; y < height; ++y) {
        // Each row is fetched through scanLine() and filled as 32-bit pixels. The top byte is set
        // to 0xff, which Format_RGB32 expects in its unused part.
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return encode(image, "png");
}

// The checksum that PNG chunks carry, worked out bit by bit. The register starts with all bits set
// and is inverted at the end.
quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xffffffffu;
    for (const char ch : bytes) {
        // Without the cast a byte from 0x80 up could be sign-extended where char is signed, and
        // would change the upper 24 bits too.
        crc ^= static_cast<quint8>(ch);
        // 0u - (crc & 1u) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is applied only to bits that are set, with no branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray bigEndian32(quint32 value) {
    QByteArray out(4, '\0');
    // The shifts run 24, 16, 8, 0, so the highest byte comes first: 258 becomes 00 00 01 02.
    for (int i = 0; i < 4; ++i) out[i] = char((value >> (24 - 8 * i)) & 0xff);
    return out;
}

// The PNG grown to exactly `size` bytes by a private ancillary chunk before IEND.
QByteArray paddedPng(const QByteArray& png, qint64 size) {
    // A chunk costs 12 bytes besides its data: length, type and checksum, four bytes each. To grow
    // 1000 bytes to 5000 the data takes 3988, as 1000 + 12 + 3988 = 5000. The wanted size must be
    // at least 12 bytes above the original.
    const qint64 dataLength = size - png.size() - 12;
    EXPECT_GE(dataLength, 0);
    // The case of the letters carries meaning in PNG: a small first letter marks a chunk that
    // decoders may skip, a small second one a private type.
    const QByteArray typeAndData = QByteArray("quIb") + QByteArray(dataLength, 'x');
    // The length counts the data alone, while the checksum covers type and data but not the
    // length.
    const QByteArray chunk = bigEndian32(quint32(dataLength)) + typeAndData + bigEndian32(crc32(typeAndData));
    QByteArray out = png;
    // IEND has no data, so it is exactly the last 12 bytes. The new chunk goes in front of it
    // because IEND has to stay last.
    out.insert(png.size() - 12, chunk);
    return out;
}

// A JPEG stored 3000 x 1000 (left half red, right half blue) whose EXIF orientation 6 says
// "turn 90 degrees clockwise to show": shown upright it is 1000 x 3000, red on top.
QByteArray sidewaysJpeg() {
    QImage image(3000, 1000, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < 1500; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
    QByteArray jpeg = encode(image, "jpeg");
    // The lengths are given with the literals because they contain zero bytes, at which a plain C
    // string would end.
    QByteArray tiff("MM\0\x2a\0\0\0\x08", 8);
    tiff += QByteArray("\0\x01", 2);                               // one IFD entry
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12);  // Orientation, SHORT, 1, 6
    tiff += QByteArray(4, '\0');                                    // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray app1("\xff\xe1", 2);
    // The segment length includes its own two bytes but not the marker, high byte first. The
    // payload is 6 + 8 + 2 + 12 + 4 = 32 bytes, so 34 is written, as 00 22.
    const int length = payload.size() + 2;
    app1 += char(length >> 8);
    app1 += char(length & 0xff);
    app1 += payload;
    // Position 2 is directly behind the two-byte marker that opens each JPEG, where readers look
    // for EXIF data.
    jpeg.insert(2, app1);
    return jpeg;
}

// The list is static because a Qt message handler is a plain function pointer and cannot carry a
// fixture with it. The function-local static is created on first use.
QStringList& capturedLog() {
    static QStringList lines;
    return lines;
}

// Messages are only collected and no longer printed, so checks on the log add the collected lines
// to their failure text.
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message) { capturedLog().append(message); }

class MediaServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list outlives the single test, so lines from the test before have to go first.
        capturedLog().clear();
        m_previousHandler = qInstallMessageHandler(captureMessages);
    }
    // Puts the earlier handler back, otherwise messages from later tests would go on being
    // collected instead of shown.
    void TearDown() override { qInstallMessageHandler(m_previousHandler); }

    MediaService& media() { return MediaService::instance(); }
    // Asked afresh on each call, because the directory changes with the uid. Dereferencing the
    // result relies on a profile whose directory can be found.
    QString mediaDir() { return *await(media().getMediaDirectory()); }
    // Hidden and system entries are listed too, so a temporary file left behind by a save would
    // show up in the counts.
    QStringList files() { return QDir(mediaDir()).entryList(QDir::Files | QDir::Hidden | QDir::System); }
    QByteArray fileBytes(const QString& name) {
        QFile file(mediaDir() + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return file.readAll();
    }
    // Looks for the part in every line collected since the last clear; tests with several cases
    // clear the list for each one.
    bool logged(const QString& part) const {
        return std::any_of(capturedLog().begin(), capturedLog().end(),
                           [&](const QString& line) { return line.contains(part); });
    }

    TempHome home;
    QtMessageHandler m_previousHandler = nullptr;
};

}  // namespace

TEST(MediaReferences, FileNameFromRefAndExtraction) {
    const struct {
        // The whole string has to be one reference, so text before or after it gives no name. The
        // kind, image or audio, is accepted but not returned. Slashes directly after "media:" stay
        // in the name, yet a separator further on rejects it: "/a.jpg" passes, "/etc/passwd" does
        // not.
        const char* ref;
        std::optional<QString> name;
    } cases[] = {
        {"[media:image:a.jpg]", "a.jpg"},
        {"[media:audio:a.jpg]", "a.jpg"},
        {"[media:a.jpg]", "a.jpg"},
        {"media:a.jpg", "a.jpg"},
        {"media://a.jpg", "//a.jpg"},
        {"media:/a.jpg", "/a.jpg"},
        {"media/a.jpg", std::nullopt},
        {"[media:]", std::nullopt},
        {"[media:image:a.jpg] tail", std::nullopt},
        {"x media:a.jpg", std::nullopt},
        // Names that would leave the media directory.
        {"media:../quibbet.json", std::nullopt},
        {"[media:image:../quibbet.json]", std::nullopt},
        {"[media:../../x]", std::nullopt},
        {"media:..", std::nullopt},
        {"media:.", std::nullopt},
        {"media:", std::nullopt},
        {"media:/etc/passwd", std::nullopt},
        {"media:a/b.jpg", std::nullopt},
        {"[media:audio:a\\b.mp3]", std::nullopt},
        {"media:///", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MediaService::fileNameFromRef(QString::fromUtf8(c.ref)), c.name) << c.ref;
    }
    // Tested apart from the table because its C strings would end at the zero character.
    EXPECT_EQ(MediaService::fileNameFromRef(QStringLiteral("media:a") + QChar(0) + "b"), std::nullopt);

    // In running text a bare reference ends at a closing bracket, a closing parenthesis or white
    // space, none of which belong to it.
    EXPECT_EQ(MediaService::extractMediaReferences("x [media:image:a.jpg] y media:b.png) z"),
              QStringList({"[media:image:a.jpg]", "media:b.png"}));
    // Extraction takes more than fileNameFromRef() does: "media/f.png" is found here, while the
    // slash form gives no name above.
    EXPECT_EQ(MediaService::extractMediaReferences("[media:c.mp3] media//d.png media:/e.png]media/f.png\tend"),
              QStringList({"[media:c.mp3]", "media//d.png", "media:/e.png", "media/f.png"}));
    EXPECT_TRUE(MediaService::extractMediaReferences("nothing here, not even [media]").isEmpty());

    // Leading slashes kept in the name are dropped when the path is built, so the file is still
    // looked for directly in the media directory.
    EXPECT_EQ(MediaService::mediaFilePath("/m", "//a.jpg"), QString("/m/a.jpg"));
    EXPECT_EQ(MediaService::mediaFilePath("/m", ".."), std::nullopt);
}

TEST_F(MediaServiceTest, SaveImageKeepsShrinksOrStoresAsGiven) {
    const QByteArray smallPng = solidPng(1000, 800);
    // Small in pixels but above the limit in bytes, so only its size can cause the re-encoding.
    const QByteArray bigPng = noisePng(1000, 1000);
    ASSERT_GT(bigPng.size(), MediaService::kCompressThresholdBytes);
    // Exactly at the pixel limit, so padding it tests the byte limit alone: 2097151 bytes are kept
    // as they are, 2097152 are re-encoded.
    const QByteArray edgePng = solidPng(2560, 2560);
    const QByteArray notAnImage("definitely not a picture");

    // The longer side is brought down to 2560 and the other follows: 4000 x 3000 gives 2560 x
    // 1920. For 2561 x 2560 the height is 2560 * 2560 / 2561, just above 2559, and 2559 is
    // expected. For bytes that are no picture the extension is cleaned: "PNG!" becomes ".png" and
    // an empty one ".bin".
    const struct {
        const char* what;
        QByteArray bytes;
        QString extension;
        bool keptAsIs;
        QSize size;              // of the stored JPEG when re-encoded
        // Also selects the check: when it is set, the input must be stored untouched and the JPEG
        // checks are skipped.
        QString originalSuffix;  // stored under md5(bytes) + this when not decodable
    } cases[] = {
        {"small PNG", smallPng, "png", true, {}, {}},
        {"PNG over 2 MiB", bigPng, "png", false, {1000, 1000}, {}},
        {"wide", solidPng(4000, 3000), "png", false, {2560, 1920}, {}},
        {"tall", solidPng(3000, 4000), "png", false, {1920, 2560}, {}},
        {"square", solidPng(3000, 3000), "png", false, {2560, 2560}, {}},
        {"one pixel too wide", solidPng(2561, 2560), "png", false, {2560, 2559}, {}},
        {"one byte below 2 MiB at 2560 px", paddedPng(edgePng, 2097151), "png", true, {}, {}},
        {"exactly 2 MiB at 2560 px", paddedPng(edgePng, 2097152), "png", false, {2560, 2560}, {}},
        {"not an image, PNG!", notAnImage, "PNG!", false, {}, ".png"},
        {"not an image, no extension", notAnImage + "2", "", false, {}, ".bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<QString> ref = await(media().saveImage(c.bytes, c.extension));
        ASSERT_TRUE(ref);
        ASSERT_TRUE(ref->startsWith("[media:image:") && ref->endsWith("]")) << ref->toStdString();
        // "[media:image:" has 13 characters; chopped(1) takes off the closing bracket.
        const QString name = ref->mid(13).chopped(1);
        const QByteArray stored = fileBytes(name);
        if (!c.originalSuffix.isEmpty()) {
            EXPECT_EQ(name, md5(c.bytes) + c.originalSuffix);
            EXPECT_EQ(stored, c.bytes);
            continue;
        }
        // The name is the hash of what was stored, not of what was passed in, and it ends in .jpg
        // even for a PNG kept as it is.
        EXPECT_EQ(name, md5(stored) + ".jpg");
        if (c.keptAsIs) {
            EXPECT_EQ(stored, c.bytes);
        } else {
            QBuffer buffer;
            buffer.setData(stored);
            QImageReader reader(&buffer);
            // The reader is given no file name or format, so this tells what the bytes themselves
            // are.
            EXPECT_EQ(reader.format(), "jpeg");
            EXPECT_EQ(reader.size(), c.size);
        }
    }

    const int before = files().size();
    // Empty input gives no reference and must leave no empty file behind.
    EXPECT_EQ(await(media().saveImage(QByteArray(), "png")), std::nullopt);
    EXPECT_EQ(files().size(), before);
}

TEST_F(MediaServiceTest, IdenticalImagesQueuedTogetherGiveOneFile) {
    // At 3000 pixels the picture is too wide and has to be re-encoded, so both saves do the full
    // work.
    const QByteArray picture = solidPng(3000, 200);
    // Both saves are started before either is awaited, so the second one is queued while the first
    // may still be running.
    auto first = media().saveImage(picture, "png");
    auto second = media().saveImage(picture, "png");
    const std::optional<QString> a = await(std::move(first));
    const std::optional<QString> b = await(std::move(second));
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(files().size(), 1);

    // The directory is made again when something removed it after it was first used.
    ASSERT_TRUE(QDir(mediaDir()).removeRecursively());
    // The same reference as before also shows that re-encoding the same input gives the same
    // bytes, since the name is their hash.
    EXPECT_EQ(await(media().saveImage(picture, "png")), a);
    EXPECT_EQ(files().size(), 1);
}

TEST_F(MediaServiceTest, SaveAudioSizeLimits) {
    const struct {
        qint64 size;
        // The limit is inclusive: exactly kMaxAudioBytes is stored and one byte more is refused,
        // as is empty input.
        bool stored;
    } cases[] = {{0, false}, {1, true}, {MediaService::kMaxAudioBytes, true}, {MediaService::kMaxAudioBytes + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray bytes(c.size, 'a');
        // The extension comes with a dot and in capitals; the stored name has a single dot and
        // small letters.
        const std::optional<QString> ref = await(media().saveAudio(bytes, ".MP3"));
        if (!c.stored) {
            EXPECT_EQ(ref, std::nullopt);
            continue;
        }
        const QString name = md5(bytes) + ".mp3";
        EXPECT_EQ(ref, "[media:audio:" + name + "]");
        EXPECT_EQ(fileBytes(name).size(), c.size);
    }
    // Only the two accepted sizes may have left a file, so a refused save wrote nothing.
    EXPECT_EQ(files().size(), 2);
}

TEST_F(MediaServiceTest, PhotosComeOutUpright) {
    const std::optional<QString> ref = await(media().saveImage(sidewaysJpeg(), "jpg"));
    ASSERT_TRUE(ref);
    const std::optional<MediaImageSource> source = await(media().resolveMediaImageProvider(*ref));
    ASSERT_TRUE(source);
    const QImage stored = source->read();
    // Upright the photo is 1000 x 3000. With the height brought to 2560 the width is 1000 * 2560 /
    // 3000 = 853.3, so 853.
    ASSERT_EQ(stored.size(), QSize(853, 2560));
    // Samples the middle column 100 pixels from the top and, below, 100 from the bottom, well away
    // from the edge between the colours. The bounds are wide because JPEG does not keep colours
    // exactly.
    EXPECT_GT(qRed(stored.pixel(426, 100)), 200);
    EXPECT_LT(qBlue(stored.pixel(426, 100)), 60);
    EXPECT_GT(qBlue(stored.pixel(426, 2460)), 200);
    EXPECT_LT(qRed(stored.pixel(426, 2460)), 60);

    // A 600 x 300 picture must come out as a 256 x 256 square, whatever its own proportions.
    const std::optional<QByteArray> avatar = MediaService::processAvatar(solidPng(600, 300));
    ASSERT_TRUE(avatar);
    const QImage square = QImage::fromData(*avatar, "jpeg");
    EXPECT_EQ(square.size(), QSize(256, 256));
    // Bytes that are no known picture format give no value, unlike a damaged picture, which
    // throws.
    EXPECT_EQ(MediaService::processAvatar("plain text"), std::nullopt);
    // A PNG signature followed by rubbish is recognised but cannot be decoded.
    EXPECT_THROW(MediaService::processAvatar(solidPng(10, 10).left(40)), ArgumentError);
    // Only the photo saved at the start is there: processAvatar() returns its bytes and stores
    // nothing.
    EXPECT_TRUE(files().size() == 1);
}

TEST_F(MediaServiceTest, ReferencesResolveOnlyInsideTheMediaDirectory) {
    const QString dir = mediaDir();
    // Opening for writing is enough to create the empty file; the temporary QFile closes it at
    // once.
    QFile(dir + "/a.jpg").open(QIODevice::WriteOnly);
    const QString config = await(AppPathProvider::instance().getProfileConfigFile("00000000"));
    // The file has to exist, otherwise "../quibbet.json" could fail just because nothing is there
    // and the test would prove nothing.
    ASSERT_TRUE(QFile::exists(config));

    const struct {
        const char* ref;
        bool found;
    } cases[] = {
        {"[media:image:a.jpg]", true}, {"[media:audio:a.jpg]", true}, {"[media:a.jpg]", true},
        {"media:a.jpg", true},         {"media://a.jpg", true},       {"media:/a.jpg", true},
        {"media/a.jpg", false},        {"a.jpg", false},              {"media:b.jpg", false},
        {"media:../quibbet.json", false}, {"[media:image:../quibbet.json]", false},
        {"media:/../quibbet.json", false}, {"media:..", false},       {"media:" , false},
        {"[media:..\\quibbet.json]", false}, {"media:/etc/hostname", false},
    };
    for (const auto& c : cases) {
        const std::optional<QString> file = await(media().resolveLocalFile(c.ref));
        EXPECT_EQ(file.has_value(), c.found) << c.ref;
        if (file) EXPECT_EQ(*file, dir + "/a.jpg") << c.ref;
    }
    EXPECT_EQ(await(media().resolveMediaImageProvider("media:../quibbet.json")), std::nullopt);

    // Media files are regular files of the directory: a link out of it leads nowhere.
    const QString outside = home.path() + "/secret.txt";
    QFile(outside).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(outside, dir + "/link.jpg"));
    // This link stays inside the directory and is refused all the same, so being a link is enough,
    // wherever it leads.
    ASSERT_TRUE(QFile::link(dir + "/a.jpg", dir + "/inner.jpg"));
    EXPECT_EQ(await(media().resolveLocalFile("[media:image:link.jpg]")), std::nullopt);
    EXPECT_EQ(await(media().resolveLocalFile("media:inner.jpg")), std::nullopt);

    // A missing file is looked for again; a lookup made before the file existed is not kept.
    QFile(dir + "/b.jpg").open(QIODevice::WriteOnly);
    EXPECT_EQ(await(media().resolveLocalFile("media:b.jpg")), dir + "/b.jpg");
}

TEST_F(MediaServiceTest, InitWithAnotherUidLooksInTheNewProfile) {
    await(media().init("00000000"));
    const QString guestDir = mediaDir();
    QFile(guestDir + "/a.jpg").open(QIODevice::WriteOnly);
    // Resolves the reference once in the guest profile, so a cached path would be there to be
    // wrongly reused after the switch.
    EXPECT_EQ(await(media().resolveLocalFile("[media:image:a.jpg]")), guestDir + "/a.jpg");

    await(media().init("12345"));
    const QString userDir = mediaDir();
    ASSERT_NE(userDir, guestDir);
    EXPECT_TRUE(userDir.endsWith("/12345/media"));
    // The text of the reference is the same, but the new profile has no such file. A guest path
    // here would show one profile's media in another.
    EXPECT_EQ(await(media().resolveLocalFile("[media:image:a.jpg]")), std::nullopt);
    QFile(userDir + "/a.jpg").open(QIODevice::WriteOnly);
    EXPECT_EQ(await(media().resolveLocalFile("[media:image:a.jpg]")), userDir + "/a.jpg");

    // Same uid: the cache stays; clearMediaDirCache forgets it all the same.
    await(media().init("12345"));
    EXPECT_EQ(await(media().resolveLocalFile("media:a.jpg")), userDir + "/a.jpg");
    media().clearMediaDirCache();
    EXPECT_EQ(await(media().resolveLocalFile("media:a.jpg")), userDir + "/a.jpg");
}

TEST_F(MediaServiceTest, WebImagesAreReplacedByLocalCopies) {
    using Answer = ImageServer::Answer;
    ImageServer server;
    server.allowDownloads();
    const QByteArray png = solidPng(20, 10);
    server.route("/img.png", Answer::ok("image/png", png));
    // Each address /rN leads to /r(N-1), so reaching the picture at /r0 from /rN takes N
    // redirects.
    for (int i = 1; i <= 6; ++i) {
        server.route(QStringLiteral("/r%1").arg(i), Answer::redirect("/r" + QByteArray::number(i - 1)));
    }
    server.route("/r0", Answer::ok("image/png", png));

    // The picture is small enough to be kept as served, so the hash of the served bytes gives the
    // name.
    const QString ref = "[media:image:" + md5(png) + ".jpg]";
    const QString text = "front ![a cat](" + server.url("/img.png") + ") and ![gone](" + server.url("/missing.png") +
                         ") end";
    // The whole Markdown image, alt text included, gives way to the reference, while the one that
    // could not be loaded stays word for word.
    const QString expected = "front " + ref + " and ![gone](" + server.url("/missing.png") + ") end";
    EXPECT_EQ(await(MediaService::downloadMarkdownImages(text)), expected);
    EXPECT_EQ(await(MediaService::downloadMarkdownImages(text)), expected);
    // The second pass downloads again, as two hits show, but equal content gives the same name and
    // so still one file.
    EXPECT_EQ(server.hits("/img.png"), 2);
    EXPECT_EQ(files(), QStringList{md5(png) + ".jpg"});
    EXPECT_EQ(fileBytes(md5(png) + ".jpg"), png);
    // A 404 is no failure worth a line.
    EXPECT_FALSE(logged("Download failed"));

    // Up to five redirects are followed.
    EXPECT_EQ(await(MediaService::downloadMarkdownImages("![](" + server.url("/r5") + ")")), ref);

}

TEST_F(MediaServiceTest, OnlyRasterPicturesAreTakenFromTheWeb) {
    using Answer = ImageServer::Answer;
    ImageServer server;
    server.allowDownloads();
    // A drawing that pulls a picture of this machine in by its path.
    const QString secret = home.path() + "/secret.png";
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The picture is real and readable, so a renderer that followed the link in the drawing would
    // have something to include.
    file.write(solidPng(64, 64, Qt::red));
    file.close();
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='64' "
                           "height='64'><image width='64' height='64' xlink:href='" + secret.toUtf8() + "'/></svg>";
    // The drawing is served once under a false type and a .png address and once under its true
    // type. Both must be refused, so the bytes decide and not the label.
    server.route("/logo.png", Answer::ok("image/png", svg));
    server.route("/logo", Answer::ok("image/svg+xml; charset=utf-8", svg));
    server.route("/page.png", Answer::ok("text/html", "<html><body>not a picture</body></html>"));
    // No content type and a capital extension: neither the address nor a missing type lets the
    // content pass.
    server.route("/file.GIF", Answer::ok({}, "gif-ish"));
    for (const char* path : {"/logo.png", "/logo", "/page.png", "/file.GIF"}) {
        SCOPED_TRACE(path);
        capturedLog().clear();
        const QString text = "a ![x](" + server.url(path) + ") b";
        EXPECT_EQ(await(MediaService::downloadMarkdownImages(text)), text);
        EXPECT_TRUE(logged("Download failed: not a PNG, JPEG, GIF, WebP or BMP image"));
    }
    EXPECT_TRUE(files().isEmpty());

    // The raster formats pass, whatever the address or content type says.
    const QImage picture = QImage::fromData(solidPng(6, 4));
    // Qt writes no GIF: a 1 x 1 one by hand.
    const QByteArray gif("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02"
                         "D\x01\0;",
                         43);
    for (const auto& [format, bytes] : {std::pair{"png", encode(picture, "png")}, std::pair{"jpeg", encode(picture, "jpeg")},
                                        std::pair{"gif", gif}, std::pair{"bmp", encode(picture, "bmp")}}) {
        SCOPED_TRACE(format);
        EXPECT_TRUE(MediaService::isWebRasterImage(bytes));
        // The route is set anew for each format, so the same address gives other bytes each time.
        server.route("/pic", Answer::ok("application/octet-stream", bytes));
        // The expected name is the hash of the served bytes, so small pictures are kept unchanged
        // in each of these formats.
        EXPECT_EQ(await(media().downloadAndLocalize(server.url("/pic"))), "[media:image:" + md5(bytes) + ".jpg]");
    }
    EXPECT_FALSE(MediaService::isWebRasterImage(svg));
    EXPECT_FALSE(MediaService::isWebRasterImage(QByteArray()));
    EXPECT_FALSE(MediaService::isWebRasterImage(encode(picture, "png").left(30)));  // cut short: no size to read
}

TEST_F(MediaServiceTest, FailedDownloadsLeaveTheTextAlone) {
    using Answer = ImageServer::Answer;
    ImageServer server;
    server.allowDownloads();
    // The limits are 300 milliseconds and 1000 bytes, small enough for each case below to reach
    // one of them quickly.
    media().setDownloadLimitsForTesting(std::chrono::milliseconds(300), 1000);
    Answer stall;
    stall.stall = true;
    Answer flood = Answer::ok("image/png", QByteArray(5000, 'x'));
    // The connection stays open after the 5000 bytes, so the client must stop by itself at its
    // limit and cannot wait for the end.
    flood.holdOpen = true;
    Answer huge = Answer::ok("image/png", QByteArray(10, 'x'));
    huge.holdOpen = true;
    // Only 10 bytes are sent but a billion are announced. The size message expected below shows
    // that the announced length is enough for refusal; waiting for the rest would end in the time
    // message.
    huge.declaredLength = 1'000'000'000;
    server.route("/stall.png", stall);
    server.route("/flood.png", flood);
    server.route("/huge.png", huge);
    // Starting at /r6 takes six redirects, one more than are followed.
    for (int i = 1; i <= 6; ++i) {
        server.route(QStringLiteral("/r%1").arg(i), Answer::redirect("/r" + QByteArray::number(i - 1)));
    }
    server.route("/r0", Answer::ok("image/png", solidPng(4, 4)));
    // A redirect must not lead from the web to a file of this machine.
    server.route("/to-file", Answer::redirect("file:///etc/hostname"));

    // Listening for a moment yields a free port, and closing it leaves an address where the
    // connection is refused. The port is read before close(), as it is not available afterwards.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1/x.png").arg(closed.serverPort());
    server.allowDownloads({closed.serverPort()});
    closed.close();

    const struct {
        QString address;
        // Null means that no "Download failed" line may appear, as for a 404 or a relative
        // address.
        const char* logLine;  // part of the expected diagnostic line, if any
    } cases[] = {
        {server.url("/missing.png"), nullptr},
        {unreachable, "Download failed"},
        {"pic.png", nullptr},
        {"media:a.jpg", "Download failed: unsupported scheme media"},
        {"data:image/png;base64,iVBORw0KGgo=", "Download failed: unsupported scheme data"},
        {"ftp://127.0.0.1/x.png", "Download failed: unsupported scheme ftp"},
        {"http://", "Download refused"},
        {server.url("/stall.png"), "no complete answer within"},  // the rest of the save's budget
        {server.url("/flood.png"), "larger than 1000 bytes"},
        {server.url("/huge.png"), "larger than 1000 bytes"},
        {server.url("/r6"), "Download failed"},
        {server.url("/to-file"), "Download failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        capturedLog().clear();
        const QString text = "a ![x](" + c.address + ") b";
        // Whatever the cause, the text comes back unchanged, so a failed download never costs the
        // user any of it.
        EXPECT_EQ(await(MediaService::downloadMarkdownImages(text)), text);
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine)) << capturedLog().join('\n').toStdString();
        } else {
            EXPECT_FALSE(logged("Download failed"));
        }
    }
    // None of the broken answers may leave a partial file behind.
    EXPECT_TRUE(files().isEmpty());
    EXPECT_EQ(await(MediaService::downloadMarkdownImages("")), "");
    EXPECT_EQ(await(MediaService::downloadMarkdownImages("no images ![here]")), "no images ![here]");
}

TEST_F(MediaServiceTest, CardsAreStoredWithLocalCopiesOfTheirWebImages) {
    using Answer = ImageServer::Answer;
    ImageServer server;
    server.allowDownloads();
    const QByteArray png = solidPng(12, 8);
    server.route("/front.png", Answer::ok("image/png", png));
    await(DatabaseService::init(AppPathProvider::kGuestUid));
    await(media().init(AppPathProvider::kGuestUid));

    const QString ref = "[media:image:" + md5(png) + ".jpg]";
    await(DatabaseService::addCard(FlashCard({.id = QString("web"),
                                              .front = "A cat ![cat](" + server.url("/front.png") + ")",
                                              .back = "![gone](" + server.url("/missing.png") + ")",
                                              .groupId = kDefaultGroupId})));
    // Closing and opening again makes the card come from the database, so the reference must have
    // been saved and not just cached.
    await(DatabaseService::close());
    await(DatabaseService::init(AppPathProvider::kGuestUid));
    const auto card = await(DatabaseService::getCard("web"));
    await(DatabaseService::close());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->front(), "A cat " + ref);
    // The image that could not be loaded keeps its web address in the stored card, while the other
    // side is already converted.
    EXPECT_EQ(card->back(), "![gone](" + server.url("/missing.png") + ")");
    EXPECT_EQ(fileBytes(md5(png) + ".jpg"), png);
}

// However many web images a card names and however long each stalls, its save waits for one
// budget in all: once it is used up the remaining images are not even asked for.
TEST_F(MediaServiceTest, StalledImagesOfOneSaveShareOneBudget) {
    using Answer = ImageServer::Answer;
    ImageServer server;
    server.allowDownloads();
    Answer stall;
    stall.stall = true;
    for (const char* path : {"/s1.png", "/s2.png", "/s3.png", "/s4.png"}) server.route(path, stall);
    // Only the time is made short; the byte limit keeps its normal value so that it cannot end a
    // download first.
    media().setDownloadLimitsForTesting(std::chrono::milliseconds(300), MediaService::kMaxDownloadBytes);
    await(DatabaseService::init(AppPathProvider::kGuestUid));
    await(media().init(AppPathProvider::kGuestUid));

    const QString front = "t ![a](" + server.url("/s1.png") + ") ![b](" + server.url("/s2.png") + ") ![c](" +
                          server.url("/s3.png") + ")";
    const QString back = "![d](" + server.url("/s4.png") + ")";
    await(DatabaseService::addCard(FlashCard({.id = QString("slow"), .front = front, .back = back,
                                              .groupId = kDefaultGroupId})));
    const auto card = await(DatabaseService::getCard("slow"));
    await(DatabaseService::close());
    ASSERT_TRUE(card);
    // The save itself succeeds with the original text, since a slow server must not keep a card
    // from being stored.
    EXPECT_EQ(card->front(), front);
    EXPECT_EQ(card->back(), back);
    EXPECT_EQ(server.hits("/s1.png"), 1);
    // The first image uses up all 300 milliseconds. The back is counted with the front, so a card
    // has one budget and not one per side.
    EXPECT_EQ(server.hits("/s2.png") + server.hits("/s3.png") + server.hits("/s4.png"), 0);
    EXPECT_TRUE(logged("time for this save's images is used up"));
}

// A card whose web image is still downloading when the profile changes belongs to the profile
// it was saved in: it lands in neither, and the save fails.
TEST_F(MediaServiceTest, CardSavedAcrossAProfileSwitchLandsNowhere) {
    using Answer = ImageServer::Answer;
    ImageServer server;
    server.allowDownloads();
    Answer stall;
    stall.stall = true;
    server.route("/held.png", stall);
    // Half a second of stalling keeps the three saves below in their downloads while the profile
    // is switched.
    media().setDownloadLimitsForTesting(std::chrono::milliseconds(500), MediaService::kMaxDownloadBytes);
    await(DatabaseService::init(AppPathProvider::kGuestUid));
    await(media().init(AppPathProvider::kGuestUid));
    const FlashCard existing = FlashCard({.id = QString("kept"), .front = "old", .back = "b", .groupId = kDefaultGroupId});
    // Stored without a web image, so it is complete in the guest profile before the switch.
    await(DatabaseService::addCard(existing));

    const QString image = " ![x](" + server.url("/held.png") + ")";
    // An added card, an update and a review outcome are started without being awaited, one for
    // each way a card with web images can be written here.
    auto added = DatabaseService::addCard(
        FlashCard({.id = QString("new"), .front = "f" + image, .back = "b", .groupId = kDefaultGroupId}));
    auto updated = DatabaseService::updateCard(existing.copyWith({.front = "changed" + image}));
    auto rated = DatabaseService::storeReviewOutcome(
        existing.copyWith({.front = "old" + image, .reps = 1}),
        ReviewLog({.cardId = QString("kept"), .rating = 2, .reviewedAt = 1, .intervalBefore = 0, .intervalAfter = 1,
                   .duration = 3, .isNewCard = true}));
    // The switch happens while the saves wait for their image; the results are collected only
    // afterwards.
    await(DatabaseService::close());
    await(DatabaseService::init("42"));
    EXPECT_THROW(await(std::move(added)), StateError);
    EXPECT_THROW(await(std::move(updated)), StateError);
    EXPECT_THROW(await(std::move(rated)), StateError);
    EXPECT_TRUE(await(DatabaseService::getAllCards()).isEmpty());
    // A review writes a log besides the card. Neither may appear in the new profile, and the check
    // further down wants none in the guest profile either.
    EXPECT_TRUE(await(DatabaseService::getAllLogs()).isEmpty());
    await(DatabaseService::init(AppPathProvider::kGuestUid));
    const QList<FlashCard> guestCards = await(DatabaseService::getAllCards());
    ASSERT_EQ(guestCards.size(), 1);
    // The existing card must be unchanged after the refused update and review: old text and no
    // repetition counted.
    EXPECT_EQ(guestCards.first().front(), "old");
    EXPECT_EQ(guestCards.first().reps(), 0);
    EXPECT_TRUE(await(DatabaseService::getAllLogs()).isEmpty());
    await(DatabaseService::close());
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The two conditions are nested because a preprocessor without __has_feature could not parse its
// call, even behind a defined() in the same line.
#define MEDIA_TEST_ASAN 1
#endif
#endif
#ifdef MEDIA_TEST_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// An endless answer is cut at the cap while it streams in, never held several times over.
TEST_F(MediaServiceTest, EndlessDownloadIsCutWithoutHoldingItAll) {
    using Answer = ImageServer::Answer;
    ImageServer server;
    server.allowDownloads();
    Answer endless = Answer::ok("image/png", {});
    endless.endless = true;
    server.route("/endless.png", endless);
    // 64 MiB, large enough that several copies of the answer would stand out from the ordinary
    // memory use of the process.
    constexpr qint64 cap = 64 * 1024 * 1024;
    // The time limit is generous, so that the size limit is what ends the download.
    media().setDownloadLimitsForTesting(std::chrono::milliseconds(60'000), cap);
    const auto peakBytes = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // On Linux ru_maxrss is given in KiB. It is the highest value the process has reached and
        // never falls, so the difference below counts only what went beyond the earlier peak.
        return qint64(usage.ru_maxrss) * 1024;
    };
    const qint64 before = peakBytes();
    const QString text = "![x](" + server.url("/endless.png") + ")";
    EXPECT_EQ(await(MediaService::downloadMarkdownImages(text), 60'000), text);
    // Without this line the test could pass for the wrong reason, such as a download that failed
    // before much data arrived.
    EXPECT_TRUE(logged("larger than")) << capturedLog().join('\n').toStdString();
    const qint64 grown = peakBytes() - before;
    // Under AddressSanitizer freed blocks sit in its quarantine, so the peak says nothing there.
    if (!kAddressSanitizer) EXPECT_LT(grown, 2 * cap) << grown;
}
