#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "exchange/text_service.h"

// A cards CSV read in two steps: one scan finds the refused rows, the groups named and where
// the kept rows start; the kept rows are then read again a chunk at a time, so the rows of a
// large file are never all held at once. Copies share the text; any thread may read chunks.
class CsvRowStream {
public:
    struct Naming {
        QString name;                    // trimmed
        std::optional<QString> groupId;  // of the first kept row naming the group
    };
    // Scans `text` (already trimmed, line breaks as line feeds) read at `nowMs`. `keep` says
    // whether a row of the named final group is imported; the others are passed over.
    // Throws ArgumentError for a quote never closed, as the reader does.
    static CsvRowStream scan(QString text, qint64 nowMs, std::function<bool(const QString&)> keep);

    // Rows that became cards by the reader's rules, before and after `keep`.
    qsizetype readRows() const;
    qsizetype rowCount() const;
    // Refused rows of every group, in file order.
    const QList<CsvRowRefusal>& refused() const;
    // The groups of the kept rows in the order they first appear.
    const QList<Naming>& namings() const;
    // Whether any kept row carries a card id.
    bool anyId() const;
    // Kept rows from `first`, at most `count`, in file order. Throws StateError for rows
    // let go of.
    QList<CsvCardRow> rows(qsizetype first, qsizetype count) const;
    // Lets go of the text of the chunks wholly before kept row `before`: their rows are read
    // for the last time. Shared by every copy.
    void release(qsizetype before) const;

    struct Data;

private:
    std::shared_ptr<const Data> m_data;
};

// Duplicate rows among the kept rows of a stream, as TextService::findDuplicateRows finds them
// in a list, the rows read a chunk at a time on workers; `groupMap` gives the resolved id of
// each group name.
QCoro::Task<ConflictMap> findDuplicateStreamRows(CsvRowStream stream, QHash<QString, QString> groupMap);
