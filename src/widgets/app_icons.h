#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The outline icons (lucide), drawn in the colour of a role. Names are those of
// third_party/lucide/icons.txt; an unknown name draws nothing.
namespace AppIcons {

// Icons by role.
inline const QString statistics = QStringLiteral("chart-column");
inline const QString review = QStringLiteral("graduation-cap");
inline const QString cards = QStringLiteral("layers");
inline const QString settings = QStringLiteral("settings");
inline const QString close = QStringLiteral("x");
inline const QString success = QStringLiteral("circle-check");
inline const QString error = QStringLiteral("circle-alert");
inline const QString processing = QStringLiteral("loader-circle");
inline const QString play = QStringLiteral("play");
inline const QString pause = QStringLiteral("pause");
inline const QString previous = QStringLiteral("chevron-left");
inline const QString next = QStringLiteral("chevron-right");

// The icon `size` logical pixels square, for a device pixel ratio of `dpr`.
QPixmap pixmap(const QString& name, const QColor& color, int size, qreal dpr = 1.0);
QIcon icon(const QString& name, const QColor& color, int size = 24);

bool exists(const QString& name);

// The program's own icon (the window icon and the desktop entry's).
QIcon applicationIcon();

}  // namespace AppIcons
