/*
 * Turns image and audio bytes into files named by content hash in the current profile's media
 * directory, and hands back text references that later lead to those files again. Images go
 * through one queue, are shrunk and re-encoded off the main thread, and fall back to their
 * original bytes when that fails. Lookups share a cache of futures that is emptied together with
 * the cached directory on a profile change; a generation counter tells suspended calls that it
 * happened. Remote images in Markdown are fetched under a deadline, with the target checked again
 * at each redirect, and then join the same queue.
 */
#include "storage/media_service.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <sys/stat.h>
#include <exception>
#include <type_traits>

#include "storage/app_path_provider.h"
#include "storage/global_config_service.h"
#include "utils/errors.h"
#include "utils/file_bytes.h"
#include "utils/off_main_thread.h"
#include "utils/web_destination.h"

namespace {

const QString kBracketPrefix = QStringLiteral("[media:");
const QString kPlainPrefix = QStringLiteral("media:");
const QString kImageRefPrefix = QStringLiteral("[media:image:");
const QString kAudioRefPrefix = QStringLiteral("[media:audio:");

void log(const QString& message) { qDebug().noquote() << QStringLiteral("[MediaService] ") + message; }

QString md5Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// "//ab.jpg" becomes "ab.jpg". A name made of slashes alone becomes empty, which
// isSafeMediaFileName refuses.
QString withoutLeadingSlashes(const QString& name) {
    qsizetype start = 0;
    while (start < name.size() && name.at(start) == QLatin1Char('/')) ++start;
    return name.mid(start);
}

// Throws when the directory cannot be made. The image saving path catches that and logs it, while
// saveAudio lets it through to its caller.
void makeDirectory(const QString& path) {
    if (QFileInfo(path).isDir()) return;
    if (!QDir().mkpath(path)) {
        throw FileSystemError(QStringLiteral("Could not create the media directory %1").arg(path));
    }
}

// Decodes by content, with the EXIF orientation applied so that photos come out upright.
struct DecodedImage {
    // False when no decoder claims the bytes. True with a null image means a known format whose
    // data could not be read; error then holds the reason.
    bool recognised = false;
    QImage image;
    QString error;
};

DecodedImage decode(const QByteArray& bytes) {
    // QBuffer takes a pointer to a mutable array. The copy shares its data with the original, so
    // it costs next to nothing.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    DecodedImage result;
    if (!reader.canRead()) return result;
    result.recognised = true;
    result.image = reader.read();
    if (result.image.isNull()) result.error = reader.errorString();
    return result;
}

// Returns nothing when the writer fails, and fills error only then; error may be null. JPEG has no
// alpha channel, so transparency is lost here.
std::optional<QByteArray> encodeJpeg(const QImage& image, QString* error) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(MediaService::kJpegQuality);
    if (!writer.write(image)) {
        if (error) *error = writer.errorString();
        return std::nullopt;
    }
    return out;
}

// Stores the bytes as <MD5>.<extension> unless that file is there already; the name, and
// whether this call wrote it.
struct StoredFile {
    QString name;
    bool written = false;
};

QCoro::Task<StoredFile> storeByContent(QString directory, QByteArray bytes, QString extension) {
    co_return co_await offMainThread([directory, bytes, extension] {
        StoredFile stored{md5Hex(bytes) + QLatin1Char('.') + extension};
        const QString path = directory + QLatin1Char('/') + stored.name;
        // The name comes from the content, so a file already there under it is taken to hold the
        // same bytes and is not rewritten. The same bytes with another extension make a second
        // file.
        if (!QFileInfo::exists(path)) {
            writeFileAtomically(path, bytes);
            stored.written = true;
        }
        return stored;
    });
}

// Replies are deleted later: a reply may finish (and resume the coroutine) from inside one
// of its own signals, and must not be destroyed under it.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (object) object->deleteLater();
    }
};

}  // namespace

// One waiting saveImage call. The caller waits on the future of done and on nothing else, so
// whoever takes a task from the queue has to finish that promise, with or without a reference.
struct MediaService::ImageTask {
    QByteArray bytes;
    QString extension;
    QPromise<std::optional<QString>> done;
};

