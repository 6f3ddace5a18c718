#pragma once

#include <QByteArray>
#include <QCache>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

// The pictures card sides show. An entry is a media reference ("[media:image:x]", "media:x")
// or a web address; each is decoded off the user-interface thread at the size it is shown
// (EXIF orientation applied) and kept in memory, so a rebuilt card neither reads the disk nor
// fetches again.
//
// Card text is outside input: web pictures come only from http and https, with the media
// service's download limits, and only raster formats are decoded from them; any other scheme
// (file:, qrc:, data:, ...) reads nothing.
class CardImageCache {
public:
    struct Loaded {
        QImage image;     // fits the requested box; null when there is no picture
        QSize fullSize;   // the picture's own size, upright
    };

    static CardImageCache& instance();

    // `full` scaled down to fit `box`, aspect kept (never enlarged, never below 1 x 1).
    static QSize fitted(QSize full, QSize box);

    // The entry's picture, scaled down to fit `box` (device pixels; never enlarged).
    QCoro::Task<Loaded> load(QString entry, QSize box);

    // A failed web fetch is not tried again for this long.
    static constexpr qint64 kWebFailureMs = 60'000;

    // Web pictures fetched so far (each address once while it stays cached).
    int webFetchCount() const { return m_webFetches; }
    void clearForTesting();

private:
    CardImageCache();

    QCoro::Task<Loaded> loadFile(QString path, QSize box);
    QCoro::Task<Loaded> loadWeb(QString address, QSize box);
    QCoro::Task<std::optional<QByteArray>> webBytes(QString address);

    QCache<QString, Loaded> m_decoded;      // by source, time and size; cost in KiB
    QCache<QString, QByteArray> m_webBodies;  // by address; cost in KiB
    QHash<QString, QFuture<std::optional<QByteArray>>> m_webPending;
    QHash<QString, qint64> m_webFailedAt;
    int m_webFetches = 0;
};
