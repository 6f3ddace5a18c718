#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QImage>

#include "screens/settings_screen.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_theme.h"

namespace {

using SettingsCardHoverTest = WidgetTest;

int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The first row of the settings card under the pointer and the second one focused: the pointer's
// row is tinted inside the card's rounded corners, the focused one ringed and not tinted, so
// only one row looks chosen.
TEST_F(SettingsCardHoverTest, HoverTintsARowAndFocusRingsAnother) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        auto* screen = new SettingsScreen(QStringLiteral("en"), dark ? ThemeMode::dark : ThemeMode::light,
                                          [](ThemeMode) {}, [](AppLocale, QString) {});
        window->setCentralWidget(screen);
        QCoreApplication::processEvents();
        auto* hovered = screen->findChild<QAbstractButton*>(QStringLiteral("settingTile0"));
        auto* focused = screen->findChild<QAbstractButton*>(QStringLiteral("settingTile1"));
        ASSERT_TRUE(hovered && focused);
        ASSERT_EQ(hovered->parentWidget(), focused->parentWidget());
        focused->setFocus(Qt::TabFocusReason);
        hovered->setAttribute(Qt::WA_UnderMouse);
        hovered->update();
        QCoreApplication::processEvents();
        ASSERT_TRUE(focused->hasFocus());
        QWidget* card = hovered->parentWidget();
        const QImage image = card->grab().toImage();
        const qreal dpr = image.devicePixelRatio();
        auto at = [&](int x, int y) { return image.pixelColor(int(x * dpr), int(y * dpr)); };
        const ColorRoles& roles = AppTheme::current();
        const QColor plain = roles.surfaceContainerHighest;
        const QColor lit = AppTheme::over(roles.hover, plain);
        const QColor ring = AppTheme::focusRingColor(roles.surface);
        const int middle = card->width() / 2;
        // The pointer's row: tinted in its middle, not in the card's corner outside the rounding.
        EXPECT_LT(distance(at(middle, hovered->y() + 5), lit), 20);
        EXPECT_GT(distance(at(1, hovered->y() + 1), lit), 20) << at(1, hovered->y() + 1).name().toStdString();
        // The focused row: a ring at its edge, its middle as plain as an idle row.
        EXPECT_LT(distance(at(middle, focused->y() + 1), ring), 60)
            << at(middle, focused->y() + 1).name().toStdString();
        EXPECT_LT(distance(at(middle, focused->y() + 5), plain), 12);
        saveScreenshot(screen, dark ? QStringLiteral("settings_hover_and_focus_dark")
                                    : QStringLiteral("settings_hover_and_focus_light"));
        hovered->setAttribute(Qt::WA_UnderMouse, false);
    }
}

}  // namespace
