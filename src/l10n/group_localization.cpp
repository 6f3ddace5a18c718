/*
 * Swaps the exact, case-sensitive name "Default" for a label when shown.
 */
#include "l10n/group_localization.h"

#include "l10n/app_localizations.h"

QString localizedGroupName(const QString& name, const AppLocalizations& l10n) {
    return name == QLatin1String("Default") ? l10n.defaultGroupLabel() : name;
}
