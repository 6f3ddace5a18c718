#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstring>
#include <memory>

class QSaveFile;

// Files the text formats write.
namespace text_files {

// White space as TextService::trimText sees it, the byte-order mark included.
inline bool blank(QChar c) { return c.isSpace() || c == QChar(0xFEFF); }

// Trimmed like TextService::trimText, without a copy.
inline QStringView trimmedView(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// Trimmed like TextService::trimText, in place: a large text is not copied.
void trimInPlace(QString& text);

// Every carriage return and line feed pair, then every other carriage return, made a line
// feed, in place: the CSV reader would otherwise copy the whole text to do it.
void normalizeBreaksInPlace(QString& text);

// The path of `fileName` in the application directory, which is created when missing.
QCoro::Task<QString> configDirPath(QString fileName);

// The first byte at which `bytes` stops being UTF-8, counted from `base`; -1 when it is all
// UTF-8. `pending` carries an unfinished sequence from the previous piece.
class Utf8Check {
public:
    // Feeds the next piece; false at the first byte that is not UTF-8 (see firstBad()).
    bool feed(const char* data, qsizetype size) {
        for (qsizetype i = 0; i < size; ++i, ++m_offset) {
            if (m_need == 0) {
                // Runs of ASCII, the bulk of most files, eight bytes at a time.
                qsizetype ascii = 0;
                while (i + ascii + 8 <= size) {
                    quint64 word;
                    std::memcpy(&word, data + i + ascii, 8);
                    if (word & 0x8080808080808080ULL) break;
                    ascii += 8;
                }
                i += ascii;
                m_offset += ascii;
                if (i == size) break;
            }
            const auto b = static_cast<unsigned char>(data[i]);
            if (m_need == 0) {
                m_start = m_offset;
                if (b < 0x80) continue;
                if (b >= 0xC2 && b <= 0xDF) {
                    m_need = 1;
                    m_low = 0x80;
                    m_high = 0xBF;
                } else if (b >= 0xE0 && b <= 0xEF) {
                    m_need = 2;
                    m_low = b == 0xE0 ? 0xA0 : 0x80;
                    m_high = b == 0xED ? 0x9F : 0xBF;
                } else if (b >= 0xF0 && b <= 0xF4) {
                    m_need = 3;
                    m_low = b == 0xF0 ? 0x90 : 0x80;
                    m_high = b == 0xF4 ? 0x8F : 0xBF;
                } else {
                    m_bad = m_offset;
                    return false;
                }
            } else {
                if (b < m_low || b > m_high) {
                    m_bad = m_start;
                    return false;
                }
                m_low = 0x80;
                m_high = 0xBF;
                --m_need;
            }
        }
        return true;
    }
    // At the end of the input: false when a sequence is unfinished.
    bool finish() {
        if (m_need == 0) return true;
        m_bad = m_start;
        return false;
    }
    qint64 firstBad() const { return m_bad; }

private:
    qint64 m_offset = 0;
    qint64 m_start = 0;
    qint64 m_bad = -1;
    int m_need = 0;
    unsigned char m_low = 0x80;
    unsigned char m_high = 0xBF;
};

// A file written in pieces through QSaveFile: nothing at `path` changes until commit(), and
// a file never committed is dropped. Opened by the first write; one thread at a time.
class StreamedFile {
public:
    explicit StreamedFile(QString path);
    ~StreamedFile();
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    void write(const QByteArray& bytes);  // throws FileSystemError
    void commit();                        // throws FileSystemError
    bool opened() const { return m_file != nullptr; }
    const QString& path() const { return m_path; }

private:
    [[noreturn]] void fail();

    QString m_path;
    std::unique_ptr<QSaveFile> m_file;
};

}  // namespace text_files
