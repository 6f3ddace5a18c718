#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "l10n/app_localizations.h"
#include "models/flash_card.h"
#include "models/review_log.h"

// What an import did. An immutable value; the empty summary has every count 0.
struct ImportSummary {
    qint64 added = 0;         // stored as new cards
    qint64 skipped = 0;       // not stored
    qint64 updated = 0;       // stored over an existing card
    qint64 copied = 0;        // stored as copies in a copy group
    qint64 logsImported = 0;  // review logs that came with a package
    // What the user should know beyond the counts, one line each: rows refused and why.
    QStringList notes;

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

// One kept row of a cards CSV, as the reader hands it from its worker to the main loop:
// plain values only. Times are milliseconds since the epoch.
struct CsvCardRow {
    std::optional<QString> id;  // card_id, trimmed; none when empty
    QString front;              // never empty
    QString back;
    QString group;                   // the final group name, never empty
    std::optional<QString> groupId;  // group_id, trimmed; none when empty
    qint64 reps = 0;
    double stability = 0;
    double difficulty = 2.5;
    qint64 lapses = 0;
    qint64 state = 0;
    qint64 scheduledDays = 0;
    qint64 nextReview = 0;
    std::optional<qint64> lastReview;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    std::optional<qint64> deletedAt;

    bool operator==(const CsvCardRow&) const = default;
};

// A row of a cards CSV that was read but is not imported, and why.
struct CsvRowRefusal {
    qsizetype line = 0;  // the file's line, from 1, where the row starts
    QString reason;
    QString group;  // the row's final group name
    bool operator==(const CsvRowRefusal&) const = default;
};

// What the cards CSV reader makes of a text: the rows to import and the rows refused.
struct CsvRead {
    QList<CsvCardRow> rows;
    QList<CsvRowRefusal> refused;
};

// What the cards CSV reader is given. `nowMs` is the time of the reading, taken on the
// main loop: defaults that mean "now" use it.
struct CsvParseRequest {
    QString content;
    QString defaultGroup = QStringLiteral("Default");
    std::optional<QString> forceGroup{};
    qint64 nowMs = 0;
};

// Named arguments of TextService::exportToCSV.
struct CsvExportOptions {
    std::optional<QString> fileName{};
    std::function<void(qsizetype done, qsizetype total)> onProgress{};
    std::optional<QString> savePath{};
    // The database file to read the group names and newest logs from instead of the open
    // profile's: another profile's, read through a connection of its own.
    std::optional<QString> databasePath{};
};

// Named arguments of the import operations.
struct ImportOptions {
    OnConflictCheck onConflictCheck{};
    std::function<void(qsizetype done, qsizetype total)> onProgress{};
    // When given and not empty, only rows of these groups (trimmed, any case) are imported.
    std::optional<QStringList> selectedGroups{};
    // The catalogue handed to the conflict callback; English when none.
    std::optional<AppLocalizations> conflictLocalizations{};
};

// What one chunk of rows yields: the cards to store and the chunk's counts.
struct ChunkProcessingResult {
    QList<FlashCard> cards;
    ImportSummary summary;
};

// One note of an Anki text file as the record reader found it, before groups exist.
struct AnkiNote {
    qsizetype line = 0;  // zero-based line where the note starts
    QString deck;        // "Default" when no deck line came before it
    QString front;       // cleaned, never empty
    QString back;        // cleaned
    bool operator==(const AnkiNote&) const = default;
};

// The notes of an Anki text file, the number of lines it has and the zero-based lines at
// which progress is reported (every note line that is a multiple of 100).
struct AnkiNotes {
    QList<AnkiNote> notes;
    qsizetype lines = 0;
    QList<qsizetype> progressLines;
};

// One usable line of a review-log CSV, before the known-card and stored-id checks.
struct LogCsvLine {
    QString id;      // trimmed; empty when the line has none
    QString cardId;  // trimmed, never empty
    qint64 rating = 2;
    qint64 reviewedAt = 0;
    qint64 intervalBefore = 0;
    qint64 intervalAfter = 0;
    qint64 duration = 0;
    bool isNewCard = false;
    qint64 state = 0;

    bool operator==(const LogCsvLine&) const = default;
};

// The rating index (0 again .. 3 easy) of a rating word or digit; 2 for anything else.
qint64 parseRating(const QString& text);

// Card text coming in from outside: duplicate detection, the user's answer to it and how
// the answer is applied on every path (CSV rows, card lists, one card, a move).
class TextService {
public:
    TextService() = delete;

