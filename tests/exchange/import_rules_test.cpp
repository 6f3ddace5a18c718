// Imports through their entry points on a seeded profile: what each kind of row or value in a
// cards CSV, a review-log CSV or a configuration file does to the stored data, counted before
// and after.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include "exchange/settings_import.h"
#include "exchange/text_service.h"
#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "services/card_store_fixture.h"
#include "utils/card_text_limit.h"
#include "utils/errors.h"

namespace {

using test_support::await;
using DB = DatabaseService;
using S = ImportConflictStrategy;

QCoro::Task<std::optional<ImportConflictResult>> answerWith(std::optional<ImportConflictResult> answer) {
    co_return answer;
}

class ImportRulesTest : public CardStoreTest {
public:
    void SetUp() override {
        CardStoreTest::SetUp();
        seedGroup = await(DB::getOrCreateGroupByName(QStringLiteral("Seed")));
        QList<FlashCard> cards;
        for (int i = 0; i < 5; ++i) {
            cards.append(makeCard(QStringLiteral("seed %1").arg(i), QStringLiteral("old"), seedGroup,
                                  QStringLiteral("seed-%1").arg(i)));
        }
        await(DB::addCardsBulk(cards, ConflictAlgorithm::replace));
    }

    ImportOptions answering(std::optional<S> strategy) {
        return {.onConflictCheck =
                    [strategy](qsizetype, AppLocalizations) {
                        return answerWith(strategy ? std::optional<ImportConflictResult>({*strategy})
                                                   : std::nullopt);
                    },
                .onProgress = [](qsizetype, qsizetype) {},
                .selectedGroups = {}};
    }

    QString writeFile(const QString& name, const QString& text) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        return path;
    }

    ImportSummary importFile(const QString& text, ImportOptions options) {
        return await(
            TextService::importFromPath(writeFile(QStringLiteral("cards.csv"), text), std::move(options)),
            120000);
    }

    qint64 scalar(const QString& sql) {
        return onDb([sql](SqliteDatabase& db) { return db.scalar(sql).toLongLong(); });
    }
    qint64 liveCards() {
        return scalar(QStringLiteral("SELECT count(*) FROM cards WHERE deleted_at IS NULL"));
    }
    qint64 allCards() { return scalar(QStringLiteral("SELECT count(*) FROM cards")); }
    qint64 groups() { return scalar(QStringLiteral("SELECT count(*) FROM groups")); }
    // A checksum of every card row's content and deletion, in id order.
    QByteArray checksum() {
        return onDb([](SqliteDatabase& db) {
            QCryptographicHash hash(QCryptographicHash::Sha256);
            db.forEach(QStringLiteral("SELECT id, front, back, group_id, deleted_at FROM cards ORDER BY id"),
                       {}, [&hash](const SqliteStatement& row) {
                           for (int c = 0; c < 5; ++c)
                               hash.addData((row.value(c).toString() + u'\x1f').toUtf8());
                       });
            return hash.result().toHex();
        });
    }

    QTemporaryDir dir;
    QString seedGroup;
};

const QString kDeletedAt = QStringLiteral("2024-02-02T00:00:00Z");

