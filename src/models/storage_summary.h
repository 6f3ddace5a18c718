#pragma once

#include <QVariant>
#include <QVariantMap>

// The signed-in user's cloud storage figures, as the cloud's storage request reports them.
struct StorageSummary {
    qint64 activeBytes = 0;
    qint64 redundantBytes = 0;
    qint64 backupBytes = 0;
    qint64 quotaBytes = 0;
    qint64 mediaBytes = 0;
    qint64 cardCount = 0;
    qint64 cardLimit = 0;  // negative: no limit

    // Each field read with parseValue from active_bytes, redundant_bytes, backup_bytes,
    // quota_bytes, media_bytes, card_count and card_limit; a missing key reads as 0.
    static StorageSummary fromJson(const QVariantMap& json);

    // Forgiving integer reader: null, booleans, other kinds and texts that spell no
    // integer give 0; other numbers are truncated; values beyond 64 bits are clamped.
    static qint64 parseValue(const QVariant& value);
};
