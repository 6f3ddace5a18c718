/*
 * Reads, checks, unpacks and writes ZIP packages that carry a cards CSV, a review-log CSV, a
 * metadata file and media. Reading runs in one order: openFile gets a strict libzip handle,
 * checkOpen vets the entry directory and sorts it into a Listing, and then streamEntryTo reads the
 * chosen entries against the sizes that Listing declared. Writing deflates large files into
 * temporary files with several threads, hands the results to libzip through a source callback, and
 * renames a partial file into place at the end. Problems with the package are thrown as
 * PackageError, trouble with the disk or with compressing as FileSystemError; addMedia alone turns
 * failures in its storing step into a field of its result.
 */
#include "exchange/package_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QThread>

#include <zip.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "exchange/text_service_files.h"
#include "storage/media_service.h"

namespace package_archive {

namespace {

// Closes with zip_discard, not zip_close, so an archive abandoned by an exception is dropped
// without its pending changes being written. write() therefore has to call zip_close itself and
// then release the handle.
struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// The deleter ignores the result of zip_fclose, which is fine for an entry already being refused.
// streamEntryTo releases the pointer and closes by hand on the success path, because there the
// result matters.
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The name as a message shows it: control characters would garble the line.
QString shown(const QString& name) {
    QString out = name;
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    }
    return out;
}

[[noreturn]] void refuse(const QString& name, const QString& why) {
    throw PackageError(QStringLiteral("The archive entry \"%1\" %2").arg(shown(name), why));
}

// Copies the text into a QString before zip_error_fini, since the string libzip returns belongs to
// the error object and goes away with it.
QString zipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

[[noreturn]] void refuseOpen(int code) {
    switch (code) {
    case ZIP_ER_NOZIP:
        throw PackageError(QStringLiteral("The file is not a ZIP archive"));
    case ZIP_ER_INCONS:
        throw PackageError(QStringLiteral("The archive is damaged (its directory does not match its contents)"));
    case ZIP_ER_NOENT:
        throw PackageError(QStringLiteral("The archive file does not exist"));
    default:
        throw PackageError(QStringLiteral("The archive cannot be read: ") + zipErrorText(code));
    }
}

// Declared ahead because openFile calls it to name duplicate entries, while its definition needs
// the helpers further down.
Listing checkOpen(zip_t* za);

// ZIP_CHECKCONS makes libzip compare the central directory with the local headers while opening,
// so a mismatch arrives here as an error code and not later as odd data.
ZipHandle openFile(const QString& path) {
    int code = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!za && code == ZIP_ER_EXISTS) {
        // Two entries of one name: opened without the strict check, the check names them.
        if (zip_t* lax = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, nullptr)) {
            // Owns the second handle while checkOpen runs: that call is expected to leave by
            // throwing, and the handle must be closed on that way out too. If it finds nothing to
            // refuse, the general message below is raised instead.
            const ZipHandle handle(lax);
            checkOpen(lax);
        }
        throw PackageError(QStringLiteral("The archive holds two entries of the same name"));
    }
    if (!za) refuseOpen(code);
    return ZipHandle(za);
}

// True for formats that are compressed already, where deflating again costs time and gains next to
// nothing. The test looks at the end of the name and ignores case, so "A.JPG" is stored and
// "cards.csv" is deflated.
bool storedAsIs(const QString& name) {
    static const QStringList kinds = {QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),
                                      QStringLiteral(".webp"), QStringLiteral(".gif"), QStringLiteral(".mp3"),
                                      QStringLiteral(".ogg")};
    const QString lower = name.toLower();
    return std::any_of(kinds.cbegin(), kinds.cend(), [&](const QString& kind) { return lower.endsWith(kind); });
}

