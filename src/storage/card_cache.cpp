/*
 * Keeps cards in one list, with an id index and a lower-cased search buffer that are built when
 * missing. Single edits go through setAt and append, which advance m_edits for any change and
 * m_generation for one a search could notice. Removals only note positions in m_gone, and readers
 * that need the cards in order call closeGaps first. Copies of list and index can be enlarged on
 * another thread and are swapped in only while m_edits still equals their stamp.
 */
#include "storage/card_cache.h"

#include <algorithm>
#include <utility>

namespace {

// Beyond this many changed or appended cards a search builds the buffer again.
constexpr qsizetype kMaxDirect = 2000;
// Below this many cards the cache grows in place: moving it costs less than a worker's hop.
constexpr qsizetype kGrowElsewhereFrom = 10'000;

}  // namespace

void CardCache::reset(QList<FlashCard> cards) {
    ++m_generation;
    ++m_edits;
    m_cards = std::move(cards);
    m_gone = {};
    m_index = {};
    m_indexed = false;
    dropJoined();
}

void CardCache::reset(QList<FlashCard> cards, CardIndex index) {
    reset(std::move(cards));
    m_index = std::move(index);
    m_indexed = true;
}

void CardCache::dropJoined() {
    m_text.reset();
    m_changed = {};
}

void CardCache::ensureIndex() const {
    if (m_indexed) return;
    closeGaps();
    m_index.reserve(m_cards.size());
    for (qsizetype i = 0; i < m_cards.size(); ++i) m_index.insert(m_cards.at(i).cardId(), i);
    m_indexed = true;
}

// The pointer leads into m_cards, so it holds only until the cache next changes or closes its
// gaps.
const FlashCard* CardCache::find(const CardId& id) const {
    ensureIndex();
    const auto it = m_index.constFind(id);
    return it == m_index.constEnd() ? nullptr : &m_cards.at(*it);
}

void CardCache::setAt(qsizetype index, FlashCard card) {
    // Compared before the old card is overwritten. An edit that leaves both sides alone keeps the
    // generation, so search text being built elsewhere still fits.
    const bool sameText = m_cards.at(index).front() == card.front() && m_cards.at(index).back() == card.back();
    ++m_edits;
    m_cards[index] = std::move(card);
    if (sameText) return;
    ++m_generation;
    // Cards past m_text->cards are not in the buffer and are compared directly anyway.
    if (m_text && index < m_text->cards) m_changed.insert(index);
}

void CardCache::append(const FlashCard& card) {
    ++m_generation;
    ++m_edits;
    m_cards.append(card);
    // Counts places with gaps still open: with 10 places and a gap at 3 the new card gets 10, and
    // closeGaps later makes it 9.
    if (m_indexed) m_index.insert(card.cardId(), m_cards.size() - 1);
}

void CardCache::put(const FlashCard& card) {
    if (!replace(card)) append(card);
}

bool CardCache::replace(const FlashCard& card) {
    ensureIndex();
    const auto it = m_index.constFind(card.cardId());
    if (it == m_index.constEnd()) return false;
    setAt(*it, card);
    return true;
}

bool CardCache::replace(const QString& oldId, const FlashCard& card) {
    if (card.cardId() == oldId) return replace(card);
    ensureIndex();
    const auto it = m_index.constFind(CardId(oldId));
    if (it == m_index.constEnd()) return false;
    const qsizetype index = *it;
    m_index.erase(it);
    setAt(index, card);
    m_index.insert(card.cardId(), index);
    return true;
}

