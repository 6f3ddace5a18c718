// What a package import stores beyond the cards and tells when it cannot, the bounds on its
// media, the reasons exports and previews give, and what killed ones leave for the next start.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

#include <unistd.h>

#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "exchange/package_service.h"
#include "services/package_fixture.h"
#include "support/kill_process.h"
#include "support/small_disk.h"

using test_support::await;
using test_support::readAll;
using test_support::writeAll;

namespace {

// Serves both as the name inside the cards' media tags and as the entry name under the media
// folder; the two have to match for the picture to count as used.
const QString kUsed = QStringLiteral("0123456789abcdef0123456789abcdef.png");

// Entries for a package: a cards CSV of `rows` cards in group Pkg, each using every picture
// in `uses`, then the media.
QList<package_archive::WriteEntry> cardsUsing(int rows, const QStringList& uses) {
    // Each tag ends in a space that trimmed() drops from the last one. With no names the field is
    // empty, and cardsUsing(1, {}) gives the row pkg 0,"",Pkg.
    QString back;
    for (const QString& name : uses) back += QStringLiteral("[media:image:%1] ").arg(name);
    QByteArray csv = "front,back,group\n";
    for (int i = 0; i < rows; ++i)
        csv += QStringLiteral("pkg %1,\"%2\",Pkg\n").arg(i).arg(back.trimmed()).toUtf8();
    // Only the cards entry is returned. The tests append the media entries themselves, so they can
    // add pictures that no card uses or names that are too long.
    return {{package_archive::kCardsCsv, {}, csv}};
}

// Hidden and system entries are included so that a dot file left behind shows up too. The result
// is sorted, which lets tests compare it with a literal list. A directory that does not exist
// gives an empty list, so an isEmpty() check also passes when the directory was not created.
QStringList entriesIn(const QString& dir) {
    QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// Everything under `dir` whose name holds `part`, recursively.
QStringList namesHolding(const QString& dir, const QString& part) {
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Only the last path component is compared, so files below a matching folder are not
        // listed for the folder's sake. The stored name is the path after `dir`, with its leading
        // slash.
        if (it.fileName().contains(part)) out << path.mid(dir.size());
    }
    return out;
}

// Gives the id of a process that has run and ended. The id is read before waitForFinished(),
// because QProcess answers 0 once it knows the process is gone; the wait also reaps it, so it does
// not linger as a zombie that still holds the id.
qint64 deadPid() {
    QProcess gone;
    gone.start(QStringLiteral("true"), {});
    gone.waitForStarted();
    const qint64 pid = gone.processId();
    gone.waitForFinished();
    return pid;
}

}  // namespace

// Adds to PackageTest the data directory below the temporary home and a directory of its own for
// the packages a test builds. root() is derived from the home path alone, so it can be used while
// the database is closed or before a small disk is mounted there.
class PackageOutcomeTest : public PackageTest {
public:
    QString root() const { return home.path() + QStringLiteral("/.local/share/app.quibbet"); }
    QString write(const QString& name, const QList<package_archive::WriteEntry>& entries) {
        const QString path = incoming.filePath(name);
        package_archive::write(path, entries);
        return path;
    }
    QTemporaryDir incoming;
};

