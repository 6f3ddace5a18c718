#pragma once

#include <QList>
#include <QMenu>
#include <QPointer>
#include <QVariant>

class QWidgetAction;

// A pop-up menu of rows 36 high, each an 18-px icon, 6 px and a one-line text cut with an
// ellipsis (the full text then shows as a tooltip). The current row is drawn in the primary
// colour with its text at weight 600. Choosing a row (click, or Enter on the active row)
// emits chosen() with the row's value and closes the menu.
class PopupMenu : public QMenu {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 36;
    static constexpr int kIconSize = 18;

    explicit PopupMenu(QWidget* parent = nullptr);

    // A `trailingIconName` adds a second icon after the text.
    void addRow(const QString& iconName, const QString& text, const QVariant& value, bool current = false,
                const QString& trailingIconName = {});
    // A thin rule 4 high between rows.
    void addDivider();

    // Opens directly below `anchor`, left-aligned with it; a `width` above 0 makes the menu
    // exactly that wide.
    void popupBelow(QWidget* anchor, int width = 0);

    QList<QVariant> values() const;
    // The text of the row holding `value`, and whether it is the current row.
    QString rowText(const QVariant& value) const;
    bool isCurrent(const QVariant& value) const;
    // A disabled row is shown muted and cannot be chosen.
    void setRowEnabled(const QVariant& value, bool enabled);
    bool isRowEnabled(const QVariant& value) const;
    // Chooses the row of `value` as a click on it would; false when there is none.
    bool choose(const QVariant& value);

signals:
    void chosen(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // The focus goes back to the control that had it before the menu opened; the window
    // would hand it to its first control. A chosen row may move it on from there.
    void hideEvent(QHideEvent* event) override;

private:
    struct Row {
        QWidgetAction* action;
        QVariant value;
        QString text;
        bool current;
    };
    QList<Row> m_rows;
    QPointer<QWidget> m_returnFocus;
};
