#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "l10n/app_localizations.h"
#include "models/flash_card.h"

// What an import did. An immutable value; the empty summary has every count 0.
struct ImportSummary {
    qint64 added = 0;         // stored as new cards
    qint64 skipped = 0;       // not stored
    qint64 updated = 0;       // stored over an existing card
    qint64 copied = 0;        // stored as copies in a copy group
    qint64 logsImported = 0;  // review logs that came with a package

    struct Changes {
        std::optional<qint64> added{};
        std::optional<qint64> skipped{};
        std::optional<qint64> updated{};
        std::optional<qint64> copied{};
        std::optional<qint64> logsImported{};
    };

    ImportSummary operator+(const ImportSummary& other) const;
    ImportSummary copyWith(const Changes& changes) const;
    bool operator==(const ImportSummary&) const = default;
};

// How all duplicates of one operation are treated.
enum class ImportConflictStrategy { skip, replace, copy };

// "ImportConflictStrategy." followed by the value's name.
QString importConflictStrategyText(ImportConflictStrategy strategy);

// The answer of the conflict callback.
struct ImportConflictResult {
    ImportConflictStrategy strategy = ImportConflictStrategy::replace;
    std::optional<QString> copySuffix{};  // "_copy" when absent

    QString suffix() const;
};

// Asked at most once per operation, only with at least one duplicate: the number of
// duplicates and the catalogue to word the question in. Nothing means the user refused.
using OnConflictCheck =
    std::function<QCoro::Task<std::optional<ImportConflictResult>>(qsizetype count, AppLocalizations l10n)>;

// Which count of the summary a row or card raises; none for a row that is passed over.
enum class ImportCount { none, added, skipped, updated, copied };

// A summary with one count raised by one.
ImportSummary countOne(ImportCount count);

// Copy-group name to group id for one run, so that every copy made from one group in one
// run lands in the same new group.
class CopyGroups {
public:
    // The id of the copy group of `groupName`: the name followed by `suffix`, or the first
    // free "<name> 1", "<name> 2", ... when a group of that name already exists.
    QCoro::Task<QString> idFor(QString groupName, QString suffix);
    QString nameOf(const QString& id) const { return m_names.value(id); }

private:
    QHash<QString, QString> m_ids;    // copy-group name -> id
    QHash<QString, QString> m_names;  // id -> the group's stored name
};

// What one cards CSV row gives to the duplicate rules.
struct CsvRowKey {
    QString id;         // trimmed; empty when the row has none
    QString front;      // trimmed
    QString groupName;  // trimmed, as written in the row
    QString groupId;    // the resolved id; empty when the group did not resolve
};

// What the row rules make of one row under the chosen strategy.
struct CsvRowOutcome {
    bool stored = false;
    QString cardId;
    QString groupId;
    ImportCount count = ImportCount::none;
};

// The cards and counts after a strategy was applied to a card list, not yet stored.
struct ConflictExecutionResult {
    QList<FlashCard> cards;
    ImportSummary summary;
};

// Position of a card or row in its list -> id of the live card it duplicates.
using ConflictMap = QHash<qsizetype, QString>;
// Content key -> id of the live card holding it.
using ContentKeys = QHash<QString, QString>;

// Card text coming in from outside: duplicate detection, the user's answer to it and how
// the answer is applied on every path (CSV rows, card lists, one card, a move).
class TextService {
public:
    TextService() = delete;

    static inline const QString kDefaultCopySuffix = QStringLiteral("_copy");

    // The catalogue handed to the conflict callback; English when unset. Kept for the process.
    static inline std::optional<AppLocalizations> currentLocalizations;
    static AppLocalizations conflictLocalizations();

    // Trimming removes Unicode white space and the byte-order mark at both ends.
    static QString trimText(const QString& text);
    // Trimmed and lower-cased: the form two fronts are compared in.
    static QString frontKey(const QString& front);
    // The group id, ":" and the front key.
    static QString contentKey(const QString& groupId, const QString& front);
    // The content keys of the live cards of the given groups; the last card read wins.
    static QCoro::Task<ContentKeys> contentKeysOf(QSet<QString> groupIds);

    // The asking steps: replace without duplicates or callback, else the callback's answer
    // (nothing when the user chose nothing).
    static QCoro::Task<std::optional<ImportConflictResult>> askStrategy(qsizetype duplicates,
                                                                        OnConflictCheck onConflictCheck);

    // The ids among `ids` that belong to live cards.
    static QCoro::Task<QSet<QString>> _checkExistingCards(QStringList ids);

    // --- Cards CSV rows (the import pipeline calls these unchanged).
    // Duplicate rows of a filtered row list: by id when any row carries one, else by group
    // and front against the first live card of the row's group.
    static QCoro::Task<ConflictMap> findDuplicateRows(QList<CsvRowKey> rows);
    // The row table: whether the row at `position` is stored, under which id, in which group,
    // and which count it raises. `copyGroups` belongs to the run and must outlive the call.
    static QCoro::Task<CsvRowOutcome> decideCsvRow(CsvRowKey row, qsizetype position,
                                                   ImportConflictResult answer,
                                                   const ConflictMap& duplicateRows,
                                                   const ContentKeys& contentKeys, CopyGroups& copyGroups);

    // --- Card lists.
    static QCoro::Task<ConflictMap> _buildContentConflictMap(QList<FlashCard> cards);
    static QCoro::Task<ImportSummary> _resolveAndExecuteConflicts(QList<FlashCard> cards,
                                                                  ConflictMap conflicts,
                                                                  OnConflictCheck onConflictCheck = {});
    static QCoro::Task<ConflictExecutionResult> _applyConflictStrategy(QList<FlashCard> cards,
                                                                       ConflictMap conflicts,
                                                                       QString copySuffix,
                                                                       ImportConflictStrategy strategy);

    // One card from the add screen; at most one count of the result is 1.
    static QCoro::Task<ImportSummary> importSingleCard(QString front, QString back, QString groupName,
                                                       QString groupId, OnConflictCheck onConflictCheck);

    // Moves the cards into the named group (created when needed); yields how many moved.
    static QCoro::Task<qsizetype> moveCardsWithConflictHandling(QStringList cardIds,
                                                                OnConflictCheck onConflictCheck,
                                                                QString targetGroupName);
};