// What each package brings into a profile that holds cards and media of its own: only the
// media its cards use, the rest told in the summary; the cards always stored.
TEST_F(PackageOutcomeTest, MediaStepTellsWhatItDidNotStore) {
    addCards(QStringLiteral("Mine"), 3, QStringLiteral("mine"));
    writeAll(mediaDir() + QStringLiteral("/mine.png"), "mine");
    // 304 characters with the suffix, above the 255 bytes that common Linux file systems allow for
    // one name.
    const QString longName = QString(300, QLatin1Char('n')) + QStringLiteral(".png");
    const QByteArray tenMegabytes(10 << 20, '\0');

    struct Case {
        const char* name;
        QList<package_archive::WriteEntry> entries;
        qint64 added, mediaAdded, unused, tooLong;
        QStringList problems;
        QStringList media;  // the media directory afterwards
    };
    QList<package_archive::WriteEntry> unused = cardsUsing(2, {kUsed});
    unused.append({package_archive::kMediaFolder + kUsed, {}, "used picture"});
    // Exactly at the bomb rule's floor, deflated to almost nothing: not refused, and 300 MB
    // that no card uses.
    for (int i = 0; i < 30; ++i)
        unused.append(
            {package_archive::kMediaFolder + QStringLiteral("zeros_%1.dat").arg(i), {}, tenMegabytes});
    // The cards refer to the long name as well, so its entry is wanted and has to be counted as
    // too long, not as unused.
    QList<package_archive::WriteEntry> tooLong = cardsUsing(2, {kUsed, longName});
    tooLong.append({package_archive::kMediaFolder + longName, {}, "no file system holds this name"});
    tooLong.append({package_archive::kMediaFolder + kUsed, {}, "used picture"});
    QList<package_archive::WriteEntry> noneUsed = cardsUsing(1, {});
    noneUsed.append({package_archive::kMediaFolder + kUsed, {}, "used picture"});

    // The numbers are added, mediaAdded, unused and tooLong. In the first case the two cards share
    // one picture, which is added once, and the 30 zero files are unused. The media directory must
    // end up with mine.png in each case, since an import leaves the profile's own files alone.
    const QList<Case> table = {
        {"unused media", unused, 2, 1, 30, 0, {}, {kUsed, QStringLiteral("mine.png")}},
        {"name too long",
         tooLong,
         2,
         1,
         0,
         1,
         {QStringLiteral("1 media files were skipped: their names are longer than a file system allows")},
         {kUsed, QStringLiteral("mine.png")}},
        {"no card uses them", noneUsed, 1, 0, 1, 0, {}, {QStringLiteral("mine.png")}},
    };
    const QStringList mineBefore = rows(QStringLiteral("SELECT id, front, back FROM cards ORDER BY id"));
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // Takes away what the previous case stored, here the picture and below the group, so each
        // case starts with the profile's own card group and mine.png and its counts are not mixed
        // with earlier ones.
        QFile::remove(mediaDir() + QLatin1Char('/') + kUsed);
        if (DatabaseService::getGroups().contains(QStringLiteral("Pkg"))) {
            await(DatabaseService::deleteGroupCompletely(QStringLiteral("Pkg")));
        }
        const QString path = write(QStringLiteral("p.zip"), c.entries);
        const PackageImportSummary summary = await(PackageService::importPackage(path, true, true), 120000);
        EXPECT_EQ(summary.added, c.added);
        EXPECT_EQ(summary.mediaAdded, c.mediaAdded);
        EXPECT_EQ(summary.mediaUnused, c.unused);
        EXPECT_EQ(summary.mediaNamesTooLong, c.tooLong);
        EXPECT_EQ(str(summary.problems()), str(c.problems));
        // The summary's lines must not mention the temporary directory, where the package is
        // unpacked.
        for (const QString& line : summary.problems())
            EXPECT_FALSE(line.contains(home.tempPath())) << line.toStdString();
        EXPECT_EQ(str(entriesIn(mediaDir())), str(c.media));
        EXPECT_EQ(DatabaseService::getCardsCountInGroup(QStringLiteral("Pkg")), c.added);
        EXPECT_TRUE(entriesIn(home.tempPath()).filter(QStringLiteral("qbs_import_")).isEmpty());
        // The preview counts the media an import may add.
        const ImportExportService::Inspection inspected =
            await(ImportExportService::inspectFile(path), 60000);
        // An assertion that ends the test, because the next line dereferences the report.
        ASSERT_TRUE(inspected.report);
        // The first case expects 1 + 30 = 31. An entry whose name is too long is left out of the
        // preview's count: the second case expects 1 although its package holds two media entries.
        EXPECT_EQ(inspected.report->mediaCount, c.mediaAdded + c.unused);
    }
    // Selects the same columns in the same order as mineBefore, so the rows can be compared as
    // text. The join limits them to group Mine, as Pkg still holds the last case's card.
    EXPECT_EQ(str(rows(QStringLiteral(
                  "SELECT c.id, c.front, c.back FROM cards c JOIN groups g ON g.id = c.group_id "
                  "WHERE g.name = 'Mine' ORDER BY c.id"))),
              str(mineBefore));
    EXPECT_EQ(readAll(mediaDir() + QStringLiteral("/mine.png")), QByteArray("mine"));
}

// A restore meets the same entry: skipped and counted, the rest restored.
TEST_F(PackageOutcomeTest, RestoreSkipsANameNoFileSystemHolds) {
    addCards(QStringLiteral("Old"), 2, QStringLiteral("old"));
    const QString longName = QString(256, QLatin1Char('m')) + QStringLiteral(".png");
    QList<package_archive::WriteEntry> entries = cardsUsing(4, {kUsed, longName});
    entries.append({package_archive::kMediaFolder + longName, {}, "too long"});
    entries.append({package_archive::kMediaFolder + kUsed, {}, "used picture"});
    const QString snapshot = write(QStringLiteral("s.qbs"), entries);
    const PackageImportSummary summary = await(ImportExportService::restoreSnapshot(snapshot), 120000);
    EXPECT_EQ(summary.added, 4);
    EXPECT_EQ(summary.mediaNamesTooLong, 1);
    EXPECT_EQ(DatabaseService::getCardsCountInGroup(QStringLiteral("Pkg")), 4);
    // Unlike the import above, a restore replaces the profile's content: the group that was there
    // before is gone, while the four cards of the snapshot are stored despite the skipped picture.
    EXPECT_EQ(DatabaseService::getCardsCountInGroup(QStringLiteral("Old")), 0);
    EXPECT_EQ(str(entriesIn(mediaDir())), str({kUsed}));
}

