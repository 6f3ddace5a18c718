/*
 * Checks the figures shown after a study session and the two text helpers behind them. The counts
 * of a session go in together with the current time and come out as percentages, a message level
 * and ready-made texts. The time is passed in as an argument, so the results do not depend on a
 * clock.
 */
#include "models/session_figures.h"

#include <gtest/gtest.h>

namespace {

constexpr qint64 kNow = 1'736'467'200'000;  // 2025-01-10 00:00 UTC
constexpr qint64 kSecond = 1000;

// One table row: the counts that go in, followed by the figures expected for them.
struct FiguresCase {
    const char* name;
    SessionCounts counts;
    int accuracy;
    int completion;
    SessionMessage message;
    const char* sessionTime;
    const char* averageTime;
    const char* nextReview;
};

TEST(SessionFigures, FiguresFollowTheCounts) {
    // Accuracy is the third and fourth rating counts over the total, rounded: (100 + 69) / 200 is
    // 84.5 and gives 85. From 85 the message is high, and 84 and 60 are mid. Completion is rated
    // over rated plus skipped and is cut: 2 of 3 gives 66. With nothing rated there is no
    // division: accuracy is 0, completion 100 and the average 0.0s, even after three skips.
    const FiguresCase cases[] = {
        {"one of each", {4, 1, 1, 1, 1, 0, 20 * kSecond, kNow + 61 * kSecond}, 50, 100, SessionMessage::low, "20s",
         "5.0s", "1m"},
        {"84.5 % rounds up", {200, 31, 0, 100, 69, 0, 0, {}}, 85, 100, SessionMessage::high, "0s", "0.0s", "--"},
        {"59.5 % rounds up", {200, 81, 0, 119, 0, 0, 0, {}}, 60, 100, SessionMessage::mid, "0s", "0.0s", "--"},
        {"just under the high one", {100, 16, 0, 84, 0, 0, 0, {}}, 84, 100, SessionMessage::mid, "0s", "0.0s", "--"},
        {"three rated one skipped", {3, 0, 0, 3, 0, 1, 10 * kSecond, {}}, 100, 75, SessionMessage::high, "10s", "3.3s",
         "--"},
        {"two of three rated", {2, 0, 2, 0, 0, 1, 0, {}}, 0, 66, SessionMessage::low, "0s", "0.0s", "--"},
        {"nothing rated", {}, 0, 100, SessionMessage::none, "0s", "0.0s", "--"},
        {"only skips", {0, 0, 0, 0, 0, 3, 5 * kSecond, {}}, 0, 100, SessionMessage::none, "5s", "0.0s", "--"},
    };
    for (const FiguresCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SessionFigures f = sessionFigures(c.counts, kNow);
        EXPECT_EQ(f.accuracy, c.accuracy);
        EXPECT_EQ(f.completion, c.completion);
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.sessionTime, QString::fromUtf8(c.sessionTime));
        EXPECT_EQ(f.averageTime, QString::fromUtf8(c.averageTime));
        EXPECT_EQ(f.nextReview, QString::fromUtf8(c.nextReview));
    }
}

TEST(SessionFigures, DurationTextCutsEachPart) {
    // At most two units are shown and the rest is dropped, not rounded: 3700 s is 1h 1m 40s and
    // reads "1h 1m". The values sit on both sides of each change of unit.
    const std::pair<qint64, const char*> cases[] = {
        {0, "0s"},           {45, "45s"},         {59, "59s"},         {60, "1m 0s"},       {61, "1m 1s"},
        {75, "1m 15s"},      {3599, "59m 59s"},   {3600, "1h 0m"},     {3700, "1h 1m"},     {86399, "23h 59m"},
        {86400, "1d 0h"},    {90000, "1d 1h"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(durationText(seconds), QString::fromUtf8(text)) << seconds;
    // A session time of 61.9 s is still 1m 1s; the average divides the whole seconds.
    const SessionFigures f = sessionFigures({2, 0, 0, 2, 0, 0, 61'900, {}}, kNow);
    EXPECT_EQ(f.sessionTime, QStringLiteral("1m 1s"));
    // 61 / 2 is 30.5, whereas 61.9 / 2 would be 30.95.
    EXPECT_EQ(f.averageTime, QStringLiteral("30.5s"));
}

TEST(SessionFigures, NextReviewTextByDistance) {
    constexpr qint64 minute = 60 * kSecond;
    constexpr qint64 hour = 60 * minute;
    // The text depends on the distance alone, not on the calendar: "Tomorrow" covers 24 hours up
    // to just under 48, and one millisecond less than 24 hours still reads "23h 59m". From two
    // days on, whole days are counted and the hours dropped. A time already past reads like one
    // less than a minute ahead.
    const std::pair<qint64, const char*> cases[] = {
        {30 * kSecond, "<1m"},
        {minute - 1, "<1m"},
        {minute, "1m"},
        {59 * minute + 59 * kSecond, "59m"},
        {5 * hour + 3 * minute, "5h 3m"},
        {24 * hour - 1, "23h 59m"},
        {24 * hour, "Tomorrow"},
        {25 * hour, "Tomorrow"},
        {48 * hour, "2d"},
        {10 * 24 * hour + hour, "10d"},
        {-2 * hour, "<1m"},
    };
    for (const auto& [ahead, text] : cases) {
        EXPECT_EQ(nextReviewText(kNow + ahead, kNow), QString::fromUtf8(text)) << ahead;
    }
    // Without a next review there is nothing to measure, so a placeholder is shown.
    EXPECT_EQ(nextReviewText(std::nullopt, kNow), QStringLiteral("--"));
}

}  // namespace
