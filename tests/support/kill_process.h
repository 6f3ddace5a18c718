#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <initializer_list>
#include <string>
#include <utility>

#include <csignal>
#include <sys/types.h>

namespace test_support {

// SIGKILL to the child alone. A child that has already ended reports pid 0, and kill(0, ...)
// would take the whole process group with it: the test program and whatever started it.
inline void killHard(QProcess& process) {
    const qint64 pid = process.processId();
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Starts this test program again running only `test`, with `env` added to this environment,
// and waits until the child writes `line` to its standard output. False when it ended or
// stopped writing first; `errors` then holds what it wrote to its standard error.
inline bool startChildUntil(QProcess& child, const QString& test,
                            std::initializer_list<std::pair<const char*, QString>> env, const QByteArray& line,
                            std::string* errors) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : env) environment.insert(QString::fromLatin1(name), value);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
    if (!child.waitForStarted(10000)) return false;
    QByteArray output;
    while (!output.contains(line) && child.state() != QProcess::NotRunning && child.waitForReadyRead(60000))
        output += child.readAllStandardOutput();
    if (output.contains(line)) return true;
    *errors = child.readAllStandardError().toStdString();
    return false;
}

}  // namespace test_support
