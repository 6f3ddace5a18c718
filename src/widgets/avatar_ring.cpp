#include "widgets/avatar_ring.h"

#include <QConicalGradient>
#include <QFutureWatcher>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <iterator>

namespace {

// A picture larger than this is not an avatar.
constexpr qint64 kMaxBytes = 8 * 1024 * 1024;

QHash<QString, QImage>& loadedImages() {
    static QHash<QString, QImage> images;
    return images;
}

}  // namespace

AvatarRing::AvatarRing(QWidget* parent) : AvatarRing(kSide, parent) {}

AvatarRing::AvatarRing(int side, QWidget* parent) : QWidget(parent), m_side(side) {
    setObjectName(QStringLiteral("avatarRing"));
    setFixedSize(m_side, m_side);
}

AvatarRing::~AvatarRing() {
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void AvatarRing::clearCacheForTesting() { loadedImages().clear(); }

void AvatarRing::setUrl(const QString& url) {
    if (url == m_url) return;
    m_url = url;
    m_image = {};
    if (m_reply) {
        QNetworkReply* old = m_reply;
        m_reply = nullptr;
        old->abort();
    }
    update();
    if (url.isEmpty()) return;
    if (const auto it = loadedImages().constFind(url); it != loadedImages().constEnd()) {
        m_image = *it;
        return;
    }
    const QUrl address(url);
    if (!address.isValid() || (address.scheme() != QLatin1String("https") && address.scheme() != QLatin1String("http"))) {
        emit loadFinished(false);
        return;
    }
    if (!m_network) m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(address);
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply* reply = m_network->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] { onReplyFinished(reply, url); });
}

void AvatarRing::onReplyFinished(QNetworkReply* reply, const QString& url) {
    reply->deleteLater();
    if (reply != m_reply) return;  // an address replaced since
    m_reply = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200 || reply->size() > kMaxBytes) {
        emit loadFinished(false);
        return;
    }
    const QByteArray bytes = reply->readAll();
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, url] {
        watcher->deleteLater();
        if (url != m_url) return;
        const QImage image = watcher->result();
        if (image.isNull()) {
            emit loadFinished(false);
            return;
        }
        loadedImages().insert(url, image);
        m_image = image;
        update();
        emit loadFinished(true);
    });
    // Decoding a large picture would stall the interface.
    watcher->setFuture(QtConcurrent::run([bytes] {
        QImage image = QImage::fromData(bytes);
        if (image.isNull()) return image;
        // Cover the circle: the shorter side fills it, the longer is cut.
        const int side = qMin(image.width(), image.height());
        image = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
        return image.scaled(kImageSide * 2, kImageSide * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }));
}

void AvatarRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(0, 0, m_side, m_side);
    // One full turn from the right-hand side, clockwise on screen.
    QConicalGradient sweep(box.center(), 0);
    const QColor colors[] = {QColor(0xF44336), QColor(0xFF9800), QColor(0xFFEB3B), QColor(0x4CAF50),
                             QColor(0x2196F3), QColor(0x3F51B5), QColor(0x9C27B0), QColor(0xF44336)};
    const int n = int(std::size(colors));
    // Qt sweeps anticlockwise; stops placed from 1 down to 0 turn it clockwise.
    for (int i = 0; i < n; ++i) sweep.setColorAt(1.0 - qreal(i) / (n - 1), colors[i]);
    const QRectF inner = box.adjusted(2, 2, -2, -2);
    // Only the ring: without a picture the middle stays empty.
    QPainterPath ring;
    ring.addEllipse(box);
    ring.addEllipse(inner);
    painter.setPen(Qt::NoPen);
    painter.setBrush(sweep);
    painter.drawPath(ring);
    if (m_image.isNull()) return;
    QPainterPath circle;
    circle.addEllipse(inner);
    painter.setClipPath(circle);
    painter.drawImage(inner, m_image);
}