// Walks the directory once without reading any entry's data and throws at the first entry that
// breaks a rule. Names, encryption, file type and duplicates are tested for every entry, folders
// included; sizes and sorting concern files only. Files that match no known name or folder are
// passed over silently, yet still count towards the entry limit.
Listing checkOpen(zip_t* za) {
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) throw PackageError(QStringLiteral("The archive cannot be read"));
    if (count > kMaxEntries) {
        throw PackageError(QStringLiteral("The archive holds %1 entries, more than the %2 allowed").arg(count).arg(kMaxEntries));
    }
    Listing listing;
    listing.entries = count;
    std::optional<Entry> altCards;
    QSet<QString> exact;
    QSet<QString> lower;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            throw PackageError(QStringLiteral("The archive is damaged: entry %1 cannot be read").arg(i + 1));
        }
        // The name is vetted before any other test, so the later messages and comparisons work on
        // a name that nameProblem has accepted.
        const QString name = QString::fromUtf8(st.name);
        if (auto problem = nameProblem(name)) refuse(name, *problem);
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            refuse(name, QStringLiteral("is encrypted"));
        }
        const bool folder = name.endsWith(QLatin1Char('/'));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(za, zip_uint64_t(i), 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            // On Unix the file mode sits in the upper 16 bits of the external attributes. A mode
            // of 0100644 gives S_IFREG and passes for a file, while 0120777 gives S_IFLNK and is
            // refused. A type of 0 passes as well, since some archivers record none. The folder
            // flag must agree with the type.
            const zip_uint32_t type = (attributes >> 16) & S_IFMT;
            const bool plain = type == 0 || (type == S_IFREG && !folder) || (type == S_IFDIR && folder);
            if (!plain) refuse(name, QStringLiteral("is a link or another special file"));
        }
        if (exact.contains(name)) refuse(name, QStringLiteral("appears twice"));
        // Names differing only in case would land on one file on a file system that ignores case.
        // The exact test comes first so that a true duplicate gets the more precise message.
        const QString folded = name.toLower();
        if (lower.contains(folded)) refuse(name, QStringLiteral("differs from another entry only in case"));
        exact.insert(name);
        lower.insert(folded);
        if (folder) continue;

        // A size the archive does not state counts as 0, so streamEntryTo refuses such an entry at
        // its first byte. The unsigned sizes become negative here from 2^63 up, which the next
        // test catches.
        const qint64 size = (st.valid & ZIP_STAT_SIZE) ? qint64(st.size) : 0;
        const qint64 packed = (st.valid & ZIP_STAT_COMP_SIZE) ? qint64(st.comp_size) : 0;
        if (size < 0 || packed < 0) refuse(name, QStringLiteral("declares an impossible size"));
        // The ratio applies only above a floor, because small, very repetitive files compress
        // strongly for honest reasons. With a packed size of 0 the right side is 0, so any entry
        // above the floor is refused. The product is taken in double and cannot overflow.
        if (size > kBombFloorBytes && double(size) > double(kMaxRatio) * double(packed)) {
            refuse(name, QStringLiteral("unpacks to more than %1 times its packed size").arg(kMaxRatio));
        }
        const Entry entry{i, name, size};
        if (name == kCardsCsv) {
            listing.cardsCsv = entry;
        } else if (name == kAltCardsCsv) {
            altCards = entry;
        } else if (name == kLogsCsv) {
            listing.logsCsv = entry;
        } else if (name == kMetaFile) {
            listing.meta = entry;
        } else if (name.startsWith(kMediaFolder)) {
            // Media must lie directly in the media folder: a further slash in the rest of the
            // name, or a name MediaService does not accept, leaves the entry out without an error.
            // The length is measured in encoded bytes, as file systems count it, so a name in a
            // non-Latin script reaches the limit with fewer characters.
            const QString file = name.mid(kMediaFolder.size());
            if (!file.contains(QLatin1Char('/')) && MediaService::isSafeMediaFileName(file)) {
                if (QFile::encodeName(file).size() > kMaxFileNameBytes) {
                    ++listing.mediaNamesTooLong;
                } else {
                    listing.media.append(entry);
                }
            }
        }
    }
    // The alternative name counts only when the main one is absent, whatever order the entries
    // come in. The size limit below is applied after this choice, so an alternative that was
    // passed over is not measured.
    if (!listing.cardsCsv) listing.cardsCsv = altCards;
    for (const auto& csv : {listing.cardsCsv, listing.logsCsv}) {
        if (csv && csv->size > kMaxCsvBytes) refuse(csv->name, QStringLiteral("is larger than 512 MB"));
    }
    return listing;
}

// Below this much free space a failed write is put down to a full disk.
constexpr qint64 kFullDiskBytes = qint64(4) << 20;

// Why writing into `directory` failed: a full disk is named as such (by where it is mounted,
// not by the program's own folders), anything else with the system's text.
[[noreturn]] void writeFailed(const QString& target, const QString& why) {
    // Asked after the fact, from the free space left, because the error text of a failed write
    // need not say that the disk is full. The folder is used and not the target, which may not
    // exist.
    if (auto full = fullDiskText(QFileInfo(target).absolutePath())) throw FileSystemError(*full);
    throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(target, why));
}

// Streams one entry into `out` (opened), holding it to its declared size; without `out` the
// entry is only read and checked.
void streamEntryTo(zip_t* za, const Entry& entry, QFileDevice* out, const QString& target, bool utf8) {
    // Reads the entry in buffers of fixed size, so memory use does not grow with the entry. The
    // declared size is enforced both ways: the loop stops as soon as the total passes it, before
    // the surplus is written, and a shorter entry is refused after the loop. That keeps the
    // earlier free-space sums true.
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, zip_uint64_t(entry.index), 0));
    if (!in) refuse(entry.name, QStringLiteral("cannot be read: ") + QString::fromUtf8(zip_strerror(za)));
    QByteArray buffer(kBufferBytes, Qt::Uninitialized);
    text_files::Utf8Check check;
    qint64 total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(in.get(), buffer.data(), zip_uint64_t(buffer.size()));
        if (got < 0) refuse(entry.name, QStringLiteral("is damaged: ") + QString::fromUtf8(zip_file_strerror(in.get())));
        if (got == 0) break;
        total += got;
        if (total > entry.size) refuse(entry.name, QStringLiteral("holds more than its declared size"));
        if (utf8 && !check.feed(buffer.constData(), got)) {
            refuse(entry.name, QStringLiteral("is not UTF-8 text (byte %1)").arg(check.firstBad()));
        }
        if (out && out->write(buffer.constData(), got) != got) writeFailed(target, out->errorString());
    }
    if (total != entry.size) refuse(entry.name, QStringLiteral("holds less than its declared size"));
    // A multi-byte character cut off at the very end shows only once no more data follow, so the
    // check needs this closing step besides the feeding in the loop.
    if (utf8 && !check.finish()) refuse(entry.name, QStringLiteral("is not UTF-8 text (byte %1)").arg(check.firstBad()));
    // release() hands the pointer over so that the deleter does not close it a second time. The
    // result of closing is checked because libzip can still report an error with the data here.
    if (zip_fclose(in.release()) != 0) refuse(entry.name, QStringLiteral("is damaged (checksum)"));
    // Writes to a QFileDevice are buffered, so a full disk may come to light only when the buffer
    // is flushed. Without this call the error would pass unseen in the destructor.
    if (out && !out->flush()) writeFailed(target, out->errorString());
}

