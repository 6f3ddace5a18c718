/*
 * Drives the reminder settings dialog as a user would, with mouse clicks and key presses, and
 * checks what ends up in the settings database, in the settings held in memory and in the
 * notification service. A test seeds the settings first, opens the dialog so that it shows them,
 * edits through its widgets, then saves or closes and reads the result back. The fixture finds the
 * dialog through the panel on top of the dialog host. Tests that look at pending reminders start
 * the service before they save. The minutes estimate is checked separately as a plain function,
 * without a window.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "dialogs/notification_widget_fixture.h"
#include "dialogs/reminder_settings_dialog.h"
#include "l10n/app_localizations.h"
#include "services/app_settings_service.h"
#include "support/screenshot.h"
#include "widgets/toggle_switch.h"

namespace {

using namespace notification_test;
using D = ReminderSettingsDialog;

class ReminderDialogTest : public NotificationWidgetTest {
protected:
    // Gives null when no panel is on top or the panel holds no such dialog, so a test can assert
    // on the result before using it.
    D* open() {
        showReminderSettingsDialog(window.get());
        QCoreApplication::processEvents();
        return dialog();
    }
    // Searches again on every call instead of keeping a pointer, since a saved or dismissed dialog
    // is deleted and a kept pointer would dangle.
    D* dialog() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<D*>() : nullptr;
    }
    // Awaits each write before the next, so all three values are in place when it returns. Call it
    // before open(), because the tests expect the dialog to show these values from the start.
    void store(bool enabled, const QList<int>& days, const QString& time) {
        await(AppSettingsService::setReminderEnabled(enabled));
        await(AppSettingsService::setReminderDays(days));
        await(AppSettingsService::setReminderTime(time));
    }
    // Saves and waits until the dialog has closed.
    void save() {
        // The spy has to exist before the click, or a signal sent during the click would be
        // missed.
        QSignalSpy finished(dialog(), &D::saveFinished);
        QTest::mouseClick(dialog()->saveButton(), Qt::LeftButton);
        // wait() only sees signals that arrive after it starts, so the size check covers a save
        // that finished during the click. A failed assertion here returns from this helper only,
        // not from the calling test.
        ASSERT_TRUE(finished.wait(5000) || finished.size() == 1);
        flushDeletes();
        EXPECT_EQ(host->dialogCount(), 0);
    }
    static QString stored(const char* key) {
        const auto value = DatabaseService::getSettingValue(QString::fromLatin1(key));
        return value ? value->toString() : QStringLiteral("<none>");
    }
    // Selecting everything first makes the new keys replace the old text. The keys arrive one at a
    // time through the field's own input handling.
    static void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    static void enter(QLineEdit* field) { QTest::keyClick(field, Qt::Key_Return); }
};

TEST_F(ReminderDialogTest, StoredTimesShowAsTwoDigitFieldsAndSaveNormalized) {
    initService();
    struct Case {
        const char* stored;
        const char* hour;
        const char* minute;
        const char* saved;
    };
    // Nothing is edited between opening and saving, so the saved text is the dialog's own reading
    // of the stored one. Hour and minute fall back separately: "x:y" gives 08 and 30, while "9"
    // keeps its hour and takes only the minute 30.
    const Case cases[] = {
        {"20:00", "20", "00", "20:00"},
        {"7:5", "07", "05", "07:05"},
        {"x:y", "08", "30", "08:30"},
        {"9", "09", "30", "09:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        store(true, {0, 1, 2, 3, 4, 5, 6}, QString::fromLatin1(c.stored));
        ASSERT_TRUE(open());
        EXPECT_EQ(dialog()->hourField()->text(), c.hour);
        EXPECT_EQ(dialog()->minuteField()->text(), c.minute);
        save();
        EXPECT_EQ(stored("reminder_time"), c.saved);
        EXPECT_EQ(AppSettings::instance().reminderTime(), c.saved);
    }
}

TEST_F(ReminderDialogTest, ArrowsWrapAndTypingClampsThenEnterRewrites) {
    store(true, {0}, QStringLiteral("23:00"));
    D* d = open();
    ASSERT_TRUE(d);
    // The second argument of arrow() picks the direction, true for up. From 23, up gives 0 and
    // down returns to 23.
    QTest::mouseClick(d->arrow(d->hourField(), true), Qt::LeftButton);
    EXPECT_EQ(d->hour(), 0);
    EXPECT_EQ(d->hourField()->text(), "00");
    QTest::mouseClick(d->arrow(d->hourField(), false), Qt::LeftButton);
    EXPECT_EQ(d->hourField()->text(), "23");
    QTest::mouseClick(d->arrow(d->minuteField(), false), Qt::LeftButton);
    EXPECT_EQ(d->minute(), 59);
    EXPECT_EQ(d->minuteField()->text(), "59");
    QTest::mouseClick(d->arrow(d->minuteField(), true), Qt::LeftButton);
    EXPECT_EQ(d->minuteField()->text(), "00");

    // While typing, only the value is clamped: 75 counts as 59 but the field still reads "75"
    // until Enter rewrites it.
    type(d->minuteField(), "75");
    EXPECT_EQ(d->minute(), 59);
    EXPECT_EQ(d->minuteField()->text(), "75");
    enter(d->minuteField());
    EXPECT_EQ(d->minuteField()->text(), "59");
    // Enter in the field rewrites it; it does not save.
    EXPECT_EQ(host->dialogCount(), 1);

    type(d->minuteField(), "7");
    EXPECT_EQ(d->minute(), 7);
    // A letter yields no number, so the last good value, 7, stays and Enter writes it back as
    // "07".
    type(d->minuteField(), "a");
    EXPECT_EQ(d->minute(), 7);
    enter(d->minuteField());
    EXPECT_EQ(d->minuteField()->text(), "07");
    // At most two characters.
    type(d->hourField(), "123");
    EXPECT_EQ(d->hourField()->text(), "12");
    EXPECT_EQ(d->hour(), 12);
}

TEST_F(ReminderDialogTest, SwitchedOffChipsIgnoreClicksAndSavingCancelsThePendingReminder) {
    initService();
    store(true, {0, 1, 2, 3, 4, 5, 6}, QStringLiteral("20:00"));
    // Arms a reminder up front, so that finding none at the end shows that the save cancelled it.
    await(service().updateStudyReminders());
    ASSERT_TRUE(service().reminderPending());
    D* d = open();
    QTest::mouseClick(d->enableSwitch(), Qt::LeftButton);
    EXPECT_FALSE(d->enabled());
    QTest::mouseClick(d->dayChip(3), Qt::LeftButton);
    EXPECT_TRUE(d->dayChip(3)->isChecked());
    EXPECT_EQ(d->days(), (QList<int>{0, 1, 2, 3, 4, 5, 6}));
    // The time stays editable.
    QTest::mouseClick(d->arrow(d->hourField(), true), Qt::LeftButton);
    EXPECT_EQ(d->hour(), 21);
    save();
    EXPECT_EQ(stored("reminder_enabled"), "false");
    EXPECT_EQ(stored("reminder_time"), "21:00");
    EXPECT_FALSE(service().reminderPending());
}

TEST_F(ReminderDialogTest, ChosenDaysAreStoredSortedAndNoDayTurnsRemindersOff) {
    initService();
    store(true, {0, 1, 2, 3, 4, 5, 6}, QStringLiteral("20:00"));
    D* d = open();
    for (int day = 0; day < 7; ++day) QTest::mouseClick(d->dayChip(day), Qt::LeftButton);
    EXPECT_TRUE(d->days().isEmpty());
    // Clicked in the order 6, 0 on purpose: days() has to return them sorted, whatever the order
    // of the clicks.
    QTest::mouseClick(d->dayChip(6), Qt::LeftButton);
    QTest::mouseClick(d->dayChip(0), Qt::LeftButton);
    EXPECT_EQ(d->days(), (QList<int>{0, 6}));
    save();
    EXPECT_EQ(stored("reminder_days"), "0,6");
    EXPECT_TRUE(service().reminderPending());

    // No day at all: an empty list, reminders off, nothing pending, also after a reload.
    d = open();
    QTest::mouseClick(d->dayChip(0), Qt::LeftButton);
    QTest::mouseClick(d->dayChip(6), Qt::LeftButton);
    // The steps of save() are spelled out here because the switch must be read between the click
    // and the closing of the dialog. Saving without a day flips that switch by itself.
    QSignalSpy finished(d, &D::saveFinished);
    QTest::mouseClick(d->saveButton(), Qt::LeftButton);
    EXPECT_FALSE(d->enableSwitch()->isChecked());
    ASSERT_TRUE(finished.wait(5000) || finished.size() == 1);
    EXPECT_EQ(stored("reminder_days"), "");
    EXPECT_EQ(stored("reminder_enabled"), "false");
    EXPECT_FALSE(service().reminderPending());
    await(AppSettingsService::init(true, QStringLiteral("00000000")));
    EXPECT_FALSE(AppSettings::instance().reminderEnabled());
    // Scheduling again from the reloaded settings must not arm anything either.
    await(service().updateStudyReminders());
    EXPECT_FALSE(service().reminderPending());
}

TEST_F(ReminderDialogTest, TheCloseButtonStoresNothing) {
    store(true, {1, 3}, QStringLiteral("06:15"));
    D* d = open();
    // Two edits are made before closing, so that a stray write would show as "false" or as an hour
    // of 07.
    QTest::mouseClick(d->enableSwitch(), Qt::LeftButton);
    QTest::mouseClick(d->arrow(d->hourField(), true), Qt::LeftButton);
    auto* close = host->topPanel()->findChild<QToolButton*>("dialogCloseButton");
    ASSERT_TRUE(close);
    QTest::mouseClick(close, Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(host->dialogCount(), 0);
    EXPECT_EQ(stored("reminder_enabled"), "true");
    EXPECT_EQ(stored("reminder_days"), "1,3");
    EXPECT_EQ(stored("reminder_time"), "06:15");
}

TEST_F(ReminderDialogTest, SavingArmsTheReminderWithLocalizedTexts) {
    initService();
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("de"));
    // Wednesday 12:00 in Berlin: the reminder is due at 12:01.
    store(true, {2}, QStringLiteral("12:01"));
    D* d = open();
    save();
    ASSERT_TRUE(service().reminderPending());
    // 61 seconds take the clock from 12:00:00 to 12:01:01, just past the due time.
    timers->advance(61'000);
    ASSERT_TRUE(waitUntil([this] { return !daemon->shown().isEmpty(); }, 5000));
    const AppLocalizations l10n = AppLocalizations::of();
    // The literal proves that the text is German; comparing with l10n alone would also pass in
    // another language.
    EXPECT_EQ(daemon->shown().first().summary, "Zeit zum Lernen");
    EXPECT_EQ(daemon->shown().first().summary, l10n.reminderTitle());
    EXPECT_EQ(daemon->shown().first().body, l10n.reminderBody(0, 0, 1));
    // The next one, a week later, is in German too.
    ASSERT_TRUE(waitUntil([] { return service().reminderPending(); }, 5000));
    timers->advance(7LL * 24 * 3600 * 1000);
    ASSERT_TRUE(waitUntil([this] { return daemon->shown().size() == 2; }, 5000));
    EXPECT_EQ(daemon->shown().last().summary, l10n.reminderTitle());
    EXPECT_EQ(daemon->shown().last().body, l10n.reminderBody(0, 0, 1));
    Q_UNUSED(d);
}

TEST(ReminderMinutes, TwelveSecondsPerCardWithinOneTo999) {
    struct Case {
        qint64 fresh, recall, minutes;
    };
    // Both counts are added and the time is rounded up: 5 + 1 cards take 72 seconds, which gives 2
    // minutes. No cards still give 1, and 10,000 cards would take 2,000 minutes but stop at 999.
    const Case cases[] = {{0, 0, 1}, {5, 0, 1}, {5, 1, 2}, {3, 7, 2}, {4990, 0, 998}, {4995, 0, 999}, {10'000, 0, 999},
                          {6'000, 4'000, 999}};
    for (const Case& c : cases) {
        EXPECT_EQ(D::reminderMinutes(c.fresh, c.recall), c.minutes) << c.fresh << " " << c.recall;
    }
}

TEST_F(ReminderDialogTest, Screenshots) {
    store(true, {0, 2, 4}, QStringLiteral("07:30"));
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        applyLook(look.dark, look.size, look.locale);
        for (bool on : {true, false}) {
            store(on, {0, 2, 4}, QStringLiteral("07:30"));
            ASSERT_TRUE(open());
            QCoreApplication::processEvents();
            saveScreenshot(window.get(), QStringLiteral("reminder_dialog_%1_%2").arg(on ? "on" : "off", look.name));
            // Dismissed and deleted before the next round, so that each picture shows one freshly
            // opened dialog.
            host->dismissTop();
            flushDeletes();
        }
    }
}

}  // namespace
