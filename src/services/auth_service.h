#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// The signed-in user's session. Only the token access lives here so far.
class AuthService {
public:
    AuthService() = delete;

    // The session token held in memory, or nothing when no user is signed in. Sends no request.
    static QCoro::Task<std::optional<QString>> getSessionToken();
    static void setSessionToken(std::optional<QString> token);

private:
    static inline std::optional<QString> s_sessionToken;
};
