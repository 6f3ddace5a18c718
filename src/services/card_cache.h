#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringMatcher>

#include <functional>

#include "models/flash_card.h"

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
    void reset(QList<FlashCard> cards, QHash<QString, qsizetype> index);
    void clear() { reset({}); }

    // The cached card with the id, or null.
    const FlashCard* find(const QString& id) const;
    // Replaces the card with the same id, or appends it.
    void put(const FlashCard& card);
    // Replaces the card with the same id; false (and nothing changed) when there is none.
    bool replace(const FlashCard& card);
    // Replaces the card with `oldId` by `card`, whose id may differ.
    bool replace(const QString& oldId, const FlashCard& card);
    // Room for `extra` more cards.
    void reserveExtra(qsizetype extra);
    // Drops the cards with these ids. Their places are closed when the cards are next read
    // in order, so that a run of removals moves the other cards once, not once each.
    void remove(const QSet<QString>& ids);

    // Calls `hit` with the index of each card whose lower-cased front or back contains the
    // matcher's pattern, once per card, in no particular order.
    void forEachContaining(const QStringMatcher& matcher, const std::function<void(qsizetype)>& hit) const;

private:
    void ensureIndex() const;
    void closeGaps() const;
    void ensureJoined() const;
    void setAt(qsizetype index, const FlashCard& card);
    void append(const FlashCard& card);
    void dropJoined();
    // Whether the side texts of the card at `index` contain the pattern, compared directly.
    bool containsDirectly(qsizetype index, const QStringMatcher& matcher) const;

    mutable QList<FlashCard> m_cards;
    // Ascending positions in m_cards of removed cards whose places are not closed yet; the
    // index no longer holds their ids.
    mutable QList<qsizetype> m_gone;
    mutable QHash<QString, qsizetype> m_index;
    mutable bool m_indexed = false;
    // The lowered sides of all cards in one buffer, front and back of each card in turn, each
    // followed by a separator: one scan over contiguous text instead of two searches per
    // card. Cards changed or added after it was built are compared directly (m_changed);
    // once they are many, or cards are removed, the next search builds it again.
    mutable QString m_joined;
    mutable QList<qsizetype> m_sideStarts;  // 2 per card covered, then the end
    mutable qsizetype m_joinedCards = 0;   // cards covered by the buffer
    mutable QSet<qsizetype> m_changed;     // covered cards whose buffer text is stale
    mutable bool m_joinedReady = false;
};
