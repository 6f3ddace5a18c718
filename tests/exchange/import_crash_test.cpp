#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <csignal>
#include <cstdio>

#include "exchange/text_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/kill_process.h"
#include "support/temp_home.h"

using test_support::await;

namespace {

const char* const kChildHome = "QUIBBET_IMPORT_CHILD_HOME";
const char* const kChildFile = "QUIBBET_IMPORT_CHILD_FILE";
// Twenty chunks: enough for kills before, between and inside chunk writes, quick on two cores.
constexpr int kRows = 10'000;
constexpr int kChunks = kRows / 500;

QCoro::Task<std::optional<ImportConflictResult>> skipDuplicates(qsizetype, AppLocalizations) {
    co_return ImportConflictResult{ImportConflictStrategy::skip};
}

ImportOptions skipping(std::function<void(qsizetype, qsizetype)> onProgress = {}) {
    return {.onConflictCheck = skipDuplicates, .onProgress = std::move(onProgress), .selectedGroups = {}};
}

}  // namespace

// Not a test of its own: the process that the crash test below starts and kills. It imports
// the file with skip, printing a line per chunk, then waits to be killed.
TEST(ImportCrash, ChildImportsUntilKilled) {
    const QByteArray home = qgetenv(kChildHome);
    if (home.isEmpty()) GTEST_SKIP() << "started only by ImportCrash.KillNineLeavesWholeChunks";
    qputenv("HOME", home);
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    await(DatabaseService::init(QStringLiteral("00000000")));
    std::fputs("importing\n", stdout);
    std::fflush(stdout);
    await(TextService::importFromPath(QString::fromLocal8Bit(qgetenv(kChildFile)), skipping([](qsizetype, qsizetype) {
              std::fputs("chunk\n", stdout);
              std::fflush(stdout);
          })),
          600000);
    for (;;) QThread::sleep(1);
}

// Killed at any moment of an import, the profile opens sound, holds whole chunks only, and
// importing the same file again with skip completes it.
TEST(ImportCrash, KillNineLeavesWholeChunks) {
    TempHome home;
    const QString db = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000/quibbet.db");
    const QString file = home.path() + QStringLiteral("/cards.csv");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QByteArray text = "front,back,group\n";
        for (int i = 0; i < kRows; ++i) text += QByteArray("front ") + QByteArray::number(i) + ",back,Crash\n";
        out.write(text);
    }
    QRandomGenerator seeded(52);
    qint64 stored = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Killed while the next chunk or the one after is written (the stored ones are skipped).
        const int chunksBeforeKill = std::min<int>(kChunks, int(stored / 500 + seeded.bounded(2)));
        const int delayMs = int(seeded.bounded(15));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildHome), home.path());
        env.insert(QString::fromLatin1(kChildFile), file);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ImportCrash.ChildImportsUntilKilled")});
        ASSERT_TRUE(child.waitForStarted(10000));
        QByteArray output;
        while (!output.contains("importing") || output.count("chunk\n") < chunksBeforeKill) {
            if (child.state() == QProcess::NotRunning) break;
            if (!child.waitForReadyRead(60000)) break;
            output += child.readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains("importing")) << child.readAllStandardError().toStdString();
        QThread::msleep(delayMs);
        test_support::killHard(child);
        ASSERT_TRUE(child.waitForFinished(10000));

        SqliteDatabase sqlite(db);
        EXPECT_EQ(sqlite.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
        EXPECT_NO_THROW(sqlite.exec(QStringLiteral("INSERT INTO cards_fts(cards_fts) VALUES('integrity-check')")));
        stored = sqlite.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong();
        EXPECT_EQ(sqlite.scalar(QStringLiteral("SELECT count(*) FROM cards_fts")).toLongLong(), stored);
        EXPECT_EQ(stored % 500, 0) << stored << " cards";
    }

    await(DatabaseService::init(QStringLiteral("00000000")));
    const ImportSummary summary = await(TextService::importFromPath(file, skipping()), 600000);
    EXPECT_EQ(summary.added, kRows - stored);
    EXPECT_EQ(summary.skipped, stored);
    EXPECT_EQ(await(DatabaseService::getAllCards()).size(), kRows);
    await(DatabaseService::close());
}
