#pragma once

#include <QDateTime>
#include <QImage>
#include <QRandomGenerator>
#include <QString>

// The picture the statistics dashboard shares: the capture with rounded corners on a dark,
// randomly decorated backdrop. QImage and QPainter only, so it can be made off the UI thread.
namespace SharePicture {

constexpr int kMargin = 30;
constexpr qreal kCornerRadius = 32;

// (W + 60) x (H + 60) for a W x H capture (its pixels; the device pixel ratio is ignored).
QImage compose(const QImage& capture, QRandomGenerator& random);

// "quibbet_statistics_" + yyMMdd + "_" + HHmmss of the given local time.
QString fileStem(const QDateTime& local);

}  // namespace SharePicture
