#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

class QSaveFile;

// Files the text formats write.
namespace text_files {

// The path of `fileName` in the application directory, which is created when missing.
QCoro::Task<QString> configDirPath(QString fileName);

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
