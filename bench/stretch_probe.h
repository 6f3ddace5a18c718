#pragma once

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>

namespace bench_support {

// What a thread spent its time on, in milliseconds, as the kernel counts it: running, and
// ready to run but waiting for a core.
struct ThreadTimes {
    double cpuMs = 0;
    double queuedMs = 0;
    double kernelMs = 0;  // of cpuMs, in the kernel (page faults, system calls)
    long faults = 0;      // page faults
};

// Reads /proc/thread-self/schedstat of the thread that opened it.
class SchedStat {
public:
    SchedStat() : m_fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~SchedStat() {
        if (m_fd >= 0) ::close(m_fd);
    }
    SchedStat(const SchedStat&) = delete;
    SchedStat& operator=(const SchedStat&) = delete;

    ThreadTimes read() const {
        ThreadTimes t;
        char text[96] = {};
        if (m_fd < 0 || ::pread(m_fd, text, sizeof text - 1, 0) <= 0) return t;
        unsigned long long run = 0;
        unsigned long long wait = 0;
        if (std::sscanf(text, "%llu %llu", &run, &wait) == 2) {
            t.cpuMs = static_cast<double>(run) / 1e6;
            t.queuedMs = static_cast<double>(wait) / 1e6;
        }
        rusage usage{};
        if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
            t.kernelMs = static_cast<double>(usage.ru_stime.tv_sec) * 1e3 + static_cast<double>(usage.ru_stime.tv_usec) / 1e3;
            t.faults = usage.ru_minflt + usage.ru_majflt;
        }
        return t;
    }

private:
    int m_fd;
};

// The longest stretch a thread went without its event loop, taken apart: how much of it the
// thread ran, how much it stood ready waiting for a core, and the rest (blocked: a lock, a
// page fault, the disk).
struct Stretch {
    double wallMs = 0;
    double cpuMs = 0;
    double queuedMs = 0;
    double kernelMs = 0;
    long faults = 0;
    QString after;  // what the work had reached when the stretch ended
    double blockedMs() const { return std::max(0.0, wallMs - cpuMs - queuedMs); }
};

// A 1 ms timer on the calling thread: every turn of its event loop is seen, and each gap
// between two turns is weighed as above. `mark` names the point the work has reached (a
// progress line, say), so the worst stretches can be placed.
class StretchProbe {
public:
    StretchProbe() {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { turn(); });
    }
    void start() {
        m_longest = {};
        m_busiest = {};
        m_last = m_stat.read();
        m_clock.start();
        m_ticker.start();
    }
    void stop() {
        turn();
        m_ticker.stop();
    }
    void mark(const QString& where) { m_where = where; }
    // The longest gap by the wall clock, and the gap in which the thread ran longest.
    const Stretch& longest() const { return m_longest; }
    const Stretch& busiest() const { return m_busiest; }

private:
    void turn() {
        const ThreadTimes now = m_stat.read();
        Stretch s;
        s.wallMs = static_cast<double>(m_clock.nsecsElapsed()) / 1e6;
        m_clock.restart();
        s.cpuMs = now.cpuMs - m_last.cpuMs;
        s.queuedMs = now.queuedMs - m_last.queuedMs;
        s.kernelMs = now.kernelMs - m_last.kernelMs;
        s.faults = now.faults - m_last.faults;
        s.after = m_where;
        m_last = now;
        if (s.wallMs > m_longest.wallMs) m_longest = s;
        if (s.cpuMs > m_busiest.cpuMs) m_busiest = s;
    }

    SchedStat m_stat;
    QTimer m_ticker;
    QElapsedTimer m_clock;
    ThreadTimes m_last;
    Stretch m_longest;
    Stretch m_busiest;
    QString m_where;
};

// The same probe on a thread of its own that does nothing else: its longest stretch is what
// the machine's load alone costs an event loop meanwhile.
class IdleLoopProbe {
public:
    IdleLoopProbe() {
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_context, [this] { m_probe = new StretchProbe; }, Qt::BlockingQueuedConnection);
    }
    ~IdleLoopProbe() {
        QMetaObject::invokeMethod(&m_context, [this] { delete m_probe; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    IdleLoopProbe(const IdleLoopProbe&) = delete;
    IdleLoopProbe& operator=(const IdleLoopProbe&) = delete;

    void start() {
        QMetaObject::invokeMethod(&m_context, [this] { m_probe->start(); }, Qt::BlockingQueuedConnection);
    }
    Stretch stop() {
        Stretch s;
        QMetaObject::invokeMethod(
            &m_context,
            [this, &s] {
                m_probe->stop();
                s = m_probe->longest();
            },
            Qt::BlockingQueuedConnection);
        return s;
    }

private:
    struct Context : QObject {
        explicit Context(QThread* thread) { moveToThread(thread); }
    };
    QThread m_thread;
    Context m_context{&m_thread};
    StretchProbe* m_probe = nullptr;
};

// The worst stretches of one timed piece of work on this thread, with the idle probe beside it.
struct StretchReport {
    Stretch longest;
    Stretch busiest;
    Stretch idle;
};

template <typename F>
StretchReport probeStretches(F work, StretchProbe& probe) {
    IdleLoopProbe idle;
    idle.start();
    probe.start();
    work();
    probe.stop();
    StretchReport report;
    report.idle = idle.stop();
    report.longest = probe.longest();
    report.busiest = probe.busiest();
    return report;
}

// The worst of several runs as counters: the longest stretch with what it was made of, the
// most the thread ran in one stretch, and the idle loop's longest meanwhile. The places of the
// two worst go to stderr.
class StretchCounters {
public:
    void add(const StretchReport& r) {
        if (r.longest.wallMs > m_worst.longest.wallMs) m_worst.longest = r.longest;
        if (r.busiest.cpuMs > m_worst.busiest.cpuMs) m_worst.busiest = r.busiest;
        if (r.idle.wallMs > m_worst.idle.wallMs) m_worst.idle = r.idle;
    }
    void report(benchmark::State& state, const char* name) const {
        const Stretch& l = m_worst.longest;
        state.counters["ui_stretch_ms"] = l.wallMs;
        state.counters["ui_stretch_cpu_ms"] = l.cpuMs;
        state.counters["ui_stretch_queued_ms"] = l.queuedMs;
        state.counters["ui_stretch_blocked_ms"] = l.blockedMs();
        state.counters["ui_busiest_cpu_ms"] = m_worst.busiest.cpuMs;
        state.counters["idle_stretch_ms"] = m_worst.idle.wallMs;
        std::fprintf(stderr, "%s: longest stretch %.1f ms (ran %.1f of it %.1f in the kernel, queued %.1f, blocked %.1f) after \"%s\"\n",
                     name, l.wallMs, l.cpuMs, l.kernelMs, l.queuedMs, l.blockedMs(), qPrintable(l.after));
        const Stretch& b = m_worst.busiest;
        std::fprintf(stderr, "%s: busiest stretch %.1f ms (ran %.1f of it %.1f in the kernel with %ld page faults, queued %.1f) after \"%s\"\n",
                     name, b.wallMs, b.cpuMs, b.kernelMs, b.faults, b.queuedMs, qPrintable(b.after));
        const Stretch& i = m_worst.idle;
        std::fprintf(stderr, "%s: idle loop's longest stretch %.1f ms (ran %.1f, queued %.1f, blocked %.1f)\n", name, i.wallMs,
                     i.cpuMs, i.queuedMs, i.blockedMs());
    }

private:
    StretchReport m_worst;
};

}  // namespace bench_support
