// The archive check and the meta parser: any bytes are refused with a message or give a
// listing whose entries in use are all safe; any text gives clean keys and values.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "fuzz_check.h"
#include "storage/media_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    // The same bytes feed both parsers. The meta parser goes first, so it runs on inputs that the
    // archive check then refuses as well.
    const auto meta = ImportExportService::parseMeta(QString::fromUtf8(bytes));
    for (auto it = meta.cbegin(); it != meta.cend(); ++it) {
        FUZZ_CHECK(!it.key().isEmpty() && it.key() == it.key().toLower());
        FUZZ_CHECK(it.value() == it.value().trimmed());
        // Trimming takes line breaks off the ends of a value but not out of its middle, so "a\nb"
        // would pass the check above and needs this one.
        FUZZ_CHECK(!it.value().contains(QLatin1Char('\n')) && !it.value().contains(QLatin1Char('\r')));
    }

    // A PackageError is a valid outcome as long as it carries a message; an exception of an
    // unrelated type leaves the function and ends the run.
    try {
        const package_archive::Listing listing = package_archive::checkBytes(bytes);
        FUZZ_CHECK(listing.entries >= 0 && listing.entries <= package_archive::kMaxEntries);
        for (const auto& entry : {listing.cardsCsv, listing.logsCsv, listing.meta}) {
            if (!entry) continue;
            FUZZ_CHECK(!package_archive::nameProblem(entry->name));
            // These three entries must lie at the top level of the archive, unlike the media,
            // which must be under kMediaFolder.
            FUZZ_CHECK(!entry->name.contains(QLatin1Char('/')));
            FUZZ_CHECK(entry->size >= 0);
        }
        if (listing.cardsCsv) FUZZ_CHECK(listing.cardsCsv->size <= package_archive::kMaxCsvBytes);
        for (const auto& entry : listing.media) {
            FUZZ_CHECK(!package_archive::nameProblem(entry.name));
            FUZZ_CHECK(entry.name.startsWith(package_archive::kMediaFolder));
            // What follows the folder prefix must be a bare file name, so an entry in a subfolder
            // of the media folder fails.
            const QString file = entry.name.mid(package_archive::kMediaFolder.size());
            FUZZ_CHECK(!file.contains(QLatin1Char('/')) && MediaService::isSafeMediaFileName(file));
        }
    } catch (const PackageError& e) {
        FUZZ_CHECK(!e.message().isEmpty());
    }
    return 0;
}
