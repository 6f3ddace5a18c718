#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "exchange/package_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/media_service.h"
#include "storage/restore_copy.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/kill_process.h"
#include "support/temp_home.h"

using test_support::await;

namespace {

const char* const kChildHome = "QUIBBET_PACKAGE_CHILD_HOME";
const char* const kChildFile = "QUIBBET_PACKAGE_CHILD_FILE";

void say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The child's profile: the HOME it was given, opened as the guest.
void openChildProfile() {
    qputenv("HOME", qgetenv(kChildHome));
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    MediaService::instance().resetForTesting();
    await(DatabaseService::init(QStringLiteral("00000000")), 120000);
}

// Starts this test program as a child running `test`, reads its output until `ready` says
// so, waits `delayMs` and kills it with SIGKILL.
void killChildAt(const QString& home, const QString& file, const char* test,
                 const std::function<bool(const QByteArray&)>& ready, int delayMs) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildHome), home);
    env.insert(QString::fromLatin1(kChildFile), file);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QString::fromLatin1(test)});
    ASSERT_TRUE(child.waitForStarted(10000));
    QByteArray output;
    while (!ready(output)) {
        if (child.state() == QProcess::NotRunning) break;
        if (!child.waitForReadyRead(120000)) break;
        output += child.readAllStandardOutput();
    }
    ASSERT_TRUE(output.contains("started")) << child.readAllStandardError().toStdString();
    QThread::msleep(static_cast<unsigned long>(delayMs));
    test_support::killHard(child);
    ASSERT_TRUE(child.waitForFinished(10000));
}

void checkSound(SqliteDatabase& db) {
    EXPECT_EQ(db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    EXPECT_NO_THROW(db.exec(QStringLiteral("INSERT INTO cards_fts(cards_fts) VALUES('integrity-check')")));
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts")).toLongLong(),
              db.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong());
}

QString writeCardsPackage(const QString& dir, int rows, const QString& prefix, const QString& group) {
    QByteArray text = "front,back,group\n";
    for (int i = 0; i < rows; ++i) text += (prefix + QStringLiteral(" %1,back,%2\n").arg(i).arg(group)).toUtf8();
    const QString path = dir + QStringLiteral("/") + prefix + QStringLiteral(".zip");
    package_archive::write(path, {{package_archive::kCardsCsv, {}, text}});
    return path;
}

}  // namespace

// Not tests of their own: the processes the crash tests below start and kill.
TEST(PackageCrash, ChildImportsUntilKilled) {
    if (qgetenv(kChildHome).isEmpty()) GTEST_SKIP() << "started only by PackageCrash.KillNineDuringImport";
    openChildProfile();
    say("started");
    PackageImportOptions options;
    options.onProgress = [](qsizetype done, qsizetype) {
        if (done > 40 && done <= 70) say("chunk");
    };
    await(PackageService::importPackage(QString::fromLocal8Bit(qgetenv(kChildFile)), true, true, options), 600000);
    say("done");
    for (;;) QThread::sleep(1);
}

TEST(PackageCrash, ChildRestoresUntilKilled) {
    if (qgetenv(kChildHome).isEmpty()) GTEST_SKIP() << "started only by the restore crash tests";
    openChildProfile();
    say("started");
    const auto onProgress = [](qsizetype done, qsizetype) { say(QByteArray("at " + QByteArray::number(done)).constData()); };
    await(ImportExportService::restoreSnapshot(QString::fromLocal8Bit(qgetenv(kChildFile)), onProgress), 600000);
    say("done");
    for (;;) QThread::sleep(1);
}

// Killed at any moment of a package import, the profile is sound and holds whole chunks.
TEST(PackageCrash, KillNineDuringImport) {
    TempHome home;
    const QString db = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000/quibbet.db");
    // Ten chunks of 500 rows: kills before, between and inside chunk writes.
    const QString file = writeCardsPackage(home.path(), 5'000, QStringLiteral("crash"), QStringLiteral("Crash"));
    QRandomGenerator seeded(53);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const int chunks = int(seeded.bounded(10));
        killChildAt(
            home.path(), file, "PackageCrash.ChildImportsUntilKilled",
            [chunks](const QByteArray& out) { return out.contains("started") && out.count("chunk\n") >= chunks; },
            int(seeded.bounded(15)));
        SqliteDatabase sqlite(db);
        checkSound(sqlite);
        EXPECT_EQ(sqlite.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong() % 500, 0);
    }
}

