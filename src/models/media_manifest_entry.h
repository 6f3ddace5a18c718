#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QString>
#include <functional>

// One media file in the sync engine's media inventory. Entries are the same file
// when their names are equal; the size plays no part in equality or hashing.
class MediaManifestEntry {
public:
    MediaManifestEntry(QString fileName, qint64 size);

    const QString& fileName() const { return m_fileName; }
    qint64 size() const { return m_size; }

    // {"fileName": ..., "size": ...}
    QJsonObject toJson() const;

    friend bool operator==(const MediaManifestEntry& a, const MediaManifestEntry& b) {
        return a.m_fileName == b.m_fileName;
    }

private:
    QString m_fileName;
    qint64 m_size;
};

inline size_t qHash(const MediaManifestEntry& entry, size_t seed = 0) noexcept {
    return qHash(entry.fileName(), seed);
}

template <>
struct std::hash<MediaManifestEntry> {
    size_t operator()(const MediaManifestEntry& entry) const noexcept {
        return std::hash<QString>{}(entry.fileName());
    }
};
