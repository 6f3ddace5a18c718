#pragma once

#include <QString>

#include <exception>
#include <optional>

class AppLocalizations;

// The message a failed request to the cloud service shows the user: the catalogue's
// `networkError` when no answer came (no address, refused, time-out, TLS), its
// `errorServerTryAgain` when the service itself failed (a 5xx status);
// none for any other failure, which the caller words itself. The technical reason of a
// failure given a message goes to the log under `origin` ("AuthDialog"), never on screen.
std::optional<QString> cloudFailureText(const std::exception& error, const AppLocalizations& l10n,
                                        const char* origin);
std::optional<QString> cloudFailureText(const std::exception_ptr& error, const AppLocalizations& l10n,
                                        const char* origin);
