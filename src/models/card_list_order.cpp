/*
 * Sorts card lists by a chosen field and direction, converts that choice to and from text, and
 * keeps sets of ids in insertion order. Sorting works on keys taken from the cards and yields
 * positions in the key list, leaving the keys where they are. The field names serve both writing
 * and reading the text form, so changing one makes texts written earlier unreadable.
 */
#include "models/card_list_order.h"

#include "utils/natural_order.h"

#include <algorithm>
#include <numeric>
#include <vector>

QString cardSortFieldName(CardSortField field) {
    switch (field) {
        case CardSortField::modified:
            return QStringLiteral("modified");
        case CardSortField::name:
            return QStringLiteral("name");
        case CardSortField::stability:
            return QStringLiteral("stability");
        case CardSortField::difficulty:
            return QStringLiteral("difficulty");
    }
    return {};
}

QString CardSortOption::value() const {
    return cardSortFieldName(field) + QLatin1Char(':') + (ascending ? QLatin1String("true") : QLatin1String("false"));
}

// Splits at the first colon: "name:true" is name ascending. Whatever else follows the colon reads
// as descending, so "name:abc" still gives an option, while an unknown field or a missing colon
// gives nothing.
std::optional<CardSortOption> CardSortOption::fromValue(const QString& value) {
    const qsizetype colon = value.indexOf(QLatin1Char(':'));
    if (colon < 0) return std::nullopt;
    const QString name = value.left(colon);
    // Each field appears twice here, but the first match is enough because the direction comes
    // from the text.
    for (const CardSortOption& option : menuOrder()) {
        if (cardSortFieldName(option.field) == name) {
            return CardSortOption{option.field, value.mid(colon + 1) == QLatin1String("true")};
        }
    }
    return std::nullopt;
}

QList<CardSortOption> CardSortOption::menuOrder() {
    QList<CardSortOption> options;
    for (const CardSortField field :
         {CardSortField::modified, CardSortField::name, CardSortField::stability, CardSortField::difficulty}) {
        options.append({field, false});
        options.append({field, true});
    }
    return options;
}

size_t qHash(const CardSortOption& option, size_t seed) {
    return qHashMulti(seed, int(option.field), option.ascending);
}

CardListKeys CardListKeys::of(const FlashCard& card) {
    return {card.cardId(), card.front(), card.updatedAt(), card.stability(), card.difficulty()};
}

// The result holds indexes into m_keys: stabilities 3, 1, 2 give 1, 2, 0 ascending and 0, 2, 1
// descending.
QList<qsizetype> SortableCardKeys::order(CardSortOption option) const {
    QList<qsizetype> order(m_keys.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    const auto by = [&order](auto key) {
        std::stable_sort(order.begin(), order.end(), [&key](qsizetype a, qsizetype b) { return key(a) < key(b); });
    };
    switch (option.field) {
        case CardSortField::modified:
            by([this](qsizetype i) { return m_keys.at(i).updatedAt; });
            break;
        case CardSortField::name:
            // Name keys are built on the first sort by name and reused by later ones. They match
            // m_keys by position, so the two lists must stay in step.
            if (m_names.empty() && !m_keys.isEmpty()) {
                const NaturalOrder natural;
                m_names.reserve(size_t(m_keys.size()));
                for (const CardListKeys& keys : std::as_const(m_keys)) m_names.push_back(natural.key(keys.front));
            }
            std::stable_sort(order.begin(), order.end(), [this](qsizetype a, qsizetype b) {
                return m_names[size_t(a)].compare(m_names[size_t(b)]) < 0;
            });
            break;
        case CardSortField::stability:
            by([this](qsizetype i) { return m_keys.at(i).stability; });
            break;
        case CardSortField::difficulty:
            by([this](qsizetype i) { return m_keys.at(i).difficulty; });
            break;
    }
    // Reversing the ascending result makes descending its exact mirror, ties included: equal cards
    // at 0 and 1 come out as 1, 0.
    if (!option.ascending) std::reverse(order.begin(), order.end());
    return order;
}

bool OrderedIdSet::insert(const QString& id) {
    // A repeated id keeps its first place and uses up no number.
    if (m_order.contains(id)) return false;
    m_order.insert(id, m_next++);
    return true;
}

// The hash has no dependable order, so the entries are sorted by the number each id received on
// insertion. No two ids share a number, so the sort needs no rule for ties.
QStringList OrderedIdSet::ordered() const {
    std::vector<std::pair<quint64, QString>> entries;
    entries.reserve(size_t(m_order.size()));
    for (auto it = m_order.cbegin(); it != m_order.cend(); ++it) entries.emplace_back(it.value(), it.key());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList ids;
    ids.reserve(qsizetype(entries.size()));
    for (auto& entry : entries) ids.append(std::move(entry.second));
    return ids;
}
