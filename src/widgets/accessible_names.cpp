#include "widgets/accessible_names.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTextDocument>
#include <QWidget>

#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_title_bar.h"

void setToolTipAndName(QWidget* widget, const QString& text) {
    widget->setToolTip(Qt::mightBeRichText(text) ? plainToolTip(text) : text);
    widget->setAccessibleName(text);
}

void nameRow(QWidget* row, const QString& title, const QString& subtitle) {
    row->setAccessibleName(title);
    row->setAccessibleDescription(subtitle);
}

QString dialogTitleOf(const QWidget* dialog) {
    const auto* bar = dialog->findChild<DialogTitleBar*>();
    if (!bar || !bar->title()) return {};
    if (const auto* label = qobject_cast<const QLabel*>(bar->title())) return label->text();
    for (const QLabel* label : bar->title()->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) return label->text();
    }
    return {};
}

namespace {

// A dialog on the window's dialog host: announced as a dialog, named by its title bar (read
// when asked, so it follows the language).
class DialogAccessible : public QAccessibleWidget {
public:
    explicit DialogAccessible(QWidget* layer) : QAccessibleWidget(layer, QAccessible::Dialog) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) return dialogTitleOf(widget());
        return QAccessibleWidget::text(kind);
    }
};

// A row pressed by a click, Enter or Space (a TapRow, a group's card): a button named by its
// texts, the first naming it and the rest describing it, unless it was named outright.
class PressableRowAccessible : public QAccessibleWidget {
public:
    explicit PressableRowAccessible(QWidget* row) : QAccessibleWidget(row, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) return shownTexts().value(0);
        if (kind == QAccessible::Description && widget()->accessibleDescription().isEmpty()) {
            return shownTexts().mid(1).join(QLatin1Char(' '));
        }
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString& name) override {
        if (name != pressAction()) return QAccessibleWidget::doAction(name);
        // Posted: the row's action may close the dialog that holds it.
        QCoreApplication::postEvent(widget(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier));
    }

private:
    QStringList shownTexts() const {
        QStringList texts;
        for (const QWidget* child : widget()->findChildren<QWidget*>()) {
            if (child->isHidden()) continue;
            QString text;
            if (const auto* label = qobject_cast<const QLabel*>(child)) text = label->text();
            if (const auto* auto_ = qobject_cast<const AutoTooltipText*>(child)) text = auto_->text();
            if (!text.trimmed().isEmpty()) texts << text.trimmed();
        }
        return texts;
    }
};

// Our painted views set their name and description themselves; Qt only needs to know what
// kind of thing they are. Rows and dialogs get the interfaces above.
QAccessibleInterface* paintedViewFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("DialogLayer")) return new DialogAccessible(widget);
    if ((className == QLatin1String("TapRow") || className == QLatin1String("GroupCardRow")) &&
        widget->focusPolicy() != Qt::NoFocus) {
        return new PressableRowAccessible(widget);
    }
    if (className == QLatin1String("TopSnackBarCard")) return new QAccessibleWidget(widget, QAccessible::AlertMessage);
    if (className == QLatin1String("StatChart") || className == QLatin1String("HeatmapCalendar")) {
        return new QAccessibleWidget(widget, QAccessible::Chart);
    }
    if (className == QLatin1String("CardMarkdownView")) return new QAccessibleWidget(widget, QAccessible::Document);
    return nullptr;
}

void installPaintedViewFactory() { QAccessible::installFactory(paintedViewFactory); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installPaintedViewFactory)
