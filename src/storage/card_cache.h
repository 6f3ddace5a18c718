#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringMatcher>

#include <functional>
#include <memory>
#include <optional>

#include "models/flash_card.h"

// Positions of cards by id. Keyed by the id as the card holds it, so a 32-digit id costs no
// string of its own here either; a 32-bit position makes an entry 24 bytes instead of 32
// (more cards than that would not fit in memory anyway).
using CardIndex = QHash<CardId, quint32>;

// The lowered sides of a list of cards in one buffer, front and back of each card in turn,
// each followed by a separator: one scan over contiguous text instead of two searches per
// card. Never changed once built, so any thread may read it.
struct CardSearchText {
    QString joined;
    QList<qsizetype> sideStarts;  // 2 per card covered, then the end
    qsizetype cards = 0;          // cards covered

    static std::shared_ptr<const CardSearchText> build(const QList<FlashCard>& cards);
};

// The cards and their search text as they were when taken. Everything in it is shared
// copy-on-write, so another thread may search it while the cache changes.
class CardSearchView {
public:
    const QList<FlashCard>& cards() const { return m_cards; }
    // Calls `hit` with the index of each card whose lower-cased front or back contains the
    // matcher's pattern, once per card, in no particular order.
    void forEachContaining(const QStringMatcher& matcher, const std::function<void(qsizetype)>& hit) const;

private:
    friend class CardCache;
    bool containsDirectly(qsizetype index, const QStringMatcher& matcher) const;

    QList<FlashCard> m_cards;
    std::shared_ptr<const CardSearchText> m_text;
    QSet<qsizetype> m_changed;  // covered cards whose text in the buffer is stale
};

// The cached cards of the open profile. Look-ups by id go through a hash index (handed over
// with the cards by the load, else built on first use); the lower-cased sides the substring
// searches compare against are built on the first search.
class CardCache {
public:
    const QList<FlashCard>& cards() const {
        closeGaps();
        return m_cards;
    }
    qsizetype size() const { return m_cards.size() - m_gone.size(); }
    bool isEmpty() const { return size() == 0; }

    void reset(QList<FlashCard> cards);
    // `index` maps each id of `cards` to its position.
    void reset(QList<FlashCard> cards, CardIndex index);
    void clear() { reset({}); }

    // The cached card with the id, or null.
    const FlashCard* find(const QString& id) const { return find(CardId(id)); }
    const FlashCard* find(const CardId& id) const;
    // Replaces the card with the same id, or appends it.
    void put(const FlashCard& card);
    // Replaces the card with the same id; false (and nothing changed) when there is none.
    bool replace(const FlashCard& card);
    // Replaces the card with `oldId` by `card`, whose id may differ.
    bool replace(const QString& oldId, const FlashCard& card);
    // Drops the cards with these ids. Their places are closed when the cards are next read
    // in order, so that a run of removals moves the other cards once, not once each.
    void remove(const QSet<QString>& ids);

    // Calls `hit` with the index of each card whose lower-cased front or back contains the
    // matcher's pattern, once per card, in no particular order. Builds the search text here
    // when it is missing or stale.
    void forEachContaining(const QStringMatcher& matcher, const std::function<void(qsizetype)>& hit) const;

    // The list and its index as a shared copy, so that another thread can make room in them
    // for many more cards: growing a large cache card by card would move all of it on this
    // thread, once for the list and once for the index.
    struct Storage {
        QList<FlashCard> cards;
        CardIndex index;
        bool indexed = false;
        quint64 edits = 0;
    };
    // Empty when the cache is small or has room for `extra` more cards already.
    std::optional<Storage> storageToGrow(qsizetype extra) const;
    // Gives `storage` room for `extra` more cards, and an index; any thread.
    static void grow(Storage& storage, qsizetype extra);
    // Takes grown storage when the cache has not changed since it was copied, and hands the
    // old storage back in it, to be freed away from this thread. False when it did not fit.
    bool adopt(Storage& storage);

    // Many cards put at once, away from this thread: a copy of the cache (extended) takes
    // them on a worker while their rows are written, and the cache swaps it in afterwards,
    // instead of copying each card in here.
    struct Extension {
        Storage storage;
        qsizetype baseSize = 0;
        qsizetype puts = 0;
        bool grew = false;
        QList<qsizetype> retexted;  // replaced cards whose front or back changed
    };
    // The copy to extend; any thread may then call extend on it.
    Extension extension() const;
    // Puts `cards` into the copy, each as put() would.
    static void extend(Extension& extension, const QList<FlashCard>& cards);
    // Takes the extended copy when the cache has not changed since it was made, and hands
    // the old storage back in it, to be freed away from this thread. False when it did not fit.
    bool adoptExtension(Extension& extension);

    // For searching on another thread. Empty when the search text is missing or stale: then
    // build it (CardSearchText::build) from a copy of `cards()` away from this thread and
    // hand it to `viewOf` with the `generation()` the copy was taken at.
    std::optional<CardSearchView> searchView() const;
    // Counts the changes of the cards' texts, order and number, so that search text built
    // from a copy can tell whether it still fits.
    quint64 generation() const { return m_generation; }
    // A view over `cards`, taken at `generation`, and `text` built from them. The cache keeps
    // the text when its cards have not changed since.
    CardSearchView viewOf(QList<FlashCard> cards, std::shared_ptr<const CardSearchText> text, quint64 generation);

private:
    void ensureIndex() const;
    void closeGaps() const;
    bool textFresh() const;
    void setAt(qsizetype index, FlashCard card);
    void append(const FlashCard& card);
    void dropJoined();

    mutable QList<FlashCard> m_cards;
    // Ascending positions in m_cards of removed cards whose places are not closed yet; the
    // index no longer holds their ids.
    mutable QList<qsizetype> m_gone;
    mutable CardIndex m_index;
    mutable bool m_indexed = false;
    // Built on the first search. Cards changed or added after it was built are compared
    // directly (m_changed); once they are many, or cards are removed, the next search builds
    // it again.
    mutable std::shared_ptr<const CardSearchText> m_text;
    mutable QSet<qsizetype> m_changed;  // covered cards whose buffer text is stale
    // Never goes back, also not on a reset: a copy taken before a reset is never current.
    quint64 m_generation = 0;
    // Counts every change of the cards, also one that leaves their texts as they were.
    quint64 m_edits = 0;

public:
    // Position of the card with the id in cards(), or -1. `hint` is where the caller expects
    // it (walking the cards in order, the place after the last one found): it and the place
    // after it are tried before the index.
    qsizetype indexOf(const QString& id, qsizetype hint) const;
    // Replaces the card at `index` (from indexOf) by `card`, which has the same id.
    void replaceAt(qsizetype index, FlashCard card);
};
