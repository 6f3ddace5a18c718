/*
 * Tests the host that shows dialogs as panels inside the main window: how they end, where the
 * keyboard focus goes, their size and corners, how they stack, and how status messages stay above
 * them. Each test calls host->show(), keeps the returned result while the dialog is open, ends the
 * dialog by a key, a click or dismissTop(), and only then awaits the result. An ending without an
 * answer gives an empty result, and the OK button of questionDialog() gives "ok". File dialogs and
 * pop-up menus appear only in the test on returning focus.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "support/async.h"
#include "support/files.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/file_dialogs.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/popup_menu.h"

namespace {

// A small question dialog: header, a text field and an OK button that ends it with "ok".
QWidget* questionDialog() {
    // Built without a parent; each caller passes it straight to host->show().
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 16);
    column->addWidget(new DialogTitleBar(QStringLiteral("Rename group")));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 16, 20, 0);
    auto* label = new QLabel(QStringLiteral("New name"));
    label->setTextFormat(Qt::PlainText);
    body->addWidget(label);
    body->addWidget(new QLineEdit);
    auto* ok = new QPushButton(QStringLiteral("OK"));
    // The tests find the button by this object name, so renaming it breaks their lookups.
    ok->setObjectName(QStringLiteral("ok"));
    // close() is given the button itself and works out from it which dialog to end. The button is
    // also the connection's context, so the connection goes when the button does.
    QObject::connect(ok, &QPushButton::clicked, ok, [ok] { DialogHost::close(ok, QVariant(QStringLiteral("ok"))); });
    body->addWidget(ok, 0, Qt::AlignRight);
    column->addLayout(body);
    return content;
}

class DialogHostTest : public WidgetTest {
public:
    // The panel's parent is the layer that covers the window and takes clicks beside the panel.
    // Needs an open dialog, as the top panel is used without a check.
    QWidget* layer() const { return host->topPanel()->parentWidget(); }
    // Clicks near the bottom left corner, which a centred panel does not reach.
    void clickBackdrop() { QTest::mouseClick(layer(), Qt::LeftButton, {}, QPoint(8, layer()->height() - 8)); }
};

TEST_F(DialogHostTest, EscapeCloseButtonAndBackdropEndADialogWithoutResult) {
    // Each way receives the fixture as an argument, because the entries capture nothing.
    const std::pair<const char*, std::function<void(DialogHostTest*)>> ways[] = {
        {"escape", [](DialogHostTest*) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
        {"close button",
         [](DialogHostTest* t) {
             QTest::mouseClick(t->host->topPanel()->findChild<QToolButton*>("dialogCloseButton"), Qt::LeftButton);
         }},
        {"backdrop", [](DialogHostTest* t) { t->clickBackdrop(); }},
    };
    for (const auto& [name, end] : ways) {
        SCOPED_TRACE(name);
        // The result is awaited only after the dialog has been ended; waiting here would hold up
        // the very step that ends it.
        auto result = host->show(questionDialog());
        ASSERT_EQ(host->dialogCount(), 1);
        // Keyboard input is inside the dialog, in its text field.
        ASSERT_TRUE(qobject_cast<QLineEdit*>(QApplication::focusWidget())) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
        end(this);
        EXPECT_EQ(host->dialogCount(), 0);
        // An empty optional means "closed without an answer", which callers can tell from any
        // value a button gives.
        EXPECT_FALSE(test_support::await(std::move(result)).has_value());
    }
    // The counterpart: an answer given by a button arrives as the value passed to close().
    auto result = host->show(questionDialog());
    QTest::mouseClick(host->topPanel()->findChild<QPushButton*>("ok"), Qt::LeftButton);
    EXPECT_EQ(test_support::await(std::move(result)), QVariant(QStringLiteral("ok")));
}

TEST_F(DialogHostTest, OpensInAFieldOnlyWhenNoOtherInputComesBeforeIt) {
    // What comes before the text field, and whether the field takes the keyboard.
    const std::pair<const char*, std::function<QWidget*()>> cases[] = {
        {"a plain button", [] { return new QPushButton(QStringLiteral("Help")); }},
        {"a slider", [] { return new QSlider(Qt::Horizontal); }},
        {"a check box", [] { return new QCheckBox(QStringLiteral("Fuzz")); }},
    };
    for (const auto& [name, before] : cases) {
        SCOPED_TRACE(name);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->addWidget(new DialogTitleBar(QStringLiteral("Settings")));
        QWidget* earlier = before();
        column->addWidget(earlier);
        auto* field = new QLineEdit;
        column->addWidget(field);
        auto result = host->show(content);
        // Lets pending events run, so that the focus has settled before it is read.
        QCoreApplication::processEvents();
        // A plain button does not count as input, while the slider and the check box do. QCheckBox
        // is not a QPushButton, so the cast tells them apart.
        const bool inputBefore = !qobject_cast<QPushButton*>(earlier);
        // Compares two truths: with the button before it the field must have the focus, with the
        // slider or check box it must not.
        EXPECT_EQ(QApplication::focusWidget() == field, !inputBefore);
        // Even when the field is passed over, the focus must be somewhere inside the dialog's
        // layer, or Escape below would not reach it.
        EXPECT_TRUE(layer()->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_FALSE(test_support::await(std::move(result)).has_value());
    }
}

TEST_F(DialogHostTest, NonDismissibleDialogIgnoresTheBackdrop) {
    DialogOptions options;
    // Switches off the backdrop only: Escape at the end of this test still closes the dialog,
    // without a result.
    options.dismissible = false;
    auto result = host->show(questionDialog(), options);
    clickBackdrop();
    clickBackdrop();
    EXPECT_EQ(host->dialogCount(), 1);
    // A click inside the panel does not end it either.
    QTest::mouseClick(layer(), Qt::LeftButton, {}, host->topPanel()->geometry().center());
    EXPECT_EQ(host->dialogCount(), 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(test_support::await(std::move(result)).has_value());
}

TEST_F(DialogHostTest, PanelKeepsToTheSizeRules) {
    auto result = host->show(questionDialog());
    QWidget* panel = host->topPanel();
    EXPECT_EQ(panel->width(), 450);
    // Centred across the window; the halving rounds down in the same way as the layout is expected
    // to.
    EXPECT_EQ(panel->x(), (window->width() - 450) / 2);
    // 90 % of 400 is 360, less than the 450 the panel had, so the window's width now sets the
    // limit. 75 % of 300 gives the height of 225.
    window->resize(400, 300);
    // The panel is laid out again through events, so its size is read only after they have run.
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->width(), 360);  // 90 % of a narrow window
    EXPECT_LE(panel->height(), 225);  // 75 % of its height
    host->dismissTop();
    test_support::await(std::move(result));
}

// A page that paints itself up to the panel's edge (as a scroll area's page does) is cut to the
// panel's round corners; a panel asked for square corners keeps them.
TEST_F(DialogHostTest, ContentWithItsOwnBackgroundKeepsThePanelsCornersRound) {
    const QColor red(220, 0, 0);
    for (const qreal radius : {16.0, 12.0, 0.0}) {
        SCOPED_TRACE(radius);
        auto* content = new QWidget;
        // An empty widget asks for no height; this gives the panel a body whose middle and edges
        // can be probed.
        content->setMinimumHeight(200);
        QPalette palette = content->palette();
        palette.setColor(QPalette::Window, red);
        content->setPalette(palette);
        // Makes the widget fill its whole rectangle with the palette's window colour, corners
        // included, which is the case that needs cutting.
        content->setAutoFillBackground(true);
        DialogOptions options;
        options.radius = radius;
        auto result = host->show(content, options);
        QWidget* panel = host->topPanel();
        const QImage image = window->grab().toImage();
        const qreal dpr = image.devicePixelRatio();
        // The geometry is relative to the layer. It serves as window coordinates because the layer
        // starts at the window's origin.
        const QRect at = panel->geometry();
        // The grabbed image is in device pixels. On a display with ratio 2 the point (100, 50) is
        // read at (200, 100).
        const auto pixel = [&](QPoint p) { return image.pixelColor(p * dpr); };
        const QPoint corners[] = {at.topLeft(), at.topRight(), at.bottomLeft(), at.bottomRight()};
        // A point just outside the panel gives the colour that a cut corner has to show.
        const QPoint backdrop = at.topLeft() - QPoint(4, 4);
        for (const QPoint& corner : corners) {
            if (radius > 0) {
                EXPECT_EQ(pixel(corner), pixel(backdrop)) << corner.x() << "," << corner.y();
            } else {
                EXPECT_EQ(pixel(corner), red) << corner.x() << "," << corner.y();
            }
        }
        // The content still fills the panel away from the corners, edge to edge.
        EXPECT_EQ(pixel(at.center()), red);
        EXPECT_EQ(pixel(QPoint(at.left(), at.center().y())), red);
        EXPECT_EQ(pixel(QPoint(at.center().x(), at.bottom())), red);
        // One radius in from both edges is the centre of the corner's curve, so it lies inside the
        // panel for each radius tried. With radius 0 it is the corner itself.
        EXPECT_EQ(pixel(at.topLeft() + QPoint(int(radius), int(radius))), red);
        host->dismissTop();
        test_support::await(std::move(result));
    }
}

TEST_F(DialogHostTest, StackedDialogsEndTopFirstAndTheWindowGoingAwayEndsThemAll) {
    auto lower = host->show(questionDialog());
    // A QPointer turns null if the panel is deleted, so the comparison after the upper dialog
    // closes cannot meet a dangling pointer.
    QPointer<QWidget> lowerPanel = host->topPanel();
    auto upper = host->show(questionDialog());
    EXPECT_EQ(host->dialogCount(), 2);
    // The key goes to the focused widget, which is in the upper dialog, so only that one ends.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(test_support::await(std::move(upper)).has_value());
    EXPECT_EQ(host->topPanel(), lowerPanel.data());
    // Focus went back into the dialog below.
    EXPECT_TRUE(lowerPanel->isAncestorOf(QApplication::focusWidget()));

    // The host goes with the window, so nothing after this line may use it; only the pending
    // result is still read.
    window.reset();  // nothing hangs: the caller hears "no result"
    EXPECT_FALSE(test_support::await(std::move(lower)).has_value());
}

// Whatever kind of dialog opens over the window, the control that had the focus has it again
// once the dialog is gone; not the window's first control. Some are opened from a pop-up
// menu, which holds the focus while it closes.
TEST_F(DialogHostTest, FocusGoesBackToItsControlAfterEveryKindOfDialog) {
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/picture.png");
    // The contents are not an image. The test needs an existing file to choose and compares only
    // its path.
    test_support::writeAll(file, "png");
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* first = new QPushButton(QStringLiteral("First"));  // where a lost focus would land
    auto* target = new QLineEdit;
    target->setObjectName(QStringLiteral("target"));
    column->addWidget(first);
    column->addWidget(target);
    window->setCentralWidget(page);
    QCoreApplication::processEvents();

    // A file dialog is a window of its own and not a panel of the host, so it is searched for
    // among the top-level widgets. After a timeout the failure is recorded and null returned.
    const auto fileDialog = [] {
        QFileDialog* dialog = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible()) dialog = d;
            }
            return dialog != nullptr;
        }));
        return dialog;
    };
    // Opens the dialog and ends it as the user would.
    using Kind = std::function<void(DialogHostTest*)>;
    const Kind inWindowEscape = [](DialogHostTest* t) {
        auto result = t->host->show(questionDialog());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        test_support::await(std::move(result));
    };
    const Kind inWindowAnswered = [](DialogHostTest* t) {
        auto result = t->host->show(questionDialog());
        QTest::mouseClick(t->host->topPanel()->findChild<QPushButton*>("ok"), Qt::LeftButton);
        EXPECT_EQ(test_support::await(std::move(result)), QVariant(QStringLiteral("ok")));
    };
    const Kind fileCancelled = [&](DialogHostTest*) {
        QtFileDialogs dialogs;
        // The task is started first, then the dialog it opened is found and ended, and only then
        // is the task awaited. Any other order would wait for a dialog nobody closes.
        auto task =
            dialogs.openFile(QStringLiteral("Open"), {{QStringLiteral("Images"), {QStringLiteral("png")}}});
        QFileDialog* dialog = fileDialog();
        // Leaves only this lambda; the loop below still goes on to its focus check.
        ASSERT_TRUE(dialog);
        QMetaObject::invokeMethod(dialog, "reject");
        EXPECT_EQ(test_support::await(std::move(task), 5000), std::nullopt);
    };
    const Kind fileChosen = [&](DialogHostTest*) {
        QtFileDialogs dialogs;
        auto task =
            dialogs.openFile(QStringLiteral("Open"), {{QStringLiteral("Images"), {QStringLiteral("png")}}});
        QFileDialog* dialog = fileDialog();
        ASSERT_TRUE(dialog);
        // The directory is set before the file is selected, so the selection is made in the folder
        // that holds it.
        dialog->setDirectory(dir.path());
        dialog->selectFile(file);
        // QFileDialog::accept() is protected, so it is called by name through the meta-object
        // system.
        QMetaObject::invokeMethod(dialog, "accept");
        EXPECT_EQ(test_support::await(std::move(task), 5000), file);
    };
    // The same, opened by a row of a pop-up menu.
    const auto fromMenu = [&](Kind kind) -> Kind {
        // The kind is captured by value, because the returned function outlives the parameter.
        return [kind, target](DialogHostTest* t) {
            auto* menu = new PopupMenu(target);
            menu->addRow(QStringLiteral("file-image"), QStringLiteral("Local image"),
                         QStringLiteral("local"));
            bool chosen = false;
            QObject::connect(menu, &PopupMenu::chosen, menu, [&] { chosen = true; });
            menu->popupBelow(target);
            // The menu has to be on screen before a row is chosen, or the focus would never have
            // moved to it and the case would prove nothing.
            ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }));
            ASSERT_TRUE(menu->choose(QStringLiteral("local")));
            // Read straight after choose(), so the signal has to come during that call and not
            // later from the event loop.
            EXPECT_TRUE(chosen);
            kind(t);
            // Only marks the menu for deletion; it goes when the loop below flushes pending
            // deletes.
            menu->deleteLater();
        };
    };
    const std::pair<const char*, Kind> kinds[] = {
        {"in-window dialog, Escape", inWindowEscape},
        {"in-window dialog, answered", inWindowAnswered},
        {"file dialog, cancelled", fileCancelled},
        {"file dialog, file chosen", fileChosen},
        {"in-window dialog from a menu", fromMenu(inWindowEscape)},
        {"file dialog from a menu", fromMenu(fileChosen)},
    };
    for (const auto& [name, kind] : kinds) {
        SCOPED_TRACE(name);
        // Set anew for each kind, so that a focus lost in one case does not spoil the next.
        target->setFocus(Qt::TabFocusReason);
        // Without this, a focus that had never been on the field could not be told from one that
        // failed to return.
        ASSERT_EQ(QApplication::focusWidget(), target);
        kind(this);
        flushDeletes();
        // Offscreen, no window manager gives the window its activation back once another
        // window (the file dialog, the menu) is gone; a desktop does, and the window's focus
        // control then gets the keys.
        if (!window->isActiveWindow()) {
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        }
        // The focus may come back in a later event, so up to two seconds are allowed. The failure
        // text names the widget that has it instead.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == target; }, 2000))
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                            : "none");
    }
}

TEST_F(DialogHostTest, StatusMessageStaysVisibleAboveADialog) {
    FloatingSnackBarService& messages = FloatingSnackBarService::instance();
    // The message service is shared by all tests, so the host is set here and withdrawn again at
    // the end, before the window goes.
    messages.setNavigator(host);
    auto result = host->show(questionDialog());
    messages.showSnackBar(QStringLiteral("Saved"));
    TopSnackBarCard* card = messages.currentEntry();
    ASSERT_TRUE(card);
    // Jumps to the end of the fade-in. In the middle of it the card would be partly transparent
    // and its colour mixed with what lies below.
    card->fadeIn()->setCurrentTime(card->fadeIn()->duration());
    // A dialog opened later still stays below the message.
    auto second = host->show(questionDialog());

    const QString path = saveScreenshot(window.get(), QStringLiteral("dialog_with_message_light"));
    const QImage image(path);
    const qreal dpr = image.devicePixelRatio();
    // Goes from the card's coordinates to the window's; the scaling to device pixels follows when
    // the pixel is read.
    const QPoint inCard = card->mapTo(window.get(), card->bodyRect().topLeft() + QPoint(60, 10));
    const QColor onCard = image.pixelColor(inCard * dpr);
    EXPECT_EQ(onCard, QColor(30, 136, 229));  // the undimmed blue of a success message
    // The bottom left corner is clear of the centred panel and the message, so it shows the dimmed
    // window.
    const QColor backdrop = image.pixelColor(QPoint(5, window->height() - 5) * dpr);
    EXPECT_LT(backdrop.lightness(), AppTheme::current().surface.lightness() / 2);  // dimmed
    AppTheme::apply(true);
    saveScreenshot(window.get(), QStringLiteral("dialog_with_message_dark"));

    host->dismissTop();
    host->dismissTop();
    // Both dialogs are ended before either result is awaited, the later one first, as dismissTop()
    // takes them from the top.
    test_support::await(std::move(second));
    test_support::await(std::move(result));
    messages.setNavigator(nullptr);
    messages.showSnackBar(QStringLiteral("reset"));
}

}  // namespace
