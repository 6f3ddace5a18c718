#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTemporaryFile;

#include "utils/errors.h"

// An archive refused whole, before anything was changed; the text names the entry.
class PackageError : public QuibbetError {
public:
    using QuibbetError::QuibbetError;
};

// The ZIP layer of data packages and snapshots: one check that every reader runs before it
// changes anything, streamed extraction of the entries in use and streamed writing. All of
// it is blocking file work for a worker thread.
namespace package_archive {

constexpr qint64 kMaxEntries = 1'000'000;
// An entry inflating more than this many times and beyond kBombFloorBytes is refused.
constexpr qint64 kMaxRatio = 100;
constexpr qint64 kBombFloorBytes = qint64(10) << 20;
constexpr qint64 kMaxCsvBytes = qint64(512) << 20;
constexpr qint64 kBufferBytes = qint64(1) << 20;
// The media one import may add, in all.
constexpr qint64 kMaxMediaBytes = qint64(4) << 30;
// The longest file name (in bytes) the usual file systems hold.
constexpr qint64 kMaxFileNameBytes = 255;

inline const QString kCardsCsv = QStringLiteral("quibbet.csv");
inline const QString kAltCardsCsv = QStringLiteral("cards.csv");
inline const QString kLogsCsv = QStringLiteral("cardsrecord.csv");
inline const QString kMetaFile = QStringLiteral("quibbetmeta.md");
inline const QString kMediaFolder = QStringLiteral("media/");

// Why an entry name is refused, or nothing when it may stand in an archive. A directory
// entry ends in "/".
std::optional<QString> nameProblem(const QString& name);

// One entry an import reads.
struct Entry {
    qint64 index = 0;
    QString name;
    qint64 size = 0;
};

// What the check found: the entries in use (media only those that are direct children of
// "media/" with a safe file name).
struct Listing {
    qint64 entries = 0;
    std::optional<Entry> cardsCsv;
    std::optional<Entry> logsCsv;
    QList<Entry> media;
    // Media entries whose file name is too long for a file system: never unpacked.
    qint64 mediaNamesTooLong = 0;
    std::optional<Entry> meta;
};

// Opens the archive at `path` and checks every entry; throws PackageError naming the
// first entry refused, or the archive when it cannot be read.
Listing check(const QString& path);
// The same over bytes in memory (previews of small files and the fuzz target).
Listing checkBytes(const QByteArray& bytes);

struct ExtractRequest {
    bool logs = false;
    bool media = false;
    // Off when the cards CSV was unpacked already (the archive is checked all the same).
    bool cards = true;
    // Media whose name is taken in this directory are read and checked but not written: the
    // import would not add them.
    QString mediaDirectory{};
    // Off: every media entry is read and checked, none written (they are added later with
    // addMedia, once the cards that use them are stored).
    bool writeMedia = true;
};

// What was written into the directory: file paths, empty when the entry is missing.
struct Extracted {
    QString cardsCsv;
    QString logsCsv;
    QStringList media;  // the directory's "media/<name>" files
    qint64 mediaNamesTooLong = 0;  // media entries left out (Listing::mediaNamesTooLong)
};

// Where a media file of that name may be added to the media directory, or nothing when the
// name is unsafe or any entry holds it there (a dangling link too).
std::optional<QString> freeMediaPath(const QString& mediaDirectory, const QString& name);

// Bytes free for this user where `path` lies (the nearest existing folder); -1 when unknown.
qint64 freeBytes(const QString& path);

// The media step of an import: which media files the stored cards use (names in lower case,
// as MediaService::fileNameFromRef gives them).
struct MediaOutcome {
    qint64 wanted = 0;  // used by the cards and not in the media directory yet
    qint64 added = 0;   // of those, now in the media directory
    qint64 unused = 0;  // entries no card uses: not unpacked
    qint64 namesTooLong = 0;
    QString failure;  // why the rest of `wanted` was not added; empty when all were
};
// Whether a media file of this name is one a card using `names` refers to.
bool usedBy(const QSet<QString>& names, const QString& fileName);
// Streams the media entries the cards use straight into `mediaDirectory` (never replacing
// what is there), after checking their declared sizes against kMaxMediaBytes and the space
// free there. A failure ends the step and is told in the outcome.
MediaOutcome addMedia(const QString& path, const QString& mediaDirectory, const QSet<QString>& names,
                      qint64 capBytes = kMaxMediaBytes);

// Checks the archive, then streams the cards CSV (and as asked the review-log CSV and the
// media) into `directory`, enforcing the declared sizes and UTF-8 for the CSVs. Nothing is
// written when the archive holds no cards CSV. Throws PackageError on the first problem; what
// was already written stays in `directory`.
Extracted extract(const QString& path, const QString& directory, ExtractRequest request);

// One entry to write: from a file on disk (streamed) or from bytes.
struct WriteEntry {
    QString name;
    QString sourcePath;
    QByteArray bytes;
};

constexpr int kDeflateLevel = 6;
// Files to deflate from this size on are deflated side by side before the archive is written.
constexpr qint64 kSideBySideBytes = qint64(8) << 20;

// A file deflated ahead of the archive: one raw deflate stream in a temporary file, removed
// with the last copy of this.
struct PackedEntry {
    std::shared_ptr<QTemporaryFile> file;
    qint64 size = 0;        // of the file as it was read
    qint64 packedSize = 0;  // of the deflate stream
    quint32 crc = 0;        // CRC-32 of the file as it was read
    qint64 modified = 0;    // seconds since 1970
};

// Deflates the file at `path` in pieces on several threads, into one deflate stream that
// any reader inflates as a whole. `onProgress` gets the share read (0 to 1).
PackedEntry deflateFile(const QString& path, int level, const std::function<void(double)>& onProgress = {});

// An archive being written lies beside its destination under the destination's name
// followed by this (libzip adds "." and six characters while it writes), and takes the
// destination's name once complete.
inline const QString kPartialSuffix = QStringLiteral(".quibbet-part");

// A full disk named by where it is mounted, when less than a few MB are free at `directory`;
// nothing otherwise.
std::optional<QString> fullDiskText(const QString& directory);

// Writes the entries in order to `destination`. Pictures and sounds are stored as they are,
// everything else is deflated. The archive appears under its name only once complete.
// `onClose` gets the writer's progress (0 to 1) while the archive is written out.
void write(const QString& destination, const QList<WriteEntry>& entries,
           const std::function<void(double)>& onClose = {});

}  // namespace package_archive
