/*
 * Builds an inventory entry from a name and size and writes it as JSON.
 */
#include "models/media_manifest_entry.h"

MediaManifestEntry::MediaManifestEntry(QString fileName, qint64 size)
    : m_fileName(std::move(fileName)), m_size(size) {}

QJsonObject MediaManifestEntry::toJson() const {
    return QJsonObject{{QStringLiteral("fileName"), m_fileName}, {QStringLiteral("size"), m_size}};
}
