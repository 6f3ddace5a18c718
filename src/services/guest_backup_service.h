#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// Saving the guest profile's cards before a user leaves it.
class GuestBackupService {
public:
    GuestBackupService() = delete;

    // Cards of the guest profile that are not soft-deleted, read from the guest database file
    // itself (whichever profile is open); 0 when the guest profile has no database yet.
    static QCoro::Task<int> countGuestCards();
    // Writes the guest cards, their logs and media as a data package at savePath; the path of
    // the package, or none when the guest has no live card, the path is refused or the export failed.
    static QCoro::Task<std::optional<QString>> backupGuestPackage(QString savePath);
    // Removes the guest profile directory; false when it could not (or the guest profile is
    // open), and then the directory is left whole.
    static QCoro::Task<bool> deleteGuestDirectory();
};