// Reads the file again on each call and gives a null image when it cannot be decoded. Orientation
// is applied here too, because small images and those that could not be compressed are stored with
// their original bytes, EXIF data included.
QImage MediaImageSource::read() const {
    QImageReader reader(m_path);
    reader.setAutoTransform(true);
    return reader.read();
}

MediaService& MediaService::instance() {
    static MediaService service;
    return service;
}

QCoro::Task<void> MediaService::init(QString newUid) {
    // Comes first because getMediaDirectory falls back on the global configuration's current uid
    // as long as this service has none of its own.
    co_await GlobalConfigService::instance().init();
    // An unset uid differs from any value, so the first call clears the caches as well; repeating
    // the same uid keeps them.
    if (uid != newUid) {
        uid = newUid;
        clearMediaDirCache();
    }
}

// The three steps belong together: cached lookups hold paths inside the cached directory, and the
// new generation makes a getMediaDirectory call that is still waiting discard what it found.
// Callers already waiting on a lookup keep their future and still get its answer.
void MediaService::clearMediaDirCache() {
    m_mediaDirectory.reset();
    resolveCache.clear();
    ++m_dirGeneration;
}

QCoro::Task<std::optional<QString>> MediaService::getMediaDirectory() {
    while (true) {
        const QString current = uid ? *uid : GlobalConfigService::instance().currentUid();
        if (current.isEmpty()) co_return std::nullopt;
        if (m_mediaDirectory) {
            // Made again if something removed it meanwhile, so stored images are not lost.
            makeDirectory(*m_mediaDirectory);
            // A copy: QCoro moves from an lvalue handed to co_return, which would empty the cache.
            co_return QString(*m_mediaDirectory);
        }
        // Has to be read before the wait. If it is 3 here and a profile switch makes it 4
        // meanwhile, the directory found below is not cached and the loop starts over with the new
        // uid.
        const quint64 generation = m_dirGeneration;
        const QString profile = co_await AppPathProvider::instance().getProfileDirectory(current);
        const QString directory = profile + QStringLiteral("/media");
        makeDirectory(directory);
        // The profile changed while we waited: look again for the new one.
        if (generation != m_dirGeneration) continue;
        m_mediaDirectory = directory;
        co_return directory;
    }
}

const QRegularExpression& MediaService::mediaReferencePattern() {
    // Bracketed text is taken whole because the match begins at its "[", before the bare form
    // could start at "media". The typed form stands before the untyped one, which would otherwise
    // match "[media:image:ab.jpg]" too and capture "image:ab.jpg" as the name. A bare reference
    // ends at white space, ")" or "]".
    static const QRegularExpression pattern(
        QStringLiteral(R"(media(?:[:/]{1,2})([^\s\)\]]+)|\[media:(?:image|audio):([^\]]+)\]|\[media:([^\]]+)\])"),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// Gives the whole matches in text order, brackets included and repeats kept; fileNameFromRef is
// the step that reduces a reference to its name.
QStringList MediaService::extractMediaReferences(const QString& text) {
    QStringList references;
    auto it = mediaReferencePattern().globalMatch(text);
    while (it.hasNext()) references.append(it.next().captured(0));
    return references;
}

std::optional<QString> MediaService::fileNameFromRef(const QString& ref) {
    static const QRegularExpression typed(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(\[media:(?:image|audio):([^\]]+)\])")));
    static const QRegularExpression untyped(QRegularExpression::anchoredPattern(QStringLiteral(R"(\[media:([^\]]+)\])")));
    std::optional<QString> name;
    if (ref.startsWith(kBracketPrefix)) {
        // Typed goes first for the same reason as in mediaReferencePattern.
        // "[media:image:ab.jpg]", "[media:ab.jpg]" and "media:ab.jpg" all give "ab.jpg". Both
        // patterns are anchored, so text after the closing bracket means no name.
        if (const auto match = typed.match(ref); match.hasMatch()) {
            name = match.captured(1);
        } else if (const auto plain = untyped.match(ref); plain.hasMatch()) {
            name = plain.captured(1);
        }
    } else if (ref.startsWith(kPlainPrefix)) {
        name = ref.mid(kPlainPrefix.size());
    }
    // Card text comes from imports, the cloud and the local API: a name that is not one plain
    // file name must never reach a path (media:../quibbet.json is the profile's configuration).
    if (name && !isSafeMediaFileName(*name)) return std::nullopt;
    return name;
}

// Judges the name without its leading slashes: "/ab.jpg" passes, "a/b.jpg", ".." and "/" do not.
// Code that builds a path has to strip those slashes as well, as mediaFilePath does.
bool MediaService::isSafeMediaFileName(const QString& name) {
    const QString bare = withoutLeadingSlashes(name);
    if (bare.isEmpty() || bare == QLatin1String(".") || bare == QLatin1String("..")) return false;
    for (const QChar c : bare) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0) return false;
    }
    return true;
}

