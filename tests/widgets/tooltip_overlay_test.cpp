/*
 * Checks that tooltips appear in the application's overlay bubble and not in Qt's own tooltip
 * window. The tests send help events straight to a widget or an item view's viewport, so no real
 * hovering or delay is involved, then ask TooltipOverlay::shown() for the current bubble and
 * compare its text. Leave, move and press events, and the closing of a popup, then have to make
 * that bubble disappear.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QListView>
#include <QStandardItemModel>
#include <QTableView>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/tooltip_overlay.h"

namespace {

using TooltipOverlayTest = WidgetTest;

// Asks for the tip at the widget's centre. The event carries the same point in local and in global
// coordinates, and the result tells whether it was handled.
bool sendToolTip(QWidget* widget) {
    const QPoint local = widget->rect().center();
    QHelpEvent event(QEvent::ToolTip, local, widget->mapToGlobal(local));
    return QCoreApplication::sendEvent(widget, &event);
}

TEST_F(TooltipOverlayTest, EveryTooltipOfAViewShowsInTheOverlayBubble) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* bar = new DialogTitleBar(QStringLiteral("Title"));
    bar->addButton(QStringLiteral("info"), QStringLiteral("About this"));
    layout->addWidget(bar);
    auto* button = new QToolButton;
    button->setToolTip(QStringLiteral("Search <b>cards</b>"));
    layout->addWidget(button);
    window->setCentralWidget(page);
    // Lets the pending show and layout work finish, since the loop below skips widgets that are
    // not visible.
    QCoreApplication::processEvents();

    // Counted so that the test cannot pass by finding no widget with a tip.
    int walked = 0;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (widget->toolTip().isEmpty() || !widget->isVisible()) continue;
        ++walked;
        sendToolTip(widget);
        OverlayBubble* bubble = TooltipOverlay::shown();
        ASSERT_TRUE(bubble) << widget->objectName().toStdString();
        EXPECT_EQ(bubble->text(), widget->toolTip());
        // The overlay has to replace Qt's tip, not appear beside it.
        EXPECT_FALSE(QToolTip::isVisible()) << "Qt's own tip for " << widget->toolTip().toStdString();
        // The look: white text on black.
        EXPECT_EQ(bubble->palette().color(QPalette::WindowText), QColor(Qt::white));
        EXPECT_GE(AppTheme::contrast(Qt::white, Qt::black), 4.5);
        // Leaving the control takes it away.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(widget, &leave);
        EXPECT_EQ(TooltipOverlay::shown(), nullptr);
    }
    EXPECT_GE(walked, 2);  // the title bar's button and the search button at least
}

// Takes an explicit point because in an item view the position decides which item's tip is wanted.
bool sendToolTipAt(QWidget* widget, const QPoint& local) {
    QHelpEvent event(QEvent::ToolTip, local, widget->mapToGlobal(local));
    return QCoreApplication::sendEvent(widget, &event);
}

// Delivers a move with no button held directly to the widget; the real cursor stays where it is.
void moveMouse(QWidget* widget, const QPoint& local) {
    QMouseEvent move(QEvent::MouseMove, QPointF(local), widget->mapToGlobal(QPointF(local)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &move);
}

// Items' tips from a model (list rows, a combo box's entries, table headers) show in the
// bubble too, each for its own item only.
TEST_F(TooltipOverlayTest, ModelTooltipsShowInTheOverlayBubble) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    // One model feeds the list, the table and the combo box, so the same tips are tested through
    // three kinds of view. The page owns it.
    auto* model = new QStandardItemModel(page);
    for (const char* text : {"first", "second", "third"}) {
        auto* item = new QStandardItem(QString::fromLatin1(text));
        item->setToolTip(QStringLiteral("About <b>%1</b>").arg(QString::fromLatin1(text)));
        model->appendRow(item);
    }
    // Row 3 serves twice: as the item moved onto from row 2, and as the item for which no bubble
    // may appear.
    model->appendRow(new QStandardItem(QStringLiteral("no tip")));
    model->setHorizontalHeaderItem(0, new QStandardItem(QStringLiteral("Name")));
    model->horizontalHeaderItem(0)->setToolTip(QStringLiteral("The item's name"));
    auto* list = new QListView;
    list->setModel(model);
    layout->addWidget(list);
    auto* table = new QTableView;
    table->setModel(model);
    layout->addWidget(table);
    auto* combo = new QComboBox;
    combo->setModel(model);
    layout->addWidget(combo);
    window->setCentralWidget(page);
    QCoreApplication::processEvents();

    // A failed ASSERT in here leaves only the lambda, so the calling test carries on with its next
    // step.
    const auto expectBubble = [](const QString& text) {
        OverlayBubble* bubble = TooltipOverlay::shown();
        ASSERT_TRUE(bubble) << text.toStdString();
        EXPECT_EQ(bubble->text(), text);
        EXPECT_FALSE(QToolTip::isVisible()) << "Qt's own tip for " << text.toStdString();
    };
    for (int row = 0; row < 3; ++row) {
        // visualRect() is in viewport coordinates, which is why the events go to the viewport and
        // not to the list itself.
        const QRect item = list->visualRect(model->index(row, 0));
        EXPECT_TRUE(sendToolTipAt(list->viewport(), item.center()));
        expectBubble(model->item(row)->toolTip());
        // Moving within the item keeps it; onto the next item takes it away.
        moveMouse(list->viewport(), item.center() + QPoint(1, 0));
        EXPECT_TRUE(TooltipOverlay::shown());
        moveMouse(list->viewport(), list->visualRect(model->index(row + 1, 0)).center());
        EXPECT_EQ(TooltipOverlay::shown(), nullptr);
    }
    // An item without a tip shows none.
    sendToolTipAt(list->viewport(), list->visualRect(model->index(3, 0)).center());
    EXPECT_EQ(TooltipOverlay::shown(), nullptr);
    EXPECT_FALSE(QToolTip::isVisible());

    QHeaderView* header = table->horizontalHeader();
    // Aims 4 pixels inside the first column's section, at half the header's height.
    sendToolTipAt(header->viewport(), QPoint(header->sectionViewportPosition(0) + 4, header->height() / 2));
    expectBubble(QStringLiteral("The item's name"));
    // Clears the header's bubble so that the combo box check starts with none showing.
    TooltipOverlay::hideText();

    combo->showPopup();
    // The popup must be on screen and laid out before item rectangles are taken from its view.
    QCoreApplication::processEvents();
    QAbstractItemView* popup = combo->view();
    ASSERT_TRUE(popup->isVisible());
    sendToolTipAt(popup->viewport(), popup->visualRect(model->index(1, 0)).center());
    expectBubble(model->item(1)->toolTip());
    combo->hidePopup();
    // No leave or move event was sent, so hiding the popup alone has to remove the bubble.
    EXPECT_EQ(TooltipOverlay::shown(), nullptr);
}

TEST_F(TooltipOverlayTest, BubbleScreenshotsAndPlacement) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        auto* button = new QToolButton;
        button->setToolTip(QStringLiteral("Increase font size"));
        // The window takes ownership of its central widget, so each pass replaces the previous
        // pass's button.
        window->setCentralWidget(button);
        QCoreApplication::processEvents();
        sendToolTip(button);
        OverlayBubble* bubble = TooltipOverlay::shown();
        ASSERT_TRUE(bubble);
        // Under the pointer, never covering it.
        const QPoint pointer = button->mapToGlobal(button->rect().center());
        // The pointer is in screen coordinates, and geometry() matches those only for a top-level
        // widget, so this comparison relies on the bubble being one.
        EXPECT_GT(bubble->geometry().top(), pointer.y());
        // Has to come before the press below, which takes the bubble away.
        saveScreenshot(bubble, dark ? QStringLiteral("tooltip_bubble_dark") : QStringLiteral("tooltip_bubble_light"));
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), button->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(button, &press);
        EXPECT_EQ(TooltipOverlay::shown(), nullptr);
    }
}

}  // namespace
