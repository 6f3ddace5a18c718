/*
 * Runs the text service's import, conflict, move and id lookup steps against a card store and
 * checks both the returned counts and the stored cards. A test seeds live cards, scripts the
 * user's answer with a recording callback, runs one operation and then reads the store back. CSV
 * rows go through a helper that strings the service's row steps together in the order they depend
 * on: keys, known content, duplicates, question, decision per row, one bulk write. Counters that
 * seeding would disturb are reset after the seeding and before the operation under test.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "exchange/text_service.h"
#include "exchange/text_service_access.h"
#include "models/review_log.h"
#include "services/card_store_fixture.h"

namespace {

using test_support::await;
using DB = DatabaseService;
using S = ImportConflictStrategy;

// A coroutine of its own, so the answer lives in this coroutine's frame. The callback that calls
// it can return at once and need not stay alive until the task is awaited.
QCoro::Task<std::optional<ImportConflictResult>> answerWith(std::optional<ImportConflictResult> answer) {
    co_return answer;
}

// A conflict callback that records what it was asked and gives a fixed answer.
struct Asker {
    // Without an argument the answer is empty, which the service takes as a refusal, not as a
    // default strategy.
    explicit Asker(std::optional<ImportConflictResult> given = std::nullopt) : answer(std::move(given)) {}

    std::optional<ImportConflictResult> answer;
    QList<qsizetype> counts;
    QStringList locales;

    OnConflictCheck callback() {
        // Captures this, so the Asker must outlive the callback and must not be copied or moved in
        // between. The answer is read when the question is asked, so a test may change it between
        // operations.
        return [this](qsizetype count, AppLocalizations l10n) {
            counts.append(count);
            locales.append(l10n.localeName());
            return answerWith(answer);
        };
    }
};

// A row of a cards CSV as the later pipeline hands it to the row rules.
struct Row {
    QString id;
    QString front;
    QString group;
    // Differs from the back that seed() stores, so a test can tell an overwritten card from an
    // untouched one.
    QString back = QStringLiteral("back");
};

class TextServiceTest : public CardStoreTest {
public:
    // Creates the group when it is missing, so a call made only to look up an id also changes the
    // store. Use DB::getGroupUuid to check that a group does not exist.
    QString group(const QString& name) { return await(DB::getOrCreateGroupByName(name)); }

    // The id comes first, then the front; swapping them still compiles, as both are strings.
    void seed(const QString& id, const QString& front, const QString& groupName) {
        await(DB::addCard(makeCard(front, "old back", group(groupName), id)));
    }

    // Also finds cards that are marked deleted, which lets the move tests read deletedAt() of a
    // replaced twin. An empty result means that no card has this id.
    std::optional<FlashCard> card(const QString& id) { return await(DB::getCard(id)); }
    qsizetype liveCards() { return await(DB::getAllCards()).size(); }

    // Sorted by character code, so capitals come before small letters: "Sleep", "Walk", "eat".
    // Expected lists must be written in that order.
    QStringList frontsIn(const QString& groupName) {
        QStringList fronts;
        for (const FlashCard& c : DB::getCardsByGroup(groupName)) fronts.append(c.front());
        fronts.sort();
        return fronts;
    }

    // The row rules over a whole file at once, the way the import pipeline applies them.
    ImportSummary importRows(const QList<Row>& rows, OnConflictCheck onConflictCheck) {
        QList<CsvRowKey> keys;
        QSet<QString> groupIds;
        for (const Row& row : rows) {
            const QString id = group(row.group);
            // The id and front are trimmed before they are compared, while the group name is used
            // as written. The group id comes from group(), so the groups exist even when the user
            // then refuses.
            keys.append({TextService::trimText(row.id), TextService::trimText(row.front), row.group, id});
            groupIds.insert(id);
        }
        // Read once, before anything is stored. Rows are therefore matched against cards that were
        // there before the import and not against each other, so two equal new rows are both
        // added.
        const ContentKeys content = await(TextService::contentKeysOf(groupIds));
        const ConflictMap duplicates = await(TextService::findDuplicateRows(keys));
        const auto answer = await(TextService::askStrategy(duplicates.size(), std::move(onConflictCheck)));
        // A refusal ends the import before any card is written and reports the whole file as
        // skipped, including rows that had no conflict.
        if (!answer) return {.skipped = rows.size()};
        // Shared by the whole loop so that the copies of one run land in the same copy group. A
        // new run starts with an empty one and so gets a group of its own.
        CopyGroups copyGroups;
        ImportSummary summary;
        QList<FlashCard> cards;
        for (qsizetype i = 0; i < keys.size(); ++i) {
            // The position i links the row to its entry in the duplicates, so keys must keep the
            // order of the file.
            const CsvRowOutcome out =
                await(TextService::decideCsvRow(keys.at(i), i, *answer, duplicates, content, copyGroups));
            summary = summary + countOne(out.count);
            // Skipped rows have nothing to store. For the others the card and group ids come from
            // the decision, not from the row: a replaced card keeps its stored id, and a copy gets
            // a new id and the copy group.
            if (out.stored)
                cards.append(FlashCard({.id = out.cardId,
                                        .front = keys.at(i).front,
                                        .back = rows.at(i).back,
                                        .groupId = out.groupId}));
        }
        // Replacing reuses the id of a stored card, so that write has to overwrite on an id clash.
        // Under the other strategies a clash must leave the stored card alone.
        await(DB::addCardsBulk(
            cards, answer->strategy == S::replace ? ConflictAlgorithm::replace : ConflictAlgorithm::ignore));
        return summary;
    }
};

TEST_F(TextServiceTest, SummaryAddsUpAndStrategiesHaveTheirTextForm) {
    const ImportSummary a{1, 2, 3, 4, 5, {QStringLiteral("a")}};
    EXPECT_EQ((a + ImportSummary{10, 20, 30, 40, 50, {QStringLiteral("b")}}),
              (ImportSummary{11, 22, 33, 44, 55, {QStringLiteral("a"), QStringLiteral("b")}}));
    // Only the named fields change, and an explicit zero counts as a value: logsImported goes from
    // 5 to 0 and does not stay at 5.
    EXPECT_EQ((a.copyWith({.copied = 9, .logsImported = 0})),
              (ImportSummary{1, 2, 3, 9, 0, {QStringLiteral("a")}}));
    EXPECT_EQ(ImportSummary{}, (ImportSummary{0, 0, 0, 0, 0, {}}));
    EXPECT_EQ(importConflictStrategyText(S::skip), "ImportConflictStrategy.skip");
    EXPECT_EQ(importConflictStrategyText(S::replace), "ImportConflictStrategy.replace");
    EXPECT_EQ(importConflictStrategyText(S::copy), "ImportConflictStrategy.copy");
    // Without a suffix in the answer the copy group's ending falls back to "_copy".
    EXPECT_EQ((ImportConflictResult{S::copy}).suffix(), "_copy");
    EXPECT_EQ((ImportConflictResult{S::copy, QString("_kopie")}).suffix(), "_kopie");
}

TEST_F(TextServiceTest, AskingStepsAndTheCatalogueHandedOver) {
    struct Case {
        const char* name;
        qsizetype duplicates;
        bool withCallback;
        std::optional<ImportConflictResult> answer;
        std::optional<S> expected;  // nothing: the user refused
        int asked;
    };
    // The first case offers skip but expects replace: with no duplicates the callback is not
    // consulted, and the strategy falls back to replace just as it does when there is no callback.
    const Case cases[] = {
        {"no duplicate", 0, true, ImportConflictResult{S::skip}, S::replace, 0},
        {"no callback", 4, false, std::nullopt, S::replace, 0},
        {"answered", 4, true, ImportConflictResult{S::copy}, S::copy, 1},
        {"refused", 4, true, std::nullopt, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Asker asker{c.answer};
        const auto result =
            await(TextService::askStrategy(c.duplicates, c.withCallback ? asker.callback() : nullptr));
        EXPECT_EQ(result.has_value(), c.expected.has_value());
        if (result && c.expected) EXPECT_EQ(result->strategy, *c.expected);
        // Fatal on purpose, since first() below must not run on an empty list.
        ASSERT_EQ(asker.counts.size(), c.asked);
        if (c.asked) EXPECT_EQ(asker.counts.first(), c.duplicates);
        if (c.asked) EXPECT_EQ(asker.locales.first(), "en");  // English when none is given
    }
    Asker asker{ImportConflictResult{S::skip}};
    await(TextService::askStrategy(1, asker.callback(), AppLocalizations::delegate.load(AppLocale("de"))));
    EXPECT_EQ(asker.locales, QStringList{"de"});
}

TEST_F(TextServiceTest, TrimmingCoversUnicodeBlanksAndTheByteOrderMark) {
    // Blanks and byte order marks are mixed at both ends, so trimming must go on until neither is
    // left; removing one mark and then the blanks would not be enough.
    EXPECT_EQ(TextService::trimText(QString::fromUtf8("\xEF\xBB\xBF \u3000Hello\u00A0\t\xEF\xBB\xBF")),
              "Hello");
    // Lowercasing reaches beyond ASCII: U+00C4 becomes U+00E4.
    EXPECT_EQ(TextService::frontKey(QString::fromUtf8(" \xC3\x84PFEL ")), QString::fromUtf8("\xC3\xA4pfel"));
    // The key joins the group id to the trimmed, lowercased front, so equal fronts in different
    // groups do not match.
    EXPECT_EQ(TextService::contentKey("g", " Run "), "g:run");
}

class RowsWithIds : public TextServiceTest, public ::testing::WithParamInterface<S> {};

TEST_P(RowsWithIds, ThreeLiveIdsAreAskedOnceAndTreatedByTheAnswer) {
    seed("live1", "run", "Verbs");
    seed("live2", "eat", "Verbs");
    seed("live3", "sing", "Verbs");
    // The three live ids carry fronts that differ from the stored ones ("Run!" against "run"), so
    // only the id can match them. The blanks around live2 check that ids are trimmed first.
    const QList<Row> rows = {{"live1", "Run!", "Verbs"},
                             {"fresh1", "Walk", "Verbs"},
                             {" live2 ", "Eat!", "Verbs"},
                             {"fresh2", "Sleep", "Verbs"},
                             {"live3", "Sing!", "Verbs"}};
    Asker asker{ImportConflictResult{GetParam()}};
    const ImportSummary summary = importRows(rows, asker.callback());
    // One question for the whole file, carrying the number of duplicate rows, not one question per
    // row.
    EXPECT_EQ(asker.counts, QList<qsizetype>{3});

    switch (GetParam()) {
        case S::skip:
            EXPECT_EQ(summary, (ImportSummary{.added = 2, .skipped = 3}));
            EXPECT_EQ(card("live1")->front(), "run");
            EXPECT_EQ(card("fresh1")->front(), "Walk");
            EXPECT_EQ(card("fresh2")->front(), "Sleep");
            break;
        case S::replace:
            EXPECT_EQ(summary, (ImportSummary{.added = 2, .updated = 3}));
            EXPECT_EQ(card("live2")->front(), "Eat!");
            EXPECT_EQ(card("live2")->back(), "back");
            EXPECT_EQ(card("fresh1")->front(), "Walk");
            // Three seeded cards plus the two fresh ones; replacing adds no card.
            EXPECT_EQ(liveCards(), 5);
            break;
        case S::copy: {
            EXPECT_EQ(summary, (ImportSummary{.added = 2, .copied = 3}));
            EXPECT_EQ(frontsIn("Verbs_copy"), (QStringList{"Eat!", "Run!", "Sing!"}));
            // The originals stay as they were, and the two fresh rows go to the group they name,
            // not to the copy group.
            EXPECT_EQ(frontsIn("Verbs"), (QStringList{"Sleep", "Walk", "eat", "run", "sing"}));
            // Every stored row got a new id, duplicates and others alike.
            EXPECT_FALSE(card("fresh1"));
            EXPECT_FALSE(card("fresh2"));
            for (const FlashCard& c : DB::getCardsByGroup("Verbs_copy"))
                EXPECT_FALSE(c.id().startsWith("live"));
            EXPECT_EQ(card("live1")->front(), "run");
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, RowsWithIds, ::testing::Values(S::skip, S::replace, S::copy),
                         [](const auto& info) {
                             // Keeps the part after the dot, as in "skip", because GoogleTest does
                             // not accept a dot in a parameter name.
                             return importConflictStrategyText(info.param).section('.', 1).toStdString();
                         });

TEST_F(TextServiceTest, UnderSkipARowWithANewIdButAKnownFrontIsSkipped) {
    seed("live1", "run", "Verbs");
    seed("live2", "eat", "Verbs");
    Asker asker{ImportConflictResult{S::skip}};
    // The first row matches by id and makes the service ask, with a count of 1. The second has an
    // unknown id, so it is not counted, but its front gives the key of live2 and skip drops it
    // too.
    const ImportSummary summary =
        importRows({{"live1", "x", "Verbs"}, {"brand-new", "  EAT", "Verbs"}}, asker.callback());
    EXPECT_EQ(asker.counts, QList<qsizetype>{1});
    EXPECT_EQ(summary, (ImportSummary{.skipped = 2}));
    EXPECT_FALSE(card("brand-new"));
}

TEST_F(TextServiceTest, WithoutIdsRowsMatchByGroupAndFront) {
    seed("hello", "Hello", "Verbs");
    group("Nouns");
    Asker asker{ImportConflictResult{S::skip}};
    // "hello " matches the seeded card in Verbs, while the same word in Nouns has no twin there.
    // The two "Brand" rows are both added, because neither was stored when the known content was
    // read. That makes three added and one skipped.
    const ImportSummary summary = importRows(
        {{"", "hello ", "Verbs"}, {"", "Hello", "Nouns"}, {"", "Brand", "Verbs"}, {"", "Brand", "Verbs"}},
        asker.callback());
    EXPECT_EQ(asker.counts, QList<qsizetype>{1});
    EXPECT_EQ(summary, (ImportSummary{.added = 3, .skipped = 1}));
    EXPECT_EQ(frontsIn("Nouns"), QStringList{"Hello"});
    EXPECT_EQ(frontsIn("Verbs"), (QStringList{"Brand", "Brand", "Hello"}));
}

TEST_F(TextServiceTest, WithoutACallbackOrADuplicateRowsOverwriteTheirTwins) {
    seed("live1", "run", "Verbs");
    seed("live2", "eat", "Verbs");
    // A duplicate by id and a front match: neither asks without a callback.
    EXPECT_EQ(importRows({{"live1", "Run!", "Verbs"}, {"n1", "EAT", "Verbs"}}, nullptr),
              (ImportSummary{.updated = 2}));
    EXPECT_EQ(card("live1")->front(), "Run!");
    EXPECT_EQ(card("live2")->front(), "EAT");
    EXPECT_FALSE(card("n1"));  // the row's own id is not used

    // No duplicate row: nothing is asked, and a front match still overwrites.
    Asker asker{std::nullopt};
    // Depends on the import above, which left live1 with the front "Run!". The id n2 is unknown,
    // so there is no duplicate to ask about, and the asker's refusal does not come into play.
    EXPECT_EQ(importRows({{"n2", "run!", "Verbs"}}, asker.callback()), (ImportSummary{.updated = 1}));
    EXPECT_TRUE(asker.counts.isEmpty());
    EXPECT_EQ(card("live1")->front(), "run!");
    EXPECT_EQ(liveCards(), 2);
}

TEST_F(TextServiceTest, CopyRunsGetTheirOwnGroupEach) {
    seed("a", "run", "Verbs");
    seed("b", "eat", "Verbs");
    const QList<Row> rows = {{"a", "run", "Verbs"}, {"b", "eat", "Verbs"}};
    Asker asker{ImportConflictResult{S::copy}};
    EXPECT_EQ(importRows(rows, asker.callback()).copied, 2);
    // "Verbs_copy" now exists from the first run, so this run moves on to the numbered name
    // instead of adding to it.
    EXPECT_EQ(importRows(rows, asker.callback()).copied, 2);
    EXPECT_EQ(frontsIn("Verbs_copy"), (QStringList{"eat", "run"}));
    EXPECT_EQ(frontsIn("Verbs_copy 1"), (QStringList{"eat", "run"}));
    // Looks the name up without creating it, which group() would do.
    EXPECT_FALSE(DB::getGroupUuid("Verbs_copy 2"));
}

TEST_F(TextServiceTest, RefusalStoresNothingOnEveryPath) {
    seed("live1", "run", "Verbs");
    const QString target = group("Target");
    // Shares its front with live1, so moving live1 to Target meets a twin and has to ask.
    seed("twin", "run", "Target");
    // From here on the counters show only what the refused operations do.
    resetCounts();
    Asker asker{std::nullopt};

    EXPECT_EQ(importRows({{"live1", "x", "Verbs"}, {"n1", "y", "Verbs"}}, asker.callback()),
              (ImportSummary{.skipped = 2}));
    // Only "RUN" has a twin, yet a refusal skips "new" as well, giving two skipped.
    const QList<FlashCard> list = {makeCard("RUN", "b", group("Verbs")),
                                   makeCard("new", "b", group("Verbs"))};
    EXPECT_EQ(await(TextServiceTestAccess::resolveAndExecuteConflicts(
                  list, await(TextServiceTestAccess::buildContentConflictMap(list)), asker.callback())),
              (ImportSummary{.skipped = 2}));
    // A refused single card gives an empty summary, unlike the list and CSV paths, which count
    // their cards as skipped.
    EXPECT_EQ(await(TextService::importSingleCard("run", "b", "Verbs", group("Verbs"), asker.callback())),
              ImportSummary{});
    EXPECT_EQ(await(TextService::moveCardsWithConflictHandling({"live1"}, asker.callback(), "Target")), 0);

    EXPECT_EQ(asker.counts, (QList<qsizetype>{1, 1, 1, 1}));  // once per operation
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(liveCards(), 2);
    EXPECT_EQ(card("live1")->groupId(), group("Verbs"));
    EXPECT_FALSE(card("twin")->deletedAt());
}

class CardList : public TextServiceTest, public ::testing::WithParamInterface<S> {};

TEST_P(CardList, CountsPerStrategyInOneBulkWrite) {
    seed("run", "run", "Verbs");
    seed("cat", "Cat", "Nouns");
    // The first and third cards match the seeded ones once trimmed and lowercased; "fly" is new.
    // Their own ids i1 and i3 match nothing, so the conflicts come from group and front alone.
    const QList<FlashCard> list = {
        FlashCard({.id = "i1", .front = " RUN", .back = "new", .groupId = group("Verbs"), .group = "Verbs"}),
        FlashCard({.id = "i2", .front = "fly", .back = "new", .groupId = group("Verbs"), .group = "Verbs"}),
        FlashCard({.id = "i3", .front = "cat", .back = "new", .groupId = group("Nouns"), .group = "Nouns"}),
    };
    const ConflictMap conflicts = await(TextServiceTestAccess::buildContentConflictMap(list));
    // Maps the position in the list to the id of the live twin. Position 1 is absent because "fly"
    // has none.
    EXPECT_EQ(conflicts, (ConflictMap{{0, "run"}, {2, "cat"}}));
    resetCounts();
    Asker asker{ImportConflictResult{GetParam()}};
    const ImportSummary summary =
        await(TextServiceTestAccess::resolveAndExecuteConflicts(list, conflicts, asker.callback()));
    EXPECT_EQ(asker.counts, QList<qsizetype>{2});
    EXPECT_EQ(cardsRaised(), 1);  // one bulk write
    // A card without a conflict keeps its own id under all three strategies, copy included,
    // whereas a CSV row gets a new id under copy.
    EXPECT_EQ(card("i2")->front(), "fly");
    switch (GetParam()) {
        case S::skip:
            EXPECT_EQ(summary, (ImportSummary{.added = 1, .skipped = 2}));
            EXPECT_EQ(card("run")->back(), "old back");
            break;
        case S::replace:
            EXPECT_EQ(summary, (ImportSummary{.added = 1, .updated = 2}));
            // The imported content is stored under the twin's id, with the front trimmed from "
            // RUN"; i1 itself does not come into being.
            EXPECT_EQ(card("run")->front(), "RUN");
            EXPECT_EQ(card("cat")->back(), "new");
            EXPECT_FALSE(card("i1"));
            break;
        case S::copy:
            EXPECT_EQ(summary, (ImportSummary{.added = 1, .copied = 2}));
            // Each source group gets a copy group of its own.
            EXPECT_EQ(frontsIn("Verbs_copy"), QStringList{"RUN"});
            EXPECT_EQ(frontsIn("Nouns_copy"), QStringList{"cat"});
            EXPECT_FALSE(card("i1"));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, CardList, ::testing::Values(S::skip, S::replace, S::copy),
                         [](const auto& info) {
                             return importConflictStrategyText(info.param).section('.', 1).toStdString();
                         });

TEST_F(TextServiceTest, CardListEnsuresTheGroupsItCarriesInOrderOfFirstAppearance) {
    const QList<FlashCard> list = {
        FlashCard({.front = "a", .back = "b", .groupId = kDefaultGroupId, .group = "Zeta"}),
        FlashCard({.front = "c", .back = "d", .groupId = kDefaultGroupId, .group = "Alpha"}),
        FlashCard({.front = "e", .back = "f", .groupId = kDefaultGroupId, .group = "Zeta"}),
    };
    // The cards carry the default group id but name other groups, and the names are what counts
    // here. With an empty conflict map and no callback nothing is asked, and all three are added.
    EXPECT_EQ(await(TextServiceTestAccess::resolveAndExecuteConflicts(list, {})), (ImportSummary{.added = 3}));
    // Looks only at the last two names, as other groups may stand before them. The second "Zeta"
    // card must not add a second entry.
    EXPECT_EQ(DB::groupNamesInInsertionOrder().mid(DB::groupNamesInInsertionOrder().size() - 2),
              (QStringList{"Zeta", "Alpha"}));
}

TEST_F(TextServiceTest, SingleCardAsksOnceAndAppliesTheAnswer) {
    const QString verbs = group("Verbs");
    // Starts with learning progress that differs from a new card's values, so that the reset under
    // replace can be seen below.
    await(DB::addCard(FlashCard({.id = "q1",
                                 .front = "Q",
                                 .back = "old",
                                 .groupId = verbs,
                                 .reps = 5,
                                 .stability = 12,
                                 .difficulty = 7,
                                 .state = 2,
                                 .createdAt = now - 86'400'000,
                                 .lastReview = now - 1000})));
    await(DB::addReviewLog(ReviewLog({.cardId = "q1",
                                      .rating = 2,
                                      .reviewedAt = now - 1000,
                                      .intervalBefore = 0,
                                      .intervalAfter = 1,
                                      .duration = 3,
                                      .isNewCard = true})));
    // Holds a refusal for now: had the new front led to a question, the card would not have been
    // added.
    Asker asker;
    EXPECT_EQ(await(TextService::importSingleCard("new", "b", "Verbs", verbs, asker.callback())),
              (ImportSummary{.added = 1}));
    EXPECT_TRUE(asker.counts.isEmpty());

    asker.answer = ImportConflictResult{S::skip};
    // " q " and "Q" share a key after trimming and lowercasing.
    EXPECT_EQ(await(TextService::importSingleCard(" q ", "b", "Verbs", verbs, asker.callback())),
              (ImportSummary{.skipped = 1}));
    EXPECT_EQ(liveCards(), 2);

    asker.answer = ImportConflictResult{S::copy};
    EXPECT_EQ(await(TextService::importSingleCard(" q ", "b", "Verbs", verbs, asker.callback())),
              (ImportSummary{.copied = 1}));
    EXPECT_EQ(frontsIn("Verbs_copy"), QStringList{"q"});

    asker.answer = ImportConflictResult{S::replace};
    // Drops what the earlier imports raised, so the callback count below belongs to the replace
    // alone.
    resetCounts();
    EXPECT_EQ(await(TextService::importSingleCard(" q ", "new back", "Verbs", verbs, asker.callback())),
              (ImportSummary{.updated = 1}));
    // Three questions for four imports, because the first card had no twin.
    EXPECT_EQ(asker.counts, (QList<qsizetype>{1, 1, 1}));
    EXPECT_EQ(callbacks, 1);  // a stored card starts the sync debounce
    const FlashCard replaced = *card("q1");
    EXPECT_EQ(replaced.front(), "q");
    EXPECT_EQ(replaced.back(), "new back");
    // Replacing starts the card over as new: reps, state and stability go to 0, difficulty from 7
    // to 2.5, and the last review is cleared.
    EXPECT_EQ(replaced.reps(), 0);
    EXPECT_EQ(replaced.state(), 0);
    EXPECT_EQ(replaced.stability(), 0);
    EXPECT_EQ(replaced.difficulty(), 2.5);
    EXPECT_FALSE(replaced.lastReview());
    EXPECT_FALSE(replaced.synced());
    EXPECT_EQ(frontsIn("Verbs"), (QStringList{"new", "q"}));
    EXPECT_EQ(await(DB::getCardRecord(QString("q1"))).size(), 1);  // its review log stays
}

TEST_F(TextServiceTest, MoveAsksForTwinsAndDeletesThemOnlyAfterTheMove) {
    const QString verbs = group("Verbs");
    const QString target = group("Target");
    seed("twin", "apple", "Target");
    seed("m1", "Apple ", "Verbs");
    seed("m2", "kiwi", "Verbs");
    seed("m3", "plum", "Verbs");
    Asker asker{ImportConflictResult{S::skip}};
    // Only m1 has a twin ("Apple " against "apple"), so skip leaves it in Verbs and moves the
    // other two.
    EXPECT_EQ(
        await(TextService::moveCardsWithConflictHandling({"m1", "m2", "m3"}, asker.callback(), "Target")), 2);
    EXPECT_EQ(asker.counts, QList<qsizetype>{1});
    EXPECT_EQ(card("m1")->groupId(), verbs);
    EXPECT_EQ(card("m2")->groupId(), target);

    // Two of the cards are in the target already; neither counts as a twin of itself.
    asker.answer = ImportConflictResult{S::replace};
    // Needs the state left by the skip above. m2 and m3 stay where they are but still count as
    // moved, which makes three with m1.
    EXPECT_EQ(
        await(TextService::moveCardsWithConflictHandling({"m1", "m2", "m3"}, asker.callback(), "Target")), 3);
    EXPECT_EQ(asker.counts, (QList<qsizetype>{1, 1}));
    EXPECT_EQ(frontsIn("Target"), (QStringList{"Apple", "kiwi", "plum"}));
    // The twin is marked deleted and can still be read by its id.
    EXPECT_TRUE(card("twin")->deletedAt());

    // A move the store refuses deletes no twin.
    seed("twin2", "pear", "Target");
    seed("m4", "PEAR", "Verbs");
    onDb([](SqliteDatabase& db) {
        // Makes any change of a card's group fail inside the database, so the move breaks off
        // where the twin's deletion has yet to come. Being temporary, the trigger belongs to this
        // connection.
        db.exec(
            "CREATE TEMP TRIGGER refuse_move BEFORE UPDATE OF group_id ON cards "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    EXPECT_THROW(await(TextService::moveCardsWithConflictHandling({"m4"}, asker.callback(), "Target")),
                 SqliteError);
    // Deleting the twin before the move would lose it here while m4 had not taken its place.
    EXPECT_FALSE(card("twin2")->deletedAt());
    EXPECT_EQ(card("m4")->groupId(), verbs);
    EXPECT_EQ(await(TextService::moveCardsWithConflictHandling({}, asker.callback(), "Target")), 0);
}

// Thousands of moved cards are keyed away from the window: the same twins, asked about once,
// and the same cards left behind or replaced as for a few.
TEST_F(TextServiceTest, ALargeMoveFindsTheSameTwins) {
    const QString verbs = group("Verbs");
    const QString target = group("Target");
    QList<FlashCard> cards;
    QStringList ids;
    QStringList fromVerbs;
    for (int i = 0; i < 3000; ++i) {
        const QString id = QString("m%1").arg(i);
        ids.append(id);
        // m8 is in the target already: it is no twin, but meets twinA as m7 does.
        if (i == 8) {
            cards.append(makeCard("word 7 ", "b", target, id));
        } else {
            cards.append(makeCard(QString("word %1").arg(i), "b", verbs, id));
            fromVerbs.append(id);
        }
    }
    await(DB::addCardsBulk(cards));
    // twinA meets m7 and m8, and twinB meets m2999; "other" matches nothing and must survive both
    // strategies.
    seed("twinA", "WORD 7", "Target");
    seed("twinB", " word 2999", "Target");
    seed("other", "elsewhere", "Target");

    const struct {
        S strategy;
        qsizetype moved;
        QStringList behind;  // left in Verbs
        bool twinsDeleted;
    } cases[] = {
        {S::skip, 2997, {"m2999", "m7"}, false},
        {S::replace, 3000, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.strategy));
        // Brings back the cards that the previous case moved. m8 is not in this list, so it stays
        // in the target throughout.
        await(DB::moveCardsToGroupImpl(fromVerbs, verbs, 1));
        Asker asker{ImportConflictResult{c.strategy}};
        EXPECT_EQ(await(TextService::moveCardsWithConflictHandling(ids, asker.callback(), "Target")), c.moved);
        // Counts moved cards with a twin, not twins: twinA is met twice.
        EXPECT_EQ(asker.counts, QList<qsizetype>{3});
        QStringList behind;
        for (const FlashCard& left : DB::getCardsByGroup(verbs)) behind.append(left.id());
        // Sorted as text, which puts "m2999" before "m7".
        behind.sort();
        EXPECT_EQ(behind, c.behind);
        EXPECT_EQ(card("m8")->groupId(), target);
        EXPECT_EQ(bool(card("twinA")->deletedAt()), c.twinsDeleted);
        EXPECT_EQ(bool(card("twinB")->deletedAt()), c.twinsDeleted);
        EXPECT_FALSE(card("other")->deletedAt());
    }
}

TEST_F(TextServiceTest, ExistingIdsAreFoundAcrossStatementsWithinTheParameterLimit) {
    QList<FlashCard> cards;
    for (int i = 0; i < 400; ++i)
        cards.append(makeCard(QString("f%1").arg(i), "b", kDefaultGroupId, QString("c%1").arg(i)));
    await(DB::addCardsBulk(cards));
    QStringList deleted;
    for (int i = 300; i < 400; ++i) deleted.append(QString("c%1").arg(i));
    await(DB::deleteCards(deleted));
    // Set only after the seeding and deleting, which thus run under the usual limit. With 100
    // parameters per statement, one statement with a parameter for each of the 1000 ids would
    // fail.
    onDb([](SqliteDatabase& db) { sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 100); });

    QStringList asked;
    // Covers live ids (c0 to c299), deleted ones (c300 to c399) and ones that were never stored
    // (c400 and up); only the first kind may come back.
    for (int i = 0; i < 1000; ++i) asked.append(QString("c%1").arg(i));
    const QSet<QString> live = await(TextService::checkExistingCards(asked));
    QSet<QString> expected;
    for (int i = 0; i < 300; ++i) expected.insert(QString("c%1").arg(i));
    EXPECT_EQ(live, expected);
    // Ids are bound, never spliced into the statement.
    EXPECT_EQ(await(TextService::checkExistingCards({"c1') OR 1=1 --", "c2"})), QSet<QString>{"c2"});
}

}  // namespace