std::optional<QString> MediaService::mediaFilePath(const QString& mediaDirectory, const QString& name) {
    if (mediaDirectory.isEmpty() || !isSafeMediaFileName(name)) return std::nullopt;
    // Cleaned first, since a trailing slash or a ".." in the directory itself would make the
    // comparison below refuse good names.
    const QString directory = QDir::cleanPath(mediaDirectory);
    const QString path = directory + QLatin1Char('/') + withoutLeadingSlashes(name);
    // A second check that does not rely on the one for names: the joined path must already be in
    // its cleaned form and lie directly in the directory, not deeper or outside.
    if (QDir::cleanPath(path) != path || QFileInfo(path).path() != directory) return std::nullopt;
    return path;
}

QString MediaService::_sanitizeExtension(const QString& extension) {
    QString cleaned;
    for (const QChar c : extension) {
        // Compared by code unit because QChar's own letter test also accepts letters outside
        // ASCII. ".JPG" becomes "jpg", "svg+xml" becomes "svgxml", and "..." leaves nothing and
        // becomes "bin".
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) cleaned.append(c);
    }
    cleaned = cleaned.toLower();
    return cleaned.isEmpty() ? QStringLiteral("bin") : cleaned;
}

// The header wins over the address: "image/jpeg; q=1" gives "jpeg". Without a usable header a path
// ending in "b.GIF" gives "GIF", and one without a dot, or ending in one, gives "png". The result
// is raw text from the network, which _saveOriginalData cleans before it becomes part of a file
// name.
QString MediaService::_inferExtension(const QByteArray& contentType, const QUrl& url) {
    if (!contentType.isEmpty()) {
        const QString mediaType = QString::fromLatin1(contentType).section(QLatin1Char(';'), 0, 0).trimmed();
        const qsizetype slash = mediaType.lastIndexOf(QLatin1Char('/'));
        if (slash >= 0 && slash + 1 < mediaType.size()) return mediaType.mid(slash + 1);
    }
    const QString path = url.path();
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == path.size() - 1) return QStringLiteral("png");
    return path.mid(dot + 1);
}

// Gives nothing for empty input or when nothing could be stored. The extension counts only when
// the original bytes are kept as the fallback, because the normal path names its files jpg.
QCoro::Task<std::optional<QString>> MediaService::saveImage(QByteArray bytes, QString extension) {
    if (bytes.isEmpty()) co_return std::nullopt;
    auto task = std::make_shared<ImageTask>();
    task->bytes = std::move(bytes);
    task->extension = std::move(extension);
    task->done.start();
    QFuture<std::optional<QString>> result = task->done.future();
    // Queued before the drain is started: if a drain is already running, the call below returns at
    // once and the running loop picks this task up.
    imageQueue.append(task);
    // Runs on its own; this call only waits for its own task.
    _drainQueue();
    co_return co_await result;
}

QCoro::Task<void> MediaService::_drainQueue() {
    // The flag keeps a second loop from starting, so images are handled one at a time and in order
    // of arrival, and the decoded pictures of several saves do not fill memory together.
    if (draining) co_return;
    draining = true;
    while (!imageQueue.isEmpty()) {
        const std::shared_ptr<ImageTask> task = imageQueue.takeFirst();
        std::optional<QString> reference;
        // A failure is turned into an empty reference here. If it left the loop, this caller and
        // those queued behind it would wait without end and draining would stay set.
        try {
            reference = co_await _compressAndSaveImage(task->bytes, task->extension);
        } catch (const std::exception& e) {
            log(QStringLiteral("Image processing error: ") + errorText(e));
        }
        task->done.addResult(reference);
        task->done.finish();
    }
    // There is no co_await between the last look at the queue and this line, so a task appended on
    // the same thread cannot slip in between and be left without a loop.
    draining = false;
}