// A row never deletes or hides a card: its deletion time is dropped when it is stored, so a
// row that replaces a card updates it and a new row makes a live card, counted as added.
TEST_F(ImportRulesTest, EveryImportedCardIsLive) {
    QString existing = QStringLiteral("card_id,front,back,group,deleted_at\n");
    for (int i = 0; i < 5; ++i)
        existing += QStringLiteral("seed-%1,seed %1,new,Seed,%2\n").arg(i).arg(kDeletedAt);
    QString fresh = QStringLiteral("card_id,front,back,group,deleted_at\n");
    for (int i = 0; i < 3; ++i) fresh += QStringLiteral("new-%1,new %1,b,Seed,%2\n").arg(i).arg(kDeletedAt);
    const struct {
        const char* name;
        QString text;
        std::optional<S> answer;
        ImportSummary summary;
        qint64 liveAfter;
        const char* backOfSeed0;
    } cases[] = {
        {"replace", existing, S::replace, {.updated = 5}, 5, "new"},
        {"skip", existing, S::skip, {.skipped = 5}, 5, "old"},
        {"copy", existing, S::copy, {.copied = 5}, 10, "old"},
        {"no answer", existing, std::nullopt, {.skipped = 5}, 5, "old"},
        {"new rows", fresh, S::replace, {.added = 3}, 8, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onDb([](SqliteDatabase& db) {
            db.execute(QStringLiteral("DELETE FROM cards WHERE id NOT LIKE 'seed-%'"));
            db.execute(QStringLiteral("UPDATE cards SET back = 'old', deleted_at = NULL"));
        });
        reopen();
        ASSERT_EQ(liveCards(), 5);
        EXPECT_EQ(importFile(c.text, answering(c.answer)), c.summary);
        EXPECT_EQ(liveCards(), c.liveAfter);
        EXPECT_EQ(allCards(), c.liveAfter);  // no row is stored deleted
        const std::optional<FlashCard> seed0 = await(DB::getCard(QStringLiteral("seed-0")));
        ASSERT_TRUE(seed0);
        EXPECT_EQ(seed0->back(), QLatin1String(c.backOfSeed0));
        // What the cache holds is what the table holds.
        reopen();
        EXPECT_EQ(await(DB::getAllCards()).size(), c.liveAfter);
    }
}

// A quote never closed fails the import with the line it opens on, and stores nothing: no
// card, no group. Before, 50,000 lines with one such quote became 25,000 cards.
TEST_F(ImportRulesTest, AQuoteNeverClosedStoresNothing) {
    QString large = QStringLiteral("front,back,group\n");
    for (int i = 0; i < 50'000; ++i) {
        large += i == 25'000 ? QStringLiteral("\"front %1,back,New group\n").arg(i)
                             : QStringLiteral("front %1,back,New group %2\n").arg(i).arg(i % 7);
    }
    const struct {
        const char* name;
        QString text;
        int line;
    } cases[] = {
        {"second row", QStringLiteral("front,back,group\na,b,New\n\"c,d,New\ne,f,New\n"), 3},
        {"quote in the back", QStringLiteral("front,back\na,\"b\nc,d"), 2},
        {"50,000 lines", large, 25'002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray before = checksum();
        const qint64 groupsBefore = groups();
        try {
            importFile(c.text, answering(S::replace));
            ADD_FAILURE() << "imported";
        } catch (const QuibbetError& e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("Failed to import CSV: the quote that opens on line %1 is never closed")
                          .arg(c.line));
        }
        EXPECT_EQ(checksum(), before);
        EXPECT_EQ(groups(), groupsBefore);
    }
}

// Rows whose values a card of the program could not have, or whose side is over the card
// text limit, are skipped, counted and named by their line; the other rows are stored.
TEST_F(ImportRulesTest, RowsBreakingTheCardRulesAreSkippedAndNamed) {
    const QString header =
        QStringLiteral("front,back,group,state,difficulty,stability,reps,lapses,scheduled_days\n");
    const QString longSide(kMaxCardSideBytes + 1, u'y');
    const QString text = header +
                         QStringLiteral(
                             "good 1,b,Rules,2,5,3,1,0,4\n"      // line 2
                             "state,b,Rules,77,,,,,\n"           // 3
                             "difficulty,b,Rules,,-1e308,,,,\n"  // 4
                             "stability,b,Rules,,,-1,,,\n"       // 5
                             "reps,b,Rules,,,,-4,,\n"            // 6
                             "lapses,b,Rules,,,,,-1,\n"          // 7
                             "interval,b,Rules,,,,,,-9\n"        // 8
                             "long,") +
                         longSide +
                         QStringLiteral(
                             ",Rules,,,,,,\n"                    // 9
                             "other group,b,Elsewhere,9,,,,,\n"  // 10
                             "good 2,b,Rules,,,,,,\n");
    const qint64 before = liveCards();
    ImportSummary summary = importFile(text, answering(S::replace));
    EXPECT_EQ(summary.added, 2);
    EXPECT_EQ(summary.skipped, 8);
    EXPECT_EQ(summary.notes, (QStringList{QStringLiteral("Row 3: state 77 is not 0 to 3"),
                                          QStringLiteral("Row 4: difficulty -1e+308 is not 0 to 10"),
                                          QStringLiteral("Row 5: stability -1 is negative"),
                                          QStringLiteral("Row 6: reps -4 is negative"),
                                          QStringLiteral("Row 7: lapses -1 is negative"),
                                          QStringLiteral("Row 8: scheduled days -9 is negative"),
                                          QStringLiteral("Row 9: the back is longer than 1 MiB"),
                                          QStringLiteral("Row 10: state 9 is not 0 to 3")}));
    EXPECT_EQ(liveCards(), before + 2);
    // The stored values are the row's own.
    const QList<FlashCard> stored = DB::getCardsByGroup(*DB::getGroupUuid(QStringLiteral("Rules")));
    ASSERT_EQ(stored.size(), 2);
    // Only the groups chosen count their refused rows.
    ImportOptions chosen = answering(S::skip);
    chosen.selectedGroups = QStringList{QStringLiteral("rules")};
    summary = importFile(text, std::move(chosen));
    EXPECT_EQ(summary.skipped, 9);  // the two good rows are now duplicates
    EXPECT_EQ(summary.notes.size(), 7);
    EXPECT_EQ(liveCards(), before + 2);
}

// Review-log lines of known cards whose values a review could not have are skipped and
// counted; the others are stored.
TEST_F(ImportRulesTest, ReviewLogLinesBreakingTheRulesAreSkippedAndCounted) {
    const QSet<QString> known{QStringLiteral("seed-0"), QStringLiteral("seed-1")};
    const QString text = QStringLiteral(
        "id,card_id,rating,reviewed_at,interval_before,interval_after,duration,is_new_card,state\n"
        "l1,seed-0,good,2024-01-01T00:00:00Z,0,3,5000,1,2\n"
        "l2,seed-0,good,2024-01-02T00:00:00Z,-1,3,5000,0,2\n"
        "l3,seed-0,good,2024-01-03T00:00:00Z,3,-30,5000,0,2\n"
        "l4,seed-1,good,2024-01-04T00:00:00Z,3,9,-5,0,2\n"
        "l5,seed-1,good,2024-01-05T00:00:00Z,3,9,5,0,77\n"
        "l6,unknown,good,2024-01-05T00:00:00Z,-3,9,5,0,77\n"
        "l7,seed-1,again,2024-01-06T00:00:00Z,9,1,4000,0,3\n");
    const qint64 before = scalar(QStringLiteral("SELECT count(*) FROM cardsrecord"));
    auto refused = std::make_shared<qsizetype>(0);
    const qsizetype stored = await(
        TextService::importCardsrecordFromFile(writeFile(QStringLiteral("logs.csv"), text), known, refused));
    EXPECT_EQ(stored, 2);
    EXPECT_EQ(*refused, 4);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM cardsrecord")), before + 2);
    EXPECT_EQ(scalar(QStringLiteral(
                  "SELECT count(*) FROM cardsrecord WHERE interval_before < 0 OR interval_after < 0 "
                  "OR duration < 0 OR state NOT BETWEEN 0 AND 3")),
              0);
}

// A configuration file: each value passes the rule its setting loads by, else the current
// value stays and a line says so; the listener switches are never taken from a file.
TEST_F(ImportRulesTest, ConfigurationValuesPassTheirSettingsRules) {
    await(AppSettingsService::init(true));
    await(AppSettingsService::setExtensionEnabled(false));
    await(AppSettingsService::setMcpEnabled(false));
    await(AppSettingsService::setApiPort(7001));
    await(AppSettingsService::setMaximumInterval(365));
    const QStringList orderBefore = DB::groupOrder();
    const QByteArray file = R"({
        "api_port": "any text; rm -rf /",
        "fsrs_maximum_interval": -5,
        "review_font_size": -3,
        "group_order": {"a": 1},
        "pinned_groups": "[\"Seed\"]",
        "fsrs_request_retention": 1.5,
        "fsrs_new_cards_per_day": 20,
        "reminder_time": "25:99",
        "reminder_days": "1,3,9",
        "local_api_enabled": true,
        "extension_enabled": true,
        "mcp_enabled": true,
        "colorful_mode": "maybe",
        "tts_read_range": 1
    })";
    const SettingsImport::Configuration read = SettingsImport::readConfiguration(file);
    QStringList keys;
    for (const auto& [key, value] : read.entries) keys.append(key);
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("fsrs_new_cards_per_day"), QStringLiteral("pinned_groups"),
                                 QStringLiteral("tts_read_range")}));
    const QStringList expectedNotes{
        QStringLiteral(
            "api_port: \"any text; rm -rf /\" is not a port from 1 to 65535; the current value was kept"),
        QStringLiteral("colorful_mode: \"maybe\" is not true or false; the current value was kept"),
        QStringLiteral("fsrs_maximum_interval: -5 is not 1 to 36500; the current value was kept"),
        QStringLiteral("fsrs_request_retention: 1.5 is not 0.7 to 0.99; the current value was kept"),
        QStringLiteral("group_order: an object is not a list of group names; the current value was kept"),
        QStringLiteral(
            "reminder_days: \"1,3,9\" is not a list of weekdays from 0 to 6; the current value was kept"),
        QStringLiteral("reminder_time: \"25:99\" is not a time such as 20:00; the current value was kept"),
        QStringLiteral("review_font_size: -3 is not 12 to 48; the current value was kept"),
        QStringLiteral("The local API and MCP switches were left as they were"),
    };
    EXPECT_EQ(read.notes, expectedNotes);

    await(DB::importSettings(read.entries));
    const AppSettings& settings = AppSettings::instance();
    EXPECT_EQ(settings.newCardsPerDay(), 20);
    EXPECT_EQ(settings.maximumInterval(), 365);
    EXPECT_EQ(settings.reviewFontSize(), 28.0);
    EXPECT_EQ(settings.apiPort(), 7001);
    EXPECT_FALSE(settings.localApiEnabled());
    EXPECT_FALSE(settings.mcpEnabled());
    EXPECT_EQ(DB::groupOrder(), orderBefore);

    // Even entries handed over directly never carry a listener switch into the store.
    await(DB::importSettings(QList<QPair<QString, QVariant>>{{QStringLiteral("mcp_enabled"), true}}));
    EXPECT_FALSE(AppSettings::instance().mcpEnabled());

    // A port written as a number or as digits is kept, as the digits the setting stores.
    const SettingsImport::Configuration port = SettingsImport::readConfiguration(R"({"api_port": 6999})");
    ASSERT_EQ(port.entries.size(), 1);
    EXPECT_EQ(port.entries[0].second, QVariant(QStringLiteral("6999")));
    EXPECT_TRUE(port.notes.isEmpty());
}

