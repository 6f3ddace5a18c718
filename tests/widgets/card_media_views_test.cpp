/*
 * Tests how a card's text turns into sound players and pictures, from the Markdown view down to
 * the ffplay process and the full-screen viewer. The fixture gives each test a freshly reset media
 * service, image cache and store of known durations, and most tests then put a card in the shared
 * window and wait for its parts to load. Stub ffprobe and ffplay commands record their arguments,
 * while manual timers move playback time only when a test advances it. Loading and process starts
 * are asynchronous, so the tests poll the event loop before checking results. A local image server
 * counts requests to show what was fetched and what came from the cache.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QLabel>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <csignal>

#include "services/card_image_cache.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/image_server.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/stub_commands.h"
#include "support/widget_fixture.h"
#include "widgets/card_markdown_view.h"
#include "widgets/card_media_views.h"

using test_support::await;

namespace {

// Writes the image through an in-memory buffer. A failed write is reported but does not stop the
// test, and the bytes written so far are returned.
QByteArray encode(const QImage& image, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image));
    return out;
}

QByteArray picture(int width, int height, QColor color, const char* format = "png") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    // A frame, so the screenshots show where the picture ends.
    for (int x = 0; x < width; ++x) image.setPixel(x, 0, qRgb(0, 0, 0)), image.setPixel(x, height - 1, qRgb(0, 0, 0));
    return encode(image, format);
}

// Random pixels: a PNG that does not shrink.
QByteArray noisePng(int side) {
    QImage image(side, side, QImage::Format_RGB32);
    // The fixed seed gives the same bytes on each run.
    QRandomGenerator random(7);
    // Each pixel carries 24 random bits, so a side of 200 means about 120,000 bytes that
    // compression cannot reduce.
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) image.setPixel(x, y, 0xff000000u | (random.generate() & 0xffffffu));
    return encode(image, "png");
}

// Signal 0 delivers nothing and just tests whether the process exists. A zombie still exists until
// its parent reaps it, so true means the process has ended and has been collected as well.
bool gone(qint64 pid) { return ::kill(pid_t(pid), 0) == -1 && errno == ESRCH; }

// A Qt message handler is a plain function pointer that cannot capture anything, so the lines are
// kept in a static that both the handler and the test can reach.
QStringList& capturedLog() {
    static QStringList lines;
    return lines;
}
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message) { capturedLog().append(message); }

// Fixture for the card media tests. The services it resets are process-wide singletons, so without
// the resets an image, a remembered download failure or a duration from one test could change the
// next.
class CardMediaTest : public WidgetTest {
protected:
    void SetUp() override {
        WidgetTest::SetUp();
        MediaService::instance().resetForTesting();
        CardImageCache::instance().clearForTesting();
        LinuxAudioPlayer::clearDurationsForTesting();
        // Asked for after the reset, so the path belongs to the service state this test uses.
        mediaDir = *await(MediaService::instance().getMediaDirectory());
    }
    void TearDown() override {
        MediaService::instance().resetForTesting();
        WidgetTest::TearDown();
    }

    // Returns the reference text that can be pasted into a card, not a file path.
    QString saveImage(const QByteArray& bytes) { return *await(MediaService::instance().saveImage(bytes, "png")); }
    // Puts a file straight into the media directory, bypassing the service, so the test can choose
    // its name. Returns the full path; the file is closed by then.
    QString writeMedia(const QString& name, const QByteArray& bytes) {
        QFile file(mediaDir + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return mediaDir + "/" + name;
    }

    // Resizes the window before building the view, because picture sizes depend on the window. The
    // window owns the view and drops the one it held before, so a pointer from an earlier call
    // must not be used after the next.
    CardMarkdownView* showCard(const QString& text, QSize windowSize = {1024, 720}) {
        window->resize(windowSize);
        auto* view = new CardMarkdownView(text, std::nullopt, QStringLiteral("0_f"));
        window->setCentralWidget(view);
        view->show();
        return view;
    }

    static void waitForImages(CardMarkdownView* view, int count) {
        // The count has to be checked as well as the images: all_of is true for an empty list, so
        // a view that has not built its pictures yet would pass at once.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            const auto images = view->findChildren<CardImageView*>();
            return images.size() == count &&
                   std::all_of(images.begin(), images.end(), [](CardImageView* i) { return i->hasImage(); });
        }, 10000));
        // Lets the layout changes caused by the last loaded picture take effect before sizes are
        // read.
        QCoreApplication::processEvents();
    }

    // Null when no viewer is open, which the tests use to check that it has closed.
    FullScreenImagePage* viewer() const { return window->findChild<FullScreenImagePage*>(); }

    // ffplay that runs until it is killed.
    static void addRunningPlayer(StubCommands& stubs) {
        // exec makes sleep take over the script's own process, so killing the recorded pid ends it
        // and leaves no child running.
        stubs.add(QStringLiteral("ffplay"), {.extraScript = "exec sleep 30"});
    }

    QString mediaDir;
};

TEST_F(CardMediaTest, PlayerPlaysPausesResumesAndChangesSpeed) {
    StubCommands stubs;
    stubs.add(QStringLiteral("ffprobe"), {.stdoutText = "12.5\n"});
    addRunningPlayer(stubs);
    // From here playback time moves only through advance, which makes the positions below exact.
    ManualTimers timers;
    const QString path = writeMedia("s.mp3", "sound");
    auto* player = new LinuxAudioPlayer(path);
    window->setCentralWidget(player);
    player->show();
    // ffprobe runs in the background; its 12.5 seconds arrive as 12500 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->durationMs() == 12500; }, 10000));
    // The clock text drops the fraction, so 12.5 seconds shows as 00:12.
    EXPECT_EQ(player->timeText(), "00:00 / 00:12");
    EXPECT_EQ(stubs.calls("ffprobe")[0].args,
              QStringList({"-v", "error", "-show_entries", "format=duration", "-of",
                           "default=noprint_wrappers=1:nokey=1", path}));

    QList<qint64> pids;
    // Waits until ffplay has been started n times in total and notes the new pid. It also waits
    // for the position timer, because advancing the clock before that timer exists would not move
    // the position.
    const auto startedCalls = [&](int n) {
        const bool started = QTest::qWaitFor(
            [&] { return player->playing() && stubs.calls("ffplay").size() == n && player->hasTimer(); }, 10000);
        if (started) pids << player->processId();
        return started;
    };
    QTest::mouseClick(player->playButton(), Qt::LeftButton);
    ASSERT_TRUE(startedCalls(1));
    EXPECT_EQ(stubs.calls("ffplay")[0].args, QStringList({"-nodisp", "-autoexit", "-volume", "50", "-ss", "0.0", path}));
    // The controls leave the focus where it was, so the review keys keep working.
    EXPECT_EQ(player->playButton()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(player->slider()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(player->speedButton()->focusPolicy(), Qt::NoFocus);

    timers.advance(7000);
    EXPECT_EQ(player->timeText(), "00:07 / 00:12");
    player->pause();
    EXPECT_FALSE(player->playing());
    EXPECT_FALSE(player->hasProcess());
    // The clock runs on for three seconds while paused, and the position must stay at 7000.
    timers.advance(3000);
    EXPECT_EQ(player->positionMs(), 7000);
    player->play();
    ASSERT_TRUE(startedCalls(2));
    // Arguments 4 and 5 are the start offset and its value, so playing again is a new ffplay
    // process started at 7.0 seconds.
    EXPECT_EQ(stubs.calls("ffplay")[1].args.mid(4, 2), QStringList({"-ss", "7.0"}));

    timers.advance(200);
    // Changing speed while playing replaces the process: 7000 plus 200 ms gives a start at 7.2,
    // with the tempo filter added.
    player->setSpeed(1.5);
    ASSERT_TRUE(startedCalls(3));
    EXPECT_EQ(stubs.calls("ffplay")[2].args, QStringList({"-nodisp", "-autoexit", "-volume", "50", "-ss", "7.2", "-af",
                                                          "atempo=1.5", path}));
    player->setSpeed(1.0);
    ASSERT_TRUE(startedCalls(4));
    // At normal speed the filter is left out altogether.
    EXPECT_FALSE(stubs.calls("ffplay")[3].args.contains("-af"));

    // At double speed the time runs double and stops at the length.
    player->setSpeed(2.0);
    ASSERT_TRUE(startedCalls(5));
    EXPECT_EQ(player->speedButton()->text(), "2.0x");
    timers.advance(2000);
    // Two seconds of clock at double speed add 4000 ms to 7200, which makes 11200.
    EXPECT_EQ(player->positionMs(), 7200 + 4000);
    timers.advance(5000);
    // Five more seconds would add 10000 and reach 21200, so the position is held at the length,
    // 12500.
    EXPECT_EQ(player->positionMs(), 12500);
    EXPECT_EQ(player->timeText(), "00:12 / 00:12");

    // One process at a time: every earlier one is gone, not even a zombie left.
    ASSERT_EQ(pids.size(), 5);
    // Pausing or changing speed ended each of these four; only the fifth process may still be
    // alive.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(gone(pids[i])) << i;
    EXPECT_FALSE(gone(pids[4]));
    delete player;
    // Checked with no event loop in between, so the destructor itself has to kill the process and
    // wait for it.
    EXPECT_TRUE(gone(pids[4]));
}

TEST_F(CardMediaTest, NaturalEndAndMissingPrograms) {
    StubCommands stubs;
    // Keeps an ffprobe installed on the machine from being found, so the length really stays
    // unknown.
    stubs.hideSystemCommands();
    stubs.add(QStringLiteral("ffplay"));  // ends at once, as at the end of the sound
    ManualTimers timers;
    auto* player = new LinuxAudioPlayer(writeMedia("end.mp3", "sound"));
    window->setCentralWidget(player);
    player->show();
    // Without ffprobe the length stays unknown; playback still works.
    QSignalSpy measured(player, &LinuxAudioPlayer::durationKnown);
    // wait sees only a signal that arrives while it runs; the count covers one that the spy had
    // already recorded.
    ASSERT_TRUE(measured.wait(10000) || measured.count() == 1);
    EXPECT_EQ(player->timeText(), "00:00 / 00:00");
    // With no known length the slider still gets a range of one instead of an empty one.
    EXPECT_EQ(player->slider()->maximum(), 1);
    // Seeking before playing starts no process; it sets the offset that the first ffplay call then
    // receives as 3.0.
    player->seek(3000);
    player->play();
    // ffplay exits by itself here, and the player must take that as the end of the sound: stopped,
    // no process, and back at the start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stubs.calls("ffplay").size() == 1 && !player->hasProcess() &&
                                             !player->playing() && player->positionMs() == 0; },
                                10000));
    EXPECT_EQ(stubs.calls("ffplay")[0].args.mid(4, 2), QStringList({"-ss", "3.0"}));
    EXPECT_FALSE(player->hasTimer());

    // ffplay missing: a diagnostic line and nothing else.
    stubs.remove(QStringLiteral("ffplay"));
    capturedLog().clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    player->seek(2000);
    player->play();
    // The prefix is 27 characters long, so a line of more than 28 must also carry some error text
    // after it.
    const bool logged = QTest::qWaitFor([&] {
        return std::any_of(capturedLog().begin(), capturedLog().end(),
                           [](const QString& l) { return l.startsWith("[LinuxAudio] ffplay error: ") && l.size() > 28; });
    }, 10000);
    // The old handler goes back before the check, so later messages are no longer swallowed.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(logged) << capturedLog().join('\n').toStdString();
    EXPECT_FALSE(player->playing());
    // A failed start keeps the sought position, unlike a natural end, which returns to 0.
    EXPECT_EQ(player->positionMs(), 2000);
}

TEST_F(CardMediaTest, DraggingStartsOneProcessAtReleaseAndACardChangeEndsThePlayer) {
    StubCommands stubs;
    stubs.add(QStringLiteral("ffprobe"), {.stdoutText = "60"});
    addRunningPlayer(stubs);
    ManualTimers timers;
    const QString ref = *await(MediaService::instance().saveAudio("sound bytes", "mp3"));
    CardMarkdownView* view = showCard("Listen: " + ref);
    AudioButtonView* button = nullptr;
    // The button and its player appear at different times, so both are looked up again on each
    // poll until the length is known.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        button = view->findChild<AudioButtonView*>();
        return button && button->player() && button->player()->durationMs() == 60000;
    }, 10000));
    LinuxAudioPlayer* player = button->player();
    player->play();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return player->playing() && player->hasProcess() && stubs.calls("ffplay").size() == 1; }, 10000));
    const qint64 first = player->processId();

    QSlider* slider = player->slider();
    // Marks the handle as held, so the moves below count as a drag and not as fifty separate
    // seeks.
    slider->setSliderDown(true);
    for (int i = 1; i <= 50; ++i) {
        slider->setSliderPosition(i * 1000);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(player->timeText(), "00:50 / 01:00");
    // The sound is silent during the drag, though the time text follows the handle.
    EXPECT_FALSE(player->hasProcess());
    slider->setSliderDown(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->hasProcess() && stubs.calls("ffplay").size() == 2; }, 10000));
    // A short extra wait gives a surplus process time to show up; the count must still be two
    // afterwards.
    QTest::qWait(100);
    ASSERT_EQ(stubs.calls("ffplay").size(), 2);
    EXPECT_EQ(stubs.calls("ffplay")[1].args.mid(4, 2), QStringList({"-ss", "50.0"}));
    EXPECT_TRUE(gone(first));

    // A click on the track seeks at once.
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() / 4, slider->height() / 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stubs.calls("ffplay").size() == 3 && player->hasProcess(); }, 10000));
    // A quarter of 60 seconds is about 15000 ms. The loose bound leaves room for the handle's
    // width and is still far from the 50000 before the click.
    EXPECT_LT(player->positionMs(), 25000);

    // The next card: the view goes, and with it ffplay and the position timer.
    const qint64 last = player->processId();
    // Taking the widget out first hands ownership to the test, so the view is destroyed right here
    // and not later by the event loop.
    delete window->takeCentralWidget();
    EXPECT_TRUE(gone(last));
    EXPECT_TRUE(timers.pendingMs().isEmpty());
    // A timer that outlived the player would fire now on a deleted object.
    timers.advance(1000);
}

TEST_F(CardMediaTest, MissingSoundShowsAudioUnavailable) {
    CardMarkdownView* view = showCard("[media:audio:missing.mp3]");
    AudioButtonView* button = view->findChild<AudioButtonView*>();
    ASSERT_TRUE(button);
    // The button starts out loading and learns that the file is missing only after the lookup, so
    // the failure is checked once loading ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->loading(); }, 10000));
    EXPECT_TRUE(button->failed());
    const auto labels = button->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Audio unavailable"; }));
}

TEST_F(CardMediaTest, ImagesOpenTheViewerAtTheTappedOne) {
    const QString first = saveImage(picture(800, 600, QColor(200, 80, 60)));
    const QString second = saveImage(picture(400, 900, QColor(60, 160, 90)));
    CardMarkdownView* view = showCard("see " + first + " and " + second);
    waitForImages(view, 2);
    const auto images = view->findChildren<InlineImageView*>();
    for (InlineImageView* image : images) {
        // Inline pictures may take 30 percent of the window height, 216 of 720, with one pixel for
        // rounding.
        EXPECT_LE(image->height(), int(720 * 0.3) + 1);
        EXPECT_GT(image->height(), 100);
    }
    // The view gets the focus first, so the end of the test can show that closing the viewer gives
    // it back.
    view->setFocusPolicy(Qt::StrongFocus);
    view->setFocus();
    ASSERT_TRUE(view->hasFocus());

    QTest::mouseClick(images[1], Qt::LeftButton);
    FullScreenImagePage* page = viewer();
    ASSERT_TRUE(page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->ready(); }, 10000));
    // The counter starts at one, so index 1 of two pictures reads 2 / 2.
    EXPECT_EQ(page->counterText(), "2 / 2");
    EXPECT_FALSE(page->currentImage().isNull());
    EXPECT_EQ(page->size(), window->size());
    EXPECT_TRUE(page->hasFocus());
    EXPECT_TRUE(page->previousVisible());
    EXPECT_FALSE(page->nextVisible());
    QTest::keyClick(page, Qt::Key_Right);
    // Right on the last picture does nothing; the viewer does not wrap round to the first.
    EXPECT_EQ(page->currentIndex(), 1);
    QTest::keyClick(page, Qt::Key_Left);
    EXPECT_EQ(page->counterText(), "1 / 2");
    EXPECT_FALSE(page->previousVisible());
    QTest::keyClick(page, Qt::Key_Escape);
    // Closing the viewer defers its deletion, so the deletes are carried out here before looking
    // for it.
    WidgetTest::flushDeletes();
    EXPECT_EQ(host->dialogCount(), 0);
    EXPECT_FALSE(viewer());
    EXPECT_TRUE(view->hasFocus());

    // One picture: no counter, no arrows.
    CardMarkdownView* single = showCard(first);
    waitForImages(single, 1);
    QTest::mouseClick(single->findChild<InlineImageView*>(), Qt::LeftButton);
    page = viewer();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->previousVisible());
    EXPECT_FALSE(page->nextVisible());
    const auto labels = page->findChildren<QLabel*>();
    EXPECT_TRUE(std::none_of(labels.begin(), labels.end(), [](QLabel* l) { return l->isVisible(); }));
}

TEST_F(CardMediaTest, LargePhotoIsDecodedAtTheSizeShown) {
    writeMedia("photo.jpg", picture(6000, 4000, QColor(90, 90, 200), "jpeg"));
    CardMarkdownView* view = showCard("[media:image:photo.jpg]");
    waitForImages(view, 1);
    const CardImageView* image = view->findChild<CardImageView*>();
    const qreal dpr = image->devicePixelRatioF();
    // The decoded pixels are limited to the shown size times the screen's pixel ratio, so a 6000
    // by 4000 photo is not kept in memory whole.
    EXPECT_LE(image->image().height(), int(720 * 0.3 * dpr) + 1);
    EXPECT_LE(image->image().width(), int(1024 * dpr));
    // The height limit of 216 and the photo's 3:2 shape give a width of 324.
    EXPECT_EQ(image->size(), QSize(324, 216));
}

TEST_F(CardMediaTest, WebImagesAreShownWithinTheDownloadLimitsAndFetchedOnce) {
    ImageServer server;
    server.allowDownloads();
    const QByteArray png = picture(120, 80, QColor(30, 140, 220));
    server.route("/ok.png", ImageServer::Answer::ok("image/png", png));
    server.route("/big.png", ImageServer::Answer::ok("image/png", noisePng(200)));
    // This answer stalls, so the request can end only through the time limit set below.
    server.route("/slow.png", [] { ImageServer::Answer a; a.stall = true; return a; }());
    server.route("/pic.svg", ImageServer::Answer::ok("image/svg+xml",
                                                   "<svg xmlns='http://www.w3.org/2000/svg' width='50' height='50'>"
                                                   "<rect width='50' height='50' fill='red'/></svg>"));
    // The size limit is ten bytes above the small picture, which therefore passes, while the noise
    // picture is far too large. Downloads get 300 ms.
    MediaService::instance().setDownloadLimitsForTesting(std::chrono::milliseconds(300), png.size() + 10);

    // Ten separate views ask for the same address; one request in total shows that they share the
    // cache.
    for (int i = 0; i < 10; ++i) {
        CardMarkdownView* view = showCard("![a](" + server.url("/ok.png") + ")");
        waitForImages(view, 1);
    }
    EXPECT_EQ(server.hits("/ok.png"), 1);
    EXPECT_EQ(CardImageCache::instance().webFetchCount(), 1);
    EXPECT_TRUE(QDir(mediaDir).entryList(QDir::Files).isEmpty()) << "a shown web image is never stored";

    const QSize box(400, 400);
    // The four failures differ: an address with no route, a time-out, too many bytes and an SVG.
    // Each has to come back as a null image.
    for (const char* path : {"/missing.png", "/slow.png", "/big.png", "/pic.svg"}) {
        const auto loaded = await(CardImageCache::instance().load(server.url(path), box));
        EXPECT_TRUE(loaded.image.isNull()) << path;
        // A failure is remembered for a minute.
        await(CardImageCache::instance().load(server.url(path), box));
        EXPECT_EQ(server.hits(path), 1) << path;
    }

    // Other schemes read nothing, and Markdown images with them show nothing.
    const QString local = writeMedia("local.png", png);
    // A file, a built-in resource and inline data are tried both through the cache and as
    // Markdown; the first two would otherwise be readable without any network.
    for (const QString& address : {"file://" + local, QStringLiteral("qrc:/icons/play.svg"),
                                   "data:image/png;base64," + QString::fromLatin1(png.toBase64())}) {
        EXPECT_TRUE(await(CardImageCache::instance().load(address, box)).image.isNull()) << address.toStdString();
        CardMarkdownView* view = showCard("![x](" + address + ") text");
        EXPECT_TRUE(view->findChildren<CardImageView*>().isEmpty());
    }
    // The viewer shows nothing for them either.
    auto* page = FullScreenImagePage::open(window.get(), {"file://" + local}, 0);
    // The viewer becomes ready even when nothing could be loaded, so waiting for it does not hang
    // on a refused address.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->ready(); }, 10000));
    EXPECT_TRUE(page->currentImage().isNull());
}

TEST_F(CardMediaTest, Screenshots) {
    StubCommands stubs;
    stubs.add(QStringLiteral("ffprobe"), {.stdoutText = "83.2"});
    const QString first = saveImage(picture(800, 500, QColor(220, 120, 60)));
    const QString second = saveImage(picture(500, 700, QColor(70, 150, 110)));
    const QString sound = *await(MediaService::instance().saveAudio("sound", "mp3"));
    // Two themes and two window sizes make four rounds with three pictures each. The suffix, such
    // as dark_narrow, keeps their file names apart.
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        for (const QSize size : {QSize(420, 760), QSize(1100, 720)}) {
            const QString suffix = QStringLiteral("%1_%2").arg(dark ? "dark" : "light", size.width() < 900 ? "narrow" : "wide");
            CardMarkdownView* view =
                showCard("Two pictures\n" + first + second + "\nand a sound " + sound + "\n[media:audio:missing.mp3]", size);
            waitForImages(view, 2);
            // The second button names a missing file and has no length to wait for, so only the
            // first must have a player with a known duration.
            ASSERT_TRUE(QTest::qWaitFor([&] {
                const auto buttons = view->findChildren<AudioButtonView*>();
                return buttons.size() == 2 && !buttons[0]->loading() && !buttons[1]->loading() && buttons[0]->player() &&
                       buttons[0]->player()->durationMs() > 0;
            }, 10000));
            QCoreApplication::processEvents();
            saveScreenshot(window.get(), "card_media_" + suffix);

            LinuxAudioPlayer* player = view->findChild<AudioButtonView*>()->player();
            player->openSpeedMenu();
            ASSERT_TRUE(player->speedMenu());
            saveScreenshot(player->speedMenu(), "card_media_speed_menu_" + suffix);
            player->speedMenu()->close();

            QTest::mouseClick(view->findChildren<InlineImageView*>()[1], Qt::LeftButton);
            ASSERT_TRUE(viewer());
            ASSERT_TRUE(QTest::qWaitFor([&] { return viewer()->ready(); }, 10000));
            saveScreenshot(window.get(), "card_media_viewer_" + suffix);
            QTest::keyClick(viewer(), Qt::Key_Escape);
            // The old viewer must really be gone before the next round, or viewer() could find it
            // in place of the new one.
            WidgetTest::flushDeletes();
        }
    }
}

}  // namespace
