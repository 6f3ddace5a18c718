#pragma once

#include <QString>

class AppLocalizations;

// The text a screen shows for a group: the locale's label for "Default", any other name as is.
QString localizedGroupName(const QString& name, const AppLocalizations& l10n);
