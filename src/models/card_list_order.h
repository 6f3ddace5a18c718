#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <QCollatorSortKey>

#include "models/flash_card.h"

// The keys a card list of one group can be ordered by, in menu order.
enum class CardSortField { modified, name, stability, difficulty };

// "modified", "name", "stability" or "difficulty".
QString cardSortFieldName(CardSortField field);

// One order of the card list: a key and a direction.
struct CardSortOption {
    CardSortField field = CardSortField::modified;
    bool ascending = false;

    bool operator==(const CardSortOption&) const = default;

    // The field's name, a colon and "true" or "false": how a menu row carries the option.
    QString value() const;
    static std::optional<CardSortOption> fromValue(const QString& value);

    // Every option, each key descending before ascending.
    static QList<CardSortOption> menuOrder();
};

size_t qHash(const CardSortOption& option, size_t seed = 0);

// What a card list orders by, taken from a card without its texts (the front is shared, not
// copied): a list of many cards keeps these and reads the few cards it shows when it shows them.
struct CardListKeys {
    CardId id;
    QString front;
    qint64 updatedAt = 0;
    double stability = 0;
    double difficulty = 0;

    static CardListKeys of(const FlashCard& card);
};
Q_DECLARE_TYPEINFO(CardListKeys, Q_RELOCATABLE_TYPE);

// The keys of a list of cards, ordered on demand. Fronts sort in natural order ("2" before
// "10", case ignored, by the locale). Equal keys keep the order the cards were given in, and a
// descending order is exactly the ascending one reversed.
class SortableCardKeys {
public:
    SortableCardKeys() = default;
    explicit SortableCardKeys(QList<CardListKeys> keys) : m_keys(std::move(keys)) {}

    qsizetype size() const { return m_keys.size(); }
    bool isEmpty() const { return m_keys.isEmpty(); }
    const QList<CardListKeys>& keys() const { return m_keys; }
    const CardListKeys& at(qsizetype position) const { return m_keys.at(position); }

    // The positions in keys(), in the option's order.
    QList<qsizetype> order(CardSortOption option) const;

private:
    QList<CardListKeys> m_keys;
    // Fronts in natural order, made at the first sort by name: most lists are never sorted so.
    mutable std::vector<QCollatorSortKey> m_names;
};

// Ids in the order they were added, with constant-time look-up and removal.
class OrderedIdSet {
public:
    bool contains(const QString& id) const { return m_order.contains(id); }
    // False when the id was already there (it keeps its place).
    bool insert(const QString& id);
    bool remove(const QString& id) { return m_order.remove(id); }
    void clear() { m_order.clear(); }
    qsizetype size() const { return m_order.size(); }
    bool isEmpty() const { return m_order.isEmpty(); }
    // The ids, first added first.
    QStringList ordered() const;

private:
    QHash<QString, quint64> m_order;
    quint64 m_next = 0;
};
