/*
 * Follows a card's back through the media intake: its code fences are balanced, its HTML becomes
 * text, and its pictures and sounds are stored as files or reported as warnings. Tests compare the
 * resulting text, the warnings in their order and the files in the media directory. Sources are
 * data URIs or a local ImageServer, which counts as a permitted destination once a test calls
 * allowDownloads. The fixture works on the MediaService singleton, so it initialises the service
 * before each test and resets it afterwards. Further tests call the streaming fetch and the
 * destination check directly.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTcpServer>

#include "local_api_media_access.h"
#include "localapi/local_api_media.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/image_server.h"
#include "support/temp_home.h"
#include "utils/web_destination.h"

using test_support::await;
using Intake = LocalApiMedia;
using Answer = ImageServer::Answer;

namespace {

// The hex digest is the stem of a stored file's name, so expected references can be worked out
// from the bytes instead of being written into the tests.
QString md5(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Encodes a one-colour square in memory. Tests pass different sides, so their pictures differ in
// bytes and therefore in stored name.
QByteArray png(int side = 3) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(QColor(20, 160, 90));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return out;
}

// Builds only the base64 form. Sources without the marker or with broken base64 are written out by
// hand where a test needs a failure.
QString dataUri(const QByteArray& type, const QByteArray& bytes) {
    return QString::fromLatin1("data:" + type + ";base64," + bytes.toBase64());
}

// The home member is constructed before SetUp and destroyed after TearDown, so it exists for as
// long as the media service is in use.
class LocalApiMediaTest : public ::testing::Test {
protected:
    void SetUp() override { await(media().init(QStringLiteral("00000000"))); }
    void TearDown() override {
        // This setting is made through a static call and outlives the test object. Clearing it
        // keeps the ports one test opened from staying reachable in the next.
        WebDestination::allowLoopbackPortsForTesting({});
        media().resetForTesting();
    }

    static MediaService& media() { return MediaService::instance(); }
    // The result is dereferenced without a check, so this may be called only while the service is
    // initialised, between SetUp and TearDown.
    QString mediaDir() { return *await(media().getMediaDirectory()); }
    QStringList files() { return QDir(mediaDir()).entryList(QDir::Files); }
    // A file that cannot be opened fails the test without ending it; the read then gives empty
    // bytes.
    QByteArray fileBytes(const QString& name) {
        QFile file(mediaDir() + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return file.readAll();
    }
    // Balancing comes first, so the conversion sees each fence closed and can tell code from HTML
    // up to the end of the text.
    static Intake::MediaProcessResult process(const QString& back) {
        return await(Intake::processBackMedia(Intake::balanceCodeFences(back)));
    }

    TempHome home;
};

// One known tag decides whether a back is converted. A template argument, an autolink, an unknown
// tag or an unfinished br leaves the whole text as sent, entities included, while a single bold
// element is enough for the entities outside code to be decoded.
TEST_F(LocalApiMediaTest, BacksBecomeTextWithoutLosingWhatIsNotHtml) {
    const QByteArray picture = png();
    // Pictures that decode are stored as .jpg whatever they came as (small ones byte for byte).
    const QString pictureRef = "[media:image:" + md5(picture) + ".jpg]";
    // Contains an entity, a div and a run of four line breaks. Outside a fence the conversion
    // would change each of them, so any handling of the code shows up in the comparison.
    const QString code = "```html\n<div>&amp;</div>\n\n\n\n<T>\n```";
    // Breaks between blocks are folded: four br elements between two paragraphs leave one blank
    // line, and an empty paragraph leaves none. In the failed image row the alt text is trimmed
    // from " A " to "A", the source keeps its surrounding spaces, and quotes inside the title get
    // a backslash.
    const struct {
        QString back;
        QString text;
    } cases[] = {
        // Not HTML: stored exactly as sent.
        {"Plain **Markdown** &amp; text  ", "Plain **Markdown** &amp; text  "},
        {"   ", "   "},
        {"```cpp\nstd::vector<int> v;\n\n\nreturn 0;\n```", "```cpp\nstd::vector<int> v;\n\n\nreturn 0;\n```"},
        {"Use `#include <stdio.h>` first", "Use `#include <stdio.h>` first"},
        {"a<b and c>d", "a<b and c>d"},
        {"Generic <T> here", "Generic <T> here"},
        {"<https://example.org>", "<https://example.org>"},
        {"std::vector<int> and <br no close", "std::vector<int> and <br no close"},
        {"<unknown>x</unknown>", "<unknown>x</unknown>"},
        // An open fence gets its closing one, and the code inside stays.
        {"```\nx < y &amp;", "```\nx < y &amp;\n```"},
        // HTML: converted.
        {"<p>one &amp; two</p><p></p><p>three</p>", "one & two\nthree"},
        {"<b>New</b> <i>York</i>", "New York"},
        {"<div>a</div>\n\n\n\n<div>b</div>", "a\nb"},
        {"<p>a</p><br><br><br><br><p>b</p>", "a\n\nb"},
        {"<a href=\"https://example.org/page\">The page</a> <!-- note -->", "The page"},
        {"<ul><li>x</li><li>y</li></ul>", "x\ny"},
        {"<span data-media=\"[media:audio:a.mp3]\">[media:audio:a.mp3]</span>tail", "[media:audio:a.mp3]\ntail"},
        // Code next to HTML: the code is kept byte for byte, the rest converted.
        {code + "\n<img src=\"" + dataUri("image/png", picture) + "\">", code + "\n" + pictureRef},
        {"`&amp;` and <b>&amp;</b>", "`&amp;` and &"},
        {"<p>Call `f<T>()`</p>", "Call `f<T>()`"},
        // A failed image stays a Markdown image; its title is quoted.
        {"<img src=\" ftp://x.test/a.png \" alt=\" A \" title='say \"hi\"'>", "![A]( ftp://x.test/a.png  \"say \\\"hi\\\"\")"},
        {"<img alt=\"none\">", "![none]()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.back.toStdString());
        EXPECT_EQ(process(c.back).text.toStdString(), c.text.toStdString());
    }
    // The whole table leaves one file, that of the embedded picture. The ftp image and the image
    // without a source must not leave anything in the directory.
    EXPECT_EQ(files().join(' ').toStdString(), (md5(picture) + ".jpg").toStdString());
}

// Failures differ by kind. A picture that cannot be stored stays in the text as a Markdown image,
// while a sound that cannot be stored disappears together with its fallback text or link label.
// Either way it adds one warning, in document order.
TEST_F(LocalApiMediaTest, DataUrisAreStoredAndFailuresWarnInOrder) {
    const QByteArray picture = png(4);
    // This is text, not a pixel format, and still counts as a picture. Its bytes must come back
    // unchanged under a .jpg name, as the last check of the test reads them.
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
    const QByteArray sound("ID3 sound bytes");
    const QString back = "<p>Front</p>"
                         "<img src=\"" + dataUri("image/svg+xml", svg) + "\">"
                         "<img src=\"" + dataUri("image/png", picture) + "\" alt=\"x\">"
                         "<img src=\"data:image/png,notbase64\">"
                         "<audio src=\"data:audio/mpeg;base64,%%%\">fallback</audio>"
                         "<audio src=\"" + dataUri("audio/ogg", sound) + "\" controls>old text</audio>"
                         "<a href=\"https://example.invalid/\">page link</a>"
                         "<a href=\"file:///tmp/x.ogg\">local sound</a>";
    const Intake::MediaProcessResult result = process(back);
    // The type says ogg, but the name ends in .mp3: a data URI has no path to take an audio
    // extension from, so the fallback applies.
    const QString soundRef = "[media:audio:" + md5(sound) + ".mp3]";
    EXPECT_EQ(result.text.toStdString(), ("Front\n[media:image:" + md5(svg) + ".jpg]\n[media:image:" + md5(picture) +
                                          ".jpg]\n![](data:image/png,notbase64)\n" + soundRef + "\npage link")
                                             .toStdString());
    // The file link is treated as a sound because its path ends in .ogg, and it fails because of
    // its scheme. The https link has no audio extension, so it is reduced to its label and gives
    // no warning.
    EXPECT_EQ(result.warnings, QStringList({"Failed to download image: data:image/png,notbase64",
                                            "Failed to download audio: data:audio/mpeg;base64,%%%",
                                            "Failed to download audio: file:///tmp/x.ogg"}));
    // These bytes are no playable sound, which shows that audio is stored as received and not
    // decoded first.
    EXPECT_EQ(fileBytes(md5(sound) + ".mp3"), sound);
    EXPECT_EQ(fileBytes(md5(svg) + ".jpg"), svg);
}

TEST_F(LocalApiMediaTest, SourceHelpers) {
    // An opening fence may be indented and name a language. The closing one is added on a line of
    // its own without the indent. Backticks in the middle of a line, as in the third check, do not
    // open a fence.
    EXPECT_EQ(Intake::balanceCodeFences("a\n  ```js\nb"), "a\n  ```js\nb\n```");
    EXPECT_EQ(Intake::balanceCodeFences("```\na\n```"), "```\na\n```");
    EXPECT_EQ(Intake::balanceCodeFences("a ``` b"), "a ``` b");
    // 104,857,600 bytes divided by 1024 twice gives 100. The same text appears in the warning
    // about a sound that is too large.
    EXPECT_EQ(LocalApiMediaTestAccess::formatBytesLimit(), "100MB");

    // Only the path counts: b.OGG with a query ending in .png is still audio, and its extension
    // comes out in lower case. A last segment that is just mp3 counts as audio too. Picture types
    // outside the accepted ones, here tiff and svg, fall back to jpg, and sources without an audio
    // extension fall back to mp3.
    const struct {
        const char* source;
        bool audio;
        const char* image;
        const char* audioExtension;
    } cases[] = {
        {"https://x.test/a/b.OGG?x=y.png", true, "jpg", "ogg"},
        {"https://x.test/song.mp3#t", true, "jpg", "mp3"},
        {"https://x.test/mp3", true, "jpg", "mp3"},
        {"https://x.test/page", false, "jpg", "mp3"},
        {"https://x.test/", false, "jpg", "mp3"},
        {"https://x.test/pic.WebP", false, "webp", "mp3"},
        {"https://x.test/pic.tiff", false, "jpg", "mp3"},
        {"data:image/GIF;base64,R0lG", false, "gif", "mp3"},
        {"data:image/svg+xml;base64,PHN2Zz4=", false, "jpg", "mp3"},
        {"data:audio/wav;base64,UklG", false, "jpg", "mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(LocalApiMediaTestAccess::isAudioUrl(c.source), c.audio);
        EXPECT_EQ(LocalApiMediaTestAccess::inferExtension(c.source), c.image);
        EXPECT_EQ(LocalApiMediaTestAccess::inferAudioExtension(c.source), c.audioExtension);
    }
    // The marker is matched without regard to case, and aGk= decodes to "hi". The next three
    // sources give no value at all rather than empty bytes: one lacks the marker, one has no
    // comma, and one has a character outside the base64 alphabet.
    EXPECT_EQ(LocalApiMediaTestAccess::decodeDataUri("data:text/plain;BASE64,aGk="), QByteArray("hi"));
    EXPECT_EQ(LocalApiMediaTestAccess::decodeDataUri("data:text/plain,aGk="), std::nullopt);
    EXPECT_EQ(LocalApiMediaTestAccess::decodeDataUri("data:;base64"), std::nullopt);
    EXPECT_EQ(LocalApiMediaTestAccess::decodeDataUri("data:;base64,a*b="), std::nullopt);
    // Schemes are compared without regard to case, and blanks before a data URI are tolerated.
    EXPECT_TRUE(LocalApiMediaTestAccess::isWebUrl("HTTPS://x.test/a"));
    EXPECT_FALSE(LocalApiMediaTestAccess::isWebUrl("ftp://x.test/a"));
    EXPECT_TRUE(LocalApiMediaTestAccess::isDataUri("  DATA:image/png;base64,"));
}

TEST_F(LocalApiMediaTest, WebMediaFromAllowedFixtures) {
    ImageServer server;
    server.allowDownloads();
    const QByteArray picture = png(5);
    const QByteArray sound(4096, 's');
    server.route("/pic", Answer::ok("image/png", picture));
    // The path looks like a picture but the body is HTML, so the intake has to fail on what
    // arrives and must not store the page under a picture name.
    server.route("/page.png", Answer::ok("text/html", "<html>not a picture</html>"));
    server.route("/voice.ogg", Answer::ok("audio/ogg", sound));
    Answer stall;
    stall.stall = true;
    server.route("/stall.mp3", stall);
    Answer overLimit;
    // One byte over the cap, the smallest size that has to be refused.
    overLimit.streamed = Intake::kMaxAudioBytes + 1;
    server.route("/huge.mp3", overLimit);
    // Long enough that the small files arrive while the 100 MB answer streams on a loaded machine
    // (sanitizer build), short enough that the stalled one soon fails.
    media().setDownloadLimitsForTesting(std::chrono::milliseconds(6000), MediaService::kMaxDownloadBytes);

    const QString back = "<img src=\"" + server.url("/pic") + "\">" +
                         "<img src=\"" + server.url("/missing.png") + "\" alt=\"gone\">" +
                         "<img src=\"" + server.url("/page.png") + "\">" +
                         "<p>Listen: <a href=\"" + server.url("/voice.ogg") + "\">voice</a></p>" +
                         "<audio src=\"" + server.url("/stall.mp3") + "\">x</audio>" +
                         "<audio src=\"" + server.url("/huge.mp3") + "\">y</audio>";
    const Intake::MediaProcessResult result = process(back);
    // The link to the voice file is replaced as a whole, label included. Its name keeps .ogg
    // because a web source has a path to read the extension from. The stalled and the oversized
    // sound leave nothing in the text.
    EXPECT_EQ(result.text, "[media:image:" + md5(picture) + ".jpg]\n![gone](" + server.url("/missing.png") + ")\n![](" +
                               server.url("/page.png") + ")\nListen: [media:audio:" + md5(sound) + ".ogg]");
    // Running into the time limit reads like any failed download; only exceeding the cap has
    // wording of its own.
    EXPECT_EQ(result.warnings,
              QStringList({"Failed to download image: " + server.url("/missing.png"),
                           "Failed to download image: " + server.url("/page.png"),
                           "Failed to download audio: " + server.url("/stall.mp3"),
                           "Audio at " + server.url("/huge.mp3") + " exceeds 100MB limit, skipped"}));
    // The oversized sound was broken off long before its end.
    EXPECT_LT(server.bytesStreamed(), Intake::kMaxAudioBytes / 4);
    EXPECT_EQ(fileBytes(md5(sound) + ".ogg"), sound);
}

// The cap holds while the answer streams in: exactly the cap passes, one byte more is broken
// off, whether the length is announced or not. (Sounds go through it with 104,857,600.)
TEST_F(LocalApiMediaTest, StreamingCapTakesExactlyTheLimit) {
    ImageServer server;
    server.allowDownloads();
    Answer exact;
    exact.streamed = 1000;
    Answer over;
    over.streamed = 1001;
    // The real body is 1001 bytes long, so the fetch has to notice by counting that the last byte
    // goes past the limit of 1000.
    Answer unannounced = Answer::ok("audio/mpeg", QByteArray(1001, 'u'));
    unannounced.holdOpen = true;
    server.route("/exact.mp3", exact);
    server.route("/over.mp3", over);
    server.route("/unannounced.mp3", unannounced);
    const MediaService::WebFetchResult fits = await(media().fetchWebUpTo(QUrl(server.url("/exact.mp3")), 1000));
    // Ends the test on failure, because the next line dereferences the download.
    ASSERT_TRUE(fits.download);
    EXPECT_EQ(fits.download->body, QByteArray(1000, 'a'));
    for (const char* path : {"/over.mp3", "/unannounced.mp3"}) {
        const MediaService::WebFetchResult cut = await(media().fetchWebUpTo(QUrl(server.url(path)), 1000));
        EXPECT_FALSE(cut.download) << path;
        // A missing download could have any cause; this flag has to say that the cap was the
        // reason.
        EXPECT_TRUE(cut.tooLarge) << path;
    }
}

// The first part leaves out allowDownloads on purpose, so the running server is a forbidden
// destination under each spelling: dotted address, host name, IPv4 mapped into IPv6 and the
// unspecified address. A count of zero connections shows that the refusal comes before connecting,
// not after an answer was read.
TEST_F(LocalApiMediaTest, DownloadsNeverReachThisMachineOrTheLocalNetwork) {
    ImageServer server;
    server.route("/x.png", Answer::ok("image/png", png()));
    const QString port = QString::number(server.port());
    for (const QString& source : {"http://127.0.0.1:" + port + "/x.png", "http://localhost:" + port + "/x.png",
                                  "http://[::ffff:127.0.0.1]:" + port + "/x.png", "http://0.0.0.0:" + port + "/x.png"}) {
        SCOPED_TRACE(source.toStdString());
        const Intake::MediaProcessResult result = process("<img src=\"" + source + "\">");
        EXPECT_EQ(result.warnings, QStringList{"Failed to download image: " + source});
    }
    EXPECT_EQ(server.connections(), 0);

    // An allowed fixture redirecting to one that is not: refused at the hop.
    ImageServer hidden;
    hidden.route("/x.png", Answer::ok("image/png", png()));
    server.allowDownloads();
    server.route("/hop", Answer::redirect(hidden.url("/x.png").toLatin1()));
    const Intake::MediaProcessResult hop = process("<img src=\"" + server.url("/hop") + "\">");
    EXPECT_EQ(hop.warnings, QStringList{"Failed to download image: " + server.url("/hop")});
    // The permitted server was asked exactly once, so the failure comes from the redirect's target
    // and not from the first address.
    EXPECT_EQ(server.hits("/hop"), 1);
    EXPECT_EQ(hidden.connections(), 0);
    EXPECT_TRUE(files().isEmpty());
}

TEST(WebDestination, OnlyPublicAddressesPass) {
    const struct {
        const char* address;
        bool isPublic;
    } cases[] = {
        {"93.184.215.14", true},        {"8.8.8.8", true},
        {"2606:4700:4700::1111", true}, {"100.63.255.255", true},
        {"100.128.0.1", true},          {"172.32.0.1", true},
        {"127.0.0.1", false},           {"127.255.0.9", false},
        {"10.1.2.3", false},            {"172.16.0.1", false},
        {"172.31.255.255", false},      {"192.168.1.1", false},
        {"169.254.169.254", false},     {"100.64.0.1", false},
        {"100.127.255.255", false},     {"0.0.0.0", false},
        {"0.1.2.3", false},             {"224.0.0.1", false},
        {"239.255.255.250", false},     {"255.255.255.255", false},
        {"240.0.0.1", false},           {"::", false},
        {"::1", false},                 {"fc00::1", false},
        {"fd12:3456::1", false},        {"fe80::1", false},
        {"febf::1", false},             {"ff02::1", false},
        {"::ffff:127.0.0.1", false},    {"::ffff:10.0.0.1", false},
        {"::ffff:169.254.1.1", false},  {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WebDestination::isPublicAddress(QHostAddress(QString::fromLatin1(c.address))), c.isPublic)
            << c.address;
    }
    // Literal private addresses are refused without a connection being tried.
    for (const char* url : {"http://10.0.0.1/a.png", "http://169.254.169.254/latest", "https://[fe80::1]/x",
                            "http://192.168.0.1:8080/x", "ftp://8.8.8.8/x", "http:///x"}) {
        // A result that tests true means refused. Besides private literals the list has a public
        // address with the wrong scheme and a URL without a host.
        EXPECT_TRUE(await(WebDestination::refusal(QUrl(url), std::chrono::milliseconds(5000)))) << url;
    }
}

}  // namespace