QCoro::Task<std::optional<QString>> MediaService::_compressAndSaveImage(QByteArray bytes, QString extension) {
    const std::optional<QByteArray> compressed = co_await offMainThread([bytes] { return _compressImage(bytes); });
    // No result from _compressImage means that the bytes could not be decoded or encoded, not that
    // they are worthless, so they are kept as they came.
    if (!compressed) co_return co_await _saveOriginalData(bytes, extension);
    try {
        const std::optional<QString> directory = co_await getMediaDirectory();
        // No fallback in this case: _saveOriginalData would ask for the same directory.
        if (!directory) co_return std::nullopt;
        // Bytes that _compressImage returned unchanged get the jpg name as well.
        const StoredFile stored = co_await storeByContent(*directory, *compressed, QStringLiteral("jpg"));
        if (stored.written) {
            log(QStringLiteral("Saved compressed image: %1 (%2 bytes)").arg(stored.name).arg(compressed->size()));
        }
        co_return kImageRefPrefix + stored.name + QLatin1Char(']');
    } catch (const std::exception& e) {
        log(QStringLiteral("Image processing failed: %1, saving original data").arg(errorText(e)));
    }
    // Reached after the handler above has logged the error. The language does not allow co_await
    // inside a catch block, so the fallback has to stand after it.
    co_return co_await _saveOriginalData(bytes, extension);
}

