/*
 * Takes a snapshot package through its life in a real profile: export to a `.qbs` archive, check,
 * restore, a restore that fails and one cut short. The tests fill the profile, dump tables as
 * text, act, and compare a fresh dump with the earlier one. Restores are also judged by the media
 * directory and by the side copy of the database, which must be gone at the end. State is read by
 * SQL as well as through the service, so a cache that disagrees with the tables shows up too.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "services/package_fixture.h"
#include "storage/restore_copy.h"
#include "sync/remote_provider.h"

using test_support::await;
using test_support::readAll;
using test_support::writeAll;

namespace {

const QString kPicture = QStringLiteral("0123456789abcdef0123456789abcdef.png");

}  // namespace

class SnapshotTest : public PackageTest {
public:
    // Exports into `out` without a progress callback. A failed export is recorded by EXPECT_TRUE
    // and yields an empty path, so the test goes on and its later steps fail as well; a function
    // that returns a value cannot use the ASSERT macros.
    QString snapshot() {
        const auto file = await(ImportExportService::exportSnapshotPackage(QStringLiteral("me"), QStringLiteral("d"),
                                                                           QStringLiteral("en"), {}, out.path(),
                                                                           QStringLiteral("s")),
                                60000);
        EXPECT_TRUE(file);
        return file.value_or(QString());
    }
    // Gives the place where a restore keeps its copy of the database: beside the database file,
    // with the suffix taken from restore_copy so that the tests follow if it changes.
    QString copyPath() const { return dbPath() + restore_copy::kSuffix; }
    QStringList cardsAndGroups() {
        return rows(QStringLiteral("SELECT c.id, c.front, c.back, g.name, c.reps, c.stability, c.synced FROM cards c "
                                   "JOIN groups g ON g.id = c.group_id ORDER BY c.id")) +
               rows(QStringLiteral("SELECT name, synced FROM groups ORDER BY name")) +
               rows(QStringLiteral("SELECT id, card_id, rating, synced FROM cardsrecord ORDER BY id"));
    }

    QTemporaryDir out;
};

TEST_F(SnapshotTest, ExportHoldsLiveCardsAllLogsAndUsedMedia) {
    writeAll(mediaDir() + QLatin1Char('/') + kPicture, "picture bytes");
    writeAll(mediaDir() + QStringLiteral("/unused.png"), "not used");
    const QStringList a = addCards(QStringLiteral("Alpha"), 2, QStringLiteral("a"), QStringLiteral("[media:image:%1]").arg(kPicture));
    const QStringList b = addCards(QStringLiteral("Beta"), 2, QStringLiteral("b"));
    await(DatabaseService::deleteCard(b[1]));
    // Odd turns log a[0] and even ones b[0], two logs for each card. Both cards stay live, so
    // these four make up the `cardsrecord` count expected in the metadata.
    for (int i = 0; i < 4; ++i) addLog(i % 2 ? a[0] : b[0], 1'700'000'000'000 + i);
    addLog(QStringLiteral("no-such-card"), 1'700'000'000'100);

    QList<qsizetype> progress;
    // The target directory does not exist yet, so this covers its creation by the export as well.
    const auto file = await(ImportExportService::exportSnapshotPackage(
        QStringLiteral("me"), {}, {}, [&](qsizetype done, qsizetype) { progress << done; }, out.filePath(QStringLiteral("deep/dir")), {}));
    ASSERT_TRUE(file);
    EXPECT_TRUE(QFileInfo(*file).fileName().startsWith(QStringLiteral("quibbet_qbs_")));
    EXPECT_TRUE(file->endsWith(QStringLiteral(".qbs")));
    EXPECT_EQ(progress.first(), 0);
    EXPECT_TRUE(progress.contains(10) && progress.contains(30) && progress.contains(70));
    EXPECT_EQ(progress.last(), 100);

    const auto entries = entriesOf(*file);
    // Comparing the complete list of names also shows that `unused.png`, which no card mentions,
    // stayed out.
    EXPECT_EQ(str(entries.keys()), str({QStringLiteral("cardsrecord.csv"), QStringLiteral("media/") + kPicture,
                                        QStringLiteral("quibbet.csv"), QStringLiteral("quibbetmeta.md")}));
    const QString cards = QString::fromUtf8(entries.value(QStringLiteral("quibbet.csv")));
    EXPECT_TRUE(cards.contains(QStringLiteral("a 1")));
    EXPECT_FALSE(cards.contains(QStringLiteral("b 1")));  // soft-deleted
    EXPECT_TRUE(entries.value(QStringLiteral("cardsrecord.csv")).contains("no-such-card"));
    const auto meta = ImportExportService::parseMeta(QString::fromUtf8(entries.value(QStringLiteral("quibbetmeta.md"))));
    EXPECT_EQ(meta.value(QStringLiteral("type")).toStdString(), "qbs");
    // Default is listed although no card was put in it, so the list is not limited to groups with
    // exported cards.
    EXPECT_EQ(meta.value(QStringLiteral("groups")).toStdString(), "Alpha,Beta,Default");
    EXPECT_EQ(meta.value(QStringLiteral("cards")).toStdString(), "3");
    EXPECT_EQ(meta.value(QStringLiteral("cardsrecord")).toStdString(), "4");  // not the orphan
    // One file, and 13 is the length of `picture bytes`.
    EXPECT_EQ(meta.value(QStringLiteral("media")).toStdString(), "1(13 B)");
    EXPECT_EQ(meta.value(QStringLiteral("author")).toStdString(), "me");

    // Without review logs there is no log file; without live cards no snapshot.
    onDb([](SqliteDatabase& db) { return db.execute(QStringLiteral("DELETE FROM cardsrecord")); });
    EXPECT_FALSE(entriesOf(snapshot()).contains(QStringLiteral("cardsrecord.csv")));
    await(DatabaseService::clearAllCardData());
    // An export with nothing to save returns no path instead of writing an empty package.
    EXPECT_FALSE(await(ImportExportService::exportSnapshotPackage({}, {}, {}, {}, out.path(), {})));
}

TEST_F(SnapshotTest, RestoreLeavesExactlyTheSnapshotAllUnsynced) {
    writeAll(mediaDir() + QLatin1Char('/') + kPicture, "picture bytes");
    const QStringList a = addCards(QStringLiteral("Alpha"), 3, QStringLiteral("a"), QStringLiteral("[media:image:%1]").arg(kPicture));
    const QStringList b = addCards(QStringLiteral("Beta"), 2, QStringLiteral("b"));
    addLog(a[0], 1'700'000'000'000);
    addLog(b[1], 1'700'000'000'001);
    // The flags are set to 1 so that the zeros found after the restore must come from the restore
    // itself; rows that were unsynced from the start would show nothing.
    onDb([](SqliteDatabase& db) {
        db.exec(QStringLiteral("UPDATE cards SET synced = 1; UPDATE groups SET synced = 1; UPDATE cardsrecord SET synced = 1"));
        return true;
    });
    // The update above went straight to the tables, so the cache is loaded again before the
    // service exports.
    await(DatabaseService::loadCache());
    const QString file = snapshot();
    // The ORDER BY clauses make the dump comparable line by line. `synced` is left out because the
    // restore is expected to change it.
    const QStringList wanted = rows(QStringLiteral("SELECT id, front, back FROM cards ORDER BY id")) +
                               rows(QStringLiteral("SELECT name FROM groups ORDER BY name")) +
                               rows(QStringLiteral("SELECT id, card_id FROM cardsrecord ORDER BY id"));

    // Other data in the profile meanwhile, and the picture gone.
    await(DatabaseService::clearAllCardData());
    const QStringList other = addCards(QStringLiteral("Other"), 4, QStringLiteral("other"));
    addLog(other[0], 1'700'000'000'002);
    QFile::remove(mediaDir() + QLatin1Char('/') + kPicture);

    await(ImportExportService::restoreSnapshot(file, {}, std::nullopt, &RemoteProvider::fetchSyncEpoch), 60000);
    EXPECT_EQ(str(rows(QStringLiteral("SELECT id, front, back FROM cards ORDER BY id")) +
                  rows(QStringLiteral("SELECT name FROM groups ORDER BY name")) +
                  rows(QStringLiteral("SELECT id, card_id FROM cardsrecord ORDER BY id"))),
              str(wanted));
    // The sum is zero only when each of the three counts is, since none can be negative.
    EXPECT_EQ(str(rows(QStringLiteral("SELECT (SELECT count(*) FROM cards WHERE synced != 0) + (SELECT count(*) FROM groups "
                                      "WHERE synced != 0) + (SELECT count(*) FROM cardsrecord WHERE synced != 0) AS n"))),
              "n=0");
    EXPECT_EQ(await(DatabaseService::getAllCards()).size(), 5);
    EXPECT_EQ(readAll(mediaDir() + QLatin1Char('/') + kPicture), QByteArray("picture bytes"));
    EXPECT_FALSE(QFile::exists(copyPath()));
    // Signed out, the remote client refuses and the epoch stays unset.
    EXPECT_FALSE(DatabaseService::readSetting<qint64>(QStringLiteral("sync_epoch")));

    // With the remote client answering, the epoch is kept.
    await(ImportExportService::restoreSnapshot(file, {}, std::nullopt, []() -> QCoro::Task<qint64> { co_return 42; }),
          60000);
    // This second restore ran over the rows of the first, so finding the same ids already there
    // does not stop it.
    EXPECT_EQ(DatabaseService::readSetting<qint64>(QStringLiteral("sync_epoch")), 42);
}

// A snapshot that cannot be read, and one whose import fails half way, leave every row and
// setting as it was, and no copy behind.
TEST_F(SnapshotTest, FailedRestoreKeepsThePreviousData) {
    // 1,500 cards are more than the trigger further down lets in, so an import from this file is
    // bound to stop part way.
    const QString file = [&] {
        addCards(QStringLiteral("Big"), 1500, QStringLiteral("big"));
        return snapshot();
    }();
    await(DatabaseService::clearAllCardData());
    const QStringList mine = addCards(QStringLiteral("Mine"), 5, QStringLiteral("mine"));
    addLog(mine[0], 1'700'000'000'000);
    await(DatabaseService::setSetting(QStringLiteral("some_setting"), QStringLiteral("kept")));
    const QStringList before = picture();
    // The setting belongs to the SQLite connection, so it has to be compared before reopen() opens
    // the database afresh.
    const QStringList secureDelete = rows(QStringLiteral("PRAGMA secure_delete"));

    QTemporaryDir bad;
    const QString text = bad.filePath(QStringLiteral("broken.qbs"));
    writeAll(text, "not an archive");
    EXPECT_TRUE(failureOf(ImportExportService::restoreSnapshot(text)).contains(QStringLiteral("not a ZIP archive")));
    // The copy made while the file was checked goes with the refusal.
    EXPECT_FALSE(QFile::exists(copyPath()));
    EXPECT_FALSE(QFile::exists(copyPath() + QStringLiteral(".part")));
    const QString empty = bad.filePath(QStringLiteral("empty.qbs"));
    // A sound archive whose cards file has a header row alone: it gets past the ZIP check and is
    // refused for its content.
    package_archive::write(empty, {{QStringLiteral("quibbet.csv"), {}, "front,back,group\n"}});
    EXPECT_TRUE(failureOf(ImportExportService::restoreSnapshot(empty)).contains(QStringLiteral("no card")));
    EXPECT_EQ(str(picture()), str(before));

    onDb([](SqliteDatabase& db) {
        // Refuses an insert once the table holds 1,000 cards. The snapshot brings 1,500, so the
        // limit is hit with rows still to come, whether or not the five old cards are still
        // counted at that point. A thousand-odd rows must then be undone.
        db.exec(QStringLiteral("CREATE TRIGGER stop_after BEFORE INSERT ON cards WHEN (SELECT count(*) FROM cards) >= 1000 "
                               "BEGIN SELECT RAISE(ABORT, 'stopped by the test'); END"));
        return true;
    });
    const QString error = failureOf(ImportExportService::restoreSnapshot(file));
    EXPECT_TRUE(error.startsWith(ImportExportService::kRestoreFailed)) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("stopped by the test"))) << error.toStdString();
    EXPECT_EQ(str(picture()), str(before));
    EXPECT_FALSE(QFile::exists(copyPath()));
    EXPECT_EQ(str(rows(QStringLiteral("PRAGMA secure_delete"))), str(secureDelete));
    // Opening again shows what reached the disk and not just what the running service held. A copy
    // left behind would also come back into play here.
    reopen();
    EXPECT_EQ(str(picture()), str(before));
}

// The check reads a long cards file as the import would: a card anywhere counts, blank rows
// alone do not, and a cell running past the first lines read is read whole.
TEST_F(SnapshotTest, CheckReadsLongCardsFilesWhole) {
    // Three bytes a row, 1,500,000 in all, so a card placed after them lies far into the file.
    const QByteArray blankRows = QByteArray(",,\n").repeated(500'000);
    // Past the first megabyte read, and within the card text limit once its quotes are undone.
    const QByteArray longCell = "\"" + QByteArray("line, \"\"quoted\"\"\n").repeated(60'000) + "\",back,G\n";
    // In `longCell` a repeated line has 17 bytes as written and 15 once its doubled quotes are
    // undone, so 60,000 of them take 1,020,000 bytes in the file and 900,000 as text. `holdsCard`
    // says whether the check must pass.
    const struct {
        const char* name;
        QByteArray csv;
        bool holdsCard;
    } cases[] = {
        {"card first", "front,back,group\nf,b,G\n" + blankRows, true},
        {"card last", "front,back,group\n" + blankRows + "f,b,G\n", true},
        {"blank rows only", "front,back,group\n" + blankRows, false},
        {"one long cell", "front,back,group\n" + longCell, true},
        {"long cell then blank rows", "front,back,group\n" + longCell + blankRows, true},
        // Line by line, the cell's lines would be cards; whole, it is the back of a row
        // without a front.
        {"long cell without a front", "front,back,group\n,\"" + QByteArray("f,b,G\n").repeated(300'000) + "\",G\n", false},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        const QString file = dir.filePath(QStringLiteral("check.qbs"));
        // The cases share one path, so each starts with no file there.
        QFile::remove(file);
        package_archive::write(file, {{QStringLiteral("quibbet.csv"), {}, c.csv}});
        const QString error = failureOf(ImportExportService::checkSnapshot(file));
        if (c.holdsCard) {
            EXPECT_TRUE(error.isEmpty()) << c.name << ": " << error.toStdString();
        } else {
            EXPECT_TRUE(error.contains(QStringLiteral("no card"))) << c.name << ": " << error.toStdString();
        }
    }
}

// Media the profile holds already are not unpacked again, but their entries are still read
// whole: a damaged one fails the restore as any other would.
TEST_F(SnapshotTest, MediaAlreadyThereAreStillChecked) {
    writeAll(mediaDir() + QLatin1Char('/') + kPicture, "picture bytes");
    addCards(QStringLiteral("Pics"), 2, QStringLiteral("p"), QStringLiteral("[media:image:%1]").arg(kPicture));
    const QString file = snapshot();
    const QString damaged = out.filePath(QStringLiteral("damaged.qbs"));
    QByteArray bytes = readAll(file);
    // A single hit means that the picture lies uncompressed in the archive and that its bytes
    // occur nowhere else, so the replacement below damages this entry and nothing more.
    ASSERT_EQ(bytes.count("picture bytes"), 1);  // stored as it is
    // The length stays the same, so sizes and offsets in the archive remain right; the content
    // alone no longer agrees with the checksum that ZIP keeps for the entry.
    bytes.replace("picture bytes", "picture bytez");
    writeAll(damaged, bytes);

    await(DatabaseService::clearAllCardData());
    addCards(QStringLiteral("Mine"), 3, QStringLiteral("mine"));
    const QStringList before = picture();
    const QString error = failureOf(ImportExportService::restoreSnapshot(damaged));
    EXPECT_TRUE(error.startsWith(ImportExportService::kRestoreFailed)) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("media/") + kPicture)) << error.toStdString();
    EXPECT_EQ(str(picture()), str(before));
    EXPECT_EQ(readAll(mediaDir() + QLatin1Char('/') + kPicture), QByteArray("picture bytes"));

    // Whole, it restores and leaves the file there as it was; nothing unpacked stays behind.
    writeAll(mediaDir() + QLatin1Char('/') + kPicture, "edited since");
    await(ImportExportService::restoreSnapshot(file), 60000);
    EXPECT_EQ(await(DatabaseService::getAllCards()).size(), 2);
    // The edited file differs from the archived picture in content and length. That it survives
    // shows that an existing name is enough to keep a file.
    EXPECT_EQ(readAll(mediaDir() + QLatin1Char('/') + kPicture), QByteArray("edited since"));
    // Hidden entries are counted too, so a temporary file with a leading dot would be noticed.
    EXPECT_EQ(QDir(mediaDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
    EXPECT_TRUE(QDir(home.tempPath()).entryList({QStringLiteral("qbs_import_*")}, QDir::AllEntries).isEmpty());
    EXPECT_FALSE(QFile::exists(copyPath()));
}

// A copy beside the database at opening is a restore that never finished: it is put back,
// every row marked unsynced, and it goes.
TEST_F(SnapshotTest, InterruptedRestoreIsUndoneAtOpening) {
    const QStringList old = addCards(QStringLiteral("Old"), 3, QStringLiteral("old"));
    addLog(old[0], 1'700'000'000'000);
    // With the flags at 1 inside the copy, the zeros found after reopening must come from putting
    // it back.
    onDb([](SqliteDatabase& db) {
        db.exec(QStringLiteral("UPDATE cards SET synced = 1; UPDATE groups SET synced = 1; UPDATE cardsrecord SET synced = 1"));
        return true;
    });
    const QStringList wanted = rows(QStringLiteral("SELECT id, front FROM cards ORDER BY id"));
    const QString copy = copyPath();
    // VACUUM INTO writes a complete database of its own at the given path, so the result can play
    // the part of the copy that a restore cut short leaves behind.
    onDb([copy](SqliteDatabase& db) { return db.execute(QStringLiteral("VACUUM INTO ?"), {copy}); });
    // This one is no database and could not be put back; opening has to remove it and use the
    // finished copy.
    writeAll(copy + QStringLiteral(".part"), "half a copy");
    await(DatabaseService::clearAllCardData());
    addCards(QStringLiteral("Half"), 2, QStringLiteral("half"));

    reopen();
    EXPECT_EQ(str(rows(QStringLiteral("SELECT id, front FROM cards ORDER BY id"))), str(wanted));
    EXPECT_EQ(await(DatabaseService::getAllCards()).size(), 3);
    EXPECT_TRUE(DatabaseService::getGroups().contains(QStringLiteral("Old")));
    EXPECT_EQ(str(rows(QStringLiteral("SELECT (SELECT count(*) FROM cards WHERE synced != 0) + (SELECT count(*) FROM groups "
                                      "WHERE synced != 0) + (SELECT count(*) FROM cardsrecord WHERE synced != 0) AS n"))),
              "n=0");
    EXPECT_FALSE(QFile::exists(copy));
    EXPECT_FALSE(QFile::exists(copy + QStringLiteral(".part")));
}
