#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "services/activity_log.h"
#include "sync_run_fixture.h"

// A signed-in profile with the manual clock, the fake cloud and the engine, and the backup calls
// run to their end.
class BackupTest : public SyncRunTest {
protected:
    using SyncRunTest::SetUp;

    bool backup(bool automatic, bool force = false) {
        return cloud_test::runAdvancing(engine.fullBackup(automatic, force), timers, nullptr, 60000, kMaxStepMs);
    }
    template <typename T>
    T run(QCoro::Task<T> task) {
        return cloud_test::runAdvancing(std::move(task), timers, nullptr, 60000, kMaxStepMs);
    }
    // Moves the program's and the service's clocks together.
    void advance(qint64 ms) {
        timers.advance(ms);
        cloud.setClock(timers.nowMs());
    }
    static constexpr qint64 kDay = 86'400'000;

    int uploads() const { return requests("POST", QStringLiteral("/v1/backup")); }
    QString todayKey() const { return QDateTime::fromMSecsSinceEpoch(timers.nowMs()).toString(QStringLiteral("yyyy-MM-dd")); }
    std::optional<QString> storedDay() const {
        const std::optional<qint64> ms = DB::lastBackupDate();
        if (!ms) return std::nullopt;
        return QDateTime::fromMSecsSinceEpoch(*ms).toString(QStringLiteral("yyyy-MM-dd"));
    }
    bool activity(const QString& message) const {
        for (const LogEntry& e : CloudLogger::instance().entries()) {
            if (e.message() == message) return true;
        }
        return false;
    }
    // Folders a backup or a download leaves in the temporary directory.
    QStringList leftovers() const {
        return QDir(home.tempPath()).entryList({QStringLiteral("quibbet_upload_*"), QStringLiteral("quibbet_backup_*")},
                                               QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QStringList cloudPaths() const {
        QStringList paths;
        for (const QJsonValue& b : cloud.backups(uid)) paths << b.toObject().value(QStringLiteral("path")).toString();
        return paths;
    }
};