std::optional<QByteArray> MediaService::_compressImage(const QByteArray& bytes) {
    const qint64 size = bytes.size();
    log(QStringLiteral("Original image size: %1 bytes").arg(size));
    const DecodedImage decoded = decode(bytes);
    if (!decoded.recognised) {
        log(QStringLiteral("Failed to decode image"));
        return std::nullopt;
    }
    if (decoded.image.isNull()) {
        log(QStringLiteral("Compression error: ") + decoded.error);
        return std::nullopt;
    }
    QImage image = decoded.image;
    const int width = image.width();
    const int height = image.height();
    // All three conditions must hold. A side exactly at the limit passes, while a size exactly at
    // the threshold goes on to be encoded again.
    if (size < kCompressThresholdBytes && width <= kMaxImageSide && height <= kMaxImageSide) {
        log(QStringLiteral("Skipping compression: small file (%1bytes) within %2px").arg(size).arg(kMaxImageSide));
        return bytes;
    }
    if (width > kMaxImageSide || height > kMaxImageSide) {
        // The longer side becomes the limit and the other follows in proportion. With a limit of
        // 1000, 4000x2000 gives lround(2000 * 1000 / 4000) = 500, so 1000x500. At 5000x1 the
        // height rounds to 0, which max lifts to 1, as an image needs at least one row. A square
        // takes the second branch and keeps the limit on both sides.
        int newWidth = kMaxImageSide;
        int newHeight = kMaxImageSide;
        if (width > height) {
            newHeight = std::max(1, static_cast<int>(std::lround(double(height) * kMaxImageSide / width)));
        } else {
            newWidth = std::max(1, static_cast<int>(std::lround(double(width) * kMaxImageSide / height)));
        }
        // The aspect ratio is ignored because the two sides computed above already carry it.
        image = image.scaled(newWidth, newHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        log(QStringLiteral("Resized: %1x%2 -> %3x%4").arg(width).arg(height).arg(newWidth).arg(newHeight));
    }
    QString error;
    std::optional<QByteArray> jpeg = encodeJpeg(image, &error);
    if (!jpeg) {
        log(QStringLiteral("Compression error: ") + error);
        return std::nullopt;
    }
    // The JPEG is used whatever its size, so the percentage can exceed 100. The division is sound
    // because empty bytes are not recognised as an image and have left this method earlier.
    log(QStringLiteral("Compressed size: %1 bytes (%2% of original)")
            .arg(jpeg->size())
            .arg(QString::number(double(jpeg->size()) / double(size) * 100.0, 'f', 1)));
    return jpeg;
}

// The last resort of the image path: a failure to write is logged and becomes an empty result, so
// the caller sees no reference instead of an exception.
QCoro::Task<std::optional<QString>> MediaService::_saveOriginalData(QByteArray bytes, QString extension) {
    try {
        const std::optional<QString> directory = co_await getMediaDirectory();
        if (!directory) co_return std::nullopt;
        const StoredFile stored = co_await storeByContent(*directory, bytes, _sanitizeExtension(extension));
        if (stored.written) log(QStringLiteral("Saved original image: ") + stored.name);
        co_return kImageRefPrefix + stored.name + QLatin1Char(']');
    } catch (const std::exception& e) {
        log(QStringLiteral("Failed to save original data: ") + errorText(e));
    }
    co_return std::nullopt;
}

// Audio is stored as it comes, without the image queue. Exactly kMaxAudioBytes is still accepted.
// Unlike the image path, errors from the directory or the write reach the caller.
QCoro::Task<std::optional<QString>> MediaService::saveAudio(QByteArray bytes, QString extension) {
    if (bytes.isEmpty() || bytes.size() > kMaxAudioBytes) co_return std::nullopt;
    const std::optional<QString> directory = co_await getMediaDirectory();
    if (!directory) co_return std::nullopt;
    const StoredFile stored = co_await storeByContent(*directory, std::move(bytes), _sanitizeExtension(extension));
    co_return kAudioRefPrefix + stored.name + QLatin1Char(']');
}

// Tells two failures apart: bytes that are no known image give nothing, while a known format that
// cannot be decoded, or a result that cannot be encoded, throws ArgumentError.
std::optional<QByteArray> MediaService::processAvatar(const QByteArray& bytes) {
    const DecodedImage decoded = decode(bytes);
    if (!decoded.recognised) return std::nullopt;
    if (decoded.image.isNull()) throw ArgumentError(QStringLiteral("Could not decode image: ") + decoded.error);
    // Stretched to the square, not cropped, so a picture that is not square changes its
    // proportions.
    const QImage square =
        decoded.image.scaled(kAvatarSide, kAvatarSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QString error;
    std::optional<QByteArray> jpeg = encodeJpeg(square, &error);
    if (!jpeg) throw ArgumentError(QStringLiteral("Could not encode image: ") + error);
    return jpeg;
}

// Works from the content and reads no pixels: the format must be on the list and the reader must
// find a size. Formats that Qt may have plugins for but that are not listed, such as SVG, are
// refused.
bool MediaService::isWebRasterImage(const QByteArray& bytes) {
    static const QList<QByteArray> raster{"png", "jpeg", "jpg", "gif", "webp", "bmp"};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&buffer).toLower();
    if (!raster.contains(format)) return false;
    // Back to the start, so that the reader does not depend on where the detection left the
    // buffer.
    buffer.seek(0);
    QImageReader reader(&buffer, format);
    return reader.canRead() && reader.size().isValid();
}

QCoro::Task<std::optional<QString>> MediaService::resolveLocalFile(QString ref) {
    QString key;
    if (ref.startsWith(kBracketPrefix)) {
        const std::optional<QString> name = fileNameFromRef(ref);
        if (!name) co_return std::nullopt;
        // The bracketed forms are reduced to the plain one, so "[media:image:ab.jpg]" and
        // "media:ab.jpg" share one cache entry and one lookup.
        key = kPlainPrefix + *name;
    } else if (ref.startsWith(kPlainPrefix)) {
        if (!fileNameFromRef(ref)) co_return std::nullopt;
        key = ref;
    } else {
        co_return std::nullopt;
    }

    QFuture<Lookup> future;
    if (const auto it = resolveCache.constFind(key); it != resolveCache.constEnd()) {
        future = it->future;
    } else {
        const quint64 id = ++m_nextLookupId;
        auto promise = std::make_shared<QPromise<Lookup>>();
        promise->start();
        future = promise->future();
        // Must come before _runLookup. A QCoro task runs at once up to its first real wait and may
        // even finish inside the call; an entry inserted afterwards would escape the removal
        // there, and a missing file would stay cached as missing.
        resolveCache.insert(key, PendingLookup{id, future});
        _runLookup(key, id, promise);
    }
    const Lookup lookup = co_await future;
    // The error travels inside the result, so several callers waiting on the same future can each
    // throw it again.
    if (lookup.error) std::rethrow_exception(lookup.error);
    co_return lookup.file;
}

QCoro::Task<void> MediaService::_runLookup(QString key, quint64 id, std::shared_ptr<QPromise<Lookup>> promise) {
    Lookup lookup;
    bool missing = false;
    try {
        const QString name = key.mid(kPlainPrefix.size());
        const std::optional<QString> directory = co_await getMediaDirectory();
        if (directory) {
            const std::optional<QString> path = mediaFilePath(*directory, name);
            if (path && isRegularFileNoFollow(*path)) {
                lookup.file = path;
            } else {
                missing = true;
            }
        }
    } catch (...) {
        // Catches everything, because the promise has to be finished on this path too; otherwise
        // those waiting on the future would never resume.
        lookup.error = std::current_exception();
        missing = true;
    }
    // A missing file is looked for again next time; a found one stays until the cache is
    // emptied. Only this lookup's own entry is dropped, not one made after a profile switch.
    if (missing) {
        const auto it = resolveCache.constFind(key);
        if (it != resolveCache.constEnd() && it->id == id) resolveCache.remove(key);
    }
    // Published after the entry is dropped, so a caller that resumes and asks again starts a new
    // lookup instead of meeting the failed one.
    promise->addResult(lookup);
    promise->finish();
}

QCoro::Task<std::optional<MediaImageSource>> MediaService::resolveMediaImageProvider(QString ref) {
    const std::optional<QString> file = co_await resolveLocalFile(std::move(ref));
    if (!file) co_return std::nullopt;
    co_return MediaImageSource(*file);
}

QCoro::Task<QString> MediaService::downloadMarkdownImages(QString text) {
    co_return co_await instance()._downloadMarkdownImages(std::move(text), instance().imageDeadline());
}

QCoro::Task<QString> MediaService::downloadMarkdownImages(QString text, ImagePass pass) {
    co_return co_await instance()._downloadMarkdownImages(std::move(text), std::move(pass));
}

// Replaces each image it can store, alt text included, by its media reference, and leaves the
// Markdown of the others as it was. Downloads run one after another, so they share the time of the
// pass and later ones can profit from the failures noted by earlier ones.
QCoro::Task<QString> MediaService::_downloadMarkdownImages(QString text, ImagePass pass) {
    if (text.isEmpty()) co_return text;
    static const QRegularExpression image(QStringLiteral(R"(!\[([^\]]*)\]\(([^)]+)\))"));
    struct Match {
        qsizetype start;
        qsizetype end;
        QString destination;
    };
    QList<Match> matches;
    auto it = image.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        matches.append({match.capturedStart(0), match.capturedEnd(0), match.captured(2)});
    }
    if (matches.isEmpty()) co_return text;

    QString result;
    // The end of the text already taken over. In "a ![x](u) b" the match covers 2 to 9: "a " is
    // copied, then the reference, copied becomes 9, and " b" follows after the loop.
    qsizetype copied = 0;
    for (const Match& match : matches) {
        result += QStringView(text).mid(copied, match.start - copied);
        const QUrl url(match.destination);
        const QString host = url.host().toLower();
        const bool web = !host.isEmpty() && (url.scheme() == u"http" || url.scheme() == u"https");
        // May be null, in which case failures are not remembered by host.
        const auto& failedHosts = pass.failedHosts;
        std::optional<QString> reference;
        const bool known = pass.failed.contains(match.destination.trimmed()) ||
                           (failedHosts && web && failedHosts->contains(host));
        if (!known) {
            // A failure after the budget ran out is the budget's, not the host's.
            const bool hadTime = !pass.deadline.hasExpired();
            reference = co_await downloadAndLocalize(match.destination, pass.deadline);
            // Any failure counts, be it a refused address, a 404 or an answer that is no image.
            // The remaining images of that host then keep their links without another request.
            if (!reference && failedHosts && web && hadTime) failedHosts->insert(host);
        }
        result += reference ? *reference : text.mid(match.start, match.end - match.start);
        copied = match.end;
    }
    result += QStringView(text).mid(copied);
    co_return result;
}