// Streams one entry into a new file, holding it to its declared size; without a target the
// entry is only read and checked.
void extractEntry(zip_t* za, const Entry& entry, const QString& target, bool utf8) {
    if (target.isEmpty()) {
        streamEntryTo(za, entry, nullptr, target, utf8);
        return;
    }
    QFile out(target);
    // NewOnly makes opening fail when the target exists, so unpacking never overwrites a file.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) writeFailed(target, out.errorString());
    streamEntryTo(za, entry, &out, target, utf8);
}

// Expects a name in lower case and removes the extensions wherever they occur, not just at the
// end: "cat.jpg" becomes "cat", and "cat.jpg.png" becomes "cat" too.
QString lowerWithoutPictureExtensions(const QString& lower) {
    QString bare = lower;
    for (const char* ext : {".jpg", ".jpeg", ".png", ".webp"}) bare.remove(QLatin1String(ext));
    return bare;
}

// Units are steps of 1024 with one decimal, and bytes stay whole: 1536 gives "1.5 KB", 5242880
// gives "5.0 MB" and 900 gives "900 B".
QString sizeText(qint64 bytes) {
    if (bytes >= (qint64(1) << 30))
        return QString::number(double(bytes) / double(qint64(1) << 30), 'f', 1) + QStringLiteral(" GB");
    if (bytes >= (qint64(1) << 20))
        return QString::number(double(bytes) / double(qint64(1) << 20), 'f', 1) + QStringLiteral(" MB");
    if (bytes >= 1024) return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

}  // namespace

// Returns nothing when the free space is unknown (negative) or at least 4 MiB, so callers fall
// back to the system's own error text. The walk up to an existing folder is needed because
// QStorageInfo can name a mount point only for a path that exists.
std::optional<QString> fullDiskText(const QString& directory) {
    const qint64 free = freeBytes(directory);
    if (free < 0 || free >= kFullDiskBytes) return std::nullopt;
    QFileInfo at(directory);
    while (!at.isDir() && at.absolutePath() != at.absoluteFilePath()) at = QFileInfo(at.absolutePath());
    return QStringLiteral("The disk is full (no space left on the disk mounted at %1)")
        .arg(QStorageInfo(at.absoluteFilePath()).rootPath());
}

// Returns -1 when no storage can be determined. Callers take a negative value as "unknown" and go
// on without the space check, so it must not be compared as a size.
qint64 freeBytes(const QString& path) {
    QFileInfo at(path);
    // The nearest folder that exists: a file or folder about to be made counts where it goes.
    for (int up = 0; up < 64 && !at.isDir(); ++up) {
        const QString parent = at.absolutePath();
        // At the root a path is its own parent, which ends the climb; the limit of 64 steps bounds
        // it in any case.
        if (parent == at.absoluteFilePath()) break;
        at = QFileInfo(parent);
    }
    const QStorageInfo storage(at.absoluteFilePath());
    if (!storage.isValid()) return -1;
    return storage.bytesAvailable();
}

// The names must already be in lower case, since only the file name is folded here. "Cat.JPG"
// counts as used when the set holds "cat.jpg" or just "cat", so a reference written without its
// picture extension still keeps the file.
bool usedBy(const QSet<QString>& names, const QString& fileName) {
    const QString lower = fileName.toLower();
    return names.contains(lower) || names.contains(lowerWithoutPictureExtensions(lower));
}