// The media of one import are bounded before anything is written: by the cap and by the
// space where they go.
TEST_F(PackageOutcomeTest, MediaBeyondTheCapAreNotWritten) {
    QStringList names;
    QList<package_archive::WriteEntry> entries = cardsUsing(1, {});
    for (int i = 0; i < 3; ++i) {
        names << QStringLiteral("pic%1.png").arg(i);
        entries.append({package_archive::kMediaFolder + names.last(), {}, QByteArray(600, 'p')});
    }
    const QString path = write(QStringLiteral("p.zip"), entries);
    const QString target = incoming.filePath(QStringLiteral("media"));
    const QSet<QString> used(names.cbegin(), names.cend());
    // Three pictures of 600 bytes make 1800, above the cap of 1000. One of them would fit, yet
    // none is added: the total is judged as a whole before the first write.
    const package_archive::MediaOutcome over = package_archive::addMedia(path, target, used, 1000);
    EXPECT_EQ(over.wanted, 3);
    EXPECT_EQ(over.added, 0);
    EXPECT_TRUE(over.failure.contains(QStringLiteral("1.8 KB, more than the 1000 B one import may add")))
        << over.failure.toStdString();
    EXPECT_TRUE(entriesIn(target).isEmpty());
    // The cap is inclusive: exactly 1800 bytes are allowed.
    const package_archive::MediaOutcome within = package_archive::addMedia(path, target, used, 1800);
    EXPECT_EQ(within.added, 3);
    EXPECT_TRUE(within.failure.isEmpty());
    EXPECT_EQ(entriesIn(target), names);
}

