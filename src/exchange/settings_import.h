#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "storage/settings_import_keys.h"

namespace SettingsImport {

// Largest configuration file the import reads.
constexpr qint64 kMaxConfigurationBytes = 10LL * 1024 * 1024;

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
