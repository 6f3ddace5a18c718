#include "services/card_store_fixture.h"
#include "storage/fts_row_index.h"

#include <QtConcurrent/QtConcurrentMap>

using test_support::await;

namespace {

class CardSearchTest : public CardStoreTest {
public:
    void SetUp() override {
        CardStoreTest::SetUp();
        group = await(DatabaseService::getOrCreateGroup("Geo"));
        const struct {
            const char* id;
            const char* front;
            const char* back;
            bool inGeo;
        } cards[] = {
            {"capital", "Capital of France", "Paris", true},
            {"cpp", "c++ templates", "generic code", false},
            {"ja", "日本語の勉強", "Japanese study", false},
            {"cafe", "naïve café", "coffee", false},
            {"quote", "say \"hello\" (twice)", "x", false},
        };
        for (const auto& c : cards) {
            now += 1000;
            await(DatabaseService::addCard(
                makeCard(c.front, c.back, c.inGeo ? group : kDefaultGroupId, QString(c.id))));
        }
    }
    QString group;
};

}  // namespace

TEST_F(CardSearchTest, AnyInputIsSafeAndPlainWordsKeepTheirMeaning) {
    struct Case {
        QString query;
        std::optional<QStringList> expected;  // nullopt: only "does not raise"
    };
    const Case cases[] = {
        {"cap", QStringList{"capital"}},
        {"CAPITAL of", QStringList{"capital"}},
        {"capit of", QStringList{}},  // only the last word is a prefix
        {"paris geo", QStringList{"capital"}},
        {"Cafe\u0301", QStringList{"cafe"}},
        {"naive", QStringList{"cafe"}},
        {"\"hello\"", QStringList{"quote"}},
        {"c++", std::nullopt},
        {"", QStringList{}},
        {":", QStringList{}},
        {"*", QStringList{}},
        {"(", QStringList{}},
        {")", QStringList{}},
        {"\"", QStringList{}},
        {"\"unbalanced", QStringList{}},
        {"^", QStringList{}},
        {"😀", QStringList{}},
        {"   ", QStringList{}},
        {"group_text:x", QStringList{}},
        {"front_text:paris", QStringList{}},
        {"NOT", QStringList{}},
        {"paris OR", QStringList{}},
        {"NEAR(paris france)", QStringList{}},
        {"-paris", QStringList{"capital"}},
        {"{front_text}: paris", QStringList{}},
        {"paris'; DROP TABLE cards; --", QStringList{}},
        {"\\", QStringList{}},
    };
    for (const Case& c : cases) {
        QStringList got;
        try {
            got = search(c.query);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.query.toStdString() << " raised " << e.what();
            continue;
        }
        if (c.expected) EXPECT_EQ(got, *c.expected) << c.query.toStdString();
    }
    EXPECT_TRUE(search("c++").contains("cpp"));
    EXPECT_EQ(await(DatabaseService::getTotalCardsCount()), 5);
}

TEST_F(CardSearchTest, CjkFindsPartsOfWordsAndTheGroupFilterHolds) {
    EXPECT_EQ(search("日本"), QStringList{"ja"});
    EXPECT_EQ(search("勉強"), QStringList{"ja"});
    EXPECT_EQ(search("の勉"), QStringList{"ja"});
    EXPECT_TRUE(search("日本", 10, group).isEmpty());
    EXPECT_EQ(search("paris", 10, group), QStringList{"capital"});
    EXPECT_TRUE(search("coffee", 10, group).isEmpty());
    EXPECT_EQ(search("coffee"), QStringList{"cafe"});
}

TEST_F(CardSearchTest, SubstringSearchWithoutTheIndex) {
    DatabaseService::setFtsAvailableForTesting(false);
    for (int i = 0; i < 10; ++i) {
        now += 1000;
        await(DatabaseService::addCard(makeCard(QString("ÄPFEL number %1").arg(i), "x", group, QString("a%1").arg(i))));
    }
    await(DatabaseService::deleteCard("a9"));
    // Case-insensitive for every letter, newest first, limited; deleted cards never found.
    EXPECT_EQ(search("äpfel", 3), (QStringList{"a8", "a7", "a6"}));
    EXPECT_EQ(search("pfel number 1"), QStringList{"a1"});
    EXPECT_EQ(search("PARIS"), QStringList{"capital"});
    // A match never runs from the front into the back, nor into the next card.
    EXPECT_TRUE(search(QString("france") + QChar(0) + "paris").isEmpty());
    // A typed NUL counts for nothing, as on the full-text path.
    EXPECT_EQ(search(QString("paris") + QChar(0)), QStringList{"capital"});
    EXPECT_TRUE(search(QString(QChar(0))).isEmpty());
    EXPECT_TRUE(search("Äpfel", 10, kDefaultGroupId).isEmpty());
    // An empty query lists every live card.
    EXPECT_EQ(search("", 100).size(), 14);
    EXPECT_EQ(search("", 2), (QStringList{"a8", "a7"}));
    // Changes reach the search at once.
    await(DatabaseService::updateCard(await(DatabaseService::getCard("a0"))->copyWith({.front = QString("Birne")})));
    EXPECT_EQ(search("birne"), QStringList{"a0"});
    EXPECT_EQ(search("äpfel", 100).size(), 8);
}

