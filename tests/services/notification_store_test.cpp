/*
 * Checks how a notification is read from its cloud form, how it survives the trip through its
 * local row form, and which rows the inbox lists. The item tests feed JSON literals to the model
 * with a fixed fetch time, which replaces a schedule that can't be read. The inbox test stores
 * rows, loads them through the service and compares ids in order, then moves the timers on and
 * loads again.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "notification_fixture.h"
#include "utils/errors.h"

using namespace notification_test;

namespace {

// Text that doesn't parse gives an empty map and no error, so a typo in a literal looks like an
// object without keys.
QVariantMap json(const char* text) { return QJsonDocument::fromJson(text).object().toVariantMap(); }

// 10:00 UTC on 15 May 2024, in milliseconds since the epoch.
constexpr qint64 kFetchedAt = 1'715'767'200'000;

}  // namespace

TEST(NotificationItemTest, ReadsTheCloudForm) {
    // Berlin is two hours ahead of UTC in May, so 10:00Z, 12:00+02:00 and a plain 12:00 below all
    // name the same instant.
    seed::ScopedTimeZone zone("Europe/Berlin");
    struct Case {
        const char* name;
        const char* object;
        std::function<void(const NotificationItem&)> check;
    };
    const QList<Case> cases = {
        {"ISO time with a zone is that instant", R"({"id": 1, "scheduled": "2024-05-15T10:00:00Z"})",
         [](const NotificationItem& item) { EXPECT_EQ(item.scheduled, 1'715'767'200'000); }},
        {"ISO time with an offset", R"({"id": 1, "scheduled": "2024-05-15T12:00:00+02:00"})",
         [](const NotificationItem& item) { EXPECT_EQ(item.scheduled, 1'715'767'200'000); }},
        {"ISO time without a zone is local", R"({"id": 1, "scheduled": "2024-05-15T12:00:00"})",
         [](const NotificationItem& item) { EXPECT_EQ(item.scheduled, seed::localMs(2024, 5, 15, 12)); }},
        {"an integer is kept unchanged", R"({"id": 1, "scheduled": 1234567, "expires": 7654321})",
         [](const NotificationItem& item) {
             EXPECT_EQ(item.scheduled, 1234567);
             EXPECT_EQ(item.expires, 7654321);
         }},
        {"a text that is no date is the fetch time", R"({"id": 1, "scheduled": "soon", "expires": "never"})",
         [](const NotificationItem& item) {
             EXPECT_EQ(item.scheduled, kFetchedAt);
             // An unreadable schedule falls back to the fetch time, but an unreadable expiry stays
             // unset.
             EXPECT_FALSE(item.expires);
         }},
        {"missing keys take the defaults", R"({"id": 9})",
         [](const NotificationItem& item) {
             EXPECT_EQ(item.ver, 1);
             EXPECT_EQ(item.type, "NOTIFICATION");
             EXPECT_EQ(item.title, "");
             EXPECT_EQ(item.body, "");
             EXPECT_EQ(item.actiontype, "NONE");
             EXPECT_FALSE(item.actionvalue);
             EXPECT_FALSE(item.description);
             EXPECT_EQ(item.scheduled, kFetchedAt);
             EXPECT_EQ(item.priority, 0);
         }},
        {"a numeric title becomes its text", R"({"id": 1, "title": 42, "body": true})",
         [](const NotificationItem& item) {
             EXPECT_EQ(item.title, "42");
             EXPECT_EQ(item.body, "true");
         }},
        {"type and marks never come from the server",
         R"({"id": 1, "type": "REMINDER", "is_read": 1, "is_user_deleted": 1, "ver": 3, "priority": 5,
             "actiontype": "URL", "actionvalue": "https://example.org", "description": "d"})",
         [](const NotificationItem& item) {
             EXPECT_EQ(item.type, "NOTIFICATION");
             // The object sends 1 for both marks, yet they stay false, while ver and priority are
             // taken over.
             EXPECT_FALSE(item.isRead);
             EXPECT_FALSE(item.isUserDeleted);
             EXPECT_EQ(item.ver, 3);
             EXPECT_EQ(item.priority, 5);
             EXPECT_EQ(item.actiontype, "URL");
             EXPECT_EQ(item.actionvalue, "https://example.org");
             EXPECT_EQ(item.description, "d");
         }},
        {"an integer beyond any instant counts as unreadable", R"({"id": 1, "scheduled": 9000000000000000000})",
         [](const NotificationItem& item) { EXPECT_EQ(item.scheduled, kFetchedAt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(NotificationItem::fromRemoteMap(json(c.object), kFetchedAt));
    }
}

TEST(NotificationItemTest, RefusesAnIdThatIsNoInteger) {
    // The id has no default, so a missing one is refused like a wrong one. For ver and priority
    // only a missing key is fine: no ver gives 1, but "2" as text throws.
    for (const char* object : {R"({"id": "7"})", R"({"id": 7.5})", R"({"title": "no id"})", R"({"id": null})",
                               R"({"id": 7, "ver": "2"})", R"({"id": 7, "priority": 1.5})"}) {
        SCOPED_TRACE(object);
        EXPECT_THROW(NotificationItem::fromRemoteMap(json(object), kFetchedAt), TypeError);
    }
}

TEST(NotificationItemTest, RowFormRoundTrips) {
    NotificationItem item;
    item.id = 12;
    item.ver = 3;
    item.description = QStringLiteral("internal");
    item.title = QStringLiteral("T");
    item.body = QStringLiteral("**B**");
    item.actiontype = QStringLiteral("APP_ROUTE");
    item.actionvalue = QStringLiteral("settings");
    item.scheduled = 1000;
    item.isRead = true;
    item.priority = 4;
    const QVariantMap row = item.toLocalMap();
    // Ten fields are set above; type, expires and isUserDeleted make 13. A field left unset still
    // gets its key, as expires does with a null.
    EXPECT_EQ(row.keys().size(), 13);
    EXPECT_TRUE(row.value("expires").isNull());
    EXPECT_EQ(row.value("is_read"), 1);
    EXPECT_EQ(row.value("is_user_deleted"), 0);
    EXPECT_EQ(item.toJson(), row);
    EXPECT_EQ(NotificationItem::fromMap(row), item);
}

class NotificationStoreTest : public NotificationTest {};

TEST_F(NotificationStoreTest, ListsDueRowsByPriorityThenNewestAndHidesFutureAndDeleted) {
    const auto make = [&](qint64 id, qint64 scheduled, qint64 priority, bool deleted = false,
                          QString type = QStringLiteral("NOTIFICATION")) {
        NotificationItem item;
        item.id = id;
        item.scheduled = scheduled;
        item.priority = priority;
        item.isUserDeleted = deleted;
        item.type = std::move(type);
        putRow(item);
    };
    make(1, now() - 3 * kHour, 0);
    make(2, now() - 1 * kHour, 0);
    make(3, now() - 5 * kDay, 5);            // older, but higher priority
    make(4, now() + 60 * 1000, 9);           // a minute ahead
    make(5, now() - kHour, 9, true);         // deleted by the user
    make(6, now() - kHour, 9, false, "REMINDER");
    make(7, now(), 0);                       // due this very moment

    int heard = 0;
    // Declared after heard and so destroyed before it, which ends the connection while the counter
    // still exists.
    QObject listening;
    QObject::connect(&service().inboxNotifier(), &ValueNotifier::changed, &listening, [&] { ++heard; });
    await(service().loadLocalInbox());
    // Row 3 leads with priority 5; the others have priority 0 and go from newest to oldest: 7
    // (now), 2 (one hour ago), 1 (three hours ago). Row 4 is not due yet, 5 is deleted and 6 has
    // another type.
    EXPECT_EQ(listed(), (QList<qint64>{3, 7, 2, 1}));
    EXPECT_EQ(heard, 1);
    // The same list again still tells the listeners.
    await(service().loadLocalInbox());
    EXPECT_EQ(heard, 2);

    // Brings the clock exactly to the schedule of row 4, which counts as due, and its priority 9
    // puts it ahead of row 3.
    timers->advance(60 * 1000);
    await(service().loadLocalInbox());
    EXPECT_EQ(listed(), (QList<qint64>{4, 3, 7, 2, 1}));
}
