#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bench_main.h"
#include "bench_profile.h"
#include "older_profile.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "support/async.h"
#include "vocabulary.h"

// The real program, started as its user starts it: on the xcb platform under Xvfb, with a private
// session bus and a notification daemon (dunst), set up as the end-to-end tests set them up
// (tests/e2e/desktop_session.py). On an empty profile and on one of 100,000 cards with the
// texts of a 4,000-word vocabulary and 1,000,000 review logs (QUIBBET_BENCH_SCALE=3: three
// times as many), started after a clean close, without the clean-close mark (after a copy, a
// restore or a crash) and as the first start on a profile an older version left. Timed from the
// start of the process: the window's first frame, the navigation drawn, the dashboard's data
// shown and the window usable (a click on another section, sent through the X server once the
// navigation is drawn, answered; a second click goes back to the dashboard); the peak resident
// memory until the dashboard's data and the resident memory once settled (with the section
// the click opened). The program names those moments on stderr (QUIBBET_STARTUP_MARKS). Where
// the memory goes, per mapping, is written to stderr. QUIBBET_LAUNCH_PROGRAM names another
// build (the old one): each iteration then starts both, in turns, and every start is listed on
// stderr, so that ranges can be read over interleaved runs. QUIBBET_LAUNCH_NO_CLICK=1 sends no
// click (usable is then not timed). Every wait is bounded.

namespace {

using test_support::await;

const int kScale = std::max(1, qEnvironmentVariableIntValue("QUIBBET_BENCH_SCALE"));
constexpr int kLaunchTimeoutMs = 120'000;
// What the program starts after its first frame (the math engine, the local API) has had time.
constexpr int kSettleMs = 3'000;
// How long after the dashboard's data a build that marks no navigation is given before it is
// timed without.
constexpr double kNoNavigationMarkMs = 3'000;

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

// The program built with this benchmark and, with QUIBBET_LAUNCH_PROGRAM, another build.
QString ownProgram() { return QStringLiteral(QUIBBET_PROGRAM); }
QString otherProgram() { return qEnvironmentVariable("QUIBBET_LAUNCH_PROGRAM"); }

// The X server, session bus and dunst, shared by every start of this benchmark program and
// ended with it.
class DesktopSession {
public:
    static DesktopSession& instance() {
        static DesktopSession session;
        return session;
    }
    bool ready() const { return !m_display.isEmpty() && !m_bus.isEmpty(); }
    const QString& error() const { return m_error; }
    const QString& display() const { return m_display; }
    const QString& bus() const { return m_bus; }
    QString runtimeDir() const { return m_runtime.path(); }

    ~DesktopSession() {
        m_helper.closeWriteChannel();
        if (!m_helper.waitForFinished(15'000)) {
            m_helper.kill();
            m_helper.waitForFinished(5'000);
        }
    }

private:
    DesktopSession() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        m_helper.setProcessEnvironment(env);
        m_helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_helper.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(QUIBBET_E2E_DIR "/desktop_session.py")});
        QElapsedTimer limit;
        limit.start();
        QByteArray out;
        while (!ready() && limit.elapsed() < 30'000 && m_helper.state() != QProcess::NotRunning) {
            m_helper.waitForReadyRead(1'000);
            out += m_helper.readAllStandardOutput();
            for (const QByteArray& line : out.split('\n')) {
                if (line.startsWith("DISPLAY=")) m_display = QString::fromUtf8(line.mid(8));
                if (line.startsWith("DBUS_SESSION_BUS_ADDRESS=") && out.endsWith('\n'))
                    m_bus = QString::fromUtf8(line.mid(25));
            }
        }
        if (!ready()) {
            m_error =
                m_helper.state() == QProcess::NotRunning && m_helper.exitCode() == 77
                    ? QStringLiteral("no desktop session: a tool is missing (Xvfb, dbus-run-session, dunst)")
                    : QStringLiteral("the desktop session did not start");
        }
        ::chmod(QFile::encodeName(m_runtime.path()).constData(), 0700);
    }

