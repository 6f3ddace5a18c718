#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QImage>

#include "screens/settings_screen.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_theme.h"

namespace {

using SettingsCardHoverTest = WidgetTest;

// The first row of the settings card lit (focused, as under the pointer): its fill stays
// inside the card's rounded corners.
TEST_F(SettingsCardHoverTest, TheLitRowKeepsToTheCardsRoundedCorners) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        auto* screen = new SettingsScreen(QStringLiteral("en"), dark ? ThemeMode::dark : ThemeMode::light,
                                          [](ThemeMode) {}, [](AppLocale, QString) {});
        window->setCentralWidget(screen);
        QCoreApplication::processEvents();
        auto* tile = screen->findChild<QAbstractButton*>(QStringLiteral("settingTile0"));
        ASSERT_TRUE(tile);
        tile->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        ASSERT_TRUE(tile->hasFocus());
        QWidget* card = tile->parentWidget();
        const QImage image = card->grab().toImage();
        const qreal dpr = image.devicePixelRatio();
        const QColor corner = image.pixelColor(int(1 * dpr), int((tile->y() + 1) * dpr));
        const QColor inside = image.pixelColor(int(card->width() / 2 * dpr), int((tile->y() + 2) * dpr));
        const QColor lit = AppTheme::over(AppTheme::current().hover, AppTheme::current().surfaceContainerHighest);
        // The middle of the row is lit; the card's corner outside the rounding is not.
        EXPECT_LT(std::abs(inside.blue() - lit.blue()) + std::abs(inside.red() - lit.red()), 20);
        EXPECT_GT(std::abs(corner.blue() - lit.blue()) + std::abs(corner.red() - lit.red()), 20)
            << corner.name().toStdString();
        saveScreenshot(screen, dark ? QStringLiteral("settings_lit_row_dark") : QStringLiteral("settings_lit_row_light"));
    }
}

}  // namespace
