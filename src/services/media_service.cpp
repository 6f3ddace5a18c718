#include "services/media_service.h"

QCoro::Task<QString> MediaService::downloadMarkdownImages(QString text) {
    // Downloads are not wired in yet: the text is stored as given.
    co_return text;
}
