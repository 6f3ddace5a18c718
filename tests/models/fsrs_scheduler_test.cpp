/*
 * Checks the scheduler against tables of cards and ratings: first the plain state machine, then
 * cards with extreme numbers, then the settings step alone and as part of a full rating. process
 * gets the time as an argument, whereas processWithSettings takes it from the clock and passes the
 * interval through fuzz and the maximum. Settings, clock and random source are shared by the whole
 * program, so the fixture resets the settings before a test and clears all three after it.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>
#include <cmath>

#include "models/app_settings.h"
#include "models/fsrs_scheduler.h"
#include "services/app_settings_service.h"
#include "utils/clock.h"

namespace {

constexpr qint64 kDay = 86'400'000;
constexpr qint64 kHour = 3'600'000;
// The expected figures are written to four decimals, so they can be off by up to 0.00005 from
// rounding alone.
constexpr double kTolerance = 1e-4;
// Close to the top of [0, 1); within about 1e-15 of 1 the sum 10 + 0.5 rounds up in doubles.
constexpr double kJustBelowOne = 0.9999;

// Naming UTC keeps the tests independent of the time zone of the machine that runs them.
qint64 utc(int year, int month, int day, int hour, int minute = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc()).toMSecsSinceEpoch();
}

// Takes state and stability first because they vary most in the tables, while Card itself begins
// with difficulty and stability. Mind the order when adding a row, since both are doubles.
Card card(int state, double stability, double difficulty, std::optional<qint64> lastReview, int lapses = 1,
          int elapsedDays = 4) {
    return Card{difficulty, stability, 5, lapses, state, elapsedDays, 7, lastReview, 0};
}

const Card kNewCard{2.5, 0, 0, 0, 0, 0, 0, std::nullopt, 0};

class FSRSSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { AppSettings::instance().resetForTesting(); }
    // Runs after a failed assertion too, so a fixed clock or random source does not leak into the
    // next test.
    void TearDown() override {
        AppSettings::setRandomSourceForTesting({});
        Clock::setForTesting({});
        AppSettings::instance().resetForTesting();
    }
};

TEST_F(FSRSSchedulerTest, ProcessFollowsTheStateMachine) {
    // Mid-afternoon on purpose: due times fall on midnight UTC, so a due time counted from the
    // moment of rating would be 15 hours off.
    const qint64 t0 = utc(2026, 3, 10, 15);
    // Ten days have passed at a stability of 10. Stability is the time in which recall falls to 90
    // %, hence the "R 0.9" in the row names.
    const Card review = card(2, 10, 5, t0 - 10 * kDay);
    // 23:30 in a zone five hours behind UTC is already 04:30 on the next UTC date.
    const qint64 lateEvening =
        QDateTime(QDate(2026, 3, 10), QTime(23, 30), QTimeZone(-5 * 3600)).toMSecsSinceEpoch();

    struct Row {
        const char* name;
        Card in;
        Rating rating;
        qint64 now;
        // Empty means that the row makes no claim about the exact value. An empty due is worked
        // out from scheduledDays in the loop below.
        std::optional<double> stability;
        std::optional<double> difficulty;
        int state;
        int lapses;
        int elapsedDays;
        int scheduledDays;
        std::optional<qint64> due = {};
    };
    // For "new good", stability 2.3065 gives 2 days, and 10 March becomes 12 March at midnight.
    // Elapsed days are full 24-hour spans: 9 days 23 hours count as 9, 23:00 to 01:00 as 0, and a
    // last review in the future also as 0. Learning and relearning rows keep the card's own 4
    // instead. The unknown state gives the figures of "new good" although its card holds 10 and 5,
    // so a new rating ignores both.
    const Row rows[] = {
        {"new good", kNewCard, Rating::good, t0, 2.3065, 2.4996, 2, 0, 0, 2, utc(2026, 3, 12, 0)},
        {"new again", kNewCard, Rating::again, t0, 0.212, 7.5312, 1, 0, 0, 1, utc(2026, 3, 11, 0)},
        {"new hard", kNewCard, Rating::hard, t0, 1.2931, 5.0163, 2, 0, 0, 1},
        {"new easy", kNewCard, Rating::easy, t0, 8.2956, 1, 2, 0, 0, 8},
        {"review good at R 0.9", review, Rating::good, t0, 32.0267, 4.9971, 2, 1, 10, 32},
        // The mean reversion aims at the initial difficulty of Hard, not of Easy.
        {"review hard at R 0.9", review, Rating::hard, t0, 23.2469, 6.6759, 2, 1, 10, 23},
        {"review easy at R 0.9", review, Rating::easy, t0, 51.2539, 3.3202, 2, 1, 10, 51},
        {"review again at R 0.9", review, Rating::again, t0, 1.3920, 8.3529, 3, 2, 10, 1},
        {"learning again", card(1, 3, 6, t0 - kDay), Rating::again, t0, 3, 6, 3, 2, 4, 10},
        {"learning good keeps 2.5", card(1, 2.5, 6, t0 - kDay), Rating::good, t0, 2.5, 6, 2, 1, 4, 3},
        {"learning good from 0.4", card(1, 0.4, 6, t0 - kDay), Rating::good, t0, 0.4464, 6, 2, 1, 4, 1},
        {"relearning easy", card(3, 40, 7, t0 - kDay), Rating::easy, t0, std::nullopt, 7, 2, 1, 4, 4},
        {"relearning again", card(3, 40, 7, t0 - kDay), Rating::again, t0, 40, 7, 3, 2, 4, 10},
        {"same day hard", card(2, 10, 5, t0), Rating::hard, t0, 10, std::nullopt, 2, 1, 0, 10},
        {"same day good", card(2, 10, 5, t0), Rating::good, t0, 10, std::nullopt, 2, 1, 0, 10},
        {"same day easy", card(2, 10, 5, t0), Rating::easy, t0, 10, std::nullopt, 2, 1, 0, 10},
        {"9 days 23 hours", card(2, 10, 5, t0 - 9 * kDay - 23 * kHour), Rating::good, t0, 30.4104, 4.9971, 2, 1, 9,
         30},
        {"23:00 then 01:00", card(2, 10, 5, utc(2026, 3, 9, 23)), Rating::good, utc(2026, 3, 10, 1), 10, 4.9971, 2,
         1, 0, 10},
        {"rated before last review, good", card(2, 10, 5, t0 + 20 * kDay), Rating::good, t0, 10, 4.9971, 2, 1, 0,
         10},
        {"rated before last review, again", card(2, 10, 5, t0 + 20 * kDay), Rating::again, t0, 1.1805, 8.3529, 3, 2,
         0, 1},
        {"due counts from the UTC date", kNewCard, Rating::good, lateEvening, 2.3065, 2.4996, 2, 0, 0, 2,
         utc(2026, 3, 13, 0)},
        {"unknown state is rated as new", card(7, 10, 5, t0 - kDay), Rating::good, t0, 2.3065, 2.4996, 2, 1, 0, 2},
        {"relearning with stability 0 again", card(3, 0, 5, t0 - kDay), Rating::again, t0, 0.212, 5, 3, 2, 4, 10},
    };

    const FSRSScheduler scheduler = FSRSScheduler::fromSettings();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Card out = scheduler.process(row.in, row.rating, row.now);
        // Rows without an expected stability or difficulty skip the checks below, and a NaN there
        // would go unseen without this line.
        EXPECT_TRUE(std::isfinite(out.stability) && std::isfinite(out.difficulty));
        if (row.stability) {
            EXPECT_NEAR(out.stability, *row.stability, kTolerance);
        }
        if (row.difficulty) {
            EXPECT_NEAR(out.difficulty, *row.difficulty, kTolerance);
        }
        EXPECT_EQ(out.state, row.state);
        EXPECT_EQ(out.lapses, row.lapses);
        EXPECT_EQ(out.elapsedDays, row.elapsedDays);
        EXPECT_EQ(out.scheduledDays, row.scheduledDays);
        EXPECT_EQ(out.reps, row.in.reps + 1);
        EXPECT_EQ(out.lastReview, row.now);
        // The remainder takes now back to midnight UTC, then the days are added: 32 days from 10
        // March is 11 April.
        EXPECT_EQ(out.due, row.due.value_or(row.now - row.now % kDay + row.scheduledDays * kDay));
    }

    // Before 1970 the UTC date must still be floored, not truncated toward zero.
    EXPECT_EQ(FSRSScheduler::nextReviewDate(-1, 1), 0);
    // A time that is already midnight must not slip back another day when it is floored.
    EXPECT_EQ(FSRSScheduler::nextReviewDate(-kDay, 0), -kDay);
}

// Imported or downloaded cards may hold any numbers; a rating must still give finite values
// within the bounds.
TEST_F(FSRSSchedulerTest, HostileCardsGiveFiniteBoundedResults) {
    const qint64 t0 = utc(2026, 3, 10, 15);
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    const FSRSScheduler scheduler = FSRSScheduler::fromSettings();
    for (int state : {0, 1, 2, 3, 7, -1}) {
        for (double stability : {0.0, -1.0, nan, inf, 50'000.0, 10.0}) {
            for (double difficulty : {-3.0, 12.0, nan, -inf, 5.0}) {
                for (Rating rating : {Rating::again, Rating::hard, Rating::good, Rating::easy}) {
                    SCOPED_TRACE(testing::Message() << "state " << state << " S " << stability << " D " << difficulty
                                                    << " rating " << RatingUtil::grade(rating));
                    const Card in = card(state, stability, difficulty, t0 - 3 * kDay);
                    const Card out = scheduler.process(in, rating, t0);
                    // Any comparison with NaN is false, so these range checks also fail on NaN,
                    // not just on values outside the bounds.
                    EXPECT_TRUE(out.stability >= 0.1 && out.stability <= 36'500) << out.stability;
                    EXPECT_TRUE(out.difficulty >= 1 && out.difficulty <= 10) << out.difficulty;
                    EXPECT_TRUE(out.state >= 1 && out.state <= 3) << out.state;
                    EXPECT_GE(out.scheduledDays, 1);
                    EXPECT_EQ(out.due, t0 - t0 % kDay + out.scheduledDays * kDay);
                }
            }
        }
    }
    // A review or relearning stability that is no positive number reads as the grade's
    // initial stability (w[G-1]); a difficulty outside 1..10 is clamped.
    for (int state : {2, 3}) {
        for (double bad : {0.0, -1.0, nan}) {
            // 1.2931 is the initial stability of Hard, as in the "new hard" row. Whole cards are
            // compared, so the bad value must be replaced before anything is computed from it.
            EXPECT_EQ(scheduler.process(card(state, bad, 12, t0 - 3 * kDay), Rating::hard, t0),
                      scheduler.process(card(state, 1.2931, 10, t0 - 3 * kDay), Rating::hard, t0));
        }
    }
}

TEST_F(FSRSSchedulerTest, SettingsStepFuzzesRoundsAndCaps) {
    struct Row {
        bool fuzz;
        int maximumInterval;
        double u;
        int days;
        int expected;
    };
    // Fuzz moves the interval by up to 5 % either way and then rounds: 11 days span 10.45 to
    // 11.55, giving 10 to 12, and 32 days span 30.4 to 33.6, giving 30 to 34. The maximum is
    // applied after the fuzz, so 45 ends at 30 even on the highest draw. An interval of 0 is
    // raised to 1.
    std::vector<Row> rows = {
        {true, 36500, 0, 11, 10},        {true, 36500, 0.5, 11, 11},   {true, 36500, kJustBelowOne, 11, 12},
        {true, 36500, 0, 32, 30},        {true, 36500, kJustBelowOne, 32, 34},
        {true, 30, kJustBelowOne, 45, 30}, {false, 30, 0, 45, 30},     {false, 36500, 0, 0, 1},
    };
    // Up to 10 days the fuzz is at most half a day, so rounding undoes it: 10 days at the lowest
    // draw is 9.5, which rounds back to 10.
    for (double u : {0.0, 0.5, kJustBelowOne}) {
        for (int days = 1; days <= 10; ++days) rows.push_back({true, 36500, u, days, days});
    }

    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "fuzz " << row.fuzz << " max " << row.maximumInterval << " u " << row.u
                                        << " days " << row.days);
        AppSettingsService::setFuzzEnabled(row.fuzz);
        AppSettingsService::setMaximumInterval(row.maximumInterval);
        AppSettings::setRandomSourceForTesting([u = row.u] { return u; });
        EXPECT_EQ(FSRSScheduler::applySettings(row.days), row.expected);
    }
}

TEST_F(FSRSSchedulerTest, ProcessWithSettingsUsesTheClockAndTheSettingsStep) {
    const qint64 now = utc(2026, 3, 10, 15);
    Clock::setForTesting([now] { return now; });
    // A draw of 0 is the lowest end of the fuzz, which makes the shortened interval predictable.
    AppSettings::setRandomSourceForTesting([] { return 0.0; });
    const FSRSScheduler scheduler = FSRSScheduler::fromSettings();

    const Card reviewed = scheduler.processWithSettings(card(2, 10, 5, now - 10 * kDay), Rating::good);
    EXPECT_EQ(reviewed.scheduledDays, 30);  // 32 fuzzed down by 5 %
    // The due date has to follow the fuzzed interval: 10 March plus 30 days is 9 April, while the
    // unfuzzed 32 would give 11 April.
    EXPECT_EQ(reviewed.due, utc(2026, 4, 9, 0));
    EXPECT_EQ(reviewed.lastReview, now);
    EXPECT_EQ(reviewed.elapsedDays, 10);

    // An unknown state is rated as a new card, then goes through the settings like any other.
    Card unknown = card(7, 10, 5, now - kDay);
    // An old interval that must not show through. Had it been kept, the fuzz would have made it
    // 38; the rating as new gives 2, and 1.9 after fuzz rounds back to 2.
    unknown.scheduledDays = 40;
    const Card restarted = scheduler.processWithSettings(unknown, Rating::good);
    EXPECT_EQ(restarted.state, 2);
    EXPECT_EQ(restarted.scheduledDays, 2);
    EXPECT_EQ(restarted.due, utc(2026, 3, 12, 0));
}

}  // namespace
