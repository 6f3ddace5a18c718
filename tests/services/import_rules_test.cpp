// Imports through their entry points on a seeded profile: what the rows of a file or the
// values of a configuration file do to the stored data, counted before and after.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include "card_store_fixture.h"
#include "models/app_settings.h"
#include "services/settings_import.h"
#include "services/text_service.h"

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

// A configuration file: each value passes the rule its setting loads by, else the current
// value stays and a line says so; the listener switches are never taken from a file.
TEST_F(ImportRulesTest, ConfigurationValuesPassTheirSettingsRules) {
    await(AppSettings::instance().init(true));
    await(AppSettings::instance().setExtensionEnabled(false));
    await(AppSettings::instance().setMcpEnabled(false));
    await(AppSettings::instance().setApiPort(7001));
    await(AppSettings::instance().setMaximumInterval(365));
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
