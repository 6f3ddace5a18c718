/*
 * Checks the reader that turns ISO 8601 style text into milliseconds since the epoch, or into
 * nothing when the text names no instant. Expected values are built with QDateTime by two helpers,
 * one for UTC and one for the machine's own time zone. Texts with a zone are compared with the
 * first and texts without one with the second.
 */
#include "models/record_values.h"

#include <gtest/gtest.h>

#include <QDateTime>

using RecordValues::parseIsoInstant;

namespace {

qint64 utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch();
}

// No time spec is passed, so QDateTime takes the local zone and the expected value moves with the
// machine that runs the test.
qint64 local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms)).toMSecsSinceEpoch();
}

}  // namespace

// Fractions are cut to milliseconds, not rounded: .9999999 gives 999. An offset is subtracted and
// may change the day: 00:30 at +01:00 is 23:30 UTC on the day before. The two extreme years lie
// 100,000,000 days of 86,400,000 ms from the epoch, which gives the limits of ±8.64e15 ms.
TEST(IsoInstantTest, ParsesTheCloudsDateTimeForms) {
    const struct {
        const char* text;
        qint64 ms;
    } cases[] = {
        {"2024-03-05T10:20:30Z", utc(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05 10:20:30z", utc(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05T10:20:30.123456Z", utc(2024, 3, 5, 10, 20, 30, 123)},
        {"2024-03-05T10:20:30.9999999Z", utc(2024, 3, 5, 10, 20, 30, 999)},
        {"2024-03-05T10:20:30.5Z", utc(2024, 3, 5, 10, 20, 30, 500)},
        {"2024-03-05T12:20:30+02:00", utc(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05T12:20:30+0200", utc(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05T12:20:30+02", utc(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05T05:20:30 -05:00", utc(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05T00:30:00+01:00", utc(2024, 3, 4, 23, 30)},
        {"20240305T102030Z", utc(2024, 3, 5, 10, 20, 30)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29)},
        {"1969-12-31T23:59:59.999Z", -1},
        {"1600-03-01T00:00:00Z", utc(1600, 3, 1)},
        {"+275760-09-13T00:00:00Z", 8'640'000'000'000'000},
        {"-271821-04-20T00:00:00Z", -8'640'000'000'000'000},
        {"2024-03-05T10:20:30", local(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05 10:20", local(2024, 3, 5, 10, 20)},
        {"2024-03-05", local(2024, 3, 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseIsoInstant(c.text), c.ms) << c.text;
    }
}

// Days are checked against the calendar, so February 29 fails in 2023 though it passes in 2024. A
// bare number, a leading space, a zone after a date without a time, and an instant 1 ms past
// either limit are refused as well.
TEST(IsoInstantTest, RejectsTextsThatAreNoInstant) {
    for (const char* text :
         {"", "yesterday", "1700000000000", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2023-02-29",
          "2024-03-05T24:00:00Z", "2024-03-05T10:60:00Z", "2024-03-05T10:20:30+2",
          "2024-03-05T10:20:30+25:00", " 2024-03-05", "2024-03-05T", "2024-03-05Z",
          "+275760-09-13T00:00:00.001Z", "-271821-04-19T23:59:59.999Z", "05/03/2024"}) {
        EXPECT_EQ(parseIsoInstant(text), std::nullopt) << text;
    }
}
