#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class AppLocalizations;
class QMenu;
class ReviewButton;
class ReviewScreenState;

// One entry of the group menu: the group's name at the left, its due counts at the right,
// both on one line and cut with an ellipsis. A click chooses it.
class GroupMenuRow : public QWidget {
    Q_OBJECT
public:
    GroupMenuRow(QString value, QString name, QString counts, bool current, int width, QWidget* parent = nullptr);

    QString value() const { return m_value; }
    QString name() const { return m_name; }
    QString counts() const { return m_counts; }
    bool isCurrent() const { return m_current; }
    // The name and the counts as drawn, each cut to its share of the row.
    QString shownName() const;
    QString shownCounts() const;

signals:
    void chosen(const QString& value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Parts {
        QFont nameFont, countsFont;
        QString name, counts;
        int nameRoom = 0, countsWidth = 0;
    };
    Parts parts() const;

    QString m_value;
    QString m_name;
    QString m_counts;
    bool m_current;
};

// The 40-pixel bar above the card: the start part names the group under review with its due
// count and restarts the queue from its first card; the square menu button opens the menu of
// groups to review.
class ReviewStartControl : public QWidget {
    Q_OBJECT
public:
    ReviewStartControl(ReviewScreenState* state, QWidget* parent = nullptr);

    // Takes the session's current figures.
    void refresh();

    ReviewButton* startPart() const { return m_start; }
    ReviewButton* menuButton() const { return m_menu; }
    // The group menu while it is open.
    QMenu* groupMenu() const;

    // "All groups" or the group's display name.
    QString currentGroupLabel(const AppLocalizations& l10n) const;
    // The label of the start part: the group and, when some are due, how many.
    QString startLabel(const AppLocalizations& l10n) const;
    // The top edge of the group menu, in window coordinates, for a press at `pressY`.
    int groupMenuAnchorTop(int pressY) const;
    // Opens the group menu for a press at `pressInWindow`.
    void openGroupMenu(QPoint pressInWindow);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ReviewScreenState* m_state;
    ReviewButton* m_start;
    ReviewButton* m_menu;
    QPointer<QMenu> m_groupMenu;
};
