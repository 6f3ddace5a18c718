#include "services/media_service.h"

QCoro::Task<void> MediaService::init(std::optional<QString>) { co_return; }

void MediaService::clearMediaDirCache() {}

QCoro::Task<QString> MediaService::downloadMarkdownImages(QString text) {
    // Downloads are not wired in yet: the text is stored as given.
    co_return text;
}
