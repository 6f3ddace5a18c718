#include "widgets/app_theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// CIE L*a*b* (D65) to and from sRGB: tones are L* values, so a tone means the same
// lightness whatever the hue.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

double linearize(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double delinearize(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
double labF(double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; }
double labFInv(double t) { return t * t * t > 216.0 / 24389 ? t * t * t : (116 * t - 16) / (24389.0 / 27); }

struct Lch {
    double l, c, h;  // h in radians
};

Lch toLch(const QColor& color) {
    const double r = linearize(color.redF()), g = linearize(color.greenF()), b = linearize(color.blueF());
    const double x = 0.4124 * r + 0.3576 * g + 0.1805 * b;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
    const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
    const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
    return {l, std::hypot(a, bb), std::atan2(bb, a)};
}

// The colour of lightness `l` and hue `h` with the chroma nearest `c` that sRGB can show.
QColor fromLch(double l, double c, double h) {
    for (;; c = std::max(0.0, c - 1)) {
        const double a = c * std::cos(h), bb = c * std::sin(h);
        const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - bb / 200;
        const double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
        const double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
        const double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
        const double b = 0.0557 * x - 0.2040 * y + 1.0570 * z;
        constexpr double eps = 1e-4;
        const bool inGamut = r >= -eps && r <= 1 + eps && g >= -eps && g <= 1 + eps && b >= -eps && b <= 1 + eps;
        if (inGamut || c <= 0) {
            auto channel = [](double v) {
                return int(std::lround(255 * std::clamp(delinearize(std::clamp(v, 0.0, 1.0)), 0.0, 1.0)));
            };
            return QColor(channel(r), channel(g), channel(b));
        }
    }
}

struct Tonal {
    double c, h;
    QColor tone(double t) const { return fromLch(t, c, h); }
};

ColorRoles& currentRoles() {
    static ColorRoles roles = AppTheme::roles(false);
    return roles;
}

}  // namespace

QColor AppTheme::seedColor() { return QColor(33, 150, 243); }

ColorRoles AppTheme::roles(bool dark, const QColor& seed) {
    const Lch s = toLch(seed);
    const double pi = std::acos(-1.0);
    const Tonal primary{std::max(s.c, 48.0), s.h};
    const Tonal secondary{16, s.h};
    const Tonal tertiary{24, s.h + pi / 3};
    const Tonal neutral{4, s.h};
    const Tonal neutralVariant{8, s.h};
    const Tonal error{70, 25 * pi / 180};

    ColorRoles r;
    r.dark = dark;
    auto pick = [dark](const Tonal& p, double light, double darkTone) { return p.tone(dark ? darkTone : light); };
    r.primary = pick(primary, 40, 80);
    r.onPrimary = pick(primary, 100, 20);
    r.primaryContainer = pick(primary, 90, 30);
    r.onPrimaryContainer = pick(primary, 10, 90);
    r.secondary = pick(secondary, 40, 80);
    r.onSecondary = pick(secondary, 100, 20);
    // sRGB holds little chroma at tone 90 for blue hues, so the light primary container is
    // clipped to about the secondary chroma; a paler secondary container keeps the two apart
    // (the card's front and back are told by them).
    r.secondaryContainer = dark ? secondary.tone(30) : Tonal{6, s.h}.tone(90);
    r.onSecondaryContainer = pick(secondary, 10, 90);
    r.tertiary = pick(tertiary, 40, 80);
    r.onTertiary = pick(tertiary, 100, 20);
    r.tertiaryContainer = pick(tertiary, 90, 30);
    r.onTertiaryContainer = pick(tertiary, 10, 90);
    r.error = pick(error, 40, 80);
    r.onError = pick(error, 100, 20);
    r.errorContainer = pick(error, 90, 30);
    r.onErrorContainer = pick(error, 10, 90);
    r.surface = pick(neutral, 98, 6);
    r.onSurface = pick(neutral, 10, 90);
    r.onSurfaceVariant = pick(neutralVariant, 30, 80);
    r.surfaceContainerLowest = pick(neutral, 100, 4);
    r.surfaceContainerLow = pick(neutral, 96, 10);
    r.surfaceContainer = pick(neutral, 94, 12);
    r.surfaceContainerHigh = pick(neutral, 92, 17);
    r.surfaceContainerHighest = pick(neutral, 90, 22);
    r.outline = pick(neutralVariant, 50, 60);
    r.outlineVariant = pick(neutralVariant, 80, 30);
    r.inverseSurface = pick(neutral, 20, 90);
    r.onInverseSurface = pick(neutral, 95, 20);
    r.shadow = QColor(0, 0, 0);
    r.scrim = QColor(0, 0, 0);
    r.hover = QColor(30, 136, 229, 77);
    r.tooltip = QColor(97, 97, 97);
    r.onTooltip = QColor(255, 255, 255);
    return r;
}

QPalette AppTheme::palette(const ColorRoles& r) {
    QPalette p;
    auto both = [&p](QPalette::ColorRole role, const QColor& color) {
        p.setColor(QPalette::Active, role, color);
        p.setColor(QPalette::Inactive, role, color);
    };
    both(QPalette::Window, r.surface);
    both(QPalette::WindowText, r.onSurface);
    both(QPalette::Base, r.dark ? r.surfaceContainer : r.surfaceContainerLowest);
    both(QPalette::AlternateBase, r.surfaceContainerLow);
    both(QPalette::Text, r.onSurface);
    both(QPalette::PlaceholderText, r.onSurfaceVariant);
    both(QPalette::Button, r.surfaceContainerHigh);
    both(QPalette::ButtonText, r.primary);
    both(QPalette::BrightText, r.error);
    both(QPalette::Highlight, r.primary);
    both(QPalette::HighlightedText, r.onPrimary);
    both(QPalette::Link, r.primary);
    both(QPalette::LinkVisited, r.tertiary);
    both(QPalette::ToolTipBase, r.tooltip);
    both(QPalette::ToolTipText, r.onTooltip);
    both(QPalette::Light, r.surfaceContainerLowest);
    both(QPalette::Midlight, r.surfaceContainerHigh);
    both(QPalette::Mid, r.outlineVariant);
    both(QPalette::Dark, r.outline);
    both(QPalette::Shadow, r.shadow);
    // Disabled content: the on-surface colour at 38 %, fills at 12 %, as Material does.
    QColor disabledText = r.onSurface;
    disabledText.setAlphaF(0.38f);
    QColor disabledFill = r.onSurface;
    disabledFill.setAlphaF(0.12f);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText,
                      QPalette::HighlightedText}) {
        p.setColor(QPalette::Disabled, role, disabledText);
    }
    p.setColor(QPalette::Disabled, QPalette::Button, disabledFill);
    p.setColor(QPalette::Disabled, QPalette::Highlight, disabledFill);
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::ToolTipBase,
                      QPalette::ToolTipText, QPalette::Light, QPalette::Midlight, QPalette::Mid, QPalette::Dark,
                      QPalette::Shadow, QPalette::Link, QPalette::LinkVisited, QPalette::BrightText}) {
        p.setColor(QPalette::Disabled, role, p.color(QPalette::Active, role));
    }
    return p;
}

void AppTheme::apply(bool dark) {
    currentRoles() = roles(dark);
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
    QApplication::setPalette(palette(currentRoles()));
}

const ColorRoles& AppTheme::current() { return currentRoles(); }

void AppTheme::setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}
