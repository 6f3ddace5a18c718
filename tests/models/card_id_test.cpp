#include "models/card_id.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include "models/flash_card.h"
#include "storage/card_cache.h"

namespace {

struct IdCase {
    const char* name;
    QString text;
    bool packed;
};

// Ids as they come: made here, from other programs' files, from the cloud, from hand edits.
QList<IdCase> idCases() {
    const QString lower = QStringLiteral("0123456789abcdef0f1e2d3c4b5a6978");
    QString lone = QString(30, u'a');
    lone.append(QChar(0xD800)).append(u'b');  // a lone surrogate: not valid UTF-16
    return {
        {"made here", FlashCard::generateId(), true},
        {"lower hex", lower, true},
        {"all zero", QString(32, u'0'), true},
        {"all f", QString(32, u'f'), true},
        {"upper hex", lower.toUpper(), false},
        {"one upper digit", QStringLiteral("0123456789abcdef0f1e2d3c4b5a697A"), false},
        {"31 digits", lower.left(31), false},
        {"33 digits", lower + u'0', false},
        {"non-hex letter", QStringLiteral("0123456789abcdef0f1e2d3c4b5a697g"), false},
        {"space inside", QStringLiteral("0123456789abcdef 0f1e2d3c4b5a697"), false},
        {"fullwidth digits", QString(32, QChar(0xFF10)), false},
        {"lone surrogate", lone, false},
        {"uuid with dashes", QUuid::createUuid().toString(QUuid::WithoutBraces), false},
        {"uuid with braces", QUuid::createUuid().toString(QUuid::WithBraces), false},
        {"short", QStringLiteral("c1"), false},
        {"empty", QStringLiteral(""), false},
        {"null", QString(), false},
    };
}

FlashCard cardWith(const QString& id) {
    return FlashCard({.id = id, .front = "f", .back = "b", .groupId = kDefaultGroupId});
}

}  // namespace

// Every id reads back exactly as given (null stays null, case and invalid UTF-16 kept), through
// the card, its copies and its row form; only 32 lower-case hex digits are held as 16 bytes.
TEST(CardIdTest, EveryIdReadsBackExactly) {
    for (const IdCase& c : idCases()) {
        SCOPED_TRACE(c.name);
        const CardId id(c.text);
        EXPECT_EQ(id.isPacked(), c.packed);
        EXPECT_EQ(id.packed().has_value(), c.packed);
        const auto same = [&c](const QString& back) {
            EXPECT_EQ(back, c.text);
            EXPECT_EQ(back.isNull(), c.text.isNull());
            EXPECT_EQ(back.size(), c.text.size());
        };
        same(id.toString());
        EXPECT_EQ(id.isEmpty(), c.text.isEmpty());

        CardId copy = id;
        same(copy.toString());
        CardId moved = std::move(copy);
        same(moved.toString());
        copy = moved;  // assigned back after the move
        same(copy.toString());
        EXPECT_EQ(copy, id);
        EXPECT_EQ(qHash(copy, 7), qHash(id, 7));
        EXPECT_TRUE(id == c.text);

        const FlashCard card = cardWith(c.text);
        if (c.text.isNull()) {
            // An absent id is made afresh, so a null one never reaches a card this way.
            continue;
        }
        same(card.id());
        same(card.toLocalMap().value("id").toString());
        same(FlashCard(card).id());
        // copyWith switches between the forms in both directions.
        const QString other = c.packed ? QStringLiteral("other") : FlashCard::generateId();
        const FlashCard changed = card.copyWith({.id = other});
        EXPECT_EQ(changed.id(), other);
        same(changed.copyWith({.id = c.text}).id());
        EXPECT_EQ(changed.cardId().isPacked(), !c.packed);
    }
}