QCoro::Task<std::optional<QString>> MediaService::downloadAndLocalize(QString address) {
    co_return co_await downloadAndLocalize(std::move(address), imageDeadline());
}

// Failures are logged and end as an empty result. The deadline limits the download only; saving
// the image afterwards is not cut short.
QCoro::Task<std::optional<QString>> MediaService::downloadAndLocalize(QString address, QDeadlineTimer deadline) {
    try {
        const QUrl url(address);
        if (!url.isValid() || url.scheme().isEmpty()) co_return std::nullopt;
        std::optional<WebDownload> download = co_await fetchWeb(url, deadline);
        if (!download) co_return std::nullopt;
        // Checked before saving because saveImage keeps bytes it cannot decode, so an error page
        // served in place of an image would otherwise be stored as one.
        if (!isWebRasterImage(download->body)) {
            log(QStringLiteral("Download failed: not a PNG, JPEG, GIF, WebP or BMP image"));
            co_return std::nullopt;
        }
        const QString extension = _inferExtension(download->contentType, url);
        co_return co_await saveImage(std::move(download->body), extension);
    } catch (const std::exception& e) {
        log(QStringLiteral("Download failed: ") + errorText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<MediaService::WebDownload>> MediaService::fetchWeb(QUrl url, QDeadlineTimer deadline) {
    co_return (co_await fetchWebUpTo(std::move(url), m_maxDownloadBytes, deadline)).download;
}

namespace {

// One GET without following redirects, bounded by `ends` and `maxBytes`.
struct SingleFetch {
    // Stays 0 when no HTTP answer came.
    int status = 0;
    QByteArray location;
    QByteArray contentType;
    QByteArray body;
    bool tooLarge = false;
    QString failure;  // empty when an answer came
};

QCoro::Task<SingleFetch> fetchOnce(QUrl url, QHostAddress address, qint64 maxBytes, QDeadlineTimer ends,
                                   qint64 timeoutMs) {
    SingleFetch fetch;
    // A client of its own, dropped on every path.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
    QNetworkRequest request = WebDestination::pinnedRequest(url, address);
    // Redirects are followed by the caller, which checks every hop first.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(manager->get(request));
    // Bounded, so that a fast endless body waits in the socket instead of piling up in
    // memory before the abort below takes effect.
    reply->setReadBufferSize(MediaService::kDownloadChunkBytes);

    QString abortReason;
    QObject context;  // ends the connections below with this frame
    // Aborted from the event loop, not from inside the reply's own signals: the abort
    // finishes the reply, which resumes this coroutine.
    const auto abortLater = [&](QString reason) {
        // The first reason stands. Later chunks or the timer must not replace it or queue another
        // abort.
        if (!abortReason.isEmpty()) return;
        abortReason = std::move(reason);
        QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
    };
    const auto tooLarge = [&] {
        fetch.tooLarge = true;
        abortLater(QStringLiteral("response larger than %1 bytes").arg(maxBytes));
    };
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &context, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Refuses by the announced length before the body is read. Redirects are exempt, since 301
        // / 100 is 3 and their body is not used. An answer that announces no length is caught by
        // the count in readyRead.
        if (status / 100 != 3 && length.isValid() && length.toLongLong() > maxBytes) tooLarge();
    });
    QObject::connect(reply.get(), &QIODevice::readyRead, &context, [&] {
        if (!abortReason.isEmpty()) return;
        // Never more than one byte past the cap: that byte is enough to refuse the answer.
        fetch.body += reply->read(maxBytes + 1 - fetch.body.size());
        if (fetch.body.size() > maxBytes) tooLarge();
    });
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &context,
                     [&] { abortLater(QStringLiteral("no complete answer within %1 ms").arg(timeoutMs)); });
    // The time left for the whole chain of redirects, not a new allowance for this request. If it
    // is used up the timer starts at 0 and fires as soon as the event loop runs.
    timer.start(int(std::max<qint64>(0, ends.remainingTime())));

    co_await reply.get();
    timer.stop();

    fetch.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    fetch.location = reply->rawHeader("Location");
    fetch.contentType = reply->rawHeader("Content-Type");
    // Our own reason is looked at first, because an abort also sets an error on the reply, with a
    // less telling text. A status such as 404 sets one too, but it is an answer and not a failure
    // here; fetchWebUpTo judges the status.
    if (!abortReason.isEmpty()) {
        fetch.failure = abortReason;
    } else if (fetch.status == 0 && reply->error() != QNetworkReply::NoError) {
        fetch.failure = reply->errorString();
    } else {
        // Takes what was still buffered when the reply finished. The cap has to be applied again,
        // as these bytes have not passed through the readyRead handler.
        fetch.body += reply->read(maxBytes + 1 - fetch.body.size());
        if (fetch.body.size() > maxBytes) {
            fetch.tooLarge = true;
            fetch.failure = QStringLiteral("response larger than %1 bytes").arg(maxBytes);
        }
    }
    co_return fetch;
}

}  // namespace