// The disk under the media fills while the temporary directory is elsewhere: the cards are
// stored and the summary says which media were not, and why.
TEST_F(PackageOutcomeTest, AFullMediaDiskIsToldAndTheCardsStay) {
    // The small file system is mounted over the media directory itself, so the database and the
    // temporary directory keep their room. It holds 262,144 bytes, against 30 pictures of 20,000
    // bytes, 600,000 in all.
    test_support::SmallDisk disk(mediaDir(), 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "this process may not mount a small file system";
    QStringList names;
    // The number is written in hexadecimal and padded with zeros to 32 digits, so 29 becomes
    // thirty zeros followed by 1d.
    for (int i = 0; i < 30; ++i) names << QStringLiteral("%1.png").arg(i, 32, 16, QLatin1Char('0'));
    QList<package_archive::WriteEntry> entries = cardsUsing(2, names);
    QRandomGenerator noise(7);
    for (const QString& name : names) {
        QByteArray bytes(20'000, Qt::Uninitialized);
        // The buffer starts uninitialized, and fillRange() covers it completely because 20,000 is
        // a multiple of 4: 5,000 words. The fixed seed gives the same bytes on each run.
        noise.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        entries.append({package_archive::kMediaFolder + name, {}, bytes});
    }
    const PackageImportSummary summary =
        await(PackageService::importPackage(write(QStringLiteral("p.zip"), entries), true, true), 60000);
    EXPECT_EQ(summary.added, 2);
    EXPECT_EQ(summary.mediaAdded, 0);
    // Has to end the test on a mismatch, since first() on an empty list is not allowed.
    ASSERT_EQ(summary.problems().size(), 1);
    const QString line = summary.problems().first();
    EXPECT_TRUE(line.startsWith(
        QStringLiteral("30 of 30 media files were not stored: There is not enough free space for "
                       "the media files on the disk mounted at ") +
        mediaDir()))
        << line.toStdString();
    EXPECT_TRUE(entriesIn(mediaDir()).isEmpty());
    EXPECT_EQ(DatabaseService::getCardsCountInGroup(QStringLiteral("Pkg")), 2);

    // What fits is stored.
    const QList<package_archive::WriteEntry> one = {cardsUsing(1, {names[0]}).first(), entries[1]};
    // The package pairs one card using names[0] with entries[1], which is that very picture, as
    // entries[0] is the cards file. Its 20,000 bytes fit on the disk that refused the whole set.
    const PackageImportSummary fits =
        await(PackageService::importPackage(write(QStringLiteral("one.zip"), one), true, true));
    EXPECT_EQ(fits.mediaAdded, 1);
    EXPECT_TRUE(fits.problems().isEmpty());
}

// An export whose disk fills says so, and leaves neither a part of the archive nor its
// intermediate files.
TEST_F(PackageOutcomeTest, AnExportOnAFullDiskNamesAFullDisk) {
    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("small"));
    test_support::SmallDisk disk(target, 128 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "this process may not mount a small file system";
    // Backs of random text: the archive cannot shrink them below the disk's size.
    QRandomGenerator noise(11);
    // Each card's back carries 100 numbers of 64 random bits, 800 bytes of randomness. 200 cards
    // make 160,000 bytes that no compression can remove, more than the 131,072 of the disk.
    for (int card = 0; card < 200; ++card) {
        QString back;
        for (int i = 0; i < 100; ++i) back += QString::number(noise.generate64(), 36);
        addCards(QStringLiteral("Big"), 1, QStringLiteral("big %1").arg(card), back);
    }

    QString reason;
    // A failed package export answers without a path and hands its reason to onFailure instead of
    // throwing. `reason` is captured by reference, which is fine because await() returns before it
    // goes out of scope.
    const auto path =
        await(PackageService::exportPackage(false, {.savePath = target + QStringLiteral("/p.zip"),
                                                    .onFailure = [&](QString why) { reason = why; }}));
    EXPECT_FALSE(path);
    EXPECT_EQ(reason.toStdString(),
              QStringLiteral("The disk is full (no space left on the disk mounted at %1)")
                  .arg(target)
                  .toStdString());
    EXPECT_TRUE(entriesIn(target).isEmpty());
    // The export's intermediate files and its note about the unfinished archive live under root(),
    // not on the full disk, so they are checked apart from the target. The next check looks only
    // at the top level of root().
    EXPECT_TRUE(entriesIn(root() + QStringLiteral("/unfinished")).isEmpty());
    EXPECT_TRUE(entriesIn(root()).filter(QStringLiteral(".csv")).isEmpty());

    // The snapshot export reports by failing, so its text comes from failureOf(), and it must read
    // the same as the reason given to onFailure.
    const QString failure = failureOf(ImportExportService::exportSnapshotPackage({}, {}, {}, {}, target, {}));
    EXPECT_EQ(failure.toStdString(), reason.toStdString());
    EXPECT_TRUE(entriesIn(target).isEmpty());
}

// The text exports and the copy to the place the user picked name a full disk the way the
// package export does, and leave no part of their file behind. The profile lives on a small
// file system of its own, filled up once its cards and logs are stored.
TEST_F(PackageOutcomeTest, TextExportsOnAFullDiskNameAFullDisk) {
    QTemporaryDir elsewhere;
    const QString built = elsewhere.filePath(QStringLiteral("built.csv"));
    // The source of the copy lies outside the small disk, so only its destination can run out of
    // space.
    writeAll(built, QByteArray(64 * 1024, 'x'));
    {
        // The database is closed before the mount: files already open would stay on the directory
        // underneath, and the exports would not meet the full disk. open() then creates a fresh
        // profile on the empty file system.
        test_support::await(DatabaseService::close());
        MediaService::instance().resetForTesting();
        test_support::SmallDisk disk(root(), 16 << 20);
        if (!disk.mounted()) GTEST_SKIP() << "this process may not mount a small file system";
        open();
        const QStringList ids =
            addCards(QStringLiteral("Full"), 20, QStringLiteral("full"), QStringLiteral("back"));
        // 40 logs over 20 cards, two for each; i = 20 comes back to ids[0] with a later time.
        for (int i = 0; i < 40; ++i) addLog(ids[i % ids.size()], 1'700'000'000'000 + i);
        QList<QPair<QString, QList<FlashCard>>> groups{
            {QStringLiteral("Full"), DatabaseService::getCardsByGroup(QStringLiteral("Full"))}};
        // Both destinations lie directly in root(), so a partial file of theirs would show up in
        // the directory comparison below.
        const QString delivered = root() + QStringLiteral("/delivered.csv");
        const QString anki = root() + QStringLiteral("/cards.txt");

        struct Case {
            const char* name;
            std::function<QString()> run;  // the failure's text, empty on success
            QString prefix;
        };
        // The prefix is what an export puts before the shared disk message. The Anki export and
        // the copy pass the message on bare, so theirs is empty. The lambdas hold references to
        // `groups`, `anki` and `built`, which therefore have to outlive the table.
        const QList<Case> table = {
            {"cards CSV", [&] { return failureOf(TextService::exportToCSV(groups.first().second)); },
             QStringLiteral("Failed to export CSV: ")},
            {"review-log CSV", [&] { return failureOf(TextService::exportcardsrecordToCSV()); },
             QStringLiteral("Failed to export review logs: ")},
            {"Anki text", [&] { return failureOf(TextService::exportToAnkiTxt(groups, anki)); }, QString()},
            {"copy to the chosen place",
             [&] {
                 QString why;
                 // deliverFile() tells its failure through the callback rather than by throwing,
                 // so the text is collected in `why`, which stays empty on success.
                 await(ImportExportService::deliverFile(
                     [&](const QString& error) { why = error; }, {}, built, {}, {}, {},
                     [delivered](QString, QStringList) -> QCoro::Task<std::optional<QString>> {
                         // Answers at once with a fixed path, in the place of a dialog where the
                         // user would pick one.
                         co_return delivered;
                     }));
                 return why;
             },
             QString()},
        };

        // Filled to the last byte, once the write-ahead log has given its space back.
        onDb([](SqliteDatabase& db) {
            // Has to come before the filling: if the log were truncated afterwards, the space it
            // gives back would let a small export succeed.
            db.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            return true;
        });
        const QString filler = root() + QStringLiteral("/filler");
        {
            QFile fill(filler);
            // Unbuffered, so each write() reports what the file system accepted. With a buffer the
            // loop could go on after the disk was full.
            ASSERT_TRUE(fill.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(4096, 'f');
            // Ends at the first short or failed write, so the rest of the disk smaller than 4096
            // bytes is used up as far as the file system allows.
            while (fill.write(block) == block.size()) {
            }
        }
        ASSERT_EQ(QStorageInfo(root()).bytesAvailable(), 0);
        // Taken after the filler exists, so the filler belongs to the expected listing and any
        // further entry is something an export left.
        const QStringList before = entriesIn(root());
        const QString full =
            QStringLiteral("The disk is full (no space left on the disk mounted at %1)").arg(root());
        for (const Case& c : table) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.run().toStdString(), (c.prefix + full).toStdString());
            EXPECT_EQ(entriesIn(root()), before);
        }

        // With room again each of them writes its file: it was the disk.
        ASSERT_TRUE(QFile::remove(filler));
        for (const Case& c : table) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.run().toStdString(), "");
        }
        EXPECT_EQ(readAll(delivered), readAll(built));
        // Cards are numbered from 0, so "full 19" is the last of the 20: the file was written to
        // its end.
        EXPECT_TRUE(readAll(anki).contains("full 19"));
        // The database must be closed before `disk` goes out of scope at the end of this block,
        // because its files lie on that file system.
        test_support::await(DatabaseService::close());
        MediaService::instance().resetForTesting();
    }
    // Back on the directory that the small disk had covered.
    open();
}

