#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

class QNetworkAccessManager;
class QNetworkReply;

// The user's picture in a rainbow ring: a 64 px circle swept through the spectrum around a
// 60 px round image loaded from an address. The image is fetched once per address with a
// time-out and decoded off the interface thread; a failed load leaves the ring empty until the
// address changes. Pictures already loaded are shared by every ring of the process.
class AvatarRing : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 64;
    static constexpr int kImageSide = 60;
    static constexpr int kTransferTimeoutMs = 15'000;

    explicit AvatarRing(QWidget* parent = nullptr);
    // A ring `side` pixels across, the image filling its inside.
    AvatarRing(int side, QWidget* parent);
    ~AvatarRing() override;

    // A new address loads a new picture; the same one again does nothing.
    void setUrl(const QString& url);
    QString url() const { return m_url; }
    const QImage& image() const { return m_image; }
    bool isLoading() const { return !m_reply.isNull(); }

    QSize sizeHint() const override { return {m_side, m_side}; }

    // Forgets the pictures of earlier rings (tests).
    static void clearCacheForTesting();

signals:
    // The load of the current address ended, with a picture or without.
    void loadFinished(bool ok);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void onReplyFinished(QNetworkReply* reply, const QString& url);

    int m_side = kSide;
    QString m_url;
    QImage m_image;
    QPointer<QNetworkReply> m_reply;
    QNetworkAccessManager* m_network = nullptr;
};