// The result has download set on success, refused when the address check said no, and tooLarge
// when the cap was passed. With none of them set, the request failed in another way or gave a
// status other than 200.
QCoro::Task<MediaService::WebFetchResult> MediaService::fetchWebUpTo(QUrl url, qint64 maxBytes, QDeadlineTimer deadline) {
    WebFetchResult result;
    try {
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            log(QStringLiteral("Download failed: unsupported scheme ") + scheme);
            co_return result;
        }
        if (deadline.hasExpired()) {
            log(QStringLiteral("Download skipped: the time for this save's images is used up"));
            co_return result;
        }
        // Rounded up and never early, so that a download cut at the deadline leaves it expired.
        const std::chrono::milliseconds untilDeadline((deadline.remainingTimeNSecs() + 999'999) / 1'000'000);
        // A timer that runs forever reports -1 ns, which the line above turns into 0 ms, so it has
        // to be told apart before the minimum is taken.
        const auto timeout = deadline.isForever() ? m_downloadTimeout : std::min(m_downloadTimeout, untilDeadline);
        // Host lookups and every hop count against the same time.
        const QDeadlineTimer ends(timeout, Qt::PreciseTimer);

        QUrl current = url;
        // Hop 0 is the first request. A limit of 5 therefore allows six requests, and a redirect
        // in answer to the sixth ends the download.
        for (int hop = 0;; ++hop) {
            const std::chrono::milliseconds left(std::max<qint64>(0, ends.remainingTime()));
            const WebDestination::Checked checked = co_await WebDestination::resolved(current, left);
            if (checked.refusal) {
                log(QStringLiteral("Download refused: ") + *checked.refusal);
                result.refused = true;
                co_return result;
            }
            // To the address just checked: a second lookup could name another one.
            SingleFetch fetch = co_await fetchOnce(current, checked.address, maxBytes, ends, timeout.count());
            if (!fetch.failure.isEmpty()) {
                log(QStringLiteral("Download failed: ") + fetch.failure);
                result.tooLarge = fetch.tooLarge;
                co_return result;
            }
            // A 3xx without a Location falls through to the status check and ends with nothing.
            if (fetch.status / 100 == 3 && !fetch.location.isEmpty()) {
                // A relative Location counts from the address that sent it, not from the first
                // one.
                const QUrl target = current.resolved(QUrl::fromEncoded(fetch.location));
                const QString targetScheme = target.scheme().toLower();
                if (hop >= kMaxRedirects) {
                    log(QStringLiteral("Download failed: more than %1 redirects").arg(kMaxRedirects));
                    co_return result;
                }
                // Never to another scheme, nor from https down to http.
                const bool downgrade = current.scheme().toLower() == QLatin1String("https") &&
                                       targetScheme != QLatin1String("https");
                if ((targetScheme != QLatin1String("http") && targetScheme != QLatin1String("https")) || downgrade) {
                    log(QStringLiteral("Download failed: redirect to ") + target.toString() + QStringLiteral(" refused"));
                    co_return result;
                }
                current = target;
                continue;
            }
            // Any status but 200 simply means there is nothing to take.
            if (fetch.status != 200) co_return result;
            result.download = WebDownload{std::move(fetch.body), fetch.contentType};
            co_return result;
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("Download failed: ") + errorText(e));
    }
    co_return result;
}

void MediaService::setDownloadLimitsForTesting(std::chrono::milliseconds timeout, qint64 maxBytes) {
    m_downloadTimeout = timeout;
    m_maxDownloadBytes = maxBytes;
}

// The image queue and its draining flag are left alone, so saves still under way can answer their
// callers. With uid unset, getMediaDirectory follows the global configuration again.
void MediaService::resetForTesting() {
    m_cloudTimeout = kCloudTimeout;
    uid.reset();
    clearMediaDirCache();
    syncFailures.clear();
    downloadOverLimitNoticeSent = false;
    m_downloadTimeout = kDownloadTimeout;
    m_maxDownloadBytes = kMaxDownloadBytes;
}
