/*
 * Keeps cards and review logs in memory as lists, with look-up data derived on first need: an
 * id-to-position hash for both, and for cards also lower-cased sides and one joined search text. A
 * ready flag guards each derived part, and the ensure methods build it when the flag is off. Edits
 * patch the index and the lowered sides in place once these exist, but only mark the joined text
 * stale, so the next search rebuilds it.
 */
#include "services/card_cache.h"

#include <algorithm>

void CardCache::reset(QList<FlashCard> cards) {
    m_cards = std::move(cards);
    m_index = {};
    m_indexed = false;
    m_lowered = {};
    m_loweredReady = false;
    m_joined = {};
    m_sideStarts = {};
    m_joinedReady = false;
}

void CardCache::ensureIndex() const {
    if (m_indexed) return;
    m_index.reserve(m_cards.size());
    for (qsizetype i = 0; i < m_cards.size(); ++i) m_index.insert(m_cards.at(i).id(), i);
    m_indexed = true;
}

void CardCache::ensureLowered() const {
    if (m_loweredReady) return;
    m_lowered.resize(m_cards.size());
    for (qsizetype i = 0; i < m_cards.size(); ++i) {
        m_lowered[i] = {m_cards.at(i).front().toLower(), m_cards.at(i).back().toLower()};
    }
    m_loweredReady = true;
}

// The result points into the card list itself, so it must not be kept across a later change to the
// cache. Null when the id is unknown.
const FlashCard* CardCache::find(const QString& id) const {
    ensureIndex();
    const auto it = m_index.constFind(id);
    return it == m_index.constEnd() ? nullptr : &m_cards.at(*it);
}

// Leaves m_index alone: when the new card's id differs from the stored one, the caller must move
// the index entry, as the replace taking an old id does.
void CardCache::setAt(qsizetype index, const FlashCard& card) {
    m_cards[index] = card;
    m_joinedReady = false;
    if (m_loweredReady) m_lowered[index] = {card.front().toLower(), card.back().toLower()};
}

void CardCache::append(const FlashCard& card) {
    m_cards.append(card);
    m_joinedReady = false;
    // An index not yet built needs no entry here, because ensureIndex later reads the whole list.
    if (m_indexed) m_index.insert(card.id(), m_cards.size() - 1);
    if (m_loweredReady) m_lowered.append({card.front().toLower(), card.back().toLower()});
}

void CardCache::put(const FlashCard& card) {
    if (!replace(card)) append(card);
}

bool CardCache::replace(const FlashCard& card) {
    ensureIndex();
    const auto it = m_index.constFind(card.id());
    if (it == m_index.constEnd()) return false;
    setAt(*it, card);
    return true;
}

bool CardCache::replace(const QString& oldId, const FlashCard& card) {
    if (oldId == card.id()) return replace(card);
    ensureIndex();
    const auto it = m_index.constFind(oldId);
    if (it == m_index.constEnd()) return false;
    // Copied out first, since erasing the entry invalidates the iterator.
    const qsizetype index = *it;
    m_index.erase(it);
    setAt(index, card);
    m_index.insert(card.id(), index);
    return true;
}

void CardCache::reserveExtra(qsizetype extra) {
    m_cards.reserve(m_cards.size() + extra);
    if (m_indexed) m_index.reserve(m_cards.size() + extra);
    if (m_loweredReady) m_lowered.reserve(m_cards.size() + extra);
}

namespace {

// Positions of the ids the index knows, in ascending order.
QList<qsizetype> positionsOf(const QHash<QString, qsizetype>& index, const QSet<QString>& ids) {
    QList<qsizetype> out;
    for (const QString& id : ids) {
        const auto it = index.constFind(id);
        if (it != index.constEnd()) out.append(*it);
    }
    // A QSet has no fixed order, while dropPositions and the binary search in shiftIndex need
    // ascending positions.
    std::sort(out.begin(), out.end());
    return out;
}

// Closes the gaps left by the elements at `gone` (ascending) in place.
template <typename T>
void dropPositions(QList<T>& list, const QList<qsizetype>& gone) {
    // Needs at least one position. With a b c d e and gone {1, 3}, c moves to 1 and e to 2, then
    // the tail from 3 is cut, leaving a c e.
    qsizetype to = gone.first();
    for (qsizetype from = gone.first(), g = 0; from < list.size(); ++from) {
        if (g < gone.size() && gone.at(g) == from) {
            ++g;
            continue;
        }
        list[to++] = std::move(list[from]);
    }
    list.erase(list.begin() + to, list.end());
}

// Drops the ids from the index and moves the entries behind the gaps forward, without
// hashing anything again.
void shiftIndex(QHash<QString, qsizetype>& index, const QSet<QString>& ids, const QList<qsizetype>& gone) {
    for (const QString& id : ids) index.remove(id);
    for (auto it = index.begin(); it != index.end(); ++it) {
        // Subtracts the number of gaps before the entry: with gone {1, 3}, position 4 becomes 2,
        // and position 0 stays.
        if (*it > gone.first()) *it -= std::lower_bound(gone.cbegin(), gone.cend(), *it) - gone.cbegin();
    }
}

}  // namespace

