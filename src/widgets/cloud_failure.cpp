/*
 * Turns the exception of a failed request into a localized message, or into nothing when the
 * caller has to word it. kindOf() sorts the exception by its dynamic type and status, then the
 * first cloudFailureText() logs the technical text and picks the message. The overload for a
 * stored exception unwraps it and takes the same path.
 */
#include "widgets/cloud_failure.h"

#include <QDebug>

#include "l10n/app_localizations.h"
#include "services/auth_service.h"
#include "utils/api_client_factory.h"
#include "utils/errors.h"

namespace {

enum class Failure { none, network, service };

Failure kindOf(const std::exception& error) {
    if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) {
        // A 503 is the service's failure; a 404 gives none, so it is neither logged nor worded
        // here.
        return status->status() >= 500 ? Failure::service : Failure::none;
    }
    // Other kinds carry what the service said, or that no one is signed in: the caller's.
    if (const auto* network = dynamic_cast<const NetworkError*>(&error)) {
        return network->isConnectionFailure() ? Failure::network : Failure::none;
    }
    if (const auto* refused = dynamic_cast<const AuthError*>(&error)) {
        return refused->status() >= 500 ? Failure::service : Failure::none;
    }
    return Failure::none;
}

}  // namespace

std::optional<QString> cloudFailureText(const std::exception& error, const AppLocalizations& l10n,
                                        const char* origin) {
    const Failure kind = kindOf(error);
    if (kind == Failure::none) return std::nullopt;
    qWarning().noquote()
        << QStringLiteral("[%1] request failed: %2").arg(QLatin1String(origin), errorText(error));
    return kind == Failure::network ? l10n.networkError() : l10n.errorServerTryAgain();
}

std::optional<QString> cloudFailureText(const std::exception_ptr& error, const AppLocalizations& l10n,
                                        const char* origin) {
    try {
        // Rethrowing keeps the dynamic type that kindOf() tests. The pointer must not be null.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return cloudFailureText(e, l10n, origin);
    } catch (...) {
    }
    return std::nullopt;
}
