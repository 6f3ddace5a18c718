/*
 * Puts CSV and Anki text through TextService, as strings and as files, and checks both the
 * returned summary and what is left in the store. The first part covers the import pipeline:
 * chunked writes, progress, the question about duplicates, bad files and image downloads. The
 * second covers Anki text, first as parsing without a store, then as export and import. The
 * fixture's callbacks append to `progress` and `asked`, so a test that checks them after several
 * imports clears them in between.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "exchange/text_service.h"
#include "services/card_store_fixture.h"
#include "storage/fts_backfill.h"
#include "storage/media_service.h"
#include "support/image_server.h"
#include "support/wait_until.h"

namespace {

using test_support::await;
using DB = DatabaseService;
using S = ImportConflictStrategy;

// A coroutine keeps its own copy of a by-value parameter, so the answer stays valid however late
// the task resumes. That is why asking() uses a plain lambda that calls this: a coroutine lambda
// would read its captures from the lambda object, which may be gone by then.
QCoro::Task<std::optional<ImportConflictResult>> answerWith(std::optional<ImportConflictResult> answer) {
    co_return answer;
}

class TextImportTest : public CardStoreTest {
public:
    using Progress = QList<std::pair<qsizetype, qsizetype>>;

    // The conflict callback stays unset, and the re-import test below shows the effect: duplicates
    // are overwritten without a question. Leaving out `selected` takes the rows of all groups,
    // while a list takes those of the named ones.
    ImportOptions options(std::optional<QStringList> selected = std::nullopt) {
        return {.onConflictCheck = {},
                .onProgress = [this](qsizetype done, qsizetype total) { progress.append({done, total}); },
                .selectedGroups = std::move(selected)};
    }
    // Options whose conflict callback records the count and gives `answer`.
    ImportOptions asking(std::optional<ImportConflictResult> answer) {
        // Starts from options() so that progress is still recorded. An empty `answer` plays a user
        // who refuses, which ends the import with all its rows skipped.
        ImportOptions o = options();
        o.onConflictCheck = [this, answer](qsizetype count, AppLocalizations) {
            asked.append(count);
            return answerWith(answer);
        };
        return o;
    }

    ImportSummary importText(const QString& text, ImportOptions o) {
        return await(TextService::importFromContent(text, std::move(o)), 120000);
    }
    ImportSummary importText(const QString& text) { return importText(text, options()); }

    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    QString groupId(const QString& name) { return await(DB::getOrCreateGroupByName(name)); }
    // Looks the name up without creating the group, unlike groupId(). An unknown group and one
    // without cards both give an empty list.
    QList<FlashCard> cardsIn(const QString& groupName) {
        const auto id = DB::getGroupUuid(groupName);
        return id ? DB::getCardsByGroup(*id) : QList<FlashCard>{};
    }
    // Sorted as text, so `f10` comes before `f2`; an expected list of numbered fronts must be
    // sorted the same way.
    QStringList frontsIn(const QString& groupName) {
        QStringList out;
        for (const FlashCard& card : cardsIn(groupName)) out.append(card.front());
        out.sort();
        return out;
    }
    // Counts in the table itself, where cardsIn() asks the service. The name is pasted into the
    // SQL because SQLite cannot bind a table name.
    qint64 count(const char* table) {
        const QString sql = QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table));
        return onDb([sql](SqliteDatabase& db) { return db.scalar(sql).toLongLong(); });
    }

    QTemporaryDir dir;
    Progress progress;
    QList<qsizetype> asked;
};

// Fronts run from f0 to f(n-1). Cells are not quoted, so a group name with a comma or a quote
// would break the rows.
QString rows(int n, const QString& group = QStringLiteral("Deck")) {
    QString text = QStringLiteral("front,back,group\n");
    for (int i = 0; i < n; ++i) text += QStringLiteral("f%1,b%1,%2\n").arg(i).arg(group);
    return text;
}

// ---- Pipeline ----

TEST_F(TextImportTest, StoresInChunksOf500WithProgress) {
    resetCounts();
    const ImportSummary summary = importText(rows(1201));
    EXPECT_EQ(summary, (ImportSummary{.added = 1201}));
    // 1,201 rows make chunks of 500, 500 and 201. The last pair repeats the total: it is a closing
    // report that follows the one for the last chunk.
    EXPECT_EQ(progress, (Progress{{500, 1201}, {1000, 1201}, {1201, 1201}, {1201, 1201}}));
    EXPECT_EQ(cardsIn(QStringLiteral("Deck")).size(), 1201);
    // One bulk write per chunk.
    EXPECT_EQ(cardsRaised(), 3);
    EXPECT_EQ(callbacks, 0);
}

// A large import writes several chunks at a time; every chunk is still reported, in order,
// once it is stored.
TEST_F(TextImportTest, LargeImportReportsEveryChunkOnceStored) {
    // 21 full chunks and one of a single row. That makes 23 reports: 21 from the loop below and
    // two at the total.
    constexpr int kRows = 10'501;
    Progress expected;
    for (int done = 500; done < kRows; done += 500) expected.append({done, kRows});
    expected.append({kRows, kRows});
    expected.append({kRows, kRows});
    ImportOptions o = options();
    Progress stored;
    o.onProgress = [&](qsizetype done, qsizetype total) {
        progress.append({done, total});
        stored.append({cardsIn(QStringLiteral("Deck")).size(), total});
    };
    EXPECT_EQ(importText(rows(kRows), std::move(o)), (ImportSummary{.added = kRows}));
    EXPECT_EQ(progress, expected);
    // At least, not exactly: when several chunks go in together, the first is reported while the
    // others are already stored.
    for (qsizetype i = 0; i < progress.size(); ++i) EXPECT_GE(stored.at(i).first, progress.at(i).first) << i;
    EXPECT_EQ(count("cards"), kRows);
    EXPECT_EQ(count("cards_fts"), kRows);
}

// A write failing in the middle of a large import: the writes before it are kept whole and
// reported, nothing from the failed write on is stored, and the import fails.
TEST_F(TextImportTest, AFailedWriteLeavesWholeWritesOnly) {
    constexpr int kRows = 12'000;  // written 5,000 rows at a time
    // Row f7000 lies in the second write, rows 5000 to 9999. Rows f5000 to f6999 go in before it
    // in the same write and have to vanish with it.
    onDb([](SqliteDatabase& db) {
        db.exec("CREATE TRIGGER no_boom BEFORE INSERT ON cards WHEN NEW.front = 'f7000' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    EXPECT_THROW(importText(rows(kRows)), SqliteError);
    Progress expected;
    for (int done = 500; done <= 5000; done += 500) expected.append({done, kRows});
    EXPECT_EQ(progress, expected);
    QStringList stored = onDb([](SqliteDatabase& db) {
        QStringList fronts;
        db.forEach("SELECT front FROM cards", {}, [&](const SqliteStatement& row) { fronts.append(row.text(0)); });
        return fronts;
    });
    QStringList whole;
    for (int i = 0; i < 5000; ++i) whole.append(QStringLiteral("f%1").arg(i));
    stored.sort();
    whole.sort();
    EXPECT_EQ(stored, whole);
    EXPECT_EQ(frontsIn(QStringLiteral("Deck")), whole);
}

TEST_F(TextImportTest, PipelineEdgeCases) {
    const QString id36 = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
    const QString id32 = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString newCard = QStringLiteral("feedfacefeedfacefeedfacefeedface");
    // The cases run in order on one store, so later ones find the cards of earlier ones. With the
    // trimmed filter the total stays at the file's three rows: two are stored, then the closing
    // report says 3 of 3. `backpack` begins like the column name `back` and must still be read as
    // a card.
    const struct {
        const char* name;
        QString text;
        std::optional<QStringList> selected;
        ImportSummary summary;
        Progress progress;
        QString group;
        QStringList fronts;
    } cases[] = {
        {"empty text", "  \n\t ", {}, {}, {}, "Default", {}},
        {"header only", "front,back\n", {}, {}, {{0, 0}}, "Default", {}},
        {"filter removes every row", rows(3, "Verbs"), QStringList{"Nouns"}, {}, {}, "Verbs", {}},
        {"filter trimmed and any case", rows(2, "Verbs") + "x,y,Nouns\n", QStringList{"  vERBS "}, {.added = 2},
         {{2, 3}, {3, 3}}, "Verbs", {"f0", "f1"}},
        {"headerless backpack file", "backpack,Rucksack\nstate,Zustand\n", {}, {.added = 2}, {{2, 2}, {2, 2}},
         "Default", {"backpack", "state"}},
        {"header of front and back", "front,back\nHund,dog\nKatze,cat\n", {}, {.added = 2}, {{2, 2}, {2, 2}},
         "Default", {"Hund", "Katze"}},
        {"headerless four cells keep the id", newCard + ",Hund,dog,Verbs\n", {}, {.added = 1}, {{1, 1}, {1, 1}},
         "Verbs", {"Hund"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        progress.clear();
        // Several cases share a group, so the fronts that were there before are taken out again.
        // Removing one entry per earlier front keeps a second card with the same front visible.
        const QStringList before = frontsIn(c.group);
        EXPECT_EQ(importText(c.text, options(c.selected)), c.summary);
        EXPECT_EQ(progress, c.progress);
        QStringList added = frontsIn(c.group);
        for (const QString& front : before) added.removeOne(front);
        EXPECT_EQ(added, c.fronts);
    }
    EXPECT_TRUE(await(DB::getCard(newCard)).has_value());

    // A 36-character group id is kept; this program's own 32-character ids go by name.
    const QString existing = groupId(QStringLiteral("Mine"));
    // Row a gives Foreign the 36-character id. Row b carries a 32-character id, which is passed
    // over in favour of the existing group Mine; row c carries the same one and joins the Foreign
    // group of row a.
    importText(QStringLiteral("front,back,group,card_id,group_id\na,1,Foreign,,%1\nb,2,Mine,,%2\nc,3,Foreign,,%2\n")
                   .arg(id36, id32));
    EXPECT_EQ(DB::getGroupUuid(QStringLiteral("Foreign")), id36);
    EXPECT_EQ(frontsIn(QStringLiteral("Foreign")), (QStringList{"a", "c"}));
    EXPECT_EQ(frontsIn(QStringLiteral("Mine")), (QStringList{"b"}));
    EXPECT_EQ(DB::getGroupUuid(QStringLiteral("Mine")), existing);
    EXPECT_FALSE(DB::groupUuidToName().contains(id32));
}

TEST_F(TextImportTest, DuplicatesAskedOnceForTheWholeFile) {
    const QString g = groupId(QStringLiteral("Verbs"));
    QString text = QStringLiteral("front,back,group,card_id\n");
    for (int i = 0; i < 3; ++i) {
        // Pads the digit on the left to 32 characters: 31 times `a`, then 0, 1 or 2.
        const QString id = QStringLiteral("%1").arg(i, 32, 10, QLatin1Char('a'));
        await(DB::addCard(makeCard(QStringLiteral("old %1").arg(i), "old", g, id)));
        text += QStringLiteral("new %1,b,Verbs,%2\n").arg(i).arg(id);
    }
    // Enough rows for two chunks, so the question is not repeated per chunk.
    for (int i = 0; i < 600; ++i) text += QStringLiteral("fresh %1,b,Verbs,\n").arg(i);
    // The order matters: the refusal must leave three cards, and the skip case then adds the 600
    // fresh rows. A refusal counts the fresh rows as skipped too, 603 in all.
    const struct {
        std::optional<ImportConflictResult> answer;
        ImportSummary summary;
        qsizetype verbs;
    } cases[] = {
        {std::nullopt, {.skipped = 603}, 3},
        {ImportConflictResult{S::skip}, {.added = 600, .skipped = 3}, 603},
    };
    for (const auto& c : cases) {
        asked.clear();
        EXPECT_EQ(importText(text, asking(c.answer)), c.summary);
        EXPECT_EQ(asked, QList<qsizetype>{3});
        EXPECT_EQ(cardsIn(QStringLiteral("Verbs")).size(), c.verbs);
    }
    asked.clear();
    // The 600 fresh rows now match by front; replace overwrites the three by id.
    EXPECT_EQ(importText(text, asking(ImportConflictResult{S::replace})), (ImportSummary{.updated = 603}));
    // Still three, though 603 cards were updated: the question counts the matches by id and not
    // those by front.
    EXPECT_EQ(asked, QList<qsizetype>{3});
    EXPECT_EQ(cardsIn(QStringLiteral("Verbs")).size(), 603);
}

TEST_F(TextImportTest, ReimportingTheOwnExportWithReplaceUpdatesEveryCard) {
    const QString g = groupId(QStringLiteral("Big"));
    QList<FlashCard> cards;
    for (int i = 0; i < 40'000; ++i) cards.append(makeCard(QStringLiteral("front %1").arg(i), "back", g));
    await(DB::addCardsBulk(cards), 120000);
    const auto path = await(TextService::exportToCSV(await(DB::getAllCards()),
                                                     {.savePath = dir.filePath(QStringLiteral("own.csv"))}),
                            120000);
    ASSERT_TRUE(path.has_value());
    const ImportSummary summary = await(TextService::importFromPath(*path, options()), 120000);
    // With no callback to ask, each of the 40,000 duplicates is overwritten. The unchanged row
    // count shows that none came back as a second card.
    EXPECT_EQ(summary, (ImportSummary{.updated = 40'000}));
    EXPECT_EQ(count("cards"), 40'000);
}

// A file may name one card twice; written in one transaction, the card keeps one full-text
// row, for its last version.
TEST_F(TextImportTest, ACardWrittenTwiceInOneWriteKeepsOneFullTextRow) {
    const QString g = groupId(QStringLiteral("Twice"));
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Two entries share `id`, and the later one wins. The full-text row of `alpha` must go with
    // the old version, or a search would find the card by a word it no longer holds.
    await(DB::addCardsBulk({makeCard(QStringLiteral("alpha"), "b", g, id), makeCard(QStringLiteral("omega"), "b", g, id),
                            makeCard(QStringLiteral("other"), "b", g)},
                           ConflictAlgorithm::replace));
    EXPECT_EQ(count("cards"), 2);
    EXPECT_EQ(count("cards_fts"), 2);
    EXPECT_EQ(search(QStringLiteral("omega")), QStringList{id});
    EXPECT_TRUE(search(QStringLiteral("alpha")).isEmpty());
    EXPECT_EQ(await(DB::getCard(id))->front(), QStringLiteral("omega"));
}

TEST_F(TextImportTest, BadFilesStoreNothing) {
    importText(rows(5));
    const qint64 cards = count("cards");
    const qint64 groups = count("groups");
    const qint64 logs = count("cardsrecord");

    QByteArray random(4096, 0);
    QRandomGenerator seeded(52);
    for (char& b : random) b = static_cast<char>(seeded.bounded(256));
    random[0] = '\xff';  // never a valid first byte
    QByteArray utf16 = QByteArray("\xff\xfe", 2);
    // After the mark FF FE comes little-endian UTF-16, low byte first, so each ASCII letter is
    // followed by a zero byte.
    for (const char c : QByteArray("front,back\nHund,dog\n")) utf16 += QByteArray(1, c) + QByteArray(1, '\0');
    const QString sparse = dir.filePath(QStringLiteral("sparse.csv"));
    {
        QFile file(sparse);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // 600 << 20 is 629,145,600 bytes, above the limit of 512 MB. Setting the length writes no
        // content, which costs little where the file system supports sparse files. The block
        // closes the file before the import opens it.
        ASSERT_TRUE(file.resize(qint64(600) << 20));
    }
    // Positions count from 0. The header line fills bytes 0 to 10, so in the Latin-1 file M is at
    // 11 and the bad byte at 12; in the cut file `Hund,` fills 11 to 15 and the unfinished
    // character starts at 16. The Latin-1 literal is split in two because the compiler would take
    // the following `de` for more hex digits.
    const struct {
        const char* name;
        QString path;
        QString error;  // empty: the empty summary
    } cases[] = {
        {"Latin-1", writeFile("latin1.csv", "front,back\nM\xfc" "de,tired\n"),
         "Failed to import CSV: the file is not UTF-8 text (byte 12)"},
        {"UTF-16", writeFile("utf16.csv", utf16), "Failed to import CSV: the file is not UTF-8 text (it is UTF-16)"},
        {"truncated sequence", writeFile("cut.csv", "front,back\nHund,\xe2\x82"),
         "Failed to import CSV: the file is not UTF-8 text (byte 16)"},
        {"600 MB", sparse, "Failed to import CSV: the file is larger than 512 MB"},
        {"random binary", writeFile("random.bin", random), "Failed to import CSV: the file is not UTF-8 text (byte 0)"},
        {"missing", dir.filePath("gone.csv"), "Failed to import CSV: File not found: " + dir.filePath("gone.csv")},
        {"empty", writeFile("empty.csv", ""), ""},
        {"byte-order mark only", writeFile("bom.csv", "\xef\xbb\xbf"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        progress.clear();
        // When an error is wanted but none is thrown, the second EXPECT fails; an unwanted error
        // fails in the handler, where its text is compared with an empty string.
        try {
            EXPECT_EQ(await(TextService::importFromPath(c.path, options())), ImportSummary{});
            EXPECT_TRUE(c.error.isEmpty());
        } catch (const std::exception& e) {
            EXPECT_EQ(errorText(e), c.error);
        }
        EXPECT_EQ(progress, Progress{});
        EXPECT_EQ(count("cards"), cards);
        EXPECT_EQ(count("groups"), groups);
        EXPECT_EQ(count("cardsrecord"), logs);
    }
}

// A file is read in pieces of 4 MiB: a character split between two pieces, and a last piece
// shorter than the others, come out whole.
TEST_F(TextImportTest, CharactersSplitBetweenTheReadPiecesComeOutWhole) {
    constexpr qsizetype kPiece = qsizetype(4) << 20;
    // In the three-byte case, for example, E2 82 ends the first piece and AC begins the second.
    // Decoding each piece by itself would spoil both halves.
    const struct {
        const char* name;
        QByteArray character;
        qsizetype before;  // its bytes in the first piece
    } cases[] = {
        {"two-byte, one before", "\xc3\xbc", 1},
        {"three-byte, two before", "\xe2\x82\xac", 2},
        {"four-byte, one before", "\xf0\x9f\x98\x80", 1},
        {"four-byte, three before", "\xf0\x9f\x98\x80", 3},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray group = "Pieces " + QByteArray::number(round);
        const QByteArray filler(1000, 'x');
        QByteArray text = "front,back,group\n";
        int rowsBefore = 0;
        // A filler row takes at most 1,016 bytes, so the loop ends with 1,185 to 2,200 bytes left
        // before the boundary. That is room enough for the start of the split row and some
        // padding.
        while (text.size() + 2 * 1100 < kPiece)
            text += "r" + QByteArray::number(rowsBefore++) + "," + filler + "," + group + "\n";
        // Sized so that the character starts exactly `c.before` bytes ahead of the boundary. The 6
        // bytes of `split,` come off as well, its sizeof less the closing zero.
        const QByteArray padding(kPiece - c.before - text.size() - qsizetype(sizeof("split,") - 1), 'y');
        text += "split," + padding + c.character + "z," + group + "\n";
        // Without this check a slip in the arithmetic would let the test pass with no character
        // split.
        ASSERT_EQ(text.indexOf(c.character), kPiece - c.before);
        for (int i = 0; i < 100; ++i) text += "after " + QByteArray::number(i) + ",b," + group + "\n";
        const QString path = writeFile(QStringLiteral("pieces%1.csv").arg(round++), text);

        EXPECT_EQ(await(TextService::importFromPath(path, options()), 120000),
                  (ImportSummary{.added = rowsBefore + 101}));
        QString back;
        for (const FlashCard& card : cardsIn(QString::fromUtf8(group))) {
            if (card.front() == QLatin1String("split")) back = card.back();
        }
        EXPECT_EQ(back, QString::fromUtf8(padding + c.character + "z"));
    }
}

// A host that stalls costs one time-out for the whole import, not one per chunk: its later
// images are left as written without asking again.
TEST_F(TextImportTest, StalledImageHostIsAskedOncePerImport) {
    ImageServer server;
    server.allowDownloads();
    ImageServer::Answer stall;
    stall.stall = true;
    server.route(QStringLiteral("/stall.png"), stall);
    // The limits belong to a shared instance and would outlast this test, so they are set back
    // below. 300 ms keeps the one expected wait short.
    MediaService::instance().setDownloadLimitsForTesting(std::chrono::milliseconds(300), MediaService::kMaxDownloadBytes);
    const QString image = QStringLiteral("![i](%1)").arg(server.url(QStringLiteral("/stall.png")));
    QString text = QStringLiteral("front,back,group\n");
    // 1,201 rows take three chunks, so a time-out remembered just within a chunk would send at
    // least three requests.
    for (int i = 0; i < 1201; ++i) text += QStringLiteral("f%1 %2,b,Pics\n").arg(i).arg(image);
    const ImportSummary summary = importText(text);
    // Comes before the checks because a failing ASSERT leaves the test at once.
    MediaService::instance().setDownloadLimitsForTesting(MediaService::kDownloadTimeout, MediaService::kMaxDownloadBytes);
    EXPECT_EQ(summary, (ImportSummary{.added = 1201}));
    EXPECT_EQ(server.hits(QStringLiteral("/stall.png")), 1);
    const QList<FlashCard> cards = cardsIn(QStringLiteral("Pics"));
    ASSERT_EQ(cards.size(), 1201);
    for (const FlashCard& card : cards) ASSERT_TRUE(card.front().endsWith(" " + image)) << card.front().toStdString();
}

// ---- Anki text ----

TEST(AnkiTextTest, StripTags) {
    // Tags go before entities are decoded, so `&lt;b&gt;` ends as a visible `<b>`. Decoding
    // happens once: `&amp;nbsp;` gives `&nbsp;` and not a space. A `<` that opens no tag stays, as
    // does a sound mark without its closing bracket. Lines are trimmed and blank ones dropped.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"", ""},
        {"<div>a<br>b<br/>c</div>", "a\nb\nc"},
        {"<p class=\"x\">one</p><P>two</P>", "one\ntwo"},
        {"hello [sound:hi.mp3] there", "hello  there"},
        {"&lt;b&gt;", "<b>"},
        {"&amp;nbsp;", "&nbsp;"},
        {"a&nbsp;b", "a b"},
        {"<b>bold</b> <img src=\"a.jpg\">", "bold"},
        {"  x  <br>  <br> y ", "x\ny"},
        {"a < b", "a < b"},
        {"<pre>kept</pre>", "kept"},
        {"[sound:unclosed", "[sound:unclosed"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextService::stripAnkiTags(c.in), c.out) << c.in.toStdString();
}

TEST(AnkiTextTest, SeparatorsAndFormatDetection) {
    // Names match without regard to case or outer spaces, and an empty value means tab. The third
    // entry is a backslash and a t, as typed in a file. A value that is no known name gives its
    // first character in lower case, so `Xyz` becomes x.
    const struct {
        QString value;
        QChar sep;
    } seps[] = {{"", u'\t'},  {" TAB ", u'\t'}, {"\\t", u'\t'}, {"Comma", u','},   {";", u';'},  {"semicolon", u';'},
                {"|", u'|'},  {"PIPE", u'|'},   {"space", u' '}, {"Colon", u':'}, {"#x", u'#'}, {"Xyz", u'x'}};
    for (const auto& c : seps) EXPECT_EQ(TextService::resolveSeparator(c.value), c.sep) << c.value.toStdString();

    // The first line with content decides, and spaces before it do not count. Letter case does:
    // `#Deck:` is not accepted where `#deck:` is. A `#notetype:` line alone is not enough.
    const struct {
        QString text;
        bool anki;
    } formats[] = {{"#separator:tab\na\tb", true}, {"\n  \n #html:true\n", true}, {"#deck:Spanish\n", true},
                   {"#Deck:Spanish\n", false},     {"#notetype:Basic\n", false}, {"front,back\n#deck:x", false},
                   {"", false}};
    for (const auto& c : formats) EXPECT_EQ(TextService::isAnkiTxtFormat(c.text), c.anki) << c.text.toStdString();
}

TEST(AnkiTextTest, ReadsNotesAsAnkiWritesThem) {
    struct Note {
        QString deck;
        QString front;
        QString back;
    };
    // Decks come from `#deck:` lines; a deck column is dropped like those for guid, note type and
    // tags, and such notes land in Default. A first field that repeats the current deck's name, in
    // any case, is dropped too if more fields follow, so the line `Spanish` by itself remains a
    // front. A quote that is not properly closed is plain text, and the next line is then a note
    // of its own. Notes with an empty front are left out.
    const struct {
        const char* name;
        QString text;
        QList<Note> notes;
    } cases[] = {
        {"comma separator and deck column", "#SEPARATOR:COMMA\n#deck column:1\nSpanish,hola,hello\n",
         {{"Default", "hola", "hello"}}},
        {"tags column dropped", "#separator:tab\n#tags column: 3\na\tb\ttag1 tag2\n", {{"Default", "a", "b"}}},
        {"deck name in the first field", "#deck:Spanish\nspanish\thola\thello\nSpanish\n",
         {{"Spanish", "hola", "hello"}, {"Spanish", "Spanish", ""}}},
        {"notes before a deck line", "#separator:tab\nx\ty\n#deck: Spanish \nuno\tone\n",
         {{"Default", "x", "y"}, {"Spanish", "uno", "one"}}},
        {"single field", "#html:true\nalone\n", {{"Default", "alone", ""}}},
        {"html cleaned", "#html:true\n<div>a<br>b</div>\t&lt;b&gt; [sound:x.mp3]\n", {{"Default", "a\nb", "<b>"}}},
        {"no front", "#separator:tab\n\tback only\n<br>\tx\n", {}},
        {"Anki export with guid, notetype, deck and tags",
         "#separator:tab\n#html:true\n#guid column:1\n#notetype column:2\n#deck column:3\n#tags column:6\n"
         "p&Gx;T9>kS\tBasic\tSpanish\thola\thello\tgreet\n"
         "Ab1%2\tBasic\tSpanish\t\"Cat <img src=\"\"a.jpg\"\">\"\t\"say \"\"miau\"\"\"\t\n"
         "Cd3\tBasic\tSpanish\ttab\t\"a\tb\"\t\n"
         "Ef4\tBasic\tSpanish\tpoem\t\"line one\nline two\r\nline three\"\tverse\n"
         "Gh5\tBasic\tSpanish\tlast\tone\t\n",
         {{"Default", "hola", "hello"},
          {"Default", "Cat", "say \"miau\""},
          {"Default", "tab", "a\tb"},
          {"Default", "poem", "line one\nline two\nline three"},
          {"Default", "last", "one"}}},
        {"separator named Colon", "#separator:Colon\n#html:false\nfront:back\n", {{"Default", "front", "back"}}},
        {"plain text with separator and html lines", "#separator:tab\n#html:false\nfront\tback\n",
         {{"Default", "front", "back"}}},
        {"header-less TSV", "a\tb\nc\td\n", {{"Default", "a", "b"}, {"Default", "c", "d"}}},
        {"quote that does not close a field", "\"Hi\" she said\tback\n", {{"Default", "\"Hi\" she said", "back"}}},
        {"quote never closed", "\"open\tx\nnext\ty\n", {{"Default", "\"open", "x"}, {"Default", "next", "y"}}},
        {"header lines only at a record start", "#deck:A\nq\t\"x\n#deck:B\"\nr\ts\n", {{"A", "q", "x\n#deck:B"}, {"A", "r", "s"}}},
        {"lone carriage returns end lines", "#deck:X\ra\tb\rc\td", {{"X", "a", "b"}, {"X", "c", "d"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AnkiNotes read = TextService::readAnkiNotes(c.text);
        ASSERT_EQ(read.notes.size(), c.notes.size());
        for (qsizetype i = 0; i < c.notes.size(); ++i) {
            EXPECT_EQ(read.notes[i].deck, c.notes[i].deck);
            EXPECT_EQ(read.notes[i].front, c.notes[i].front);
            EXPECT_EQ(read.notes[i].back, c.notes[i].back);
        }
    }
}

// A file long enough to be cleaned on several threads: every note keeps its place, its deck
// (deck lines fall inside and between the parts) and its cleaned fields.
TEST(AnkiTextTest, LongFileKeepsOrderAndDecks) {
    // A deck line before every 997th note gives 23 decks after Default, the last one starting at
    // note 22,931.
    constexpr int kNotes = 23'457;
    constexpr int kPerDeck = 997;
    QString text = QStringLiteral("#separator:tab\n#html:true\n");
    struct Expected {
        qsizetype line;
        QString deck, front, back;
    };
    QList<Expected> expected;
    qsizetype line = 2;
    QString deck = QStringLiteral("Default");
    for (int i = 0; i < kNotes; ++i) {
        if (i % kPerDeck == 0 && i > 0) {
            deck = QStringLiteral("Deck %1").arg(i / kPerDeck);
            text += QStringLiteral("#deck:") + deck + u'\n';
            ++line;
            // The first note of a deck carries the deck's name in its first field.
            text += deck.toUpper() + QStringLiteral("\tnamed %1\t<b>b</b>%1\n").arg(i);
            expected.append({line++, deck, QStringLiteral("named %1").arg(i), QStringLiteral("b%1").arg(i)});
            continue;
        }
        // The back is a quoted field with doubled quotes: for note 5 it reads `"q ""5"""` in the
        // file and `q "5"` once cleaned. The `<br>` becomes a line break.
        text += QStringLiteral("f<br>%1\t\"q \"\"%1\"\"\"\n").arg(i);
        expected.append({line++, deck, QStringLiteral("f\n%1").arg(i), QStringLiteral("q \"%1\"").arg(i)});
    }
    const AnkiNotes read = TextService::readAnkiNotes(text);
    ASSERT_EQ(read.notes.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const AnkiNote& note = read.notes.at(i);
        const Expected& want = expected.at(i);
        // Compared by hand so that a shift near the start gives one message and not thousands.
        if (note.line == want.line && note.deck == want.deck && note.front == want.front && note.back == want.back)
            continue;
        ADD_FAILURE() << "note " << i << ": line " << note.line << " deck " << note.deck.toStdString() << " front "
                      << note.front.toStdString() << " back " << note.back.toStdString();
        break;
    }
    // `line` now holds the number of lines ended by a break, 2 + 23,457 + 23 = 23,482. The reader
    // also counts the empty one after the last break, hence 23,483.
    EXPECT_EQ(read.lines, line + 1);
}

TEST_F(TextImportTest, AnkiExportHasTheExactLines) {
    const QString a = groupId(QStringLiteral("A"));
    const QString b = groupId(QStringLiteral("B"));
    const QList<QPair<QString, QList<FlashCard>>> groups{
        {QStringLiteral("A"), {makeCard("one", "1", a), makeCard("two\nlines", "2", a)}},
        {QStringLiteral("B"), {makeCard("three", "3", b)}}};
    const QString path = await(TextService::exportToAnkiTxt(groups, dir.filePath(QStringLiteral("out.txt"))));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A line break inside a card goes out as `<br>`, which keeps the note on one line. A blank
    // line closes the header and each deck.
    EXPECT_EQ(file.readAll(),
              "#separator:tab\n#html:true\n#notetype:Basic\n\n#deck:A\none\t1\ntwo<br>lines\t2\n\n#deck:B\nthree\t3\n\n");
    EXPECT_EQ(TextService::ankiTxtContent({}), "#separator:tab\n#html:true\n#notetype:Basic\n\n");
}

TEST_F(TextImportTest, AnkiRoundTripKeepsTabsAndQuotes) {
    const QString g = groupId(QStringLiteral("Round"));
    // Each text serves once as a front and once as a back, since the index wraps round: the last
    // card gets sides[0]. As a front, `#deck:not a header` stands at the start of a line, where it
    // would be read as a directive if the export did not protect it.
    const QStringList sides{"tab\tinside", "say \"hi\"", "two \"\" quotes", "\"leading quote",
                            "crlf\r\nline", "plain",     "#deck:not a header"};
    QList<FlashCard> cards;
    for (qsizetype i = 0; i < sides.size(); ++i)
        cards.append(makeCard(sides[i], sides[(i + 1) % sides.size()], g));
    await(DB::addCardsBulk(cards));
    const QString path =
        await(TextService::exportToAnkiTxt({{QStringLiteral("Round"), cards}}, dir.filePath(QStringLiteral("r.txt"))));
    // The cards are deleted first so that the import adds seven instead of matching these.
    QStringList ids;
    for (const FlashCard& card : cards) ids.append(card.id());
    await(DB::deleteCards(ids));
    const ImportSummary summary = await(TextService::importFromPath(path, options()));
    EXPECT_EQ(summary, (ImportSummary{.added = sides.size()}));
    QHash<QString, QString> backByFront;
    for (const FlashCard& card : cardsIn(QStringLiteral("Round"))) backByFront.insert(card.front(), card.back());
    for (qsizetype i = 0; i < sides.size(); ++i) {
        // A carriage return never survives: the line break does.
        const auto stored = [](QString s) { return s.remove(u'\r'); };
        EXPECT_EQ(backByFront.value(stored(sides[i]), "<missing>"), stored(sides[(i + 1) % sides.size()]))
            << sides[i].toStdString();
    }
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().first, progress.last().second);
}

TEST_F(TextImportTest, AnkiImportMakesDeckGroupsAndAsksOnce) {
    const QString spanish = groupId(QStringLiteral("Spanish"));
    // Has to match `hola` in the file: fronts are compared without case and outer spaces.
    await(DB::addCard(makeCard(" HOLA ", "old", spanish)));
    const QString text = QStringLiteral("#separator:tab\nfirst\t1\n#deck:Spanish\nhola\thello\nadios\tbye\n#deck:French\n"
                                        "oui\tyes\n");
    EXPECT_EQ(importText(text, asking(std::nullopt)), (ImportSummary{.skipped = 4}));
    EXPECT_EQ(asked, QList<qsizetype>{1});
    // Groups are made before the question, so they stay after a refusal.
    EXPECT_TRUE(DB::getGroupUuid(QStringLiteral("French")).has_value());
    EXPECT_EQ(frontsIn(QStringLiteral("French")), QStringList{});

    progress.clear();
    // The refused notes were not stored, so three of the four count as added now and `hola` alone
    // as updated.
    EXPECT_EQ(importText(text, asking(ImportConflictResult{S::replace})), (ImportSummary{.added = 3, .updated = 1}));
    EXPECT_EQ(frontsIn(QStringLiteral("Spanish")), (QStringList{"adios", "hola"}));
    EXPECT_EQ(frontsIn(QStringLiteral("French")), QStringList{"oui"});
    EXPECT_EQ(frontsIn(QStringLiteral("Default")), QStringList{"first"});
    // Anki progress counts lines, not notes: seven lines and the empty one after the last break
    // make 8, reported once.
    EXPECT_EQ(progress, (Progress{{8, 8}}));
}

// A file of more notes than one write takes: every note is stored, with its full-text row,
// and the duplicate is asked about once.
TEST_F(TextImportTest, LongAnkiFileIsStoredWhole) {
    constexpr int kNotes = 41'001;
    const QString spanish = groupId(QStringLiteral("Spanish"));
    await(DB::addCard(makeCard("n 7", "old", spanish)));
    QString text = QStringLiteral("#separator:tab\n#deck:Spanish\n");
    for (int i = 0; i < kNotes; ++i) text += QStringLiteral("n %1\tb %1\n").arg(i);
    EXPECT_EQ(importText(text, asking(ImportConflictResult{S::replace})),
              (ImportSummary{.added = kNotes - 1, .updated = 1}));
    EXPECT_EQ(asked, QList<qsizetype>{1});
    const QList<FlashCard> cards = cardsIn(QStringLiteral("Spanish"));
    EXPECT_EQ(cards.size(), kNotes);
    EXPECT_EQ(count("cards"), kNotes);
    // The cards made in parts come in file order, each with an id of its own; the updated card
    // keeps its place.
    QStringList expected{QStringLiteral("n 7")};
    for (int i = 0; i < kNotes; ++i) {
        if (i != 7) expected.append(QStringLiteral("n %1").arg(i));
    }
    QSet<QString> ids;
    for (qsizetype i = 0; i < cards.size(); ++i) {
        ASSERT_EQ(cards.at(i).front(), expected.at(i)) << "card " << i;
        ids.insert(cards.at(i).id());
    }
    EXPECT_EQ(ids.size(), kNotes);
    // Writes this large leave their full-text rows to the worker, which writes them next.
    ASSERT_TRUE(test_support::waitUntil([] { return !FtsBackfill::isPending(); }, 60000));
    EXPECT_EQ(count("cards_fts"), kNotes);
    ASSERT_FALSE(progress.isEmpty());
    // Lines again: two directives, 41,001 notes and the empty last line make 41,004.
    EXPECT_EQ(progress.last(), (std::pair<qsizetype, qsizetype>{kNotes + 3, kNotes + 3}));
}

}  // namespace
