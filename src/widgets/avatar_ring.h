#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// The user's picture in a rainbow ring: a circle of any size swept through the spectrum, 2 px
// wide, around the round image of an address. The image comes from the one AvatarLoader; a
// failed load leaves the ring empty until the address changes.
class AvatarRing : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 64;
    static constexpr int kRingWidth = 2;

    explicit AvatarRing(QWidget* parent = nullptr);
    // A ring `side` pixels across, the image filling its inside.
    AvatarRing(int side, QWidget* parent);

    // A new address loads a new picture; the same one again does nothing.
    void setUrl(const QString& url);
    QString url() const { return m_url; }
    const QImage& image() const { return m_image; }
    bool isLoading() const;

    QSize sizeHint() const override { return {m_side, m_side}; }

    // Forgets the pictures of earlier rings, as a restart would (tests).
    static void clearCacheForTesting();

    // The ring's painting in `box`, with `image` clipped to the circle inside (none: empty).
    static void paintRing(QPainter& painter, const QRectF& box, const QImage& image = {});

signals:
    // The load of the current address ended, with a picture or without.
    void loadFinished(bool ok);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void onLoaded(const QString& url, bool ok);

    int m_side = kSide;
    QString m_url;
    QImage m_image;
};
