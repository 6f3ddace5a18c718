/*
 * Checks how a review log is built, written to a map and read back, in a local row form and in a
 * cloud form. The row reader insists on a few keys and on integer values, while the cloud reader
 * fills gaps with defaults and accepts more forms of time and rating. Round trips go through a
 * plain map and through JSON text, since parsing may change the type a number has. Tests that
 * expect the current time install a fixed clock first.
 */
#include "models/review_log.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

#include "fixed_clock.h"
#include "json_text.h"
#include "utils/errors.h"

namespace {

// Compares getter by getter with EXPECT, so one run reports each field that differs instead of
// stopping at the first.
void expectSameLog(const ReviewLog& a, const ReviewLog& b) {
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.cardId(), b.cardId());
    EXPECT_EQ(a.ownerId(), b.ownerId());
    EXPECT_EQ(a.rating(), b.rating());
    EXPECT_EQ(a.reviewedAt(), b.reviewedAt());
    EXPECT_EQ(a.intervalBefore(), b.intervalBefore());
    EXPECT_EQ(a.intervalAfter(), b.intervalAfter());
    EXPECT_EQ(a.updatedAt(), b.updatedAt());
    EXPECT_EQ(a.synced(), b.synced());
    EXPECT_EQ(a.duration(), b.duration());
    EXPECT_EQ(a.isNewCard(), b.isNewCard());
    EXPECT_EQ(a.state(), b.state());
}

// The optional fields hold values other than their defaults, such as a state of 2 instead of 0, so
// a field lost on the way through a map shows up as a difference.
ReviewLog fullLog() {
    return ReviewLog({
        .id = "0123456789abcdef0123456789abcdef",
        .cardId = "c0ffee00c0ffee00c0ffee00c0ffee00",
        .ownerId = "12345",
        .rating = 2,
        .reviewedAt = 1'700'000'000'123,
        .intervalBefore = 3,
        .intervalAfter = 9,
        .updatedAt = 1'700'000'000'456,
        .synced = true,
        .duration = 14,
        .isNewCard = true,
        .state = 2,
    });
}

// Holds just the three keys the row reader cannot do without. Tests add or remove one key at a
// time from here, so a change in the result comes from that key.
QVariantMap minimalRow() { return {{"rating", 1}, {"interval_before", 0}, {"interval_after", 1}}; }

}  // namespace

TEST(ReviewLogTest, ConstructorFillsIdAndUpdateTime) {
    // The clock has to be fixed before the log is built, because the constructor reads the time
    // when no update time is given.
    FixedClock clock(321);
    const ReviewLog log({.cardId = "c",
                         .rating = 0,
                         .reviewedAt = 5,
                         .intervalBefore = 0,
                         .intervalAfter = 1,
                         .duration = 3,
                         .isNewCard = false});
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(log.id()).hasMatch()) << log.id().toStdString();
    // A second id must differ from the first, so ids are not derived from the fixed clock alone.
    EXPECT_NE(log.id(), ReviewLog::generateId());
    EXPECT_EQ(log.updatedAt(), 321);
    EXPECT_EQ(log.ownerId(), std::nullopt);
    EXPECT_FALSE(log.synced());
    EXPECT_EQ(log.state(), 0);
}

TEST(ReviewLogTest, RowFormRoundTripsThroughMapAndJsonText) {
    // The order here is the order of rowKeys(). A QVariantMap keeps its keys sorted, so the maps
    // are compared with the sorted copy below.
    const QStringList expected{"id",          "card_id",         "owner_id",       "rating",
                               "reviewed_at", "interval_before", "interval_after", "state",
                               "updated_at",  "duration",        "synced",         "is_new_card"};
    EXPECT_EQ(ReviewLog::rowKeys(), expected);
    QStringList sorted = expected;
    sorted.sort();

    // Zeros and a time before 1970 must come back as they are. If the reader took an update time
    // of 0 for a missing one, it would put the current time in its place.
    const ReviewLog plain({.id = "p",
                           .cardId = "c",
                           .rating = 0,
                           .reviewedAt = -1,
                           .intervalBefore = 0,
                           .intervalAfter = 0,
                           .updatedAt = 0,
                           .duration = 0,
                           .isNewCard = false});
    for (const ReviewLog& log : {fullLog(), plain}) {
        SCOPED_TRACE(log.id().toStdString());
        const QVariantMap row = log.toMap();
        EXPECT_EQ(QStringList(row.keys()), sorted);
        EXPECT_EQ(log.toJson(), row);
        expectSameLog(ReviewLog::fromMap(row), log);
        // The row reader refuses doubles, even 2.0, so this also shows that whole numbers come out
        // of JSON text as integers.
        expectSameLog(ReviewLog::fromMap(throughJsonText(row)), log);
    }
    // A log without an owner still writes the key, with a null value, so the set of keys stays the
    // same for both logs.
    EXPECT_TRUE(plain.toMap().value("owner_id").isNull());
    // Flags are written as the integers 1 and 0. A bool would not read back, since the row reader
    // refuses true for is_new_card.
    EXPECT_EQ(fullLog().toMap().value("is_new_card"), QVariant(qint64(1)));
    EXPECT_EQ(plain.toMap().value("synced"), QVariant(qint64(0)));
}

