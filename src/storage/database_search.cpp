#include <QRegularExpression>
#include <QStringMatcher>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "utils/off_main_thread.h"

namespace {

bool isCjkIdeograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x2E80 && c <= 0x2EFF);
}

bool containsCjk(const QString& text) {
    for (const char32_t c : text.toUcs4()) {
        if (isCjkIdeograph(c)) return true;
    }
    return false;
}

// Whether the unicode61 tokenizer finds a token in the text: it keeps letters, numbers and
// private-use characters and treats everything else as a separator.
bool hasTokenCharacter(const QString& text) {
    for (const char32_t c : text.toUcs4()) {
        switch (QChar::category(c)) {
            case QChar::Letter_Uppercase:
            case QChar::Letter_Lowercase:
            case QChar::Letter_Titlecase:
            case QChar::Letter_Modifier:
            case QChar::Letter_Other:
            case QChar::Number_DecimalDigit:
            case QChar::Number_Letter:
            case QChar::Number_Other:
            case QChar::Other_PrivateUse:
                return true;
            default:
                break;
        }
    }
    return false;
}

// The live cards of the view that match, newest change first, at most `limit`.
QList<FlashCard> substringMatches(const CardSearchView& view, const QString& query, const QString& groupId,
                                  qsizetype limit) {
    const QString needle = query.toLower();
    // One matcher for the whole scan: its skip table is built once, not per card.
    const QStringMatcher matcher(needle);
    const QList<FlashCard>& cards = view.cards();
    QList<qsizetype> hits;
    view.forEachContaining(matcher, [&](qsizetype i) {
        const FlashCard& card = cards.at(i);
        if (card.deletedAt()) return;
        if (!groupId.isEmpty() && card.groupId() != groupId) return;
        hits.append(i);
    });
    const qsizetype n = std::clamp<qsizetype>(limit, 0, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + n, hits.end(), [&cards](qsizetype a, qsizetype b) {
        const qint64 ta = cards.at(a).updatedAt();
        const qint64 tb = cards.at(b).updatedAt();
        return ta != tb ? ta > tb : a < b;
    });
    QList<FlashCard> out;
    out.reserve(n);
    for (qsizetype i = 0; i < n; ++i) out.append(cards.at(hits.at(i)));
    return out;
}

// The search text being built for the cache, shared by every search that waits for it. A
// future rather than an offMainThread task, since many searches await the same one.
struct PendingSearchText {
    quint64 generation = 0;
    QFuture<std::shared_ptr<const CardSearchText>> text;
};
std::optional<PendingSearchText> s_pendingText;

// Scans a copy of the cached cards away from the UI thread, so that neither the scan nor
// building its text can stall the window; the answer is the cards as they were when asked.
QCoro::Task<QList<FlashCard>> searchCache(CardCache& cache, QString query, QString groupId, qsizetype limit) {
    std::optional<CardSearchView> view = cache.searchView();
    if (!view) {
        if (!s_pendingText || s_pendingText->generation != cache.generation()) {
            s_pendingText = PendingSearchText{cache.generation(), QtConcurrent::run([cards = cache.cards()] {
                                                  return CardSearchText::build(cards);
                                              })};
        }
        const PendingSearchText pending = *s_pendingText;
        QList<FlashCard> cards = cache.cards();
        const std::shared_ptr<const CardSearchText> text = co_await pending.text;
        if (s_pendingText && s_pendingText->generation == pending.generation) s_pendingText.reset();
        view = cache.viewOf(std::move(cards), text, pending.generation);
    }
    co_return co_await offMainThread([view = std::move(*view), query = std::move(query), groupId = std::move(groupId),
                                      limit] { return substringMatches(view, query, groupId, limit); });
}

// The card ids of the best `limit` full-text matches, in the order `ORDER BY rank` gives them:
// rank ascending, equal ranks in rowid order. FTS5 answers `ORDER BY rank` by sorting every
// match together with its position lists; only the ranks are needed, and only the best few.
// The index holds live cards only; should any of the best have no live card, nothing.
std::optional<QStringList> bestLiveRanked(SqliteDatabase& db, FtsRowIndex& fts, const QString& expression,
                                          qint64 limit) {
    const std::vector<FtsMatch> best = fts.bestMatches(db, expression, static_cast<size_t>(limit));
    if (best.empty()) return QStringList();
    QVariantList rowids;
    rowids.reserve(static_cast<qsizetype>(best.size()));
    for (const FtsMatch& match : best) rowids.append(match.rowid);
    // The ids straight from the index's content table, with their cards in one statement: a
    // look-up through cards_fts is a statement of its own per row, each a read transaction.
    // `+deleted_at` keeps the planner off the deleted_at indexes.
    QHash<qint64, QString> live;
    live.reserve(rowids.size());
    db.forEach(QStringLiteral("SELECT f.id, f.c0 FROM cards_fts_content f "
                              "JOIN cards c ON c.id = f.c0 AND +c.deleted_at IS NULL WHERE f.id IN (%1)")
                   .arg(SqliteDatabase::placeholders(rowids.size())),
               rowids, [&live](const SqliteStatement& row) { live.insert(row.int64(0), row.text(1)); });
    QStringList ids;
    ids.reserve(rowids.size());
    for (const FtsMatch& match : best) {
        const auto it = live.constFind(match.rowid);
        if (it == live.cend()) return std::nullopt;
        ids.append(*it);
    }
    return ids;
}

}  // namespace

