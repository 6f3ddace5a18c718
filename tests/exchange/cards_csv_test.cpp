/*
 * Checks card import and export as CSV against exact rows, messages and bytes. The reader tests
 * turn literal texts and fixture files into rows with one fixed present moment, so defaulted times
 * can be compared, and hold the reading of large texts and the chunked stream against a plain
 * single pass. The writer tests store cards and review logs in a database, export them and look at
 * the file, taking getCardRecord as the measure of which log is the newest. Times without an
 * offset follow the process's time zone, so tests that compare written time columns as text set
 * that zone through a ZoneScope.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <ctime>

#include "exchange/csv_row_stream.h"
#include "exchange/text_service.h"
#include "exchange/text_service_access.h"
#include "models/review_log.h"
#include "services/card_store_fixture.h"
#include "storage/app_path_provider.h"
#include "utils/card_text_limit.h"
#include "utils/errors.h"
#include "zone_scope.h"

namespace {

using test_support::await;
using DB = DatabaseService;

// Milliseconds since 1970, here 2023-11-14T22:13:20Z. The reader gets it as the present, so a time
// that falls back to the default has exactly this value.
constexpr qint64 kNow = 1'700'000'000'000;
// 24 * 60 * 60 * 1000 ms, the delay a row with history gets when it names no next review.
constexpr qint64 kDay = 86'400'000;
const QString kDataDir = QStringLiteral(QUIBBET_SOURCE_DIR "/tests/services/data/csv");

// Gives the kept rows only. Refused rows do not show here, so tests about them call readCsvContent
// through the access class.
QList<CsvCardRow> read(const QString& content, std::optional<QString> forceGroup = std::nullopt,
                       const QString& defaultGroup = QStringLiteral("Default")) {
    return TextService::parseCsvContent({content, defaultGroup, std::move(forceGroup), kNow});
}

QStringList fronts(const QList<CsvCardRow>& rows) {
    QStringList out;
    for (const CsvCardRow& row : rows) out.append(row.front);
    return out;
}

QStringList backs(const QList<CsvCardRow>& rows) {
    QStringList out;
    for (const CsvCardRow& row : rows) out.append(row.back);
    return out;
}

qint64 utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch();
}

// Uses the zone in force at the call, which is also the reader's rule for times without an offset,
// so expectations built with it hold in whatever zone the tests run.
qint64 local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms)).toMSecsSinceEpoch();
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    // An unreadable file gives no bytes, so a missing fixture shows up as wrong rows and not as an
    // open error.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// ---- Reader ----

TEST(CardsCsvReaderTest, HeaderRowsAndHeaderlessRows) {
    // Both lists have one entry for each kept row, with an empty string for a missing back. In the
    // case of empty rows the semicolon line stays: the delimiter there is the comma, so the
    // semicolon is the text of a one-cell row.
    const struct {
        const char* name;
        const char* text;
        QStringList fronts;
        QStringList backs;
    } cases[] = {
        {"header of front and back", "front,back\nHund,dog\nKatze,cat", {"Hund", "Katze"}, {"dog", "cat"}},
        {"header names trimmed and lower-cased", " Front ;BACK\nHund;dog", {"Hund"}, {"dog"}},
        {"two-cell rows without header", "Hund,dog\nKatze,cat", {"Hund", "Katze"}, {"dog", "cat"}},
        // The first card mentions a column name but no cell is "front": it is a card.
        {"first card mentioning back",
         "backpack,Rucksack\nstate,Zustand",
         {"backpack", "state"},
         {"Rucksack", "Zustand"}},
        {"three cells join the back again", "word,meaning, with comma", {"word"}, {"meaning, with comma"}},
        {"one cell", "alone\n", {"alone"}, {""}},
        {"<br> is a line break", "front,back\nA<br>B,C<br>D", {"A\nB"}, {"C\nD"}},
        {"rows without front dropped", "front,back\n,lost\n  ,lost too\nkept,x", {"kept"}, {"x"}},
        {"empty rows dropped", "a,b\n\n,,\n;\nc,d", {"a", ";", "c"}, {"b", "", "d"}},
        {"sep= line is no row", "sep=;\nfront;back\na,1;b", {"a,1"}, {"b"}},
        {"detected semicolons", "front;back\na,1;b\nc;d", {"a,1", "c"}, {"b", "d"}},
        {"detected tabs", "front\tback\na,b\tc", {"a,b"}, {"c"}},
        {"detected bars", "front|back\na;b|c", {"a;b"}, {"c"}},
        {"later column of a name wins", "front,back,front\nx,y,z", {"z"}, {"y"}},
        {"cells beyond the header ignored", "front\nx,y,z", {"x"}, {""}},
        {"CR and CRLF line ends", "front,back\r\na,b\rc,d\r\n", {"a", "c"}, {"b", "d"}},
        {"quoted cells", "front,back\n\"a,\"\"q\"\"\nnext\",\"b\"", {"a,\"q\"\nnext"}, {"b"}},
        {"quote inside an unquoted cell", "front,back\nsay \"hi\",x", {"say \"hi\""}, {"x"}},
        {"delimiters inside quotes do not decide",
         "front,back\n\"a;b;c;d;e;f;g;h;i;j;k\",x\n\"l;m;n;o;p;q;r;s;t;u\",y",
         {"a;b;c;d;e;f;g;h;i;j;k", "l;m;n;o;p;q;r;s;t;u"},
         {"x", "y"}},
        {"formula-looking cells stay as written",
         "front,back\n=1+1,- item\n+1,@x",
         {"=1+1", "+1"},
         {"- item", "@x"}},
        {"empty text", "", {}, {}},
    };
    for (const auto& c : cases) {
        const QList<CsvCardRow> rows = read(QString::fromUtf8(c.text));
        EXPECT_EQ(fronts(rows), c.fronts) << c.name;
        EXPECT_EQ(backs(rows), c.backs) << c.name;
    }
}

TEST(CardsCsvReaderTest, HeaderlessFourCellsGiveIdFrontBackGroup) {
    // Four cells or more are read as id, front, back and group; the fifth is dropped and blanks
    // around the others are trimmed. The second row ends in a comma: its empty fourth cell still
    // makes it a four-cell row, but the group falls back to the default.
    const QList<CsvCardRow> rows = read(QStringLiteral(" id1 , Wort , Back ,  Verbs , ignored\nx,y,z,"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].id, QStringLiteral("id1"));
    EXPECT_EQ(rows[0].front, QStringLiteral("Wort"));
    EXPECT_EQ(rows[0].back, QStringLiteral("Back"));
    EXPECT_EQ(rows[0].group, QStringLiteral("Verbs"));
    EXPECT_EQ(rows[1].group, QStringLiteral("Default"));
    // Columns the row does not have take the reader's defaults: the present, stability 0 and
    // difficulty 2.5.
    EXPECT_EQ(rows[1].nextReview, kNow);
    EXPECT_EQ(rows[1].stability, 0.0);
    EXPECT_EQ(rows[1].difficulty, 2.5);
}

TEST(CardsCsvReaderTest, GroupRules) {
    // The group is the first of these that is not blank after trimming: the forced group, the
    // row's own cell, the default group passed in, and last the literal Default.
    const QString text = QStringLiteral("front,group\na, Verbs \nb,\n");
    EXPECT_EQ(read(text)[0].group, QStringLiteral("Verbs"));
    EXPECT_EQ(read(text)[1].group, QStringLiteral("Default"));
    EXPECT_EQ(read(text, std::nullopt, QStringLiteral(" Mine "))[1].group, QStringLiteral("Mine"));
    EXPECT_EQ(read(text, std::nullopt, QStringLiteral("  "))[1].group, QStringLiteral("Default"));
    EXPECT_EQ(read(text, QStringLiteral(" Forced "))[0].group, QStringLiteral("Forced"));
    EXPECT_EQ(read(text, QStringLiteral("  "))[0].group, QStringLiteral("Verbs"));
    EXPECT_EQ(TextService::resolveFinalGroup(QStringLiteral(" g "), std::nullopt, QStringLiteral("d")),
              QStringLiteral("g"));
    // The byte order mark is trimmed like a blank, so this name comes out empty and falls back
    // too.
    EXPECT_EQ(TextService::normalizeGroupForKey(QStringLiteral(" \uFEFF ")), QStringLiteral("Default"));
}

TEST(CardsCsvReaderTest, ValuesAndTheirDefaults) {
    // Cells belong to these 15 columns by position, so the number of commas matters: in the row
    // with 0.5 further down, eight commas lead to scheduled_days.
    const QString header = QStringLiteral(
        "front,card_id,group_id,reps,stability,difficulty,lapses,state,"
        "scheduled_days,next_review,created_at,updated_at,deleted_at,reviewed_at,ef\n");
    const auto row = [&](const QString& cells) {
        const QList<CsvCardRow> rows = read(header + cells);
        EXPECT_EQ(rows.size(), 1) << cells.toStdString();
        // The size check above does not stop the test, so value returns an empty row instead of
        // indexing past the end.
        return rows.value(0, CsvCardRow{});
    };

    const CsvCardRow full = row(QStringLiteral(
        "f, id , gid ,+3, 4.5e0 ,5.25, 1 ,2,2.5,2024-03-05T14:07:09.000+01:00,2024-01-01,2024-02-01T00:00Z,"
        "2024-02-02T00:00:00Z,2024-03-04T10:00:00.000+01:00,"));
    EXPECT_EQ(full.id, QStringLiteral("id"));
    EXPECT_EQ(full.groupId, QStringLiteral("gid"));
    EXPECT_EQ(full.reps, 3);
    EXPECT_EQ(full.stability, 4.5);
    EXPECT_EQ(full.difficulty, 5.25);
    EXPECT_EQ(full.lapses, 1);
    EXPECT_EQ(full.state, 2);
    EXPECT_EQ(full.scheduledDays, 3);  // halves away from zero
    // 14:07:09 at +01:00 is 13:07:09 UTC.
    EXPECT_EQ(full.nextReview, utc(2024, 3, 5, 13, 7, 9));
    // A date alone is midnight in the local zone, while the times around it carry an offset or Z
    // and are exact.
    EXPECT_EQ(full.createdAt, local(2024, 1, 1));
    EXPECT_EQ(full.updatedAt, utc(2024, 2, 1));
    EXPECT_EQ(full.deletedAt, utc(2024, 2, 2));
    EXPECT_EQ(full.lastReview, utc(2024, 3, 4, 9));

    // What does not fit takes the default; times outside 1970..9999 count as absent.
    const CsvCardRow hostile = row(QStringLiteral(
        "f,,,99999999999,nan,inf,-2147483649,1.5,1e999,1969-12-31T23:59:59Z,10000-01-01T00:00:00Z,yesterday,"
        "2024-02-30,,"));
    EXPECT_EQ(hostile.id, std::nullopt);
    EXPECT_EQ(hostile.groupId, std::nullopt);
    // 99999999999 does not fit 32 bits, -2147483649 is one below the smallest 32-bit value, 1.5 is
    // not whole and 1e999 overflows a double. Each is replaced by its column's default and not
    // clamped to the nearest allowed value.
    EXPECT_EQ(hostile.reps, 0);
    EXPECT_EQ(hostile.stability, 0.0);
    EXPECT_EQ(hostile.difficulty, 2.5);
    EXPECT_EQ(hostile.lapses, 0);
    EXPECT_EQ(hostile.state, 0);
    EXPECT_EQ(hostile.scheduledDays, 0);
    EXPECT_EQ(hostile.nextReview, kNow);  // no history
    EXPECT_EQ(hostile.createdAt, kNow);
    EXPECT_EQ(hostile.updatedAt, kNow);
    EXPECT_EQ(hostile.deletedAt, std::nullopt);
    EXPECT_EQ(hostile.lastReview, std::nullopt);

    // 0.5 rounds up to 1. 4e9 is a proper number but beyond 32 bits, so it gives 0, while the
    // largest 32-bit value itself is kept.
    EXPECT_EQ(row(QStringLiteral("f,,,,,,,,0.5,,,,,,")).scheduledDays, 1);
    EXPECT_EQ(row(QStringLiteral("f,,,,,,,,4e9,,,,,,")).scheduledDays, 0);
    EXPECT_EQ(row(QStringLiteral("f,,,2147483647,,,0,,,,,,,,")).reps, 2147483647);
}

// Values a card of the program's own could not have refuse their row, which the reader names
// by the line it starts on; the rows around it are read as usual.
TEST(CardsCsvReaderTest, ValuesOutsideTheCardRulesRefuseTheirRow) {
    const QString header =
        QStringLiteral("front,back,reps,stability,difficulty,lapses,state,scheduled_days,ef\n");
    // A value that can be read but breaks a card rule is treated differently from one that cannot
    // be read: -2147483648 fits 32 bits and refuses the row, where -2147483649 in the test above
    // only became 0.
    const struct {
        const char* cells;
        const char* reason;  // empty: the row is kept
    } cases[] = {
        {"state 3,,,,,,3,,", ""},
        {"difficulty 0 and 10,,,,0,,,,", ""},
        {"state 77,,,,,,77,,", "state 77 is not 0 to 3"},
        {"state -1,,,,,,-1,,", "state -1 is not 0 to 3"},
        {"reps,,-1,,,,,,", "reps -1 is negative"},
        {"lapses,,,,,-2147483648,,,", "lapses -2147483648 is negative"},
        {"scheduled,,,,,,,-2.5,", "scheduled days -3 is negative"},
        {"stability,,,-0.5,,,,,", "stability -0.5 is negative"},
        {"difficulty low,,,,-1e308,,,,", "difficulty -1e+308 is not 0 to 10"},
        {"difficulty high,,,,10.5,,,,", "difficulty 10.5 is not 0 to 10"},
        {"sm-2 factor,,,0,,,,,-2", "stability -20 is negative"},
    };
    // Two reasons show derived values. Scheduled days are checked after rounding, so -2.5 is
    // reported as -3. In the last case stability is 0, so it is taken as ten times the ef factor,
    // and -2 * 10 = -20 is refused as negative.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cells);
        // Between two good rows, so the line is the third of the file.
        const CsvRead got = TextServiceTestAccess::readCsvContent(
            {header + QStringLiteral("first,b\n") + QLatin1String(c.cells) + QStringLiteral("\nlast,b\n"),
             QStringLiteral("Default"), std::nullopt, kNow});
        if (!*c.reason) {
            EXPECT_EQ(fronts(got.rows).size(), 3);
            EXPECT_TRUE(got.refused.isEmpty());
            continue;
        }
        EXPECT_EQ(fronts(got.rows), (QStringList{QStringLiteral("first"), QStringLiteral("last")}));
        ASSERT_EQ(got.refused.size(), 1);
        EXPECT_EQ(got.refused[0].line, 3);
        EXPECT_EQ(got.refused[0].reason, QLatin1String(c.reason));
    }
}

TEST(CardsCsvReaderTest, Sm2RowsAndReviewHistory) {
    const QString header =
        QStringLiteral("front,stability,difficulty,ef,reps,scheduled_days,next_review,reviewed_at\n");
    // The ef cell counts only while the row has no stability of its own. Row a takes 2.6 as its
    // difficulty in place of 7, and 2.6 * 10 = 26 as its stability; row b has stability 3 and
    // keeps both of its values.
    const QList<CsvCardRow> rows =
        read(header + QStringLiteral("a,0,7,2.6,,,,\n"
                                     "b,3,7,2.6,,,,\n"
                                     "c,0,7,1e308,,,,\n"
                                     "d,,,,3,,,\n"
                                     "e,,,,,,2030-01-01T00:00:00Z,\n"
                                     "f,,,,,0.4,,\n"
                                     "g,,,,,,2030-01-01T00:00:00Z,2024-01-01T00:00:00Z\n"
                                     "h,,,2.6,,,2030-01-01T00:00:00Z,\n"));
    ASSERT_EQ(rows.size(), 8);
    EXPECT_EQ(rows[0].difficulty, 2.6);
    EXPECT_EQ(rows[0].stability, 26.0);
    EXPECT_EQ(rows[1].difficulty, 7.0);
    EXPECT_EQ(rows[1].stability, 3.0);
    // For 1e308 the factor itself falls back to 2.5, which then gives 2.5 * 10 = 25 as the
    // stability.
    EXPECT_EQ(rows[2].difficulty, 2.5);  // ten times the factor would not be finite
    EXPECT_EQ(rows[2].stability, 25.0);
    EXPECT_EQ(rows[3].nextReview, kNow + kDay);      // reps without a next review
    EXPECT_EQ(rows[4].nextReview, kNow);             // no history: a next review is not used
    EXPECT_EQ(rows[5].nextReview, kNow + kDay);      // scheduled days above 0 before rounding
    EXPECT_EQ(rows[6].nextReview, utc(2030, 1, 1));  // a review time is history
    EXPECT_EQ(rows[6].lastReview, utc(2024, 1, 1));
    EXPECT_EQ(rows[7].nextReview, kNow);  // the SM-2 stability is not history
}

TEST(CardsCsvReaderTest, SpreadsheetFixtures) {
    // Five files of different layout must all give these rows, so a change in how delimiters, line
    // ends or the byte order mark are handled shows as a difference between files.
    const QStringList spreadsheetFronts = {"Hund, der", "Er sagte \"Hallo\"", "spaced"};
    const QStringList spreadsheetBacks = {"the dog", "he said\nhello", "x"};
    for (const char* name : {"excel_bom_crlf.csv", "excel_semicolon.csv", "excel_semicolon_sep.csv",
                             "excel_tab.csv", "bars.csv"}) {
        const QList<CsvCardRow> rows =
            read(QString::fromUtf8(fileBytes(kDataDir + u'/' + QLatin1String(name))));
        EXPECT_EQ(fronts(rows), spreadsheetFronts) << name;
        EXPECT_EQ(backs(rows), spreadsheetBacks) << name;
        // The checks above do not stop the test, so the rows are indexed only when all three are
        // there.
        if (rows.size() == 3) {
            EXPECT_EQ(rows[0].group, QStringLiteral("Animals")) << name;
            EXPECT_EQ(rows[2].group, QStringLiteral("Default")) << name;
        }
    }

    // A quote never closed refuses the file rather than the rows around it being guessed at.
    EXPECT_THROW(read(QString::fromUtf8(fileBytes(kDataDir + QStringLiteral("/unterminated_quote.csv")))),
                 ArgumentError);

    const QList<CsvCardRow> odd =
        read(QString::fromUtf8(fileBytes(kDataDir + QStringLiteral("/nul_bom_cells.csv"))));
    ASSERT_EQ(odd.size(), 1);
    // The length is passed because the text holds a NUL, at which fromUtf8 would otherwise stop.
    EXPECT_EQ(odd[0].front, QString::fromUtf8("a\0b", 3));
    EXPECT_EQ(odd[0].back, QStringLiteral("bom inside"));

    const QList<CsvCardRow> wide =
        read(QString::fromUtf8(fileBytes(kDataDir + QStringLiteral("/wide_500.csv"))));
    ASSERT_EQ(wide.size(), 1);
    EXPECT_EQ(wide[0].front, QStringLiteral("wide front"));
    EXPECT_EQ(wide[0].back, QStringLiteral("wide back"));
}

// A side over the card text limit refuses its row; a side of exactly the limit is kept.
TEST(CardsCsvReaderTest, SidesOverTheLimitRefuseTheirRow) {
    // The limit counts UTF-8 bytes, not characters. An x is one byte, so this side is exactly at
    // the limit.
    const QString limit(kMaxCardSideBytes, u'x');
    // Fewer characters than the limit but more bytes: at 1 MiB, 1048576 / 3 + 1 = 349526
    // characters make 1048578 bytes, two too many.
    const QString over(kMaxCardSideBytes / 3 + 1, QChar(0x4E2D));  // three bytes each in UTF-8
    const CsvRead got =
        TextServiceTestAccess::readCsvContent({QStringLiteral("front,back\n") + limit + QStringLiteral(",b\nsmall,") +
                                          over + QStringLiteral("\n") + limit + QStringLiteral("x,b\nend,b"),
                                      QStringLiteral("Default"), std::nullopt, kNow});
    ASSERT_EQ(got.rows.size(), 2);
    EXPECT_EQ(got.rows[0].front.size(), kMaxCardSideBytes);
    EXPECT_EQ(got.rows[1].front, QStringLiteral("end"));
    EXPECT_EQ(got.refused,
              (QList<CsvRowRefusal>{
                  {3, QStringLiteral("the back is longer than 1 MiB"), QStringLiteral("Default")},
                  {4, QStringLiteral("the front is longer than 1 MiB"), QStringLiteral("Default")}}));
}

// A quote that is never closed refuses the whole text, naming the line it opens on: before,
// every line after it was merged into one cell or read line by line as a guess.
TEST(CardsCsvReaderTest, AQuoteNeverClosedRefusesTheText) {
    // Large enough for the text to be read in parts, so the last case also checks that lines are
    // counted across them.
    const QString big(3 * 1024 * 1024, u'x');
    const struct {
        const char* name;
        QString text;
        int line;
    } cases[] = {
        {"only a quote", QStringLiteral("\""), 1},
        {"after a doubled quote", QStringLiteral("front\n\"a\"\""), 2},
        {"in the middle", QStringLiteral("front,back\na,b\nc,\"d\ne,f\ng,h\n"), 3},
        {"after closed quotes over lines", QStringLiteral("front,back\n\"a\nb\",c\nd,\"e\n"), 4},
        {"carriage returns", QStringLiteral("front,back\r\na,b\r\n\"c,d\r\n"), 3},
        {"after a sep line", QStringLiteral("sep=;\nfront;back\n\"a;b\n"), 3},
        {"at the end of a large text",
         QStringLiteral("front,back\n") + big + QStringLiteral(",b\nc,d\n\"never closed"), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Caught by hand because the message with its line number matters as well as the type.
        try {
            read(c.text);
            ADD_FAILURE() << "read";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("the quote that opens on line %1 is never closed").arg(c.line));
        }
    }
}

// A text of a few million characters is read in parts side by side; the rows must be the
// ones a single pass gives. Each case repeats a block whose quoted cells hold line breaks,
// delimiters, doubled quotes and lines that look like rows: the result is the block's own
// rows, repeated.
TEST(CardsCsvReaderTest, LargeTextsGiveTheRowsOfOnePass) {
    struct Case {
        const char* name;
        QString head;
        QString block;
        QString tail;
        qsizetype tailRows;  // rows the tail adds
    };
    // A reader that began a part inside a quoted cell would take y,z,w for a row and
    // front,back,group for a header; both are cell text here. The block also holds an empty line
    // and a row of bare commas, which must add nothing in any copy.
    const QString tricky = QStringLiteral(
        "plain front,plain back,Deck A,1.5\n"
        "\"quoted, with comma\",\"two\nlines\",Deck B,2\n"
        "\"a \"\"quote\"\" inside\",\"x\ny,z,w\nfront,back,group\n\",Deck A,0\n"
        "\n"
        "\"closed\"after,un\"quoted,Deck C,3\n"
        ",,,\n"
        "line<br>break,\"\"\"\",\"\",4\n"
        "\"\n\",only newline,Deck D,5\n");
    const Case cases[] = {
        {"header", QStringLiteral("front,back,group,stability\n"), tricky, {}, 0},
        {"header crlf",
         QStringLiteral("front,back,group,stability\r\n"),
         QString(tricky).replace(u'\n', QStringLiteral("\r\n")),
         {},
         0},
        {"no header",
         {},
         QStringLiteral("id-1,\"f\nf\",b,G\nsecond,\"b,b\",more,cells,here\nthird\n\n"),
         {},
         0},
        {"semicolons", QStringLiteral("front;back\n"), QStringLiteral("\"a;b\";c\nd;\"e\n;f\"\n"), {}, 0},
        {"delimiter at the end", QStringLiteral("front,back,group\n"),
         QStringLiteral("a,b,c\n\"d\",\"e\",f\n"), QStringLiteral("g,h,"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The small text is the reference. Each block ends with a line break and the header sits
        // in the head alone, so every further copy of the block has to add the same rows.
        const QList<CsvCardRow> once = read(c.head + c.block);
        ASSERT_FALSE(once.isEmpty());
        QString large = c.head;
        qsizetype copies = 0;
        // Grows by whole blocks only, which keeps the expected row count a plain multiple of the
        // reference.
        while (large.size() < 3 * 1024 * 1024) {
            large += c.block;
            ++copies;
        }
        large += c.tail;
        const QList<CsvCardRow> rows = read(large);
        // Stops on a wrong count, because the loop below indexes the rows without a check.
        ASSERT_EQ(rows.size(), once.size() * copies + c.tailRows);
        for (qsizetype i = 0; i < once.size() * copies; ++i) {
            // If a block gave 5 rows, row 12 would have to equal row 12 % 5 = 2 of the reference.
            ASSERT_EQ(rows[i], once[i % once.size()]) << "row " << i;
        }
        // The tail ends in a delimiter with no line break after it, and its row must still be
        // read.
        if (c.tailRows) EXPECT_EQ(rows.last().front, QStringLiteral("g"));
    }
}

// The import scans a text once and reads its kept rows again a chunk at a time: the rows,
// refusals and groups must be those of the reader in one pass, for any window of rows.
TEST(CardsCsvReaderTest, TheStreamGivesTheRowsOfOnePassInChunks) {
    // Each front spans two lines, so line numbers and row numbers drift apart. State 9 refuses
    // every 97th row: i = 0, 97 and so on up to 1261, which is 14 of the 1300 rows and leaves
    // 1286.
    QString manyRows = QStringLiteral("front,back,group,state\n");
    for (int i = 0; i < 1300; ++i) {
        manyRows += QStringLiteral("\"f %1\nline\",b %1,G%2,%3\n").arg(i).arg(i % 7).arg(i % 97 == 0 ? 9 : 1);
        // These lines give no rows but still move the line numbers of the refusals after them.
        if (i % 250 == 0) manyRows += QStringLiteral("\n,,,\n");
    }
    // Puts a byte order mark, a sep line and CRLF ends around the cells, and the delimiter itself
    // inside each quoted back. Every fifth row carries an id; the others have an empty last cell.
    QString large = QStringLiteral("\xFEFFsep=;\r\nfront;back;group;card_id\r\n");
    for (int i = 0; large.size() < 3 * 1024 * 1024; ++i)
        large += QStringLiteral("front %1;\"back;%1\";Deck %2;%3\r\n")
                     .arg(i)
                     .arg(i % 3)
                     .arg(i % 5 ? QString() : QStringLiteral("id%1").arg(i));
    const struct {
        const char* name;
        QString text;
        QStringList groups;  // imported; empty: all
    } cases[] = {
        {"one row", QStringLiteral("a,b"), {}},
        {"headerless", QStringLiteral("id-1,\"f\nf\",b,G\nsecond,\"b,b\"\nthird\n\n"), {}},
        {"refusals and chunks", manyRows, {}},
        {"some groups", manyRows, {QStringLiteral("g3"), QStringLiteral("G5")}},
        {"large with ids", large, {}},
        {"large, one group", large, {QStringLiteral("deck 1")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSet<QString> wanted;
        // Group names are compared in lower case, so g3 selects the rows of G3 and deck 1 those of
        // Deck 1.
        for (const QString& g : c.groups) wanted.insert(g.toLower());
        const auto keep = [&](const QString& group) {
            return wanted.isEmpty() || wanted.contains(group.toLower());
        };
        // The single pass is the reference. What the stream should hold is worked out from it
        // below with the same filter the stream is given.
        const CsvRead once =
            TextServiceTestAccess::readCsvContent({c.text, QStringLiteral("Default"), std::nullopt, kNow});
        QList<CsvCardRow> kept;
        QList<CsvRowStream::Naming> namings;
        QSet<QString> named;
        bool anyId = false;
        for (const CsvCardRow& row : once.rows) {
            if (!keep(row.group)) continue;
            kept.append(row);
            anyId = anyId || row.id.has_value();
            // One naming is expected for each group, in the order the groups first appear among
            // the kept rows and with the group id of that first row. Unlike in the filter, names
            // that differ in case count as different here.
            if (!named.contains(row.group)) {
                named.insert(row.group);
                namings.append({row.group, row.groupId});
            }
        }
        const CsvRowStream stream = CsvRowStream::scan(c.text, kNow, keep);
        // readRows counts the rows before the group filter and rowCount those after it. Refused
        // rows are in neither number.
        EXPECT_EQ(stream.readRows(), once.rows.size());
        ASSERT_EQ(stream.rowCount(), kept.size());
        EXPECT_EQ(stream.anyId(), anyId);
        // Refusals are not filtered: the whole list is expected even when only some groups are
        // kept.
        ASSERT_EQ(stream.refused().size(), once.refused.size());
        for (qsizetype i = 0; i < once.refused.size(); ++i) {
            EXPECT_EQ(stream.refused()[i].line, once.refused[i].line);
            EXPECT_EQ(stream.refused()[i].reason, once.refused[i].reason);
        }
        ASSERT_EQ(stream.namings().size(), namings.size());
        for (qsizetype i = 0; i < namings.size(); ++i) {
            EXPECT_EQ(stream.namings()[i].name, namings[i].name);
            EXPECT_EQ(stream.namings()[i].groupId, namings[i].groupId);
        }
        QList<CsvCardRow> chunked;
        // The last step may ask for more rows than are left and then gets just the rest.
        for (qsizetype from = 0; from < stream.rowCount(); from += TextService::kImportChunkRows)
            chunked += stream.rows(from, TextService::kImportChunkRows);
        ASSERT_EQ(chunked.size(), kept.size());
        for (qsizetype i = 0; i < kept.size(); ++i) ASSERT_EQ(chunked[i], kept[i]) << "row " << i;
        // Windows that start inside a chunk and cross into the next, and past the end.
        for (const qsizetype first : {qsizetype(1), qsizetype(499), qsizetype(701), kept.size() - 1}) {
            const QList<CsvCardRow> window = stream.rows(first, 600);
            // The window holds what is left, from 0 up to 600 rows. With a single kept row, first
            // = 499 gives 1 - 499, clamped to 0: a start past the end gives an empty list and no
            // error.
            ASSERT_EQ(window.size(), std::clamp<qsizetype>(kept.size() - first, 0, 600));
            for (qsizetype i = 0; i < window.size(); ++i) ASSERT_EQ(window[i], kept[first + i]);
        }
        EXPECT_TRUE(stream.rows(kept.size(), 10).isEmpty());
        // Chunks let go of are never read again; the ones after them still read whole.
        const qsizetype chunk = TextService::kImportChunkRows;
        // The argument reaches one row into the second chunk. Only a chunk that lies wholly below
        // it may go, so the second one must still be read from its first row.
        stream.release(chunk + 1);
        if (kept.size() > chunk) {
            // Asking for a row that was let go is an error and must not look like an empty result.
            EXPECT_THROW(stream.rows(0, 1), StateError);
            const QList<CsvCardRow> rest = stream.rows(chunk, kept.size());
            ASSERT_EQ(rest.size(), kept.size() - chunk);
            EXPECT_EQ(rest.last(), kept.last());
        }
    }
    // A quote never closed refuses the scan as it refuses the reader.
    try {
        // The scan itself has to throw, before any rows are asked for.
        CsvRowStream::scan(QStringLiteral("front,back\na,b\nc,\"d\ne,f\n"), kNow, {});
        ADD_FAILURE() << "scanned";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("the quote that opens on line 3 is never closed"));
    }
}

TEST(CardsCsvReaderTest, HeaderDetectionAndLineSplitter) {
    // One cell that equals front is enough, ignoring case and trimming blanks and byte order
    // marks. A cell that merely contains the word, such as front side, does not make a header.
    EXPECT_TRUE(TextService::detectHeader({QStringLiteral("x"), QStringLiteral(" FRONT\uFEFF")}));
    EXPECT_FALSE(TextService::detectHeader({QStringLiteral("backpack"), QStringLiteral("front side")}));
    // parseCSVLine splits at commas only and keeps blanks. A quote in the middle of a cell
    // switches quoting and is dropped, so the case with x and w gives the one cell xy,zw; the text
    // reader keeps such quotes as written.
    const struct {
        const char* line;
        QStringList fields;
    } cases[] = {
        {"", {""}},
        {"a,b", {"a", "b"}},
        {" a , b ", {" a ", " b "}},
        {"\"a,b\",c", {"a,b", "c"}},
        {"\"a\"\"b\",c", {"a\"b", "c"}},
        {"x\"y,z\"w", {"xy,zw"}},
        {"a;b\tc", {"a;b\tc"}},
        {"a,", {"a", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextService::parseCSVLine(QString::fromUtf8(c.line)), c.fields) << c.line;
    // Each of the nine replaced characters becomes one underscore. The dot stays, so the extension
    // survives.
    EXPECT_EQ(TextService::sanitizeFileName(QStringLiteral("a\\b/c:d*e?f\"g<h>i|j.csv")),
              QStringLiteral("a_b_c_d_e_f_g_h_i_j.csv"));
}

// ---- Times ----

TEST(CardsCsvTimeTest, EveryFormToItsMilliseconds) {
    // A time without an offset is local; one with an offset or Z is exact, but a date alone may
    // not carry a Z. Fractions are cut, not rounded, so .999999999 gives 999 ms. 14:07-0530 is
    // 14:07 + 5:30 = 19:37 UTC. Hour 24, a bare count of milliseconds and instants outside 1970 to
    // 9999 give no value.
    const struct {
        const char* text;
        std::optional<qint64> ms;
    } cases[] = {
        {"2024-03-05T14:07:09.000", local(2024, 3, 5, 14, 7, 9)},
        {"2024-03-05T14:07:09.123456", local(2024, 3, 5, 14, 7, 9, 123)},
        {"2024-03-05T14:07:09.000+01:00", utc(2024, 3, 5, 13, 7, 9)},
        {"2024-03-05T14:07:09.999999999Z", utc(2024, 3, 5, 14, 7, 9, 999)},
        {"2024-03-05", local(2024, 3, 5)},
        {"2024-03-05Z", std::nullopt},
        {"2024-03-05 14:07:09", local(2024, 3, 5, 14, 7, 9)},
        {"2024-03-05T14", local(2024, 3, 5, 14)},
        {"2024-03-05T14:07", local(2024, 3, 5, 14, 7)},
        {"2024-03-05T14Z", utc(2024, 3, 5, 14)},
        {"2024-03-05T14:07-0530", utc(2024, 3, 5, 19, 37)},
        {"20240305T140709", local(2024, 3, 5, 14, 7, 9)},
        {"20240305T140709,5+02", utc(2024, 3, 5, 12, 7, 9, 500)},
        {"20240305", local(2024, 3, 5)},
        {" 2024-03-05T14:07:09Z ", utc(2024, 3, 5, 14, 7, 9)},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.999Z", std::nullopt},
        {"9999-12-31T23:59:59.999Z", utc(9999, 12, 31, 23, 59, 59, 999)},
        {"+10000-01-01T00:00:00Z", std::nullopt},
        {"2024-03-05T24:00", std::nullopt},
        {"1709647629000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextService::readCsvTime(QString::fromUtf8(c.text)), c.ms) << c.text;
}

TEST(CardsCsvTimeTest, WrittenTimesKeepTheirInstantAcrossZones) {
    // Switches the zone that formatCsvTime writes in; the scope can be moved to another zone later
    // in the test.
    ZoneScope zone("Europe/Berlin");
    // 02:30 on 2024-10-27 happens twice in Berlin: in summer time, then in winter time.
    for (const qint64 ms :
         {utc(2024, 10, 27, 0, 30), utc(2024, 10, 27, 1, 30), utc(2024, 3, 31, 1, 30, 0, 7)}) {
        // The third time lies half an hour after Berlin's change to summer time at 01:00 UTC, and
        // its 7 ms show that milliseconds survive the trip.
        const QString text = TextService::formatCsvTime(ms);
        EXPECT_EQ(TextService::readCsvTime(text), ms) << text.toStdString();
    }
    // Both texts show the same wall clock; only the offset, +02:00 or +01:00, tells the two
    // instants apart.
    EXPECT_EQ(TextService::formatCsvTime(utc(2024, 10, 27, 0, 30)),
              QStringLiteral("2024-10-27T02:30:00.000+02:00"));
    EXPECT_EQ(TextService::formatCsvTime(utc(2024, 10, 27, 1, 30)),
              QStringLiteral("2024-10-27T02:30:00.000+01:00"));

    zone.to("Asia/Tokyo");
    const qint64 due = utc(2024, 10, 27, 0, 30, 15, 250);
    const QString written = TextService::formatCsvTime(due);
    // 00:30:15.250 UTC is nine hours later on the clock in Tokyo.
    EXPECT_EQ(written, QStringLiteral("2024-10-27T09:30:15.250+09:00"));
    zone.to("Europe/Berlin");
    // Read in another zone than it was written in: the offset in the text decides, not the current
    // zone.
    EXPECT_EQ(TextService::readCsvTime(written), due);
    // Times before 1970 are written, but read as absent.
    EXPECT_EQ(TextService::readCsvTime(TextService::formatCsvTime(utc(1890, 1, 1, 12))), std::nullopt);
}

// ---- Writer ----

class CardsCsvExportTest : public CardStoreTest {
public:
    // Returns the group's id, creating the group when the name is new.
    QString group(const QString& name) { return await(DB::getOrCreateGroupByName(name)); }

    // Sorted by id so that a test knows which card is on which line, since the export keeps the
    // order of the list it is given.
    QList<FlashCard> stored() {
        QList<FlashCard> cards = await(DB::getAllCards());
        std::sort(cards.begin(), cards.end(),
                  [](const FlashCard& a, const FlashCard& b) { return a.id() < b.id(); });
        return cards;
    }

    // Only the values the export writes, the card and the log's id can vary; the duration and the
    // new-card mark are the same for every log.
    void addLog(const QString& cardId, qint64 rating, qint64 at, qint64 before = 1, qint64 after = 3,
                std::optional<QString> id = std::nullopt) {
        await(DB::addReviewLog(ReviewLog({.id = std::move(id),
                                          .cardId = cardId,
                                          .rating = rating,
                                          .reviewedAt = at,
                                          .intervalBefore = before,
                                          .intervalAfter = after,
                                          .duration = 5,
                                          .isNewCard = false})));
    }

    // The log columns of an exported line for what getCardRecord(id, {.limit = 1}) gives.
    static QString logColumns(const QList<ReviewLog>& newest) {
        // Covers four columns, each with its leading comma, so the text can be matched against the
        // end of a line. Without a log all four are empty.
        if (newest.isEmpty()) return QStringLiteral(",,,,");
        return QStringLiteral(",%1,%2,%3,")
                   .arg(newest[0].rating())
                   .arg(newest[0].intervalBefore())
                   .arg(newest[0].intervalAfter()) +
               TextService::formatCsvTime(newest[0].reviewedAt());
    }

    QTemporaryDir out;
};

TEST_F(CardsCsvExportTest, RoundTripOf250CardsWithProgress) {
    // The comma in the name means that the group cell has to be quoted as well.
    const QString verbs = group(QStringLiteral("Verbs, irregular"));
    // Covers the delimiter, quotes, blanks at both ends, line breaks, a tab, emoji, right-to-left
    // text and a leading equals sign or hyphen, all of which must come back unchanged.
    const QStringList samples = {
        QStringLiteral("comma, inside"),    QStringLiteral("say \"hi\""),
        QStringLiteral("  leading blanks"), QStringLiteral("two\nlines"),
        QStringLiteral("tab\there"),        QStringLiteral("emoji 😀🎉"),
        QStringLiteral("مرحبا بالعالم"),    QStringLiteral("=SUM(A1)"),
        QStringLiteral("- item"),           QStringLiteral("trailing blank "),
        QStringLiteral("a\n  indented"),
    };
    QList<FlashCard> cards;
    // Even cards have review values and odd ones zeros. The ids are hex numbers padded to 32
    // digits, so sorting by id keeps the order of i.
    for (int i = 0; i < 250; ++i) {
        const bool reviewed = i % 2 == 0;
        cards.append(FlashCard({.id = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')),
                                .front = samples[i % samples.size()] + QStringLiteral(" %1").arg(i),
                                .back = samples[(i + 3) % samples.size()],
                                .groupId = i % 3 ? verbs : kDefaultGroupId,
                                .reps = reviewed ? i % 7 + 1 : 0,
                                .stability = reviewed ? i * 0.1 + 1e-7 : 0,
                                .difficulty = 1 + i / 37.0,
                                .scheduledDays = reviewed ? i : 0,
                                .lapses = i % 4,
                                .state = i % 4,
                                .nextReview = kNow + i * 3'600'001LL,
                                .createdAt = kNow - i * kDay}));
    }
    await(DB::addCardsBulk(cards));
    // Every third card gets one log, among them cards without reps such as i = 3, whose rows then
    // have a review time as their only history.
    for (int i = 0; i < 250; i += 3) addLog(cards[i].id(), i % 4, kNow - i * 1000);
    const QList<FlashCard> before = stored();

    QList<QPair<qsizetype, qsizetype>> progress;
    const QString path = out.filePath(QStringLiteral("cards.csv"));
    const std::optional<QString> written =
        await(TextService::exportToCSV(before, {.onProgress =
                                                    [&](qsizetype done, qsizetype total) {
                                                        progress.append({done, total});
                                                    },
                                                .savePath = path}));
    EXPECT_EQ(written, path);
    // Progress is reported for the first card, then after each further hundred, and at the end: 1,
    // 101, 201 and 250.
    EXPECT_EQ(progress, (QList<QPair<qsizetype, qsizetype>>{{1, 250}, {101, 250}, {201, 250}, {250, 250}}));

    const QByteArray bytes = fileBytes(path);
    EXPECT_TRUE(bytes.startsWith(TextService::csvColumns().join(u',').toUtf8() + '\n'));
    // Lines are joined and not ended by a break, so the header and 250 rows hold exactly 250 line
    // feeds.
    EXPECT_FALSE(bytes.endsWith('\n'));
    EXPECT_FALSE(bytes.contains('\r'));
    EXPECT_EQ(bytes.count('\n'), 250);  // line breaks in sides are written as <br>

    const QList<CsvCardRow> rows = read(QString::fromUtf8(bytes));
    ASSERT_EQ(rows.size(), 250);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const FlashCard& card = before[i];
        const CsvCardRow& row = rows[i];
        SCOPED_TRACE(card.front().toStdString());
        EXPECT_EQ(row.front, card.front());
        EXPECT_EQ(row.back, card.back());
        EXPECT_EQ(row.id, card.id());
        EXPECT_EQ(row.group, DB::getGroupNameByUuid(card.groupId()));
        EXPECT_EQ(row.groupId, card.groupId());
        EXPECT_EQ(row.reps, card.reps());
        EXPECT_EQ(row.stability, card.stability());
        EXPECT_EQ(row.difficulty, card.difficulty());
        EXPECT_EQ(row.lapses, card.lapses());
        EXPECT_EQ(row.state, card.state());
        EXPECT_EQ(row.scheduledDays, card.scheduledDays());
        EXPECT_EQ(row.createdAt, card.createdAt());
        EXPECT_EQ(row.updatedAt, card.updatedAt());
        // A row without history reads as due at the present whatever its cell says, so the stored
        // time is compared only where there is some. Card 1 was stored with kNow + 3'600'001 and
        // comes back with kNow; card 3 has a log and keeps its time.
        if (card.reps() > 0 || row.lastReview) EXPECT_EQ(row.nextReview, card.nextReview());
    }
}

TEST_F(CardsCsvExportTest, LogColumnsNumbersAndQuoting) {
    // Stability and difficulty must be written without an exponent and with at least one decimal:
    // 1e-7 as 0.0000001, 3 as 3.0 and 1e21 as its full row of digits followed by .0.
    const QList<FlashCard> cards = {
        FlashCard({.id = QStringLiteral("a1"),
                   .front = QStringLiteral("x, y"),
                   .back = QStringLiteral("b"),
                   .groupId = kDefaultGroupId,
                   .stability = 1e-7,
                   .difficulty = 3,
                   .nextReview = 0,
                   .createdAt = 0}),
        FlashCard({.id = QStringLiteral("b2"),
                   .front = QStringLiteral("plain"),
                   .back = QStringLiteral("r\r\nn"),
                   .groupId = QStringLiteral("gone"),
                   .stability = 1e21,
                   .difficulty = 0.1,
                   .nextReview = 0,
                   .createdAt = 0}),
    };
    await(DB::addCardsBulk(cards));
    // Newest by review time; of equal times the first stored.
    addLog(QStringLiteral("b2"), 1, 5000, 2, 4, QStringLiteral("older"));
    addLog(QStringLiteral("b2"), 3, 9000, 6, 9, QStringLiteral("newest"));
    addLog(QStringLiteral("b2"), 0, 9000, 7, 7, QStringLiteral("same time, later"));
    const QList<ReviewLog> expected = await(DB::getCardRecord(QStringLiteral("b2"), {.limit = 1}));
    ASSERT_EQ(expected.size(), 1);
    // Settles the reference before the export is held against it: two logs share the time 9000,
    // and the one stored first has to win.
    ASSERT_EQ(expected[0].id(), QStringLiteral("newest"));

    // The last column is written with the offset of the current zone, so the zone is set before
    // the export.
    ZoneScope zone("UTC");
    const QString path = out.filePath(QStringLiteral("c.csv"));
    await(TextService::exportToCSV(stored(), {.savePath = path}));
    // Splitting at line feeds gives whole rows because the writer replaces the breaks inside a
    // side.
    const QStringList lines = QString::fromUtf8(fileBytes(path)).split(u'\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[1].startsWith(
        QStringLiteral("\"x, y\",b,Default,a1,00000000000000000000000000000000,0,0.0000001,3.0,")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(",,,,"))) << lines[1].toStdString();
    // No group has the id gone: the name falls back to Default while the id is written as stored.
    EXPECT_TRUE(
        lines[2].startsWith(QStringLiteral("plain,r<br>n,Default,b2,gone,0,1000000000000000000000.0,0.1,")))
        << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(",3,6,9,1970-01-01T00:00:09.000+00:00")))
        << lines[2].toStdString();
}

// Many cards whose newest logs lie close together in the table and far apart, a card listed
// twice, a card without logs and logs of cards not exported: each line carries what
// getCardRecord puts first.
TEST_F(CardsCsvExportTest, NewestLogOfManyCardsSpreadOverTheTable) {
    constexpr int kCards = 40;
    QList<FlashCard> cards;
    for (int c = 0; c < kCards; ++c) {
        cards.append(makeCard(QStringLiteral("spread %1").arg(c), QStringLiteral("b"), kDefaultGroupId,
                              QStringLiteral("s%1").arg(c)));
    }
    await(DB::addCardsBulk(cards));
    onDb([&](SqliteDatabase& db) {
        // One transaction holds all 39 * 30 + 30 = 1200 inserts.
        db.transaction([&] {
            for (int round = 0; round < 30; ++round) {
                for (int c = 0; c < kCards; ++c) {
                    if (c == 7) continue;  // no logs at all
                    // Card c's newest log comes in round (c * 7) % 30; some rounds repeat a time.
                    const qint64 at = round == (c * 7) % 30 ? 100'000 : (round * 13 + c) % 50'000;
                    db.execute(
                        QStringLiteral(
                            "INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, "
                            "interval_before, interval_after, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0)"),
                        {QStringLiteral("r%1-%2").arg(round).arg(c), QStringLiteral("s%1").arg(c),
                         qint64((round + c) % 4), at, qint64(round), qint64(c)});
                }
                // Newer than any log of the exported cards but belonging to none of them: a lookup
                // that did not tie the log to its card would pick this one.
                db.execute(QStringLiteral(
                               "INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, "
                               "interval_after, updated_at) VALUES (?, 'other', 1, 200000, 1, 1, 0)"),
                           {QStringLiteral("o%1").arg(round)});
            }
        });
        return true;
    });
    QList<FlashCard> listed = stored();
    // The card listed a second time must get a full line of its own, log columns included.
    listed.append(listed.constFirst());
    ZoneScope zone("UTC");
    const QString path = out.filePath(QStringLiteral("spread.csv"));
    await(TextService::exportToCSV(listed, {.savePath = path}));
    const QStringList lines = QString::fromUtf8(fileBytes(path)).split(u'\n');
    ASSERT_EQ(lines.size(), listed.size() + 1);
    for (qsizetype i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i].id().toStdString());
        const QList<ReviewLog> expected = await(DB::getCardRecord(listed[i].id(), {.limit = 1}));
        const QString tail = logColumns(expected);
        EXPECT_TRUE(lines[i + 1].endsWith(tail)) << lines[i + 1].toStdString() << " / " << tail.toStdString();
        // Only s7 may be without logs. This keeps the comparison above from passing just because
        // both sides are empty.
        EXPECT_EQ(expected.isEmpty(), listed[i].id() == u"s7");
    }
}

// Review times stored as other kinds than integers (old or hand-edited profiles): the export
// picks the log getCardRecord puts first, or none when that one cannot be read.
TEST_F(CardsCsvExportTest, NewestLogOverStoredKindsOfTime) {
    // SQLite orders stored kinds before values: numbers first, compared by value whether whole or
    // decimal, then texts, then blobs. Which kind a literal ends up as also depends on the
    // column's declared type, so the expectation is taken from getCardRecord and not written into
    // the table.
    const struct {
        const char* name;
        const char* times;  // SQL values of reviewed_at, in insertion order
    } cases[] = {
        {"integers", "9000, 8000"},
        {"a decimal above an integer", "9000, 9000.5"},
        {"an integer above a decimal", "8999.5, 9000"},
        {"equal integer and decimal", "9000.0, 9000"},
        {"a text above all numbers", "9000, '5000'"},
        {"a blob above a text", "'9', x'01'"},
    };
    ZoneScope zone("UTC");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a card of its own, so logs of earlier cases cannot be picked.
        const QString id = QStringLiteral("k%1").arg(++n);
        await(DB::addCard(
            makeCard(QStringLiteral("front %1").arg(n), QStringLiteral("b"), kDefaultGroupId, id)));
        const QStringList times = QString::fromLatin1(c.times).split(QStringLiteral(", "));
        onDb([&](SqliteDatabase& db) {
            for (qsizetype i = 0; i < times.size(); ++i) {
                // Rating and both intervals are set to the insertion number, so the exported line
                // tells which log was chosen: for 9000, 8000 the first is the newest and the line
                // carries 1,1,1.
                db.exec(QStringLiteral(
                            "INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, "
                            "interval_after, updated_at) VALUES ('%1-%2', '%1', %2, %3, %2, %2, 0)")
                            .arg(id)
                            .arg(i + 1)
                            .arg(times[i]));
            }
            return true;
        });
        const QList<ReviewLog> expected = await(DB::getCardRecord(id, {.limit = 1}));
        const QString path = out.filePath(QStringLiteral("k.csv"));
        await(TextService::exportToCSV({await(DB::getCard(id)).value()}, {.savePath = path}));
        const QString line = QString::fromUtf8(fileBytes(path)).split(u'\n').value(1);
        const QString tail =
            expected.isEmpty()
                ? QStringLiteral(",,,,")
                : QStringLiteral(",%1,%2,%2,").arg(expected[0].rating()).arg(expected[0].intervalBefore()) +
                      TextService::formatCsvTime(expected[0].reviewedAt());
        EXPECT_TRUE(line.endsWith(tail)) << line.toStdString() << " / " << tail.toStdString();
    }
}

// The newest log's other columns stored as other kinds (a text rating, a decimal interval, a
// text change time): the export gives what getCardRecord gives.
TEST_F(CardsCsvExportTest, NewestLogWithOtherColumnKinds) {
    // The columns text fills the first places after the id in the second insert below, card_id
    // included, so a case can store even the card's id as another kind.
    const struct {
        const char* name;
        const char* cardId;
        const char* columns;  // SQL values of card_id, rating, interval_before, updated_at
    } cases[] = {
        {"plain", "m1", "'m1', 3, 4, 0"},
        {"a rating that is no number", "m2", "'m2', 'x', 4, 0"},
        {"a decimal interval", "m3", "'m3', 1, 4.5, 0"},
        {"a card id stored as a number", "77", "77, 2, 4, 0"},
        {"a text change time", "m5", "'m5', 2, 4, 'soon'"},
    };
    ZoneScope zone("UTC");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QString::fromLatin1(c.cardId);
        await(DB::addCard(
            makeCard(QStringLiteral("kinds %1").arg(++n), QStringLiteral("b"), kDefaultGroupId, id)));
        // Each card gets a well-formed log at 1000 and the case's own at 9000. If the export fell
        // back to the old log where getCardRecord does not, the line would end with rating 1,
        // intervals 1 and the time 1000, and the check would fail.
        onDb([&](SqliteDatabase& db) {
            db.exec(
                QStringLiteral("INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, "
                               "interval_after, updated_at) VALUES ('old-%1', '%1', 1, 1000, 1, 1, 0)")
                    .arg(id));
            db.exec(
                QStringLiteral("INSERT INTO cardsrecord (id, card_id, rating, interval_before, updated_at, "
                               "reviewed_at, interval_after) VALUES ('new-%1', %2, 9000, 6)")
                    .arg(id, QLatin1String(c.columns)));
            return true;
        });
        const QList<ReviewLog> expected = await(DB::getCardRecord(id, {.limit = 1}));
        const QString path = out.filePath(QStringLiteral("kinds.csv"));
        await(TextService::exportToCSV({await(DB::getCard(id)).value()}, {.savePath = path}));
        const QString line = QString::fromUtf8(fileBytes(path)).split(u'\n').value(1);
        const QString tail = logColumns(expected);
        EXPECT_TRUE(line.endsWith(tail)) << line.toStdString() << " / " << tail.toStdString();
    }
}

TEST_F(CardsCsvExportTest, EmptyListDefaultPlaceAndFailure) {
    // No cards means no file: the result is null and the given path is not created.
    EXPECT_EQ(await(TextService::exportToCSV({}, {.savePath = out.filePath(QStringLiteral("none.csv"))})),
              std::nullopt);
    EXPECT_FALSE(QFile::exists(out.filePath(QStringLiteral("none.csv"))));

    await(DB::addCard(makeCard(QStringLiteral("f"))));
    const QList<FlashCard> cards = stored();
    // Without a path the file goes to the root directory under a generated name that carries the
    // fixture's time.
    const std::optional<QString> path = await(TextService::exportToCSV(cards));
    ASSERT_TRUE(path);
    const QString root = await(AppPathProvider::instance().getRootDirectory());
    EXPECT_EQ(*path, root + QStringLiteral("/quibbet_export_") + TextServiceTestAccess::formatTimestamp(now) +
                         QStringLiteral(".csv"));
    EXPECT_TRUE(QFile::exists(*path));
    // A file name alone replaces the generated name but not the directory.
    EXPECT_EQ(await(TextService::exportToCSV(cards, {.fileName = QStringLiteral("mine.csv")})),
              root + QStringLiteral("/mine.csv"));

    // The directories in savePath are not created, so this write fails. The caller gets a
    // QuibbetError whose message has a fixed start, the only part compared here.
    try {
        await(
            TextService::exportToCSV(cards, {.savePath = out.filePath(QStringLiteral("missing/dir/x.csv"))}));
        FAIL() << "no failure";
    } catch (const QuibbetError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Failed to export CSV: ")))
            << e.message().toStdString();
    }
}

TEST_F(CardsCsvExportTest, SaveToConfigDirReplacesTheFile) {
    const QString first =
        await(TextServiceTestAccess::saveToConfigDir(QStringLiteral("note.txt"), QStringLiteral("one ü")));
    const QString second =
        await(TextServiceTestAccess::saveToConfigDir(QStringLiteral("note.txt"), QStringLiteral("two")));
    // The same name gives the same path, and the shorter second text must leave nothing of the
    // first behind.
    EXPECT_EQ(first, second);
    EXPECT_EQ(fileBytes(second), QByteArray("two"));
    // Local time down to the second, joined by hyphens alone, so it can be part of a file name.
    EXPECT_EQ(TextServiceTestAccess::formatTimestamp(local(2024, 3, 5, 14, 7, 9)),
              QStringLiteral("2024-03-05-14-07-09"));
}

}  // namespace
