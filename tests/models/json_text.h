#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

// A map written as JSON text and parsed back, as a file or the cloud would hand it over.
inline QVariantMap throughJsonText(const QVariantMap& map) {
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
    return QJsonDocument::fromJson(text).toVariant().toMap();
}
