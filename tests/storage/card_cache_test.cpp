#include <gtest/gtest.h>

#include "storage/card_cache.h"

#include <functional>
#include <memory>

namespace {

FlashCard card(const QString& id, const QString& front = QStringLiteral("f")) {
    return FlashCard({.id = id, .front = front, .back = QStringLiteral("b"), .groupId = kDefaultGroupId});
}

QStringList ids(const CardCache& cache) {
    QStringList out;
    for (const FlashCard& c : cache.cards()) out.append(c.id());
    return out;
}

}  // namespace

// Removals leave the other cards in their order, also when the cache is changed, searched or
// looked into between them, before it is read in order again.
TEST(CardCacheTest, RemovalsKeepTheOrderOfTheRest) {
    CardCache cache;
    QList<FlashCard> cards;
    for (int i = 0; i < 8; ++i) cards.append(card(QStringLiteral("c%1").arg(i), QStringLiteral("word%1").arg(i)));
    cache.reset(cards);

    cache.remove({QStringLiteral("c1")});
    cache.remove({QStringLiteral("c5"), QStringLiteral("c3"), QStringLiteral("absent")});
    cache.remove({QStringLiteral("c1")});
    EXPECT_EQ(cache.size(), 5);
    EXPECT_EQ(cache.find(QStringLiteral("c3")), nullptr);
    ASSERT_NE(cache.find(QStringLiteral("c6")), nullptr);
    EXPECT_TRUE(cache.replace(card(QStringLiteral("c6"), QStringLiteral("changed"))));
    cache.put(card(QStringLiteral("c3"), QStringLiteral("back again")));
    cache.remove({QStringLiteral("c0")});

    EXPECT_EQ(ids(cache), (QStringList{"c2", "c4", "c6", "c7", "c3"}));
    EXPECT_EQ(cache.find(QStringLiteral("c6"))->front(), "changed");
    EXPECT_EQ(cache.find(QStringLiteral("c3"))->front(), "back again");

    // A search closes the gaps itself; its hits are positions in the cards as read.
    cache.remove({QStringLiteral("c2")});
    QList<qsizetype> hits;
    cache.forEachContaining(QStringMatcher(QStringLiteral("word")), [&hits](qsizetype i) { hits.append(i); });
    std::sort(hits.begin(), hits.end());
    ASSERT_EQ(hits.size(), 2);
    EXPECT_EQ(cache.cards().at(hits.at(0)).id(), "c4");
    EXPECT_EQ(cache.cards().at(hits.at(1)).id(), "c7");

    cache.remove({QStringLiteral("c4"), QStringLiteral("c6"), QStringLiteral("c7"), QStringLiteral("c3")});
    EXPECT_TRUE(cache.isEmpty());
    EXPECT_TRUE(ids(cache).isEmpty());
}

// A view keeps the cards and text it was taken with while the cache changes; search text
// built from an older copy is not kept by a cache that has changed since.
TEST(CardCacheTest, ViewsStayAsTakenAndStaleTextIsNotKept) {
    CardCache cache;
    cache.reset({card(QStringLiteral("a"), QStringLiteral("apple")), card(QStringLiteral("b"), QStringLiteral("pear"))});
    EXPECT_FALSE(cache.searchView());
    auto hitsOf = [](const CardSearchView& view, const QString& word) {
        QStringList out;
        view.forEachContaining(QStringMatcher(word), [&](qsizetype i) { out.append(view.cards().at(i).id()); });
        std::sort(out.begin(), out.end());
        return out;
    };

    const quint64 before = cache.generation();
    const QList<FlashCard> copy = cache.cards();
    const auto text = CardSearchText::build(copy);
    cache.replace(card(QStringLiteral("a"), QStringLiteral("plum")));
    EXPECT_NE(cache.generation(), before);
    const CardSearchView old = cache.viewOf(copy, text, before);
    EXPECT_EQ(hitsOf(old, QStringLiteral("apple")), QStringList{"a"});
    EXPECT_FALSE(cache.searchView());

    // Current text is kept; a change after that is seen by new views only.
    const CardSearchView current = cache.viewOf(cache.cards(), CardSearchText::build(cache.cards()), cache.generation());
    ASSERT_TRUE(cache.searchView());
    cache.replace(card(QStringLiteral("b"), QStringLiteral("plum pie")));
    cache.put(card(QStringLiteral("c"), QStringLiteral("plums")));
    EXPECT_EQ(hitsOf(current, QStringLiteral("plum")), QStringList{"a"});
    EXPECT_EQ(hitsOf(*cache.searchView(), QStringLiteral("plum")), (QStringList{"a", "b", "c"}));
    EXPECT_TRUE(hitsOf(*cache.searchView(), QStringLiteral("apple")).isEmpty());
}

