/*
 * Drives the snack bar service, a singleton that shows one message card at a time at the top of
 * the window. Tests show a message, take the card from currentEntry() and then let time pass
 * through ManualTimers or send mouse events, so lifetimes of minutes or hours are checked without
 * waiting. Cards are held in QPointers because closing one leads to its deletion. As the service
 * outlives every test, the fixture gives it a navigator before each test and takes it away
 * afterwards.
 */
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <QVariantAnimation>

#include "l10n/localization_scope.h"
#include "support/manual_timers.h"
#include "support/widget_fixture.h"
#include "widgets/floating_snack_bar.h"

namespace {

// Ties the singleton service to the window of the current test and replaces real waiting with
// timers moved on by hand.
class SnackBarTest : public WidgetTest {
protected:
    void SetUp() override {
        WidgetTest::SetUp();
        service().setNavigator(host);
    }
    void TearDown() override {
        // The navigator goes first: without one the service shows nothing, so the reset message
        // below clears the old card without putting up a new one. Both steps come before the base
        // class tears down its part.
        service().setNavigator(nullptr);
        service().showSnackBar(QStringLiteral("reset"));  // drops whatever is on screen
        WidgetTest::TearDown();
    }

    static FloatingSnackBarService& service() { return FloatingSnackBarService::instance(); }
    // A QPointer turns null when its card is deleted, so a destroyed card and a hidden one both
    // count as not shown.
    static bool shown(const QPointer<TopSnackBarCard>& card) { return card && card->isVisible(); }

