/*
 * Finds which incoming cards match cards already stored, asks once what to do about them and
 * writes the result. A card list becomes a ConflictMap, from a position in the list to the id of
 * the stored card; askStrategy gets the answer, applyConflictStrategy works it into the list and
 * writeInParts stores it. CSV rows get such a map from findDuplicateRows or
 * findDuplicateStreamRows, and decideCsvRow consults it row by row. As the maps are keyed by
 * position, a list must not be reordered or filtered between building its map and using it. Long
 * walks go to a worker or are cut into slices, so the main loop keeps running and other work can
 * come between the steps.
 */
#include "exchange/text_service.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "exchange/csv_row_stream.h"
#include "storage/database_service.h"
#include "utils/clock.h"
#include "utils/off_main_thread.h"


namespace {

// Cards walked on the main loop between two yields; lists at least this long are also keyed
// on a worker, shorter ones are not worth the hop.
constexpr qsizetype kCardsPerSlice = 2000;

// Runs `job` on a worker when `large`, else here and now.
template <typename F>
auto onWorkerIf(bool large, F job) -> QCoro::Task<std::invoke_result_t<F>> {
    // The job moves to the worker with its captures, so it should own what it uses; the jobs in
    // this code capture by value.
    if (large) co_return co_await offMainThread(std::move(job));
    co_return job();
}

// A long list is stored this many cards to a transaction, the whole written to the disk at
// the end. One transaction for a whole large file holds more pages than the page cache, and
// adding as many full-text rows as the index holds rewrites the whole index at its commit.
constexpr qsizetype kCardsPerWrite = 20'000;

// Up to 20,000 cards go out in one call. A list of 45,000 is cut into parts of 20,000, 20,000 and
// 5,000, and only the third waits for the disk.
QCoro::Task<void> writeInParts(QList<FlashCard> cards, ConflictAlgorithm rule) {
    if (cards.size() <= kCardsPerWrite) {
        co_await DatabaseService::addCardsBulk(std::move(cards), rule);
        co_return;
    }
    // Read before the list is moved into the worker's job, which leaves `cards` without its
    // contents.
    const qsizetype total = cards.size();
    // Cut on a worker, where the whole list is also let go of.
    QList<QList<FlashCard>> parts = co_await offMainThread([cards = std::move(cards)]() mutable {
        QList<QList<FlashCard>> out;
        for (qsizetype from = 0; from < cards.size(); from += kCardsPerWrite)
            out.append(cards.mid(from, kCardsPerWrite));
        cards = {};
        return out;
    });
    // Each part is prepared while the one before it is written. A host that failed once is
    // not waited for again in later parts.
    DatabaseService::BulkWriteRun run(std::make_shared<FailedImageHosts>(), total);
    // A handler cannot co_await, so the exception is kept here and handed to finish() after the
    // try block.
    std::exception_ptr failure;
    try {
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            // exchange() leaves an empty list behind, so `parts` does not hold on to cards already
            // handed over.
            co_await run.add(std::exchange(parts[i], {}), rule,
                             last ? BulkDurability::waitForDisk : BulkDurability::later);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Awaited also after a failure: the writes queued must not outlive the import.
    co_await run.finish(failure);
}

}  // namespace

// ---- Summary and answer ----

ImportSummary ImportSummary::operator+(const ImportSummary& other) const {
    // The values are matched to the fields by position, here and in copyWith: a field added to
    // ImportSummary or moved within it needs the same change in both.
    return {added + other.added,   skipped + other.skipped,           updated + other.updated,
            copied + other.copied, logsImported + other.logsImported, notes + other.notes};
}

// A change that is absent keeps the present count, while a change of 0 sets it to 0. The notes are
// carried over and cannot be changed this way.
ImportSummary ImportSummary::copyWith(const Changes& changes) const {
    return {changes.added.value_or(added),
            changes.skipped.value_or(skipped),
            changes.updated.value_or(updated),
            changes.copied.value_or(copied),
            changes.logsImported.value_or(logsImported),
            notes};
}

QString importConflictStrategyText(ImportConflictStrategy strategy) {
    switch (strategy) {
        case ImportConflictStrategy::skip:
            return QStringLiteral("ImportConflictStrategy.skip");
        case ImportConflictStrategy::replace:
            return QStringLiteral("ImportConflictStrategy.replace");
        case ImportConflictStrategy::copy:
            return QStringLiteral("ImportConflictStrategy.copy");
    }
    return {};
}

// Only an absent suffix falls back to the default; an empty one counts as given.
QString ImportConflictResult::suffix() const { return copySuffix.value_or(TextService::kDefaultCopySuffix); }

ImportSummary countOne(ImportCount count) {
    switch (count) {
        case ImportCount::none:
            return {};
        case ImportCount::added:
            return {.added = 1};
        case ImportCount::skipped:
            return {.skipped = 1};
        case ImportCount::updated:
            return {.updated = 1};
        case ImportCount::copied:
            return {.copied = 1};
    }
    return {};
}

// ---- Copy groups ----

QCoro::Task<QString> CopyGroups::idFor(QString groupName, QString suffix) {
    const QString name = groupName + suffix;
    // Keyed by the full name with its suffix, so copies from one group share one copy group and
    // the database is asked only for names not met before.
    if (const auto known = m_ids.constFind(name); known != m_ids.constEnd()) co_return *known;
    const QString id = co_await DatabaseService::getOrCreateUniqueGroupByName(name);
    m_ids.insert(name, id);
    // Read back by id instead of reusing `name`: should the two differ, the cards carry the name
    // the group is stored under.
    m_names.insert(id, DatabaseService::getGroupNameByUuid(id));
    co_return id;
}

// ---- Text rules ----

QString TextService::trimText(const QString& text) {
    // The byte order mark U+FEFF is not a space to QChar::isSpace, yet text from files can begin
    // with it; left in place it would make two equal fronts differ.
    const auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text.at(begin))) ++begin;
    while (end > begin && blank(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

// Defines when two fronts are the same: " Haus" and "haus" share a key, while spaces inside the
// text still count. Each front comparison in this code goes through here, so a change shifts what
// counts as a duplicate everywhere.
QString TextService::frontKey(const QString& front) { return trimText(front).toLower(); }

// The group id comes first, so the same front in two groups gives two keys. For group g1 and front
// "Haus " the key is "g1:haus".
QString TextService::contentKey(const QString& groupId, const QString& front) {
    return groupId + QLatin1Char(':') + frontKey(front);
}

QCoro::Task<ContentKeys> TextService::contentKeysOf(QSet<QString> groupIds) {
    if (groupIds.isEmpty()) co_return ContentKeys{};
    // A large collection is keyed on a worker over the shared list: walking and lower-casing
    // every card would stall the window.
    QList<FlashCard> cards = co_await DatabaseService::getAllCards();
    const bool large = cards.size() >= kCardsPerSlice;
    co_return co_await onWorkerIf(large, [cards = std::move(cards), groupIds]() mutable {
        // Taken out of the closure into a local, so the job's hold on the list ends when the job
        // returns, on the thread that walked it.
        const QList<FlashCard> walked = std::exchange(cards, {});
        ContentKeys keys;
        for (const FlashCard& card : walked) {
            if (groupIds.contains(card.groupId()))
                keys.insert(contentKey(card.groupId(), card.front()), card.id());
        }
        return keys;
    });
}

// Three outcomes: replace without asking, the callback's answer, or nothing when the callback
// gives none. Callers must treat nothing as a refusal and write no card.
QCoro::Task<std::optional<ImportConflictResult>> TextService::askStrategy(
    qsizetype duplicates, OnConflictCheck onConflictCheck, std::optional<AppLocalizations> l10n) {
    // With zero duplicates the answer is still replace, and resolveAndExecuteConflicts derives its
    // write rule from it, so a list without conflicts is written with the replace rule too.
    if (duplicates <= 0 || !onConflictCheck) co_return ImportConflictResult{ImportConflictStrategy::replace};
    if (!l10n) l10n = AppLocalizations::delegate.load(AppLocale(QStringLiteral("en")));
    co_return co_await onConflictCheck(duplicates, std::move(*l10n));
}

QCoro::Task<QSet<QString>> TextService::checkExistingCards(QStringList ids) {
    // Each id is bound once. The list is this coroutine's own copy, so the caller's positions are
    // not disturbed.
    ids.removeDuplicates();
    if (ids.isEmpty()) co_return {};
    // Placeholders only, and never more of them per statement than the connection allows.
    co_return co_await DatabaseService::run([ids](SqliteDatabase& db) {
        QSet<QString> live;
        const qsizetype chunk = db.idsPerStatement(0);
        // Steps by the number of ids one statement takes: with a limit of 900, 2,000 ids need
        // three statements of 900, 900 and 200. The loop counts on a limit above zero.
        for (qsizetype from = 0; from < ids.size(); from += chunk) {
            const QStringList part = ids.mid(from, chunk);
            // Looked up by id: `+` keeps the planner from walking every live card instead.
            db.forEach(QStringLiteral("SELECT id FROM cards WHERE id IN (%1) AND +deleted_at IS NULL")
                           .arg(SqliteDatabase::placeholders(part.size())),
                       QVariantList(part.begin(), part.end()),
                       [&live](const SqliteStatement& row) { live.insert(row.text(0)); });
        }
        return live;
    });
}

// ---- Cards CSV rows ----

namespace {

// Walks rows: calls the visitor with each row's position and key, in order. Runs on a worker
// for a large file, and may be run more than once.
using RowVisitor = std::function<void(qsizetype, const CsvRowKey&)>;
using RowWalk = std::function<void(const RowVisitor&)>;

// A row can be matched by front only when its group already has an id; a group name without one
// leaves groupId empty, and the row then counts as new.
bool comparable(const CsvRowKey& row) {
    return !row.front.isEmpty() && !row.groupName.isEmpty() && !row.groupId.isEmpty();
}

// Duplicates by id when `byId`, else by front against the first live card of each of
// `groupIds` (the groups of the comparable rows, or more).
QCoro::Task<ConflictMap> duplicatesOf(RowWalk walk, bool byId, QSet<QString> groupIds, bool large) {
    if (byId) {
        struct Ids {
            QList<qsizetype> at;
            QStringList ids;
        };
        const Ids found = co_await onWorkerIf(large, [walk] {
            Ids out;
            walk([&out](qsizetype at, const CsvRowKey& row) {
                // Once a file is compared by id, a row without one is left out here and never
                // reported, even if its front matches a live card.
                if (row.id.isEmpty()) return;
                out.at.append(at);
                out.ids.append(row.id);
            });
            return out;
        });
        const QSet<QString> live = co_await TextService::checkExistingCards(found.ids);
        ConflictMap duplicates;
        // `at` and `ids` run in parallel. An id that occurs in two rows is looked up once but
        // reported for both positions.
        for (qsizetype k = 0; k < found.ids.size(); ++k) {
            if (live.contains(found.ids.at(k))) duplicates.insert(found.at.at(k), found.ids.at(k));
        }
        co_return duplicates;
    }
    // The live cards are taken here (the cache's list, shared) and walked once for all the
    // rows' groups on a worker: looking each group up in every card took minutes for a file
    // of thousands of groups.
    QList<FlashCard> cards;
    // Without groups no card is fetched; firstByFront then stays empty and the job returns before
    // reading a row.
    if (!groupIds.isEmpty()) cards = co_await DatabaseService::getAllCards();
    // A short file against a large collection goes to the worker too, as the cards are the longer
    // walk.
    large = large || cards.size() >= kCardsPerSlice;
    co_return co_await onWorkerIf(large, [walk, cards = std::move(cards),
                                          groupIds = std::move(groupIds)]() mutable {
        ConflictMap found;
        // Per group: front key -> the first live card of the group holding it.
        QHash<QString, QHash<QString, QString>> firstByFront;
        for (const FlashCard& card : std::as_const(cards)) {
            if (!groupIds.contains(card.groupId())) continue;
            QHash<QString, QString>& fronts = firstByFront[card.groupId()];
            const QString key = TextService::frontKey(card.front());
            // insert() would replace the earlier card, so the check is what keeps the first one.
            if (!fronts.contains(key)) fronts.insert(key, card.id());
        }
        cards = {};
        // Nothing to match: the rows are not read again.
        if (firstByFront.isEmpty()) return found;
        walk([&](qsizetype at, const CsvRowKey& row) {
            if (!comparable(row)) return;
            const auto group = firstByFront.constFind(row.groupId);
            if (group == firstByFront.constEnd()) return;
            if (const auto hit = group->constFind(TextService::frontKey(row.front)); hit != group->constEnd())
                found.insert(at, *hit);
        });
        return found;
    });
}

}  // namespace

// One row with an id switches the whole file to comparing by id. With the ids "", "x" and "" only
// the second row is looked up, and the other two are not compared by front.
QCoro::Task<ConflictMap> TextService::findDuplicateRows(QList<CsvRowKey> rows) {
    const bool byId =
        std::any_of(rows.cbegin(), rows.cend(), [](const CsvRowKey& row) { return !row.id.isEmpty(); });
    QSet<QString> groupIds;
    if (!byId) {
        for (const CsvRowKey& row : std::as_const(rows)) {
            if (comparable(row)) groupIds.insert(row.groupId);
        }
    }
    const bool large = rows.size() >= kCardsPerSlice;
    co_return co_await duplicatesOf(
        [rows = std::move(rows)](const RowVisitor& visit) {
            for (qsizetype i = 0; i < rows.size(); ++i) visit(i, rows.at(i));
        },
        byId, std::move(groupIds), large);
}

QCoro::Task<ConflictMap> findDuplicateStreamRows(CsvRowStream stream, QHash<QString, QString> groupMap) {
    QSet<QString> groupIds;
    // Iterating a QHash yields its values, here the group ids. A name mapped to an empty id has no
    // group yet and adds nothing.
    for (const QString& id : std::as_const(groupMap)) {
        if (!id.isEmpty()) groupIds.insert(id);
    }
    const bool large = stream.rowCount() >= kCardsPerSlice;
    const bool byId = stream.anyId();
    co_return co_await duplicatesOf(
        [stream = std::move(stream), groupMap = std::move(groupMap)](const RowVisitor& visit) {
            constexpr qsizetype chunk = TextService::kImportChunkRows;
            for (qsizetype from = 0; from < stream.rowCount(); from += chunk) {
                const QList<CsvCardRow> rows = stream.rows(from, chunk);
                for (qsizetype i = 0; i < rows.size(); ++i) {
                    const CsvCardRow& row = rows.at(i);
                    const QString name = TextService::trimText(row.group);
                    // from + i is the row's position in the whole file, not in its chunk, and is
                    // the key of the resulting map. A name missing from the map gives an empty
                    // group id, which comparable() turns away.
                    visit(from + i, {row.id.value_or(QString()), TextService::trimText(row.front), name,
                                     groupMap.value(name)});
                }
            }
        },
        byId, std::move(groupIds), large);
}

// Weighs two separate findings: the row's position in duplicateRows, and its group and front in
// contentKeys. The maps and `copyGroups` are held by reference and the copy branch suspends, so
// the caller must keep them alive until the task has ended.
QCoro::Task<CsvRowOutcome> TextService::decideCsvRow(CsvRowKey row, qsizetype position,
                                                     ImportConflictResult answer,
                                                     const ConflictMap& duplicateRows,
                                                     const ContentKeys& contentKeys, CopyGroups& copyGroups) {
    if (row.groupId.isEmpty() || row.front.isEmpty()) co_return CsvRowOutcome{};
    const auto duplicate = duplicateRows.constFind(position);
    const bool isDuplicate = duplicate != duplicateRows.constEnd();
    const auto match = contentKeys.constFind(contentKey(row.groupId, row.front));
    const bool isMatch = match != contentKeys.constEnd();
    // A row keeps the id its file gives it, so a later import of the same file can be matched by
    // id.
    const auto ownOrNewId = [&row] { return row.id.isEmpty() ? FlashCard::generateId() : row.id; };
    switch (answer.strategy) {
        case ImportConflictStrategy::skip:
            if (isDuplicate || isMatch) co_return CsvRowOutcome{false, {}, {}, ImportCount::skipped};
            co_return CsvRowOutcome{true, ownOrNewId(), row.groupId, ImportCount::added};
        case ImportConflictStrategy::replace:
            // A row's own id decides first. A row without one falls through to the content match,
            // so where both findings name a card, the id from contentKeys is the one overwritten.
            if (isDuplicate && !row.id.isEmpty())
                co_return CsvRowOutcome{true, *duplicate, row.groupId, ImportCount::updated};
            if (isMatch) co_return CsvRowOutcome{true, *match, row.groupId, ImportCount::updated};
            co_return CsvRowOutcome{true, ownOrNewId(), row.groupId, ImportCount::added};
        case ImportConflictStrategy::copy:
            // Only a duplicate goes to a copy group; a row that merely matches by content is added
            // to its own group. Both get a new id even when the row brought one, so no stored card
            // is overwritten.
            if (isDuplicate) {
                const QString copyGroup = co_await copyGroups.idFor(row.groupName, answer.suffix());
                co_return CsvRowOutcome{true, FlashCard::generateId(), copyGroup, ImportCount::copied};
            }
            co_return CsvRowOutcome{true, FlashCard::generateId(), row.groupId, ImportCount::added};
    }
    co_return CsvRowOutcome{};
}

// ---- Card lists ----

QCoro::Task<ConflictMap> TextService::buildContentConflictMap(QList<FlashCard> cards) {
    // Only the groups these cards belong to are keyed, which keeps the key table small in a large
    // collection.
    QSet<QString> groupIds;
    for (const FlashCard& card : std::as_const(cards)) groupIds.insert(card.groupId());
    ContentKeys keys = co_await contentKeysOf(groupIds);
    co_return co_await contentConflictsOf(std::move(cards), std::move(keys));
}

QCoro::Task<ConflictMap> TextService::contentConflictsOf(QList<FlashCard> cards, ContentKeys keys) {
    if (keys.isEmpty()) co_return ConflictMap{};
    const bool large = cards.size() >= kCardsPerSlice;
    co_return co_await onWorkerIf(large, [cards = std::move(cards), keys = std::move(keys)] {
        // Each card is held against the given keys, not against the rest of the list: two equal
        // new cards do not conflict with each other. If both match one stored card, both positions
        // map to its id.
        ConflictMap conflicts;
        for (qsizetype i = 0; i < cards.size(); ++i) {
            const FlashCard& card = cards.at(i);
            if (const auto hit = keys.constFind(contentKey(card.groupId(), card.front()));
                hit != keys.constEnd())
                conflicts.insert(i, *hit);
        }
        return conflicts;
    });
}

QCoro::Task<ImportSummary> TextService::resolveAndExecuteConflicts(
    QList<FlashCard> cards, ConflictMap conflicts, OnConflictCheck onConflictCheck,
    std::optional<AppLocalizations> conflictLocalizations) {
    const auto answer =
        co_await askStrategy(conflicts.size(), std::move(onConflictCheck), std::move(conflictLocalizations));
    // A refusal drops the whole list, including cards without a conflict, and counts them all as
    // skipped.
    if (!answer) co_return ImportSummary{.skipped = cards.size()};
    ConflictExecutionResult result = co_await applyConflictStrategy(std::move(cards), std::move(conflicts),
                                                                     answer->suffix(), answer->strategy);
    if (!result.cards.isEmpty()) {
        const ConflictAlgorithm rule = answer->strategy == ImportConflictStrategy::replace
                                           ? ConflictAlgorithm::replace
                                           : ConflictAlgorithm::ignore;
        // A long list is walked on a worker.
        const QStringList groupNames =
            co_await onWorkerIf(result.cards.size() >= kCardsPerSlice, [cards = result.cards] {
                QStringList names;
                QSet<QString> seen;
                for (const FlashCard& card : cards) {
                    if (seen.contains(card.group())) continue;
                    seen.insert(card.group());
                    names.append(card.group());
                }
                return names;
            });
        co_await writeInParts(std::move(result.cards), rule);
        for (const QString& name : std::as_const(groupNames))
            co_await DatabaseService::getOrCreateGroup(name);
    }
    co_return result.summary;
}

// Builds the list to write and its counts. For three cards with a conflict at position 1, skip
// leaves two cards (2 added, 1 skipped), copy gives three (2 added, 1 copied) and replace gives
// three (2 added, 1 updated).
QCoro::Task<ConflictExecutionResult> TextService::applyConflictStrategy(QList<FlashCard> cards,
                                                                         ConflictMap conflicts,
                                                                         QString copySuffix,
                                                                         ImportConflictStrategy strategy) {
    ConflictExecutionResult result;
    // Without duplicates every card is added as it is: the list is handed on, not walked.
    if (conflicts.isEmpty()) {
        result.summary.added = cards.size();
        result.cards = std::move(cards);
        co_return result;
    }
    result.cards.reserve(cards.size());
    CopyGroups copyGroups;
    for (qsizetype i = 0; i < cards.size(); ++i) {
        // A long list is walked in slices, so the window keeps drawing.
        if (i > 0 && i % kCardsPerSlice == 0) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        const FlashCard& card = cards.at(i);
        const auto duplicate = conflicts.constFind(i);
        if (duplicate == conflicts.constEnd()) {
            result.cards.append(card);
            ++result.summary.added;
            continue;
        }
        switch (strategy) {
            case ImportConflictStrategy::skip:
                ++result.summary.skipped;
                break;
            case ImportConflictStrategy::copy: {
                // The name is looked up by the card's group id and not taken from the card's own
                // group text, which may differ.
                const QString groupName = DatabaseService::getGroupNameByUuid(card.groupId());
                const QString groupId = co_await copyGroups.idFor(groupName, copySuffix);
                // nameOf() is asked only after idFor() has recorded the group, so id and name
                // belong together.
                result.cards.append(card.copyWith({.id = FlashCard::generateId(),
                                                   .groupId = groupId,
                                                   .group = copyGroups.nameOf(groupId)}));
                ++result.summary.copied;
                break;
            }
            case ImportConflictStrategy::replace:
                // The incoming content takes over the stored card's id, which makes the write land
                // on that card, and is marked as not synced.
                result.cards.append(card.copyWith({.id = *duplicate, .synced = false}));
                ++result.summary.updated;
                break;
        }
    }
    co_return result;
}

// ---- One card, a move ----

QCoro::Task<ImportSummary> TextService::importSingleCard(
    QString front, QString back, QString groupName, QString groupId, OnConflictCheck onConflictCheck,
    std::shared_ptr<QString> storedIn, std::optional<AppLocalizations> conflictLocalizations) {
    const FlashCard card({.id = FlashCard::generateId(),
                          .front = front,
                          .back = back,
                          .groupId = groupId,
                          .group = groupName});
    // The list holds a single card, so a conflict sits at position 0, which the replace branch
    // reads below.
    const ConflictMap conflicts = co_await buildContentConflictMap({card});
    if (conflicts.isEmpty()) {
        co_await DatabaseService::addCard(card);
        co_return ImportSummary{.added = 1};
    }
    const auto answer = co_await askStrategy(1, std::move(onConflictCheck), std::move(conflictLocalizations));
    // A refusal gives an empty summary here, whereas resolveAndExecuteConflicts counts refused
    // cards as skipped.
    if (!answer) co_return ImportSummary{};
    switch (answer->strategy) {
        case ImportConflictStrategy::skip:
            co_return ImportSummary{.skipped = 1};
        case ImportConflictStrategy::copy: {
            CopyGroups copyGroups;
            const QString copyGroup = co_await copyGroups.idFor(groupName, answer->suffix());
            co_await DatabaseService::addCard(card.copyWith({.id = FlashCard::generateId(),
                                                             .groupId = copyGroup,
                                                             .group = copyGroups.nameOf(copyGroup)}));
            // Written only when a copy was stored; for the other outcomes the caller's text stays
            // as it was.
            if (storedIn) *storedIn = copyGroups.nameOf(copyGroup);
            co_return ImportSummary{.copied = 1};
        }
        case ImportConflictStrategy::replace:
            // A new card's scheduling over the existing card's id; its review logs stay.
            co_await DatabaseService::addCard(card.copyWith({.id = conflicts.value(0), .synced = false}));
            co_return ImportSummary{.updated = 1};
    }
    co_return ImportSummary{};
}

// Moves the cards after matching their fronts with those in the target group. Moving A "Haus" and
// B "haus" to a group that holds C "HAUS" gives two duplicates and one twin: the question says 2,
// and replace deletes C once A and B have moved.
QCoro::Task<qsizetype> TextService::moveCardsWithConflictHandling(QStringList cardIds,
                                                                  OnConflictCheck onConflictCheck,
                                                                  QString targetGroupName) {
    if (cardIds.isEmpty()) co_return 0;
    // Runs before the question, so a group created here remains even when the answer is a refusal.
    const QString targetId = co_await DatabaseService::getOrCreateGroup(targetGroupName);
    const qint64 timeMs = Clock::nowMs();
    // Ids and fronts are taken here (shared, not copied); keying them, many thousands when a
    // large selection moves, runs on a worker.
    using Front = std::pair<QString, QString>;
    QList<Front> targetFronts;
    DatabaseService::forEachCardInGroup(targetId, [&targetFronts](const FlashCard& card) {
        targetFronts.append({card.id(), card.front()});
    });
    QHash<QString, QString> cachedFronts;
    for (const FlashCard& card : DatabaseService::getCachedCards(cardIds))
        cachedFronts.insert(card.id(), card.front());
    QList<Front> movedFronts;
    movedFronts.reserve(cardIds.size());
    for (const QString& id : std::as_const(cardIds)) {
        if (const auto it = cachedFronts.constFind(id); it != cachedFronts.constEnd()) {
            // The cache is tried first and the database asked just for ids it lacks. An id found
            // in neither is not compared, but stays in cardIds and is still passed to the move.
            movedFronts.append({id, *it});
        } else if (const auto card = co_await DatabaseService::getCard(id)) {
            movedFronts.append({id, card->front()});
        }
    }
    cachedFronts = {};
    struct Twins {
        QSet<QString> duplicates;
        QStringList twins;  // the target's cards they meet, first met first
    };
    const bool large = targetFronts.size() + movedFronts.size() >= kCardsPerSlice;
    const Twins found = co_await onWorkerIf(
        large, [cardIds, targetFronts = std::move(targetFronts), movedFronts = std::move(movedFronts)] {
            // A card being moved is never its own twin, nor another moved card's.
            const QSet<QString> moving(cardIds.cbegin(), cardIds.cend());
            QHash<QString, QString> twinByFront;
            for (const Front& card : targetFronts) {
                // If several cards of the target share a front, the last one walked is the twin,
                // and replace removes that one alone.
                if (!moving.contains(card.first)) twinByFront.insert(frontKey(card.second), card.first);
            }
            Twins out;
            QSet<QString> twinSet;
            for (const Front& card : movedFronts) {
                const auto twin = twinByFront.constFind(frontKey(card.second));
                if (twin == twinByFront.constEnd()) continue;
                out.duplicates.insert(card.first);
                // Several moved cards can meet the same twin: each is a duplicate, but the twin is
                // listed once and so deleted once.
                if (!twinSet.contains(*twin)) {
                    twinSet.insert(*twin);
                    out.twins.append(*twin);
                }
            }
            return out;
        });
    const QSet<QString>& duplicates = found.duplicates;
    const QStringList& twins = found.twins;
    QStringList toDelete;
    if (!duplicates.isEmpty()) {
        const auto answer = co_await askStrategy(duplicates.size(), std::move(onConflictCheck));
        if (!answer) co_return 0;
        // Copy has no branch: nothing is removed from either list, so the cards move in beside
        // their twins.
        if (answer->strategy == ImportConflictStrategy::skip) {
            cardIds.removeIf([&duplicates](const QString& id) { return duplicates.contains(id); });
        } else if (answer->strategy == ImportConflictStrategy::replace) {
            toDelete = twins;
        }
    }
    // Reached with an empty list when each card was a duplicate and the answer was skip.
    if (cardIds.isEmpty()) co_return 0;
    const qsizetype moved = co_await DatabaseService::moveCardsToGroupImpl(cardIds, targetId, timeMs);
    // Only once the move has been stored, so that a failed move loses no card.
    if (!toDelete.isEmpty()) co_await DatabaseService::deleteCards(toDelete);
    // The count the move reported; deleted twins are not part of it.
    co_return moved;
}
