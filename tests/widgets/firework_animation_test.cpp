/*
 * Checks the firework show at three levels: the random plan of bursts, the painter that draws that
 * plan at a given progress, and the widget that plays it. createFireworks() turns a seed into a
 * list of bursts, and FireworkPainter draws the list for a progress from 0 to 1, so the drawing
 * can be tested without a running animation. The widget tests then set the progress by hand or let
 * it run, and count the calls of the completion callback.
 */
#include "widgets/firework_animation.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "support/screenshot.h"
#include "support/widget_fixture.h"

namespace {

constexpr quint32 kSeed = 7;

// Paints one moment of the show on a fully transparent image, so that any pixel with alpha
// afterwards comes from the painter.
QImage render(const QList<Firework>& fireworks, double progress, QSize size = {400, 300}) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    FireworkPainter(fireworks, progress).paint(painter, size);
    return image;
}

// Looks at alpha alone and stops at the first pixel that isn't fully transparent. An image without
// pixels counts as blank.
bool blank(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0) return false;
        }
    }
    return true;
}

TEST(FireworkAnimation, BurstsStayWithinTheirRanges) {
    const QList<Firework> fireworks = FireworkAnimation::createFireworks(kSeed);
    ASSERT_EQ(fireworks.size(), 8);
    for (int i = 0; i < 8; ++i) {
        const Firework& fw = fireworks[i];
        EXPECT_DOUBLE_EQ(fw.delay, i * 0.1);
        EXPECT_TRUE(fw.x >= 0.15 && fw.x < 0.85) << fw.x;
        EXPECT_TRUE(fw.y >= 0.2 && fw.y < 0.7) << fw.y;
        EXPECT_TRUE(fw.radius >= 60 && fw.radius < 160) << fw.radius;
        EXPECT_TRUE(fw.particleCount >= 25 && fw.particleCount <= 44) << fw.particleCount;
    }
    // The same seed, the same play.
    EXPECT_EQ(FireworkAnimation::createFireworks(kSeed)[3].x, fireworks[3].x);
}

TEST(FireworkAnimation, BurstsStartInTurnAndCoresOnlyMidLife) {
    const QList<Firework> fireworks = FireworkAnimation::createFireworks(kSeed);
    QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // Asks for the counts that drawFirework() returns for a single burst, so the checks rest on
    // numbers of dots and cores instead of pixels.
    auto drawn = [&](int burst, double progress) {
        return FireworkPainter(fireworks, progress).drawFirework(painter, fireworks[burst], QSizeF(400, 300));
    };
    for (int i = 0; i < 8; ++i) EXPECT_EQ(drawn(i, 0).dots, 0) << i;
    // Burst i starts at i * 0.1, so at 0.35 bursts 0 to 3 (delays 0 to 0.3) are under way, while
    // burst 4 waits for 0.4.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(drawn(i, 0.35).dots, fireworks[i].particleCount) << i;
    for (int i = 4; i < 8; ++i) EXPECT_EQ(drawn(i, 0.35).dots, 0) << i;
    // Burst 0's local time is the progress itself.
    const std::pair<double, bool> cores[] = {{0.1, false}, {0.2, false}, {0.21, true}, {0.79, true}, {0.8, false},
                                             {1.0, false}};
    // Both ends are exclusive: cores are missing at exactly 0.2 and 0.8, but present at 0.21 and
    // 0.79. The dots are there throughout.
    for (const auto& [t, shown] : cores) {
        const FireworkPainter::Drawn d = drawn(0, t);
        EXPECT_EQ(d.dots, fireworks[0].particleCount) << t;
        EXPECT_EQ(d.cores, shown ? d.dots : 0) << t;
    }
    // The last burst is cut off at the end of the play.
    EXPECT_GT(drawn(7, 1.0).dots, 0);

    EXPECT_TRUE(blank(render(fireworks, 0)));
    EXPECT_FALSE(blank(render(fireworks, 0.35)));
    // No area: the bursts sit on the edge and paint without failing.
    QImage tall(40, 300, QImage::Format_ARGB32_Premultiplied);
    tall.fill(Qt::transparent);
    QPainter onEdge(&tall);
    FireworkPainter(fireworks, 0.5).paint(onEdge, QSizeF(0, 300));
    onEdge.end();
    EXPECT_FALSE(blank(tall));
}

class FireworkAnimationView : public WidgetTest {};

TEST_F(FireworkAnimationView, CompletesOnceAndShowsTheMiddleOfThePlay) {
    int completions = 0;
    auto* view = new FireworkAnimation([&] { ++completions; }, 2500, window.get(), kSeed);
    window->setCentralWidget(view);
    view->setStyleSheet(QStringLiteral("background: #1C3FAA;"));
    view->setAutoFillBackground(true);
    view->setProgress(0.5);
    EXPECT_DOUBLE_EQ(view->progress(), 0.5);
    saveScreenshot(view, QStringLiteral("firework_half"));
    EXPECT_EQ(completions, 0);
    view->setProgress(1);
    // Reaching the end a second time must not call the callback again.
    view->setProgress(1);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(view->completed());
}

TEST_F(FireworkAnimationView, PlaysByItselfAndReportsNothingOnceGone) {
    int completions = 0;
    auto* view = new FireworkAnimation([&] { ++completions; }, 50, window.get());
    // Nothing plays while it cannot be seen: the whole show is for when it is.
    QTest::qWait(150);
    // The wait was three times the 50 ms play, so a show that ran while hidden would have
    // completed by now.
    EXPECT_EQ(completions, 0);
    EXPECT_DOUBLE_EQ(view->progress(), 0);
    window->show();
    view->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return completions == 1; }, 5000));
    delete view;
    int later = 0;
    view = new FireworkAnimation([&] { ++later; }, 50, window.get());
    // Deleted before it was shown or finished, the view must leave no call behind that still
    // reaches the callback.
    delete view;
    QTest::qWait(100);
    EXPECT_EQ(later, 0);
    EXPECT_EQ(completions, 1);
}

}  // namespace