TEST_F(CardSearchTest, LocalApiSearchUsesTheCache) {
    for (int i = 0; i < 10; ++i) {
        now += 1000;
        await(DatabaseService::addCard(makeCard(QString("word %1").arg(i), "x", group, QString("w%1").arg(i))));
    }
    auto ids = [](const QList<FlashCard>& cards) {
        QStringList out;
        for (const FlashCard& c : cards) out.append(c.id());
        return out;
    };
    EXPECT_EQ(ids(await(DatabaseService::searchCards("WORD", "Geo", 3))), (QStringList{"w9", "w8", "w7"}));
    EXPECT_EQ(ids(await(DatabaseService::searchCards("word", group, 3))), (QStringList{"w9", "w8", "w7"}));
    EXPECT_TRUE(await(DatabaseService::searchCards("word", "Default", 3)).isEmpty());
    EXPECT_EQ(await(DatabaseService::searchCards("", "", 100)).size(), 15);
    EXPECT_EQ(ids(await(DatabaseService::searchCards("日本", "", 100))), QStringList{"ja"});
}

TEST(FtsQuery, ExpressionsQuoteEveryToken) {
    EXPECT_EQ(DatabaseService::buildFtsQuery(""), "");
    EXPECT_EQ(DatabaseService::buildFtsQuery("Capital of"), "\"capital\" \"of\"*");
    EXPECT_EQ(DatabaseService::buildFtsQuery("say \"hi\""), "\"say\" \"\"\"hi\"\"\"*");
    EXPECT_EQ(DatabaseService::buildFtsQuery(": * ("), "");
    EXPECT_EQ(DatabaseService::buildFtsQuery("日本"), "\"日\"* AND \"本\"*");
    EXPECT_EQ(DatabaseService::buildFtsQuery("日"), "\"日\"*");
    EXPECT_EQ(DatabaseService::buildFtsQuery("日 a!"), "\"日\"* AND \"a\"*");
    EXPECT_EQ(DatabaseService::escapeFtsQuery("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(DatabaseService::ftsNormalize("E\u0301COLE"), "\u00e9cole");
}

// Words split at any run of whitespace alike, and the expression is the same whichever thread
// builds it: the search builds it on the database worker, tests and callers on theirs.
TEST(FtsQuery, WhitespaceSplitsWordsOnAnyThread) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"capital of", "\"capital\" \"of\"*"},     {"  capital\t\tof  ", "\"capital\" \"of\"*"},
        {"capital\nof\r\n", "\"capital\" \"of\"*"}, {"\t \n", ""},
        {"a\vb\fc", "\"a\" \"b\" \"c\"*"},          {"x - y", "\"x\" \"y\"*"},
    };
    QStringList texts;
    for (const auto& c : cases) {
        EXPECT_EQ(DatabaseService::buildFtsQuery(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
        texts.append(QString::fromUtf8(c.text));
    }
    QList<QString> many;
    for (int i = 0; i < 200; ++i) many.append(texts.at(i % texts.size()));
    const QList<QString> built = QtConcurrent::blockingMapped(many, [](const QString& text) {
        return DatabaseService::buildFtsQuery(text);
    });
    for (qsizetype i = 0; i < many.size(); ++i) {
        EXPECT_EQ(built.at(i), QString::fromUtf8(cases[i % texts.size()].expected)) << i;
    }
}

// The search ranks as FTS5's `ORDER BY rank` does, ids and order alike, also among the many
// matches of equal rank that texts of the same length and word counts give.
TEST_F(CardSearchTest, RankingIsTheIndexOwnOrder) {
    static const char* const words[] = {"kato", "kari", "quil", "quo", "sen", "lomu", "pave", "dri"};
    QList<FlashCard> cards;
    for (int i = 0; i < 400; ++i) {
        QStringList front;
        for (int w = 0; w < 2 + i % 4; ++w) front.append(QString::fromLatin1(words[(i * 7 + w * 3) % 8]));
        cards.append(makeCard(front.join(' '), QString::fromLatin1(words[i % 5]), kDefaultGroupId,
                              QStringLiteral("r%1").arg(i, 3, 10, QLatin1Char('0'))));
    }
    await(DatabaseService::addCardsBulk(cards));
    await(DatabaseService::removeCardPermanently(QStringLiteral("r007")));
    const struct {
        const char* query;
        qsizetype limit;
    } cases[] = {{"qu", 100}, {"ka", 7}, {"kato", 100}, {"sen qu", 100}, {"lomu pave", 3}, {"dr", 500}};
    for (const auto& c : cases) {
        const QString expression = DatabaseService::buildFtsQuery(c.query);
        const qint64 limit = c.limit;
        const QStringList expected = onDb([expression, limit](SqliteDatabase& db) {
            QStringList ids;
            db.forEach(QStringLiteral("SELECT card_id FROM cards_fts WHERE cards_fts MATCH ? ORDER BY rank LIMIT ?"),
                       {expression, limit}, [&ids](const SqliteStatement& row) { ids.append(row.text(0)); });
            return ids;
        });
        EXPECT_FALSE(expected.isEmpty()) << c.query;
        EXPECT_EQ(search(c.query, c.limit), expected) << c.query;
    }
}

// Should the index still hold the row of a card gone from the table, the search lists only
// live cards, as the index joined with the table gives them, and still fills its limit.
TEST_F(CardSearchTest, AStaleIndexRowIsNeverListed) {
    QList<FlashCard> cards;
    for (int i = 0; i < 30; ++i) {
        cards.append(makeCard(QStringLiteral("quil kato") + QStringLiteral(" sen").repeated(i % 4), "lomu",
                              kDefaultGroupId, QStringLiteral("s%1").arg(i, 2, 10, QLatin1Char('0'))));
    }
    await(DatabaseService::addCardsBulk(cards));
    const QStringList before = search("qu", 10);
    ASSERT_EQ(before.size(), 10);
    onDb([id = before.first()](SqliteDatabase& db) {
        return db.execute(QStringLiteral("UPDATE cards SET deleted_at = 1 WHERE id = ?"), {id});
    });
    const QStringList expected = onDb([expression = DatabaseService::buildFtsQuery("qu")](SqliteDatabase& db) {
        QStringList ids;
        db.forEach(QStringLiteral("SELECT card_id FROM cards_fts JOIN cards c ON c.id = card_id AND "
                                  "c.deleted_at IS NULL WHERE cards_fts MATCH ? ORDER BY rank LIMIT 10"),
                   {expression}, [&ids](const SqliteStatement& row) { ids.append(row.text(0)); });
        return ids;
    });
    const QStringList after = search("qu", 10);
    EXPECT_FALSE(after.contains(before.first()));
    EXPECT_EQ(after.size(), 10);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(after.mid(0, 9), before.mid(1, 9));
}

// The ranks the search computes itself equal bm25()'s to the bit for every match, with one
// phrase and with several, and stay so after edits, removals, a failed write and the reuse
// of a freed rowid.
TEST_F(CardSearchTest, OwnRanksEqualBm25ThroughEveryWrite) {
    static const char* const words[] = {"kato", "kari", "quil", "quo", "sen", "lomu"};
    QList<FlashCard> cards;
    for (int i = 0; i < 60; ++i) {
        QStringList front;
        for (int w = 0; w < 1 + i % 5; ++w) front.append(QString::fromLatin1(words[(i * 5 + w) % 6]));
        cards.append(makeCard(front.join(' '), QString::fromLatin1(words[i % 4]), kDefaultGroupId,
                              QStringLiteral("b%1").arg(i, 2, 10, QLatin1Char('0'))));
    }
    await(DatabaseService::addCardsBulk(cards));
    const QStringList expressions = {DatabaseService::buildFtsQuery("qu"), DatabaseService::buildFtsQuery("kato sen"),
                                     DatabaseService::buildFtsQuery("日 q"), DatabaseService::buildFtsQuery("lomu")};
    const auto check = [&](const char* step) {
        for (const QString& expression : expressions) {
            const auto [own, reference] = await(DatabaseService::runWithFts([expression](SqliteDatabase& db,
                                                                                          FtsRowIndex& fts) {
                std::vector<std::pair<qint64, double>> mine;
                for (const FtsMatch& m : fts.rankMatches(db, expression)) mine.emplace_back(m.rowid, m.rank);
                std::vector<std::pair<qint64, double>> theirs;
                db.forEach(QStringLiteral("SELECT rowid, bm25(cards_fts) FROM cards_fts WHERE cards_fts MATCH ?"),
                           {expression},
                           [&theirs](const SqliteStatement& row) { theirs.emplace_back(row.int64(0), row.real(1)); });
                return std::pair(mine, theirs);
            }));
            EXPECT_EQ(own, reference) << step << ' ' << expression.toStdString();
        }
    };
    check("fresh");
    check("held");  // counts now come from memory

    await(DatabaseService::updateCard(
        cards[3].copyWith({.front = QStringLiteral("quil quil quil quo kato kato kato kato kato")})));
    await(DatabaseService::removeCardPermanently(QStringLiteral("b10")));
    check("after edits");
    // The highest rowid freed and taken again by a card of another length.
    const qint64 last = onDb([](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT max(rowid) FROM cards_fts")).toLongLong();
    });
    const QString lastId = onDb([last](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT card_id FROM cards_fts WHERE rowid = ?"), {last}).toString();
    });
    await(DatabaseService::removeCardPermanently(lastId));
    await(DatabaseService::addCard(makeCard(QStringLiteral("qu"), QStringLiteral("sen"), kDefaultGroupId,
                                            QStringLiteral("reused"))));
    EXPECT_EQ(onDb([](SqliteDatabase& db) {
                  return db.scalar(QStringLiteral("SELECT card_id FROM cards_fts WHERE rowid = (SELECT max(rowid) "
                                                  "FROM cards_fts)")).toString();
              }),
              QStringLiteral("reused"));
    check("after a rowid came back");

    // An edit whose write fails leaves index and counts as they were.
    onDb([](SqliteDatabase& db) {
        db.exec(QStringLiteral("CREATE TRIGGER fail_update BEFORE UPDATE ON cards BEGIN "
                               "SELECT RAISE(ABORT, 'refused'); END"));
        return 0;
    });
    EXPECT_ANY_THROW(
        await(DatabaseService::updateCard(cards[20].copyWith({.front = QStringLiteral("sen sen sen sen sen sen")}))));
    onDb([](SqliteDatabase& db) {
        db.exec(QStringLiteral("DROP TRIGGER fail_update"));
        return 0;
    });
    check("after a failed write");
}

// Bulk writes merge the index into one segment inside their transaction; the index stays
// sound and complete through them and the single writes after.
TEST_F(CardSearchTest, BulkWritesLeaveASoundIndex) {
    const QString bulk = await(DatabaseService::getOrCreateGroup("Bulk"));
    QList<FlashCard> cards;
    for (int i = 0; i < 1200; ++i) {
        cards.append(makeCard(QStringLiteral("word%1 common").arg(i), QStringLiteral("back"), bulk,
                              QStringLiteral("bulk%1").arg(i)));
    }
    await(DatabaseService::addCardsBulk(cards));
    const auto matches = [](const char* text) {
        return await(DatabaseService::runWithFts([expression = DatabaseService::buildFtsQuery(text)](
                                                     SqliteDatabase& db, FtsRowIndex& fts) {
            db.exec(QStringLiteral("INSERT INTO cards_fts(cards_fts) VALUES('integrity-check')"));
            return fts.rankMatches(db, expression).size();
        }));
    };
    EXPECT_EQ(matches("common"), 1200u);
    EXPECT_EQ(matches("word7"), 111u);  // a prefix: word7, word70-79, word700-799

    await(DatabaseService::renameGroup(QStringLiteral("Bulk"), QStringLiteral("Mass")));
    EXPECT_EQ(matches("mass"), 1200u);
    EXPECT_EQ(matches("bulk"), 0u);

    await(DatabaseService::removeCardPermanently(QStringLiteral("bulk7")));
    EXPECT_EQ(matches("word7"), 110u);
    EXPECT_EQ(matches("common"), 1199u);
}

// Short prefixes are ranked from the index's pages rather than through FTS5's iterators. The
// matches and their ranks equal bm25()'s to the bit on an index of every shape a profile
// reaches: one merged segment with lists over many pages and a position list longer than a
// page, then new segments that replace and delete rows of older ones, a merge left half
// done, and changes not yet written to the pages inside a transaction.
TEST_F(CardSearchTest, ShortPrefixesFromThePagesRankAsBm25) {
    static const char* const words[] = {"quil", "quo", "kato", "kari", "sen", "lomu", "qui", "zuti"};
    QList<FlashCard> cards;
    for (int i = 0; i < 3000; ++i) {
        QStringList front;
        for (int w = 0; w < 1 + i % 6; ++w) front.append(QString::fromLatin1(words[(i * 3 + w * 5) % 8]));
        cards.append(makeCard(front.join(' '), QString::fromLatin1(words[i % 7]), kDefaultGroupId,
                              QStringLiteral("p%1").arg(i, 4, 10, QLatin1Char('0'))));
    }
    // Positions over several pages in one row, in two columns.
    cards.append(makeCard(QStringLiteral("quil kato ").repeated(3000), QStringLiteral("quo ").repeated(2500),
                          kDefaultGroupId, QStringLiteral("long")));
    await(DatabaseService::addCardsBulk(cards));

    const char* const queries[] = {"qu", "qui", "ka", "se", "lom", "zu", "xy", "q", "quil", "kato sen"};
    const auto check = [&](const char* step, bool inTransaction = false) {
        for (const char* query : queries) {
            const QString expression = DatabaseService::buildFtsQuery(QString::fromLatin1(query));
            const auto [own, reference, fromPages] = await(DatabaseService::runWithFts(
                [expression, inTransaction](SqliteDatabase& db, FtsRowIndex& fts) {
                    std::vector<std::pair<qint64, double>> mine;
                    std::vector<std::pair<qint64, double>> theirs;
                    bool pages = false;
                    const auto compare = [&] {
                        for (const FtsMatch& m : fts.rankMatches(db, expression))
                            mine.emplace_back(m.rowid, m.rank);
                        pages = fts.lastRankedFromPages();
                        db.forEach(
                            QStringLiteral("SELECT rowid, bm25(cards_fts) FROM cards_fts WHERE cards_fts "
                                           "MATCH ? ORDER BY rowid"),
                            {expression}, [&theirs](const SqliteStatement& row) {
                                theirs.emplace_back(row.int64(0), row.real(1));
                            });
                    };
                    if (!inTransaction) {
                        compare();
                        return std::tuple(mine, theirs, pages);
                    }
                    try {
                        db.transaction([&] {
                            fts.insert(db, QStringLiteral("pending"), QStringLiteral("quil quil"),
                                       QStringLiteral("sen"), QStringLiteral("Default"));
                            compare();
                            throw std::runtime_error("roll back");
                        });
                    } catch (const std::runtime_error&) {
                        fts.invalidate();
                    }
                    return std::tuple(mine, theirs, pages);
                }));
            EXPECT_EQ(own, reference) << step << ' ' << query;
            // Two- and three-letter words come from the pages, except where FTS5 may hold
            // changes of its own.
            const qsizetype letters = qstrlen(query);
            EXPECT_EQ(fromPages, !inTransaction && (letters == 2 || letters == 3)) << step << ' ' << query;
        }
    };
    check("merged");
    EXPECT_EQ(
        onDb([](SqliteDatabase& db) {
            return db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts WHERE cards_fts MATCH '\"qu\"*'"))
                .toLongLong();
        }),
        search("qu", 5000).size());

    // Each write a segment of its own: replaced rows, deleted rows, rows added at the end.
    for (int i = 0; i < 120; ++i) {
        const FlashCard& card = cards[(i * 37) % 3000];
        if (i % 3 == 0) {
            await(DatabaseService::removeCardPermanently(card.id()));
        } else {
            await(DatabaseService::updateCard(
                card.copyWith({.front = QString::fromLatin1(words[i % 8]) + QStringLiteral(" quo sen")})));
        }
        if (i % 10 == 0) {
            await(DatabaseService::addCard(makeCard(QStringLiteral("quick quil"), QStringLiteral("zuti"),
                                                    kDefaultGroupId, QStringLiteral("new%1").arg(i))));
        }
    }
    check("after single writes");
    // A merge stopped after a few pages leaves segments part merged.
    onDb([](SqliteDatabase& db) {
        db.exec(QStringLiteral("INSERT INTO cards_fts(cards_fts, rank) VALUES('merge', 3)"));
        return 0;
    });
    check("in the middle of a merge");
    check("changes not yet on the pages", true);
    check("after the rolled back change");
}
