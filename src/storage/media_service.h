#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPromise>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "models/image_pass.h"

class TaskLock;

// A picture in the media directory, read on demand with its EXIF orientation applied.
class MediaImageSource {
public:
    explicit MediaImageSource(QString path) : m_path(std::move(path)) {}
    const QString& path() const { return m_path; }
    // A null image when the file cannot be decoded.
    QImage read() const;

private:
    QString m_path;
};

// The profile's flat media directory and the text references card sides make to its files.
// Images go through one sequential queue that shrinks large pictures and names every file by
// the MD5 of the bytes written, so identical content always lands in one file.
class MediaService {
public:
    // Above these, images are re-encoded (bytes) and resized (pixels, either side).
    static constexpr qint64 kCompressThresholdBytes = 2 * 1024 * 1024;
    static constexpr int kMaxImageSide = 2560;
    static constexpr int kJpegQuality = 80;
    static constexpr qint64 kMaxAudioBytes = 100 * 1024 * 1024;
    static constexpr int kAvatarSide = 256;
    // Web image downloads: a card save never waits longer than this for all of its images
    // together, and an answer bigger than the largest media file the program stores is
    // dropped while it streams in.
    static constexpr std::chrono::milliseconds kDownloadTimeout{30000};
    static constexpr qint64 kMaxDownloadBytes = kMaxAudioBytes;
    static constexpr int kMaxRedirects = 5;
    // Bytes of a download held by the network layer before it waits for us to read them.
    static constexpr qint64 kDownloadChunkBytes = 1024 * 1024;

    static MediaService& instance();

    // Follows the profile with this uid from now on.
    QCoro::Task<void> init(QString uid);
    // Forgets the cached directory and the resolved files; the next request looks again.
    void clearMediaDirCache();
    // profile directory + "/media", created when missing; nothing when the uid is empty.
    QCoro::Task<std::optional<QString>> getMediaDirectory();

    // Every form a card side may use to point at a media file (written or only read).
    static const QRegularExpression& mediaReferencePattern();
    // The whole text of every mediaReferencePattern match, in order.
    static QStringList extractMediaReferences(const QString& text);
    // The file name a reference points at; nothing for other texts and for names that would
    // leave the media directory (see isSafeMediaFileName).
    static std::optional<QString> fileNameFromRef(const QString& ref);
    // A name is one plain path component: not empty, not "." or "..", no "/", "\" or NUL.
    // Leading slashes are accepted and ignored, as joining them to the directory is harmless.
    static bool isSafeMediaFileName(const QString& name);
    // directory + "/" + name when the name is safe and the path stays inside the directory.
    static std::optional<QString> mediaFilePath(const QString& mediaDirectory, const QString& name);

    // "[media:image:<name>]", or nothing for empty bytes or when nothing could be stored.
    QCoro::Task<std::optional<QString>> saveImage(QByteArray bytes, QString extension);
    // "[media:audio:<name>]", or nothing for 0 bytes or more than kMaxAudioBytes. Disk errors
    // reach the caller.
    QCoro::Task<std::optional<QString>> saveAudio(QByteArray bytes, QString extension);
    // A 256 x 256 JPEG (stretched), or nothing when the bytes are no image format at all. Throws
    // ArgumentError when a recognised format fails to decode.
    static std::optional<QByteArray> processAvatar(const QByteArray& bytes);

    // The existing file a reference points at, or nothing. Lookups of one key are shared.
    QCoro::Task<std::optional<QString>> resolveLocalFile(QString ref);
    QCoro::Task<std::optional<MediaImageSource>> resolveMediaImageProvider(QString ref);

    // Whether bytes from the web are a picture in one of the raster formats the program takes
    // from there (PNG, JPEG, GIF, WebP, BMP), judged by content. Anything else, SVG above all
    // (a drawing may name local files by path), is neither stored nor shown.
    static bool isWebRasterImage(const QByteArray& bytes);

    // The card side with every Markdown image that names a web address replaced by the
    // reference of a local copy; images that cannot be fetched stay as they are. Downloads
    // stop at the deadline (by default the budget of one save); later images stay as they are.
    static QCoro::Task<QString> downloadMarkdownImages(QString text);
    // With a pass: until its deadline; addresses it names as failed, and hosts of its run
    // that failed before, are left as they are. A host that fails now joins the run's record.
    static QCoro::Task<QString> downloadMarkdownImages(QString text, ImagePass pass);
    // GET of an http or https address, stored through saveImage; nothing on any failure,
    // also when no answer is complete by the deadline.
    QCoro::Task<std::optional<QString>> downloadAndLocalize(QString address);
    QCoro::Task<std::optional<QString>> downloadAndLocalize(QString address, QDeadlineTimer deadline);
    // The time all web images of one save may take together, starting now.
    QDeadlineTimer imageDeadline() const { return QDeadlineTimer(m_downloadTimeout); }

