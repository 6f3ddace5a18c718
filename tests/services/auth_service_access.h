#pragma once

// The account service's private sign-in request that tests drive.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include "services/auth_service.h"

class AuthServiceTestAccess {
public:
    static QCoro::Task<ApiResponse> postWithRetry(QString url, QByteArray body, AuthService::Headers headers) {
        return AuthService::postWithRetry(std::move(url), std::move(body), std::move(headers));
    }
};
