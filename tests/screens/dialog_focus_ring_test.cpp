/*
 * Opens five dialogs in the light and the dark theme and checks that keyboard focus on a button is
 * drawn by a separate ring widget while the button's own pixels stay the same. Each entry of a
 * table opens one dialog and hands back its buttons and another control. One shared loop then
 * moves the focus between that control and each button, compares the two images, measures the ring
 * and saves a screenshot. The dialog is dismissed at the end of each round, because lookups go
 * through the host's topmost panel.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <optional>

#include "dialogs/auth_dialog.h"
#include "dialogs/guest_backup_dialog.h"
#include "dialogs/restore_confirmation_dialog.h"
#include "screens/ranking_settings_sheet.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_style.h"
#include "widgets/auth_fields.h"

namespace {

class DialogFocusRingTest : public WidgetTest {
protected:
    // Searches the whole widget tree under the topmost panel for the first T. Gives null when no
    // panel is open or the panel holds no T, so callers test the result before using it.
    template <typename T>
    T* top() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<T*>() : nullptr;
    }

    // The button's face alone, as drawn now.
    static QImage face(QWidget* button) { return button->grab().toImage(); }
};

// A dialog's buttons that once drew a border of their own inside when focused: the focus
// now shows only as the look's ring around them, uncut, and the face is the same focused or not.
TEST_F(DialogFocusRingTest, FocusedButtonsShowOnlyTheRingAroundThem) {
    struct Case {
        const char* name;
        // Opens the dialog; gives the buttons to focus and a control to move the focus to.
        std::function<std::pair<QList<QPushButton*>, QWidget*>()> open;
    };
    // The tasks live outside the lambdas so that they outlast the call that opens the dialog. In
    // the dark round emplace() replaces the task of the light round, whose dialog has been
    // dismissed by then.
    std::optional<QCoro::Task<std::optional<QString>>> restore;
    std::optional<QCoro::Task<std::optional<GuestBackupAnswer>>> guest;
    const Case cases[] = {
        {"restore_confirmation",
         [&]() -> std::pair<QList<QPushButton*>, QWidget*> {
             restore.emplace(RestoreConfirmationDialog::show(window.get()));
             flushDeletes();
             auto* dialog = top<RestoreConfirmationDialog>();
             // An empty pair gives an empty button list. The loop's first assertion stops on it
             // before the null second member is used.
             if (!dialog) return {};
             // The form is filled in first because the loop requires every button it gets to be
             // enabled.
             for (int i = 0; i < 3; ++i) dialog->mark(i)->setChecked(true);
             dialog->passwordField()->setText(QStringLiteral("secret"));
             return {{dialog->cancelButton(), dialog->confirmButton()}, dialog->passwordField()};
         }},
        {"guest_backup",
         [&]() -> std::pair<QList<QPushButton*>, QWidget*> {
             guest.emplace(GuestBackupDialog::show(host, 12));
             flushDeletes();
             auto* dialog = top<GuestBackupDialog>();
             if (!dialog) return {};
             return {{dialog->cancelButton(), dialog->backupButton()}, dialog->dontPromptBox()};
         }},
        {"ranking_sheet",
         [&]() -> std::pair<QList<QPushButton*>, QWidget*> {
             showRankingSettingsSheet(window.get(), [] {});
             flushDeletes();
             auto* sheet = top<RankingSettingsSheet>();
             if (!sheet) return {};
             return {{sheet->saveButton(), sheet->deleteButton()}, sheet->nicknameField()};
         }},
        {"sign_in",
         [&]() -> std::pair<QList<QPushButton*>, QWidget*> {
             showAuthDialog(window.get());
             flushDeletes();
             auto* dialog = top<AuthDialog>();
             if (!dialog) return {};
             dialog->emailField()->setText(QStringLiteral("ann@example.org"));
             dialog->passwordField()->setText(QStringLiteral("secret"));
             return {{dialog->mainButton()}, dialog->emailField()};
         }},
        {"danger_button",  // the account deletion's red button
         [&]() -> std::pair<QList<QPushButton*>, QWidget*> {
             auto* content = new QWidget;
             auto* column = new QVBoxLayout(content);
             column->setContentsMargins(24, 24, 24, 24);
             auto* field = new QLineEdit;
             auto* button = new BusyButton;
             button->setText(QStringLiteral("Delete account"));
             button->setDanger(true);
             column->addWidget(field);
             column->addWidget(button);
             host->open(content, {}, [](std::optional<QVariant>) {});
             flushDeletes();
             return {{button}, field};
         }},
    };
    for (bool dark : {false, true}) {
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + theme.toStdString());
            // Applied before the dialog opens, so the dialog is built under the theme being
            // tested.
            AppTheme::apply(dark);
            const auto [buttons, elsewhere] = c.open();
            ASSERT_FALSE(buttons.isEmpty());
            for (QPushButton* button : buttons) {
                ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
                // The focus goes elsewhere first, so the reference image shows the button
                // unfocused even if the dialog opened with the focus on it.
                elsewhere->setFocus(Qt::TabFocusReason);
                QCoreApplication::processEvents();
                const QImage unfocused = face(button);
                button->setFocus(Qt::TabFocusReason);
                QCoreApplication::processEvents();
                ASSERT_EQ(QApplication::focusWidget(), button);
                ASSERT_TRUE(DialogFocusRing::shown());
                EXPECT_EQ(DialogFocusRing::shown()->target(), button);
                EXPECT_TRUE(DialogFocusRing::shown()->isVisible());
                EXPECT_EQ(face(button), unfocused) << button->text().toStdString();
                // Whole, even where the button is flush with the edge of its box.
                QWidget* ring = DialogFocusRing::shown();
                const int m = DialogFocusRing::kMargin;
                // Both rectangles are mapped to the window, as the ring and the button need not
                // share a parent. With a margin of 3, say, a button of 80x30 at (10, 20) needs a
                // ring of 86x36 at (7, 17).
                EXPECT_EQ(
                    QRect(ring->mapTo(window.get(), QPoint(0, 0)), ring->size()),
                    QRect(button->mapTo(window.get(), QPoint(-m, -m)), button->size() + QSize(2 * m, 2 * m)));
                // Qt clips a child widget to its parent's rectangle, so a ring reaching past it
                // would be drawn cut.
                EXPECT_TRUE(ring->parentWidget()->rect().contains(ring->geometry()));
                saveScreenshot(window.get(), QStringLiteral("focus_ring_%1_%2_%3")
                                                 .arg(QLatin1String(c.name), theme)
                                                 .arg(buttons.indexOf(button) + 1));
            }
            // The sign-in's fields: their own focused frame, no ring beside it.
            if (QString::fromLatin1(c.name) == u"sign_in") {
                elsewhere->setFocus(Qt::TabFocusReason);
                QCoreApplication::processEvents();
                EXPECT_FALSE(DialogFocusRing::shown());
                saveScreenshot(window.get(), QStringLiteral("focus_ring_sign_in_field_%1").arg(theme));
            }
            // Destroys the buttons and the other control of this round, so nothing from it may be
            // used afterwards.
            host->dismissTop();
            flushDeletes();
        }
    }
}

}  // namespace
