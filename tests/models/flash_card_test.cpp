/*
 * Exercises a card's path through its forms: the constructor, the local row, JSON text, the cloud
 * map and the copies made by copyWith, ending with how cards store their texts. The round trips
 * lean on fullCard for a card with no field left out and on expectSameCard to compare the results.
 * Fields left unset may read the clock, so tests that look at such times first put a FixedClock in
 * scope and keep it alive while cards are made. The two readers are held to different rules: the
 * row reader is strict about number types, while the cloud reader takes fractions and ISO times.
 */
#include "models/flash_card.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <limits>
#include <tuple>

#include "fixed_clock.h"
#include "json_text.h"
#include "utils/errors.h"

namespace {

// The largest instant the readers accept, in milliseconds, and its negative is the smallest. It
// equals 100,000,000 days of 86,400,000 ms on either side of 1970. One millisecond further raises
// RangeError.
constexpr qint64 kMaxMs = 8'640'000'000'000'000;

// Every field of a card; the group name is compared only when asked.
void expectSameCard(const FlashCard& a, const FlashCard& b, bool compareGroup = true) {
    // EXPECT rather than ASSERT lets the comparison run on after a mismatch, so one run reports
    // every field that differs.
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.ownerId(), b.ownerId());
    EXPECT_EQ(a.front(), b.front());
    EXPECT_EQ(a.back(), b.back());
    EXPECT_EQ(a.groupId(), b.groupId());
    // Row and cloud maps hold the group id but not the group name. A card read without a name
    // falls back to "Default" and can match only when the name is left out.
    if (compareGroup) {
        EXPECT_EQ(a.group(), b.group());
    }
    EXPECT_EQ(a.reps(), b.reps());
    EXPECT_DOUBLE_EQ(a.stability(), b.stability());
    EXPECT_DOUBLE_EQ(a.difficulty(), b.difficulty());
    EXPECT_EQ(a.elapsedDays(), b.elapsedDays());
    EXPECT_EQ(a.scheduledDays(), b.scheduledDays());
    EXPECT_EQ(a.lapses(), b.lapses());
    EXPECT_EQ(a.state(), b.state());
    EXPECT_EQ(a.nextReview(), b.nextReview());
    EXPECT_EQ(a.createdAt(), b.createdAt());
    EXPECT_EQ(a.updatedAt(), b.updatedAt());
    EXPECT_EQ(a.lastReview(), b.lastReview());
    EXPECT_EQ(a.deletedAt(), b.deletedAt());
    EXPECT_EQ(a.synced(), b.synced());
}

// Sets the optional fields too, and picks values away from the defaults, so that a reader or
// writer that drops a field gives a visible mismatch instead of agreeing by luck. createdAt is one
// day before 1970, which makes negative times part of the round trips.
FlashCard fullCard() {
    return FlashCard({
        .id = "c0ffee00c0ffee00c0ffee00c0ffee00",
        .ownerId = "12345",
        .front = "die Katze",
        .back = "the cat\nline two, \"quoted\"",
        .groupId = "abcdefabcdefabcdefabcdefabcdef12",
        .group = "German",
        .reps = 7,
        .stability = 12.625,
        .difficulty = 3.0,  // integral: JSON text writes it as 3
        .elapsedDays = 4,
        .scheduledDays = 11,
        .lapses = 2,
        .state = 2,
        .nextReview = kMaxMs,  // beyond 2^53: must survive JSON text exactly
        .createdAt = -86'400'000,
        .updatedAt = 1'700'000'000'123,
        .lastReview = 1'699'000'000'001,
        .deletedAt = 1'700'000'100'000,
        .synced = true,
    });
}

}  // namespace

