/*
 * Static forwarders that pass their arguments to DatabaseService unchanged and hand back its task,
 * so the caller has to await it; the class holds no state and adds no logic.
 */
#pragma once

// The review queue's private steps that tests compare answers with.
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <optional>

#include "storage/database_service.h"

class DatabaseServiceTestAccess {
public:
    static QCoro::Task<DueSnapshot> getDueSnapshot(std::optional<QString> groupName) {
        return DatabaseService::getDueSnapshot(std::move(groupName));
    }
    static QCoro::Task<qint64> todayReviewCount(QDateTime day) { return DatabaseService::todayReviewCount(day); }
    static QCoro::Task<qint64> todayNewCount(QDateTime day) { return DatabaseService::todayNewCount(day); }
};