// Room made on another thread from a shared copy is taken only while the cache is as copied
// (a change of a card's schedule alone counts too); once taken, the cards added next never
// move the list again.
TEST(CardCacheTest, GrownStorageIsTakenOnlyWhenNothingChanged) {
    constexpr qsizetype kCards = 12'000;
    constexpr qsizetype kExtra = 40'000;
    QList<FlashCard> cards;
    for (qsizetype i = 0; i < kCards; ++i) cards.append(card(QStringLiteral("c%1").arg(i)));
    auto fresh = [&cards](bool indexed) {
        auto cache = std::make_unique<CardCache>();
        if (!indexed) {
            cache->reset(cards);
            return cache;
        }
        CardIndex index;
        for (qsizetype i = 0; i < cards.size(); ++i) index.insert(cards.at(i).cardId(), i);
        cache->reset(cards, index);
        return cache;
    };

    CardCache small;
    small.reset(cards.mid(0, 100));
    EXPECT_FALSE(small.storageToGrow(kExtra));

    const FlashCard rescheduled = cards.at(7).copyWith({.reps = 9});
    const struct {
        const char* name;
        bool indexed;
        std::function<void(CardCache&)> meanwhile;
        std::function<bool(const CardCache&)> kept;  // the change made meanwhile is still there
    } cases[] = {
        {"unchanged", true, [](CardCache&) {}, {}},
        {"unchanged, without an index", false, [](CardCache&) {}, {}},
        {"schedule changed", true, [&](CardCache& c) { c.replace(rescheduled); },
         [](const CardCache& c) { return c.find(QStringLiteral("c7"))->reps() == 9; }},
        {"card added", true, [](CardCache& c) { c.put(card(QStringLiteral("new"))); },
         [](const CardCache& c) { return c.find(QStringLiteral("new")) != nullptr; }},
        {"card removed", true, [](CardCache& c) { c.remove({QStringLiteral("c3")}); },
         [](const CardCache& c) { return c.find(QStringLiteral("c3")) == nullptr; }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto cache = fresh(test.indexed);
        std::optional<CardCache::Storage> storage = cache->storageToGrow(kExtra);
        ASSERT_TRUE(storage);
        CardCache::grow(*storage, kExtra);
        test.meanwhile(*cache);
        const QList<FlashCard> before = cache->cards();
        EXPECT_EQ(cache->adopt(*storage), !test.kept);
        EXPECT_EQ(ids(*cache), [&] {
            QStringList out;
            for (const FlashCard& c : before) out.append(c.id());
            return out;
        }());
        if (test.kept) {
            EXPECT_TRUE(test.kept(*cache));
            continue;
        }
        const FlashCard* first = &cache->cards().first();
        for (qsizetype i = 0; i < kExtra; ++i) cache->put(card(QStringLiteral("n%1").arg(i)));
        EXPECT_EQ(&cache->cards().first(), first);
        EXPECT_EQ(cache->size(), kCards + kExtra);
        ASSERT_NE(cache->find(QStringLiteral("c11999")), nullptr);
        EXPECT_EQ(cache->find(QStringLiteral("c11999"))->id(), "c11999");
        EXPECT_EQ(cache->find(QStringLiteral("n39999"))->id(), "n39999");
    }
}

// Cards put into a copy on another thread and swapped in leave the cache as putting each of
// them would: the same cards in the same order, the same look-ups, and searches that see
// the new texts (also of cards covered by search text built before). A change of the cache
// meanwhile makes the copy be refused.
TEST(CardCacheTest, ExtendedCopyEqualsPuttingEachCard) {
    QList<FlashCard> start;
    for (int i = 0; i < 6; ++i) start.append(card(QStringLiteral("c%1").arg(i), QStringLiteral("old%1").arg(i)));
    const QList<FlashCard> incoming = {
        card(QStringLiteral("n1"), QStringLiteral("fresh one")),
        card(QStringLiteral("c2"), QStringLiteral("fresh replaced")),
        card(QStringLiteral("c4"), QStringLiteral("old4")).copyWith({.reps = 3}),  // same text, new schedule
        card(QStringLiteral("n2"), QStringLiteral("first version")),
        card(QStringLiteral("n2"), QStringLiteral("fresh second version")),
        card(QStringLiteral("c0"), QStringLiteral("fresh zero")),
    };
    auto hits = [](const CardCache& cache, const QString& word) {
        QStringList out;
        cache.forEachContaining(QStringMatcher(word), [&](qsizetype i) { out.append(cache.cards().at(i).id()); });
        std::sort(out.begin(), out.end());
        return out;
    };
    const struct {
        const char* name;
        bool empty;
        bool searched;  // search text built before
    } cases[] = {{"empty cache", true, false}, {"cards, no search text", false, false}, {"searched", false, true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        CardCache each;
        CardCache extended;
        each.reset(test.empty ? QList<FlashCard>() : start);
        extended.reset(test.empty ? QList<FlashCard>() : start);
        if (test.searched) {
            EXPECT_EQ(hits(each, QStringLiteral("old2")), QStringList{"c2"});
            EXPECT_EQ(hits(extended, QStringLiteral("old2")), QStringList{"c2"});
        }
        for (const FlashCard& c : incoming) each.put(c);

        const quint64 before = extended.generation();
        CardCache::Extension extension = extended.extension();
        CardCache::extend(extension, incoming);
        EXPECT_EQ(extended.size(), test.empty ? 0 : start.size());  // untouched until taken
        ASSERT_TRUE(extended.adoptExtension(extension));
        EXPECT_NE(extended.generation(), before);

        EXPECT_EQ(ids(extended), ids(each));
        for (const FlashCard& c : each.cards()) {
            const FlashCard* found = extended.find(c.id());
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->front(), c.front());
            EXPECT_EQ(found->reps(), c.reps());
        }
        EXPECT_EQ(hits(extended, QStringLiteral("fresh")), hits(each, QStringLiteral("fresh")));
        EXPECT_EQ(hits(extended, QStringLiteral("fresh")).size(), 4);
        EXPECT_EQ(hits(extended, QStringLiteral("old2")), QStringList{});
        EXPECT_EQ(hits(extended, QStringLiteral("first version")), QStringList{});
    }

    CardCache cache;
    cache.reset(start);
    CardCache::Extension late = cache.extension();
    CardCache::extend(late, incoming);
    cache.replace(card(QStringLiteral("c1"), QStringLiteral("edited meanwhile")));
    EXPECT_FALSE(cache.adoptExtension(late));
    EXPECT_EQ(cache.size(), start.size());
    EXPECT_EQ(cache.find(QStringLiteral("c1"))->front(), QStringLiteral("edited meanwhile"));
}
