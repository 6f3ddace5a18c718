// Imports through their entry points on a seeded profile: what the rows of a file do to the
// stored data, counted before and after.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include "card_store_fixture.h"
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