    QProcess m_helper;
    QTemporaryDir m_runtime;
    QString m_display;
    QString m_bus;
    QString m_error;
};

struct Launch {
    double firstFrameMs = 0;
    double navigationMs = 0;
    double dashboardMs = 0;
    double usableMs = 0;
    double peakAtDashboardMiB = 0;
    double settledMiB = 0;
    QMap<QString, double> byMappingAtDashboard;
    QMap<QString, double> byMapping;
};

// The click opens a section the dashboard alone does not (4 to 5 MiB more resident at
// 100,000 cards); QUIBBET_LAUNCH_NO_CLICK=1 leaves it out, to compare memory with a build
// that marks no navigation.
bool clicks() { return qEnvironmentVariableIsEmpty("QUIBBET_LAUNCH_NO_CLICK"); }

// A click at `at` ("x y" on the screen) through the X server, as the user's.
void click(const QByteArray& at) {
    const QList<QByteArray> xy = at.split(' ');
    if (xy.size() < 2) return;
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), DesktopSession::instance().display());
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("mousemove"), QString::fromLatin1(xy.at(0)), QString::fromLatin1(xy.at(1)),
                   QStringLiteral("click"), QStringLiteral("1")});
    if (!xdotool.waitForFinished(5'000)) xdotool.kill();
    xdotool.waitForFinished(1'000);
}

// One start of `program` on HOME `home`, ended once measured.
std::optional<Launch> launch(const QString& program, const QString& home, QString* error) {
    DesktopSession& session = DesktopSession::instance();
    if (!session.ready()) {
        *error = session.error();
        return std::nullopt;
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys()) {
        if (name.startsWith(QLatin1String("DBUS_")) || name.startsWith(QLatin1String("QT_")) ||
            name.startsWith(QLatin1String("AT_SPI")))
            env.remove(name);
    }
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("DISPLAY"), session.display());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session.bus());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), session.runtimeDir());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("QUIBBET_STARTUP_MARKS"), QStringLiteral("1"));
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) env.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setReadChannel(QProcess::StandardError);
    const double start = monotonicMs();
    process.start(program, {});
    if (!process.waitForStarted(10'000)) {
        *error = QStringLiteral("the program did not start");
        return std::nullopt;
    }
    Launch out;
    QByteArray pending;
    QByteArray backTo;
    QElapsedTimer limit;
    limit.start();
    // A build that does not mark its navigation (an older one) is timed without it.
    const auto done = [&out, start] {
        if (out.dashboardMs == 0) return false;
        if (out.usableMs > 0 || !clicks()) return true;
        return out.navigationMs == 0 && monotonicMs() - start > out.dashboardMs + kNoNavigationMarkMs;
    };
    while (!done() && limit.elapsed() < kLaunchTimeoutMs) {
        if (!process.waitForReadyRead(1'000)) {
            if (process.state() != QProcess::Running) break;
            continue;
        }
        pending += process.readAllStandardError();
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (!line.startsWith("quibbet-mark ")) continue;
            const QList<QByteArray> parts = line.split(' ');
            const double at = parts.value(2).toDouble() - start;
            const QByteArray name = parts.value(1);
            if (name == "first-frame") out.firstFrameMs = at;
            if (name == "navigation") {
                out.navigationMs = at;
                backTo = parts.mid(5, 2).join(' ');
                if (clicks()) click(parts.mid(3, 2).join(' '));
            }
            if (name == "section-switch") {
                out.usableMs = at;
                // Back to the dashboard, whose data may still be on its way.
                click(backTo);
            }
            if (name == "dashboard-data") {
                out.dashboardMs = at;
                out.peakAtDashboardMiB = statusMiB(process.processId(), "VmHWM:");
                out.byMappingAtDashboard = residentByMapping(process.processId());
            }
        }
    }
    const bool measured = done();
    if (!measured) {
        *error = out.dashboardMs == 0 ? QStringLiteral("no dashboard data within the time limit")
                                      : QStringLiteral("navigation did not answer within the time limit");
    } else {
        QThread::msleep(kSettleMs);
        out.settledMiB = statusMiB(process.processId(), "VmRSS:");
        out.byMapping = residentByMapping(process.processId());
    }
    process.terminate();
    if (!process.waitForFinished(20'000)) {
        process.kill();
        process.waitForFinished(10'000);
    }
    if (!measured) return std::nullopt;
    return out;
}

// Card texts of the 4,000-word vocabulary, the same for every profile written.
std::function<QString(int)> frontTexts() {
    auto words = std::make_shared<bench_support::Words>();
    return [words](int) { return words->front(); };
}
std::function<QString(int)> backTexts() {
    auto words = std::make_shared<bench_support::Words>();
    return [words](int) { return words->back(); };
}

// A profile under its own HOME, closed and on disk: empty, or the large collection with its
// one-time work (indexes, full-text index) done by an open beforehand. With QUIBBET_LAUNCH_HOME
// the large one is kept there and reused by later runs (and can be opened by hand).
class LaunchProfile {
public:
    explicit LaunchProfile(int cards, int logs) {
        const QString kept = qEnvironmentVariable("QUIBBET_LAUNCH_HOME");
        m_path = cards > 0 && !kept.isEmpty() ? kept + QStringLiteral("/cards-%1-words").arg(cards)
                                              : m_home.path();
        const QString ready = m_path + QStringLiteral("/.launch-profile-ready");
        if (QFile::exists(ready)) return;
        QDir().mkpath(m_path);
        const QString db = bench_support::emptyGuestDatabase(m_path);
        if (cards > 0) {
            bench_support::fillCollection(db, cards, logs, frontTexts(), {}, backTexts());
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
    // As after a copy, a restore or a crash: the next start finds no clean-close mark.
    void dropCleanCloseMark() const {
        QDir(m_path + QStringLiteral("/.cache/app.quibbet/closed-cleanly")).removeRecursively();
    }

private:
    QTemporaryDir m_home;
    QString m_path;
};

struct Figures {
    double firstFrame = 0, navigation = 0, dashboard = 0, usable = 0, peak = 0, settled = 0;
    int runs = 0;
    Launch last;
    void add(const Launch& l) {
        firstFrame += l.firstFrameMs;
        navigation += l.navigationMs;
        dashboard += l.dashboardMs;
        usable += l.usableMs;
        peak = std::max(peak, l.peakAtDashboardMiB);
        settled = std::max(settled, l.settledMiB);
        last = l;
        ++runs;
    }
    void report(benchmark::State& state, const std::string& prefix) const {
        if (runs == 0) return;
        state.counters[prefix + "first_frame_ms"] = firstFrame / runs;
        state.counters[prefix + "navigation_ms"] = navigation / runs;
        state.counters[prefix + "dashboard_ms"] = dashboard / runs;
        state.counters[prefix + "usable_ms"] = usable / runs;
        state.counters[prefix + "peak_rss_to_dashboard_MiB"] = peak;
        state.counters[prefix + "rss_settled_MiB"] = settled;
    }
};

void listLaunch(const char* label, const char* build, const Launch& l) {
    std::fprintf(
        stderr,
        "launch %s [%s]: window %.0f ms, navigation %.0f ms, dashboard data %.0f ms, usable %.0f ms, "
        "peak %.1f MiB, settled %.1f MiB\n",
        label, build, l.firstFrameMs, l.navigationMs, l.dashboardMs, l.usableMs, l.peakAtDashboardMiB,
        l.settledMiB);
}

// `beforeEach` readies the profile for each start, untimed. With another build named, each
// iteration starts both, the first of the two alternating.
void runLaunches(benchmark::State& state, const QString& home, const char* label,
                 const std::function<void()>& beforeEach = {}) {
    const QString other = otherProgram();
    // One start before the timed ones, as the user's disk cache holds the program and profile.
    QString error;
    if (beforeEach) beforeEach();
    if (!launch(ownProgram(), home, &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    Figures own;
    Figures old;
    int iteration = 0;
    for (auto _ : state) {
        const bool otherFirst = !other.isEmpty() && iteration++ % 2 == 1;
        double ownDashboard = 0;
        for (int turn = 0; turn < (other.isEmpty() ? 1 : 2); ++turn) {
            const bool isOther = otherFirst ? turn == 0 : turn == 1;
            if (beforeEach) beforeEach();
            const auto result = launch(isOther ? other : ownProgram(), home, &error);
            if (!result) {
                state.SkipWithError(
                    qPrintable((isOther ? QStringLiteral("other build: ") : QString()) + error));
                return;
            }
            listLaunch(label, isOther ? "other" : "this", *result);
            if (isOther) {
                old.add(*result);
            } else {
                own.add(*result);
                ownDashboard = result->dashboardMs;
            }
        }
        state.SetIterationTime(ownDashboard / 1e3);
    }
    printMemory(label, own.last.byMappingAtDashboard, own.last.byMapping);
    own.report(state, "");
    old.report(state, "other_");
}

constexpr int kLargeCards = 100'000;
constexpr int kLargeLogs = 1'000'000;

void BM_ProgramLaunchToDashboard_EmptyProfile(benchmark::State& state) {
    static const LaunchProfile profile(0, 0);
    runLaunches(state, profile.home(), "empty profile");
}
BENCHMARK(BM_ProgramLaunchToDashboard_EmptyProfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

const LaunchProfile& largeProfile() {
    static const LaunchProfile profile(kLargeCards * kScale, kLargeLogs * kScale);
    return profile;
}

// The everyday start: the profile was closed cleanly last time.
void BM_ProgramLaunchToDashboard_LargeProfile(benchmark::State& state) {
    const LaunchProfile& profile = largeProfile();
    state.counters["cards"] = kLargeCards * kScale;
    runLaunches(state, profile.home(), "large profile, closed cleanly");
}
BENCHMARK(BM_ProgramLaunchToDashboard_LargeProfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// After a copy, a restore or a crash: no clean-close mark, every page of the file is checked.
void BM_ProgramLaunchWithoutCleanCloseMark(benchmark::State& state) {
    const LaunchProfile& profile = largeProfile();
    state.counters["cards"] = kLargeCards * kScale;
    runLaunches(state, profile.home(), "large profile, no clean-close mark",
                [&profile] { profile.dropCleanCloseMark(); });
}
BENCHMARK(BM_ProgramLaunchWithoutCleanCloseMark)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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
    // With QUIBBET_LAUNCH_HOME the profile is kept there, under older-<cards>-words, for later runs.
    OlderLaunchProfile(int cards, int logs) {
        const QString kept = qEnvironmentVariable("QUIBBET_LAUNCH_HOME");
        m_path = kept.isEmpty() ? m_home.path() : kept + QStringLiteral("/older-%1-words").arg(cards);
        QDir().mkpath(m_path);
        m_template = m_path + QStringLiteral("/older-template.db");
        const bool ready = QFile::exists(m_template);
        m_database = bench_support::emptyGuestDatabase(m_path);
        if (ready) return;
        bench_support::writeOlderProfile(m_template + QStringLiteral(".part"), cards, logs, frontTexts(),
                                         backTexts());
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
    static const OlderLaunchProfile profile(kLargeCards * kScale, kLargeLogs * kScale);
    state.counters["cards"] = kLargeCards * kScale;
    runLaunches(state, profile.home(), "older profile, first start", [] { profile.restore(); });
}
BENCHMARK(BM_ProgramFirstLaunchOnOlderProfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        if (DatabaseService::isOpen()) await(DatabaseService::close());
    });
}
