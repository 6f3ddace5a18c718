#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include "models/flash_card.h"

// Today's chosen cards, in queue order.
struct DueSnapshot {
    QList<FlashCard> reviewCards;  // due cards reviewed before
    QList<FlashCard> newCards;     // due cards never reviewed
};

// Due new and review cards of one group. Immutable: counting makes a new pair.
class GroupPlanCounts {
public:
    constexpr GroupPlanCounts() = default;
    constexpr GroupPlanCounts(qint64 newCount, qint64 reviewCount) : m_newCount(newCount), m_reviewCount(reviewCount) {}

    constexpr qint64 newCount() const { return m_newCount; }
    constexpr qint64 reviewCount() const { return m_reviewCount; }
    constexpr bool operator==(const GroupPlanCounts&) const = default;

private:
    qint64 m_newCount = 0;
    qint64 m_reviewCount = 0;
};

// The plan of the cards due now, per group.
struct GroupPlanSnapshot {
    // In the order in which the groups received their first count.
    QList<QPair<QString, GroupPlanCounts>> byGroup;
    GroupPlanCounts totals;

    // The group's pair, (0, 0) for a group without an entry.
    GroupPlanCounts countsFor(const QString& group) const {
        for (const auto& entry : byGroup) {
            if (entry.first == group) return entry.second;
        }
        return {};
    }
};
