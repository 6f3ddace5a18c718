/*
 * Checks a dialog's title strip, a label that cuts long text and offers it whole in a delayed
 * tooltip, and the theme's colours and application icon. Colours of the strip are checked through
 * its getters and also in pixels grabbed from it, so a colour that is stored but not painted
 * fails. The theme is state shared by the whole application: AppTheme::apply() changes what
 * current() returns from then on, so tests set it before building a bar or switch it under an
 * existing one. Tooltip delays run on manual timers that move only when a test advances them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>
#include "widgets/tooltip_overlay.h"

#include <cmath>

#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_title_bar.h"

namespace {

using SmallViewsTest = WidgetTest;

QColor titleTextColor(const DialogTitleBar& bar) {
    // The title's colour is read from its palette, so this shows what the label was given, not
    // what it painted.
    return bar.title()->palette().color(QPalette::WindowText);
}

TEST_F(SmallViewsTest, TitleBarColoursFollowTheThemeUnlessGiven) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        DialogTitleBar bar(QStringLiteral("Cloud Service Paused"));
        bar.resize(400, DialogTitleBar::kHeight);
        // The sample points below rely on this height: y 37 is the last row of the strip.
        EXPECT_EQ(bar.height(), 38);
        EXPECT_EQ(bar.backgroundColor(), AppTheme::current().primaryContainer);
        EXPECT_EQ(titleTextColor(bar), dark ? QColor(Qt::white) : QColor(Qt::black));
        // Drawn: the strip's middle bottom is the background, its top corners are rounded off.
        const QImage image = bar.grab().toImage();
        const qreal dpr = image.devicePixelRatio();
        EXPECT_EQ(image.pixelColor(QPoint(60, 36) * dpr), AppTheme::current().primaryContainer);
        // The origin is the same pixel at every device pixel ratio, so it needs no scaling.
        EXPECT_NE(image.pixelColor(QPoint(0, 0)), AppTheme::current().primaryContainer);
        EXPECT_EQ(image.pixelColor(QPoint(0, 37) * dpr), AppTheme::current().primaryContainer);
    }
    // The theme switching under a shown bar recolours its default title.
    AppTheme::apply(false);
    DialogTitleBar shown(QStringLiteral("Title"));
    AppTheme::apply(true);
    // Lets change events that are still queued reach the bar before its colour is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(titleTextColor(shown), QColor(Qt::white));

    DialogTitleBar conflict(QStringLiteral("Sync Version Conflict"), QColor(Qt::red), QColor(Qt::white), 0);
    EXPECT_EQ(conflict.backgroundColor(), QColor(Qt::red));
    EXPECT_EQ(titleTextColor(conflict), QColor(Qt::white));
    conflict.resize(300, 38);
    EXPECT_EQ(conflict.grab().toImage().pixelColor(0, 0), QColor(Qt::red));  // square corners
    // The close cross is red, except on a red header where it would vanish.
    EXPECT_EQ(shown.closeIconColor(), QColor(Qt::red));
    EXPECT_EQ(conflict.closeIconColor(), QColor(Qt::white));

    // A title row with an icon takes the foreground colour too.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    auto* icon = new QLabel;
    auto* text = new QLabel(QStringLiteral("Export"));
    layout->addWidget(icon);
    layout->addWidget(text);
    // The labels are already in the row when the bar receives it as its title, and the bar colours
    // them from its foreground.
    DialogTitleBar withIcon(row, QColor(Qt::darkBlue), QColor(Qt::yellow));
    // The pixmap comes from the bar itself, so it can be set only after the bar is built.
    icon->setPixmap(withIcon.titleIcon(QStringLiteral("layers")));
    EXPECT_EQ(text->palette().color(QPalette::WindowText), QColor(Qt::yellow));
    // The size is compared without the device pixel ratio: at a ratio of 2 the pixmap has 36 x 36
    // pixels and still counts as 18 x 18.
    EXPECT_EQ(icon->pixmap().deviceIndependentSize().toSize(), QSize(18, 18));
}

TEST_F(SmallViewsTest, CloseButtonOutsideADialogDoesNothing) {
    DialogTitleBar bar(QStringLiteral("Loose"));
    bar.show();
    // There is no dialog around the bar, so the click finds nothing to close and must not hide the
    // bar itself.
    QTest::mouseClick(bar.closeButton(), Qt::LeftButton);
    EXPECT_TRUE(bar.isVisible());
    EXPECT_GE(bar.closeButton()->width(), 40);
}

TEST_F(SmallViewsTest, AutoTooltipTextShowsTheFullTextOnlyWhenCut) {
    // Declared before the labels, so it is in place when they start their waits and is destroyed
    // after them.
    ManualTimers timers;
    // Sends an enter event straight to the label, without moving the real pointer, then lets ms of
    // manual time pass.
    auto hover = [&timers](AutoTooltipText& label, qint64 ms) {
        const QPointF inside(2, 2);
        QEnterEvent enter(inside, inside, label.mapToGlobal(inside));
        QApplication::sendEvent(&label, &enter);
        timers.advance(ms);
    };

    AutoTooltipText fits(QStringLiteral("12"));
    fits.resize(200, fits.sizeHint().height());
    fits.show();
    EXPECT_FALSE(fits.isCut());
    EXPECT_EQ(fits.shownLines(), QStringList{"12"});
    hover(fits, 1000);
    EXPECT_FALSE((TooltipOverlay::shown() != nullptr));
    // Not merely no tooltip yet: text that fits must not start a wait at all.
    EXPECT_TRUE(timers.pendingMs().isEmpty());

    const QString longText = QStringLiteral("A figure label far too long to fit in its cell");
    AutoTooltipText cut(longText);
    cut.resize(80, cut.sizeHint().height());
    cut.show();
    EXPECT_TRUE(cut.isCut());
    // U+2026 is the ellipsis that marks the cut.
    EXPECT_TRUE(cut.shownLines().first().endsWith(QChar(0x2026)));
    EXPECT_EQ(cut.fullTextTooltip(), longText);
    hover(cut, 399);
    EXPECT_FALSE((TooltipOverlay::shown() != nullptr));
    // 399 + 1 makes the full delay of 400 ms, so this pins the exact moment of opening.
    timers.advance(1);
    EXPECT_TRUE((TooltipOverlay::shown() != nullptr));

    // Markup in a tooltip reads as written, never as rich text (which would load the image).
    for (const QString& text : {QStringLiteral("<b>bold</b>\nnext line"), QStringLiteral("<img src=\"/etc/hostname\">")}) {
        const QString tip = plainToolTip(text);
        EXPECT_FALSE(tip.contains(QStringLiteral("<img")));
        // Reading the tip back as HTML must give the original text, line break included, so
        // escaping loses nothing.
        EXPECT_EQ(QTextDocumentFragment::fromHtml(tip).toPlainText(), text);
    }
    EXPECT_EQ(TooltipOverlay::shown()->text(), plainToolTip(longText));
    // sendEvent() does not take ownership, so this event on the stack can be sent again below.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&cut, &leave);

    // Leaving or pressing before the delay cancels the wait: taps do not open it.
    hover(cut, 100);
    // 100 of the 400 ms have passed, so one wait with 300 ms left is pending.
    EXPECT_EQ(timers.pendingMs(), QList<qint64>{300});
    QTest::mousePress(&cut, Qt::LeftButton);
    EXPECT_TRUE(timers.pendingMs().isEmpty());
    hover(cut, 100);
    QApplication::sendEvent(&cut, &leave);
    EXPECT_TRUE(timers.pendingMs().isEmpty());

    // Without a width (not laid out) there is nothing to cut and no tooltip.
    AutoTooltipText unbounded(longText);
    unbounded.resize(0, 20);
    EXPECT_FALSE(unbounded.isCut());
    EXPECT_EQ(unbounded.shownLines(), QStringList{longText});

    // Two lines: wraps first, cuts the second line.
    AutoTooltipText twoLines(longText, 2);
    twoLines.resize(80, 40);
    // Stops the test here if the text did not wrap, since last() below needs a line to read.
    ASSERT_EQ(twoLines.shownLines().size(), 2);
    EXPECT_TRUE(twoLines.isCut());
    EXPECT_TRUE(twoLines.shownLines().last().endsWith(QChar(0x2026)));
    // The cut is worked out again for the new width, so a label that grows loses its ellipsis.
    twoLines.resize(2000, 40);
    EXPECT_FALSE(twoLines.isCut());
}

TEST_F(SmallViewsTest, LabelsShowMarkupAsPlainText) {
    DialogTitleBar bar(QStringLiteral("<b>group</b>"));
    auto* label = qobject_cast<QLabel*>(bar.title());
    ASSERT_TRUE(label);
    // QLabel's default format guesses rich text from the content, which would turn a name such as
    // this one bold.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

}  // namespace

TEST(AppThemeTest, LightContainersOfFrontAndBackAreDistinct) {
    // The review card's front and back are told apart by these two fills alone.
    const ColorRoles light = AppTheme::roles(false);
    const QColor a = light.primaryContainer, b = light.secondaryContainer;
    // Sums the differences of the three channels: (230, 220, 250) against (225, 222, 240) gives 5
    // + 2 + 10 = 17, just too close.
    const int distance = std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    EXPECT_GE(distance, 18) << a.name().toStdString() << " " << b.name().toStdString();
    EXPECT_GT(a.hsvSaturation(), b.hsvSaturation());
}

TEST(AppThemeTest, ApplicationIconDraws) {
    const QImage image = AppIcons::applicationIcon().pixmap(64).toImage();
    ASSERT_FALSE(image.isNull());
    // A point near the top of the middle column; any alpha above 0 means the icon painted
    // something there.
    EXPECT_GT(image.pixelColor(32, 8).alpha(), 0);
}
