#include <algorithm>

#include "models/app_settings.h"
#include "storage/database_service.h"
#include "storage/deferred_cards.h"
#include "utils/clock.h"
#include "utils/local_day.h"

// The queue and the plan read the card cache: it holds every live card (plus deleted ones
// not yet synced, filtered out here), so walking it gives what a table scan would, without
// turning 100,000 rows into records on every call.

namespace {

bool isNewCard(const FlashCard& card) { return card.state() == 0 && card.reps() == 0; }

bool isLive(const FlashCard& card) { return !card.deletedAt().has_value(); }

// The cached card carrying its group's current name (a rename leaves cached cards alone).
FlashCard withCurrentGroupName(const FlashCard& card, const QString& name) {
    if (card.group() == name) return card;
    return card.copyWith({.group = name});
}

qint64 remainingNewAllowance(qint64 newToday) {
    return static_cast<qint64>(AppSettings::instance().newCardsPerDay()) - newToday;
}

}  // namespace

QCoro::Task<qint64> DatabaseService::todayReviewCount(QDateTime day) {
    const LocalDay::Window w = LocalDay::window(day.toLocalTime().date());
    co_return co_await run([w](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT COUNT(*) AS cnt FROM cardsrecord WHERE reviewed_at >= ? AND reviewed_at < ?"),
                         {w.start, w.end})
            .toLongLong();
    });
}

QCoro::Task<qint64> DatabaseService::todayNewCount(QDateTime day) {
    const LocalDay::Window w = LocalDay::window(day.toLocalTime().date());
    co_return co_await run([w](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT COUNT(DISTINCT card_id) AS cnt FROM cardsrecord\n"
                                        "WHERE reviewed_at >= ? AND reviewed_at < ? AND is_new_card = 1"),
                         {w.start, w.end})
            .toLongLong();
    });
}

namespace {

// The first element of every list in order, then the second of every list that has one, and
// so on, until `count` are taken or every list is used up. A null list is passed over.
template <typename T>
QList<T> takeInTurns(const QList<const QList<T>*>& lists, qint64 count) {
    QList<T> result;
    if (count <= 0 || lists.isEmpty()) return result;
    QList<qsizetype> cursors(lists.size(), 0);
    while (true) {
        bool tookAny = false;
        for (qsizetype i = 0; i < lists.size(); ++i) {
            const QList<T>* list = lists[i];
            if (!list || cursors[i] >= list->size()) continue;
            result.append(list->at(cursors[i]++));
            tookAny = true;
            if (result.size() >= count) return result;
        }
        if (!tookAny) return result;
    }
}

}  // namespace

QList<FlashCard> DatabaseService::roundRobinTake(const QStringList& order,
                                                 const QHash<QString, QList<FlashCard>>& lists, qint64 count) {
    QList<const QList<FlashCard>*> inOrder;
    for (const QString& name : order) {
        const auto it = lists.constFind(name);
        inOrder.append(it == lists.constEnd() ? nullptr : &*it);
    }
    return takeInTurns(inOrder, count);
}

QCoro::Task<DueSnapshot> DatabaseService::getDueSnapshot(std::optional<QString> groupName) {
    const QDateTime midnight = LocalDay::today().startOfDay();
    const qint64 reviewedToday = co_await todayReviewCount(midnight);
    const qint64 newToday = co_await todayNewCount(midnight);
    const qint64 reviewQuota = std::max<qint64>(0, AppSettings::instance().maxReviewsPerDay() - reviewedToday);
    const qint64 newQuota = std::max<qint64>(0, remainingNewAllowance(newToday));

    // Lists of pointers into the cache: only the cards finally taken are copied.
    struct Group {
        QString name;
        QList<const FlashCard*> reviews;
        QList<const FlashCard*> fresh;
    };
    QList<Group> groups;
    QHash<QString, qsizetype> groupIndex;
    auto registerGroup = [&](const QString& name) -> qsizetype {
        const QString key = name.trimmed().isEmpty() ? kDefaultGroupName : name;
        const auto it = groupIndex.constFind(key);
        if (it != groupIndex.constEnd()) return *it;
        groups.append({key, {}, {}});
        return groupIndex.insert(key, groups.size() - 1).value();
    };
    if (!groupName) {
        const QStringList seeded = DatabaseService::getGroups();
        for (const QString& name : seeded) registerGroup(name);
        if (seeded.isEmpty()) registerGroup(kDefaultGroupName);
    } else {
        registerGroup(*groupName);
    }

    const qint64 now = Clock::nowMs();
    // One group: its uuid, or the given name itself when no group bears it (matching nothing
    // real, so an unknown or blank name queues nothing).
    const std::optional<QString> groupId =
        groupName ? std::optional<QString>(s_groupNameToUuid.value(*groupName, *groupName)) : std::nullopt;
    // Group uuid to its place in the order, looked up once per uuid rather than per card.
    QHash<QString, qsizetype> placeOfUuid;
    for (const FlashCard& card : cardsCache()) {
        if (!isLive(card)) continue;
        if (groupId && card.groupId() != *groupId) continue;
        auto place = placeOfUuid.constFind(card.groupId());
        if (place == placeOfUuid.constEnd()) {
            const QString name = groupNameFor(card.groupId());
            // Registered before the due test, so a group with nothing due still takes its place.
            place = placeOfUuid.insert(card.groupId(), groupName && name != *groupName ? -1 : registerGroup(name));
        }
        if (*place < 0 || card.nextReview() > now) continue;
        Group& group = groups[*place];
        (isNewCard(card) ? group.fresh : group.reviews).append(&card);
    }
    // Each group gives at most `quota` cards, so only that many need to be in order.
    auto firstInOrder = [](QList<const FlashCard*>& list, qint64 quota, auto earlier) {
        const auto middle = list.begin() + std::min<qsizetype>(list.size(), quota);
        std::partial_sort(list.begin(), middle, list.end(), earlier);
        list.erase(middle, list.end());
    };
    QList<QList<FlashCard>> reviewLists;
    QList<QList<FlashCard>> newLists;
    reviewLists.reserve(groups.size());
    newLists.reserve(groups.size());
    for (Group& group : groups) {
        firstInOrder(group.reviews, reviewQuota, [](const FlashCard* a, const FlashCard* b) {
            return a->nextReview() < b->nextReview() || (a->nextReview() == b->nextReview() && a < b);
        });
        firstInOrder(group.fresh, newQuota, [](const FlashCard* a, const FlashCard* b) {
            return a->createdAt() < b->createdAt() || (a->createdAt() == b->createdAt() && a < b);
        });
        auto copies = [&group](const QList<const FlashCard*>& list) {
            QList<FlashCard> out;
            out.reserve(list.size());
            for (const FlashCard* card : list) out.append(withCurrentGroupName(*card, group.name));
            return out;
        };
        reviewLists.append(copies(group.reviews));
        newLists.append(copies(group.fresh));
    }
    auto pointers = [](const QList<QList<FlashCard>>& lists) {
        QList<const QList<FlashCard>*> out;
        for (const auto& list : lists) out.append(&list);
        return out;
    };
    co_return DueSnapshot{takeInTurns(pointers(reviewLists), reviewQuota), takeInTurns(pointers(newLists), newQuota)};
}

