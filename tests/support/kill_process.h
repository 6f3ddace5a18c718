#pragma once

#include <QProcess>

#include <csignal>
#include <sys/types.h>

namespace test_support {

// SIGKILL to the child alone. A child that has already ended reports pid 0, and kill(0, ...)
// would take the whole process group with it: the test program and whatever started it.
inline void killHard(QProcess& process) {
    const qint64 pid = process.processId();
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace test_support