TEST(ReviewLogTest, RowReaderDefaultsAndFallbacks) {
    FixedClock clock(4000);
    // Each missing optional key takes its default: a fresh id, no owner, zero or false. Only the
    // update time comes from the clock; the review time becomes 0.
    const ReviewLog log = ReviewLog::fromMap(minimalRow());
    EXPECT_EQ(log.id().size(), 32);
    EXPECT_EQ(log.cardId(), "");
    EXPECT_EQ(log.ownerId(), std::nullopt);
    EXPECT_EQ(log.reviewedAt(), 0);
    EXPECT_EQ(log.updatedAt(), 4000);
    EXPECT_EQ(log.duration(), 0);
    EXPECT_EQ(log.state(), 0);
    EXPECT_FALSE(log.synced());
    EXPECT_FALSE(log.isNewCard());

    // The camel-case key is a fallback. A null under "reviewed_at" counts as absent, so 77 is
    // still used, and only a real value there takes over with 88.
    QVariantMap row = minimalRow();
    row.insert("reviewedAt", qint64(77));
    EXPECT_EQ(ReviewLog::fromMap(row).reviewedAt(), 77);
    row.insert("reviewed_at", QVariant::fromValue(nullptr));
    EXPECT_EQ(ReviewLog::fromMap(row).reviewedAt(), 77);
    row.insert("reviewed_at", qint64(88));
    EXPECT_EQ(ReviewLog::fromMap(row).reviewedAt(), 88);

    // Only the value 1 means true, so 2 reads as false. "is_synced" is looked at only when
    // "synced" is absent: with synced 0 and is_synced 1 the result is false.
    const struct {
        QVariantMap extra;
        bool synced;
        bool isNew;
    } flags[] = {
        {{{"synced", 1}, {"is_new_card", 1}}, true, true},
        {{{"synced", 2}, {"is_new_card", 2}}, false, false},
        {{{"synced", 0}, {"is_synced", 1}}, false, false},
        {{{"is_synced", 1}}, true, false},
    };
    for (const auto& f : flags) {
        QVariantMap r = minimalRow();
        r.insert(f.extra);
        const ReviewLog l = ReviewLog::fromMap(r);
        EXPECT_EQ(l.synced(), f.synced) << QVariant(f.extra).toString().toStdString();
        EXPECT_EQ(l.isNewCard(), f.isNew) << QVariant(f.extra).toString().toStdString();
    }
}

