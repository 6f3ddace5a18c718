#include "utils/startup_marks.h"

#include <QByteArray>
#include <QSet>
#include <QtGlobal>

#include <cstdio>
#include <ctime>

void startupMark(const char* name) {
    static const bool enabled = qEnvironmentVariableIsSet("QUIBBET_STARTUP_MARKS");
    if (!enabled) return;
    static QSet<QByteArray> reached;
    if (reached.contains(name)) return;
    reached.insert(name);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    std::fprintf(stderr, "quibbet-mark %s %.3f\n", name, ms);
    std::fflush(stderr);
}
