/*
 * Prints timing marks to stderr, each name at most once per process, and only while an environment
 * variable turns them on.
 */
#include "utils/startup_marks.h"

#include <QByteArray>
#include <QSet>
#include <QtGlobal>

#include <cstdio>
#include <ctime>

bool startupMarksEnabled() {
    static const bool enabled = qEnvironmentVariableIsSet("QUIBBET_STARTUP_MARKS");
    return enabled;
}

void startupMark(const char* name) { startupMark(name, nullptr); }

void startupMark(const char* name, const char* detail) {
    if (!startupMarksEnabled()) return;
    // Has no lock, so marks must not come from two threads at once.
    static QSet<QByteArray> reached;
    if (reached.contains(name)) return;
    reached.insert(name);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Both parts become milliseconds: 12 s and 345678000 ns give 12345.678.
    const double ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    if (detail) {
        std::fprintf(stderr, "quibbet-mark %s %.3f %s\n", name, ms, detail);
    } else {
        std::fprintf(stderr, "quibbet-mark %s %.3f\n", name, ms);
    }
    std::fflush(stderr);
}