// Review logs whose values break the log rules are skipped and counted in the summary; the
// cards and the other logs are stored.
TEST_F(PackageOutcomeTest, OutOfRangeReviewLogsAreCountedInTheSummary) {
    // The cards carry their own ids, which is what the logs refer to.
    const QByteArray cards =
        "front,back,group,card_id\n"
        "one,b,Pkg,card-one\n"
        "two,b,Pkg,card-two\n";
    // Of the seven rows, l1 and l6 are valid, with state 3 in l6 as the highest one allowed. l2 to
    // l5 break one rule each and make the four refused. l7 has a negative interval too, but its
    // card is not in the package, so it counts neither as imported nor as refused.
    const QByteArray logs =
        "id,card_id,rating,reviewed_at,interval_before,interval_after,duration,is_new_card,state\n"
        "l1,card-one,good,2024-03-05T14:07:09.000Z,1,3,7,0,2\n"
        "l2,card-one,good,2024-03-06T14:07:09.000Z,-1,3,7,0,2\n"   // negative interval
        "l3,card-two,hard,2024-03-07T14:07:09.000Z,1,-4,7,0,2\n"   // negative interval
        "l4,card-two,easy,2024-03-08T14:07:09.000Z,1,3,-7,0,2\n"   // negative duration
        "l5,card-two,again,2024-03-09T14:07:09.000Z,1,3,7,0,77\n"  // no such state
        "l6,card-two,good,2024-03-10T14:07:09.000Z,1,3,7,0,3\n"
        "l7,elsewhere,good,2024-03-10T14:07:09.000Z,-1,3,7,0,3\n";  // not a card of the package
    const QString path = write(QStringLiteral("logs.zip"), {{package_archive::kCardsCsv, {}, cards},
                                                            {package_archive::kLogsCsv, {}, logs}});
    const PackageImportSummary summary = await(PackageService::importPackage(path, true, true));
    EXPECT_EQ(summary.added, 2);
    EXPECT_EQ(summary.logsImported, 2);
    EXPECT_EQ(summary.logsRefused, 4);
    EXPECT_EQ(str(summary.problems()),
              "4 review logs were skipped: their values are out of range (a negative interval or duration, "
              "a state outside 0 to 3)");
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM cardsrecord ORDER BY id")),
              (QStringList{QStringLiteral("id=l1"), QStringLiteral("id=l6")}));

    // Without the logs nothing is counted.
    const PackageImportSummary cardsOnly = await(PackageService::importPackage(path, false, true));
    // The same file with its four bad rows, but the import was told to leave the logs out, so they
    // are not judged at all.
    EXPECT_EQ(cardsOnly.logsRefused, 0);
    EXPECT_TRUE(cardsOnly.problems().isEmpty());
}