    static inline const QString kDefaultCopySuffix = QStringLiteral("_copy");

    // Trimming removes Unicode white space and the byte-order mark at both ends.
    static QString trimText(const QString& text);
    // Trimmed and lower-cased: the form two fronts are compared in.
    static QString frontKey(const QString& front);
    // The group id, ":" and the front key.
    static QString contentKey(const QString& groupId, const QString& front);
    // The content keys of the live cards of the given groups; the last card read wins.
    static QCoro::Task<ContentKeys> contentKeysOf(QSet<QString> groupIds);

    // The asking steps: replace without duplicates or callback, else the callback's answer
    // (nothing when the user chose nothing). The callback is handed `l10n`, English when none.
    static QCoro::Task<std::optional<ImportConflictResult>> askStrategy(
        qsizetype duplicates, OnConflictCheck onConflictCheck,
        std::optional<AppLocalizations> l10n = std::nullopt);

    // The ids among `ids` that belong to live cards.
    static QCoro::Task<QSet<QString>> checkExistingCards(QStringList ids);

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
    // The positions of the cards whose content key is among `keys`, with the card it names.
    static QCoro::Task<ConflictMap> contentConflictsOf(QList<FlashCard> cards, ContentKeys keys);

    // One card from the add screen; at most one count of the result is 1. `storedIn`, when
    // given, receives the name of the group the card was stored in (a copy group's own name).
    static QCoro::Task<ImportSummary> importSingleCard(
        QString front, QString back, QString groupName, QString groupId, OnConflictCheck onConflictCheck,
        std::shared_ptr<QString> storedIn = nullptr,
        std::optional<AppLocalizations> conflictLocalizations = std::nullopt);

    // Moves the cards into the named group (created when needed); yields how many moved.
    static QCoro::Task<qsizetype> moveCardsWithConflictHandling(QStringList cardIds,
                                                                OnConflictCheck onConflictCheck,
                                                                QString targetGroupName);

    // --- Cards CSV (text_service_csv.cpp).
    // The 21 columns of the cards CSV, in file order.
    static const QStringList& csvColumns();
    // Writes the cards with each card's newest review log; the file's path, nothing for an
    // empty list. Fails with "Failed to export CSV: " and the reason.
    static QCoro::Task<std::optional<QString>> exportToCSV(QList<FlashCard> cards,
                                                           CsvExportOptions options = {});
    // The rows of readCsvContent alone.
    static QList<CsvCardRow> parseCsvContent(const CsvParseRequest& request);
    // The reader on a worker, with now taken from the clock when the request has none.
    static QCoro::Task<QList<CsvCardRow>> parseCsvInBackground(CsvParseRequest request);
    // A first row is the header row when one of its cells, trimmed and lower-cased, is "front".
    static bool detectHeader(const QStringList& cells);
    static QString resolveFinalGroup(const QString& groupCell, const std::optional<QString>& forceGroup,
                                     const QString& defaultGroup);
    static QString normalizeGroupForKey(const QString& name);
    // Splits at commas outside double quotes; quotes are dropped, "" inside quotes is one quote.
    static QStringList parseCSVLine(const QString& line);
    static QString sanitizeFileName(const QString& name);
    // A time cell: ISO-8601 as the export writes it and the forms readers meet; nothing for
    // anything else and for times before 1970 or after 9999.
    static std::optional<qint64> readCsvTime(const QString& cell);
    // A whole number cell: a sign, digits and white space around; nothing when it does not
    // fit 32 bits.
    static std::optional<qint64> readCsvInt(const QString& cell);
    // The export's form: local time with milliseconds and the offset of that instant.
    static QString formatCsvTime(qint64 ms);

    // --- Import pipeline (text_service_import.cpp).
    // Limit on the file an import reads.
    static constexpr qint64 kMaxImportFileBytes = qint64(512) << 20;
    static constexpr qsizetype kImportChunkRows = 500;
    // Reads the file as UTF-8 on a worker and imports it; fails with "Failed to import CSV: "
    // and the reason.
    static QCoro::Task<ImportSummary> importFromPath(QString path, ImportOptions options);
    static QCoro::Task<ImportSummary> importFromContent(QString content, ImportOptions options);
    // The text of a file as UTF-8; throws with the reason when it is missing, too large or
    // not UTF-8. Runs on any thread.
    static QString readUtf8File(const QString& path);

