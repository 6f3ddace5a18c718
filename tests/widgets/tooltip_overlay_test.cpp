#include <gtest/gtest.h>

#include <QHelpEvent>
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
    QCoreApplication::processEvents();

    int walked = 0;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (widget->toolTip().isEmpty() || !widget->isVisible()) continue;
        ++walked;
        sendToolTip(widget);
        OverlayBubble* bubble = TooltipOverlay::shown();
        ASSERT_TRUE(bubble) << widget->objectName().toStdString();
        EXPECT_EQ(bubble->text(), widget->toolTip());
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

TEST_F(TooltipOverlayTest, BubbleScreenshotsAndPlacement) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        auto* button = new QToolButton;
        button->setToolTip(QStringLiteral("Increase font size"));
        window->setCentralWidget(button);
        QCoreApplication::processEvents();
        sendToolTip(button);
        OverlayBubble* bubble = TooltipOverlay::shown();
        ASSERT_TRUE(bubble);
        // Under the pointer, never covering it.
        const QPoint pointer = button->mapToGlobal(button->rect().center());
        EXPECT_GT(bubble->geometry().top(), pointer.y());
        saveScreenshot(bubble, dark ? QStringLiteral("tooltip_bubble_dark") : QStringLiteral("tooltip_bubble_light"));
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), button->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(button, &press);
        EXPECT_EQ(TooltipOverlay::shown(), nullptr);
    }
}

}  // namespace
