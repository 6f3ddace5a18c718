#include "services/auth_service.h"

QCoro::Task<std::optional<QString>> AuthService::getSessionToken() {
    // A copy: QCoro's promise moves from an lvalue given to co_return, which would empty the static.
    std::optional<QString> token = s_sessionToken;
    co_return token;
}

void AuthService::setSessionToken(std::optional<QString> token) { s_sessionToken = std::move(token); }

QCoro::Task<void> AuthService::init() { co_return; }

QCoro::Task<void> AuthService::validateSession() { co_return; }
