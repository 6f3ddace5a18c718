/*
 * Turns a picture address into a square, decoded image kept in memory for the life of the process.
 * load() drops addresses already dealt with, refuses foreign ones and sends the request;
 * onReplyFinished() checks the answer and has it decoded on another thread; the result lands in
 * m_images or, through fail(), in m_failed, and finished() is emitted. The containers are keyed by
 * the address string exactly as the caller gave it. Callers read image() first, since load() stays
 * silent for a picture that is already there.
 */
#include "widgets/avatar_loader.h"

#include <QDebug>
#include <QAbstractNetworkCache>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "storage/app_path_provider.h"
#include "utils/api_client_factory.h"
#include "utils/off_main_thread.h"
#include "utils/start_task.h"

namespace {

// Pictures are small; a few megabytes keep every avatar the user meets.
constexpr qint64 kDiskCacheBytes = 20 * 1024 * 1024;

// A missing port counts as the scheme's default, so an https address with :443 and one without a
// port compare equal.
int portOf(const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

}  // namespace

QImage coverSquare(const QImage& image, int side) {
    // A null image passes through unchanged; the decode callback in onReplyFinished() relies on
    // that to recognise bytes that are no picture.
    if (image.isNull()) return image;
    // Cover the circle: the shorter side fills it, the longer is cut.
    const int shorter = qMin(image.width(), image.height());
    // Centred cut: 300 x 200 gives shorter = 200 and copies 200 x 200 from x = 50, y = 0.
    const QImage square =
        image.copy((image.width() - shorter) / 2, (image.height() - shorter) / 2, shorter, shorter);
    return square.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

AvatarLoader& AvatarLoader::instance() {
    // Never deleted, so no destructor runs during static destruction, when the application object
    // may already be gone.
    static AvatarLoader* loader = new AvatarLoader;
    return *loader;
}

bool AvatarLoader::isAllowed(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return false;
    const QUrl base = ApiClientFactory::cloudBaseUrl();
    // With an https base that names no port, the same host on :8443 or over http is refused, and
    // so is an address carrying a user name or password.
    return scheme == base.scheme().toLower() && url.host().compare(base.host(), Qt::CaseInsensitive) == 0 &&
           portOf(url) == portOf(base) && url.userInfo().isEmpty();
}

void AvatarLoader::resetForTesting() {
    AvatarLoader& loader = instance();
    for (const QPointer<QNetworkReply>& reply : std::as_const(loader.m_replies)) {
        if (!reply) continue;
        // Disconnect before abort(): abort() emits finished() at once, and onReplyFinished() would
        // then change m_replies during this loop and mark the address as failed.
        reply->disconnect(&loader);
        reply->abort();
        reply->deleteLater();
    }
    loader.m_replies.clear();
    loader.m_images.clear();
    loader.m_failed.clear();
    if (loader.m_network) loader.m_network->deleteLater();
    loader.m_network = nullptr;
}

QNetworkAccessManager* AvatarLoader::network() {
    if (m_network) return m_network;
    m_network = new QNetworkAccessManager(this);
    try {
        auto* cache = new QNetworkDiskCache(m_network);
        cache->setCacheDirectory(AppPathProvider::instance().rootDirectory() + QLatin1Char('/') +
                                 QLatin1String(kCacheDirName));
        cache->setMaximumCacheSize(kDiskCacheBytes);
        // Set last: if finding the root throws, the manager has no cache, which load() checks for,
        // and the unused cache object goes with its parent.
        m_network->setCache(cache);
    } catch (const std::exception& e) {
        // Without a root the pictures still load, only not from disk.
        qWarning().noquote() << QStringLiteral("[AvatarLoader] No disk cache: %1").arg(QString::fromUtf8(e.what()));
    }
    return m_network;
}

void AvatarLoader::fail(const QString& url) {
    // Recorded before the signal, so a slot that asks hasFailed() already gets true.
    m_failed.insert(url);
    emit finished(url, false);
}

void AvatarLoader::load(const QString& url) {
    if (url.isEmpty() || m_images.contains(url) || m_replies.contains(url)) return;
    // This answer comes from inside load(), so the caller must be connected and have its own state
    // set before calling.
    if (m_failed.contains(url)) {
        emit finished(url, false);
        return;
    }
    const QUrl address(url);
    if (!isAllowed(address)) {
        fail(url);
        return;
    }
    QNetworkRequest request(address);
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkAccessManager* manager = network();
    // An address names one version of a picture, so a stored copy never goes stale: take it
    // even when the service sent no freshness headers.
    const bool stored = manager->cache() && manager->cache()->metaData(address).isValid();
    // AlwaysCache fails rather than going to the network when there is no entry, hence only after
    // the metadata was found.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         stored ? QNetworkRequest::AlwaysCache : QNetworkRequest::PreferCache);
    QNetworkReply* reply = manager->get(request);
    m_replies.insert(url, reply);
    // The cap holds while the body arrives: a huge or endless answer is cut, not buffered.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64 total) {
        // An unknown length arrives as total = -1, and then only the received count can trip the
        // cap. The abort ends in finished() with an error, so the address is marked as failed.
        if (received > kMaxBytes || total > kMaxBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] { onReplyFinished(reply, url); });
}

void AvatarLoader::onReplyFinished(QNetworkReply* reply, const QString& url) {
    reply->deleteLater();
    // Only the reply still registered for this address counts; one that was replaced or forgotten
    // is dropped without a signal.
    if (m_replies.value(url) != reply) return;
    m_replies.remove(url);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply without an HTTP status reads as 0 and fails here too. The size is checked once more
    // before readAll() copies the body.
    if (reply->error() != QNetworkReply::NoError || status != 200 || reply->bytesAvailable() > kMaxBytes) {
        fail(url);
        return;
    }
    const QByteArray bytes = reply->readAll();
    // Decoding a large picture would stall the interface.
    startTask(
        this, offMainThread([bytes] { return coverSquare(QImage::fromData(bytes), kImageSide); }),
        [this, url](QImage image) {
            if (image.isNull()) {
                fail(url);
                return;
            }
            // Stored before the signal because AvatarRing::onLoaded() fetches the image from
            // inside its slot.
            m_images.insert(url, image);
            emit finished(url, true);
        },
        [this, url](const QString&) { fail(url); });
}