TEST(FlashCardTest, ConstructorFillsDefaultsAndReadsTheClockPerField) {
    // Starting at 1000 with step 1 gives the readings 1000, 1001 and 1002. The expectations below
    // therefore fix both the order, nextReview then createdAt then updatedAt, and the count of one
    // reading each; an extra reading or a swap would shift the numbers.
    FixedClock clock(1000, 1);
    const FlashCard card({.front = "a", .back = "b", .groupId = kDefaultGroupId});
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(card.id()).hasMatch()) << card.id().toStdString();
    EXPECT_EQ(card.ownerId(), std::nullopt);
    EXPECT_EQ(card.group(), "Default");
    EXPECT_EQ(card.reps(), 0);
    EXPECT_DOUBLE_EQ(card.stability(), 0);
    EXPECT_DOUBLE_EQ(card.difficulty(), 2.5);
    // A new card is due at the moment it is made. The row reader differs: there a missing due time
    // gives 0.
    EXPECT_EQ(card.nextReview(), 1000);
    EXPECT_EQ(card.createdAt(), 1001);
    EXPECT_EQ(card.updatedAt(), 1002);
    EXPECT_EQ(card.lastReview(), std::nullopt);
    EXPECT_EQ(card.deletedAt(), std::nullopt);
    EXPECT_FALSE(card.synced());
}