// In place, index kept: dropping one card from a large cache costs a pass, not a rebuild.
void CardCache::remove(const QSet<QString>& ids) {
    if (ids.isEmpty()) return;
    ensureIndex();
    const QList<qsizetype> gone = positionsOf(m_index, ids);
    if (gone.isEmpty()) return;
    dropPositions(m_cards, gone);
    m_joinedReady = false;
    if (m_loweredReady) dropPositions(m_lowered, gone);
    shiftIndex(m_index, ids, gone);
}

void CardCache::ensureJoined() const {
    if (m_joinedReady) return;
    ensureLowered();
    qsizetype total = 0;
    // The extra 2 counts the null character that closes each side.
    for (const Lowered& l : std::as_const(m_lowered)) total += l.front.size() + l.back.size() + 2;
    m_joined.clear();
    m_joined.reserve(total);
    m_sideStarts.clear();
    m_sideStarts.reserve(2 * m_lowered.size() + 1);
    for (const Lowered& l : std::as_const(m_lowered)) {
        m_sideStarts.append(m_joined.size());
        m_joined.append(l.front).append(QChar(0));
        m_sideStarts.append(m_joined.size());
        m_joined.append(l.back).append(QChar(0));
    }
    // A closing entry, so that the last side also has a next start to measure its end by.
    m_sideStarts.append(m_joined.size());
    m_joinedReady = true;
}

void CardCache::forEachContaining(const QStringMatcher& matcher, const std::function<void(qsizetype)>& hit) const {
    ensureJoined();
    const qsizetype length = matcher.pattern().size();
    qsizetype from = 0;
    while (true) {
        // The text is lower-cased, so a case-sensitive pattern must be lower-case to match
        // capitals.
        const qsizetype at = matcher.indexIn(m_joined, from);
        if (at < 0) return;
        // The side the match starts in; it counts only when it ends there too.
        const qsizetype side = std::upper_bound(m_sideStarts.cbegin(), m_sideStarts.cend(), at) - m_sideStarts.cbegin() - 1;
        // Reached when an empty pattern matches at the very end of the text, past the last card.
        if (side >= 2 * m_cards.size()) return;
        // The - 1 leaves out the separator. Sides "ab" and "cd" start at 0 and 3 and close at 6:
        // "cd" found at 3 ends at 5, which fits.
        if (at + length > m_sideStarts.at(side + 1) - 1) {
            from = at + 1;
            continue;
        }
        const qsizetype card = side / 2;
        hit(card);
        // Jumps to the next card, so a card is reported once however often it matches. The starts
        // are read after the callback, which therefore must not reset the cache.
        from = m_sideStarts.at(2 * (card + 1));
    }
}

void LogCache::reset(QList<ReviewLog> logs) {
    m_logs = std::move(logs);
    m_index = {};
    m_indexed = false;
}

void LogCache::ensureIndex() {
    if (m_indexed) return;
    m_index.reserve(m_logs.size());
    for (qsizetype i = 0; i < m_logs.size(); ++i) m_index.insert(m_logs.at(i).id(), i);
    m_indexed = true;
}

const ReviewLog* LogCache::find(const QString& id) {
    ensureIndex();
    const auto it = m_index.constFind(id);
    return it == m_index.constEnd() ? nullptr : &m_logs.at(*it);
}

bool LogCache::replace(const ReviewLog& log) {
    ensureIndex();
    const auto it = m_index.constFind(log.id());
    if (it == m_index.constEnd()) return false;
    m_logs[*it] = log;
    return true;
}

void LogCache::put(const ReviewLog& log, bool known) {
    // With `known` false the search is skipped and the log is appended at once, so the caller must
    // be sure its id is new.
    if (known && replace(log)) return;
    m_logs.append(log);
    if (m_indexed) m_index.insert(log.id(), m_logs.size() - 1);
}