// Previews that refuse a file say why.
TEST_F(PackageOutcomeTest, RefusedPreviewsGiveTheirReason) {
    const QString kFixtures = QStringLiteral(QUIBBET_SOURCE_DIR "/tests/services/data/packages/");
    // Each reason is looked for as a part of the failure text. The last two files are not created:
    // for the .odt the type is reported, not the missing file, so the type is judged first.
    const QList<QPair<QString, QString>> table = {
        {kFixtures + QStringLiteral("dotdot.zip"),
         QStringLiteral("The archive entry \"../evil\" leads outside the archive (..)")},
        {kFixtures + QStringLiteral("text.zip"), QStringLiteral("The file is not a ZIP archive")},
        {incoming.filePath(QStringLiteral("missing.qbs")), QStringLiteral("does not exist")},
        {incoming.filePath(QStringLiteral("notes.odt")),
         QStringLiteral("The file type .odt cannot be imported")},
    };
    for (const auto& [file, reason] : table) {
        SCOPED_TRACE(file.toStdString());
        const ImportExportService::Inspection inspected = await(ImportExportService::inspectFile(file));
        EXPECT_FALSE(inspected.report);
        EXPECT_TRUE(inspected.failure.contains(reason)) << inspected.failure.toStdString();
    }
}

// The next start removes what killed exports, imports and restores left, and nothing else.
TEST_F(PackageOutcomeTest, LeftoversGoAtTheNextStartAndNothingElse) {
    QTemporaryDir out;
    const QString dest = out.filePath(QStringLiteral("p.zip"));
    // The note ties a destination to the profile, so that a later start can find partial files in
    // a directory outside root(). The second note names a folder that does not exist; cleaning up
    // has to cope with that and still drop the note.
    const QString note = PackageService::noteUnfinishedArchive(root(), dest);
    const QString otherNote =
        PackageService::noteUnfinishedArchive(root(), out.filePath(QStringLiteral("gone/q.zip")));
    ASSERT_TRUE(QFile::exists(note) && QFile::exists(otherNote));
    const QString temp = home.tempPath();
    const qint64 dead = deadPid();
    struct Entry {
        QString path;
        bool goes;
    };
    // Near misses decide what the patterns may touch: a CSV without a timestamp stays, and so does
    // a partial file beside `dest` that no note names. Unpacking folders carry a process id and go
    // only if that process is gone, so those of this process and its parent stay, as does a folder
    // without an id.
    const QList<Entry> table = {
        {root() + QStringLiteral("/quibbet_export_2026-01-02-03-04-05.csv"), true},
        {root() + QStringLiteral("/quibbet_logs_2026-01-02-03-04-05.csv"), true},
        {root() + QStringLiteral("/quibbet_export_2026-01-02-03-04-05.csv.Ab12Cd"), true},
        {root() + QStringLiteral("/quibbet_export_notes.csv"), false},
        {root() + QStringLiteral("/config.json"), false},
        {root() + QStringLiteral("/exports/quibbet_package_260102_030405.zip"), true},
        {dest + QStringLiteral(".quibbet-part"), true},
        {dest + QStringLiteral(".quibbet-part.Xy12Zw"), true},
        {dest, false},
        {dest + QStringLiteral(".bak"), false},
        {dest + QStringLiteral(".Xy12Zw"), false},
        {out.filePath(QStringLiteral("other.zip.quibbet-part")), false},
        {temp + QStringLiteral("/qbs_import_%1_abcdef/cards.csv").arg(dead), true},
        {temp + QStringLiteral("/qbs_import_%1_abcdef/cards.csv").arg(::getpid()), false},
        {temp + QStringLiteral("/qbs_import_%1_abcdef/cards.csv").arg(::getppid()), false},
        {temp + QStringLiteral("/qbs_import_abcdef/cards.csv"), false},
    };
    for (const Entry& e : table) {
        QDir().mkpath(QFileInfo(e.path).absolutePath());
        writeAll(e.path, "x");
    }
    EXPECT_GT(PackageService::removeLeftovers(root()), 0);
    for (const Entry& e : table) EXPECT_EQ(QFile::exists(e.path), !e.goes) << e.path.toStdString();
    // The folder itself has to go, not just the file in it.
    EXPECT_FALSE(QFileInfo::exists(temp + QStringLiteral("/qbs_import_%1_abcdef").arg(dead)));
    EXPECT_TRUE(entriesIn(root() + QStringLiteral("/unfinished")).isEmpty());
    // A second pass finds nothing more to remove, which also shows that the files meant to stay
    // are not counted.
    EXPECT_EQ(PackageService::removeLeftovers(root()), 0);
}