    // The body of a web address, with the limits of the downloads above: http and https only,
    // to public hosts only (every redirect hop checked again), status 200, at most
    // kMaxRedirects redirects, the time-out (and `deadline`, host lookup included), and the
    // size cap enforced while the answer streams in. Nothing on any failure (logged, except a
    // plain non-200 status).
    struct WebDownload {
        QByteArray body;
        QByteArray contentType;
    };
    QCoro::Task<std::optional<WebDownload>> fetchWeb(QUrl url, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // The same with a cap of its own, telling why nothing came back: the destination is not
    // public (WebDestination), or the answer passed `maxBytes` and was broken off there.
    struct WebFetchResult {
        std::optional<WebDownload> download;
        bool refused = false;
        bool tooLarge = false;
    };
    QCoro::Task<WebFetchResult> fetchWebUpTo(QUrl url, qint64 maxBytes,
                                             QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // ---- Cloud transfers ----

    // Sends the file a reference names to the cloud, streamed from disk. True when stored;
    // false when skipped (no safe name, no regular file, no session token). A refused status
    // (after two more tries on 502 and 504, 2 s apart) throws HttpStatusError with the message
    // "Upload failed: <status>[: <trimmed body>]"; a connection failure is thrown as it came.
    QCoro::Task<bool> uploadToCloud(QString ref);
    // The local file, already present or just fetched; nothing on any failure. The body
    // streams into a temporary file beside it that is renamed into place only once complete
    // and no bigger than kMaxDownloadBytes, so no partial file ever counts as present.
    QCoro::Task<std::optional<QString>> downloadFromCloud(QString fileName);
    // True when the service no longer holds the file (200, or 404); false otherwise.
    QCoro::Task<bool> deleteFromCloud(QString fileName);
    // Tells the service that this device no longer needs these files, kRedundantBatch names a
    // request; the service keeps those another device's cards still name. Throws on failure.
    QCoro::Task<void> reportRedundantToCloud(QStringList fileNames, QString token);
    static constexpr int kRedundantBatch = 500;
    static constexpr qint64 kRetryDelayMs = 2000;
    static constexpr int kTransferRetries = 2;
    static constexpr std::chrono::milliseconds kCloudTimeout{15000};

    // The per-file failure counts, kept equal to the sync engine's own.
    void recordSyncFailure(const QString& fileName);
    void clearSyncFailure(const QString& fileName);
    void updateSyncFailures(const QHash<QString, int>& counts);

    // The plain file name a reference points at, the form used on the wire and in the
    // directory: fileNameFromRef without leading slashes.
    static std::optional<QString> cloudFileName(const QString& ref);

    // Deletes the media files that no live card refers to, locally, reports their cloud copies
    // redundant and answers the bytes freed. It holds the task lock for all of its work and
    // answers 0 without touching anything while another task holds it or while the card store's
    // caches are not loaded; a file changed in the last kOrphanMinAgeMs is never deleted (an
    // open editor may just have inserted it).
    QCoro::Task<qint64> deleteInvalidMedia();
    // The same for a caller that already holds the task lock (touched as the sweep goes on);
    // answers 0 when that lock is no longer held.
    QCoro::Task<qint64> deleteInvalidMediaHolding(TaskLock& lock);
    static constexpr qint64 kOrphanMinAgeMs = 24LL * 60 * 60 * 1000;

    // Lets tests stall or flood a download without waiting half a minute.
    void setDownloadLimitsForTesting(std::chrono::milliseconds timeout, qint64 maxBytes);
    // Time-out of the cloud transfers without progress.
    void setCloudTimeoutForTesting(std::chrono::milliseconds timeout) { m_cloudTimeout = timeout; }
    // Back to a fresh service (no uid, no caches, default limits).
    void resetForTesting();

    // Kept for the cloud transfers of media.
    bool downloadOverLimitNoticeSent = false;
    QHash<QString, int> syncFailures;

private:
    MediaService() = default;

    struct ImageTask;
    struct Lookup {
        std::optional<QString> file;
        std::exception_ptr error;
    };
    struct PendingLookup {
        quint64 id = 0;
        QFuture<Lookup> future;
    };

    QCoro::Task<void> _drainQueue();
    QCoro::Task<std::optional<QString>> _compressAndSaveImage(QByteArray bytes, QString extension);
    QCoro::Task<std::optional<QString>> _saveOriginalData(QByteArray bytes, QString extension);
    static std::optional<QByteArray> _compressImage(const QByteArray& bytes);
    static QString _sanitizeExtension(const QString& extension);
    static QString _inferExtension(const QByteArray& contentType, const QUrl& url);
    QCoro::Task<std::optional<QString>> _loadFileForUri(QString key);
    QCoro::Task<void> _runLookup(QString key, quint64 id, std::shared_ptr<QPromise<Lookup>> promise);
    QCoro::Task<QString> _downloadMarkdownImages(QString text, ImagePass pass);

    QList<std::shared_ptr<ImageTask>> imageQueue;
    bool draining = false;
    std::optional<QString> m_mediaDirectory;
    QHash<QString, PendingLookup> resolveCache;
    std::optional<QString> uid;

    // Bumped whenever the cached directory is forgotten, so a lookup that was under way
    // does not cache the old profile's directory afterwards.
    quint64 m_dirGeneration = 0;
    quint64 m_nextLookupId = 0;
    std::chrono::milliseconds m_downloadTimeout = kDownloadTimeout;
    qint64 m_maxDownloadBytes = kMaxDownloadBytes;
    std::chrono::milliseconds m_cloudTimeout = kCloudTimeout;
};
