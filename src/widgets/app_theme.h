#pragma once

#include <QColor>

class QPalette;

// The colour roles of one theme, generated from one seed colour the way Material 3 builds
// its schemes: tonal palettes of the seed's hue, picked at fixed tones for light and dark.
struct ColorRoles {
    bool dark = false;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor inverseSurface, onInverseSurface, shadow, scrim;
    // Not roles of the scheme but of the program's theme.
    QColor hover;        // pointer-over tint of buttons
    QColor tooltip, onTooltip;
    QColor divider() const { return outlineVariant; }
};

// The light and dark themes. apply() installs one for the whole application (Fusion style
// and a palette); widgets that paint by role read current() when they paint and repaint on
// QEvent::PaletteChange, which every widget receives when the theme changes.
class QWidget;

class QPainter;
class QPainterPath;

class AppTheme {
public:
    // Blue (33, 150, 243).
    static QColor seedColor();

    static ColorRoles roles(bool dark, const QColor& seed = seedColor());
    static QPalette palette(const ColorRoles& roles);

    // Switches the application to the light or dark theme.
    static void apply(bool dark);

    // The roles of the theme applied last (the light theme before any apply()).
    static const ColorRoles& current();
    static bool isDark() { return current().dark; }

    // Gives `widget` (a label) its text colour.
    static void setTextColor(QWidget* widget, const QColor& color);

    // Least contrasts: body text; text of 18 pt (24 px) or more, chart marks and focus cues.
    static constexpr double kTextContrast = 4.5;
    static constexpr double kLargeContrast = 3.0;

    // `top` laid over `bottom`; opaque when `bottom` is.
    static QColor over(const QColor& top, const QColor& bottom);
    // The WCAG 2 contrast ratio of `foreground` (laid over `background`) against `background`,
    // which is taken as opaque.
    static double contrast(const QColor& foreground, const QColor& background);
    // The shade of `text`'s hue nearest to it that reads at `ratio` on `background`: darker on
    // a light background, lighter on a dark one. `text` itself when it already reads.
    static QColor readableText(const QColor& text, const QColor& background, double ratio = kTextContrast);
    // The shade of `background`'s hue nearest to it on which `text` reads at `ratio`.
    static QColor readableBehind(const QColor& background, const QColor& text, double ratio = kTextContrast);
    // A label on the coloured `fill`: `preferred` where it reads, else a shade of its hue that
    // does (of the fill's hue when `preferred` is white, black or grey).
    static QColor labelOn(const QColor& fill, const QColor& preferred = QColor(255, 255, 255),
                          double ratio = kTextContrast);

    // An accent used for text and marks on the surface tinted by itself at `tint`: a shade of
    // its hue that reads there.
    static QColor accentOnTint(const QColor& accent, const ColorRoles& roles, double tint,
                               double ratio = kTextContrast);

    // The keyboard-focus ring: 2 px just inside `shape`, in the primary colour (a shade of it
    // that stands out where `fill`, the colour inside, is too close).
    static void paintFocusRing(QPainter& painter, const QPainterPath& shape, const QColor& fill);
    static QColor focusRingColor(const QColor& fill);

    // Again, Hard, Good, Easy: red, orange, green and blue.
    static QColor ratingColor(int index);
    // The review card's fill, front or back.
    static QColor reviewCardFill(const ColorRoles& roles, bool back);
};