namespace {

// ---- Deflating a large entry side by side ----
//
// zip_close deflates one entry after another on one thread. A large entry is instead cut
// into pieces deflated on threads of their own, each primed with the end of the piece before
// it; the pieces end on a byte boundary (a sync flush), so laid end to end behind a final
// empty block they make one ordinary deflate stream, which the archive takes as it is.

constexpr qint64 kPieceBytes = qint64(1) << 20;
// Deflate can refer back at most 32 KiB, so a longer piece of the preceding data would bring
// nothing.
constexpr int kDictionaryBytes = 32 * 1024;
constexpr int kMaxDeflateThreads = 4;
// A final block holding nothing: fixed codes, end of block at once.
constexpr char kFinalBlock[] = {0x03, 0x00};

// idealThreadCount may return less than 1 when the number of cores cannot be found; the clamp then
// still leaves one thread.
int deflateThreads() { return std::clamp(QThread::idealThreadCount(), 1, kMaxDeflateThreads); }

// One piece deflated: raw deflate data ending in a sync flush.
QByteArray deflatePiece(const QByteArray& piece, QByteArrayView dictionary, int level) {
    z_stream z{};
    // Negative window bits ask for raw deflate without zlib header or trailer. A ZIP entry holds
    // just that, and headers between the pieces would break the joined stream.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw FileSystemError(QStringLiteral("Could not start compressing"));
    }
    const auto end = qScopeGuard([&z] { deflateEnd(&z); });
    // The dictionary has to be set before the first deflate call. It lets this piece refer back
    // into the end of the previous one, which a reader of the joined stream has just unpacked at
    // that point. The first piece of a file has none.
    if (!dictionary.isEmpty() &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), uInt(dictionary.size())) != Z_OK) {
        throw FileSystemError(QStringLiteral("Could not start compressing"));
    }
    // deflateBound gives the worst case for the data, and the 16 extra bytes leave room for the
    // flush marker, so a single deflate call is meant to take the whole piece. The test after it
    // refuses a piece whose input was not used up.
    QByteArray out(qsizetype(deflateBound(&z, uLong(piece.size()))) + 16, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.constData()));
    z.avail_in = uInt(piece.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_in != 0) throw FileSystemError(QStringLiteral("Could not compress"));
    out.truncate(qsizetype(z.total_out));
    return out;
}

}  // namespace

// Works in rounds: read up to one piece per thread, deflate them at once, then write the results
// in file order. With four threads a file of 5.5 MiB takes a round of four pieces and one of two,
// the last half a MiB long. Memory stays bound to one round, whatever the file size. The result
// owns its temporary file, which lasts as long as a copy of the PackedEntry does.
PackedEntry deflateFile(const QString& path, int level, const std::function<void(double)>& onProgress) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Could not read ") + path);
    const qint64 total = in.size();
    PackedEntry packed;
    packed.file = std::make_shared<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/qbs_deflate_XXXXXX"));
    if (!packed.file->open()) throw FileSystemError(QStringLiteral("Could not create a temporary file"));
    packed.modified = QFileInfo(path).lastModified().toSecsSinceEpoch();
    uLong crc = crc32(0, nullptr, 0);
    QByteArray previous;  // the piece before the current round's first
    const int threads = deflateThreads();
    for (;;) {
        std::vector<QByteArray> pieces;
        for (int t = 0; t < threads; ++t) {
            QByteArray piece(kPieceBytes, Qt::Uninitialized);
            const qint64 got = in.read(piece.data(), piece.size());
            if (got < 0) throw FileSystemError(QStringLiteral("Could not read ") + path);
            if (got == 0) break;
            piece.truncate(got);
            pieces.push_back(std::move(piece));
        }
        if (pieces.empty()) break;
        std::vector<QByteArray> outs(pieces.size());
        std::vector<uLong> crcs(pieces.size());
        std::vector<std::exception_ptr> failures(pieces.size());
        // Each job writes only to its own slot of outs, crcs and failures, and merely reads the
        // shared pieces, so no lock is needed. Exceptions are stored, since one leaving a thread
        // function would end the program.
        const auto job = [&](size_t i) {
            try {
                // The dictionary comes from the uncompressed piece before, not from its output, so
                // the pieces of a round need not wait for each other.
                const QByteArray& before = i == 0 ? previous : pieces[i - 1];
                outs[i] = deflatePiece(pieces[i], QByteArrayView(before).last(std::min<qsizetype>(before.size(), kDictionaryBytes)),
                                       level);
                crcs[i] = crc32(0, reinterpret_cast<const Bytef*>(pieces[i].constData()), uInt(pieces[i].size()));
            } catch (...) {
                failures[i] = std::current_exception();
            }
        };
        std::vector<std::thread> helpers;
        for (size_t i = 1; i < pieces.size(); ++i) helpers.emplace_back(job, i);
        // The calling thread takes the first piece itself, so a round with one piece starts no
        // thread at all.
        job(0);
        for (std::thread& helper : helpers) helper.join();
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Going through the slots in order raises the earliest failure in the file, whichever
            // thread failed first, and nothing of a failed piece is written.
            if (failures[i]) std::rethrow_exception(failures[i]);
            if (packed.file->write(outs[i]) != outs[i].size()) throw FileSystemError(QStringLiteral("Could not write a temporary file"));
            // crc32_combine joins the checksum so far with that of the next piece, given the
            // uncompressed length of that piece. The result equals one CRC over the whole file,
            // which is what the entry's header must hold.
            crc = crc32_combine(crc, crcs[i], z_off_t(pieces[i].size()));
            packed.size += pieces[i].size();
            packed.packedSize += outs[i].size();
        }
        // The next round's first piece follows this round's last one, so that is kept for its
        // dictionary. Moving it is possible only now that all helpers have been joined.
        previous = std::move(pieces.back());
        // Capped at 1 because the total was measured before reading, and a file that grows
        // meanwhile would push the fraction past it.
        if (onProgress && total > 0) onProgress(std::min(1.0, double(packed.size) / double(total)));
    }
    if (packed.file->write(kFinalBlock, sizeof kFinalBlock) != qint64(sizeof kFinalBlock) || !packed.file->flush()) {
        throw FileSystemError(QStringLiteral("Could not write a temporary file"));
    }
    packed.packedSize += qint64(sizeof kFinalBlock);
    packed.crc = quint32(crc);
    return packed;
}

