// The time reader: any text gives an instant in range or nothing, and an instant it gives
// reads back unchanged from its UTC form and from the form the CSV export writes.
#include <QDateTime>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "exchange/text_service.h"
#include "fuzz_check.h"
#include "models/record_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<qint64> ms = RecordValues::parseIsoInstant(text);
    if (!ms) return 0;
    FUZZ_CHECK(*ms >= -RecordValues::kMaxInstantMs && *ms <= RecordValues::kMaxInstantMs);
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(*ms, Qt::UTC);
    if (utc.date().year() >= 1 && utc.date().year() <= 9999) {
        const QString back = utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
        FUZZ_CHECK(RecordValues::parseIsoInstant(back) == ms);
    }
    if (const std::optional<qint64> cell = TextService::readCsvTime(text)) {
        FUZZ_CHECK(*cell >= 0 && *cell <= 253'402'300'799'999);
        FUZZ_CHECK(TextService::readCsvTime(TextService::formatCsvTime(*cell)) == cell);
    }
    return 0;
}
