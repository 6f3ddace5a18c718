#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The profile's media directory and the references cards make to it.
class MediaService {
public:
    MediaService() = delete;

    // Returns the card side with every Markdown image that names a web address replaced by a
    // reference to a local copy.
    static QCoro::Task<QString> downloadMarkdownImages(QString text);
};
