#pragma once

#include <QCoro/QCoroTask>

// Saving the guest profile's cards before a user leaves it.
class GuestBackupService {
public:
    GuestBackupService() = delete;

    // Cards of the guest profile that are not soft-deleted, read from the guest database file
    // itself (whichever profile is open); 0 when the guest profile has no database yet.
    static QCoro::Task<int> countGuestCards();
};
