/*
 * Checks the sorting of card lists, the text form of sort options and a set of ids that remembers
 * insertion order. For sorting, cards are reduced to their keys, SortableCardKeys returns
 * positions for an option, and the helpers turn those positions back into ids that are easy to
 * compare. Cards that tie on a key fall back on their place in the input, so the order in which a
 * test lists its cards is part of the case.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>

#include "models/card_list_order.h"

namespace {

using F = CardSortField;

FlashCard card(const char* id, const char* front, qint64 updatedAt, double stability, double difficulty) {
    return FlashCard({.id = QString::fromLatin1(id),
                      .front = QString::fromUtf8(front),
                      .back = QStringLiteral("b"),
                      .groupId = QString(),
                      .stability = stability,
                      .difficulty = difficulty,
                      .updatedAt = updatedAt});
}

// Keys are added in the order of the cards, and that order later settles ties.
SortableCardKeys keysOf(const QList<FlashCard>& cards) {
    QList<CardListKeys> keys;
    for (const FlashCard& c : cards) keys << CardListKeys::of(c);
    return SortableCardKeys(keys);
}

// The ids in the option's order.
QStringList ids(const SortableCardKeys& cards, CardSortOption option) {
    // The order consists of positions in the key list, not cards, so each one is looked up to get
    // its id.
    QStringList out;
    for (const qsizetype position : cards.order(option)) out << cards.at(position).id.toString();
    return out;
}

// Each field has one tied pair: b and d for modified and name, a and c for stability, a and b for
// difficulty.
TEST(CardListOrderTest, EveryOptionOrdersByItsKeyWithTiesInGivenOrder) {
    // Ties on every key: b and d share the name, stability and difficulty of others.
    const SortableCardKeys cards = keysOf({card("a", "Banana", 300, 10, 5),
                               card("b", "apple", 100, 9, 5),
                               card("c", "cherry", 200, 10, 2),
                               card("d", "APPLE", 100, 1.5, 7)});
    const struct {
        CardSortField field;
        QStringList ascending;
    } cases[] = {
        {F::modified, {"b", "d", "c", "a"}},
        // Case ignored: apple (b, d in given order) before banana; not by code of "B".
        {F::name, {"b", "d", "a", "c"}},
        // By number: 9 before 10.
        {F::stability, {"d", "b", "a", "c"}},
        {F::difficulty, {"c", "a", "b", "d"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(cards, {c.field, true}), c.ascending) << cardSortFieldName(c.field).toStdString();
        QStringList reversed = c.ascending;
        // Descending is the exact mirror of ascending, ties included: modified gives a, c, d, b,
        // with d now ahead of b although both have 100. A stable sort with only the comparison
        // turned round would keep b first.
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(ids(cards, {c.field, false}), reversed) << cardSortFieldName(c.field).toStdString();
    }
    // With no cards, even the default option must give an empty order.
    EXPECT_TRUE(SortableCardKeys().order({}).isEmpty());
}

TEST(CardListOrderTest, NamesSortInNaturalOrder) {
    const SortableCardKeys cards = keysOf({card("a", "Group 10", 0, 0, 0), card("b", "group 2", 0, 0, 0),
                               card("c", "Group 1", 0, 0, 0), card("d", "Étude", 0, 0, 0),
                               card("e", "Zebra", 0, 0, 0), card("f", "apple 3b", 0, 0, 0)});
    // Digits compare as whole numbers, so 1, 2 and 10 follow each other where plain text order
    // would put "Group 10" before "group 2". The accented É sorts as an e, between apple and
    // Group, not after Zebra as its character code would have it.
    EXPECT_EQ(ids(cards, {F::name, true}), QStringList({"f", "d", "c", "b", "a", "e"}));
}

TEST(CardListOrderTest, OptionsTravelAsMenuValues) {
    const QList<CardSortOption> options = CardSortOption::menuOrder();
    QStringList values;
    for (const CardSortOption& option : options) {
        values << option.value();
        // Each option must survive the trip to text and back. The text is the field name, a colon,
        // and true for ascending.
        EXPECT_EQ(CardSortOption::fromValue(option.value()), option);
    }
    EXPECT_EQ(values, QStringList({"modified:false", "modified:true", "name:false", "name:true", "stability:false",
                                   "stability:true", "difficulty:false", "difficulty:true"}));
    EXPECT_EQ(CardSortOption(), (CardSortOption{F::modified, false}));
    EXPECT_EQ(qHash(CardSortOption{F::name, true}), qHash(CardSortOption{F::name, true}));
    // Refused texts are an empty one, one without a direction, one with an unknown field and one
    // with an empty field.
    for (const char* bad : {"", "name", "colour:true", ":true"}) {
        EXPECT_FALSE(CardSortOption::fromValue(QString::fromLatin1(bad))) << bad;
    }
}

TEST(CardListOrderTest, IdSetKeepsSelectionOrder) {
    OrderedIdSet set;
    EXPECT_TRUE(set.insert("c"));
    EXPECT_TRUE(set.insert("a"));
    EXPECT_TRUE(set.insert("b"));
    // Inserting an id already present returns false and leaves it in its old place, so a stays
    // second.
    EXPECT_FALSE(set.insert("a"));
    EXPECT_EQ(set.ordered(), QStringList({"c", "a", "b"}));
    EXPECT_TRUE(set.remove("c"));
    EXPECT_FALSE(set.remove("c"));
    // Removing an id gives up its place: c was first and comes back at the end.
    set.insert("c");
    EXPECT_EQ(set.ordered(), QStringList({"a", "b", "c"}));
    EXPECT_TRUE(set.contains("b"));
    EXPECT_EQ(set.size(), 3);
    set.clear();
    EXPECT_TRUE(set.isEmpty());
}

}  // namespace
