/*
 * Lets tests call LocalApiMedia's source helpers directly, so that classifying a source, decoding
 * a data URI and choosing an extension can be checked without running a whole conversion. Each
 * method passes its argument on and returns the helper's result unchanged; the class holds no
 * state.
 */
#pragma once

// The private source helpers of the local API's media intake that tests check.
#include <QByteArray>
#include <QString>

#include <optional>

#include "localapi/local_api_media.h"

class LocalApiMediaTestAccess {
public:
    static bool isWebUrl(const QString& source) { return LocalApiMedia::isWebUrl(source); }
    static bool isDataUri(const QString& source) { return LocalApiMedia::isDataUri(source); }
    static bool isAudioUrl(const QString& source) { return LocalApiMedia::isAudioUrl(source); }
    static std::optional<QByteArray> decodeDataUri(const QString& source) {
        return LocalApiMedia::decodeDataUri(source);
    }
    static QString inferExtension(const QString& source) { return LocalApiMedia::inferExtension(source); }
    static QString inferAudioExtension(const QString& source) { return LocalApiMedia::inferAudioExtension(source); }
    static QString formatBytesLimit() { return LocalApiMedia::formatBytesLimit(); }
};