TEST(ReviewLogTest, RowReaderRejectsMissingRequiredKeysAndWrongKinds) {
    // Values are not converted between kinds: the text "2", the double 2.0 and a bool are refused
    // where an integer belongs. A time of the right kind but 1 ms beyond ±8.64e15 raises the range
    // error instead, so the two faults can be told apart.
    const struct {
        const char* key;
        QVariant value;  // invalid: the key is removed
        bool rangeError;
    } cases[] = {
        {"rating", QVariant(), false},
        {"rating", QVariant::fromValue(nullptr), false},
        {"interval_before", QVariant(), false},
        {"interval_after", QVariant::fromValue(nullptr), false},
        {"rating", "2", false},
        {"rating", 2.0, false},
        {"interval_after", true, false},
        {"duration", "5", false},
        {"is_new_card", true, false},
        {"state", 1.5, false},
        {"reviewed_at", "2024-01-01", false},
        {"updated_at", 1.0, false},
        {"reviewed_at", qint64(8'640'000'000'000'001), true},
        {"updated_at", qint64(-8'640'000'000'000'001), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.toString().toStdString());
        QVariantMap row = minimalRow();
        // An empty QVariant() is invalid and removes the key, while a QVariant holding nullptr is
        // valid and is stored as a null. That lets the table test both a missing key and a null
        // one.
        if (c.value.isValid())
            row.insert(c.key, c.value);
        else
            row.remove(c.key);
        // Both error types are caught so that each can be checked against the row's flag. The
        // message has to contain the key, which tells the reader of a failure which column was
        // wrong.
        try {
            ReviewLog::fromMap(row);
            ADD_FAILURE() << "accepted";
        } catch (const RangeError& e) {
            EXPECT_TRUE(c.rangeError) << e.what();
            EXPECT_TRUE(e.message().contains(c.key)) << e.what();
        } catch (const TypeError& e) {
            EXPECT_FALSE(c.rangeError) << e.what();
            EXPECT_TRUE(e.message().contains(c.key)) << e.what();
        }
    }
}

TEST(ReviewLogTest, CloudFormRoundTrip) {
    const ReviewLog log = fullLog();
    // The user id comes from the caller and not from the log, whose own owner is "12345".
    const QVariantMap remote = log.toRemoteMap("4242");
    // The cloud form leaves out "owner_id" and "synced"; both describe the local copy, and
    // "user_id" takes the owner's place.
    const QStringList expected{
        "id",    "card_id",  "rating",      "reviewed_at", "interval_before", "interval_after",
        "state", "duration", "is_new_card", "user_id",     "updated_at"};
    EXPECT_EQ(ReviewLog::remoteKeys(), expected);
    QStringList sorted = expected;
    sorted.sort();
    EXPECT_EQ(QStringList(remote.keys()), sorted);
    EXPECT_EQ(remote.value("user_id"), "4242");
    EXPECT_EQ(remote.value("is_new_card"), QVariant(qint64(1)));

    // The fields are compared one by one because the logs are not equal in full: the reader does
    // not take the owner from "user_id" but sets "0", and it marks the log as synced.
    const ReviewLog back = ReviewLog::fromRemoteMap(throughJsonText(remote));
    EXPECT_EQ(back.ownerId(), "0");
    EXPECT_TRUE(back.synced());
    EXPECT_EQ(back.id(), log.id());
    EXPECT_EQ(back.cardId(), log.cardId());
    EXPECT_EQ(back.rating(), log.rating());
    EXPECT_EQ(back.reviewedAt(), log.reviewedAt());
    EXPECT_EQ(back.intervalBefore(), log.intervalBefore());
    EXPECT_EQ(back.intervalAfter(), log.intervalAfter());
    EXPECT_EQ(back.updatedAt(), log.updatedAt());
    EXPECT_EQ(back.duration(), log.duration());
    EXPECT_EQ(back.isNewCard(), log.isNewCard());
    EXPECT_EQ(back.state(), log.state());
}

TEST(ReviewLogTest, CloudReaderChoosesTheReviewTimeAndDefaultsToNow) {
    // Any time that falls back to now shows up as exactly 600,000, which no table row uses as an
    // input.
    FixedClock clock(600'000);
    const qint64 iso = QDateTime(QDate(2024, 3, 5), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch();
    const QVariant null = QVariant::fromValue(nullptr);
    // A null "review_at" passes on to "reviewed_at", but an unparsable one does not: "soon" gives
    // the current time although 200 is there. The update time falls back to the chosen review
    // time, not to the clock, so "?" beside a review time of 200 gives 200. Text with an offset is
    // converted, so 11:00 at +01:00 equals 10:00 UTC.
    const struct {
        const char* name;
        QVariantMap map;
        qint64 reviewedAt;
        qint64 updatedAt;
    } cases[] = {
        {"review_at beats reviewed_at", {{"review_at", qint64(100)}, {"reviewed_at", qint64(200)}}, 100, 100},
        {"null review_at", {{"review_at", null}, {"reviewed_at", qint64(200)}}, 200, 200},
        {"neither", {}, 600'000, 600'000},
        {"iso review time", {{"review_at", "2024-03-05T11:00:00+01:00"}}, iso, iso},
        {"unparsable review_at", {{"review_at", "soon"}, {"reviewed_at", qint64(200)}}, 600'000, 600'000},
        {"own update time", {{"reviewed_at", qint64(200)}, {"updated_at", "2024-03-05 10:00:00Z"}}, 200, iso},
        {"unparsable update time", {{"reviewed_at", qint64(200)}, {"updated_at", "?"}}, 200, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReviewLog log = ReviewLog::fromRemoteMap(c.map);
        EXPECT_EQ(log.reviewedAt(), c.reviewedAt);
        EXPECT_EQ(log.updatedAt(), c.updatedAt);
        EXPECT_TRUE(log.synced());
        EXPECT_EQ(log.ownerId(), "0");
    }
}

TEST(ReviewLogTest, CloudReaderTruncatesTheRatingAndKeepsOtherIntegersStrict) {
    // The rating is the one number that may carry a fraction, and it is cut, so 2.9 becomes 2. An
    // "owner_id" in the map is kept, and the missing intervals become 0 here, where the row reader
    // would throw.
    const ReviewLog log = ReviewLog::fromRemoteMap(
        {{"rating", 2.9}, {"owner_id", "5"}, {"card_id", "c"}, {"is_new_card", 1}, {"duration", 12}});
    EXPECT_EQ(log.rating(), 2);
    EXPECT_EQ(log.ownerId(), "5");
    EXPECT_EQ(log.cardId(), "c");
    EXPECT_TRUE(log.isNewCard());
    EXPECT_EQ(log.duration(), 12);
    EXPECT_EQ(log.intervalBefore(), 0);

    // Leniency ends at the kind of value: a rating given as text still throws, a duration of 1.5
    // is not cut, and times obey the same limits as in the row form.
    EXPECT_THROW(ReviewLog::fromRemoteMap({{"rating", "2"}}), TypeError);
    EXPECT_THROW(ReviewLog::fromRemoteMap({{"interval_before", "3"}}), TypeError);
    EXPECT_THROW(ReviewLog::fromRemoteMap({{"duration", 1.5}}), TypeError);
    EXPECT_THROW(ReviewLog::fromRemoteMap({{"reviewed_at", qint64(-8'640'000'000'000'001)}}), RangeError);
}