// Ids that differ only in case, length or dashes are different ids; equal ones compare and hash
// alike whichever way they were made.
TEST(CardIdTest, CloseIdsStayApart) {
    const QList<IdCase> cases = idCases();
    for (const IdCase& a : cases) {
        for (const IdCase& b : cases) {
            // Null and empty are the same id, as for strings.
            const bool equal = a.text == b.text;
            EXPECT_EQ(CardId(a.text) == CardId(b.text), equal) << a.name << " / " << b.name;
            EXPECT_EQ(CardId(a.text) == QStringView(b.text), equal) << a.name << " / " << b.name;
        }
    }
    const QString lower = QStringLiteral("00112233445566778899aabbccddeeff");
    EXPECT_EQ(CardId(lower).packed(), (PackedId{0x0011223344556677ull, 0x8899aabbccddeeffull}));
    EXPECT_EQ(PackedId::of(lower)->toString(), lower);
    EXPECT_EQ(CardId(*PackedId::of(lower)), CardId(lower));
    EXPECT_FALSE(CardId(lower) == lower.toUpper());
    EXPECT_FALSE(CardId(lower.toUpper()) == lower);
}

// Made ids are version-4 UUIDs in 32 lower-case hex digits, and all differ.
TEST(CardIdTest, MadeIdsAreRandomUuids) {
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$"));
    QSet<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString id = FlashCard::generateId();
        ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
        EXPECT_TRUE(cardWith(id).cardId().isPacked());
    }
    EXPECT_EQ(seen.size(), 1000);
    const FlashCard fresh({.front = "f", .back = "b", .groupId = kDefaultGroupId});
    EXPECT_TRUE(form.match(fresh.id()).hasMatch()) << fresh.id().toStdString();
}

// The cache finds each card by its id in either form, never the card whose id differs only
// in case; replacing, renaming and removing keep the index right.
TEST(CardIdTest, CacheFindsCardsByEitherForm) {
    QList<IdCase> cases = idCases();
    cases.removeIf([](const IdCase& c) { return c.text.isNull(); });
    QList<FlashCard> cards;
    for (const IdCase& c : cases)
        cards.append(cardWith(c.text).copyWith({.front = QString::fromUtf8(c.name)}));

    for (const bool indexedByLoad : {false, true}) {
        SCOPED_TRACE(indexedByLoad ? "index from the load" : "index built on first use");
        CardCache cache;
        if (indexedByLoad) {
            CardIndex index;
            for (qsizetype i = 0; i < cards.size(); ++i) index.insert(cards.at(i).cardId(), i);
            cache.reset(cards, index);
        } else {
            cache.reset(cards);
        }
        for (qsizetype i = 0; i < cases.size(); ++i) {
            const IdCase& c = cases.at(i);
            SCOPED_TRACE(c.name);
            const FlashCard* byText = cache.find(c.text);
            ASSERT_NE(byText, nullptr);
            EXPECT_EQ(byText->front(), QString::fromUtf8(c.name));
            EXPECT_EQ(cache.find(CardId(c.text)), byText);
            EXPECT_EQ(cache.indexOf(c.text, i), i);   // by the hint
            EXPECT_EQ(cache.indexOf(c.text, -5), i);  // by the index
        }
        const QString lower = QStringLiteral("0123456789abcdef0f1e2d3c4b5a6978");
        EXPECT_EQ(cache.find(lower)->front(), "lower hex");
        EXPECT_EQ(cache.find(lower.toUpper())->front(), "upper hex");
        EXPECT_EQ(cache.find(QStringLiteral("0123456789ABCDEF0f1e2d3c4b5a6978")), nullptr);
        EXPECT_EQ(cache.find(QString(32, u'1')), nullptr);

        // Renamed from the packed form to a text and back, then removed by text.
        ASSERT_TRUE(cache.replace(lower, cardWith(QStringLiteral("renamed")).copyWith({.front = "r"})));
        EXPECT_EQ(cache.find(lower), nullptr);
        EXPECT_EQ(cache.find(QStringLiteral("renamed"))->front(), "r");
        ASSERT_TRUE(cache.replace(QStringLiteral("renamed"), cardWith(lower).copyWith({.front = "back"})));
        EXPECT_EQ(cache.find(lower)->front(), "back");
        cache.remove({lower, lower.toUpper(), QStringLiteral("c1")});
        EXPECT_EQ(cache.size(), cases.size() - 3);
        EXPECT_EQ(cache.find(lower), nullptr);
        EXPECT_EQ(cache.find(QStringLiteral("c1")), nullptr);
        EXPECT_EQ(cache.find(QString(32, u'0'))->front(), "all zero");
        cache.put(cardWith(lower.toUpper()).copyWith({.front = "again"}));
        EXPECT_EQ(cache.find(lower.toUpper())->front(), "again");
        EXPECT_EQ(cache.find(lower), nullptr);
    }
}
