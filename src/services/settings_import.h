#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariant>

namespace SettingsImport {

// Keys a configuration file never sets and the configuration export leaves out
// (DatabaseService::importSettings, exportSettings): the Piper paths, whose command runs at
// start-up and at each voice scan, so only the Piper dialog may set them, and the sync
// engine's own state.
const QSet<QString>& neverImported();

// Largest configuration file the import reads.
constexpr qint64 kMaxConfigurationBytes = 10LL * 1024 * 1024;

// The entries of a configuration file that the import stores, in the file's order, checked
// before anything is stored: one JSON object of at most kMaxConfigurationBytes, where every
// setting the program reads holds a value of the kind it reads (else the setting would fall
// back to its default). Keys of neverImported() are left out; other unknown keys are kept.
// Raises TypeError or ArgumentError with the reason (naming the key) otherwise.
QList<QPair<QString, QVariant>> readConfiguration(const QByteArray& bytes);

}  // namespace SettingsImport