QString DatabaseService::ftsNormalize(const QString& text) {
    return text.toLower().normalized(QString::NormalizationForm_C);
}

// The text as one FTS5 string: inside double quotes nothing is syntax, so no character of
// the user's text can change what the query does.
QString DatabaseService::escapeFtsQuery(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString DatabaseService::buildFtsQuery(const QString& text) {
    // FTS5 ends a string at U+0000 and would then find it unterminated.
    QString query = text;
    query.remove(QChar(0));
    if (query.isEmpty()) return {};
    const QString normalized = ftsNormalize(query);
    QStringList tokens;
    if (!containsCjk(normalized)) {
        // Each word must occur; the last may be the start of a word. The pattern is compiled
        // once per thread: compiling it per search cost the UI thread more than the rest.
        static thread_local const QRegularExpression whitespace(QStringLiteral("\\s+"));
        for (const QString& word : normalized.split(whitespace, Qt::SkipEmptyParts)) {
            if (hasTokenCharacter(word)) tokens.append(escapeFtsQuery(word));
        }
        if (tokens.isEmpty()) return {};
        tokens.last() += QLatin1Char('*');
        return tokens.join(QLatin1Char(' '));
    }
    for (const char32_t c : normalized.toUcs4()) {
        if (c >= 128 && !isCjkIdeograph(c)) continue;
        const QString token = QString::fromUcs4(&c, 1);
        if (hasTokenCharacter(token)) tokens.append(escapeFtsQuery(token) + QLatin1Char('*'));
    }
    return tokens.join(QStringLiteral(" AND "));
}

QCoro::Task<QStringList> DatabaseService::searchCardIds(QString query, qsizetype limit, QString groupId) {
    if (!s_connection) co_return {};
    // No card holds U+0000; both paths search as if it were not typed, as the index must.
    if (query.contains(QChar(0))) {
        query.remove(QChar(0));
        if (query.isEmpty()) co_return {};
    }
    // unicode61 keeps a run of ideographs as one token, so a part of a CJK word is never
    // found through the index; such queries search the cached text instead, as do all while
    // the index of an upgraded profile is still being filled.
    if (!s_ftsAvailable || FtsBackfill::isPending() || containsCjk(ftsNormalize(query))) {
        const quint64 profile = generation();
        const QList<FlashCard> found = co_await searchCache(mutableCards(), query, groupId, limit);
        if (generation() != profile) co_return {};
        QStringList ids;
        for (const FlashCard& card : found) ids.append(card.id());
        co_return ids;
    }
    const QString expression = buildFtsQuery(query);
    if (expression.isEmpty()) co_return {};
    QString sql = QStringLiteral(
        "SELECT card_id FROM cards_fts\n"
        "INNER JOIN cards c ON c.id = card_id AND c.deleted_at IS NULL\n"
        "WHERE cards_fts MATCH ?");
    QVariantList params{expression};
    if (!groupId.isEmpty()) {
        sql += QStringLiteral(" AND c.group_id = ?");
        params.append(groupId);
    }
    sql += QStringLiteral(" ORDER BY cards_fts.rank LIMIT ? OFFSET ?");
    params.append(qint64(limit));
    params.append(qint64(0));
    // A short prefix matches much of the collection, and joining every match with its card
    // before ranking costs more than the ranking. The best `limit` matches are ranked first and
    // joined afterwards; should any of them have no live card, the whole statement answers.
    const bool rankFirst = groupId.isEmpty() && limit > 0 && limit <= 500;
    const qint64 wanted = limit;
    co_return co_await runWithFts([sql, params, expression, rankFirst, wanted](SqliteDatabase& db, FtsRowIndex& fts) {
        if (rankFirst) {
            if (std::optional<QStringList> ranked = bestLiveRanked(db, fts, expression, wanted)) return *ranked;
        }
        QStringList ids;
        db.forEach(sql, params, [&ids](const SqliteStatement& row) { ids.append(row.text(0)); });
        return ids;
    });
}

QCoro::Task<QList<FlashCard>> DatabaseService::searchCards(QString query, QString group, qsizetype limit) {
    if (!s_groupCacheLoaded) co_return {};
    if (query.contains(QChar(0))) {
        query.remove(QChar(0));
        if (query.isEmpty()) co_return {};
    }
    const QString groupId = group.isEmpty() ? QString() : s_groupNameToUuid.value(group, group);
    const quint64 profile = generation();
    QList<FlashCard> found = co_await searchCache(mutableCards(), std::move(query), groupId, limit);
    // The cards of a profile closed meanwhile are not the open profile's.
    if (generation() != profile) co_return {};
    co_return found;
}
