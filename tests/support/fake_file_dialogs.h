#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "widgets/file_dialogs.h"

// Stands in for the file dialogs while it lives: each call takes the oldest queued answer
// (a path, or nothing for a cancel) and cancels when none is queued. Every call is recorded.
class FakeFileDialogs : public FileDialogs {
public:
    struct Call {
        bool save = false;
        QString title;
        QString suggestedName;  // save dialogs only
        bool directory = false;
        QString startDirectory;  // directory dialogs only
        QList<FileFilter> filters;
    };

    FakeFileDialogs() { FileDialogs::setInstanceForTesting(this); }
    ~FakeFileDialogs() override { FileDialogs::setInstanceForTesting(nullptr); }
    FakeFileDialogs(const FakeFileDialogs&) = delete;
    FakeFileDialogs& operator=(const FakeFileDialogs&) = delete;

    void answer(const QString& path) { m_answers.append(path); }
    void cancel() { m_answers.append(std::nullopt); }

    const QList<Call>& calls() const { return m_calls; }
    // Runs at every call, while the dialog would be open.
    std::function<void()> onCall;

    QCoro::Task<std::optional<QString>> openFile(QString title, QList<FileFilter> filters) override {
        record({.save = false, .title = title, .filters = filters});
        if (onCall) onCall();
        co_return next();
    }

    QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName,
                                                 QList<FileFilter> filters) override {
        record({.save = true, .title = title, .suggestedName = suggestedName, .filters = filters});
        if (onCall) onCall();
        co_return next();
    }

    QCoro::Task<std::optional<QString>> chooseDirectory(QString title, QString startDirectory) override {
        record({.title = title, .directory = true, .startDirectory = startDirectory});
        if (onCall) onCall();
        co_return next();
    }

private:
    void record(const Call& call) { m_calls.append(call); }
    std::optional<QString> next() { return m_answers.isEmpty() ? std::nullopt : m_answers.takeFirst(); }

    QList<std::optional<QString>> m_answers;
    QList<Call> m_calls;
};