    ManualTimers timers;
};

TEST_F(SnackBarTest, EachKindLivesItsLifetime) {
    // One way of showing a message and what should come of it. An empty duration leaves the
    // lifetime to the kind of message; isError overrides the type, so even a processing message is
    // shown as an error.
    struct Case {
        const char* name;
        std::optional<qint64> duration;
        bool isError;
        SnackBarType type;
        SnackBarType shownAs;
        std::optional<qint64> lifetime;  // none: stays until closed
    };
    const Case cases[] = {
        {"success", std::nullopt, false, SnackBarType::success, SnackBarType::success, 2000},
        {"success 5 s", 5000, false, SnackBarType::success, SnackBarType::success, 5000},
        {"error", std::nullopt, true, SnackBarType::success, SnackBarType::error, std::nullopt},
        {"error type", std::nullopt, false, SnackBarType::error, SnackBarType::error, std::nullopt},
        {"error 3 s", 3000, true, SnackBarType::processing, SnackBarType::error, 3000},
        {"processing", std::nullopt, false, SnackBarType::processing, SnackBarType::processing, 600000},
        {"processing 4 s", 4000, false, SnackBarType::processing, SnackBarType::processing, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().showSnackBar(QString::fromLatin1(c.name), c.duration, c.isError, c.type);
        QPointer<TopSnackBarCard> card = service().currentEntry();
        ASSERT_TRUE(shown(card));
        EXPECT_EQ(card->type(), c.shownAs);
        EXPECT_EQ(card->text(), QString::fromLatin1(c.name));
        if (c.lifetime) {
            // Stops one millisecond short of the end and then takes the last step, which pins the
            // lifetime exactly: a success card is still up at 1999 ms and gone at 2000 ms.
            timers.advance(*c.lifetime - 1);
            EXPECT_TRUE(shown(card));
            timers.advance(1);
            EXPECT_FALSE(shown(card));
            EXPECT_EQ(service().currentEntry(), nullptr);
        } else {
            // A whole day passes without closing the card, so an error without a duration has no
            // long hidden limit. A click on the body then closes it.
            timers.advance(24LL * 3600 * 1000);
            EXPECT_TRUE(shown(card));
            QTest::mouseClick(card, Qt::LeftButton, {}, card->bodyRect().center());
            EXPECT_FALSE(shown(card));
            EXPECT_EQ(service().currentEntry(), nullptr);
            EXPECT_FALSE(service().currentMessage().has_value());
        }
        flushDeletes();
        // Closing hides the card at once, but the object itself must be gone too once the deferred
        // deletes have run.
        EXPECT_TRUE(card.isNull());
    }
}

TEST_F(SnackBarTest, SecondMessageReplacesTheFirstAndOutlivesItsTimer) {
    // Both ways of showing a message have to cancel what the message before them left running.
    for (bool viaSuccess : {false, true}) {
        SCOPED_TRACE(viaSuccess ? "showSuccess" : "showSnackBar");
        auto show = [viaSuccess](const QString& text) {
            viaSuccess ? service().showSuccess(text) : service().showSnackBar(text);
        };
        show(QStringLiteral("first"));
        QPointer<TopSnackBarCard> first = service().currentEntry();
        timers.advance(1500);
        show(QStringLiteral("second"));
        QPointer<TopSnackBarCard> second = service().currentEntry();
        EXPECT_FALSE(shown(first));  // gone at once
        ASSERT_TRUE(shown(second));
        // The first card would have ended at 2000 ms. The second was shown at 1500 ms, so it is
        // now 2100 ms, and a leftover timer of the first would have closed the second by mistake.
        timers.advance(600);  // past the first one's end
        EXPECT_TRUE(shown(second));
        EXPECT_EQ(service().currentEntry(), second);
        // Brings the time to 3500 ms, which is 1500 plus the second card's own 2000. No timer may
        // be left pending after that.
        timers.advance(1400);
        EXPECT_FALSE(shown(second));
        EXPECT_TRUE(timers.pendingMs().isEmpty());
    }
}

TEST_F(SnackBarTest, UpdateMessageChangesOnlyMessagesThatFollowIt) {
    EXPECT_FALSE(service().updateMessage(QStringLiteral("nothing shown")));

    service().showSnackBar(QStringLiteral("Importing 0/10"), std::nullopt, false, SnackBarType::processing);
    QPointer<TopSnackBarCard> progress = service().currentEntry();
    EXPECT_TRUE(service().updateMessage(QStringLiteral("Importing 5/10")));
    EXPECT_EQ(progress->text(), "Importing 5/10");
    EXPECT_EQ(service().currentMessage(), "Importing 5/10");
    QTest::mouseClick(progress, Qt::LeftButton, {}, progress->bodyRect().center());
    // The click closed the card, so there is no message left to change and the call reports false.
    EXPECT_FALSE(service().updateMessage(QStringLiteral("Importing 6/10")));

    service().showSuccess(QStringLiteral("Saved"));
    QPointer<TopSnackBarCard> saved = service().currentEntry();
    // The call returns true and replaces the stored text, yet a card from showSuccess() keeps the
    // words it was created with.
    EXPECT_TRUE(service().updateMessage(QStringLiteral("Other")));
    EXPECT_EQ(saved->text(), "Saved");
    // Closing a success message leaves the stored text alone.
    QTest::mouseClick(saved, Qt::LeftButton, {}, saved->bodyRect().center());
    EXPECT_EQ(service().currentEntry(), nullptr);
    EXPECT_EQ(service().currentMessage(), "Other");
    // A stored text isn't enough for an update: with no card on screen the call reports false,
    // although currentMessage() still holds "Other".
    EXPECT_FALSE(service().updateMessage(QStringLiteral("again")));
}

// A language change shows a message again in the new language when it says how, and ends it
// otherwise; ending a processing message leaves any other kind alone.
TEST_F(SnackBarTest, ALanguageChangeRetranslatesOrEndsTheMessage) {
    LocalizationScope& scope = LocalizationScope::instance();
    scope.setLocaleSetting(QStringLiteral("en"));
    service().showSnackBar(AppLocalizations::of().importing(), std::nullopt, false, SnackBarType::processing);
    // The function is called again after a language change, so it has to look the text up anew
    // instead of returning a string captured earlier.
    service().setRetranslation([] { return AppLocalizations::of().importing(); });
    QPointer<TopSnackBarCard> card = service().currentEntry();
    scope.setLocaleSetting(QStringLiteral("ja"));
    ASSERT_TRUE(shown(card));
    EXPECT_EQ(card->text(), AppLocalizations::of().importing());
    // Guards the check above: if both languages had the same wording, an unchanged card would pass
    // it.
    EXPECT_NE(card->text(), LocalizationScope::resolve(QStringLiteral("en")).importing());
    EXPECT_EQ(service().currentMessage(), AppLocalizations::of().importing());
    // A new text has no retranslation until one is given.
    service().updateMessage(QStringLiteral("Step 2"));
    scope.setLocaleSetting(QStringLiteral("de"));
    // "Step 2" replaced the text without a new retranslation, so the change to German ends the
    // message instead of bringing back the importing text.
    EXPECT_FALSE(shown(card));
    EXPECT_FALSE(service().currentEntry());

    service().showSnackBar(QStringLiteral("Saved"));
    card = service().currentEntry();
    service().endProcessing();
    EXPECT_TRUE(shown(card));
    service().showSnackBar(QStringLiteral("Working"), std::nullopt, false, SnackBarType::processing);
    card = service().currentEntry();
    service().endProcessing();
    EXPECT_FALSE(shown(card));
    // The locale belongs to a singleton as well, so it is put back for whatever runs next.
    scope.setLocaleSetting(QStringLiteral("en"));
}

TEST_F(SnackBarTest, SwipingDownLeavesTheCardWhileSwipingUpClosesIt) {
    // An error without a duration stays until closed, so if the card vanishes here, the swipe did
    // it.
    service().showSnackBar(QStringLiteral("Failed"), std::nullopt, true);
    QPointer<TopSnackBarCard> card = service().currentEntry();
    const QPoint middle = card->bodyRect().center();
    QTest::mousePress(card, Qt::LeftButton, {}, middle);
    // The release lies 30 pixels below the press. It must count neither as a swipe up nor as a
    // click, which would close the card too.
    QTest::mouseRelease(card, Qt::LeftButton, {}, middle + QPoint(0, 30));
    EXPECT_TRUE(shown(card));
    QTest::mousePress(card, Qt::LeftButton, {}, middle);
    QTest::mouseRelease(card, Qt::LeftButton, {}, middle - QPoint(0, 30));
    EXPECT_FALSE(shown(card));
}

TEST_F(SnackBarTest, CardSpansTheTopOfTheWindowAndFollowsItsSize) {
    service().showSnackBar(QStringLiteral("A message long enough to need some room"));
    TopSnackBarCard* card = service().currentEntry();
    // bodyRect() is in the card's own coordinates, so it is mapped to the window before it is
    // compared with the window's margins. The lambda measures anew at each call, which lets it
    // serve before and after the resize.
    auto body = [card] { return QRect(card->mapTo(card->window(), card->bodyRect().topLeft()), card->bodyRect().size()); };
    EXPECT_EQ(body().topLeft(), QPoint(16, 16));
    EXPECT_EQ(body().width(), window->width() - 32);
    window->resize(600, 500);
    // Lets the card handle the window's new size before it is measured: 600 less 16 on either side
    // gives 568.
    QCoreApplication::processEvents();
    EXPECT_EQ(body().width(), 600 - 32);
    EXPECT_EQ(card->fadeIn()->duration(), 200);
}

TEST(SnackBarWithoutWindow, ShowsNothingBeforeStartUpHandsOverTheWindow) {
    FloatingSnackBarService& service = FloatingSnackBarService::instance();
    // This test has no fixture, and the service may have been used by earlier tests, so the state
    // before start-up is set up explicitly.
    service.setNavigator(nullptr);
    service.showSnackBar(QStringLiteral("lost"));
    service.showSuccess(QStringLiteral("lost too"));
    EXPECT_EQ(service.currentEntry(), nullptr);
    EXPECT_FALSE(service.updateMessage(QStringLiteral("x")));
}

}  // namespace
