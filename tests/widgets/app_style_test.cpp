#include <gtest/gtest.h>

#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QVBoxLayout>

#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_style.h"
#include "widgets/app_theme.h"

namespace {

using AppStyleTest = WidgetTest;

int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

TEST_F(AppStyleTest, AFocusedButtonPaintsItsRing) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        ASSERT_TRUE(qobject_cast<AppStyle*>(QApplication::style()));
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        auto* focused = new QPushButton(QStringLiteral("Save"));
        auto* other = new QPushButton(QStringLiteral("Cancel"));
        layout->addWidget(focused);
        layout->addWidget(other);
        layout->addStretch();
        window->setCentralWidget(page);
        focused->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        ASSERT_TRUE(focused->hasFocus());
        const QColor ring = AppTheme::focusRingColor(AppTheme::current().surfaceContainerHigh);
        EXPECT_GE(AppTheme::contrast(ring, AppTheme::current().surface), AppTheme::kLargeContrast);
        auto ringAt = [&](QPushButton* button) {
            const QImage image = button->grab().toImage();
            const qreal dpr = image.devicePixelRatio();
            const int y = int(button->height() / 2 * dpr);
            return distance(image.pixelColor(int(1 * dpr), y), ring) < 40 &&
                   distance(image.pixelColor(int((button->width() - 2) * dpr), y), ring) < 40;
        };
        EXPECT_TRUE(ringAt(focused));
        EXPECT_FALSE(ringAt(other));
        saveScreenshot(page, dark ? QStringLiteral("focus_ring_dark") : QStringLiteral("focus_ring_light"));
    }
}

TEST_F(AppStyleTest, ScrollBarsAreThinRoundedAndThemed) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        auto* scroll = new QScrollArea;
        auto* tall = new QWidget;
        tall->setMinimumSize(200, 3000);
        scroll->setWidget(tall);
        window->setCentralWidget(scroll);
        QCoreApplication::processEvents();
        QScrollBar* bar = scroll->verticalScrollBar();
        ASSERT_TRUE(bar->isVisible());
        EXPECT_EQ(bar->width(), AppStyle::kScrollBarExtent);
        // No arrow buttons: the thumb runs the whole length.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.pageStep = bar->pageStep();
        option.sliderPosition = bar->maximum();
        option.rect = bar->rect();
        EXPECT_TRUE(bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar).isEmpty());
        const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        EXPECT_EQ(thumb.bottom(), bar->rect().bottom());
        // The thumb is drawn in the theme's colour; its corners are rounded off.
        const QImage image = bar->grab().toImage();
        const qreal dpr = image.devicePixelRatio();
        const QColor behind = bar->palette().color(QPalette::Window);
        const QColor expected = AppTheme::over(AppStyle::thumbColor(false), behind);
        EXPECT_LT(distance(image.pixelColor(int(bar->width() / 2 * dpr), int(20 * dpr)), expected), 24)
            << image.pixelColor(int(bar->width() / 2 * dpr), int(20 * dpr)).name().toStdString() << " vs "
            << expected.name().toStdString();
        EXPECT_GT(distance(image.pixelColor(int(2 * dpr), int(2 * dpr)), expected), 24);
        saveScreenshot(scroll, dark ? QStringLiteral("scroll_bar_dark") : QStringLiteral("scroll_bar_light"));
    }
}

}  // namespace
