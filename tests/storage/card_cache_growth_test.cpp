#include <gtest/gtest.h>

#include "storage/card_cache_growth.h"
#include "support/async.h"

namespace {

FlashCard card(const QString& id) {
    return FlashCard({.id = id, .front = QStringLiteral("f ") + id, .back = QStringLiteral("b"), .groupId = kDefaultGroupId});
}

QList<FlashCard> cards(int from, int count) {
    QList<FlashCard> out;
    out.reserve(count);
    for (int i = from; i < from + count; ++i) out.append(card(QStringLiteral("c%1").arg(i)));
    return out;
}

// Every card at its place and found by its id.
void expectIntact(const CardCache& cache, int count) {
    ASSERT_EQ(cache.size(), count);
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("c%1").arg(i);
        ASSERT_EQ(cache.cards().at(i).id(), id);
        const FlashCard* found = cache.find(id);
        ASSERT_NE(found, nullptr) << id.toStdString();
        ASSERT_EQ(found->id(), id);
    }
}

}  // namespace

// Room made on a worker is taken only when the cache is still as it was copied and the cards
// were written; in every case the cache ends with exactly its cards, in order, all found.
TEST(CardCacheGrowthTest, TakesRoomOnlyWhenItStillFits) {
    constexpr int kLarge = 12'000;
    constexpr int kExtra = 500;
    struct Case {
        const char* name;
        bool take;
        bool changedMeanwhile;
        bool grows;
    };
    const Case cases[] = {
        {"written, unchanged", true, false, true},
        {"not written", false, false, false},
        {"changed while growing", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardCache cache;
        QList<FlashCard> start = cards(0, kLarge);
        start.squeeze();
        cache.reset(start);
        start = {};
        const qsizetype capacityBefore = cache.cards().capacity();
        ASSERT_LT(capacityBefore, kLarge + kExtra);

        CardCacheGrowth growth(cache, kExtra);
        if (c.changedMeanwhile) cache.put(card(QStringLiteral("c%1").arg(kLarge)));
        test_support::await(growth.finish([&] { return c.take ? &cache : nullptr; }));
        if (c.grows) EXPECT_EQ(cache.cards().capacity(), 2 * kLarge);
        if (!c.take) EXPECT_EQ(cache.cards().capacity(), capacityBefore);

        const int held = c.changedMeanwhile ? kLarge + 1 : kLarge;
        for (const FlashCard& added : cards(held, kExtra)) cache.put(added);
        expectIntact(cache, held + kExtra);
        // The added cards went into the room made for them.
        if (c.grows) EXPECT_EQ(cache.cards().capacity(), 2 * kLarge);
    }
}

// A small cache grows in place: nothing is copied to a worker.
TEST(CardCacheGrowthTest, ASmallCacheGrowsInPlace) {
    CardCache cache;
    cache.reset(cards(0, 100));
    CardCacheGrowth growth(cache, 500);
    test_support::await(growth.finish([] () -> CardCache* {
        ADD_FAILURE() << "asked for a cache with nothing grown";
        return nullptr;
    }));
    for (const FlashCard& added : cards(100, 500)) cache.put(added);
    expectIntact(cache, 600);
}