namespace {

// killChildAt() sets these for the child. In an ordinary run the home variable is empty, which is
// how the child tests know to skip themselves.
const char* const kChildHome = "QUIBBET_OUTCOME_CHILD_HOME";
const char* const kChildFile = "QUIBBET_OUTCOME_CHILD_FILE";

void say(const QByteArray& line) {
    std::fputs((line + '\n').constData(), stdout);
    // Standard output is a pipe here and would be buffered in blocks. Without the flush the parent
    // would see the progress late, and SIGKILL would discard what was still in the buffer.
    std::fflush(stdout);
}

void openChildProfile() {
    // HOME is changed before the services are reset and the database is opened, so the paths they
    // look up afterwards lie in the parent's home.
    qputenv("HOME", qgetenv(kChildHome));
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    MediaService::instance().resetForTesting();
    await(DatabaseService::init(QStringLiteral("00000000")), 120000);
}

// Runs `test` as a child in the HOME of this process, kills it with SIGKILL once it has
// reported progress `moment` (and `delayMs` after), and answers whether it got there.
bool killChildAt(const char* test, const QString& file, int moment, int delayMs) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child works on the very profile of this process, so the caller has to close the database
    // first.
    env.insert(QString::fromLatin1(kChildHome), QString::fromLocal8Bit(qgetenv("HOME")));
    env.insert(QString::fromLatin1(kChildFile), file);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromLatin1(test)});
    if (!child.waitForStarted(10000)) return false;
    QByteArray output;
    // Parses the whole output anew each time, so a line split between two reads is corrected once
    // its rest arrives: "at 8" counts as 8 until it has become "at 80". Without any progress line
    // the answer is -1, so moment 0 still waits for a first report.
    const auto reached = [&output] {
        int highest = -1;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("at ")) highest = std::max(highest, line.mid(3).toInt());
        }
        return highest;
    };
    while (reached() < moment && child.state() != QProcess::NotRunning && child.waitForReadyRead(120000)) {
        output += child.readAllStandardOutput();
    }
    // A child that already printed "done" does not count, as there would be nothing left to
    // interrupt. This is settled before the delay, so a child that finishes during the delay is
    // still accepted.
    const bool got = reached() >= moment && !output.contains("done");
    QThread::msleep(static_cast<unsigned long>(delayMs));
    test_support::killHard(child);
    // Waiting reaps the child, so its process id is no longer alive when the caller cleans up
    // after it.
    child.waitForFinished(10000);
    if (!got) ADD_FAILURE() << "the child ended early: " << child.readAllStandardError().toStdString();
    return got;
}

}  // namespace

// Not tests of their own: the processes the kill test below starts and kills.
TEST(PackageOutcomeChild, ExportsUntilKilled) {
    if (qgetenv(kChildHome).isEmpty()) GTEST_SKIP() << "started only by PackageOutcomeTest.KillNine...";
    openChildProfile();
    PackageExportOptions options;
    options.savePath = QString::fromLocal8Bit(qgetenv(kChildFile));
    options.onProgress = [](qsizetype done, qsizetype) { say("at " + QByteArray::number(done)); };
    await(PackageService::exportPackage(true, options), 600000);
    say("done");
    // Keeps the process from ending by itself, so it ends by the kill and runs none of its normal
    // shutdown, even if the export finished first.
    for (;;) QThread::sleep(1);
}

