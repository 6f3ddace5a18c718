#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace SettingsImport {

// Keys a configuration file never sets and the configuration export leaves out
// (DatabaseService::importSettings, exportSettings): the Piper paths, whose command runs at
// start-up and at each voice scan, so only the Piper dialog may set them, and the sync
// engine's own state.
const QSet<QString>& neverImported();

// Largest configuration file the import reads.
constexpr qint64 kMaxConfigurationBytes = 10LL * 1024 * 1024;

// The switches of the listeners (the local API for the browser extension, the MCP server): a
// configuration file never sets them, so that opening a file cannot start a server.
const QSet<QString>& listenerSwitches();

// What a configuration file sets, and what it was not allowed to set.
struct Configuration {
    // The entries to store, in the file's order.
    QList<QPair<QString, QVariant>> entries;
    // One line for each value left as it was, and why: a value the setting would not load as
    // it stands (of another kind, or outside the setting's range), or a listener switch.
    QStringList notes;
};

// Reads a configuration file: one JSON object of at most kMaxConfigurationBytes, else an
// ArgumentError or TypeError with the reason. Every setting the program reads is checked by the
// rule the setting loads by (its kind and range); a value that fails keeps the current one and
// gets a note. Keys of neverImported() and the listener switches are left out; other unknown
// keys are kept.
Configuration readConfiguration(const QByteArray& bytes);

}  // namespace SettingsImport