TEST(FlashCardTest, GeneratedIdsAreDistinctLowerCaseHexWithoutDashes) {
    const QRegularExpression hex32("^[0-9a-f]{32}$");
    QSet<QString> seen;
    // ASSERT stops at the first malformed id, while duplicates show up only at the end: the set
    // keeps one copy of equal ids, so a single repeat would leave 199.
    for (int i = 0; i < 200; ++i) {
        const QString id = FlashCard::generateId();
        ASSERT_TRUE(hex32.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200);
}

TEST(FlashCardTest, RowFormHasTheEighteenKeysInOrderAndNoGroupName) {
    const FlashCard card = fullCard();
    const QVariantMap row = card.toLocalMap();
    const QStringList expected{"id",          "owner_id",   "front",       "back",         "group_id",
                               "reps",        "stability",  "difficulty",  "elapsed_days", "scheduled_days",
                               "lapses",      "state",      "next_review", "created_at",   "updated_at",
                               "last_review", "deleted_at", "synced"};
    EXPECT_EQ(FlashCard::rowKeys(), expected);
    // QVariantMap keeps its keys sorted, so the row cannot show the column order. That order is
    // checked on rowKeys() alone, and the map is compared with a sorted copy.
    QStringList sorted = expected;
    sorted.sort();
    EXPECT_EQ(QStringList(row.keys()), sorted);
    // The local row and the JSON form are one and the same map, so code that changes one changes
    // the other.
    EXPECT_EQ(card.toJson(), row);
    EXPECT_EQ(row.value("synced"), QVariant(qint64(1)));
    EXPECT_EQ(row.value("next_review").toLongLong(), kMaxMs);

    // A card without owner, last review or deletion must give null for them rather than an empty
    // text or 0, since 0 is a valid instant. The flag is stored as the number 1 or 0.
    const QVariantMap bare =
        FlashCard({.ownerId = std::nullopt, .front = "f", .back = "b", .groupId = "g", .synced = false})
            .toLocalMap();
    for (const char* key : {"owner_id", "last_review", "deleted_at"})
        EXPECT_TRUE(bare.value(key).isNull()) << key;
    EXPECT_EQ(bare.value("synced"), QVariant(qint64(0)));
}

TEST(FlashCardTest, RowAndJsonTextRoundTripsKeepEveryFieldButTheGroupName) {
    // The opposite of fullCard: empty sides and no optional values. nextReview is an explicit 0,
    // which must survive as 0 and not be taken for a missing value. The times are given because
    // this test does not fix the clock.
    const FlashCard nulls({.front = "",
                           .back = "",
                           .groupId = kDefaultGroupId,
                           .nextReview = 0,
                           .createdAt = 5,
                           .updatedAt = 6});
    for (const FlashCard& card : {fullCard(), nulls}) {
        SCOPED_TRACE(card.id().toStdString());
        // The second argument supplies the group name that the row lacks, which is why the full
        // comparison can hold here.
        expectSameCard(FlashCard::fromMap(card.toLocalMap(), card.group()), card);
        // Through JSON text integral doubles come back as integers and null as a null-typed value.
        const QVariantMap parsed = throughJsonText(card.toJson());
        expectSameCard(FlashCard::fromMap(parsed, card.group()), card);
        // Same data without a name: everything else must still match, and the name becomes
        // "Default" even for the card whose group was "German".
        const FlashCard unnamed = FlashCard::fromMap(parsed);
        expectSameCard(unnamed, card, false);
        EXPECT_EQ(unnamed.group(), "Default");
    }
    // Shows that the trip above did meet an integer in a floating-point field: 3.0 is written as 3
    // and parsed as a 64-bit integer, which the reader has to turn back into 3.0.
    EXPECT_EQ(throughJsonText(fullCard().toJson()).value("difficulty").typeId(), QMetaType::LongLong);
}

TEST(FlashCardTest, RowReaderFillsAbsentAndNullKeys) {
    // With step 0 every reading is 5000, so createdAt and updatedAt can be checked without regard
    // to how often the clock is read.
    FixedClock clock(5000);
    QVariantMap allNull;
    // A null can reach the reader in two shapes: a valid QVariant that holds nullptr, and an
    // invalid QVariant. Both have to count as an absent key, so each gets its own map.
    for (const QString& key : FlashCard::rowKeys()) allNull.insert(key, QVariant::fromValue(nullptr));
    QVariantMap allInvalid;
    for (const QString& key : FlashCard::rowKeys()) allInvalid.insert(key, QVariant());

    for (const QVariantMap& row : {QVariantMap(), allNull, allInvalid}) {
        const FlashCard card = FlashCard::fromMap(row, std::nullopt);
        // No id in the row means a generated one, so only its length can be foretold.
        EXPECT_EQ(card.id().size(), 32);
        EXPECT_EQ(card.ownerId(), std::nullopt);
        EXPECT_EQ(card.front(), "");
        EXPECT_EQ(card.back(), "");
        EXPECT_EQ(card.groupId(), kDefaultGroupId);
        EXPECT_EQ(card.group(), "Default");
        EXPECT_EQ(card.reps() + card.elapsedDays() + card.scheduledDays() + card.lapses() + card.state(), 0);
        EXPECT_DOUBLE_EQ(card.stability(), 0);
        EXPECT_DOUBLE_EQ(card.difficulty(), 2.5);
        EXPECT_EQ(card.nextReview(), 0) << "a row without a due time is due at once";
        EXPECT_EQ(card.createdAt(), 5000);
        EXPECT_EQ(card.updatedAt(), 5000);
        EXPECT_EQ(card.lastReview(), std::nullopt);
        EXPECT_EQ(card.deletedAt(), std::nullopt);
        EXPECT_FALSE(card.synced());
    }

    // updated_at falls back to created_at; texts are the values' own text.
    const FlashCard card =
        FlashCard::fromMap({{"created_at", qint64(42)}, {"front", 12}, {"owner_id", qint64(7)}});
    EXPECT_EQ(card.createdAt(), 42);
    EXPECT_EQ(card.updatedAt(), 42);
    EXPECT_EQ(card.front(), "12");
    EXPECT_EQ(card.ownerId(), "7");
}

// A synced value that is present and not null decides alone, so synced 0 beats is_synced 1. A null
// synced counts as absent and hands over to is_synced, which follows the same rule: 1 is true and
// 2 is false.
TEST(FlashCardTest, SyncedIsTrueOnlyForOneAndIsSyncedIsTheFallback) {
    const QVariant null = QVariant::fromValue(nullptr);
    const struct {
        QVariantMap row;
        bool synced;
    } cases[] = {
        {{{"synced", 1}}, true},
        {{{"synced", 2}}, false},
        {{{"synced", 0}, {"is_synced", 1}}, false},
        {{{"is_synced", 1}}, true},
        {{{"synced", null}, {"is_synced", 1}}, true},
        {{{"synced", null}, {"is_synced", 2}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FlashCard::fromMap(c.row).synced(), c.synced) << QVariant(c.row).toString().toStdString();
    }
}

TEST(FlashCardTest, RowReaderRejectsValuesOfTheWrongKind) {
    // Names the third column of the table: isRange marks a row that must raise RangeError,
    // !isRange one that must raise TypeError.
    const bool isRange = true;
    const struct {
        // Integer fields want an integer type, so even 3.0 is refused for reps, and neither
        // numeric text nor a bool passes as a number. The last row is 2^63, one more than the
        // largest qint64; it must be reported as out of range and not wrap round to a negative
        // time.
        const char* key;
        QVariant value;
        bool rangeError;
    } cases[] = {
        {"reps", "3", !isRange},
        {"reps", 3.0, !isRange},
        {"state", true, !isRange},
        {"lapses", QVariantList{1}, !isRange},
        {"elapsed_days", 1.5, !isRange},
        {"scheduled_days", "", !isRange},
        {"stability", "1.5", !isRange},
        {"difficulty", true, !isRange},
        {"next_review", "2024-01-01T00:00:00Z", !isRange},
        {"created_at", 1.5, !isRange},
        {"last_review", "1700000000000", !isRange},
        {"synced", "1", !isRange},
        {"synced", true, !isRange},
        {"is_synced", true, !isRange},
        {"next_review", qint64(kMaxMs + 1), isRange},
        {"deleted_at", qint64(-kMaxMs - 1), isRange},
        {"updated_at", qulonglong(1) << 63, isRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.toString().toStdString());
        const QVariantMap row{{c.key, c.value}};
        // Both error types are caught so that a wrong kind of error fails with its own text
        // instead of ending the loop. The message has to contain the key, so that the reader's
        // user can find the bad column.
        try {
            FlashCard::fromMap(row);
            ADD_FAILURE() << "accepted";
        } catch (const RangeError& e) {
            EXPECT_TRUE(c.rangeError) << e.what();
            EXPECT_TRUE(e.message().contains(c.key)) << e.what();
        } catch (const TypeError& e) {
            EXPECT_FALSE(c.rangeError) << e.what();
            EXPECT_TRUE(e.message().contains(c.key)) << e.what();
        }
    }

    // The limits themselves are instants; integers of every width are integers.
    const FlashCard edge = FlashCard::fromMap(
        {{"next_review", kMaxMs}, {"created_at", -kMaxMs}, {"reps", 3}, {"lapses", 2u}, {"stability", 4}});
    // The bounds are inclusive on both ends. The same row shows that an unsigned 2 is fine for
    // lapses and an integer 4 for stability, so widening to double is allowed although 3.0 for an
    // integer field is not.
    EXPECT_EQ(edge.nextReview(), kMaxMs);
    EXPECT_EQ(edge.createdAt(), -kMaxMs);
    EXPECT_EQ(edge.reps(), 3);
    EXPECT_EQ(edge.lapses(), 2);
    EXPECT_DOUBLE_EQ(edge.stability(), 4.0);
}

TEST(FlashCardTest, CopyWithReplacesGivenFieldsAndNeverClearsOrTouchesCreatedAt) {
    FixedClock clock(9000);
    const FlashCard card = fullCard();

    // Copying with no changes must not stamp a new updatedAt: the clock stands at 9000, and that
    // value would show up here. Callers that want a new time have to pass it.
    expectSameCard(card.copyWith({}), card);

    // A field left out of the changes means "keep", so an optional that is set cannot be emptied
    // this way. That is why deletedAt is expected to survive below.
    const FlashCard changed = card.copyWith({.front = "neu",
                                             .group = "Other",
                                             .reps = 8,
                                             .stability = 1.5,
                                             .state = 3,
                                             .nextReview = 111,
                                             .updatedAt = 222,
                                             .lastReview = 333,
                                             .synced = false});
    EXPECT_EQ(changed.id(), card.id());
    EXPECT_EQ(changed.front(), "neu");
    EXPECT_EQ(changed.back(), card.back());
    EXPECT_EQ(changed.group(), "Other");
    EXPECT_EQ(changed.reps(), 8);
    EXPECT_DOUBLE_EQ(changed.stability(), 1.5);
    EXPECT_DOUBLE_EQ(changed.difficulty(), card.difficulty());
    EXPECT_EQ(changed.state(), 3);
    EXPECT_EQ(changed.nextReview(), 111);
    EXPECT_EQ(changed.updatedAt(), 222);
    EXPECT_EQ(changed.lastReview(), 333);
    EXPECT_EQ(changed.createdAt(), card.createdAt());
    EXPECT_EQ(changed.deletedAt(), card.deletedAt()) << "a deleted card stays deleted";
    EXPECT_FALSE(changed.synced());
    EXPECT_EQ(card.front(), "die Katze") << "the original is unchanged";

    // The other direction: optionals that were empty can be filled in by a copy, and the id can be
    // replaced too.
    const FlashCard fresh({.front = "f", .back = "b", .groupId = "g", .createdAt = 1});
    const FlashCard owned = fresh.copyWith({.id = "x", .ownerId = "00000000", .deletedAt = 77});
    EXPECT_EQ(owned.id(), "x");
    EXPECT_EQ(owned.ownerId(), "00000000");
    EXPECT_EQ(owned.deletedAt(), 77);
    EXPECT_EQ(owned.createdAt(), 1);
}

TEST(FlashCardTest, CloudFormHasSeventeenKeysWithTheUserIdInPlaceOfTheOwner) {
    const FlashCard card = fullCard();
    // user_id comes from the argument, not from the card, whose owner is "12345". The synced flag
    // is not sent.
    const QVariantMap remote = card.toRemoteMap("4242");
    const QStringList expected{"id",          "user_id",   "front",       "back",         "group_id",
                               "reps",        "stability", "difficulty",  "elapsed_days", "scheduled_days",
                               "lapses",      "state",     "next_review", "created_at",   "updated_at",
                               "last_review", "deleted_at"};
    EXPECT_EQ(FlashCard::remoteKeys(), expected);
    QStringList sorted = expected;
    sorted.sort();
    EXPECT_EQ(QStringList(remote.keys()), sorted);
    EXPECT_EQ(remote.value("user_id"), "4242");
    EXPECT_EQ(remote.value("updated_at").toLongLong(), card.updatedAt());

    // The cloud gives the card back synced, in "Default", owned by "0" (user_id is not read).
    const FlashCard back = FlashCard::fromRemoteMap(throughJsonText(remote));
    EXPECT_EQ(back.ownerId(), "0");
    EXPECT_EQ(back.group(), "Default");
    EXPECT_TRUE(back.synced());
    // The expected card is the original with just the three fields changed that the cloud form
    // does not carry over, so a loss in any other field fails here.
    expectSameCard(back, card.copyWith({.ownerId = "0", .group = "Default", .synced = true}));

    const FlashCard live(
        {.front = "f", .back = "b", .groupId = "g", .nextReview = 1, .createdAt = 2, .updatedAt = 3});
    // Goes through JSON text so that the cloud reader meets nulls as parsed JSON delivers them,
    // and must turn them back into empty optionals.
    const QVariantMap liveRemote = throughJsonText(live.toRemoteMap("1"));
    EXPECT_TRUE(liveRemote.value("last_review").isNull());
    EXPECT_TRUE(liveRemote.value("deleted_at").isNull());
    const FlashCard liveBack = FlashCard::fromRemoteMap(liveRemote);
    EXPECT_EQ(liveBack.lastReview(), std::nullopt);
    EXPECT_EQ(liveBack.deletedAt(), std::nullopt);
}

TEST(FlashCardTest, CloudReaderAcceptsAnyNumberAndIsoTimes) {
    FixedClock clock(777);
    // The instant both ISO texts below stand for. The first has microseconds, of which .123456 is
    // cut to .123; the second has a space in place of the T and an offset, where 12:20:30 at
    // +02:00 is 10:20:30 UTC.
    const qint64 march5 = QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30, 123), Qt::UTC).toMSecsSinceEpoch();
    const FlashCard card = FlashCard::fromRemoteMap({
        {"id", "remote-id"},
        {"user_id", "99"},
        {"front", "f"},
        {"reps", 3.9},
        {"elapsed_days", -2.7},
        {"scheduled_days", qint64(5)},
        {"lapses", 1.0f},
        {"state", 2u},
        {"stability", 2},
        {"next_review", "2024-03-05T10:20:30.123456Z"},
        {"created_at", "2024-03-05 12:20:30.123+02:00"},
        {"updated_at", qint64(1234)},
        {"last_review", "not a date"},
        {"deleted_at", QVariant::fromValue(nullptr)},
    });
    EXPECT_EQ(card.id(), "remote-id");
    EXPECT_EQ(card.ownerId(), "0");
    EXPECT_EQ(card.back(), "");
    EXPECT_EQ(card.groupId(), kDefaultGroupId);
    // Fractions are cut toward zero, as the negative case shows: -2.7 becomes -2, where flooring
    // would give -3. The row reader refuses such values.
    EXPECT_EQ(card.reps(), 3);
    EXPECT_EQ(card.elapsedDays(), -2);
    EXPECT_EQ(card.scheduledDays(), 5);
    EXPECT_EQ(card.lapses(), 1);
    EXPECT_EQ(card.state(), 2);
    EXPECT_DOUBLE_EQ(card.stability(), 2.0);
    EXPECT_DOUBLE_EQ(card.difficulty(), 2.5);
    EXPECT_EQ(card.nextReview(), march5);
    EXPECT_EQ(card.createdAt(), march5);
    // An integer is taken as milliseconds just as it stands, next to the two fields above that
    // came from text.
    EXPECT_EQ(card.updatedAt(), 1234);
    EXPECT_EQ(card.lastReview(), std::nullopt) << "an unparsable time counts as absent";
    EXPECT_EQ(card.deletedAt(), std::nullopt);
    // The map has no synced key; a card that comes from the cloud counts as synced by that fact
    // alone.
    EXPECT_TRUE(card.synced());
    EXPECT_EQ(card.group(), "Default");

    // Absent or unusable required times are now; a number with a fraction is no date.
    const FlashCard bare = FlashCard::fromRemoteMap(
        {{"next_review", "31.12.2024"}, {"created_at", 1.7e12}, {"owner_id", qint64(8)}, {"id", QVariant()}});
    EXPECT_EQ(bare.nextReview(), 777);
    // The double 1.7e12 is not taken as milliseconds, though the integer 1234 was above. As a
    // required time it then falls back to the clock, 777.
    EXPECT_EQ(bare.createdAt(), 777);
    EXPECT_EQ(bare.updatedAt(), 777);
    // An owner_id in the map is used, as text, and "0" stands in only when it is missing. user_id
    // "99" above had no such effect.
    EXPECT_EQ(bare.ownerId(), "8");
    EXPECT_EQ(bare.id().size(), 32);
}

