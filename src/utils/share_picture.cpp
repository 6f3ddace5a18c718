/*
 * Sets a captured picture on a randomly decorated dark backdrop and names the result after a local
 * time. compose paints from back to front: gradient, one of three patterns, faint glows, then the
 * capture with rounded corners. All randomness comes from the caller's generator, so adding,
 * removing or moving a draw changes what later draws produce for the same seed.
 */
#include "utils/share_picture.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace SharePicture {

namespace {

const QColor kBackdropCentre(0x24293D);
const QColor kBackdropRim(0x12141C);

QColor withAlpha(QColor color, int alpha) {
    color.setAlpha(alpha);
    return color;
}

}  // namespace

QImage compose(const QImage& capture, QRandomGenerator& random) {
    const int w = capture.width() + 2 * kMargin;
    const int h = capture.height() + 2 * kMargin;
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    // The image is null when its memory cannot be allocated; callers get it back unpainted.
    if (out.isNull()) return out;
    auto fraction = [&random] { return random.generateDouble(); };
    // The bound is exclusive: below(3) gives 0, 1 or 2, and 3 + below(2) gives 3 or 4.
    auto below = [&random](int n) { return int(random.bounded(n)); };
    auto point = [&] { return QPointF(fraction() * w, fraction() * h); };

    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    // The backdrop: a radial gradient whose centre lies towards the top left.
    const qreal alignX = fraction() * 0.4 - 0.7;
    // Alignments run from -1 (left or top edge) to 1. X from -0.7 to -0.3 puts the centre at 15%
    // to 35% of the width, Y from -0.8 to -0.4 at 10% to 30% of the height.
    const qreal alignY = fraction() * 0.4 - 0.8;
    const qreal radius = (fraction() * 0.3 + 1.2) * qMin(w, h);
    QRadialGradient backdrop(QPointF((alignX + 1) / 2 * w, (alignY + 1) / 2 * h), radius);
    backdrop.setColorAt(0, kBackdropCentre);
    backdrop.setColorAt(1, kBackdropRim);
    painter.fillRect(out.rect(), backdrop);

    switch (below(3)) {
    case 0: {  // soft ovals
        painter.setBrush(withAlpha(QColor(0x1E2338), 80));
        const int count = 3 + below(2);
        for (int i = 0; i < count; ++i) {
            const QPointF centre = point();
            const qreal rx = fraction() * 150 + 100;
            const qreal ry = fraction() * 100 + 80;
            painter.drawEllipse(centre, rx, ry);
        }
        break;
    }
    case 1: {  // scattered squares and circles
        const QColor shape(0x2A3045);
        const int count = 8 + below(5);
        for (int i = 0; i < count; ++i) {
            const qreal s = fraction() * 30 + 15;
            const bool square = below(2) == 1;
            const QPointF centre = point();
            if (square) {
                painter.setBrush(withAlpha(shape, 30));
                // The size s is half a side, so a square spans the same width as a circle of
                // radius s.
                painter.drawRect(QRectF(centre.x() - s, centre.y() - s, 2 * s, 2 * s));
            } else {
                painter.setBrush(withAlpha(shape, 40));
                painter.drawEllipse(centre, s, s);
            }
        }
        break;
    }
    default: {  // grid and dust
        painter.setPen(QPen(withAlpha(Qt::white, 5), 1));
        for (int x = 0; x < w; x += 40) painter.drawLine(QLineF(x, 0, x, h));
        for (int y = 0; y < h; y += 40) painter.drawLine(QLineF(0, y, w, y));
        // Only the grid lines need a pen; left on, it would outline the dust and the glows below.
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(Qt::white, 10));
        const int count = 30 + below(20);
        for (int i = 0; i < count; ++i) {
            const QPointF centre = point();
            const qreal r = fraction() * 1.5 + 1;
            painter.drawEllipse(centre, r, r);
        }
        break;
    }
    }

    // The glows are drawn over whichever pattern was chosen; where they overlap, their faint white
    // adds up.
    painter.setBrush(withAlpha(Qt::white, 5));
    const int glows = 3 + below(2);
    for (int i = 0; i < glows; ++i) {
        const QPointF centre = point();
        const qreal r = fraction() * 100 + 80;
        painter.drawEllipse(centre, r, r);
    }

    QPainterPath clip;
    clip.addRoundedRect(QRectF(kMargin, kMargin, capture.width(), capture.height()), kCornerRadius, kCornerRadius);
    painter.setClipPath(clip);
    // Sizes here count raw pixels. With a device pixel ratio of 2, an 800-pixel-wide capture would
    // be drawn 400 wide and not fill its frame, so the ratio is reset on a copy and the caller's
    // image keeps its own.
    QImage plain = capture;
    plain.setDevicePixelRatio(1);
    painter.drawImage(QPoint(kMargin, kMargin), plain);
    painter.setClipping(false);
    return out;
}

// Fields are padded to two digits, so year 2007 gives "07" and hour 9 gives "09". Stems sort by
// time within a century, and two made in the same second are equal.
QString fileStem(const QDateTime& local) {
    const QDate date = local.date();
    const QTime time = local.time();
    auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("quibbet_statistics_") + two(date.year() % 100) + two(date.month()) + two(date.day()) +
           QLatin1Char('_') + two(time.hour()) + two(time.minute()) + two(time.second());
}

}  // namespace SharePicture
