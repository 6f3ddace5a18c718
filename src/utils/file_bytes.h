#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// Writes through a temporary file renamed into place once complete: a failed write leaves no
// partial file and whatever was at `path` unchanged. Throws FileSystemError.
void writeFileAtomically(const QString& path, const QByteArray& bytes);

// The image as PNG bytes; empty when it cannot be encoded.
QByteArray encodePng(const QImage& image);

// A regular file itself, not a link: a link in the media directory could point at any file of
// the user's, and whatever it names would then be shown, exported or uploaded.
bool isRegularFileNoFollow(const QString& path);
