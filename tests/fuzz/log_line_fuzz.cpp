// The review-log line reader: any line is passed over or gives a log the store can keep.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "exchange/text_service.h"
#include "fuzz_check.h"

namespace {

constexpr qint64 kNow = 1'700'000'000'000;

bool fits32(qint64 v) {
    return v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // The splitter keeps every character that is not a quote or a separating comma.
    const QStringList fields = TextService::parseCSVLine(line);
    FUZZ_CHECK(!fields.isEmpty());
    qsizetype kept = 0;
    for (const QString& field : fields) kept += field.size();
    FUZZ_CHECK(kept <= line.size());

    const std::optional<LogCsvLine> log = TextService::readLogLine(line, kNow);
    if (!log) return 0;
    FUZZ_CHECK(!log->cardId.isEmpty() && TextService::trimText(log->cardId) == log->cardId);
    FUZZ_CHECK(TextService::trimText(log->id) == log->id);
    FUZZ_CHECK(log->rating >= 0 && log->rating <= 3);
    FUZZ_CHECK(log->reviewedAt == kNow || (log->reviewedAt >= 0 && log->reviewedAt <= 253'402'300'799'999));
    FUZZ_CHECK(fits32(log->intervalBefore) && fits32(log->intervalAfter) && fits32(log->duration) &&
               fits32(log->state));
    // The values a review of the program's own could have.
    FUZZ_CHECK(log->intervalBefore >= 0 && log->intervalAfter >= 0 && log->duration >= 0);
    FUZZ_CHECK(log->state >= 0 && log->state <= 3);
    return 0;
}
