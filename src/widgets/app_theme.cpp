/*
 * Derives the program's colours from one seed colour and corrects colours until text on them
 * reads. roles() converts the seed to lightness, chroma and hue and picks tones from a few hue
 * families; apply() stores the result as the current roles, then hands a palette built from them
 * to Qt. The readability helpers share one search, shadeUntil(), which moves lightness step by
 * step until a contrast test passes. Widgets that paint themselves read the stored roles through
 * current(), so these must be set before anything repaints.
 */
#include "widgets/app_theme.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>

#include "widgets/app_style.h"
#include "widgets/tooltip_overlay.h"

namespace {

// CIE L*a*b* (D65) to and from sRGB: tones are L* values, so a tone means the same
// lightness whatever the hue.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// The sRGB transfer curve on channels from 0 to 1: a straight piece near black, a power curve
// above it. Luminance and the matrices below need the linear values.
double linearize(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double delinearize(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
double labF(double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; }
// Tests the cube of t against the threshold labF() uses, so a value is undone by the same branch
// that made it.
double labFInv(double t) { return t * t * t > 216.0 / 24389 ? t * t * t : (116 * t - 16) / (24389.0 / 27); }

struct Lch {
    double l, c, h;  // h in radians
};

// For a grey the angle is mere rounding noise, but its chroma is near 0, so the hue hardly affects
// the colour.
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
    // Keeps lightness and hue and gives up chroma one unit at a time: 2.5, 1.5, 0.5, 0. At 0 the
    // colour is returned whatever the range test says, so the loop ends.
    for (;; c = std::max(0.0, c - 1)) {
        const double a = c * std::cos(h), bb = c * std::sin(h);
        const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - bb / 200;
        const double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
        const double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
        const double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
        const double b = 0.0557 * x - 0.2040 * y + 1.0570 * z;
        // The matrix coefficients are rounded, so a colour on the edge of sRGB can land a hair
        // outside 0..1. The slack accepts it instead of costing it chroma, and channel() clamps
        // the rest.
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

// One hue at one chroma, from which tone() takes lighter and darker colours. The chroma is an
// upper limit, as fromLch() lowers it where sRGB cannot show it.
struct Tonal {
    double c, h;
    QColor tone(double t) const { return fromLch(t, c, h); }
};

// Relative luminance, 0 for black to 1 for white. Alpha is ignored, so a translucent colour has to
// be blended first.
double luminance(const QColor& color) {
    return 0.2126 * linearize(color.redF()) + 0.7152 * linearize(color.greenF()) + 0.0722 * linearize(color.blueF());
}

// The shade of `color` (its lightness moved, hue and chroma kept where sRGB allows) nearest to it
// for which `reads` holds, moving towards black or white; the far end when none does.
template <typename Reads>
QColor shadeUntil(const QColor& color, bool darker, Reads reads) {
    // A colour that already passes comes back untouched, without a rounding trip through Lch.
    if (reads(color)) return color;
    const Lch lch = toLch(color);
    for (double l = lch.l; darker ? l > 0 : l < 100;) {
        // The clamp makes the last step land exactly on the end: from 1.4 it goes to 0.4, then 0,
        // which is still tested.
        l = darker ? std::max(0.0, l - 1) : std::min(100.0, l + 1);
        QColor shade = fromLch(l, lch.c, lch.h);
        // fromLch() returns an opaque colour; the alpha goes back on before the test because it
        // can change the contrast.
        shade.setAlphaF(color.alphaF());
        if (reads(shade)) return shade;
    }
    // Reached when no shade passes, so a caller can get a colour that misses its ratio.
    QColor end = darker ? QColor(0, 0, 0) : QColor(255, 255, 255);
    end.setAlphaF(color.alphaF());
    return end;
}

// Holds the light roles until apply() overwrites them in place, so a reference from current()
// shows the new theme afterwards.
ColorRoles& currentRoles() {
    static ColorRoles roles = AppTheme::roles(false);
    return roles;
}

}  // namespace

QColor AppTheme::seedColor() { return QColor(33, 150, 243); }

ColorRoles AppTheme::roles(bool dark, const QColor& seed) {
    const Lch s = toLch(seed);
    const double pi = std::acos(-1.0);
    // The floor of 48 keeps the primary colour vivid even for a dull seed; the families below use
    // fixed chroma and take just the hue from the seed.
    const Tonal primary{std::max(s.c, 48.0), s.h};
    const Tonal secondary{16, s.h};
    const Tonal tertiary{24, s.h + pi / 3};
    const Tonal neutral{4, s.h};
    const Tonal neutralVariant{8, s.h};
    // The error hue is fixed at 25 degrees, so it stays red whatever the seed.
    const Tonal error{70, 25 * pi / 180};

    ColorRoles r;
    r.dark = dark;
    // Contrast comes from the distance between tones. Tone 40 has a luminance of about 0.11, so
    // tone 100 on it gives 1.05 / 0.16, about 6.5; in the dark theme, 20 on 80 gives about 7.7.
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
    // From the shadow down, the colours depend on neither seed nor theme. The hover colour is
    // translucent, 77 of 255 or about 30 %, and has to be laid over a fill.
    r.hover = QColor(30, 136, 229, 77);
    r.tooltip = QColor(97, 97, 97);
    r.onTooltip = QColor(255, 255, 255);
    return r;
}

QPalette AppTheme::palette(const ColorRoles& r) {
    QPalette p;
    // Active and Inactive get the same colour, so a window does not change its look when it loses
    // activation.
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
        // Copies what both() stored under Active, so this loop has to follow those calls.
        p.setColor(QPalette::Disabled, role, p.color(QPalette::Active, role));
    }
    return p;
}

void AppTheme::apply(bool dark) {
    // The roles change before the palette is set, because the palette change makes widgets repaint
    // and the style reads its colours from current().
    currentRoles() = roles(dark);
    // Fusion with the program's scroll bars and focus ring.
    if (!qobject_cast<AppStyle*>(QApplication::style())) QApplication::setStyle(new AppStyle);
    QApplication::setPalette(palette(currentRoles()));
    TooltipOverlay::install();
    DialogFocusRing::install();
}

const ColorRoles& AppTheme::current() { return currentRoles(); }

void AppTheme::setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    // Sets the role for all colour groups, so the text keeps this colour when disabled too. It
    // also overrides the application palette: after a theme change the caller has to set it again.
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// Source-over blending on the encoded channel values. Black at alpha 0.38 over opaque white gives
// 0 * 0.38 + 1 * 0.62, a grey of 0.62.
QColor AppTheme::over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF(), b = bottom.alphaF();
    const double out = a + b * (1 - a);
    // Two fully transparent colours would divide by zero below.
    if (out <= 0) return QColor(0, 0, 0, 0);
    auto channel = [&](double t, double u) { return (t * a + u * b * (1 - a)) / out; };
    QColor mixed;
    mixed.setRgbF(float(channel(top.redF(), bottom.redF())), float(channel(top.greenF(), bottom.greenF())),
                  float(channel(top.blueF(), bottom.blueF())), float(out));
    return mixed;
}

// The WCAG contrast ratio, from 1 for equal luminance to 21 for black on white (1.05 / 0.05). The
// background counts as opaque and a translucent foreground is blended onto it first.
double AppTheme::contrast(const QColor& foreground, const QColor& background) {
    QColor back = background;
    back.setAlphaF(1);
    const double a = luminance(over(foreground, back)), b = luminance(back);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor AppTheme::readableText(const QColor& text, const QColor& background, double ratio) {
    // Away from the background: towards black where black stands further from it.
    const bool darker = contrast(QColor(0, 0, 0), background) >= contrast(QColor(255, 255, 255), background);
    // On a mid-tone background neither black nor white gets much past 4.6, so a higher ratio can
    // be out of reach there; black or white is then returned.
    return shadeUntil(text, darker, [&](const QColor& c) { return contrast(c, background) >= ratio; });
}

QColor AppTheme::readableBehind(const QColor& background, const QColor& text, double ratio) {
    QColor solidText = text;
    solidText.setAlphaF(1);
    // Black and white contrast equally with a luminance of about 0.18. Text lighter than that
    // gains from a darker background, other text from a lighter one.
    const bool darker = luminance(solidText) > 0.18;
    return shadeUntil(background, darker, [&](const QColor& c) { return contrast(text, c) >= ratio; });
}

QColor AppTheme::labelOn(const QColor& fill, const QColor& preferred, double ratio) {
    if (contrast(preferred, fill) >= ratio) return preferred;
    // A preferred colour with a clear hue keeps it; a greyish one gives way to the fill's hue, so
    // the label becomes a shade of its fill.
    QColor hue = preferred.hsvSaturationF() > 0.2f ? preferred : fill;
    hue.setAlphaF(1);
    return readableText(hue, fill, ratio);
}

QColor AppTheme::accentOnTint(const QColor& accent, const ColorRoles& roles, double tint, double ratio) {
    QColor color = accent;
    color.setAlphaF(1);
    // The tint follows the shade; a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        // Changing the accent also changes the tint made from it, and so the background it has to
        // read on. Once a round's colour passes, readableText() returns it unchanged.
        QColor tinted = color;
        tinted.setAlphaF(float(tint));
        color = readableText(color, over(tinted, roles.surface), ratio);
    }
    return color;
}

QColor AppTheme::focusRingColor(const QColor& fill) {
    const ColorRoles& roles = current();
    // A translucent fill is judged as it looks on the surface, not by its raw colour.
    const QColor behind = over(fill, roles.surface);
    return readableText(roles.primary, behind, kLargeContrast);
}

void AppTheme::paintFocusRing(QPainter& painter, const QPainterPath& shape, const QColor& fill) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The 4 px pen is centred on the shape's edge and the clip removes the outer half, leaving a 2
    // px ring inside. Intersecting keeps a clip the caller has already set.
    painter.setClipPath(shape, Qt::IntersectClip);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(focusRingColor(fill), 4));
    painter.drawPath(shape);
    painter.restore();
}

QColor AppTheme::ratingColor(int index) {
    static const std::array<QColor, 4> colors{QColor(0xF4, 0x43, 0x36), QColor(0xFF, 0x98, 0x00),
                                              QColor(0x4C, 0xAF, 0x50), QColor(0x21, 0x96, 0xF3)};
    // An index out of range takes the nearest end: -1 gives the first colour, 7 the last.
    return colors.at(std::size_t(std::clamp(index, 0, 3)));
}

QColor AppTheme::reviewCardFill(const ColorRoles& roles, bool back) {
    if (!roles.dark) return back ? roles.secondaryContainer : roles.primaryContainer;
    QColor fill = back ? QColor(0x1A, 0x1C, 0x1E) : QColor(0x20, 0x23, 0x3A);
    // In the dark theme the fills are fixed and translucent, so a quarter of what lies behind
    // shows through the back and 15 % through the front.
    fill.setAlphaF(back ? 0.75f : 0.85f);
    return fill;
}