namespace {

// A source handing the archive the deflated data as they are, with the sizes and checksum
// the entry's header needs.
struct PackedSource {
    // Keeps the PackedEntry, and with it the temporary file, until libzip sends ZIP_SOURCE_FREE.
    // The data are read through a second QFile opened by name, so the position of the writing
    // handle plays no part.
    explicit PackedSource(PackedEntry packed) : entry(std::move(packed)) { zip_error_init(&error); }
    ~PackedSource() { zip_error_fini(&error); }
    PackedEntry entry;
    QFile file;
    zip_error_t error;
};

// libzip calls this while it closes the archive, long after the entry was added. A failing command
// records its reason in the source's error and returns -1; libzip then fetches that reason with
// ZIP_SOURCE_ERROR.
zip_int64_t packedSourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<PackedSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source->file.setFileName(source->entry.file->fileName());
        if (source->file.open(QIODevice::ReadOnly)) return 0;
        zip_error_set(&source->error, ZIP_ER_OPEN, 0);
        return -1;
    case ZIP_SOURCE_READ: {
        // Returns what was read, with 0 marking the end of the data. The request is capped at 1
        // GiB to keep the conversion to a signed length in range.
        const qint64 got = source->file.read(static_cast<char*>(data), qint64(std::min<zip_uint64_t>(length, 1u << 30)));
        if (got >= 0) return zip_int64_t(got);
        zip_error_set(&source->error, ZIP_ER_READ, 0);
        return -1;
    }
    case ZIP_SOURCE_CLOSE:
        source->file.close();
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        // Naming both sizes, the checksum and the deflate method tells libzip that the data are
        // compressed already. Sizes here must match the bytes delivered, which holds because
        // deflateFile counted them as it wrote.
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME |
                    ZIP_STAT_ENCRYPTION_METHOD;
        st->size = zip_uint64_t(source->entry.size);
        st->comp_size = zip_uint64_t(source->entry.packedSize);
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->crc = source->entry.crc;
        st->mtime = time_t(source->entry.modified);
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        // Once the source exists libzip owns the state, and this is where it ends. write() deletes
        // the state itself only when creating the source failed.
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}

}  // namespace

// Returns the rest of a sentence that begins with the entry's name, or nothing when the name is
// acceptable. One trailing slash, which marks a folder, is dropped before the parts are checked:
// "media/" passes, "a//b" has an empty part, "a/../b" leads outside, and "C:x" is refused for its
// drive letter. A part such as "a..b" is allowed, as only the exact ".." is tested.
std::optional<QString> nameProblem(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("has an empty name");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return QStringLiteral("holds a control character");
    }
    if (name.contains(QLatin1Char('\\'))) return QStringLiteral("holds a backslash");
    if (name.startsWith(QLatin1Char('/'))) return QStringLiteral("is an absolute path");
    if (name.size() >= 2 && name[1] == QLatin1Char(':') && name[0].isLetter() && name[0].unicode() < 0x80) {
        return QStringLiteral("starts with a drive letter");
    }
    QStringView body(name);
    if (body.endsWith(QLatin1Char('/'))) body.chop(1);
    for (const QStringView part : body.split(QLatin1Char('/'))) {
        if (part.isEmpty()) return QStringLiteral("has an empty path component");
        if (part == u"..") return QStringLiteral("leads outside the archive (..)");
    }
    return std::nullopt;
}

std::optional<QString> freeMediaPath(const QString& mediaDirectory, const QString& name) {
    std::optional<QString> path = MediaService::mediaFilePath(mediaDirectory, name);
    struct stat existing;
    // lstat does not follow links, so a link whose target is missing still counts as taken.
    // Nothing is returned both for a taken name and for one MediaService gives no path for;
    // callers treat the two alike.
    if (path && ::lstat(QFile::encodeName(*path).constData(), &existing) == 0) return std::nullopt;
    return path;
}

namespace {

// Tests the cap first, even when no folder is given, and then the free space of the disk that
// holds the folder. Unknown free space lets the import go on.
void checkMediaRoom(qint64 bytes, const QString& mediaDirectory, qint64 capBytes = kMaxMediaBytes) {
    if (bytes > capBytes) {
        throw PackageError(QStringLiteral("The media files come to %1, more than the %2 one import may add")
                               .arg(sizeText(bytes), sizeText(capBytes)));
    }
    if (mediaDirectory.isEmpty() || bytes == 0) return;
    const qint64 free = freeBytes(mediaDirectory);
    if (free >= 0 && bytes > free) {
        throw PackageError(
            QStringLiteral("There is not enough free space for the media files on the disk mounted at "
                           "%1 (%2 needed, %3 free)")
                .arg(QStorageInfo(QFileInfo(mediaDirectory).exists()
                                      ? mediaDirectory
                                      : QFileInfo(mediaDirectory).absolutePath())
                         .rootPath(),
                     sizeText(bytes), sizeText(free)));
    }
}

}  // namespace

