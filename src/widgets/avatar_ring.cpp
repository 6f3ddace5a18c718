/*
 * Shows the picture of one address inside a rainbow ring and follows that address as it changes.
 * setUrl() takes the image from the shared AvatarLoader or starts a load, whose result comes back
 * through onLoaded(). The painting is a static function of its own, so other widgets can draw the
 * same ring.
 */
#include "widgets/avatar_ring.h"

#include <QConicalGradient>
#include <QPainter>
#include <QPainterPath>

#include <iterator>

#include "widgets/avatar_loader.h"

AvatarRing::AvatarRing(QWidget* parent) : AvatarRing(kSide, parent) {}

AvatarRing::AvatarRing(int side, QWidget* parent) : QWidget(parent), m_side(side) {
    setObjectName(QStringLiteral("avatarRing"));
    setFixedSize(m_side, m_side);
    // Connected before any setUrl(), as the loader may answer during load(). Its signal reaches
    // every ring, whichever address it concerns.
    connect(&AvatarLoader::instance(), &AvatarLoader::finished, this, &AvatarRing::onLoaded);
}

void AvatarRing::clearCacheForTesting() { AvatarLoader::resetForTesting(); }

bool AvatarRing::isLoading() const { return !m_url.isEmpty() && AvatarLoader::instance().isLoading(m_url); }

void AvatarRing::setUrl(const QString& url) {
    if (url == m_url) return;
    // Set before load(): a refused address is reported at once, and onLoaded() compares against
    // m_url.
    m_url = url;
    m_image = {};
    update();
    if (url.isEmpty()) return;
    AvatarLoader& loader = AvatarLoader::instance();
    m_image = loader.image(url);
    // A picture already in memory is shown without a loadFinished() signal.
    if (!m_image.isNull()) return;
    loader.load(url);
}

void AvatarRing::onLoaded(const QString& url, bool ok) {
    // Drops results for other rings and late ones for an address this ring has left.
    if (url != m_url) return;
    if (ok) m_image = AvatarLoader::instance().image(url);
    update();
    emit loadFinished(ok && !m_image.isNull());
}

void AvatarRing::paintRing(QPainter& painter, const QRectF& box, const QImage& image) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // One full turn from the right-hand side, clockwise on screen.
    QConicalGradient sweep(box.center(), 0);
    const QColor colors[] = {QColor(0xF44336), QColor(0xFF9800), QColor(0xFFEB3B), QColor(0x4CAF50),
                             QColor(0x2196F3), QColor(0x3F51B5), QColor(0x9C27B0), QColor(0xF44336)};
    // Red stands at both ends so the seam does not show. Eight colours make seven steps: the
    // second one sits at 1 - 1/7, about 0.857.
    const int n = int(std::size(colors));
    // Qt sweeps anticlockwise; stops placed from 1 down to 0 turn it clockwise.
    for (int i = 0; i < n; ++i) sweep.setColorAt(1.0 - qreal(i) / (n - 1), colors[i]);
    const QRectF inner = box.adjusted(kRingWidth, kRingWidth, -kRingWidth, -kRingWidth);
    // Only the ring: without a picture the middle stays as it is.
    QPainterPath ring;
    // Two ellipses in one path: the default odd-even fill leaves the inner one empty.
    ring.addEllipse(box);
    ring.addEllipse(inner);
    painter.setPen(Qt::NoPen);
    painter.setBrush(sweep);
    painter.drawPath(ring);
    if (!image.isNull()) {
        QPainterPath circle;
        circle.addEllipse(inner);
        // The clip lasts until restore(). The image is stretched to the inner box, so a box that
        // is not square would distort it.
        painter.setClipPath(circle);
        painter.drawImage(inner, image);
    }
    painter.restore();
}

void AvatarRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintRing(painter, QRectF(0, 0, m_side, m_side), m_image);
}
