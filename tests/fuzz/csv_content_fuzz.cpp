// The cards CSV reader: any text gives row records the store can keep and load again, and
// never a crash or a hang.
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "exchange/text_service.h"
#include "exchange/text_service_access.h"
#include "fuzz_check.h"
#include "utils/errors.h"

namespace {

constexpr qint64 kNow = 1'700'000'000'000;
constexpr qint64 kLastReadableMs = 253'402'300'799'999;

bool fits32(qint64 v) {
    return v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max();
}
bool readable(qint64 ms) { return ms >= 0 && ms <= kLastReadableMs; }
bool trimmedText(const QString& s) { return TextService::trimText(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the message's group settings, the rest is the file.
    const uint8_t mode = size > 0 ? data[0] : 0;
    // The input bytes are decoded with fromUtf8, which accepts malformed sequences, so the reader
    // still gets a valid string. For an empty input neither the pointer nor the size is moved, so
    // the length cannot wrap below zero; an input of 5 bytes gives one mode byte and 4 bytes of
    // content.
    CsvParseRequest request;
    request.content = QString::fromUtf8(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                                        static_cast<qsizetype>(size > 0 ? size - 1 : 0));
    // Bit 1 blanks the default group, bit 2 sets a forced group and bit 4 chooses whether that one
    // is padded or blank. Mode 3 thus makes both names blank, and the rows must still come out
    // with a trimmed, non-empty group.
    request.defaultGroup = (mode & 1) ? QStringLiteral("  ") : QStringLiteral("Imported");
    if (mode & 2) request.forceGroup = (mode & 4) ? QStringLiteral(" Forced ") : QStringLiteral(" ");
    request.nowMs = kNow;

    // Declared outside the try so that the checks below stay out of the handler's reach. An
    // exception of a type other than ArgumentError is not caught here and ends the run.
    CsvRead read;
    try {
        read = TextServiceTestAccess::readCsvContent(request);
    } catch (const ArgumentError& e) {
        // Only a quote left open refuses a whole text, and the refusal names its line.
        FUZZ_CHECK(e.message().contains(QStringLiteral("never closed")));
        return 0;
    }
    for (const CsvRowRefusal& refusal : std::as_const(read.refused))
        FUZZ_CHECK(refusal.line >= 1 && !refusal.reason.isEmpty());
    for (const CsvCardRow& row : std::as_const(read.rows)) {
        FUZZ_CHECK(row.state >= 0 && row.state <= 3 && row.reps >= 0 && row.lapses >= 0 &&
                   row.scheduledDays >= 0);
        FUZZ_CHECK(row.stability >= 0 && row.difficulty >= 0 && row.difficulty <= 10);
        FUZZ_CHECK(!row.front.isEmpty() && trimmedText(row.front));
        FUZZ_CHECK(trimmedText(row.back));
        FUZZ_CHECK(!row.group.isEmpty() && trimmedText(row.group));
        if (row.id) FUZZ_CHECK(!row.id->isEmpty() && trimmedText(*row.id));
        if (row.groupId) FUZZ_CHECK(!row.groupId->isEmpty() && trimmedText(*row.groupId));
        FUZZ_CHECK(fits32(row.reps) && fits32(row.lapses) && fits32(row.state) && fits32(row.scheduledDays));
        // The range checks above already fail on NaN, because comparisons with it are false.
        // Stability has no upper bound there, though, so an infinite value is stopped by this
        // line.
        FUZZ_CHECK(std::isfinite(row.stability) && std::isfinite(row.difficulty));
        FUZZ_CHECK(readable(row.nextReview) || row.nextReview == kNow + 86'400'000);
        FUZZ_CHECK(readable(row.createdAt) && readable(row.updatedAt));
        if (row.lastReview) FUZZ_CHECK(readable(*row.lastReview));
        if (row.deletedAt) FUZZ_CHECK(readable(*row.deletedAt));
    }
    return 0;
}
