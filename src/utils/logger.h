#pragma once

#include <QDebug>
#include <QString>

// Console logger of the sync engine, the ranking upload, the cloud client and the account
// service. Switched off: nothing is printed.
class Logger {
public:
    Logger() = delete;

    static void error(const QString& tag, const QString& message) {
        if (_enabled) qDebug().noquote() << "[" + tag + "] " + message;
    }
    static void sync(const QString& message) {
        if (_enabled) qDebug().noquote() << "[SYNC] " + message;
    }

private:
    static constexpr bool _enabled = false;
};