// Stores the media that the given names use and that are not there yet. Problems found on opening
// and checking the archive are thrown, while those from storing go into outcome.failure, with
// outcome.added still telling how many files had been stored by then. A used file that exists
// already counts neither as unused nor as wanted.
MediaOutcome addMedia(const QString& path, const QString& mediaDirectory, const QSet<QString>& names,
                      qint64 capBytes) {
    MediaOutcome outcome;
    ZipHandle za = openFile(path);
    const Listing listing = checkOpen(za.get());
    outcome.namesTooLong = listing.mediaNamesTooLong;
    QList<Entry> wanted;
    qint64 bytes = 0;
    for (const Entry& entry : listing.media) {
        const QString name = entry.name.mid(kMediaFolder.size());
        if (!usedBy(names, name)) {
            ++outcome.unused;
        } else if (freeMediaPath(mediaDirectory, name)) {
            wanted.append(entry);
            bytes += entry.size;
        }
    }
    outcome.wanted = wanted.size();
    if (wanted.isEmpty()) return outcome;
    try {
        if (!QDir().mkpath(mediaDirectory))
            throw FileSystemError(QStringLiteral("Could not create ") + mediaDirectory);
        checkMediaRoom(bytes, mediaDirectory, capBytes);
        for (const Entry& entry : std::as_const(wanted)) {
            // Asked again just before writing, because the first look was taken before the earlier
            // entries were stored and the name may have been taken since.
            const std::optional<QString> target =
                freeMediaPath(mediaDirectory, entry.name.mid(kMediaFolder.size()));
            if (!target) continue;  // appeared meanwhile: what is there stays
            // Written under a temporary name first: a cut file never takes the media's name.
            QTemporaryFile part(mediaDirectory + QStringLiteral("/.incoming-XXXXXX"));
            // The temporary file lies in the media folder itself since link() works only within
            // one file system. It is removed when `part` goes out of scope, while the linked name
            // keeps the content.
            if (!part.open()) writeFailed(*target, part.errorString());
            streamEntryTo(za.get(), entry, &part, *target, false);
            ::fchmod(part.handle(), S_IRUSR | S_IWUSR);
            // link() never replaces an entry that appeared meanwhile; the temporary name goes
            // with `part`.
            if (::link(QFile::encodeName(part.fileName()).constData(),
                       QFile::encodeName(*target).constData()) == 0) {
                ++outcome.added;
            } else if (errno != EEXIST) {
                throw FileSystemError(QStringLiteral("Could not store ") + *target);
            }
        }
    } catch (const std::exception& e) {
        outcome.failure = errorText(e);
    }
    return outcome;
}

Listing check(const QString& path) {
    ZipHandle za = openFile(path);
    return checkOpen(za.get());
}

// The buffer source does not copy the bytes (the 0 tells libzip not to free them either), so they
// must stay unchanged until the handle closes at the end of this call.
Listing checkBytes(const QByteArray& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        throw PackageError(QStringLiteral("The archive cannot be read"));
    }
    zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!za) {
        const int code = zip_error_code_zip(&error);
        // libzip takes over the source only when opening succeeds, so it is freed here. The code
        // is read out before, as refuseOpen needs it after the error object is finished with.
        zip_source_free(source);
        zip_error_fini(&error);
        refuseOpen(code);
    }
    zip_error_fini(&error);
    ZipHandle handle(za);
    return checkOpen(za);
}

