#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// Where the application keeps its files: the application root and one directory per profile
// below it. A profile uid only ever becomes a path after requireValidUid() accepted it.
class AppPathProvider {
public:
    static constexpr const char* kGuestUid = "00000000";
    // Name of the guest profile directory of older versions.
    static constexpr const char* kLegacyGuestDirName = "guest";
    // Where a legacy guest database is kept when the guest profile already has one.
    static constexpr const char* kLegacyGuestDbDirName = "legacy_guest_db";

    static AppPathProvider& instance();

    // The application root, created with its missing parents; resolved once and remembered.
    QCoro::Task<QString> getRootDirectory();
    // root/uid, created (mode 0700) when absent.
    QCoro::Task<QString> getProfileDirectory(const QString& uid);
    // root/config.json of older versions; never created.
    QCoro::Task<QString> getGlobalConfigFile();
    // root/uid/quibbet.json; created empty with mode 0600 when missing, otherwise untouched.
    QCoro::Task<QString> getProfileConfigFile(const QString& uid);
    // Moves root/from to root/to, merging into root/to when it exists. `from` may also be
    // the legacy name "guest".
    QCoro::Task<void> renameProfileDirectory(const QString& from, const QString& to);

    // "00000000" or 1 to 20 decimal digits.
    static bool isValidUid(const QString& uid);
    // Throws ArgumentError for a uid isValidUid() refuses.
    static void requireValidUid(const QString& uid);

    // Forgets the resolved root.
    void resetForTesting();
    // The root directory, made when missing; throws FileSystemError when it cannot be.
    QString rootDirectory();

private:
    AppPathProvider() = default;

    QString profileDirectory(const QString& uid);
    // Merges the tree at source into destination; the source's files win.
    static void mergeDirectories(const QString& source, const QString& destination);
    static void keepLegacyDatabaseAside(const QString& source, const QString& target);

    std::optional<QString> m_root;
};
