#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringMatcher>

#include <functional>

#include "models/flash_card.h"
#include "models/review_log.h"

// The cached cards of the open profile. Look-ups by id go through a hash index; the
// lower-cased sides the substring searches compare against are kept beside the cards.
// Both are built on first use, so opening a profile pays for neither.
class CardCache {
public:
    const QList<FlashCard>& cards() const { return m_cards; }
    qsizetype size() const { return m_cards.size(); }
    bool isEmpty() const { return m_cards.isEmpty(); }

    void reset(QList<FlashCard> cards);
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
    // Drops the cards with these ids.
    void remove(const QSet<QString>& ids);

    // Calls `hit` with the index of each card whose lower-cased front or back contains the
    // matcher's pattern, once per card, in cache order.
    void forEachContaining(const QStringMatcher& matcher, const std::function<void(qsizetype)>& hit) const;

private:
    struct Lowered {
        QString front;
        QString back;
    };
    void ensureIndex() const;
    void ensureLowered() const;
    void ensureJoined() const;
    void setAt(qsizetype index, const FlashCard& card);
    void append(const FlashCard& card);

    QList<FlashCard> m_cards;
    mutable QHash<QString, qsizetype> m_index;
    mutable bool m_indexed = false;
    mutable QList<Lowered> m_lowered;  // empty until the first substring search
    mutable bool m_loweredReady = false;
    // All lowered sides in one buffer, front and back of each card in turn, each followed by
    // a separator: one scan over contiguous text instead of two searches per card. Rebuilt
    // from m_lowered on the first search after a change.
    mutable QString m_joined;
    mutable QList<qsizetype> m_sideStarts;  // 2 per card, then the end
    mutable bool m_joinedReady = false;
};

// The cached review logs, with an index by id built on first use: a new log is appended
// without it, only replacing an existing log needs it.
class LogCache {
public:
    const QList<ReviewLog>& logs() const { return m_logs; }
    void reset(QList<ReviewLog> logs);
    void clear() { reset({}); }
    // Replaces the log with the same id, or appends it. `known` says whether the table
    // already held a row with this id; when it did not, no look-up is needed.
    void put(const ReviewLog& log, bool known = true);
    // The cached log with the id, or null.
    const ReviewLog* find(const QString& id);
    // Replaces the log with the same id; false (and nothing changed) when there is none.
    bool replace(const ReviewLog& log);
    // Drops the logs `drop` accepts and answers how many went.
    template <typename P>
    qsizetype removeIf(P drop);

private:
    void ensureIndex();

    QList<ReviewLog> m_logs;
    QHash<QString, qsizetype> m_index;
    bool m_indexed = false;
};

template <typename P>
qsizetype LogCache::removeIf(P drop) {
    const qsizetype removed = m_logs.removeIf(drop);
    if (removed > 0) {
        m_index = {};
        m_indexed = false;
    }
    return removed;
}
