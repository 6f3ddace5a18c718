#pragma once

#include <QSet>
#include <QString>

namespace SettingsImport {

// Keys a configuration file never sets and the configuration export leaves out
// (DatabaseService::importSettings, exportSettings): the Piper paths, whose command runs at
// start-up and at each voice scan, so only the Piper dialog may set them, and the sync
// engine's own state.
const QSet<QString>& neverImported();

}  // namespace SettingsImport
