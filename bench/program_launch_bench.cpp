#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "bench_main.h"
#include "bench_profile.h"
#include "older_profile.h"
#include "services/database_service.h"
#include "services/fts_backfill.h"
#include "support/async.h"

// The real program, started as its user starts it (offscreen), on an empty profile, on one of
// 100,000 cards and 1,000,000 review logs (QUIBBET_BENCH_SCALE=3: three times as many) and on
// one of 300,000 cards and 3,000,000 review logs: from the
// start of the process to the window's first frame and to the dashboard's data shown, the peak
// resident memory until then and the resident memory once the start-up work after the first
// frame has settled. The program names those moments on stderr (QUIBBET_STARTUP_MARKS). Where
// the memory goes at both moments, per mapping, is written to stderr. QUIBBET_LAUNCH_PROGRAM
// launches another build instead, for runs in turns against it.

namespace {

using test_support::await;

const int kScale = std::max(1, qEnvironmentVariableIntValue("QUIBBET_BENCH_SCALE"));
constexpr int kLaunchTimeoutMs = 120'000;
// What the program starts after its first frame (the math engine, the local API) has had time.
constexpr int kSettleMs = 3'000;

double monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Fields of /proc/<pid>/status in MiB.
double statusMiB(qint64 pid, const QByteArray& field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
}

// Resident MiB per mapping: libraries and files by name, everything anonymous (the heap,
// thread stacks, allocator arenas) together.
QMap<QString, double> residentByMapping(qint64 pid) {
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    QMap<QString, double> out;
    if (!smaps.open(QIODevice::ReadOnly)) return out;
    QString current;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        if (line.startsWith("Rss:")) {
            out[current] += line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024;
            continue;
        }
        // A mapping's header: address range, permissions, offset, device, inode, path.
        if (!std::isxdigit(static_cast<unsigned char>(line.at(0))) || !line.contains('-')) continue;
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() < 5 || parts.at(0).indexOf('-') < 0) continue;
        const QString path = parts.size() > 5 ? QString::fromUtf8(parts.mid(5).join(' ')) : QString();
        if (path.isEmpty() || path.startsWith(QLatin1Char('['))) {
            current = path == QLatin1String("[stack]") ? path : QStringLiteral("anonymous (heap, arenas, stacks)");
        } else {
            current = path.section(QLatin1Char('/'), -1);
        }
    }
    return out;
}

// Per mapping: resident at the dashboard's data and once settled, largest settled first.
void printMemory(const char* label, const QMap<QString, double>& atDashboard, const QMap<QString, double>& settled) {
    QList<std::pair<double, QString>> rows;
    double total = 0;
    double totalAtDashboard = 0;
    for (auto it = settled.begin(); it != settled.end(); ++it) {
        rows.append({it.value(), it.key()});
        total += it.value();
    }
    for (const double value : atDashboard) totalAtDashboard += value;
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::fprintf(stderr, "\nResident memory of the program, %s: %.1f MiB at the dashboard's data, %.1f MiB settled\n",
                 label, totalAtDashboard, total);
    constexpr int kShown = 18;
    double shown = 0;
    double shownAtDashboard = 0;
    for (int i = 0; i < std::min<int>(kShown, static_cast<int>(rows.size())); ++i) {
        const double then = atDashboard.value(rows.at(i).second);
        std::fprintf(stderr, "  %8.1f  %8.1f MiB  %s\n", then, rows.at(i).first, qPrintable(rows.at(i).second));
        shown += rows.at(i).first;
        shownAtDashboard += then;
    }
    std::fprintf(stderr, "  %8.1f  %8.1f MiB  (%d other mappings)\n", totalAtDashboard - shownAtDashboard,
                 total - shown, std::max(0, static_cast<int>(rows.size()) - kShown));
}