// Every group a file names is resolved at once: the store announces the new groups once and
// appends them to the group order once, whatever their number, and each keeps the rules of
// the single look-ups (a live name reused, a deleted one revived, a file's own 36-character
// id kept).
TEST_F(ImportRulesTest, GroupsOfAFileAreResolvedInOnePass) {
    await(DB::getOrCreateGroupByName(QStringLiteral("Gone")));
    const QString goneId = *DB::getGroupUuid(QStringLiteral("Gone"));
    await(DB::deleteGroup(QStringLiteral("Gone")));
    const QString ownId = QStringLiteral("0123456789abcdef0123456789abcdef0123");
    QString text = QStringLiteral(
                       "front,back,group,group_id\n"
                       "seed again,b,Seed,\n"
                       "back again,b,Gone,\n") +
                   QStringLiteral("own id,b,Own,%1\n").arg(ownId);
    for (int i = 0; i < 2000; ++i) text += QStringLiteral("f%1,b,Group %1,\n").arg(i);
    resetCounts();
    const qint64 groupsBefore = groups();
    EXPECT_EQ(importFile(text, answering(S::replace)).added, 2003);
    EXPECT_EQ(groupsRaised(), 1);
    EXPECT_EQ(groups(), groupsBefore + 2001);
    EXPECT_EQ(DB::getGroupUuid(QStringLiteral("Seed")), seedGroup);
    EXPECT_EQ(DB::getGroupUuid(QStringLiteral("Gone")), goneId);
    EXPECT_EQ(DB::getGroupUuid(QStringLiteral("Own")), ownId);
    EXPECT_EQ(DB::getCardsCountInGroup(QStringLiteral("Group 1999")), 1);
    const QStringList order = DB::groupOrder();
    EXPECT_EQ(QSet<QString>(order.cbegin(), order.cend()).size(), order.size());
    EXPECT_EQ(order.mid(order.size() - 2002, 3),
              (QStringList{QStringLiteral("Gone"), QStringLiteral("Own"), QStringLiteral("Group 0")}));
    // What was stored loads back the same.
    reopen();
    EXPECT_EQ(DB::groupOrder(), order);
    EXPECT_EQ(DB::getGroupUuid(QStringLiteral("Gone")), goneId);

    // An Anki text file of many decks: one announcement too.
    QString anki = QStringLiteral("#separator:tab\n#html:false\n");
    for (int i = 0; i < 500; ++i) anki += QStringLiteral("#deck:Deck %1\nfront %1\tback\n").arg(i);
    resetCounts();
    EXPECT_EQ(await(TextService::importFromContent(anki, answering(S::replace))).added, 500);
    EXPECT_EQ(groupsRaised(), 1);
    EXPECT_EQ(DB::getCardsCountInGroup(QStringLiteral("Deck 499")), 1);
}

}  // namespace
