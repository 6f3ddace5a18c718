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
};