namespace {

// Positions of the ids the index knows, in ascending order.
QList<qsizetype> positionsOf(const CardIndex& index, const QList<CardId>& ids) {
    QList<qsizetype> out;
    for (const CardId& id : ids) {
        const auto it = index.constFind(id);
        if (it != index.constEnd()) out.append(*it);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Closes the gaps left by the elements at `gone` (ascending) in place.
template <typename T>
void dropPositions(QList<T>& list, const QList<qsizetype>& gone) {
    // Needs at least one gap; elements before the first stay put. With 6 elements and gaps 1 and
    // 3, elements 2, 4 and 5 move to 1, 2 and 3, and the tail from 4 is erased.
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

// Moves the index entries behind the gaps forward, without hashing anything again.
void shiftIndex(CardIndex& index, const QList<qsizetype>& gone) {
    for (auto it = index.begin(); it != index.end(); ++it) {
        // lower_bound counts the gaps below a position: with gaps 1 and 3, position 4 becomes 2.
        if (*it > gone.first()) *it -= std::lower_bound(gone.cbegin(), gone.cend(), *it) - gone.cbegin();
    }
}

}  // namespace

void CardCache::remove(const QSet<QString>& ids) {
    if (ids.isEmpty()) return;
    ensureIndex();
    QList<CardId> keys;
    keys.reserve(ids.size());
    for (const QString& id : ids) keys.append(CardId(id));
    const QList<qsizetype> gone = positionsOf(m_index, keys);
    if (gone.isEmpty()) return;
    ++m_generation;
    ++m_edits;
    // With its id out of the index, a removed card cannot be found or noted in m_gone a second
    // time.
    for (const CardId& id : std::as_const(keys)) m_index.remove(id);
    const qsizetype before = m_gone.size();
    m_gone += gone;
    std::inplace_merge(m_gone.begin(), m_gone.begin() + before, m_gone.end());
    dropJoined();
}

// In place, index kept: closing the gaps costs one pass over the cards, not a rebuild.
void CardCache::closeGaps() const {
    if (m_gone.isEmpty()) return;
    dropPositions(m_cards, m_gone);
    // The index still holds positions from before the gaps closed, so it must shift by the same
    // m_gone before that is emptied.
    if (m_indexed) shiftIndex(m_index, m_gone);
    m_gone = {};
}

std::optional<CardCache::Storage> CardCache::storageToGrow(qsizetype extra) const {
    closeGaps();
    if (m_cards.size() < kGrowElsewhereFrom) return std::nullopt;
    const bool listFull = m_cards.capacity() - m_cards.size() < extra;
    const bool indexFull = !m_indexed || m_index.capacity() - m_index.size() < extra;
    if (!listFull && !indexFull) return std::nullopt;
    return Storage{m_cards, m_indexed ? m_index : CardIndex(), m_indexed, m_edits};
}

void CardCache::grow(Storage& storage, qsizetype extra) {
    const qsizetype size = storage.cards.size();
    // Twice the room at least, so that a long run of additions moves the cache once or twice.
    const qsizetype room = std::max(size + extra, 2 * size);
    // 10,000 cards and 500 extra get room for 20,000; 15,000 extra get 25,000. A list with room
    // already is left as it is.
    if (storage.cards.capacity() < size + extra) {
        QList<FlashCard> grown;
        grown.reserve(room);
        grown.append(storage.cards);
        storage.cards = std::move(grown);
    }
    if (storage.indexed) {
        if (storage.index.capacity() - storage.index.size() < extra) {
            CardIndex grown = storage.index;
            grown.reserve(room);
            storage.index = std::move(grown);
        }
    } else {
        CardIndex index;
        index.reserve(room);
        for (qsizetype i = 0; i < size; ++i) index.insert(storage.cards.at(i).cardId(), i);
        storage.index = std::move(index);
        storage.indexed = true;
    }
}

bool CardCache::adopt(Storage& storage) {
    if (storage.edits != m_edits || !m_gone.isEmpty() || storage.cards.size() != m_cards.size()) return false;
    std::swap(m_cards, storage.cards);
    std::swap(m_index, storage.index);
    // grow always leaves an index, hence the plain true; storage that skipped grow must not come
    // here. The cards are the same as before, so search text and generation stay valid.
    storage.indexed = std::exchange(m_indexed, true);
    return true;
}

CardCache::Extension CardCache::extension() const {
    closeGaps();
    Extension out;
    out.storage = Storage{m_cards, m_indexed ? m_index : CardIndex(), m_indexed, m_edits};
    out.baseSize = m_cards.size();
    return out;
}

void CardCache::extend(Extension& extension, const QList<FlashCard>& cards) {
    Storage& storage = extension.storage;
    // Also builds a missing index, which the look-ups below depend on.
    grow(storage, cards.size());
    for (const FlashCard& card : cards) {
        ++extension.puts;
        const auto it = storage.index.constFind(card.cardId());
        if (it == storage.index.constEnd()) {
            storage.cards.append(card);
            storage.index.insert(card.cardId(), storage.cards.size() - 1);
            extension.grew = true;
            continue;
        }
        FlashCard& held = storage.cards[*it];
        // Must come before held is overwritten. A position may be listed twice; the set in
        // adoptExtension absorbs that.
        if (held.front() != card.front() || held.back() != card.back()) extension.retexted.append(*it);
        held = card;
    }
}

bool CardCache::adoptExtension(Extension& extension) {
    Storage& storage = extension.storage;
    if (storage.edits != m_edits || !m_gone.isEmpty() || extension.baseSize != m_cards.size()) return false;
    std::swap(m_cards, storage.cards);
    std::swap(m_index, storage.index);
    storage.indexed = std::exchange(m_indexed, true);
    // Advances as the same number of put() calls would, so other copies stamped earlier no longer
    // fit: 7 edits and 3 puts give 10.
    m_edits += extension.puts;
    if (extension.grew || !extension.retexted.isEmpty()) ++m_generation;
    for (const qsizetype index : std::as_const(extension.retexted)) {
        if (m_text && index < m_text->cards) m_changed.insert(index);
    }
    return true;
}

// Cards "Ab"/"c" and "d"/"" give ab, c, d and an empty side, each followed by a null character,
// with sideStarts 0, 3, 5, 7, 8. Starts are read from the growing buffer because lower-casing can
// change a text's length.
std::shared_ptr<const CardSearchText> CardSearchText::build(const QList<FlashCard>& cards) {
    auto text = std::make_shared<CardSearchText>();
    qsizetype total = 0;
    for (const FlashCard& card : cards) total += card.front().size() + card.back().size() + 2;
    text->joined.reserve(total);
    text->sideStarts.reserve(2 * cards.size() + 1);
    for (const FlashCard& card : cards) {
        text->sideStarts.append(text->joined.size());
        text->joined.append(card.front().toLower()).append(QChar(0));
        text->sideStarts.append(text->joined.size());
        text->joined.append(card.back().toLower()).append(QChar(0));
    }
    text->sideStarts.append(text->joined.size());
    text->cards = cards.size();
    return text;
}

bool CardSearchView::containsDirectly(qsizetype index, const QStringMatcher& matcher) const {
    const FlashCard& card = m_cards.at(index);
    return matcher.indexIn(card.front().toLower()) >= 0 || matcher.indexIn(card.back().toLower()) >= 0;
}

// Maps each match to its side by binary search, then skips to the next card, so several matches in
// one card report once. With sideStarts 0, 3, 5, 7, 8 a match at 5 lies in side 2, the front of
// card 1, and the scan resumes at 8.
void CardSearchView::forEachContaining(const QStringMatcher& matcher, const std::function<void(qsizetype)>& hit) const {
    const QString& joined = m_text->joined;
    const QList<qsizetype>& sideStarts = m_text->sideStarts;
    const qsizetype covered = m_text->cards;
    const qsizetype length = matcher.pattern().size();
    qsizetype from = 0;
    while (true) {
        const qsizetype at = matcher.indexIn(joined, from);
        if (at < 0) break;
        // The side the match starts in; it counts only when it ends there too.
        const qsizetype side = std::upper_bound(sideStarts.cbegin(), sideStarts.cend(), at) - sideStarts.cbegin() - 1;
        // An empty pattern also matches at the very end of the buffer, past the last side;
        // stopping here keeps side + 1 within sideStarts.
        if (side >= 2 * covered) break;
        if (at + length > sideStarts.at(side + 1) - 1) {
            from = at + 1;
            continue;
        }
        const qsizetype card = side / 2;
        if (!m_changed.contains(card)) hit(card);
        from = sideStarts.at(2 * (card + 1));
    }
    // Cards whose text changed since the buffer was built, and cards added after it.
    for (const qsizetype card : m_changed) {
        if (containsDirectly(card, matcher)) hit(card);
    }
    for (qsizetype card = covered; card < m_cards.size(); ++card) {
        if (containsDirectly(card, matcher)) hit(card);
    }
}

bool CardCache::textFresh() const {
    // Changed and appended cards count together: 1,500 changed and 500 appended are still fresh,
    // one more is not. Removal drops m_text, so the difference is never negative.
    return m_text && m_changed.size() + (m_cards.size() - m_text->cards) <= kMaxDirect;
}

std::optional<CardSearchView> CardCache::searchView() const {
    closeGaps();
    if (!textFresh()) return std::nullopt;
    CardSearchView view;
    view.m_cards = m_cards;
    view.m_text = m_text;
    view.m_changed = m_changed;
    return view;
}

CardSearchView CardCache::viewOf(QList<FlashCard> cards, std::shared_ptr<const CardSearchText> text, quint64 generation) {
    // Kept only when the text matches the cards' current texts and no fresh buffer is there yet.
    // The returned view uses the given pair, so it is consistent either way.
    if (generation == m_generation && !textFresh()) {
        m_text = text;
        m_changed = {};
    }
    CardSearchView view;
    view.m_cards = std::move(cards);
    view.m_text = std::move(text);
    return view;
}

void CardCache::forEachContaining(const QStringMatcher& matcher, const std::function<void(qsizetype)>& hit) const {
    closeGaps();
    if (!textFresh()) {
        m_text = CardSearchText::build(m_cards);
        m_changed = {};
    }
    // A rebuilt buffer covers every card, so the view has a value here. It holds its own copies,
    // so hit may change the cache without disturbing the scan.
    searchView()->forEachContaining(matcher, hit);
}

qsizetype CardCache::indexOf(const QString& id, qsizetype hint) const {
    closeGaps();
    const CardId key(id);
    // A hint of -1 is allowed and tries position 0. A walk in step with the list returns here
    // without needing the index.
    for (const qsizetype at : {hint, hint + 1}) {
        if (at >= 0 && at < m_cards.size() && m_cards.at(at).cardId() == key) return at;
    }
    ensureIndex();
    const auto it = m_index.constFind(key);
    return it == m_index.constEnd() ? -1 : *it;
}

// setAt leaves the index alone, so a card with another id could not be found by it.
void CardCache::replaceAt(qsizetype index, FlashCard card) { setAt(index, std::move(card)); }
