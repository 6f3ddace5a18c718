#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// The signed-in user's session. Only the token access and the start-up calls live here so far.
class AuthService {
public:
    AuthService() = delete;

    // Loads the profile's sign-in; runs once.
    static QCoro::Task<void> init();
    // Checks the stored sign-in with the cloud service; absorbs its own failures.
    static QCoro::Task<void> validateSession();

    // The session token held in memory, or nothing when no user is signed in. Sends no request.
    static QCoro::Task<std::optional<QString>> getSessionToken();
    static void setSessionToken(std::optional<QString> token);

private:
    static inline std::optional<QString> s_sessionToken;
};