// The program built with this benchmark, or another build named by QUIBBET_LAUNCH_PROGRAM, so
// that two builds can be timed in turns on one machine.
QString programPath() {
    const QString other = qEnvironmentVariable("QUIBBET_LAUNCH_PROGRAM");
    return other.isEmpty() ? QStringLiteral(QUIBBET_PROGRAM) : other;
}

struct Launch {
    double firstFrameMs = 0;
    double dashboardMs = 0;
    double peakAtDashboardMiB = 0;
    double settledMiB = 0;
    QMap<QString, double> byMappingAtDashboard;
    QMap<QString, double> byMapping;
};

// One start of the program on HOME `home`, ended once measured.
std::optional<Launch> launch(const QString& home, QString* error) {
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QUIBBET_STARTUP_MARKS"), QStringLiteral("1"));
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) env.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setReadChannel(QProcess::StandardError);
    const double start = monotonicMs();
    program.start(programPath(), {});
    if (!program.waitForStarted(10'000)) {
        *error = QStringLiteral("the program did not start");
        return std::nullopt;
    }
    Launch out;
    QByteArray pending;
    QElapsedTimer limit;
    limit.start();
    while (out.dashboardMs == 0 && limit.elapsed() < kLaunchTimeoutMs) {
        if (!program.waitForReadyRead(1'000)) {
            if (program.state() != QProcess::Running) break;
            continue;
        }
        pending += program.readAllStandardError();
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (!line.startsWith("quibbet-mark ")) continue;
            const QList<QByteArray> parts = line.split(' ');
            const double at = parts.value(2).toDouble() - start;
            if (parts.value(1) == "first-frame") out.firstFrameMs = at;
            if (parts.value(1) == "dashboard-data") {
                out.dashboardMs = at;
                out.peakAtDashboardMiB = statusMiB(program.processId(), "VmHWM:");
                out.byMappingAtDashboard = residentByMapping(program.processId());
            }
        }
    }
    if (out.dashboardMs == 0) {
        *error = QStringLiteral("no dashboard data within the time limit");
    } else {
        QThread::msleep(kSettleMs);
        out.settledMiB = statusMiB(program.processId(), "VmRSS:");
        out.byMapping = residentByMapping(program.processId());
    }
    program.terminate();
    if (!program.waitForFinished(10'000)) {
        program.kill();
        program.waitForFinished(10'000);
    }
    if (out.dashboardMs == 0) return std::nullopt;
    return out;
}

// A profile under its own HOME, closed and on disk: empty, or the large collection with its
// one-time work (indexes, full-text index) done by an open beforehand. With QUIBBET_LAUNCH_HOME
// the large one is kept there and reused by later runs (and can be opened by hand).
class LaunchProfile {
public:
    explicit LaunchProfile(int cards, int logs) {
        const QString kept = qEnvironmentVariable("QUIBBET_LAUNCH_HOME");
        m_path = cards > 0 && !kept.isEmpty() ? kept + QStringLiteral("/cards-%1").arg(cards) : m_home.path();
        const QString ready = m_path + QStringLiteral("/.launch-profile-ready");
        if (QFile::exists(ready)) return;
        QDir().mkpath(m_path);
        const QString db = bench_support::emptyGuestDatabase(m_path);
        if (cards > 0) {
            bench_support::fillCollection(db, cards, logs);
            await(DatabaseService::init(QStringLiteral("00000000")), bench_support::kTimeout);
            while (FtsBackfill::isPending()) {
                await(DatabaseService::run([](SqliteDatabase& d) { return d.scalar(QStringLiteral("SELECT 1")); }));
            }
            await(DatabaseService::close());
        }
        bench_support::settleOnDisk();
        QFile mark(ready);
        (void)mark.open(QIODevice::WriteOnly);
    }
    QString home() const { return m_path; }

private:
    QTemporaryDir m_home;
    QString m_path;
};

// `beforeEach` readies the profile for each start, untimed.
void runLaunches(benchmark::State& state, const QString& home, const char* label,
                 const std::function<void()>& beforeEach = {}) {
    // One start before the timed ones, as the user's disk cache holds the program and profile.
    QString error;
    if (beforeEach) beforeEach();
    if (!launch(home, &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    Launch last;
    double firstFrame = 0;
    double dashboard = 0;
    double peak = 0;
    double settled = 0;
    int runs = 0;
    for (auto _ : state) {
        if (beforeEach) beforeEach();
        const auto result = launch(home, &error);
        if (!result) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        state.SetIterationTime(result->dashboardMs / 1e3);
        firstFrame += result->firstFrameMs;
        dashboard += result->dashboardMs;
        peak = std::max(peak, result->peakAtDashboardMiB);
        settled = std::max(settled, result->settledMiB);
        last = *result;
        ++runs;
    }
    printMemory(label, last.byMappingAtDashboard, last.byMapping);
    state.counters["first_frame_ms"] = firstFrame / runs;
    state.counters["dashboard_ms"] = dashboard / runs;
    state.counters["peak_rss_to_dashboard_MiB"] = peak;
    state.counters["rss_settled_MiB"] = settled;
}

void BM_ProgramLaunchToDashboard_EmptyProfile(benchmark::State& state) {
    static const LaunchProfile profile(0, 0);
    runLaunches(state, profile.home(), "empty profile");
}
BENCHMARK(BM_ProgramLaunchToDashboard_EmptyProfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProgramLaunchToDashboard_LargeProfile(benchmark::State& state) {
    static const LaunchProfile profile(100'000 * kScale, 1'000'000 * kScale);
    state.counters["cards"] = 100'000 * kScale;
    runLaunches(state, profile.home(), "large profile");
}
BENCHMARK(BM_ProgramLaunchToDashboard_LargeProfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Built once per run (it takes minutes), like the large profile.
void BM_ProgramLaunchToDashboard_300kCards(benchmark::State& state) {
    static const LaunchProfile profile(300'000, 3'000'000);
    state.counters["cards"] = 300'000;
    runLaunches(state, profile.home(), "300,000 cards");
}
BENCHMARK(BM_ProgramLaunchToDashboard_300kCards)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A profile an older version left (before the full-text index), started by this version for
// the first time: each start on a fresh copy, since the first start upgrades it. The window must
// come before the index is built; the dashboard may come while it is.
class OlderLaunchProfile {
public:
    // With QUIBBET_LAUNCH_HOME the profile is kept there, under older-<cards>, for later runs.
    OlderLaunchProfile(int cards, int logs) {
        const QString kept = qEnvironmentVariable("QUIBBET_LAUNCH_HOME");
        m_path = kept.isEmpty() ? m_home.path() : kept + QStringLiteral("/older-%1").arg(cards);
        QDir().mkpath(m_path);
        m_template = m_path + QStringLiteral("/older-template.db");
        const bool ready = QFile::exists(m_template);
        m_database = bench_support::emptyGuestDatabase(m_path);
        if (ready) return;
        bench_support::writeOlderProfile(m_template + QStringLiteral(".part"), cards, logs);
        QFile::rename(m_template + QStringLiteral(".part"), m_template);
        bench_support::settleOnDisk();
    }
    QString home() const { return m_path; }
    // The profile as the older version left it.
    void restore() const {
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(m_database + suffix);
        QFile::copy(m_template, m_database);
        bench_support::settleOnDisk();
    }

private:
    QTemporaryDir m_home;
    QString m_path;
    QString m_database;
    QString m_template;
};

void BM_ProgramFirstLaunchOnOlderProfile(benchmark::State& state) {
    static const OlderLaunchProfile profile(100'000 * kScale, 1'000'000 * kScale);
    state.counters["cards"] = 100'000 * kScale;
    runLaunches(state, profile.home(), "older profile, first start", [] { profile.restore(); });
}
BENCHMARK(BM_ProgramFirstLaunchOnOlderProfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        if (DatabaseService::isOpen()) await(DatabaseService::close());
    });
}