namespace {

// The restores of the two tests below, each killed once per moment. A moment is a progress
// the restore reports: -1 the check and the copy aside (from the start), then the cards, the
// logs, the flag reset and the media, and 101 once it has finished. Each next opening must find
// the old data or the restored data, never a mix, and no copy left. Answers how often each was
// found.
struct RestoreOutcomes {
    int old = 0;
    int restored = 0;
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PACKAGE_CRASH_ASAN 1
#endif
#endif
// The sanitizer build restores several times slower: a smaller snapshot keeps the stages as long
// as the full one takes elsewhere, and each test inside its time.
#ifdef PACKAGE_CRASH_ASAN
constexpr int kSnapshotCards = 10'000;
#else
constexpr int kSnapshotCards = 50'000;
#endif

RestoreOutcomes killRestoresAt(const QList<int>& moments, quint32 seed) {
    constexpr int kOldCards = 2'000;
    RestoreOutcomes seen;
    TempHome home;
    const QString profile = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000");
    const QString db = profile + QStringLiteral("/quibbet.db");
    await(DatabaseService::init(QStringLiteral("00000000")));
    await(PackageService::importPackage(
              writeCardsPackage(home.path(), kSnapshotCards, QStringLiteral("snap"), QStringLiteral("Snap")), false, false),
          120000);
    const auto snapshot = await(ImportExportService::exportSnapshotPackage({}, {}, {}, {}, home.path(), {}), 120000);
    EXPECT_TRUE(snapshot);
    if (!snapshot) return seen;
    await(DatabaseService::clearAllCardData());
    await(PackageService::importPackage(
              writeCardsPackage(home.path(), kOldCards, QStringLiteral("old"), QStringLiteral("Old")), false, false),
          120000);
    const QString pristine = home.path() + QStringLiteral("/pristine.db");
    await(DatabaseService::run([pristine](SqliteDatabase& sqlite) { return sqlite.execute(QStringLiteral("VACUUM INTO ?"), {pristine}); }));
    await(DatabaseService::close());

    // The highest progress the child has reported, 101 once it is done.
    const auto reached = [](const QByteArray& out) {
        if (out.contains("done\n")) return 101;
        int highest = -1;
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("at ")) highest = std::max(highest, line.mid(3).toInt());
        }
        return highest;
    };
    QRandomGenerator seeded(seed);
    for (const int moment : moments) {
        SCOPED_TRACE(moment);
        killChildAt(
            home.path(), *snapshot, "PackageCrash.ChildRestoresUntilKilled",
            [&reached, moment](const QByteArray& out) { return out.contains("started") && reached(out) >= moment; },
            int(seeded.bounded(moment < 0 ? 2500 : 200)));

        await(DatabaseService::init(QStringLiteral("00000000")), 120000);
        const QVariantMap counts = await(DatabaseService::run([](SqliteDatabase& sqlite) {
            checkSound(sqlite);
            return sqlite.query(QStringLiteral(
                "SELECT count(*) AS cards, count(DISTINCT group_id) AS groups, sum(front LIKE 'snap %') AS snap "
                "FROM cards"))[0];
        }));
        const qint64 cards = counts.value(QStringLiteral("cards")).toLongLong();
        EXPECT_EQ(counts.value(QStringLiteral("groups")).toLongLong(), 1);
        EXPECT_EQ(await(DatabaseService::getAllCards()).size(), cards);
        if (cards == kSnapshotCards) {
            ++seen.restored;
            EXPECT_EQ(counts.value(QStringLiteral("snap")).toLongLong(), kSnapshotCards);
        } else {
            ++seen.old;
            EXPECT_EQ(cards, kOldCards);
            EXPECT_EQ(counts.value(QStringLiteral("snap")).toLongLong(), 0);
        }
        await(DatabaseService::close());
        EXPECT_FALSE(QFile::exists(db + restore_copy::kSuffix));
        EXPECT_TRUE(QDir(profile).entryList({QStringLiteral("*before-restore*")}).isEmpty());
        if (cards == kSnapshotCards) {
            for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(db + QLatin1String(suffix));
            EXPECT_TRUE(QFile::copy(pristine, db));
        }
    }
    std::fprintf(stderr, "old data %d times, restored data %d times\n", seen.old, seen.restored);
    return seen;
}

}  // namespace

// Killed while it checks the file, copies the data aside or starts on the cards: killed before
// its check ends, a restore leaves the old data.
TEST(PackageCrash, KillNineDuringRestore) {
    EXPECT_GT(killRestoresAt({-1, 10, 20, 40, -1, 10, 20}, 530).old, 0);
}

// Killed while it stores the cards and the logs.
TEST(PackageCrash, KillNineMidRestore) { killRestoresAt({55, 70, 75, 55, 70, 75, 40}, 532); }

// Killed while it resets the flags, adds the media or after it finished: killed once done,
// the restored data stay.
TEST(PackageCrash, KillNineLateInRestore) {
    EXPECT_GT(killRestoresAt({85, 100, 101, 85, 100, 101}, 531).restored, 0);
}
