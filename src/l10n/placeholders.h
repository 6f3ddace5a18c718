#pragma once

#include <QString>
#include <QStringView>

#include <span>

#include "l10n/app_localizations.h"

namespace l10n {

// `pattern` with every "{name}" of `args` replaced in one pass; an unknown placeholder stays.
QString fillPlaceholders(QStringView pattern, std::span<const Arg> args);

}  // namespace l10n
