/*
 * Renders real widgets into images and compares pixels with colours computed by AppTheme, to check
 * focus rings and scroll bars in both light and dark themes. Plain widgets go into the fixture's
 * window and dialogs are opened through its host, with events processed before anything is
 * measured so that focus and layout have settled. The dialog tests also query DialogFocusRing
 * directly, since that ring lies outside the button it marks. Colour checks allow a tolerance, and
 * screenshots are saved along the way.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>

#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_style.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"

namespace {

using AppStyleTest = WidgetTest;

// Sum of the absolute red, green and blue differences, from 0 to 765, with alpha ignored: (10, 20,
// 30) against (15, 18, 30) gives 5 + 2 + 0 = 7.
int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

TEST_F(AppStyleTest, AFocusedButtonPaintsItsRing) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        // Checked after each theme change, because the expectations below hold only while AppStyle
        // is the application's style.
        ASSERT_TRUE(qobject_cast<AppStyle*>(QApplication::style()));
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        auto* focused = new QPushButton(QStringLiteral("Save"));
        auto* other = new QPushButton(QStringLiteral("Cancel"));
        layout->addWidget(focused);
        layout->addWidget(other);
        layout->addStretch();
        // The window takes ownership of the page and disposes of the previous central widget, so
        // pointers from the light pass must not be reused in the dark one.
        window->setCentralWidget(page);
        focused->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        ASSERT_TRUE(focused->hasFocus());
        const QColor ring = AppTheme::focusRingColor(AppTheme::current().surfaceContainerHigh);
        // The ring colour is computed for surfaceContainerHigh but must also stand out from the
        // plain surface.
        EXPECT_GE(AppTheme::contrast(ring, AppTheme::current().surface), AppTheme::kLargeContrast);
        auto ringAt = [&](QPushButton* button) {
            const QImage image = button->grab().toImage();
            // Widget sizes are in logical pixels and the image in device pixels, so each
            // coordinate is scaled. For a button 100 wide at a ratio of 2, the columns sampled
            // below are 2 and 196.
            const qreal dpr = image.devicePixelRatio();
            const int y = int(button->height() / 2 * dpr);
            return distance(image.pixelColor(int(1 * dpr), y), ring) < 40 &&
                   distance(image.pixelColor(int((button->width() - 2) * dpr), y), ring) < 40;
        };
        EXPECT_TRUE(ringAt(focused));
        // The unfocused button must fail the same test, which shows that the match comes from
        // focus and not from an ordinary border.
        EXPECT_FALSE(ringAt(other));
        saveScreenshot(page, dark ? QStringLiteral("focus_ring_dark") : QStringLiteral("focus_ring_light"));
    }
}

// A dialog's buttons: the focused one is ringed outside, whatever its style sheet draws; the
// pointer alone rings nothing, and the ring follows the focus and ends with the dialog.
TEST_F(AppStyleTest, TheFocusedButtonOfADialogIsRingedOutside) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        auto* content = new QWidget;
        auto* row = new QHBoxLayout(content);
        // The margins leave space around the buttons for the outer ring and for the pixels sampled
        // beside them.
        row->setContentsMargins(24, 24, 24, 24);
        auto* cancel = dialogButton(QStringLiteral("Cancel"), false);
        auto* ok = dialogButton(QStringLiteral("OK"), true);
        row->addWidget(cancel);
        row->addWidget(ok);
        host->open(content, {}, [](std::optional<QVariant>) {});
        QCoreApplication::processEvents();
        ASSERT_EQ(QApplication::focusWidget(), ok);  // the default button
        // Asserted rather than expected, because the next lines dereference the result.
        ASSERT_TRUE(DialogFocusRing::shown());
        EXPECT_EQ(DialogFocusRing::shown()->target(), ok);
        EXPECT_EQ(DialogFocusRing::shown()->geometry(),
                  ok->geometry().adjusted(-DialogFocusRing::kMargin, -DialogFocusRing::kMargin,
                                          DialogFocusRing::kMargin, DialogFocusRing::kMargin));
        const QColor ring = AppTheme::focusRingColor(AppTheme::current().surface);
        EXPECT_GE(AppTheme::contrast(ring, AppTheme::current().surface), AppTheme::kLargeContrast);
        // Grabs the content, not the button, since the ring is outside the button's own rectangle.
        // Each call renders afresh, so the lambda stays usable as focus moves.
        auto ringedAt = [&](QPushButton* button) {
            const QImage image = content->grab().toImage();
            const qreal dpr = image.devicePixelRatio();
            const int y = int((button->y() + button->height() / 2) * dpr);
            // right() is x + width - 1, so both samples lie three pixels outside the button: with
            // x 100 and width 80 they are at 97 and 182.
            return distance(image.pixelColor(int((button->x() - 3) * dpr), y), ring) < 60 &&
                   distance(image.pixelColor(int((button->geometry().right() + 3) * dpr), y), ring) < 60;
        };
        EXPECT_TRUE(ringedAt(ok));
        EXPECT_FALSE(ringedAt(cancel));
        saveScreenshot(content, dark ? QStringLiteral("dialog_focus_ring_dark")
                                     : QStringLiteral("dialog_focus_ring_light"));

        // Tab moves it; the pointer over the other button does not.
        QTest::keyClick(ok, Qt::Key_Backtab);
        EXPECT_EQ(QApplication::focusWidget(), cancel);
        ASSERT_TRUE(DialogFocusRing::shown());
        EXPECT_EQ(DialogFocusRing::shown()->target(), cancel);
        // The event is sent straight to the button and handled before sendEvent returns, so it can
        // live on the stack and needs no event processing.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(ok, &enter);
        EXPECT_EQ(DialogFocusRing::shown()->target(), cancel);
        EXPECT_TRUE(ringedAt(cancel));
        EXPECT_FALSE(ringedAt(ok));

        // A click focuses without a ring.
        QTest::mousePress(ok, Qt::LeftButton);
        // Checked while the mouse button is still down, because the press alone moves the focus.
        EXPECT_EQ(QApplication::focusWidget(), ok);
        EXPECT_FALSE(DialogFocusRing::shown());
        QTest::mouseRelease(ok, Qt::LeftButton);

        // Closes this pass's dialog and flushes pending deletions before the next pass opens its
        // own.
        host->dismissTop();
        flushDeletes();
        EXPECT_FALSE(DialogFocusRing::shown());
    }
}

// Outside dialogs a button keeps the style's own ring and gets no outer one.
TEST_F(AppStyleTest, AButtonOutsideADialogGetsNoOuterRing) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* button = new QPushButton(QStringLiteral("Save"));
    layout->addWidget(button);
    window->setCentralWidget(page);
    // Keyboard focus, as a mouse reason could by itself explain a missing ring.
    button->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    ASSERT_TRUE(button->hasFocus());
    EXPECT_FALSE(isDialogButton(button));
    EXPECT_FALSE(DialogFocusRing::shown());
}

TEST_F(AppStyleTest, ScrollBarsAreThinRoundedAndThemed) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        auto* scroll = new QScrollArea;
        auto* tall = new QWidget;
        // Far taller than the viewport, so that a vertical scroll bar is needed.
        tall->setMinimumSize(200, 3000);
        scroll->setWidget(tall);
        window->setCentralWidget(scroll);
        QCoreApplication::processEvents();
        QScrollBar* bar = scroll->verticalScrollBar();
        ASSERT_TRUE(bar->isVisible());
        EXPECT_EQ(bar->width(), AppStyle::kScrollBarExtent);
        // No arrow buttons: the thumb runs the whole length.
        QStyleOptionSlider option;
        // initFrom fills in only the general widget state, so the slider fields are set by hand.
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.pageStep = bar->pageStep();
        // Places the thumb at its end position in the option only; the real bar stays unscrolled.
        // The thumb can then touch the bar's last row only if no arrow button takes up space
        // there.
        option.sliderPosition = bar->maximum();
        option.rect = bar->rect();
        EXPECT_TRUE(bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar).isEmpty());
        const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        EXPECT_EQ(thumb.bottom(), bar->rect().bottom());
        // The thumb is drawn in the theme's colour; its corners are rounded off.
        const QImage image = bar->grab().toImage();
        const qreal dpr = image.devicePixelRatio();
        const QColor behind = bar->palette().color(QPalette::Window);
        // The thumb colour is blended over the window colour, because a grabbed pixel holds the
        // composited result.
        const QColor expected = AppTheme::over(AppStyle::thumbColor(false), behind);
        // The bar is still at its minimum, so the thumb starts at the top and a point 20 pixels
        // down its centre line falls on it.
        EXPECT_LT(distance(image.pixelColor(int(bar->width() / 2 * dpr), int(20 * dpr)), expected), 24)
            << image.pixelColor(int(bar->width() / 2 * dpr), int(20 * dpr)).name().toStdString() << " vs "
            << expected.name().toStdString();
        // Near the corner the rounding must leave something other than the thumb colour; a square
        // thumb filling the bar would match here.
        EXPECT_GT(distance(image.pixelColor(int(2 * dpr), int(2 * dpr)), expected), 24);
        saveScreenshot(scroll, dark ? QStringLiteral("scroll_bar_dark") : QStringLiteral("scroll_bar_light"));
    }
}

}  // namespace
