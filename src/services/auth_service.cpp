#include "services/auth_service.h"

QCoro::Task<std::optional<QString>> AuthService::getSessionToken() { co_return s_sessionToken; }

void AuthService::setSessionToken(std::optional<QString> token) { s_sessionToken = std::move(token); }
