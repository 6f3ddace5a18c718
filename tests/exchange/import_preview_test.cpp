/*
 * Checks that the preview of a cards file or package agrees with what an import stores, and that
 * exports are estimated and delivered correctly. The preview tests build or copy a file into an
 * incoming directory under the temporary home, pass it to ImportExportService::analyzeFile and
 * flatten the report into one line of text to compare. Some then import the same file and compare
 * the report with the cards in the database. Two tests swap the Qt message handler to read logged
 * warnings and must put the previous one back before they end.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "exchange/package_service.h"
#include "exchange/text_service.h"
#include "services/package_fixture.h"
#include "support/async.h"
#include "support/files.h"

namespace {

using test_support::await;
using test_support::writeAll;

// The macro must expand to a plain string literal, since it is joined to the path at compile time.
// The trailing slash is needed because file names are appended directly.
const QString kPreviews = QStringLiteral(QUIBBET_SOURCE_DIR "/tests/services/data/previews/");
const QString kPackages = QStringLiteral(QUIBBET_SOURCE_DIR "/tests/services/data/packages/");

using Counts = QMap<QString, qint64>;

// What the tests compare of a report, in one readable line.
std::string describe(const std::optional<DataPackageReport>& r) {
    // A refused file becomes ordinary text, so one table can hold expected reports and expected
    // refusals side by side.
    if (!r) return "nothing";
    // Counts come out in the key order of the map, while groups keep the order of the report. So
    // semicolon.csv gives groups=[Spanish,German] but counts=[German=1,Spanish=2].
    QStringList counts;
    for (auto it = r->groupCardCounts.cbegin(); it != r->groupCardCounts.cend(); ++it)
        counts << it.key() + QLatin1Char('=') + QString::number(it.value());
    QStringList logs;
    for (auto it = r->groupLogCounts.cbegin(); it != r->groupLogCounts.cend(); ++it)
        logs << it.key() + QLatin1Char('=') + QString::number(it.value());
    // Each arg call fills the lowest-numbered markers still left, so the calls must follow the
    // numbering. Strings passed together are filled in one pass, but a later call scans text
    // inserted earlier, so group names used here must not hold a percent sign followed by a digit.
    return QStringLiteral("%1 cards=%2 groups=[%3] counts=[%4] logs=%5 [%6] media=%7/%8 author=%9 desc=%10 lang=%11 src=%12")
        .arg(dataPackageTypeName(r->packageType))
        .arg(r->cards)
        .arg(r->groups.join(QLatin1Char(',')), counts.join(QLatin1Char(',')))
        .arg(r->logCount)
        .arg(logs.join(QLatin1Char(',')))
        .arg(r->mediaCount)
        .arg(r->mediaBytes)
        .arg(r->author, r->description, r->language, r->source)
        .toStdString();
}

// Keeps all input files under one directory of the temporary home, so a test that checks the home
// for stray files can leave them out by their prefix.
class ImportPreviewTest : public PackageTest {
public:
    // Creates the directory but not the file. The missing.csv case relies on this to get a valid
    // path with nothing at it.
    QString incoming(const QString& name) const {
        QDir().mkpath(home.path() + QStringLiteral("/incoming"));
        return home.path() + QStringLiteral("/incoming/") + name;
    }

    // The extension is whatever the caller puts in the name, which lets the same kind of archive
    // be tried as .zip, .qbs or .bak.
    QString zip(const QString& name, const QList<package_archive::WriteEntry>& entries) const {
        const QString path = incoming(name);
        package_archive::write(path, entries);
        return path;
    }

    // Without a name the copy keeps the file name of the fixture; with one, the same content can
    // be tested under another extension.
    QString copyOf(const QString& fixture, const QString& name = {}) const {
        const QString path = incoming(name.isEmpty() ? QFileInfo(fixture).fileName() : name);
        // QFile::copy refuses to overwrite, so a copy left by an earlier call has to go first. The
        // result is ignored because there is often nothing to remove.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(fixture, path));
        return path;
    }

    // Group name -> cards stored, after an import into the empty profile.
    Counts storedCards() {
        // Groups without cards are left out because the report's counts leave them out too. With
        // them in, the two maps would differ by entries of zero.
        Counts out;
        for (const QString& group : DatabaseService::getGroups()) {
            const qint64 n = DatabaseService::getCardsByGroup(group).size();
            if (n > 0) out.insert(group, n);
        }
        return out;
    }
};

using Entry = package_archive::WriteEntry;

Entry bytes(const QString& name, const QByteArray& content) { return {name, {}, content}; }

TEST_F(ImportPreviewTest, PreviewsCountWhatTheImportReads) {
    // Shared by alt.zip and empty.qbs to show which claims are believed. Groups, author, language,
    // source and description come from here, but the card count comes from the rows: empty.qbs
    // expects cards=0 against the claimed 2, and type qbs against the claimed zip.
    const QByteArray meta = "# type: zip\n# groups: A,B,C\n# cards: 2\n# author: Ann\n# language: es\n"
                            "# source: class notes\n# description: see www.example.org/x\n";
    struct Case {
        QString file;
        std::string expected;
    };
    // The files are all written while this list is built, before the loop runs, so each case needs
    // its own file name. In media.zip, a.png has 5 bytes and s.mp3 has 3, giving media=2/8; the
    // files in media/sub and other are not counted. Where no meta file names an author, quibbet is
    // expected.
    const QList<Case> table = {
        // Capitals in the extension still name a package; a backup copy is no package.
        {zip(QStringLiteral("upper.ZIP"), {bytes("quibbet.csv", "front,back,group\nq,a,A\n")}),
         "zip cards=1 groups=[A] counts=[A=1] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {zip(QStringLiteral("backup.zip.bak"), {bytes("quibbet.csv", "front,back,group\nq,a,A\n")}), "nothing"},
        {copyOf(kPreviews + "semicolon.csv", QStringLiteral("notes.docx")), "nothing"},
        // cards.csv is read as the import reads it; the meta file names every exported group.
        {zip(QStringLiteral("alt.zip"),
             {bytes("cards.csv", "front,back,group\nq1,a,A\nq2,a,A\n"), bytes("quibbetmeta.md", meta)}),
         "zip cards=2 groups=[A,B,C] counts=[A=2] logs=0 [] media=0/0 author=Ann desc=see www.example.org/x lang=es "
         "src=class notes"},
        // A cards file with no card previews none, whatever the meta file claims.
        {zip(QStringLiteral("empty.qbs"), {bytes("quibbet.csv", "front,back,group\n"), bytes("quibbetmeta.md", meta)}),
         "qbs cards=0 groups=[A,B,C] counts=[] logs=0 [] media=0/0 author=Ann desc=see www.example.org/x lang=es "
         "src=class notes"},
        // Every media file the import copies counts, sounds among them.
        {zip(QStringLiteral("media.zip"), {bytes("quibbet.csv", "front,back\nq,a\n"), bytes("media/a.png", "12345"),
                                           bytes("media/s.mp3", "123"), bytes("media/sub/x.png", "1"),
                                           bytes("other/y.png", "1")}),
         "zip cards=1 groups=[Default] counts=[Default=1] logs=0 [] media=2/8 author=quibbet desc= lang= src="},
        {zip(QStringLiteral("sound.zip"), {bytes("quibbet.csv", "front,back\nq,a\n"), bytes("media/s.ogg", "1234")}),
         "zip cards=1 groups=[Default] counts=[Default=1] logs=0 [] media=1/4 author=quibbet desc= lang= src="},
        {copyOf(kPreviews + "semicolon.csv"),
         "csv cards=3 groups=[Spanish,German] counts=[German=1,Spanish=2] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {copyOf(kPreviews + "tab.csv"),
         "csv cards=2 groups=[Spanish] counts=[Spanish=2] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {copyOf(kPreviews + "multiline.csv"),
         "csv cards=2 groups=[Poems] counts=[Poems=2] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {copyOf(kPreviews + "sep.csv"),
         "csv cards=2 groups=[Pipes] counts=[Pipes=2] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        // A first row about a car's front wheel is a card, not a header.
        {copyOf(kPreviews + "front_wheel.csv"),
         "csv cards=2 groups=[Default] counts=[Default=2] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {copyOf(kPreviews + "no_group_column.csv"),
         "csv cards=2 groups=[Default] counts=[Default=2] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {copyOf(kPreviews + "reviewed.csv"),
         "csv cards=3 groups=[G,H] counts=[G=2,H=1] logs=1 [] media=0/0 author=quibbet desc= lang= src="},
        {copyOf(kPreviews + "separator_tab.csv"),
         "txt cards=2 groups=[Words] counts=[Words=2] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {copyOf(kPreviews + "anki_empty_deck.txt"),
         "txt cards=1 groups=[Spanish] counts=[Spanish=1] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {copyOf(kPreviews + "anki_quoted.txt"),
         "txt cards=2 groups=[Default] counts=[Default=2] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {[&] {
             // A file of white space alone still yields a report, with the Default group and no
             // cards, unlike the missing file below, which yields nothing.
             const QString path = incoming(QStringLiteral("blank.txt"));
             writeAll(path, "\n  \n");
             return path;
         }(),
         "txt cards=0 groups=[Default] counts=[] logs=0 [] media=0/0 author=quibbet desc= lang= src="},
        {incoming(QStringLiteral("missing.csv")), "nothing"},
        {[&] {
             const QString path = incoming(QStringLiteral("latin1.csv"));
             // The byte e9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte
             // sequence that the letter t cannot continue. The file is therefore invalid UTF-8 and
             // must be refused rather than previewed with damaged text.
             writeAll(path, "front,back\nq,\xe9t\xe9\n");
             return path;
         }(),
         "nothing"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.file.toStdString());
        EXPECT_EQ(describe(await(ImportExportService::analyzeFile(c.file))), c.expected);
    }
}

TEST_F(ImportPreviewTest, CardsFilePreviewsMatchWhatTheirImportStores) {
    const QStringList fixtures = {"semicolon.csv", "tab.csv", "multiline.csv", "sep.csv", "front_wheel.csv",
                                  "no_group_column.csv", "reviewed.csv", "separator_tab.csv"};
    for (const QString& name : fixtures) {
        SCOPED_TRACE(name.toStdString());
        // storedCards counts the whole profile, so cards left from the previous fixture would be
        // added to the numbers of this one.
        await(DatabaseService::clearAllCardData());
        const QString file = copyOf(kPreviews + name);
        const auto report = await(ImportExportService::analyzeFile(file));
        // Stops the test here because the report is dereferenced below.
        ASSERT_TRUE(report);
        await(TextService::importFromPath(file, {}));
        EXPECT_EQ(report->cards, await(DatabaseService::getTotalCardsCount()));
        EXPECT_EQ(report->groupCardCounts, storedCards());
    }
    // A package whose cards file is cards.csv, with review logs of its cards.
    await(DatabaseService::clearAllCardData());
    // Five log lines follow the header. l1 and l2 belong to c1 in group A and l3 to c2 in group B.
    // l4 names the unknown card zz, so it adds to the total but to no group, and the broken line
    // adds to neither: logs=4 [A=2,B=1].
    const QString package =
        zip(QStringLiteral("alt_logs.zip"),
            {bytes("cards.csv", "card_id,front,back,group\nc1,q1,a,A\nc2,q2,a,B\n"),
             bytes("cardsrecord.csv", "id,card_id,rating,reviewed_at,interval_before,interval_after\n"
                                      "l1,c1,good,2024-01-01T00:00:00Z,0,1\nl2,c1,again,2024-01-02T00:00:00Z,1,0\n"
                                      "l3,c2,good,2024-01-02T00:00:00Z,0,1\nbroken line\nl4,zz,good,2024-01-02T00:00:00Z,0,1\n")});
    const auto report = await(ImportExportService::analyzeFile(package));
    ASSERT_TRUE(report);
    EXPECT_EQ(describe(report),
              "zip cards=2 groups=[A,B] counts=[A=1,B=1] logs=4 [A=2,B=1] media=0/0 author=quibbet desc= lang= src=");
    await(PackageService::importPackage(package, true, false));
    EXPECT_EQ(report->groupCardCounts, storedCards());
}

// A file large enough to be counted in parts side by side: groups first named late, and cards
// named again later in another group, count as one pass through the file would count them.
TEST_F(ImportPreviewTest, LargeCardsFilesCountAsOnePassWould) {
    // Every tenth id, starting at 3, has the other form: 13 gives card-13, while 255 gives thirty
    // zeros followed by ff. Cards and logs both take their ids from here, so they match.
    const auto idOf = [](int i) {
        // Most ids as the program makes them, some of another form.
        return i % 10 == 3 ? QStringLiteral("card-%1").arg(i)
                           : QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
    };
    QByteArray cards = "card_id,front,back,group\n";
    // 20000 is 7 times 2857 plus 1, and the last row, 19999, falls in G0. That is why G0 expects
    // 2858 and the other six 2857.
    for (int i = 0; i < 20000; ++i)
        cards += (idOf(i) + QStringLiteral(",q%1,a,G%2\n").arg(i).arg(i % 7)).toUtf8();
    // The group Late first appears after 20000 rows, so a reader of a later part meets a name that
    // the earlier parts do not have.
    for (int i = 20000; i < 25000; ++i) cards += (idOf(i) + QStringLiteral(",q%1,a,Late\n").arg(i)).toUtf8();
    // These rows repeat the ids 0 to 999 in another group. They still count as cards, making 20000
    // + 5000 + 1000 = 26000, and they decide where the logs go: the last group named for an id
    // wins, so all 1000 logs of these ids count under Moved.
    for (int i = 0; i < 1000; ++i) cards += (idOf(i) + QStringLiteral(",again %1,a,Moved\n").arg(i)).toUtf8();
    QByteArray logs = "id,card_id,rating,reviewed_at,interval_before,interval_after\n";
    for (int i = 0; i < 1000; ++i)
        logs += (QStringLiteral("l%1,").arg(i) + idOf(i) + QStringLiteral(",good,2024-01-01T00:00:00Z,0,1\n"))
                    .toUtf8();
    // One log for the last card of Late, which brings the total to 1001 and shows that ids from
    // the far end of the cards file are found.
    logs += (QStringLiteral("l-late,") + idOf(24999) + QStringLiteral(",good,2024-01-01T00:00:00Z,0,1\n"))
                .toUtf8();

    const QString package =
        zip(QStringLiteral("large.zip"), {bytes("cards.csv", cards), bytes("cardsrecord.csv", logs)});
    const QString counts = QStringLiteral(
        "cards=26000 groups=[G0,G1,G2,G3,G4,G5,G6,Late,Moved] "
        "counts=[G0=2858,G1=2857,G2=2857,G3=2857,G4=2857,G5=2857,G6=2857,"
        "Late=5000,Moved=1000]");
    EXPECT_EQ(describe(await(ImportExportService::analyzeFile(package))),
              ("zip " + counts + " logs=1001 [Late=1,Moved=1000] media=0/0 author=quibbet desc= lang= src=")
                  .toStdString());
    // The same bytes as a plain file must give the same card counts. Only the logs drop to 0, as
    // no log file comes with it.
    const QString file = incoming(QStringLiteral("large.csv"));
    writeAll(file, cards);
    EXPECT_EQ(describe(await(ImportExportService::analyzeFile(file))),
              ("csv " + counts + " logs=0 [] media=0/0 author=quibbet desc= lang= src=").toStdString());
}

TEST_F(ImportPreviewTest, RefusedArchivesPreviewNothingAndWriteNothing) {
    // Gives the profile some content, so that a refused archive which changed or removed cards
    // would show in the comparison.
    addCards(QStringLiteral("Mine"), 2, QStringLiteral("mine"));
    const QStringList before = picture();
    // Taken before the first copy goes into the incoming directory; those copies are filtered out
    // again before the lists are compared.
    const QStringList filesBefore = filesUnderHome();
    // A Qt message handler is a plain function pointer, so the lambda cannot capture. A static
    // list can be used without capture, but it outlives the test and has to be cleared at the
    // start.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        warnings << text;
    });
    // Each archive is tried as .zip and again as .qbs, since the refusal must not depend on the
    // extension. The loop uses only EXPECT checks: an ASSERT would return before the previous
    // message handler is back.
    for (const QString& file : {"dotdot.zip", "absolute.zip", "drive.zip", "media_dotdot.zip", "symlink.zip",
                                "duplicate.zip", "case.zip", "bomb.zip", "lying.zip", "encrypted.zip", "truncated.zip",
                                "text.zip"}) {
        SCOPED_TRACE(file.toStdString());
        const QString copy = copyOf(kPackages + file);
        EXPECT_FALSE(await(ImportExportService::analyzeFile(copy)));
        EXPECT_FALSE(await(ImportExportService::analyzeFile(copyOf(kPackages + file, QFileInfo(file).baseName() + ".qbs"))));
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(str(picture()), str(before));
    QStringList files = filesUnderHome();
    files.removeIf([](const QString& path) { return path.startsWith(QStringLiteral("/incoming/")); });
    EXPECT_EQ(str(files), str(filesBefore));
    EXPECT_FALSE(QFile::exists(home.tempPath() + QStringLiteral("/evil")));
    // The bomb is refused from its declared sizes, before any byte of it is inflated.
    const QString bomb = warnings.filter(QStringLiteral("zeros.png")).value(0);
    // If no warning mentions the file, value(0) gave an empty string, and both checks fail instead
    // of reading past the end of the list.
    EXPECT_TRUE(bomb.startsWith(QStringLiteral("ImportExportService.analyzeArchive failed: ")));
    EXPECT_TRUE(bomb.contains(QStringLiteral("unpacks to more than 100 times"))) << bomb.toStdString();
}

// Two readers of the same line format must agree: one parses decoded text into a whole log, the
// other takes just the card id from the raw bytes. The test needs no profile, so it runs without
// the fixture.
TEST(ImportPreviewLogLines, CardIdsAgreeWithTheLogReader) {
    // The lines cover a quoted comma, a doubled quote, empty and blank ids, too few fields, a
    // quote that is never closed, empty lines, and a leading byte order mark with a two-byte
    // character in the id.
    const QList<QByteArray> lines = {
        "l1,c1,good,2024-01-01T00:00:00Z,0,1",
        "  l1 , \"c,1\" ,good,x,0,1,7,1,2\r",
        "l1,\"c\"\"1\",good,x,0,1",
        "l1,,good,x,0,1",
        "l1,  ,good,x,0,1",
        "l1,c1,good,x,0",
        "\"l1,c1,good,x,0,1",
        "",
        "   ",
        ",,,,,",
        "\xef\xbb\xbf\"a,b\",c\xc3\xa9,1,2,3,4",
    };
    for (const QByteArray& line : lines) {
        SCOPED_TRACE(line.toStdString());
        const std::optional<LogCsvLine> read = TextService::readLogLine(QString::fromUtf8(line), 0);
        const std::optional<QString> id = ImportExportService::logLineCardId(line);
        // Both must accept or both refuse the line; the ids are compared only when there are two
        // of them.
        EXPECT_EQ(read.has_value(), id.has_value());
        if (read && id) EXPECT_EQ(read->cardId, *id);
    }
}

// A review-log file of several megabytes is read in pieces by several threads; what it
// counts must not depend on where the pieces are cut.
TEST_F(ImportPreviewTest, LargeReviewLogFilesCountAsOneReaderWould) {
    // c0 and c1 are in A, c2 and the quoted id with an inner space are in B. The logs go through
    // the four in turn, so 120000 lines give 60000 per group.
    const QByteArray cards = "card_id,front,back,group\nc0,q0,a,A\nc1,q1,a,A\nc2,q2,a,B\n\"c 3\",q3,a,B\n";
    const auto logLine = [](int i, const QByteArray& id) {
        return "l" + QByteArray::number(i) + "," + id + ",good,2024-01-01T00:00:00Z,0,1\n";
    };
    // Lines for c0, c1, c2 and the quoted " c 3 " in turn, with lines that read as no log between.
    const auto body = [&](int lines) {
        QByteArray out;
        for (int i = 0; i < lines; ++i) {
            // The spaces inside the quotes are part of the test: this id must still match the card
            // id written without outer spaces.
            out += logLine(i, i % 4 == 3 ? QByteArray("\" c 3 \"") : "c" + QByteArray::number(i % 4));
            // Adds a line with too few fields and an empty one after every thousandth log, 120 of
            // each in the full body, none of which may reach the count.
            if (i % 1000 == 0) out += "not,a,log\n\n";
        }
        return out;
    };
    constexpr int kLines = 120'000;  // about 6 MB
    // About 1.5 MB of empty lines, ended by one that holds only spaces and a tab and must count as
    // blank too. They push the first real line far from the start of the file.
    const QByteArray blanks = QByteArray(1'500'000, '\n') + "  \t\n";
    struct Case {
        QString name;
        QByteArray logs;
        std::string expected;
    };
    const std::string counted =
        "zip cards=4 groups=[A,B] counts=[A=2,B=2] logs=120000 [A=60000,B=60000] media=0/0 author=quibbet desc= lang= src=";
    // The headers vary in columns, order and capitals. In no_header.zip the header text at the end
    // has too few fields for a log, so the count stays at 120000. In no_final_break.zip the last
    // line has no line break but is a whole log of c0, so the total becomes 120001 and A 60001.
    const QList<Case> table = {
        {QStringLiteral("header.zip"), "card_id,rating\n" + body(kLines), counted},
        // The header is the first line that is not blank, however far into the file it stands.
        {QStringLiteral("late_header.zip"), blanks + "Rating,Card_ID\n" + body(kLines), counted},
        // A first line that is a log is counted; the header test is not made again further on.
        {QStringLiteral("no_header.zip"), blanks + body(kLines) + "card_id,rating\n", counted},
        {QStringLiteral("no_final_break.zip"), "card_id\n" + body(kLines) + "l,c0,good,x,0,1",
         "zip cards=4 groups=[A,B] counts=[A=2,B=2] logs=120001 [A=60001,B=60000] media=0/0 author=quibbet desc= lang= "
         "src="},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name.toStdString());
        const QString file = zip(c.name, {bytes("quibbet.csv", cards), bytes("cardsrecord.csv", c.logs)});
        EXPECT_EQ(describe(await(ImportExportService::analyzeFile(file))), c.expected);
    }

    // A byte that is not UTF-8 deep in the file refuses the preview, and the log names where it is.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        warnings << text;
    });
    // ff can never occur in UTF-8, c3 opens a two-byte sequence, and e2 82 are the first two bytes
    // of three. Each is tried before a line break and at the very end of the file, where a cut
    // sequence could pass for one still to be continued.
    for (const QByteArray& bad : {QByteArray("\xff"), QByteArray("\xc3"), QByteArray("\xe2\x82")}) {
        const QByteArray head = "card_id\n" + body(kLines / 2);
        for (const bool atEnd : {false, true}) {
            const QByteArray logs = head + bad + (atEnd ? QByteArray() : "\n" + body(100));
            // The head has the same length in all six cases, so a warning left from the case
            // before would contain the expected offset and hide a missing one.
            warnings.clear();
            EXPECT_FALSE(await(ImportExportService::analyzeFile(
                zip(QStringLiteral("bad.zip"), {bytes("quibbet.csv", cards), bytes("cardsrecord.csv", logs)}))));
            // The offset counts from the start of the whole file, not of a piece, and points at
            // the first byte of the broken sequence: for e2 82 that is the e2.
            const QString expected = QStringLiteral("(byte %1)").arg(head.size());
            EXPECT_TRUE(warnings.join(QLatin1Char('\n')).contains(expected)) << warnings.join(QLatin1Char('\n')).toStdString();
        }
    }
    qInstallMessageHandler(previous);
}

TEST_F(ImportPreviewTest, MetaFileIsReadOnlyToItsFirst64KiB) {
    // 29 bytes precede the run of x, which is 71680 long, so the description crosses the limit of
    // 65536 bytes and the source line lies wholly beyond it.
    QByteArray meta = "# author: Ann\n# description: " + QByteArray(70 * 1024, 'x') + "\n# source: late\n";
    meta.insert(64 * 1024 - 1, "\xc3\xa9");  // a character cut in two at the limit
    const QString file = zip(QStringLiteral("long_meta.zip"), {bytes("quibbet.csv", "front,back\nq,a\n"),
                                                               bytes("quibbetmeta.md", meta)});
    // The limit falls between the two bytes inserted at 65535 and 65536. That half character comes
    // from the cut, not from the file, so it must not cause a refusal.
    const auto report = await(ImportExportService::analyzeFile(file));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->author, QStringLiteral("Ann"));
    EXPECT_TRUE(report->source.isEmpty());
    EXPECT_LT(report->description.size(), 64 * 1024);

    // Here the invalid bytes stand well inside the part that is read, so the whole preview is
    // refused, although the cards file is valid.
    const QString bad = zip(QStringLiteral("bad_meta.zip"), {bytes("quibbet.csv", "front,back\nq,a\n"),
                                                             bytes("quibbetmeta.md", "# author: \xff\xfe\n")});
    EXPECT_FALSE(await(ImportExportService::analyzeFile(bad)));
}

TEST_F(ImportPreviewTest, SelectionReportsCountCardsLogsAndMediaOnce) {
    // pic.png is named by the cards of both groups and in two notations, yet counts once. With
    // s.mp3 that makes 2 files and 7 + 3 = 10 bytes; unused.png is on disk but no card names it.
    const QStringList a = addCards(QStringLiteral("A"), 2, QStringLiteral("a"), QStringLiteral("[media:image:pic.png]"));
    const QStringList b = addCards(QStringLiteral("B"), 1, QStringLiteral("b"), QStringLiteral("![x](media:pic.png) [media:audio:s.mp3]"));
    group(QStringLiteral("Empty"));
    addLog(a[0], 1'700'000'000'000);
    addLog(a[1], 1'700'000'000'001);
    addLog(b[0], 1'700'000'000'002);
    writeAll(mediaDir() + QStringLiteral("/pic.png"), "1234567");
    writeAll(mediaDir() + QStringLiteral("/s.mp3"), "123");
    writeAll(mediaDir() + QStringLiteral("/unused.png"), "1");

    // Names are trimmed and blank ones dropped, so the selection is A and B. An estimate gives no
    // card counts per group, hence counts=[].
    EXPECT_EQ(describe(await(ImportExportService::estimatePackage(QStringLiteral("me"), {" A ", "B", ""}, DataPackageType::zip))),
              "zip cards=3 groups=[A,B] counts=[] logs=3 [A=2,B=1] media=2/10 author=me desc= lang= src=");
    // A selection of blank names alone gives an empty report, not a missing one.
    EXPECT_EQ(describe(await(ImportExportService::estimatePackage(QStringLiteral("me"), {" ", ""}, DataPackageType::zip))),
              "zip cards=0 groups=[] counts=[] logs=0 [] media=0/0 author=me desc= lang= src=");
    // For a zip, a group without cards gives no report at all, while the same selection as csv
    // gives one with zero cards.
    EXPECT_EQ(describe(await(ImportExportService::estimatePackage(QStringLiteral("me"), {"Empty"}, DataPackageType::zip))),
              "nothing");
    EXPECT_EQ(describe(await(ImportExportService::estimatePackage(QStringLiteral("me"), {"Empty"}, DataPackageType::csv))),
              "csv cards=0 groups=[Empty] counts=[] logs=0 [Empty=0] media=0/0 author=me desc= lang= src=");
    // A name given twice counts its logs once in the total.
    EXPECT_EQ(await(ImportExportService::estimatePackage(QStringLiteral("me"), {"A", "A"}, DataPackageType::zip))->logCount, 2);
}

TEST_F(ImportPreviewTest, ImportSelectionNarrowsTheFileReport) {
    DataPackageReport file;
    file.packageType = DataPackageType::zip;
    file.groups = {"A", "B", "C"};
    file.cards = 6;
    file.mediaCount = 2;
    file.mediaBytes = 300;
    file.logCount = 9;
    file.author = QStringLiteral("Ann");
    // C is listed as a group but has no entry in either map, which tests that a selected group
    // without counts is reported as 0.
    file.groupCardCounts = {{"A", 1}, {"B", 5}};
    file.groupLogCounts = {{"A", 4}, {"B", 5}};

    // With nothing selected only the card total drops to 0. Groups, logs and the counts per group
    // stay as the file has them, which the comparison of whole reports checks.
    DataPackageReport none = file;
    none.cards = 0;
    EXPECT_EQ(ImportExportService::importSelectionReport(file, {}), none);

    const DataPackageReport some = ImportExportService::importSelectionReport(file, {"B", "C"});
    // Cards and logs are summed again over the selection, 5 + 0 for each. The media figures stay
    // those of the whole file.
    EXPECT_EQ(describe(some), "zip cards=5 groups=[B,C] counts=[B=5,C=0] logs=5 [B=5,C=0] media=2/300 author=Ann desc= lang= src=");
}

TEST_F(ImportPreviewTest, DeliveredFileReplacesWholeOrNotAtAll) {
    const QString built = incoming(QStringLiteral("built.zip"));
    writeAll(built, "new archive");
    QStringList errors, saved;
    const auto onError = [&errors](QString text) { errors << text; };
    const auto onSaved = [&saved](QString path) { saved << path; };
    std::optional<QString> answer;
    QStringList asked;
    // Stands in for the file dialog and returns whatever answer holds at the time. It is a
    // coroutine, so it takes its parameters by value to keep them in its own frame.
    const auto chooser = [&answer, &asked](QString name, QStringList types) -> QCoro::Task<std::optional<QString>> {
        asked << name + QLatin1Char(':') + types.join(QLatin1Char(','));
        co_return answer;
    };

    // An empty answer means that no file was chosen: the result is false, but neither callback
    // runs, since giving up is not an error.
    EXPECT_FALSE(await(ImportExportService::deliverFile(onError, onSaved, built, "ok", "x.zip", {"zip"}, chooser)));
    EXPECT_EQ(asked, QStringList{"x.zip:zip"});
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(saved.isEmpty());

    const QString target = home.path() + QStringLiteral("/chosen.zip");
    // The old content is longer than the new, so writing over it without cutting it off would
    // leave a tail that the comparison below would catch.
    writeAll(target, "an older and much longer file that is replaced");
    answer = target;
    EXPECT_TRUE(await(ImportExportService::deliverFile(onError, onSaved, built, "ok", "x.zip", {"zip"}, chooser)));
    EXPECT_EQ(saved, QStringList{target});
    EXPECT_EQ(test_support::readAll(target), QByteArray("new archive"));
    EXPECT_EQ(test_support::readAll(built), QByteArray("new archive"));
    // The pattern also matches hidden files and names that continue after the target's, so a
    // temporary file left beside it would raise the count above 1.
    EXPECT_EQ(QDir(home.path()).entryList({QStringLiteral("chosen.zip*")}, QDir::Files | QDir::Hidden).size(), 1);

    // A directory nobody may write into (root writes anywhere but under /proc).
    const bool root = ::geteuid() == 0;
    const QString locked = root ? QStringLiteral("/proc") : home.path() + QStringLiteral("/locked");
    if (!root) {
        QDir().mkpath(locked);
        writeAll(locked + QStringLiteral("/old.zip"), "old");
        // Done after old.zip is written, because no file can be created here afterwards. The file
        // itself stays writable, so overwriting it in place would still work; the expected failure
        // shows that a replacement needs the directory.
        ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
    }
    answer = locked + QStringLiteral("/old.zip");
    // Drops the path saved by the successful call, so that the check at the end speaks for the
    // failed call alone.
    saved.clear();
    EXPECT_FALSE(await(ImportExportService::deliverFile(onError, onSaved, built, "ok", "x.zip", {"zip"}, chooser)));
    // Write permission comes back before the checks, so the temporary home can be removed
    // afterwards.
    if (!root) {
        ::chmod(QFile::encodeName(locked).constData(), 0755);
        EXPECT_EQ(test_support::readAll(locked + QStringLiteral("/old.zip")), QByteArray("old"));
    }
    // The list was never cleared, so a single entry also shows that the cancelled and the
    // successful call reported no error.
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(saved.isEmpty());
}

}  // namespace
