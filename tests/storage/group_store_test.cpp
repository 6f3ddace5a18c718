/*
 * Checks how groups are created, renamed, pinned, sorted, counted and deleted through the static
 * DatabaseService calls. Each entry of the table is a name and a lambda, and one parameterized
 * test runs each of them on a fixture of its own. The lambdas call the service directly and use
 * the fixture for its clock, its event counters, text search and direct SQL. That lets a case
 * compare what the service answers with the stored rows, the search index and the number of events
 * raised. Counters are reset just before the step under test, so the preparation does not count.
 */
#include "services/card_store_fixture.h"

#include "l10n/app_localizations.h"
#include "l10n/group_localization.h"

using test_support::await;

namespace {

using DB = DatabaseService;

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores only.
struct GroupCase {
    const char* name;
    std::function<void(CardStoreTest&)> run;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GroupCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

// CardStoreTest already brings in ::testing::Test. WithParamInterface adds the parameter alone,
// where TestWithParam would bring in a second Test base.
class GroupStoreTest : public CardStoreTest, public ::testing::WithParamInterface<GroupCase> {};

// Reads one column of a group's row by id, past the service's own view, so rows of deleted groups
// are found too. The cases take an invalid QVariant to mean NULL. The column name is pasted into
// the statement because a placeholder can stand only for a value; pass fixed column names only.
QVariant groupRow(CardStoreTest&, const QString& uuid, const char* column) {
    return test_support::await(DatabaseService::run([uuid, column = QString(column)](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT %1 FROM groups WHERE id = ?").arg(column), {uuid});
    }));
}

const GroupCase kCases[] = {
    {"FreshProfileHasDefaultOnly",
     [](CardStoreTest& t) {
         EXPECT_EQ(DB::getGroups(), QStringList{"Default"});
         EXPECT_EQ(DB::groupOrder(), QStringList{"Default"});
         // Spaces around a name are ignored in the lookup.
         EXPECT_EQ(DB::getGroupUuid(" Default "), kDefaultGroupId);
         // An unknown uuid is answered with Default and not with an empty name, so a card whose
         // group is missing still has one to show.
         EXPECT_EQ(DB::getGroupNameByUuid("unknown"), "Default");
         await(DB::close());
         // With the database closed the list falls back to Default alone. It is opened again
         // afterwards, so the case ends as it began.
         EXPECT_EQ(DB::getGroups(), QStringList{"Default"});
         t.open();
     }},
    {"UniqueNames",
     [](CardStoreTest&) {
         await(DB::getOrCreateGroupByName("Verbs"));
         await(DB::getOrCreateGroupByName("Verbs 1"));
         // "Verbs" and "Verbs 1" are taken, so the number counts up to the first free one, 2. A
         // blank name is treated as Default, which is always there, and so becomes "Default 1".
         const QString uuid = await(DB::getOrCreateUniqueGroupByName("Verbs"));
         EXPECT_EQ(DB::getGroupNameByUuid(uuid), "Verbs 2");
         const QString blank = await(DB::getOrCreateUniqueGroupByName("  "));
         EXPECT_EQ(DB::getGroupNameByUuid(blank), "Default 1");
         EXPECT_EQ(DB::groupOrder(), (QStringList{"Default", "Verbs", "Verbs 1", "Verbs 2", "Default 1"}));
     }},
    {"RevivedGroupKeepsItsUuid",
     [](CardStoreTest& t) {
         const QString uuid = await(DB::getOrCreateGroup("Old"));
         await(DB::deleteGroup("Old"));
         EXPECT_FALSE(DB::getGroups().contains("Old"));
         EXPECT_FALSE(DB::groupOrder().contains("Old"));
         t.resetCounts();
         // Deleting only marks the row, so creating the name again finds it and returns the same
         // uuid. The row must lose its deleted_at, go back to synced 0 and raise one event.
         EXPECT_EQ(await(DB::getOrCreateGroup("Old")), uuid);
         EXPECT_EQ(t.groupsRaised(), 1);
         EXPECT_TRUE(DB::getGroups().contains("Old"));
         EXPECT_TRUE(DB::groupOrder().contains("Old"));
         EXPECT_FALSE(groupRow(t, uuid, "deleted_at").isValid());
         EXPECT_EQ(groupRow(t, uuid, "synced").toLongLong(), 0);
         // The same through the other creators.
         await(DB::deleteGroup("Old"));
         EXPECT_EQ(await(DB::getOrCreateGroupByName("Old")), uuid);
         await(DB::deleteGroup("Old"));
         // Here the uuid decides and not the name: the deleted row comes back to life and takes
         // the new name.
         await(DB::ensureGroupExists(uuid, "Renewed"));
         EXPECT_EQ(DB::getGroupUuid("Renewed"), uuid);
         EXPECT_EQ(groupRow(t, uuid, "name").toString(), "Renewed");
     }},
    {"RenamesAreSeenBySearchAndDropThePin",
     [](CardStoreTest& t) {
         const QString uuid = await(DB::getOrCreateGroup("Chem"));
         // Neither side of the card contains "chem" or "biology", so a search for these words can
         // hit it only through the group name in the index.
         await(DB::addCard(CardStoreTest::makeCard("mitochondria", "x", uuid, QString("m"))));
         await(DB::togglePinnedGroup("Chem"));
         EXPECT_EQ(DB::getPinnedGroups(), QStringList{"Chem"});
         await(DB::renameGroup("Chem", "Biology"));
         EXPECT_EQ(t.search("biology"), QStringList{"m"});
         EXPECT_TRUE(t.search("chem").isEmpty());
         EXPECT_EQ(DB::getGroupUuid("Biology"), uuid);
         EXPECT_FALSE(DB::getGroupUuid("Chem"));
         // The pin belongs to the old name and does not pass to the new one.
         EXPECT_TRUE(DB::getPinnedGroups().isEmpty());
         // The new name takes the place of the old one in the order.
         EXPECT_EQ(DB::groupOrder(), (QStringList{"Default", "Biology"}));
         EXPECT_EQ(groupRow(t, uuid, "name").toString(), "Biology");
         // Cached cards keep the uuid; the group name is looked up by it.
         EXPECT_EQ(DB::getGroupNameByUuid(DB::getCardsByGroup("Biology").value(0, CardStoreTest::makeCard("-")).groupId()),
                   "Biology");
         // The cached card itself carries the new name, so an edit saved from it stays there.
         const FlashCard cached = DB::getCardsByGroup("Biology").value(0, CardStoreTest::makeCard("-"));
         EXPECT_EQ(cached.group(), "Biology");
         EXPECT_EQ(await(DB::getRecentAddedCards()).value(0, CardStoreTest::makeCard("-")).group(), "Biology");
         // The edited copy still carries the group name. Had the cache kept "Chem", saving it
         // could bring the old group back; the next two checks show that there is no such group
         // and still one card.
         await(DB::updateCard(cached.copyWith({.front = QString("mitochondrion")})));
         EXPECT_EQ(DB::getGroups(), (QStringList{"Biology", "Default"}));
         EXPECT_EQ(DB::getCardsByGroup("Biology").size(), 1);
         t.resetCounts();
         // Renaming Default and renaming a group that does not exist are both ignored: no
         // exception, no event, no change.
         await(DB::renameGroup("Default", "Other"));
         await(DB::renameGroup("Nothing", "Other"));
         EXPECT_EQ(t.groupsRaised(), 0);
         EXPECT_EQ(DB::getGroups(), (QStringList{"Biology", "Default"}));
         // Another live group's name is taken ("Default" too); a deleted group's is free.
         await(DB::addGroup("Physics"));
         t.resetCounts();
         for (const QString taken : {"Physics", "Default"}) {
             try {
                 await(DB::renameGroup("Biology", taken));
                 // Reached only if the rename went through. The exception is caught by hand
                 // because its message is checked as well.
                 ADD_FAILURE() << "renamed onto " << taken.toStdString();
             } catch (const ArgumentError& e) {
                 EXPECT_EQ(e.message(), QStringLiteral("A group named \"%1\" already exists").arg(taken));
             }
         }
         // A refused rename must leave everything as it was: the row, the lookups in both
         // directions and the order.
         EXPECT_EQ(t.groupsRaised(), 0);
         EXPECT_EQ(groupRow(t, uuid, "name").toString(), "Biology");
         EXPECT_EQ(DB::getGroupUuid("Biology"), uuid);
         EXPECT_EQ(DB::getGroupNameByUuid(uuid), "Biology");
         EXPECT_NE(DB::getGroupUuid("Physics"), uuid);
         // Physics is a live group here but not in the order: addGroup() does not enter it there,
         // while getOrCreateGroup() did so for Chem.
         EXPECT_EQ(DB::groupOrder(), (QStringList{"Default", "Biology"}));
         await(DB::deleteGroup("Physics"));
         await(DB::renameGroup("Biology", "Physics"));
         EXPECT_EQ(DB::getGroupUuid("Physics"), uuid);
     }},
    {"PinnedOrderSurvivesReopen",
     [](CardStoreTest& t) {
         for (const char* name : {"A", "B", "C"}) await(DB::addGroup(name));
         await(DB::togglePinnedGroup("B"));
         await(DB::togglePinnedGroup("A"));
         await(DB::togglePinnedGroup("Ghost"));  // not a group: never stored
         // Pinned groups come first, in the order in which they were pinned, and the sort applies
         // to the others.
         EXPECT_EQ(DB::getGroups(), (QStringList{"B", "A", "C", "Default"}));
         t.reopen();
         EXPECT_EQ(DB::getPinnedGroups(), (QStringList{"B", "A"}));
         // Descending order turns round only the unpinned part: B and A stay in front, then
         // Default before C.
         EXPECT_EQ(DB::getGroups(GroupSortBy::nameDesc), (QStringList{"B", "A", "Default", "C"}));
         // Without its pin B goes back among the sorted names, behind A, which is still pinned.
         await(DB::togglePinnedGroup("B"));
         EXPECT_EQ(DB::getGroups(), (QStringList{"A", "B", "C", "Default"}));
     }},
    {"SortOrders",
     [](CardStoreTest& t) {
         // Default's row was written at open; later groups are newer.
         for (const char* name : {"cherry", "apple", "Banana"}) {
             // The clock moves on before each group, so no two have the same modification time and
             // the modified orders have a single right answer.
             t.now += 1000;
             await(DB::addGroup(name));
         }
         // Case is ignored: by character code Banana and Default would both stand before apple.
         EXPECT_EQ(DB::getGroups(GroupSortBy::nameAsc), (QStringList{"apple", "Banana", "cherry", "Default"}));
         EXPECT_EQ(DB::getGroups(GroupSortBy::nameDesc), (QStringList{"Default", "cherry", "Banana", "apple"}));
         EXPECT_EQ(DB::getGroups(GroupSortBy::modifiedAsc), (QStringList{"Default", "cherry", "apple", "Banana"}));
         EXPECT_EQ(DB::getGroups(GroupSortBy::modifiedDesc), (QStringList{"Banana", "apple", "cherry", "Default"}));
         EXPECT_EQ(groupSortByText(GroupSortBy::modifiedDesc), "GroupSortBy.modifiedDesc");
     }},
    {"DeleteMovesCardsToDefault",
     [](CardStoreTest& t) {
         const QString uuid = await(DB::getOrCreateGroup("Temp"));
         await(DB::addCard(CardStoreTest::makeCard("kept", "x", uuid, QString("k"))));
         await(DB::addCard(CardStoreTest::makeCard("gone", "x", uuid, QString("g"))));
         // This card is deleted before its group is, so the case covers a live and a deleted card
         // together.
         await(DB::deleteCard("g"));
         t.resetCounts();
         await(DB::deleteGroup("Temp"));
         EXPECT_EQ(t.groupsRaised(), 1);
         EXPECT_EQ(t.cardsRaised(), 1);
         // Deleted cards move as well, so that none is left pointing at a group that is gone.
         for (const QString id : {"k", "g"}) {
             const auto card = await(DB::getCard(id));
             EXPECT_EQ(card->groupId(), kDefaultGroupId);
             EXPECT_EQ(card->group(), "Default");
         }
         EXPECT_EQ(DB::getGroups(), QStringList{"Default"});
         EXPECT_EQ(DB::groupOrder(), QStringList{"Default"});
         EXPECT_TRUE(DB::deletedGroupUuids().contains(uuid));
         EXPECT_TRUE(groupRow(t, uuid, "deleted_at").isValid());
         // The live card is now found by its new group's name, while the deleted one must not get
         // back into the index.
         EXPECT_EQ(t.search("default"), QStringList{"k"});
         EXPECT_EQ(t.ftsRows("g"), 0);
         // Default itself is never deleted.
         await(DB::deleteGroup("Default"));
         EXPECT_EQ(DB::getGroups(), QStringList{"Default"});
     }},
    {"DeleteCompletelyReturnsTheCount",
     [](CardStoreTest& t) {
         const QString uuid = await(DB::getOrCreateGroup("G"));
         for (const char* id : {"1", "2", "3"}) await(DB::addCard(CardStoreTest::makeCard("card", "x", uuid, QString(id))));
         await(DB::addCard(CardStoreTest::makeCard("elsewhere", "x", kDefaultGroupId, QString("4"))));
         t.resetCounts();
         // Nothing is deleted for an unknown name, for Default or for this id, and no event is
         // raised.
         for (const char* absent : {"nope", "Default", "00000000000000000000000000000000"})
             EXPECT_EQ(await(DB::deleteGroupCompletely(absent)), 0) << absent;
         EXPECT_EQ(t.groupsRaised(), 0);
         // The count covers the group's three cards and not the one in Default. Three deletions
         // still raise one cards event and one callback.
         EXPECT_EQ(await(DB::deleteGroupCompletely("G")), 3);
         EXPECT_EQ(t.groupsRaised(), 1);
         EXPECT_EQ(t.cardsRaised(), 1);
         EXPECT_EQ(t.callbacks, 1);
         // The cards stay readable as rows marked deleted; the query below also wants them at
         // synced 0.
         for (const char* id : {"1", "2", "3"}) EXPECT_TRUE(await(DB::getCard(id))->deletedAt()) << id;
         EXPECT_EQ(t.search("card"), QStringList{});
         EXPECT_EQ(t.onDb([](SqliteDatabase& db) {
             return db.scalar("SELECT count(*) FROM cards WHERE deleted_at IS NOT NULL AND synced = 0").toLongLong();
         }),
                   3);
         EXPECT_FALSE(DB::getGroupUuid("G"));
         EXPECT_EQ(DB::getGroups(), QStringList{"Default"});
         EXPECT_EQ(DB::getGroupNameByUuid(DB::getGroupUuid("Default").value()), "Default");
     }},
    {"TwoLiveGroupsOfOneNameKeepTheirName",
     [](CardStoreTest& t) {
         // An older database may hold two live rows of one name.
         const QString older(32, u'a');
         const QString newer(32, u'b');
         // The rows are written by direct SQL, because the calls that create groups return the
         // existing one for a known name. loadCache() then makes the service read what was written
         // behind its back.
         t.onDb([&](SqliteDatabase& db) {
             for (const QString& id : {older, newer}) {
                 db.execute("INSERT INTO groups (id, owner_id, name, deleted_at, updated_at, synced) "
                            "VALUES (?, 0, 'Spanish', NULL, 1, 0)",
                            {id});
             }
             return true;
         });
         await(DB::loadCache());
         await(DB::addCard(CardStoreTest::makeCard("hola", "hello", older, QString("o"))));
         t.now += 1000;
         await(DB::addCard(CardStoreTest::makeCard("adios", "bye", newer, QString("n"))));
         t.reopen();
         EXPECT_EQ(DB::getGroups().count("Spanish"), 1);
         // Maps card id to group name, so the comparison does not depend on the order in which
         // each call returns its cards.
         const auto groupsOf = [](const QList<FlashCard>& cards) {
             QMap<QString, QString> out;
             for (const FlashCard& card : cards) out.insert(card.id(), card.group());
             return out;
         };
         const QMap<QString, QString> both{{"o", "Spanish"}, {"n", "Spanish"}};
         EXPECT_EQ(groupsOf(await(DB::getDueCards())), both);
         EXPECT_EQ(groupsOf(await(DB::fetchCardsByIds(t.search("hola") + t.search("adios")))), both);
         EXPECT_EQ(groupsOf(await(DB::getRecentAddedCards())), both);
         // The name points at one group; its count is that group's, as the one-pass count says.
         EXPECT_EQ(DB::getCardsCountInGroup("Spanish"), 1);
         EXPECT_EQ(DB::getGroupCardCounts().byName.value("Spanish"), 1);
         EXPECT_EQ(DB::getGroupCardCounts().total, 2);
         // Once the group holding the name goes, the other one takes it over.
         const QString holder = DB::getGroupUuid("Spanish").value();
         await(DB::deleteGroupCompletely(holder));
         EXPECT_EQ(DB::getGroupUuid("Spanish"), holder == older ? newer : older);
         EXPECT_TRUE(DB::getGroups().contains("Spanish"));
         EXPECT_TRUE(DB::groupOrder().contains("Spanish"));
     }},
    {"OnePassCountsMatchTheCountPerGroup",
     [](CardStoreTest&) {
         const QString a = await(DB::getOrCreateGroup("A"));
         await(DB::getOrCreateGroup("Empty"));
         for (const char* id : {"1", "2", "3"}) await(DB::addCard(CardStoreTest::makeCard("x", "y", a, QString(id))));
         await(DB::addCard(CardStoreTest::makeCard("d", "y", kDefaultGroupId, QString("4"))));
         await(DB::deleteCard("2"));
         const DB::GroupCardCounts counts = DB::getGroupCardCounts();
         EXPECT_EQ(counts.total, 3);
         for (const QString& name : DB::getGroups()) {
             // The default of -1 makes a group missing from the map fail, even the empty one whose
             // count is 0.
             EXPECT_EQ(counts.byName.value(name, -1), DB::getCardsCountInGroup(name)) << name.toStdString();
         }
         // A fixed number as well, since two counts could agree and both include the deleted card:
         // three were added to A and one deleted.
         EXPECT_EQ(counts.byName.value("A"), 2);
     }},
};

TEST_P(GroupStoreTest, Case) { GetParam().run(*this); }

// The case name is appended to the test's name, as in Groups/GroupStoreTest.Case/SortOrders, so a
// single case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Groups, GroupStoreTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

}  // namespace

// The stored name "Default" acts as a key that is translated only for display. Names the user
// chose pass through unchanged.
TEST(GroupLocalization, DefaultIsShownInTheLocale) {
    const AppLocalizations en = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    EXPECT_EQ(localizedGroupName("Default", en), en.defaultGroupLabel());
    EXPECT_EQ(localizedGroupName("Verbs", en), "Verbs");
}
