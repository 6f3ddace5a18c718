/*
 * Turns a media reference or a web address into a picture scaled for a given box, answering from
 * memory where it can. load chooses the source by the form of the entry; the file and web paths
 * then build a key that includes the box, look in m_decoded, and otherwise decode on a pool thread
 * and store the result. Web bodies are cached apart from decoded pictures, so a new box size for a
 * known address decodes again without a fetch. The caches and maps have no lock: the pool lambdas
 * work on copies, and the members must be used from one thread.
 */
#include "services/card_image_cache.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QDebug>
#include <QFileInfo>
#include <QImageReader>
#include <QPromise>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

#include "storage/media_service.h"
#include "utils/clock.h"
#include "utils/errors.h"

namespace {

constexpr int kDecodedBudgetKiB = 128 * 1024;
constexpr int kWebBodyBudgetKiB = 64 * 1024;

// Anything under 1024 bytes still costs 1, so small entries count against the budget; 500 bytes
// give 1, 4096 bytes give 4.
int costKiB(qint64 bytes) { return int(std::max<qint64>(1, bytes / 1024)); }

// Web answers are decoded only as plain raster pictures: no SVG, no other plugin format.
bool isRasterFormat(const QByteArray& format) {
    static const QByteArrayList allowed{"png", "jpeg", "jpg", "gif", "webp", "bmp"};
    return allowed.contains(format.toLower());
}

// Reads at the size that fits `box`, upright: a large JPEG is decoded at a fraction of its
// pixels rather than in full and scaled afterwards.
CardImageCache::Loaded decode(QImageReader& reader, QSize box, bool rasterOnly) {
    // Goes by the content rather than the file name, so the raster check below sees the real
    // format.
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    if (!reader.canRead()) return {};
    if (rasterOnly && !isRasterFormat(reader.format())) return {};
    const QSize raw = reader.size();
    // The 90-degree bit is also part of the 270-degree and the two mirrored quarter turns, so this
    // one test covers each orientation that swaps width and height.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    CardImageCache::Loaded loaded;
    if (raw.isValid() && !raw.isEmpty()) {
        loaded.fullSize = turned ? raw.transposed() : raw;
        const QSize target = CardImageCache::fitted(loaded.fullSize, box);
        // The reader scales before it turns, so the target goes back to the stored orientation. A
        // turned 4000 x 3000 file has the full size 3000 x 4000; in a 600 x 600 box it fits as 450
        // x 600 and is read at 600 x 450.
        if (target != loaded.fullSize) reader.setScaledSize(turned ? target.transposed() : target);
        loaded.image = reader.read();
    } else {
        // The format does not tell its size up front: read it whole, then scale.
        const QImage full = reader.read();
        if (full.isNull()) return {};
        // read() has already turned the image, so this size needs no transposing.
        loaded.fullSize = full.size();
        const QSize target = CardImageCache::fitted(full.size(), box);
        loaded.image = target == full.size() ? full : full.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (loaded.image.isNull()) return {};
    return loaded;
}

}  // namespace

QSize CardImageCache::fitted(QSize full, QSize box) {
    if (full.isEmpty() || box.isEmpty()) return {0, 0};
    if (full.width() <= box.width() && full.height() <= box.height()) return full;
    // A very long picture could round to nothing: 10000 x 10 in a 100 x 100 box scales to 100 x 0,
    // which becomes 100 x 1.
    return full.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

CardImageCache::CardImageCache() : m_decoded(kDecodedBudgetKiB), m_webBodies(kWebBodyBudgetKiB) {}

CardImageCache& CardImageCache::instance() {
    static CardImageCache cache;
    return cache;
}

// The arguments are taken by value because the coroutine can resume after the caller's own
// variables are gone.
QCoro::Task<CardImageCache::Loaded> CardImageCache::load(QString entry, QSize box) {
    if (box.isEmpty()) co_return Loaded{};
    if (entry.startsWith(QLatin1String("[media:")) || entry.startsWith(QLatin1String("media:"))) {
        std::optional<QString> path;
        try {
            path = co_await MediaService::instance().resolveLocalFile(entry);
        } catch (const std::exception& e) {
            // A lookup that throws leaves the path unset and so ends as no picture, not as an
            // exception in the caller.
            qDebug().noquote() << QStringLiteral("[CardImage] Media lookup failed: ") + errorText(e);
        }
        if (!path) co_return Loaded{};
        co_return co_await loadFile(*path, box);
    }
    const QUrl url(entry, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty()) {
        co_return co_await loadWeb(entry, box);
    }
    co_return Loaded{};
}

QCoro::Task<CardImageCache::Loaded> CardImageCache::loadFile(QString path, QSize box) {
    const QFileInfo info(path);
    // Modification time and size are part of the key, so a file rewritten in place is decoded
    // again; its old entry stays until the cache evicts it.
    const QString key = QStringLiteral("file|%1|%2|%3|%4x%5")
                            .arg(path)
                            .arg(info.lastModified().toMSecsSinceEpoch())
                            .arg(info.size())
                            .arg(box.width())
                            .arg(box.height());
    if (const Loaded* cached = m_decoded.object(key)) co_return *cached;
    const Loaded loaded = co_await QtConcurrent::run([path, box] {
        QImageReader reader(path);
        return decode(reader, box, false);
    });
    // Failures are not kept, so the next call tries again. QCache owns the new object and deletes
    // it at once when its cost exceeds the whole budget, hence the local copy is what is returned.
    if (!loaded.image.isNull()) m_decoded.insert(key, new Loaded(loaded), costKiB(loaded.image.sizeInBytes()));
    co_return loaded;
}

QCoro::Task<CardImageCache::Loaded> CardImageCache::loadWeb(QString address, QSize box) {
    const QString key = QStringLiteral("web|%1|%2x%3").arg(address).arg(box.width()).arg(box.height());
    if (const Loaded* cached = m_decoded.object(key)) co_return *cached;
    const std::optional<QByteArray> body = co_await webBytes(address);
    if (!body) co_return Loaded{};
    const Loaded loaded = co_await QtConcurrent::run([bytes = *body, box] {
        // QBuffer needs a non-const array, and the capture is const inside the lambda.
        QByteArray copy = bytes;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        return decode(reader, box, true);
    });
    if (!loaded.image.isNull()) m_decoded.insert(key, new Loaded(loaded), costKiB(loaded.image.sizeInBytes()));
    co_return loaded;
}

QCoro::Task<std::optional<QByteArray>> CardImageCache::webBytes(QString address) {
    if (const QByteArray* body = m_webBodies.object(address)) co_return *body;
    // A failure noted at 1,000 ms blocks the address up to 60,999 ms; at 61,000 ms it is fetched
    // again.
    if (const auto failed = m_webFailedAt.constFind(address);
        failed != m_webFailedAt.constEnd() && Clock::nowMs() - *failed < kWebFailureMs) {
        co_return std::nullopt;
    }
    // Every view asking while the fetch runs shares it.
    QFuture<std::optional<QByteArray>> future = m_webPending.value(address);
    if (!m_webPending.contains(address)) {
        auto promise = std::make_shared<QPromise<std::optional<QByteArray>>>();
        promise->start();
        future = promise->future();
        // Must come before the coroutine below starts: it runs at once up to its first suspension,
        // and its remove has to find this entry.
        m_webPending.insert(address, future);
        ++m_webFetches;
        // Everything is passed as a parameter, since captures would die with the temporary lambda
        // while parameters live in the coroutine frame. The returned task is dropped and the fetch
        // runs on by itself, even if the views that asked are gone.
        [](CardImageCache* self, QString address, std::shared_ptr<QPromise<std::optional<QByteArray>>> promise)
            -> QCoro::Task<void> {
            std::optional<MediaService::WebDownload> download = co_await MediaService::instance().fetchWeb(QUrl(address));
            // The maps and the body cache are brought up to date before the promise finishes, so
            // code resumed by it sees the final state.
            self->m_webPending.remove(address);
            std::optional<QByteArray> body;
            if (download) {
                body = std::move(download->body);
                self->m_webFailedAt.remove(address);
                // The cache gets its own copy and may drop it at once if it is too large; waiting
                // callers receive theirs through the promise.
                self->m_webBodies.insert(address, new QByteArray(*body), costKiB(body->size()));
            } else {
                self->m_webFailedAt.insert(address, Clock::nowMs());
            }
            promise->addResult(body);
            promise->finish();
        }(this, address, promise);
    }
    co_return co_await future;
}

// Fetches still running stay in m_webPending and store their outcome after this call.
void CardImageCache::clearForTesting() {
    m_decoded.clear();
    m_webBodies.clear();
    m_webFailedAt.clear();
    m_webFetches = 0;
}
