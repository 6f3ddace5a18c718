#pragma once

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/sqlite_database.h"
#include "support/async.h"

#include <functional>

namespace bench_support {

// Large collections take long to write.
constexpr int kTimeout = 600'000;

// A fresh HOME with an open guest profile; the database is closed again at the end.
class Profile {
public:
    Profile() {
        qputenv("HOME", QFile::encodeName(m_home.path()));
        AppPathProvider::instance().resetForTesting();
        GlobalConfigService::instance().resetForTesting();
        open();
    }
    ~Profile() { test_support::await(DatabaseService::close()); }
    void open() { test_support::await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), kTimeout); }

private:
    QTemporaryDir m_home;
};

// Points HOME at `home`, creates the guest profile there and closes it again: the path of its
// database file, ready to be filled (fillCollection) and opened.
inline QString emptyGuestDatabase(const QString& home) {
    using test_support::await;
    qputenv("HOME", QFile::encodeName(home));
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    const QString uid = QString::fromLatin1(AppPathProvider::kGuestUid);
    await(DatabaseService::init(uid), kTimeout);
    const QString dir = await(AppPathProvider::instance().getProfileDirectory(uid));
    await(DatabaseService::close());
    return dir + QStringLiteral("/quibbet.db");
}

// Brings a profile just written to disk, as a user's profile long since is: otherwise the
// first fsync of that database waits for the whole file to be written back.
inline void settleOnDisk() { ::sync(); }

// Sorts the memory a large setup freed before the clock starts: after a million freed objects,
// malloc does it at the next larger allocation (20 ms, in whatever is timed then).
inline void releaseSetupMemory() { ::malloc_trim(0); }

// Resets the kernel's record of the peak resident memory, so that peakRssMb covers only what
// follows.
inline void resetPeakRss() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

inline double residentMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
}

// CPU time of the calling thread: on the main thread, the time a task keeps the window busy.
inline double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double peakRssMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
}

// Runs `work` (which spins the event loop while it waits) and answers the longest stretch in
// milliseconds the thread went without reaching its event loop.
template <typename F>
qint64 longestStretchMs(F work) {
    qint64 longest = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, sinceTick.restart()); });
    sinceTick.start();
    ticker.start();
    work();
    return std::max(longest, sinceTick.elapsed());
}

// The same probe over an idle event loop running `ms` milliseconds: on a loaded machine the
// loop waits for a core whatever it runs.
inline qint64 idleStretchMs(int ms) {
    return longestStretchMs([ms] {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    });
}

// Times `work` alone, in a fresh profile per iteration; what it returns is kept from the optimiser.
template <typename F>
void timeInFreshProfile(benchmark::State& state, F work) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            Profile profile;
            state.ResumeTiming();
            const auto result = work();
            state.PauseTiming();
            benchmark::DoNotOptimize(result);
        }
        state.ResumeTiming();
    }
}

// Writes `cards` cards in 20 groups (about a third due now, a fifth new) and `logs` review logs
// spread over the last three years straight into the closed profile database at `dbPath`.
// `front` gives card i its front text, `logId` log i its id.
inline void fillCollection(const QString& dbPath, int cards, int logs,
                           const std::function<QString(int)>& front = {},
                           const std::function<QString(int)>& logId = {},
                           const std::function<QString(int)>& back = {}) {
    constexpr qint64 kDayMs = 86'400'000;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    SqliteDatabase db(dbPath);
    db.transaction([&] {
        for (int g = 0; g < 20; ++g) {
            db.execute(QStringLiteral("INSERT INTO groups (id, owner_id, name, deleted_at, updated_at, synced) "
                                      "VALUES (?, 0, ?, NULL, 1, 0)"),
                       {QStringLiteral("%1").arg(g + 1, 32, 10, QLatin1Char('0')), QStringLiteral("Group %1").arg(g)});
        }
        SqliteStatement card(db, QStringLiteral(
                                     "INSERT INTO cards (id, owner_id, front, back, group_id, reps, stability, "
                                     "difficulty, state, next_review, created_at, updated_at, last_review, synced) "
                                     "VALUES (?, '00000000', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)"));
        for (int i = 0; i < cards; ++i) {
            const bool fresh = i % 5 == 0;
            // Next reviews from 30 days ago to 60 days ahead: about a third is due.
            const qint64 next = now + (i % 90 - 30) * kDayMs + i;
            card.bindAll({QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')),
                          front ? front(i) : QStringLiteral("front of card %1 with some words").arg(i),
                          back ? back(i) : QStringLiteral("back of card %1, a longer answer").arg(i),
                          QStringLiteral("%1").arg(i % 20 + 1, 32, 10, QLatin1Char('0')), fresh ? 0 : 3,
                          fresh ? 0.0 : (i % 400) * 1.5, 1 + (i % 9), fresh ? 0 : 2 + i % 2, next,
                          now - kDayMs * 900 + i, now - kDayMs, now - kDayMs});
            card.step();
            card.reset();
        }
        SqliteStatement log(db, QStringLiteral(
                                    "INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, "
                                    "interval_before, interval_after, state, updated_at, duration, synced, "
                                    "is_new_card) VALUES (?, ?, '00000000', ?, ?, 3, 8, 2, ?, 7, ?, ?)"));
        const qint64 span = 1095 * kDayMs;
        // The logs end before today, so today's limits are not used up and the queue is a full one.
        const qint64 end = QDate::currentDate().startOfDay().toMSecsSinceEpoch() - 3'600'000;
        for (int i = 0; i < logs; ++i) {
            const qint64 at = end - span + span / logs * i;
            log.bindAll({logId ? logId(i) : QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')),
                         QStringLiteral("%1").arg(i % cards, 32, 16, QLatin1Char('0')), i % 4, at, at,
                         i % 10 == 0 ? 0 : 1, i % 7 == 0 ? 1 : 0});
            log.step();
            log.reset();
        }
    });
}

}  // namespace bench_support
