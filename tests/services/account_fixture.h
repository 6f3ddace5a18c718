/*
 * Gives the account tests one guest id, one set of credentials and helpers that read a profile's
 * config file from disk, so stored values can be checked apart from what the services hold in
 * memory.
 */
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "models/app_settings.h"
#include "services/activity_log.h"
#include "services/auth_service.h"
#include "services/profile_manager.h"
#include "services/storage_service.h"
#include "storage/app_path_provider.h"
#include "support/async.h"
#include "support/files.h"

// What the sign-in and account tests share: the fake's user and the services they reset.
namespace account_test {

inline const QString kGuest = QStringLiteral("00000000");
inline const QString kEmail = QStringLiteral("ann@example.org");
inline const QString kPassword = QStringLiteral("pw-Ann-secret-1");

inline QString configFile(const QString& uid) { return test_support::await(AppPathProvider::instance().getProfileConfigFile(uid)); }
// Text that is not a JSON object yields an empty object, so lookups find nothing instead of
// failing.
inline QJsonObject configOf(const QString& uid) { return QJsonDocument::fromJson(test_support::readAll(configFile(uid))).object(); }

// Run before and after a test, since these services outlive any single fixture.
inline void resetServices() {
    ProfileManager::instance().resetForTesting();
    StorageService::instance().resetForTesting();
    AppSettings::instance().resetForTesting();
    CloudLogger::instance().resetForTesting();
    AuthService::resetForTesting();
}

}  // namespace account_test
