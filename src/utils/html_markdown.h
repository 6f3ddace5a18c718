#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Clipboard HTML turned into the Markdown of a card side. Every step scans the text once from
// left to right (tags are found by their closing ">", never by backtracking), so that hostile
// input of many megabytes costs no more than ordinary pages.
namespace HtmlMarkdown {

// "&nbsp;", "&lt;", "&gt;", "&amp;", "&quot;", "&#39;" and "&apos;", replaced in this order.
QString decodeHtmlEntities(QString html);

// One image tag "<img ... src=...>" of the decoded text: its span and its source.
struct ImageTag {
    qsizetype start = 0;
    qsizetype end = 0;  // one past the closing ">"
    QString source;
    bool operator==(const ImageTag&) const = default;
};
// The image tags in text order.
QList<ImageTag> findImageTags(const QString& text);
// The text with tags[i] replaced by replacements[i].
QString replaceImageTags(const QString& text, const QList<ImageTag>& tags, const QStringList& replacements);

// Every "<a ... href=...>text</a>" as "[text](address)".
QString replaceLinkTags(const QString& text);
// Line breaks, paragraphs and bold kept, links made Markdown, every other tag dropped, the
// remaining entities decoded and blank runs tidied; trimmed.
QString convertHtmlToMarkdown(const QString& text);

}  // namespace HtmlMarkdown
