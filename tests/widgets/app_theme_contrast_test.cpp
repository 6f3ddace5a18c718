#include <gtest/gtest.h>

#include <QString>

#include <vector>

#include "screens/review_end_views.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"
#include "widgets/fast_paste_editor.h"

namespace {

struct Pair {
    QString name;
    QColor text;
    QColor background;  // opaque: what the text is laid over
    double least;
};

// Every text/background pair the screens draw, from the theme's own colours.
std::vector<Pair> pairsOf(const ColorRoles& r) {
    const double text = AppTheme::kTextContrast, large = AppTheme::kLargeContrast;
    std::vector<Pair> pairs{
        {"onSurface/surface", r.onSurface, r.surface, text},
        {"onSurfaceVariant/surface", r.onSurfaceVariant, r.surface, text},
        {"onSurfaceVariant/highest", r.onSurfaceVariant, r.surfaceContainerHighest, text},
        {"onSurface 70%/surface", withAlpha(r.onSurface, 0.7), r.surface, text},
        {"onSurface 60%/lowest", withAlpha(r.onSurface, 0.6), r.surfaceContainerLowest, text},
        {"primary/surface", r.primary, r.surface, text},
        {"onPrimary/primary", r.onPrimary, r.primary, text},
        {"onPrimaryContainer/primaryContainer", r.onPrimaryContainer, r.primaryContainer, text},
        {"onSecondaryContainer/secondaryContainer", r.onSecondaryContainer, r.secondaryContainer, text},
        {"onTertiaryContainer/tertiaryContainer", r.onTertiaryContainer, r.tertiaryContainer, text},
        {"error/surface", r.error, r.surface, text},
        {"onError/error", r.onError, r.error, text},
        {"onErrorContainer/errorContainer", r.onErrorContainer, r.errorContainer, text},
        {"onTooltip/tooltip", r.onTooltip, r.tooltip, text},
        {"onInverseSurface/inverseSurface", r.onInverseSurface, r.inverseSurface, text},
        {"focus ring primary/surface", r.primary, r.surface, large},
        {"focus ring primary/lowest", r.primary, r.surfaceContainerLowest, large},
        {"outline/surface", r.outline, r.surface, large},
    };
    // The review card: its text on either side.
    const QColor front = AppTheme::over(AppTheme::reviewCardFill(r, false), r.surface);
    const QColor back = AppTheme::over(AppTheme::reviewCardFill(r, true), r.surface);
    pairs.push_back({"card front", r.onPrimaryContainer, front, text});
    pairs.push_back({"card back", r.onSecondaryContainer, back, text});
    // The rating buttons in each of their states, on either side.
    for (int i = 0; i < 4; ++i) {
        for (double alpha : {0.2, 0.4, 0.5, 0.65}) {
            for (const QColor& card : {front, back}) {
                const QColor fill = AppTheme::over(withAlpha(AppTheme::ratingColor(i), alpha), card);
                const QColor label = AppTheme::labelOn(fill, r.dark ? QColor(Qt::white) : AppTheme::ratingColor(i));
                pairs.push_back({QStringLiteral("rating %1 at %2").arg(i).arg(alpha), label, fill, text});
            }
        }
    }
    // The end views: white labels (at 80 %) on every stop of every session gradient.
    for (int g = 0; g < 5; ++g) {
        for (const QColor& stop : sessionGradient(g)) {
            pairs.push_back({QStringLiteral("gradient %1 %2").arg(g).arg(stop.name()), withAlpha(Qt::white, 0.8), stop, text});
        }
    }
    // The add screen's line numbers on their column: before, at and after the split.
    for (int line : {0, 1, 2}) {
        pairs.push_back({QStringLiteral("line number %1").arg(line), SplitLineIndicator::numberColor(r, line, 1),
                         SplitLineIndicator::columnColor(r), text});
    }
    // Statistics accents over their tint: titles and figures, and the light end of the bars.
    for (int hue = 0; hue < 360; hue += 15) {
        for (double lightness : {0.45, 0.6, 0.7}) {
            const QColor random = QColor::fromHslF(float(hue / 360.0), 0.8f, float(lightness)).toRgb();
            const QColor accent = AppTheme::accentOnTint(random, r, 0.18);
            pairs.push_back({QStringLiteral("stat accent %1 %2").arg(hue).arg(lightness), accent,
                             AppTheme::over(withAlpha(accent, 0.18), r.surface), text});
            const QColor barEnd = AppTheme::accentOnTint(random.lighter(160), r, 0.12, large);
            pairs.push_back({QStringLiteral("stat bar %1 %2").arg(hue).arg(lightness), barEnd,
                             AppTheme::over(withAlpha(barEnd, 0.12), r.surface), large});
        }
    }
    return pairs;
}

TEST(AppThemeContrastTest, EveryPairReadsInBothThemes) {
    for (bool dark : {false, true}) {
        for (const Pair& pair : pairsOf(AppTheme::roles(dark))) {
            const double ratio = AppTheme::contrast(pair.text, pair.background);
            EXPECT_GE(ratio, pair.least) << (dark ? "dark " : "light ") << pair.name.toStdString() << " "
                                         << pair.text.name(QColor::HexArgb).toStdString() << " on "
                                         << pair.background.name().toStdString();
        }
    }
}

TEST(AppThemeContrastTest, RatioAndShadesFollowTheStandard) {
    EXPECT_NEAR(AppTheme::contrast(Qt::black, Qt::white), 21.0, 0.01);
    EXPECT_NEAR(AppTheme::contrast(Qt::white, Qt::white), 1.0, 0.01);
    // #767676 is the lightest grey that reads on white.
    EXPECT_NEAR(AppTheme::contrast(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.02);
    // The failures the light theme had: white on pastel and on light orange.
    EXPECT_LT(AppTheme::contrast(Qt::white, QColor(0xFF, 0xC1, 0x76)), 2.0);
    // A colour that reads is kept; one that does not becomes a darker shade of its hue.
    EXPECT_EQ(AppTheme::readableText(Qt::black, Qt::white), QColor(Qt::black));
    const QColor orange = AppTheme::readableText(QColor(0xFF, 0x98, 0x00), Qt::white);
    EXPECT_GE(AppTheme::contrast(orange, Qt::white), 4.5);
    EXPECT_LT(AppTheme::contrast(orange, Qt::white), 4.9);  // the nearest shade, not black
    EXPECT_NEAR(orange.hslHueF() * 360, 36, 8);
    // On a dark background the shade goes lighter.
    const QColor blue = AppTheme::readableText(QColor(0x0D, 0x47, 0xA1), QColor(0x12, 0x12, 0x12));
    EXPECT_GT(blue.lightness(), QColor(0x0D, 0x47, 0xA1).lightness());
    // Behind white the background darkens; a translucent top is laid over it first.
    const QColor behind = AppTheme::readableBehind(QColor(0xFF, 0xC1, 0x76), withAlpha(Qt::white, 0.8));
    EXPECT_GE(AppTheme::contrast(withAlpha(Qt::white, 0.8), behind), 4.5);
    EXPECT_EQ(AppTheme::over(withAlpha(Qt::white, 0.5), Qt::black).rgb(), QColor(128, 128, 128).rgb());
}

TEST(AppThemeContrastTest, DarkThemeKeepsWhiteRatingLabels) {
    const ColorRoles r = AppTheme::roles(true);
    const QColor front = AppTheme::over(AppTheme::reviewCardFill(r, false), r.surface);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(AppTheme::labelOn(AppTheme::over(withAlpha(AppTheme::ratingColor(i), 0.2), front)),
                  QColor(Qt::white));
    }
}

}  // namespace