TEST(FlashCardTest, CloudReaderRejectsNonNumbersAndOutOfRangeTimes) {
    const struct {
        const char* key;
        QVariant value;
    } typeCases[] = {
        {"reps", "3"},        {"state", true},       {"lapses", std::numeric_limits<double>::quiet_NaN()},
        {"stability", "1.5"}, {"difficulty", false},
    };
    // NaN has a number's type but no integer value, so it belongs with the type errors. The finite
    // 1e30 further down is a number that does not fit, hence RangeError.
    for (const auto& c : typeCases) {
        SCOPED_TRACE(c.key);
        EXPECT_THROW(FlashCard::fromRemoteMap({{c.key, c.value}}), TypeError);
    }
    // The same excess is treated differently by form: as a number it raises an error, as ISO text
    // it counts as absent.
    EXPECT_THROW(FlashCard::fromRemoteMap({{"next_review", kMaxMs + 1}}), RangeError);
    EXPECT_THROW(FlashCard::fromRemoteMap({{"reps", 1e30}}), RangeError);
    // An ISO text beyond the range of instants does not parse, so it counts as absent.
    EXPECT_EQ(FlashCard::fromRemoteMap({{"deleted_at", "+275760-09-13T00:00:00.001Z"}}).deletedAt(),
              std::nullopt);
    // The last second that still parses gives exactly kMaxMs, so text and number share one upper
    // limit.
    EXPECT_EQ(FlashCard::fromRemoteMap({{"deleted_at", "+275760-09-13T00:00:00Z"}}).deletedAt(), kMaxMs);
}