TEST(PackageOutcomeChild, ImportsUntilKilled) {
    if (qgetenv(kChildHome).isEmpty()) GTEST_SKIP() << "started only by PackageOutcomeTest.KillNine...";
    openChildProfile();
    PackageImportOptions options;
    options.onProgress = [](qsizetype done, qsizetype) { say("at " + QByteArray::number(done)); };
    await(PackageService::importPackage(QString::fromLocal8Bit(qgetenv(kChildFile)), true, true, options),
          600000);
    say("done");
    for (;;) QThread::sleep(1);
}

// Killed while it writes its intermediate files or the archive, an export leaves nothing
// once the program has started again; so does a killed import its unpacking folder.
TEST_F(PackageOutcomeTest, KillNineDuringExportLeavesNothingAfterTheNextStart) {
    // 50,000 backs of 300 characters are about 15 MB of text, which gives the kills a real stretch
    // of writing to land in.
    constexpr int kCards = 50'000;
    const QString back = QString(300, QLatin1Char('b'));
    const QStringList ids = addCards(QStringLiteral("Many"), kCards, QStringLiteral("many"), back);
    onDb([&ids](SqliteDatabase& db) {
        // One transaction around the inserts; otherwise each of them would be committed on its
        // own, which is far slower.
        db.exec(QStringLiteral("BEGIN"));
        // Every second card gets a log, 25,000 in all, so that the logs file takes time to write
        // too.
        for (qsizetype i = 0; i < ids.size(); i += 2) {
            db.execute(
                QStringLiteral("INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, "
                               "interval_after, updated_at, synced, duration, is_new_card, state) "
                               "VALUES (?, ?, 2, 1700000000000, 1, 3, 1700000000000, 0, 5, 0, 1)"),
                {QStringLiteral("log%1").arg(i), ids[i]});
        }
        db.exec(QStringLiteral("COMMIT"));
        return true;
    });
    // The children open this same profile, so this process lets go of it first.
    await(DatabaseService::close());
    MediaService::instance().resetForTesting();

    QTemporaryDir out;
    const QString dest = out.filePath(QStringLiteral("p.zip"));
    QRandomGenerator seeded(92);
    int leftBehind = 0;
    // Progress 10: writing the CSVs; 30: the archive is about to be written; 80: it is.
    for (const int moment : {10, 10, 30, 30, 80, 80, 80}) {
        SCOPED_TRACE(moment);
        ASSERT_TRUE(
            killChildAt("PackageOutcomeChild.ExportsUntilKilled", dest, moment, int(seeded.bounded(300))));
        // Collected before the cleanup, as evidence that a kill did interrupt a write. A single
        // round may find nothing, so only the sum over all rounds has to be above zero.
        const QStringList before = namesHolding(root(), QStringLiteral("quibbet_export_")) +
                                   namesHolding(root(), QStringLiteral("quibbet_logs_")) +
                                   namesHolding(out.path(), package_archive::kPartialSuffix);
        leftBehind += int(before.size());
        // Called directly instead of starting the program again.
        PackageService::removeLeftovers(root());  // the next start
        EXPECT_TRUE(namesHolding(root(), QStringLiteral("quibbet_export_")).isEmpty());
        EXPECT_TRUE(namesHolding(root(), QStringLiteral("quibbet_logs_")).isEmpty());
        EXPECT_TRUE(namesHolding(out.path(), package_archive::kPartialSuffix).isEmpty());
        EXPECT_TRUE(entriesIn(root() + QStringLiteral("/unfinished")).isEmpty());
        QFile::remove(dest);  // a finished archive is the user's: only cleared for the next round
    }
    EXPECT_GT(leftBehind, 0) << "no kill came while something was being written";

    // An import killed while it unpacks or stores.
    QList<package_archive::WriteEntry> entries = cardsUsing(20'000, {kUsed});
    // 4 MiB of media beside 20,000 cards, so there is something to unpack as well as to store.
    entries.append({package_archive::kMediaFolder + kUsed, {}, QByteArray(4 << 20, 'p')});
    const QString package = out.filePath(QStringLiteral("in.zip"));
    package_archive::write(package, entries);
    for (const int moment : {0, 20, 40}) {
        SCOPED_TRACE(moment);
        ASSERT_TRUE(
            killChildAt("PackageOutcomeChild.ImportsUntilKilled", package, moment, int(seeded.bounded(50))));
        PackageService::removeLeftovers(root());
        // The unpacking folder is named after the child's process id, and that process has ended,
        // so the cleanup may take it.
        EXPECT_TRUE(entriesIn(home.tempPath()).filter(QStringLiteral("qbs_import_")).isEmpty());
    }
    // Reopens the profile closed before the first child was started.
    open();
}
