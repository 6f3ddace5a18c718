/*
 * Exercises the inbox dialog against a fake cloud service, checking what it lists, what it stores
 * and which addresses it hands on. Tests serve notifications, open the dialog, wait for its first
 * fetch and then send mouse and key events to the list's viewport. Reading and deleting are stored
 * asynchronously, so results are awaited and then compared with the rows in the database. Two
 * recorders stand in for the outside world: one replaces the app's URL opener, the other catches
 * what goes to the desktop services directly.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "dialogs/inbox_dialog.h"
#include "dialogs/notification_widget_fixture.h"
#include "support/screenshot.h"
#include "widgets/card_markdown_view.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"

namespace {

using namespace notification_test;
using C = InboxDialogContent;

// Catches what reaches the desktop's handlers by way of QDesktopServices.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Looked up by the name "open" at run time through Qt's meta-object system, so it has to stay
    // a slot taking a QUrl, and a new name would need the same change in SetUp.
    void open(const QUrl& url) { urls.append(url); }
};

class InboxDialogTest : public NotificationWidgetTest {
protected:
    void SetUp() override {
        NotificationWidgetTest::SetUp();
        // Returning true reports the address as opened, while nothing leaves the test. What was
        // asked for is kept in `opened`.
        setUrlOpenerForTesting([this](const QUrl& url) {
            opened.append(url.toString());
            return true;
        });
        for (const char* scheme : {"http", "https", "file", "mailto", "javascript"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
        }
    }
    void TearDown() override {
        // The list has to match the one in SetUp: handlers are global to the process and point at
        // a member of this fixture, as the opener's lambda does, so all are removed before the
        // fixture goes away.
        for (const char* scheme : {"http", "https", "file", "mailto", "javascript"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
        setUrlOpenerForTesting({});
        NotificationWidgetTest::TearDown();
    }

    C* open() {
        showInboxDialog(window.get());
        QCoreApplication::processEvents();
        return content();
    }
    // Searches the whole window instead of the top panel, so the inbox is still found while a
    // detail lies over it. Null means that the dialog has been destroyed.
    C* content() const {
        const QList<C*> all = window->findChildren<C*>();
        return all.isEmpty() ? nullptr : all.first();
    }
    QWidget* detail() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<QWidget*>("inboxDetail") : nullptr;
    }
    // Counts the requests for the notification list in the service's log, whatever they were
    // answered with, so held and failed fetches are included.
    int fetches() const {
        int count = 0;
        for (const auto& request : cloud.requestLog()) count += request.path == "/v1/notifications" ? 1 : 0;
        return count;
    }
    // Opens the dialog on a served inbox and waits for its first fetch to be listed.
    C* openServed(const QJsonArray& items) {
        serve(items);
        C* c = open();
        // Uses EXPECT because a function returning a value cannot contain a gtest ASSERT. The list
        // is awaited by size, so an empty array would be satisfied at once, before any fetch
        // ended.
        EXPECT_TRUE(waitUntil([&] { return c->items().size() == items.size(); }, 5000));
        return c;
    }
    // Waits until the dialog's list satisfies `ready`.
    bool until(const std::function<bool()>& ready) { return waitUntil(ready, 5000); }

    // Item views receive mouse events on their viewport, and the rectangles for rows, avatars and
    // delete buttons are used in its coordinates.
    QWidget* viewport() const { return content()->listView()->viewport(); }
    void click(QPoint at) { QTest::mouseClick(viewport(), Qt::LeftButton, {}, at); }
    // A drag on the list's viewport in steps, as a mouse or a finger would.
    void drag(QPoint from, QPoint to, int steps = 8) {
        QWidget* target = viewport();
        // Sends the event synchronously, with the buttons held at that moment. Moves carry the
        // left button, as a drag needs.
        const auto send = [target](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
            QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons, {});
            QCoreApplication::sendEvent(target, &event);
        };
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
        // Spreads the way evenly and ends exactly on `to`: 120 pixels in 12 steps are moves of 10
        // pixels each.
        for (int i = 1; i <= steps; ++i) send(QEvent::MouseMove, from + (to - from) * i / steps, Qt::LeftButton);
        // The release names the left button as its cause but reports none held, which is the state
        // after the event, as Qt defines it.
        send(QEvent::MouseButtonRelease, to, Qt::NoButton);
        QCoreApplication::processEvents();
    }
    static QJsonObject item(qint64 id, qint64 scheduledMs, const QString& title, qint64 priority = 0) {
        QJsonObject o = remote(id, scheduledMs);
        o["title"] = title;
        o["priority"] = priority;
        return o;
    }
    // Id 1 is the newest and each further id an hour older, so before anything is removed row r
    // shows id r + 1. Several tests rely on that.
    QJsonArray five() const {
        QJsonArray items;
        for (int i = 1; i <= 5; ++i) items.append(remote(i, now() - i * kHour));
        return items;
    }

    // Addresses passed to the app's own opener; the catcher below collects those that went round
    // it to the desktop. A correct click fills this list and leaves the other empty.
    QStringList opened;
    UrlCatcher catcher;
};

TEST_F(InboxDialogTest, TitleCountsUnreadAndFollowsReading) {
    C* c = openServed(five());
    EXPECT_EQ(c->titleText(), "Inbox(5)");
    // The counter reads selected over listed, here none of five.
    EXPECT_EQ(c->counterText(), "0/5");
    // The avatar toggles the read mark.
    for (int r = 0; r < 5; ++r) {
        click(c->avatarRect(r).center());
        // The mark is stored before it shows, so each click is awaited. Addressing rows by index
        // works because reading a notification does not move it.
        ASSERT_TRUE(until([&] { return c->items().at(r).isRead; })) << r;
    }
    EXPECT_EQ(c->titleText(), "Inbox");
    click(c->avatarRect(2).center());
    ASSERT_TRUE(until([&] { return !c->items().at(2).isRead; }));
    EXPECT_EQ(c->titleText(), "Inbox(1)");
    EXPECT_EQ(row(c->items().at(2).id)->isRead, false);
}

TEST_F(InboxDialogTest, HigherPriorityFirstThenNewest) {
    // The month-old item comes first because its priority is 1; the other two share priority 0 and
    // are ordered by time, giving 2, 1, 3.
    C* c = openServed({item(1, now() - 10 * 60'000, "today"), item(2, now() - 30 * kDay, "last month", 1),
                       item(3, now() - kDay, "yesterday")});
    const QList<qint64> order{2, 1, 3};
    EXPECT_EQ(ids(c->items()), order);
}

TEST_F(InboxDialogTest, OpeningADetailMarksItReadAtOnce) {
    QJsonObject first = item(1, now() - 2 * kHour, QStringLiteral("<img src=\"file:///etc/passwd\">"));
    first["body"] = QStringLiteral("- one\n- two\n\n`code`\n\n[site](https://example.org/x)");
    first["expires"] = now() + 3 * kDay;
    C* c = openServed({first, item(2, now() - kHour, "second")});
    ASSERT_EQ(c->titleText(), "Inbox(2)");
    // The second item is an hour newer and takes row 0, so the one under test is in row 1.
    ASSERT_EQ(c->items().at(1).id, 1);
    click(c->rowRect(1).center());
    ASSERT_TRUE(detail());
    ASSERT_TRUE(until([&] { return c->titleText() == "Inbox(1)"; }));
    EXPECT_TRUE(c->items().at(1).isRead);
    EXPECT_TRUE(row(1)->isRead);
    // Server text is shown as text.
    auto* title = detail()->findChild<QLabel*>("detailTitle");
    ASSERT_TRUE(title);
    // With plain text format the label shows the tags literally; under automatic detection Qt
    // could treat this title as rich text and try to load the image.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text(), "<img src=\"file:///etc/passwd\">");
    EXPECT_EQ(detail()->findChild<QLabel*>("detailScheduled")->text(), C::detailTime(now() - 2 * kHour));
    EXPECT_TRUE(detail()->findChild<QLabel*>("detailExpires"));
    EXPECT_FALSE(detail()->findChild<QPushButton*>("detailAction"));
    auto* body = detail()->findChild<CardMarkdownView*>("detailBody");
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->linksInert());
    saveScreenshot(window.get(), QStringLiteral("inbox_detail_markdown"));
    // Clicks all over the body's blocks (the link among them) reach no handler.
    for (QWidget* block : body->findChildren<QWidget*>()) {
        // Walks a grid of 8 by 4 pixels over each block, fine enough to hit the link's text
        // without knowing where the layout put it.
        for (int y = 2; y < block->height(); y += 4) {
            for (int x = 2; x < block->width(); x += 8) QTest::mouseClick(block, Qt::LeftButton, {}, QPoint(x, y));
        }
    }
    settle();
    EXPECT_TRUE(catcher.urls.isEmpty());
    EXPECT_TRUE(opened.isEmpty());
    // Inbox and detail are both still open, so none of those clicks closed a dialog either.
    EXPECT_EQ(host->dialogCount(), 2);
}

TEST_F(InboxDialogTest, SelectAllTogglesAndDeletingKeepsSelectionMode) {
    QJsonArray three;
    for (int i = 1; i <= 3; ++i) three.append(remote(i, now() - i * kHour));
    C* c = openServed(three);
    EXPECT_FALSE(c->selectAllButton()->isVisibleTo(c));
    EXPECT_FALSE(c->deleteSelectedButton()->isEnabled());
    QTest::mouseClick(c->selectionButton(), Qt::LeftButton);
    EXPECT_TRUE(c->selectionMode());
    EXPECT_TRUE(c->selectAllButton()->isVisibleTo(c));
    EXPECT_EQ(c->selectAllButton()->toolTip(), "Select all");
    QTest::mouseClick(c->selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(c->counterText(), "3/3");
    EXPECT_EQ(c->selectAllButton()->toolTip(), "Deselect all");
    QTest::mouseClick(c->selectAllButton(), Qt::LeftButton);
    EXPECT_TRUE(c->selectedIds().isEmpty());
    // Clicks on a row or its avatar select in selection mode; no detail opens.
    click(c->rowRect(0).center());
    click(c->avatarRect(1).center());
    EXPECT_EQ(c->counterText(), "2/3");
    // With two of three rows selected the button offers "Select all" again; "Deselect all" appears
    // when the selection is complete.
    EXPECT_EQ(c->selectAllButton()->toolTip(), "Select all");
    EXPECT_EQ(host->dialogCount(), 1);
    EXPECT_FALSE(c->items().at(0).isRead);
    saveScreenshot(window.get(), QStringLiteral("inbox_selection_mode"));

    QTest::mouseClick(c->deleteSelectedButton(), Qt::LeftButton);
    // Waits for the list and the selection together, as the ids of deleted rows must not linger in
    // the selection.
    ASSERT_TRUE(until([&] { return c->items().size() == 1 && c->selectedIds().isEmpty(); }));
    EXPECT_TRUE(c->selectionMode());
    EXPECT_EQ(c->counterText(), "0/1");
    EXPECT_EQ(ids(c->items()), QList<qint64>{3});
    // Deleting flags the stored row instead of removing it, which is why the row can still be read
    // here.
    EXPECT_TRUE(row(1)->isUserDeleted);
    EXPECT_TRUE(row(2)->isUserDeleted);
    EXPECT_FALSE(row(3)->isUserDeleted);
    // The selection-mode button leaves the mode.
    QTest::mouseClick(c->selectionButton(), Qt::LeftButton);
    EXPECT_FALSE(c->selectionMode());
}

TEST_F(InboxDialogTest, SwipedRowIsGoneWithoutQuestionAndStaysGoneOnAFetchOfTheSameVersion) {
    C* c = openServed(five());
    const QRect r = c->rowRect(0);
    // A short swipe springs back.
    drag(r.center() + QPoint(r.width() / 3, 0), r.center() + QPoint(r.width() / 3 - int(r.width() * 0.3), 0));
    EXPECT_EQ(c->items().size(), 5);
    // The row slides back over time; the next drag has to wait until no row is being swiped.
    ASSERT_TRUE(until([&] { return c->listView()->swipeRow() == -1; }));
    // The wrong way does nothing.
    drag(r.center() - QPoint(r.width() / 3, 0), r.center() + QPoint(r.width() / 3, 0));
    EXPECT_EQ(c->items().size(), 5);
    // Past 40 % towards the start: deleted, nothing asked.
    drag(QPoint(r.right() - 10, r.center().y()), QPoint(r.right() - 10 - int(r.width() * 0.45), r.center().y()));
    EXPECT_EQ(host->dialogCount(), 1);
    EXPECT_EQ(c->items().size(), 4);
    ASSERT_TRUE(until([&] { return !listed().contains(1); }));
    EXPECT_TRUE(row(1)->isUserDeleted);
    // The service still serves all five, so this shows that the stored deletion wins over a
    // fetched copy of the same notification.
    sync();
    EXPECT_EQ(c->items().size(), 4);
    EXPECT_FALSE(listed().contains(1));
}

TEST_F(InboxDialogTest, TrailingButtonDeleteKeyAndLongPress) {
    C* c = openServed(five());
    click(c->deleteRect(0).center());
    ASSERT_TRUE(until([&] { return c->items().size() == 4; }));
    EXPECT_TRUE(row(1)->isUserDeleted);
    c->listView()->setFocus();
    // After the first deletion the rows hold ids 2, 3, 4 and 5, so index 1 is id 3, the one
    // expected to be flagged below.
    c->listView()->setCurrentIndex(c->listView()->model()->index(1, 0));
    QTest::keyClick(c->listView(), Qt::Key_Delete);
    ASSERT_TRUE(until([&] { return c->items().size() == 3; }));
    EXPECT_TRUE(row(3)->isUserDeleted);
    // Enter opens the current row.
    QTest::keyClick(c->listView(), Qt::Key_Return);
    ASSERT_TRUE(detail());
    host->dismissTop();
    flushDeletes();
    // A 500 ms hold starts the selection with the held row.
    const QPoint at = c->rowRect(2).center();
    QTest::mousePress(viewport(), Qt::LeftButton, {}, at);
    timers->advance(499);
    EXPECT_FALSE(c->selectionMode());
    timers->advance(1);
    EXPECT_TRUE(c->selectionMode());
    // Letting go after the hold must neither deselect the row again nor open its detail.
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(c->selectedIds(), QSet<qint64>{c->items().at(2).id});
    EXPECT_EQ(host->dialogCount(), 1);
}

TEST_F(InboxDialogTest, PullAndF5FetchOnceWithTheRingAndFailuresLeaveTheList) {
    C* c = openServed(five());
    ASSERT_TRUE(until([&] { return fetches() == 1; }));
    // A pull while the opening fetch still runs joins it: let that one end first.
    settle(300);
    const QRect r = c->rowRect(0);
    // Pulling 40 pixels is too little to start a refresh; 120 pixels, as used below, is enough.
    drag(r.center(), r.center() + QPoint(0, 40));
    EXPECT_FALSE(c->refreshing());
    // Queued before the pull so that the next request gets no answer, which keeps the refresh
    // running long enough to try a second one.
    cloud.addFault(FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Hold));
    drag(r.center(), r.center() + QPoint(0, 120), 12);
    EXPECT_TRUE(c->refreshing());
    EXPECT_TRUE(c->ring()->isVisible());
    ASSERT_TRUE(until([&] { return fetches() >= 2; }));
    EXPECT_EQ(fetches(), 2);
    // Still running: a second pull and F5 send nothing more.
    drag(r.center(), r.center() + QPoint(0, 120), 12);
    QTest::keyClick(c->listView(), Qt::Key_F5);
    // The held fetch ends at its time-out; the list stays.
    ASSERT_TRUE(until([&] { return !c->refreshing(); }));
    EXPECT_FALSE(c->ring()->isVisible());
    EXPECT_EQ(fetches(), 2);
    EXPECT_EQ(c->items().size(), 5);

    // An error answer and a dropped connection must both end the refresh and leave the five listed
    // items in place.
    for (auto fault : {FakeCloudService::Fault::answer(500), FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Drop)}) {
        cloud.addFault(fault);
        const int before = fetches();
        QTest::keyClick(c->listView(), Qt::Key_F5);
        EXPECT_TRUE(c->refreshing());
        ASSERT_TRUE(until([&] { return !c->refreshing(); }));
        // The network layer may send a GET again once when the connection drops.
        EXPECT_GE(fetches(), before + 1);
        EXPECT_EQ(c->items().size(), 5);
    }
    cloud.releaseHeld();
}

TEST_F(InboxDialogTest, SignedOutOpeningShowsTheLastListAndFetchesNothing) {
    serve({});
    // Clearing the token signs the user out. The row is then put into the database directly and
    // loaded from there, so no request is needed to fill the list.
    AuthService::setSessionToken(std::nullopt);
    NotificationItem kept;
    kept.id = 9;
    kept.title = QStringLiteral("kept");
    kept.scheduled = now() - kHour;
    putRow(kept);
    await(service().loadLocalInbox());
    C* c = open();
    // Nothing signals that a fetch did not happen, so the test allows 200 ms in which one could
    // show up in the log.
    settle(200);
    EXPECT_EQ(ids(c->items()), QList<qint64>{9});
    EXPECT_EQ(fetches(), 0);
    // F5 asks again; still signed out, nothing is sent.
    QTest::keyClick(c->listView(), Qt::Key_F5);
    settle(100);
    EXPECT_FALSE(c->refreshing());
    EXPECT_EQ(fetches(), 0);
    // A notification not yet due is not listed.
    kept.id = 10;
    kept.scheduled = now() + 60'000;
    putRow(kept);
    await(service().loadLocalInbox());
    EXPECT_EQ(ids(c->items()), QList<qint64>{9});
}

TEST_F(InboxDialogTest, ClosedBeforeTheFetchEndsOnlyTheStoreChanges) {
    serve(five());
    // The answer comes 300 ms late, leaving time to close and destroy the dialog while the request
    // is under way. The five rows must still arrive, as the fetch does not depend on the dialog.
    FakeCloudService::Fault slow = FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Delay);
    slow.delayMs = 300;
    cloud.addFault(slow);
    open();
    host->dismissTop();
    flushDeletes();
    EXPECT_FALSE(content());
    ASSERT_TRUE(waitUntil([this] { return rows().size() == 5; }, 5000));
}

TEST_F(InboxDialogTest, ActionsOpenOnlyWebAddresses) {
    QJsonArray items;
    // Adds one notification with the given action; without a value the field is left out
    // altogether. Ages rise by a minute per id, so the ids are listed in order.
    const auto action = [&](qint64 id, const char* type, std::optional<const char*> value) {
        QJsonObject o = remote(id, now() - id * 60'000);
        o["actiontype"] = type;
        if (value) o["actionvalue"] = *value;
        items.append(o);
    };
    action(1, "URL", std::nullopt);
    action(2, "APP_ROUTE", "settings");
    action(3, "URL", "https://example.org/news?id=1");
    action(4, "URL", "file:///etc/passwd");
    action(5, "URL", "javascript:alert(1)");
    action(6, "URL", "mailto:x@y.z");
    action(7, "URL", "quibbet-custom://x");
    action(8, "URL", "not an address");
    action(9, "NONE", "https://example.org/");
    C* c = openServed(items);
    // Finds the row by id and scrolls to it first, because a row outside the viewport cannot be
    // clicked. Returns null when the detail offers no action button, which is the expected result
    // for ids 1 and 9.
    const auto openDetail = [&](qint64 id) -> QPushButton* {
        for (int r = 0; r < c->items().size(); ++r) {
            if (c->items().at(r).id != id) continue;
            c->listView()->scrollTo(c->listView()->model()->index(r, 0));
            click(c->rowRect(r).center());
        }
        EXPECT_TRUE(detail());
        return detail() ? detail()->findChild<QPushButton*>("detailAction") : nullptr;
    };
    EXPECT_FALSE(openDetail(1));
    host->dismissTop();
    EXPECT_FALSE(openDetail(9));
    host->dismissTop();
    QPushButton* goTo = openDetail(2);
    ASSERT_TRUE(goTo);
    EXPECT_EQ(goTo->text(), "Go to");
    QTest::mouseClick(goTo, Qt::LeftButton);
    flushDeletes();
    // Using the action closes the detail and leaves the inbox open. The same count is expected
    // after the link and after the refused addresses.
    EXPECT_EQ(host->dialogCount(), 1);
    QPushButton* link = openDetail(3);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->text(), "Open link");
    QTest::mouseClick(link, Qt::LeftButton);
    ASSERT_TRUE(until([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QStringList{"https://example.org/news?id=1"});
    flushDeletes();
    EXPECT_EQ(host->dialogCount(), 1);
    // These details do offer a button, but pressing it opens nothing: `opened` must keep the
    // single web address from id 3.
    for (qint64 id : {4, 5, 6, 7, 8}) {
        SCOPED_TRACE(id);
        QPushButton* button = openDetail(id);
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        EXPECT_EQ(host->dialogCount(), 1);
    }
    EXPECT_EQ(opened.size(), 1);
    EXPECT_TRUE(catcher.urls.isEmpty());
}

TEST(InboxTimes, FormatTimeAndDetailTime) {
    // Fixed local time, 8 March 2025 at 10:00, so the expected texts do not depend on when the
    // test runs.
    const qint64 now = QDateTime(QDate(2025, 3, 8), QTime(10, 0)).toMSecsSinceEpoch();
    struct Case {
        qint64 agoMs;
        const char* text;
    };
    // Covers both sides of each limit. Values are cut, not rounded: 61 minutes read "1 h ago" and
    // 23 h 59 min read "23 h ago". A time five seconds ahead counts as "Just now", and 25 hours
    // back gives the date.
    const Case cases[] = {
        {0, "Just now"},       {59'000, "Just now"},        {-5'000, "Just now"},
        {60'000, "1 min ago"}, {59 * 60'000, "59 min ago"}, {61 * 60'000, "1 h ago"},
        {(23 * 60 + 59) * 60'000LL, "23 h ago"},            {25 * 3600'000LL, "3/7 09:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(InboxDialogContent::formatTime(now - c.agoMs, now), c.text) << c.agoMs;
    const qint64 march7 = QDateTime(QDate(2025, 3, 7), QTime(9, 5)).toMSecsSinceEpoch();
    EXPECT_EQ(InboxDialogContent::formatTime(march7, now), "3/7 09:05");
    EXPECT_EQ(InboxDialogContent::detailTime(march7), "2025/03/07 09:05");
}

TEST_F(InboxDialogTest, Screenshots) {
    QJsonArray items;
    items.append(item(1, now() - 5 * 60'000, "Welcome to the new sync", 1));
    QJsonObject second = item(2, now() - 3 * kHour, QString::fromUtf8("メンテナンスのお知らせ"));
    second["body"] = QString::fromUtf8("サーバーのメンテナンスを行います。ご不便をおかけしますが、よろしくお願いいたします。") +
                     QStringLiteral(" A long second line that goes on and on so that the row has to cut it off.");
    items.append(second);
    items.append(item(3, now() - 2 * kDay, "Older news"));
    serve(items);
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        applyLook(look.dark, look.size, look.locale);
        C* c = open();
        ASSERT_TRUE(until([&] { return c->items().size() == 3; }));
        // The read mark is stored and survives closing the dialog. A click in a later look would
        // toggle it back to unread, so it is made just once.
        if (!c->items().at(2).isRead) {
            click(c->avatarRect(2).center());
            ASSERT_TRUE(until([&] { return c->items().at(2).isRead; }));
        }
        saveScreenshot(window.get(), QStringLiteral("inbox_rows_%1").arg(look.name));
        QTest::mouseClick(c->selectionButton(), Qt::LeftButton);
        click(c->rowRect(1).center());
        saveScreenshot(window.get(), QStringLiteral("inbox_selection_%1").arg(look.name));
        // Leaves selection mode again before the dialog is closed.
        QTest::mouseClick(c->selectionButton(), Qt::LeftButton);
        host->dismissTop();
        flushDeletes();
    }
    // A detail with a Markdown body, and the empty inbox.
    QJsonObject rich = item(4, now() - kHour, "Release notes");
    rich["body"] = QStringLiteral("**New:**\n\n- faster sync\n- a dark theme\n\n```\nquibbet --version\n```\n\nRead [more](https://example.org).");
    rich["actiontype"] = "URL";
    rich["actionvalue"] = "https://example.org";
    // The last opening's fetch ends before the service changes.
    settle(300);
    serve({rich});
    for (const Look& look : kLooks) {
        applyLook(look.dark, look.size, look.locale);
        C* c = open();
        ASSERT_TRUE(until([&] { return c->items().size() == 1; }));
        click(c->rowRect(0).center());
        settle(100);
        saveScreenshot(window.get(), QStringLiteral("inbox_detail_%1").arg(look.name));
        // Closes the detail first and then the inbox under it.
        host->dismissTop();
        host->dismissTop();
        flushDeletes();
    }
    // Signing out keeps the next openings from fetching the served item again. All four
    // notifications are then flagged as deleted and the local list is reloaded, which leaves it
    // empty.
    AuthService::setSessionToken(std::nullopt);
    await(DatabaseService::markNotificationsDeleted(DatabaseService::generation(), {1, 2, 3, 4}));
    await(service().loadLocalInbox());
    for (const Look& look : kLooks) {
        applyLook(look.dark, look.size, look.locale);
        C* c = open();
        EXPECT_TRUE(c->showsEmpty());
        if (look.dark && look.size.width() > 1000) {
            // An empty inbox refreshes with F5 too (signed in with nothing to fetch).
            serve({});
            QWidget* empty = c->findChild<QWidget*>("inboxEmpty");
            empty->setFocus();
            QTest::keyClick(empty, Qt::Key_F5);
            // The count of one presumes that the log starts afresh with the serve above, since
            // earlier looks have already fetched. Waiting for the refresh to end keeps the ring
            // out of the picture.
            ASSERT_TRUE(until([&] { return fetches() == 1 && !c->refreshing(); }));
            EXPECT_TRUE(c->showsEmpty());
        }
        saveScreenshot(window.get(), QStringLiteral("inbox_empty_%1").arg(look.name));
        host->dismissTop();
        flushDeletes();
    }
}

}  // namespace

#include "inbox_dialog_test.moc"
