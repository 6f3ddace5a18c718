/*
 * Opens the duplicate-card dialog in a test window, reads its message and option rows, and answers
 * it by mouse, key, close button or dismissal. ConflictDialog::show returns a task that ends with
 * the chosen strategy or with nothing, so a test acts on the dialog while the task is pending and
 * awaits it afterwards. The fixture's helpers look the dialog up through the host's top panel on
 * each call and need it to be open. One test carries answers on through TextService into the
 * database, and the last one checks the layout in several sizes, looks and languages.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QTest>
#include <QToolButton>

#include "dialogs/card_conflict_dialog.h"
#include "l10n/localization_scope.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"

namespace {

using test_support::await;
using S = ImportConflictStrategy;

class ConflictDialogTest : public WidgetTest {
public:
    // The top panel is used without a check, so call this and the helpers built on it only while a
    // panel is open.
    ConflictDialog* dialog() const { return host->topPanel()->findChild<ConflictDialog*>(); }
    ConflictOptionRow* option(S strategy) const {
        for (ConflictOptionRow* row : dialog()->options()) {
            if (row->strategy() == strategy) return row;
        }
        // Reached when the dialog has no row for the strategy, as for copy when show() was given
        // false.
        return nullptr;
    }
    QStringList optionTitles() const {
        QStringList titles;
        for (ConflictOptionRow* row : dialog()->options())
            titles.append(row->findChild<QLabel*>("title")->text());
        return titles;
    }
    void clickBackdrop() {
        // The panel's parent covers the area around it. A point 8 pixels in from the left and
        // bottom edges lands beside the panel, not on it.
        QWidget* layer = host->topPanel()->parentWidget();
        QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(8, layer->height() - 8));
    }
};

TEST_F(ConflictDialogTest, MessageCountsTheCardsInFixedEnglish) {
    // Only the noun changes with the count: 1 gives "card", 2 gives "cards", and "exist" stays the
    // same in both.
    EXPECT_EQ(ConflictDialog::message(1), "1 card with the same front text already exist. Choose an action:");
    EXPECT_EQ(ConflictDialog::message(2),
              "2 cards with the same front text already exist. Choose an action:");
    auto result = ConflictDialog::show(window.get(), 2);
    EXPECT_EQ(dialog()->findChild<QLabel*>("message")->text(), ConflictDialog::message(2));
    EXPECT_EQ(dialog()->findChild<QLabel*>("message")->textFormat(), Qt::PlainText);
    EXPECT_EQ(optionTitles(), (QStringList{"Skip", "Overwrite", "Save as Copy"}));
    EXPECT_EQ(option(S::skip)->findChild<QLabel*>("description")->text(), "Do not save this card");
    EXPECT_EQ(option(S::replace)->color(), AppTheme::current().primary);
    for (ConflictOptionRow* row : dialog()->options())
        EXPECT_EQ(row->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_LE(host->topPanel()->width(), 600);
    host->dismissTop();
    // Awaited although the answer is not used, so that this dialog is finished before `result`
    // takes the next task.
    await(std::move(result));

    // With false as the third argument the copy row is left out and the other two keep their
    // order.
    result = ConflictDialog::show(window.get(), 1, false);
    EXPECT_EQ(optionTitles(), (QStringList{"Skip", "Overwrite"}));
    host->dismissTop();
    await(std::move(result));
}

TEST_F(ConflictDialogTest, EachOptionEndsWithItsStrategyAndClosingGivesNothing) {
    for (const S strategy : {S::skip, S::replace, S::copy}) {
        auto result = ConflictDialog::show(window.get(), 3);
        QTest::mouseClick(option(strategy), Qt::LeftButton);
        // The task gives an optional, and an empty one equals no strategy, so this also fails if
        // the click ended the dialog without a choice.
        EXPECT_EQ(await(std::move(result)), strategy);
    }
    // The keyboard reaches the options too.
    auto byKey = ConflictDialog::show(window.get(), 3);
    option(S::replace)->setFocus();
    QTest::keyClick(option(S::replace), Qt::Key_Return);
    EXPECT_EQ(await(std::move(byKey)), S::replace);

    auto closed = ConflictDialog::show(window.get(), 3);
    clickBackdrop();
    EXPECT_EQ(host->dialogCount(), 1);  // a click beside it does nothing
    QTest::mouseClick(host->topPanel()->findChild<QToolButton*>("dialogCloseButton"), Qt::LeftButton);
    EXPECT_FALSE(await(std::move(closed)));

    auto escaped = ConflictDialog::show(window.get(), 3);
    // Sent to whichever widget holds the focus, as a real key press would be, so Escape has to
    // work from where the opened dialog leaves the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(await(std::move(escaped)));
    EXPECT_EQ(host->dialogCount(), 0);
}

TEST_F(ConflictDialogTest, CallbackTurnsTheChoiceIntoAnAnswer) {
    const AppLocalizations en = AppLocalizations::delegate.load(AppLocale("en"));
    EXPECT_FALSE(ConflictDialog::resultFor(std::nullopt, en));
    const auto skip = ConflictDialog::resultFor(S::skip, en);
    EXPECT_EQ(skip->strategy, S::skip);
    EXPECT_FALSE(skip->copySuffix);
    // The suffix comes from the localization passed in: "_copy" here, while the German import
    // below ends in a group with "_kopie".
    EXPECT_EQ(ConflictDialog::resultFor(S::copy, en)->copySuffix, "_copy");

    // A copy of a single card under German lands in the German copy group.
    await(DatabaseService::init("00000000"));
    const QString verbs = await(DatabaseService::getOrCreateGroupByName("Verbs"));
    await(DatabaseService::addCard(
        FlashCard({.front = QString("laufen"), .back = QString("run"), .groupId = verbs})));
    // "Laufen" differs from the stored "laufen" only in case and still counts as a duplicate. The
    // German localization given here, not the window's language, names the copy group.
    auto imported = TextService::importSingleCard("Laufen", "to run", "Verbs", verbs,
                                                  ConflictDialog::createCheckCallback(window.get()), nullptr,
                                                  AppLocalizations::delegate.load(AppLocale("de")));
    // No events are handled between the call and this check, so the import must have run as far as
    // the question by the time it returns its pending task.
    ASSERT_EQ(host->dialogCount(), 1);
    EXPECT_EQ(dialog()->findChild<QLabel*>("message")->text(), ConflictDialog::message(1));
    QTest::mouseClick(option(S::copy), Qt::LeftButton);
    EXPECT_EQ(await(std::move(imported)), (ImportSummary{.copied = 1}));
    EXPECT_EQ(DatabaseService::getCardsByGroup("Verbs_kopie").size(), 1);

    // Closed without a choice: nothing stored.
    auto refused = TextService::importSingleCard("laufen", "x", "Verbs", verbs,
                                                 ConflictDialog::createCheckCallback(window.get()));
    host->dismissTop();
    EXPECT_EQ(await(std::move(refused)), ImportSummary{});
    await(DatabaseService::close());
}

TEST_F(ConflictDialogTest, Screenshots) {
    struct Shot {
        const char* name;
        bool dark;
        QSize size;
        bool copy;
        const char* locale;
    };
    const Shot shots[] = {
        {"conflict_dialog_light_wide", false, {1024, 720}, true, "en"},
        {"conflict_dialog_light_narrow_no_copy", false, {360, 640}, false, "en"},
        {"conflict_dialog_dark_wide_no_copy", true, {1024, 720}, false, "en"},
        {"conflict_dialog_dark_narrow", true, {360, 640}, true, "en"},
        {"conflict_dialog_zh_narrow", false, {360, 640}, true, "zh"},
    };
    LocalizationScope& scope = LocalizationScope::instance();
    // The locale setting is shared by the whole process and applyLook changes it for each shot, so
    // it is kept here and put back after the loop.
    const QString before = scope.localeSetting();
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        applyLook(shot.dark, shot.size, shot.locale);
        auto result = ConflictDialog::show(window.get(), 2, shot.copy);
        // Nothing is cut off: every text fits its label.
        for (QLabel* label : dialog()->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;
            // heightForWidth is -1 for a label that does not wrap, and then the size hint gives
            // the height it needs. A wrapped label must be measured at its real width, since
            // narrower means more lines.
            EXPECT_GE(label->height(), label->heightForWidth(label->width()) > 0
                                           ? label->heightForWidth(label->width())
                                           : label->sizeHint().height())
                << label->text().toStdString();
        }
        // The panel is not cut short by the window's height.
        EXPECT_GE(host->topPanel()->height(),
                  dialog()->layout()->totalHeightForWidth(host->topPanel()->width()));
        saveScreenshot(window.get(), shot.name);
        host->dismissTop();
        await(std::move(result));
    }
    scope.setLocaleSetting(before);
}

}  // namespace
