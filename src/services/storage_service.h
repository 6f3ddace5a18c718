#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

#include "utils/value_notifier.h"

// Where the profile secrets are kept. This platform always keeps them in the profile
// configuration file.
enum class StorageMode { plaintext, encrypted };

// "StorageMode." followed by the value's name.
QString storageModeText(StorageMode mode);

// The storage mode of the profile secrets, and the profile configuration file quibbet.json:
// one JSON object holding "session_token", "user_email" and "avatar_v".
class StorageService {
public:
    static StorageService& instance();

    // Decides the storage mode; runs once per process.
    QCoro::Task<void> init();
    bool initialized() const { return m_initialized; }
    StorageMode mode() const { return m_mode; }
    Notifier<StorageMode>& modeNotifier() { return m_modeNotifier; }

    // Moves the guest profile's configuration entries into the profile uid's file (the guest's
    // win, every value keeping its JSON type) and empties the guest file. Nothing happens for
    // the guest uid itself or when the guest file holds no entries. A user file that holds no
    // JSON object is moved aside to quibbet.json.damaged, never overwritten.
    QCoro::Task<void> migrateGuestConfigTo(QString uid);

    // The entries of a configuration file with their JSON types (an integer stays an integer).
    // Never fails: a missing, unreadable, empty, invalid or non-object file holds no entries.
    // A null session token is no token.
    static QJsonObject readConfigObject(const QString& path);
    // Replaces the file as a whole; it holds the session token, so it ends readable and
    // writable by its owner only, whatever its permissions were.
    static void writeConfigFile(const QString& path, const QByteArray& content);

    void resetForTesting();

private:
    StorageService() = default;

    StorageMode probeSecureStorage();

    StorageMode m_mode = StorageMode::plaintext;
    bool m_initialized = false;
    Notifier<StorageMode> m_modeNotifier{StorageMode::plaintext};
};