// Checks everything that can be known from the directory before writing, then reads the entries.
// An archive without a cards CSV gives an empty result and no files, even when logs or media were
// asked for. Entries that are not to be written are still read in full, so damage in them stops
// the import as well.
Extracted extract(const QString& path, const QString& directory, ExtractRequest request) {
    ZipHandle za = openFile(path);
    const Listing listing = checkOpen(za.get());
    Extracted out;
    if (!listing.cardsCsv) return out;

    QList<Entry> wanted;
    if (request.cards) wanted.append(*listing.cardsCsv);
    if (request.logs && listing.logsCsv) wanted.append(*listing.logsCsv);
    // Media the import would not add are only read through.
    QList<bool> mediaWritten;
    if (request.media) {
        for (const Entry& entry : listing.media) {
            // Without a media directory to compare with, every medium is written; otherwise those
            // whose name is free. mediaWritten gets one value per entry of listing.media, and the
            // loops below rely on both lists sharing their index.
            const bool write =
                request.writeMedia &&
                (request.mediaDirectory.isEmpty() ||
                 freeMediaPath(request.mediaDirectory, entry.name.mid(kMediaFolder.size())).has_value());
            mediaWritten.append(write);
            if (write) wanted.append(entry);
        }
    }
    qint64 needed = 0;
    for (const Entry& entry : wanted) needed += entry.size;
    const qint64 free = freeBytes(directory);
    if (free >= 0 && needed > free) {
        throw PackageError(
            QStringLiteral("There is not enough free space to unpack the archive (%1 needed, %2 free)")
                .arg(sizeText(needed), sizeText(free)));
    }
    qint64 mediaBytes = 0;
    for (qsizetype i = 0; i < mediaWritten.size(); ++i) {
        if (mediaWritten[i]) mediaBytes += listing.media[i].size;
    }
    // Two separate space checks: the one above covers the folder being unpacked into, this one the
    // media's final home, which may be on another disk.
    checkMediaRoom(mediaBytes, request.mediaDirectory);

    const QDir dir(directory);
    const bool withMedia = request.media && !listing.media.isEmpty();
    if (withMedia && !dir.mkpath(QStringLiteral("media"))) {
        throw FileSystemError(QStringLiteral("Could not create ") + dir.filePath(QStringLiteral("media")));
    }
    out.mediaNamesTooLong = request.media ? listing.mediaNamesTooLong : 0;
    if (request.cards) out.cardsCsv = dir.filePath(QStringLiteral("cards.csv"));
    if (request.logs && listing.logsCsv) out.logsCsv = dir.filePath(kLogsCsv);
    for (qsizetype i = 0; withMedia && i < listing.media.size(); ++i) {
        if (mediaWritten[i]) out.media.append(dir.filePath(listing.media[i].name));
    }

    // The cards CSV is read here, the review-log CSV and the media each on a thread of its own
    // through a handle of its own (a libzip archive is not shared between threads). Every
    // entry is read in full before this returns, so a refusal still comes before any change,
    // and the first problem in that order is the one raised.
    struct Read {
        Entry entry;
        QString target;  // empty: only checked
        bool utf8 = false;
    };
    QList<Read> lanes[3];
    if (request.cards) lanes[0].append({*listing.cardsCsv, out.cardsCsv, true});
    if (request.logs && listing.logsCsv) lanes[1].append({*listing.logsCsv, out.logsCsv, true});
    for (qsizetype i = 0; withMedia && i < listing.media.size(); ++i) {
        const Entry& entry = listing.media[i];
        lanes[2].append({entry, mediaWritten[i] ? dir.filePath(entry.name) : QString(), false});
    }
    // A lane that fails stops those after it; those before it go on, and raise first.
    std::atomic<int> firstFailed = 3;
    // One slot per lane, written by that lane alone and read after the threads are joined.
    // firstFailed starts at 3, one past the last lane, meaning that none has failed.
    std::exception_ptr failures[3];
    const auto readLane = [&](int lane, zip_t* handle) {
        try {
            ZipHandle own;
            // Lane 0 is given the handle that is already open; the others pass null and open their
            // own. Since the file is opened anew by path, the entry count and each wanted entry's
            // index, name and size are compared with the first listing before anything is read.
            if (!handle) {
                own = openFile(path);
                handle = own.get();
                // The same archive as checked above, entry for entry, or none at all.
                const Listing again = checkOpen(handle);
                if (again.entries != listing.entries) throw PackageError(QStringLiteral("The archive changed while it was read"));
                for (const Read& read : std::as_const(lanes[lane])) {
                    zip_stat_t st;
                    zip_stat_init(&st);
                    if (zip_stat_index(handle, zip_uint64_t(read.entry.index), 0, &st) != 0 ||
                        QString::fromUtf8(st.name) != read.entry.name || qint64(st.size) != read.entry.size) {
                        throw PackageError(QStringLiteral("The archive changed while it was read"));
                    }
                }
            }
            for (const Read& read : std::as_const(lanes[lane])) {
                // Looked at between entries, so a lane finishes the entry it is in. If lane 1
                // fails, lane 2 stops at its next entry while lane 0 reads on and may still raise
                // the earlier problem.
                if (firstFailed < lane) break;
                extractEntry(handle, read.entry, read.target, read.utf8);
            }
        } catch (...) {
            failures[lane] = std::current_exception();
            // Lowers firstFailed to the smallest failed lane. If lane 2 fails it goes from 3 to 2,
            // and a later failure in lane 1 brings it to 1; in the other order lane 2 leaves the 1
            // as it is. A lost exchange reloads `failed`, and the loop tests again.
            int failed = firstFailed;
            while (lane < failed && !firstFailed.compare_exchange_weak(failed, lane)) {
            }
        }
    };
    std::vector<std::thread> readers;
    {
        // Joins on every way out of this block, also when starting a thread throws. The threads
        // use lanes, failures and listing by reference, so none may outlive them, and the failures
        // may be read only after the join.
        const auto joinAll = qScopeGuard([&] {
            for (std::thread& reader : readers) reader.join();
        });
        for (int lane = 1; lane < 3; ++lane) {
            if (!lanes[lane].isEmpty()) readers.emplace_back(readLane, lane, nullptr);
        }
        readLane(0, za.get());
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return out;
}

// Builds the whole archive under a partial name and gives it the final name last, so a failure
// before that leaves an existing destination untouched. The entries must stay unchanged until this
// returns, because libzip reads their bytes and source files only in zip_close.
void write(const QString& destination, const QList<WriteEntry>& entries, const std::function<void(double)>& onClose) {
    // Large files to deflate are deflated side by side first; zip_close then only copies.
    // Progress: that part first, in proportion to its bytes (counted thrice: deflating is the
    // slower work), then zip_close's.
    qint64 toDeflate = 0;
    qint64 toCopy = 0;
    std::vector<bool> deflatedFirst;
    for (const WriteEntry& entry : entries) {
        const qint64 size = entry.sourcePath.isEmpty() ? entry.bytes.size() : QFileInfo(entry.sourcePath).size();
        const bool first = !entry.sourcePath.isEmpty() && !storedAsIs(entry.name) && size >= kSideBySideBytes;
        deflatedFirst.push_back(first);
        (first ? toDeflate : toCopy) += size;
    }
    // The part of the progress bar given to deflating. With 100 MB to deflate and 100 MB to copy
    // it is 300 / 400 = 0.75, so zip_close halfway through shows 0.75 + 0.25 * 0.5 = 0.875. With
    // nothing to deflate first, the whole bar belongs to zip_close.
    const double share = toDeflate > 0 ? double(3 * toDeflate) / double(3 * toDeflate + toCopy) : 0.0;
    std::vector<std::optional<PackedEntry>> packed(size_t(entries.size()));
    qint64 deflated = 0;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (!deflatedFirst[size_t(i)]) continue;
        const qint64 size = QFileInfo(entries[i].sourcePath).size();
        packed[size_t(i)] = deflateFile(entries[i].sourcePath, kDeflateLevel, [&](double fraction) {
            if (onClose) onClose(share * std::min(1.0, (double(deflated) + fraction * double(size)) / double(toDeflate)));
        });
        deflated += size;
    }

    // Written under a name of the program's own, which a killed write leaves for the next
    // start to remove.
    const QString partial = destination + kPartialSuffix;
    int code = 0;
    zip_t* za = zip_open(QFile::encodeName(partial).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za)
        throw FileSystemError(
            QStringLiteral("Could not create the archive %1: %2").arg(destination, zipErrorText(code)));
    ZipHandle handle(za);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const WriteEntry& entry = entries[i];
        zip_source_t* source = nullptr;
        if (packed[size_t(i)]) {
            // Moves the PackedEntry out but leaves the optional itself engaged, so the test of
            // packed[i] after the entry is added still tells which way it went.
            auto* state = new PackedSource(std::move(*packed[size_t(i)]));
            source = zip_source_function(za, packedSourceCallback, state);
            if (!source) delete state;
        } else if (entry.sourcePath.isEmpty()) {
            source = zip_source_buffer(za, entry.bytes.constData(), zip_uint64_t(entry.bytes.size()), 0);
        } else {
            source = zip_source_file(za, QFile::encodeName(entry.sourcePath).constData(), 0, -1);
        }
        if (!source) {
            throw FileSystemError(QStringLiteral("Could not add %1 to the archive: %2")
                                      .arg(entry.name, QString::fromUtf8(zip_strerror(za))));
        }
        const zip_int64_t index = zip_file_add(za, entry.name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes the source over only when it succeeds; on failure it remains ours
            // to free. Sources added before are freed by zip_discard through the handle.
            zip_source_free(source);
            throw FileSystemError(QStringLiteral("Could not add %1 to the archive: %2")
                                      .arg(entry.name, QString::fromUtf8(zip_strerror(za))));
        }
        // Data deflated already keep the method their source names.
        if (!packed[size_t(i)]) {
            const bool store = storedAsIs(entry.name);
            zip_set_file_compression(za, zip_uint64_t(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, store ? 0 : kDeflateLevel);
        }
        // Records a regular file with mode 0644 in the upper 16 bits, the same place checkOpen
        // reads the type from.
        zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(S_IFREG | 0644) << 16);
    }
    const std::function<void(double)> onCopy = [&onClose, share](double done) { onClose(share + (1.0 - share) * done); };
    // The callback gets a pointer to onCopy, which therefore has to live until zip_close is done.
    // It is registered only with an onClose to call, as onCopy calls that without testing it.
    if (onClose) {
        zip_register_progress_callback_with_state(
            za, 0.01, [](zip_t*, double done, void* state) { (*static_cast<const std::function<void(double)>*>(state))(done); },
            nullptr, const_cast<std::function<void(double)>*>(&onCopy));
    }
    if (zip_close(za) != 0) {
        // The text belongs to the archive, so it is copied before the handle discards it. A failed
        // zip_close leaves the archive open, which is why the handle still owns it here.
        const QString why = QString::fromUtf8(zip_strerror(za));
        if (auto full = fullDiskText(QFileInfo(destination).absolutePath())) throw FileSystemError(*full);
        throw FileSystemError(QStringLiteral("Could not write the archive %1: %2").arg(destination, why));
    }
    (void)handle.release();
    // The handle was released first because a successful zip_close has freed the archive already.
    // The partial file lies beside the destination, so the rename stays within one folder and
    // replaces an existing archive in one step.
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(destination).constData()) != 0) {
        // Taken before the partial file is removed, since that call may change errno.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(partial);
        throw FileSystemError(QStringLiteral("Could not write the archive %1: %2").arg(destination, why));
    }
}

}  // namespace package_archive
