#include "widgets/accessible_names.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QTextDocument>
#include <QWidget>

#include <cmath>

#include "widgets/auto_tooltip_text.h"
#include "widgets/card_markdown_blocks.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/heatmap_calendar.h"
#include "widgets/stat_chart.h"
#include "widgets/stat_donut_chart.h"
#include "widgets/stat_line_chart.h"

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

QString number(qreal value) {
    return value == std::floor(value) ? QLocale().toString(qint64(value)) : QLocale().toString(value, 'f', 1);
}

// What a painted chart shows, in one sentence: its values along the axis, its percentage, the
// selected day. Read when asked, so it always matches the picture.
QString chartSummary(const QWidget* chart) {
    if (const auto* donut = qobject_cast<const StatDonutChart*>(chart)) {
        return QStringLiteral("%1% %2").arg(donut->percent()).arg(donut->caption()).trimmed();
    }
    if (const auto* heatmap = qobject_cast<const HeatmapCalendar*>(chart)) return heatmap->labelText();
    const auto* base = qobject_cast<const StatChart*>(chart);
    if (!base) return {};
    QList<qreal> values;
    if (const auto* bars = qobject_cast<const StatBarChart*>(chart)) {
        for (const ChartBar& bar : bars->bars()) values << bar.total();
    } else if (const auto* lines = qobject_cast<const StatLineChart*>(chart)) {
        if (!lines->series().isEmpty()) values = lines->series().first().values;
    }
    QStringList parts;
    const auto& labelFor = base->labelBand().labelFor;
    for (qsizetype i = 0; i < values.size(); ++i) {
        const QString label = labelFor ? labelFor(int(i)) : QString();
        parts << (label.isEmpty() ? number(values[i]) : label + QLatin1Char(' ') + number(values[i]));
    }
    return parts.join(QStringLiteral(", "));
}

// A painted chart: its own description when it was given one, else its summary.
class ChartAccessible : public QAccessibleWidget {
public:
    explicit ChartAccessible(QWidget* chart) : QAccessibleWidget(chart, QAccessible::Chart) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Description && widget()->accessibleDescription().isEmpty()) {
            return chartSummary(widget());
        }
        return QAccessibleWidget::text(kind);
    }
};

// A card side: the plain text of what it shows, for a screen reader to read out.
class CardViewAccessible : public QAccessibleWidget {
public:
    explicit CardViewAccessible(QWidget* view) : QAccessibleWidget(view, QAccessible::Document) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Description || kind == QAccessible::Value) return plainText();
        return QAccessibleWidget::text(kind);
    }

private:
    QString plainText() const {
        QStringList blocks;
        for (const CardMarkdownTextBlock* block : widget()->findChildren<CardMarkdownTextBlock*>()) {
            const QString text = block->plainText().trimmed();
            if (!text.isEmpty()) blocks << text;
        }
        return blocks.join(QLatin1Char('\n'));
    }
};

// Our painted views and pressable panels tell Qt what kind of thing they are.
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
        return new ChartAccessible(widget);
    }
    if (className == QLatin1String("CardMarkdownView")) return new CardViewAccessible(widget);
    return nullptr;
}

void installPaintedViewFactory() { QAccessible::installFactory(paintedViewFactory); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installPaintedViewFactory)
