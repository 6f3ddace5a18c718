#pragma once

#include <QSet>
#include <QString>

// The keys the settings table's import and export pass over; the configuration reader of the
// file formats (exchange/settings_import.h) goes by the same lists.
namespace SettingsImport {

// Keys a configuration file never sets and the configuration export leaves out
// (DatabaseService::importSettings, exportSettings): the Piper paths, whose command runs at
// start-up and at each voice scan, so only the Piper dialog may set them, and the sync
// engine's own state.
const QSet<QString>& neverImported();

// The switches of the listeners (the local API for the browser extension, the MCP server): a
// configuration file never sets them, so that opening a file cannot start a server.
const QSet<QString>& listenerSwitches();

}  // namespace SettingsImport