    // --- Anki text (text_service_anki.cpp).
    // Writes the groups in the given order, one deck each; yields the path.
    static QCoro::Task<QString> exportToAnkiTxt(QList<QPair<QString, QList<FlashCard>>> groups, QString path);
    static QString ankiTxtContent(const QList<QPair<QString, QList<FlashCard>>>& groups);
    static QCoro::Task<ImportSummary> importFromAnkiTxt(
        QString content, OnConflictCheck onConflictCheck,
        std::function<void(qsizetype, qsizetype)> onProgress,
        std::optional<AppLocalizations> conflictLocalizations = std::nullopt);
    static bool isAnkiTxtFormat(QStringView text);
    static QString stripAnkiTags(const QString& field);
    static QChar resolveSeparator(const QString& value);
    // The record reader: headers, quoted fields, deck and tag columns, cleaned sides. Runs on
    // any thread and touches nothing shared.
    static AnkiNotes readAnkiNotes(const QString& content);

    // --- Review-log CSV (text_service_logs.cpp).
    // Writes the logs (only those of `cardIds` when given) to quibbet_logs_<stamp>.csv in the
    // application directory; nothing when there is no log to write. `databasePath`: read another
    // profile's database through a connection of its own instead of the open one.
    static QCoro::Task<std::optional<QString>> exportcardsrecordToCSV(
        std::optional<QSet<QString>> cardIds = std::nullopt,
        std::optional<QString> databasePath = std::nullopt);
    // Stores the logs of known cards that are not stored yet; yields how many were stored.
    // Lines of known cards whose values break the log rules (a negative interval or duration,
    // a state outside 0 to 3) are skipped and, with `refused`, counted there.
    static QCoro::Task<qsizetype> importCardsrecordFromContent(QString content, QSet<QString> knownCardIds,
                                                               std::shared_ptr<qsizetype> refused = nullptr);
    // The same from a file, read line by line; a file that is not UTF-8 stores nothing.
    static QCoro::Task<qsizetype> importCardsrecordFromFile(QString path, QSet<QString> knownCardIds,
                                                            std::shared_ptr<qsizetype> refused = nullptr);
    // One line of a review-log file; nothing for a line that is passed over or whose values
    // break the log rules.
    static std::optional<LogCsvLine> readLogLine(const QString& line, qint64 nowMs);

private:
    friend class TextServiceTestAccess;

    // --- Card lists.
    static QCoro::Task<ConflictMap> buildContentConflictMap(QList<FlashCard> cards);
    static QCoro::Task<ImportSummary> resolveAndExecuteConflicts(
        QList<FlashCard> cards, ConflictMap conflicts, OnConflictCheck onConflictCheck = {},
        std::optional<AppLocalizations> conflictLocalizations = std::nullopt);
    static QCoro::Task<ConflictExecutionResult> applyConflictStrategy(QList<FlashCard> cards,
                                                                      ConflictMap conflicts,
                                                                      QString copySuffix,
                                                                      ImportConflictStrategy strategy);

    // --- Cards CSV.
    // The reader; runs on any thread and touches nothing shared. A quoted cell that is never
    // closed fails the whole text with an ArgumentError naming the line it opens on; a row
    // whose values break the card rules (or whose side is over the card text limit) is refused.
    static CsvRead readCsvContent(const CsvParseRequest& request);
    // Writes the text as UTF-8 to the named file in the application directory (replacing it).
    static QCoro::Task<QString> saveToConfigDir(QString fileName, QString content);
    // Local time as year-month-day-hour-minute-second, e.g. 2024-03-05-14-07-09.
    static QString formatTimestamp(qint64 ms);

    // --- Import pipeline.
    static QCoro::Task<ImportSummary> parseContent(QString content, ImportOptions options);
    // The row rules over one chunk; `firstPosition` is the chunk's first row in the filtered
    // row list. `copyGroups` belongs to the run.
    static QCoro::Task<ChunkProcessingResult> handleChunkImportWithStrategy(
        QList<CsvCardRow> chunk, const QHash<QString, QString>& groupMap, ImportConflictResult answer,
        const ConflictMap& duplicateRows, qsizetype firstPosition, const ContentKeys& contentKeys,
        CopyGroups& copyGroups);
};