QCoro::Task<QList<FlashCard>> DatabaseService::getDueCards(std::optional<QString> groupName) {
    DueSnapshot snapshot = co_await getDueSnapshot(std::move(groupName));
    co_return snapshot.reviewCards + snapshot.newCards;
}

QCoro::Task<qint64> DatabaseService::getDueCardsCount() {
    const DueSnapshot snapshot = co_await getDueSnapshot(std::nullopt);
    co_return snapshot.reviewCards.size() + snapshot.newCards.size();
}

QCoro::Task<qint64> DatabaseService::getTodayReviewCount() {
    co_return co_await todayReviewCount(QDateTime::fromMSecsSinceEpoch(Clock::nowMs()));
}

QCoro::Task<GroupPlanSnapshot> DatabaseService::getGroupPlanSnapshot() {
    qint64 allowance = remainingNewAllowance(co_await todayNewCount(LocalDay::today().startOfDay()));
    co_await DeferredCards::whenRead();
    const qint64 now = Clock::nowMs();
    GroupPlanSnapshot plan;
    QHash<QString, qsizetype> index;
    qint64 totalNew = 0;
    qint64 totalReview = 0;
    // Row order, not round-robin: the new allowance goes to the first new cards met.
    for (const FlashCard& card : cardsCache()) {
        if (!isLive(card) || card.nextReview() > now) continue;
        qint64 addNew = 0;
        qint64 addReview = 0;
        if (!isNewCard(card)) {
            // A card in learning that has never been rated is counted nowhere.
            if (card.reps() < 1) continue;
            addReview = 1;
        } else {
            if (allowance <= 0) continue;
            --allowance;
            addNew = 1;
        }
        const QString name = groupNameFor(card.groupId());
        auto it = index.constFind(name);
        if (it == index.constEnd()) {
            it = index.insert(name, plan.byGroup.size());
            plan.byGroup.append({name, GroupPlanCounts()});
        }
        const GroupPlanCounts current = plan.byGroup[*it].second;
        plan.byGroup[*it].second = GroupPlanCounts(current.newCount() + addNew, current.reviewCount() + addReview);
        totalNew += addNew;
        totalReview += addReview;
    }
    plan.totals = GroupPlanCounts(totalNew, totalReview);
    co_return plan;
}

QCoro::Task<QMap<QString, qint64>> DatabaseService::getQuickDueSummary() {
    qint64 allowance =
        std::max<qint64>(0, remainingNewAllowance(co_await todayNewCount(LocalDay::today().startOfDay())));
    const qint64 now = Clock::nowMs();
    qint64 fresh = 0;
    qint64 recall = 0;
    for (const FlashCard& card : cardsCache()) {
        if (!isLive(card) || card.nextReview() > now) continue;
        if (isNewCard(card)) {
            if (allowance > 0) {
                --allowance;
                ++fresh;
            }
        } else if (card.reps() > 0) {
            ++recall;
        }
    }
    co_return QMap<QString, qint64>{{QStringLiteral("new"), fresh}, {QStringLiteral("recall"), recall}};
}

qint64 DatabaseService::getTomorrowDueCount() {
    const LocalDay::Boundaries tomorrow(LocalDay::today().addDays(1), 1);
    qint64 count = 0;
    for (const FlashCard& card : cardsCache()) {
        if (!isLive(card)) continue;
        // 0: due on tomorrow's date; negative: on an earlier date.
        const int day = tomorrow.dayIndex(card.nextReview());
        if (day == 0 || (day < 0 && card.state() != 0)) ++count;
    }
    return count;
}
