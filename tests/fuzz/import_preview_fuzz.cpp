// The import previews over any file: the first byte picks the kind (.zip, .qbs, .csv, .txt),
// the rest is the file. A preview gives nothing or a report whose counts add up.
#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

#include "../support/async.h"
#include "exchange/import_export_service.h"
#include "exchange/text_service.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "import_preview_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
    static QTemporaryDir dir;
    if (size < 1) return 0;
    // The preview's quick reading of review-log lines agrees with the log import's.
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    for (const QByteArray& line : body.split('\n')) {
        const std::optional<LogCsvLine> read = TextService::readLogLine(QString::fromUtf8(line), 0);
        const std::optional<QString> id = ImportExportService::logLineCardId(line);
        FUZZ_CHECK(read.has_value() == id.has_value());
        FUZZ_CHECK(!read || read->cardId == *id);
    }
    static const char* const kinds[] = {".zip", ".qbs", ".csv", ".txt"};
    const QString path = dir.filePath(QStringLiteral("input") + QLatin1String(kinds[data[0] % 4]));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    }
    const std::optional<DataPackageReport> report = test_support::await(ImportExportService::analyzeFile(path));
    if (!report) return 0;
    FUZZ_CHECK(report->cards >= 0 && report->logCount >= 0 && report->mediaCount >= 0 && report->mediaBytes >= 0);
    FUZZ_CHECK(QSet<QString>(report->groups.cbegin(), report->groups.cend()).size() == report->groups.size());
    qint64 cards = 0;
    for (auto it = report->groupCardCounts.cbegin(); it != report->groupCardCounts.cend(); ++it) {
        FUZZ_CHECK(report->groups.contains(it.key()) && it.value() > 0);
        cards += it.value();
    }
    FUZZ_CHECK(cards == report->cards || cards == 0);
    qint64 logs = 0;
    for (const qint64 n : report->groupLogCounts) logs += n;
    FUZZ_CHECK(logs <= report->logCount);
    return 0;
}
