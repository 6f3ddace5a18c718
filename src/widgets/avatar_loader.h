#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches the users' pictures for every avatar view of the process: one request per address,
// answered from a disk cache under the application root when it can be (also after a restart),
// with a time-out and a size cap checked while the bytes arrive, decoded off the interface
// thread. An address that failed is not tried again; a new address (a new avatar version) is.
// Only addresses of the cloud service (its scheme, host and port) are fetched: a picture
// address is outside data, and the program has no business calling other hosts for it.
class AvatarLoader : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;
    static constexpr int kTransferTimeoutMs = 15'000;
    // Decoded pictures are kept square at this side, enough for the largest view.
    static constexpr int kImageSide = 192;
    static constexpr const char* kCacheDirName = "avatar_cache";

    static AvatarLoader& instance();

    // True for an http(s) address on the cloud service's scheme, host and port.
    static bool isAllowed(const QUrl& url);

    // The picture of `url` when it is loaded; a null image otherwise.
    QImage image(const QString& url) const { return m_images.value(url); }
    bool hasFailed(const QString& url) const { return m_failed.contains(url); }
    bool isLoading(const QString& url) const { return m_replies.contains(url); }

    // Starts loading `url` unless it is loaded, loading or failed. Ends with finished(url, ok)
    // (at once for an address that is refused or failed before).
    void load(const QString& url);

    // Forgets what this process loaded and failed, as a restart would; the disk cache stays.
    static void resetForTesting();

signals:
    void finished(const QString& url, bool ok);

private:
    AvatarLoader() = default;
    QNetworkAccessManager* network();
    void onReplyFinished(QNetworkReply* reply, const QString& url);
    void fail(const QString& url);

    QNetworkAccessManager* m_network = nullptr;
    QHash<QString, QImage> m_images;
    QSet<QString> m_failed;
    QHash<QString, QPointer<QNetworkReply>> m_replies;
};

// The round picture: the image covers a circle of `side` pixels (the longer side cut).
QImage coverSquare(const QImage& image, int side);
