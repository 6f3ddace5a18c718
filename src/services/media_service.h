#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// The profile's media directory and the references cards make to it.
class MediaService {
public:
    MediaService() = delete;

    static QCoro::Task<void> init(std::optional<QString> uid = std::nullopt);
    static void clearMediaDirCache();

    // Returns the card side with every Markdown image that names a web address replaced by a
    // reference to a local copy.
    static QCoro::Task<QString> downloadMarkdownImages(QString text);
};