// Cards keep their sides in a compact form and share where they belong with other cards:
// whatever the mix, each card reads back its own texts, group and owner exactly.
TEST(FlashCardTest, EachCardKeepsItsOwnSidesGroupAndOwnerAmongManyOthers) {
    FixedClock clock(5);
    // A spread of text that a compact form could damage: empty, a lone space, umlauts, multi-byte
    // scripts with an emoji, a long run, control characters and an embedded NUL. The NUL text
    // passes its length of 3, because it would otherwise end after "a".
    const QList<QString> sides = {QString(),
                                  QStringLiteral(" "),
                                  QStringLiteral("die Katze"),
                                  QStringLiteral("日本語の勉強 🐈 naïve"),
                                  QString(2000, QChar(u'x')),
                                  QString::fromUtf16(u"a\0b", 3),
                                  QStringLiteral("line\nbreak\ttab")};
    // No owner, an empty owner, "0" and "00000000" are four different owners and must not be
    // merged when places are shared.
    const QList<std::optional<QString>> owners = {std::nullopt, QString(), QStringLiteral("0"),
                                                  QStringLiteral("00000000")};
    QList<FlashCard> cards;
    QList<std::tuple<QString, QString, QString, QString, std::optional<QString>>> expected;
    // More places than the table of recent ones holds, so that slots are taken over.
    for (int i = 0; i < 500; ++i) {
        // The appended number makes every front unique, so a card that returned another card's
        // front would be caught.
        const QString front = sides.at(i % sides.size()) + QString::number(i);
        const QString back = sides.at((i / 3) % sides.size());
        // The different cycle lengths keep any two of the 500 cards from agreeing in group id,
        // name and owner together. Cards 0 and 485, for example, both have "g0" and "Default", but
        // their owners are none and empty.
        const QString groupId = QStringLiteral("g%1").arg(i % 97);
        const QString group = i % 5 == 0 ? QStringLiteral("Default") : QStringLiteral("Group %1").arg(i % 89);
        const std::optional<QString> owner = owners.at(i % owners.size());
        cards.append(
            FlashCard({.ownerId = owner, .front = front, .back = back, .groupId = groupId, .group = group}));
        expected.append({front, back, groupId, group, owner});
    }
    // Reading starts only after the last card is made, so an early card whose slot was taken over
    // since then would show the wrong group or owner here.
    for (qsizetype i = 0; i < cards.size(); ++i) {
        const auto& [front, back, groupId, group, owner] = expected.at(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(cards.at(i).front(), front);
        EXPECT_EQ(cards.at(i).back(), back);
        EXPECT_EQ(cards.at(i).groupId(), groupId);
        EXPECT_EQ(cards.at(i).group(), group);
        EXPECT_EQ(cards.at(i).ownerId(), owner);
    }
    // Changing where a copy belongs leaves the original, and changing its sides leaves the
    // rest of the copy, as they were.
    const FlashCard moved = cards.at(7).copyWith({.groupId = QStringLiteral("other")});
    EXPECT_EQ(moved.groupId(), "other");
    // Only the group id was given, so the copy pairs a new id with the old name "Group 7" and the
    // old owner.
    EXPECT_EQ(moved.group(), cards.at(7).group());
    EXPECT_EQ(moved.ownerId(), cards.at(7).ownerId());
    EXPECT_EQ(cards.at(7).groupId(), std::get<2>(expected.at(7)));
    // Card 3 has a front of Japanese text with an emoji and a single space as its back. Replacing
    // the back with a text of another encoded length must leave that front intact.
    const FlashCard rewritten = cards.at(3).copyWith({.back = QStringLiteral("ü")});
    EXPECT_EQ(rewritten.back(), QStringLiteral("ü"));
    EXPECT_EQ(rewritten.front(), cards.at(3).front());
    EXPECT_EQ(rewritten.groupId(), cards.at(3).groupId());
}

// Cards made in turn across a few groups share one place per group and owner, whichever
// groups' hashes meet: a large import holds the group texts once, not once per card.
TEST(FlashCardTest, CardsOfAFewGroupsShareTheirPlaces) {
    // The fixed seed yields the same group ids on every run of the test, so a failing run number
    // can be reproduced.
    QRandomGenerator random(92);
    for (int run = 0; run < 50; ++run) {
        QList<QString> groupIds;
        for (int g = 0; g < 20; ++g) {
            // Run 0 uses the short ids "g0" to "g19". Later runs join two random 64-bit numbers,
            // each padded with zeros to 16 hex digits, into ids of 32 digits like the generated
            // ones.
            groupIds.append(
                run == 0 ? QStringLiteral("g%1").arg(g)
                         : QStringLiteral("%1").arg(random.generate64(), 16, 16, QLatin1Char('0')) +
                               QStringLiteral("%1").arg(random.generate64(), 16, 16, QLatin1Char('0')));
        }
        QList<FlashCard> cards;
        // groupId() returns a reference, so its address tells which stored text a card uses. Equal
        // addresses mean a shared place, and the set counts the different ones.
        QSet<const QString*> places;
        for (int i = 0; i < 2000; ++i) {
            cards.append(FlashCard({.ownerId = QStringLiteral("owner"),
                                    .front = "f",
                                    .back = "b",
                                    .groupId = groupIds.at(i % 20),
                                    .group = QStringLiteral("Group %1").arg(i % 20)}));
            places.insert(&cards.last().groupId());
        }
        // With one name and one owner per group, 20 places would be ideal. The limit leaves room
        // for four extra, while a copy per card would give 2000.
        EXPECT_LE(places.size(), 24) << "run " << run;
    }
}

// Both sides share one buffer: each must come back as it was encoded on its own, also when
// one is empty, ends in half a surrogate pair, or is replaced while the other stays.
TEST(FlashCardTest, SidesInOneBufferComeBackApart) {
    FixedClock clock(5);
    // The expected text is the side after its own trip through UTF-8, not the original, because
    // half a surrogate pair has no UTF-8 form and comes back as a replacement.
    const auto alone = [](const QString& side) { return QString::fromUtf8(side.toUtf8()); };
    // Put together, these two halves are the cat emoji. If the sides were joined before encoding,
    // the end of one and the start of the other would fuse into a single character and the border
    // between them would be lost.
    const QString highHalf(QChar(0xD83D));
    const QString lowHalf(QChar(0xDC08));
    const struct {
        QString front;
        QString back;
    } cases[] = {
        {QString(), QString()},
        {QStringLiteral("front"), QString()},
        {QString(), QStringLiteral("back")},
        {QStringLiteral("naïve 🐈"), QStringLiteral("日本語")},
        {QStringLiteral("a") + highHalf, lowHalf + QStringLiteral("b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.front.toStdString() + "|" + c.back.toStdString());
        const FlashCard card({.front = c.front, .back = c.back, .groupId = kDefaultGroupId});
        EXPECT_EQ(card.front(), alone(c.front));
        EXPECT_EQ(card.back(), alone(c.back));
        // The new front usually has another length, so the border in the buffer moves, and the
        // back must still be found whole behind it.
        const FlashCard newFront = card.copyWith({.front = QStringLiteral("x")});
        EXPECT_EQ(newFront.front(), QStringLiteral("x"));
        EXPECT_EQ(newFront.back(), alone(c.back));
        // An empty string is a given value and clears the side, unlike a field left out, which
        // keeps it.
        const FlashCard newBack = card.copyWith({.back = QString()});
        EXPECT_EQ(newBack.front(), alone(c.front));
        EXPECT_TRUE(newBack.back().isEmpty());
        // This constructor takes the sides as ready UTF-8 bytes. They must win over the empty
        // front and back in the fields and read back just like sides given as strings.
        const FlashCard fromBytes({.front = QString(), .back = QString(), .groupId = kDefaultGroupId},
                                  c.front.toUtf8(), c.back.toUtf8());
        EXPECT_EQ(fromBytes.front(), alone(c.front));
        EXPECT_EQ(fromBytes.back(), alone(c.back));
    }
}
