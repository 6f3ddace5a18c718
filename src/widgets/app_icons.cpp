/*
 * Turns SVG resources into pixmaps and icons tinted in a given colour. icon() builds on pixmap(),
 * which takes the SVG text from source(), recolours a copy and renders it. Both source() and
 * pixmap() keep their results in static caches for the life of the process.
 */
#include "widgets/app_icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace {

QByteArray source(const QString& name) {
    static QHash<QString, QByteArray> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
        // A file that cannot be opened is cached as an empty array, so it is tried once and
        // exists() reports false for it.
        it = cache.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return *it;
}

}  // namespace

namespace AppIcons {

bool exists(const QString& name) { return !source(name).isEmpty(); }

QIcon applicationIcon() { return QIcon(QStringLiteral(":/app/app.quibbet.svg")); }

QPixmap pixmap(const QString& name, const QColor& color, int size, qreal dpr) {
    static QHash<QString, QPixmap> cache;
    // The key holds whatever changes the pixels, alpha included: "play|#ff2196f3|24|2" and the
    // same icon at half opacity are separate entries.
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(name, color.name(QColor::HexArgb)).arg(size).arg(dpr);
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;

    QPixmap result(QSize(size, size) * dpr);
    result.fill(Qt::transparent);
    // Set before painting, so the painter works in logical units: at size 24 and ratio 2 the
    // pixmap is 48 pixels wide, yet the icon is rendered into 0..24.
    result.setDevicePixelRatio(dpr);
    QByteArray svg = source(name);
    if (!svg.isEmpty()) {
        // The icons stroke with currentColor; the alpha goes on the painter, since SVG colour
        // names carry none.
        svg.replace("currentColor", QColor(color.rgb()).name().toLatin1());
        QSvgRenderer renderer(svg);
        QPainter painter(&result);
        painter.setOpacity(color.alphaF());
        renderer.render(&painter, QRectF(0, 0, size, size));
    }
    cache.insert(key, result);
    return result;
}

QIcon icon(const QString& name, const QColor& color, int size) {
    QIcon result;
    result.addPixmap(pixmap(name, color, size, 1.0));
    // A second pixmap at twice the density lets QIcon stay sharp on high-density screens.
    result.addPixmap(pixmap(name, color, size, 2.0));
    return result;
}

}  // namespace AppIcons
