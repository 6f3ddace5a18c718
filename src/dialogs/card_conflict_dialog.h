#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QWidget>

#include <optional>

#include "exchange/text_service.h"

class QLabel;

// One choice of the duplicate dialog: a tinted icon square, a title, a description and a
// chevron; a click (or Enter/Space while focused) ends the dialog with its strategy.
class ConflictOptionRow : public QWidget {
    Q_OBJECT
public:
    ConflictOptionRow(ImportConflictStrategy strategy, const QString& icon, const QColor& color,
                      const QString& title, const QString& description, QWidget* parent = nullptr);

    ImportConflictStrategy strategy() const { return m_strategy; }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void choose();
    void updateColors();

    ImportConflictStrategy m_strategy;
    QString m_iconName;
    QColor m_color;
    QLabel* m_icon = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_chevron = nullptr;
    bool m_hovered = false;
    bool m_pressed = false;
};

// Asks how to treat the duplicates of one operation: skip, overwrite or (optionally) save
// as a copy. A click beside it does nothing; the header's close button and Escape end it
// without a choice.
class ConflictDialog : public QWidget {
    Q_OBJECT
public:
    ConflictDialog(qsizetype count, bool showCopyOption = true, QWidget* parent = nullptr);

    static constexpr qreal kMaxWidth = 600;

    // Opens the dialog on the dialog host of `context`'s window; the chosen strategy, or
    // nothing when it was closed without a choice (or there is no host).
    using QWidget::show;
    static QCoro::Task<std::optional<ImportConflictStrategy>> show(QWidget* context, qsizetype count,
                                                                   bool showCopyOption = true);

    // A conflict callback that asks through this dialog, with the copy option.
    static OnConflictCheck createCheckCallback(QWidget* context);

    // The callback's answer for a choice: copy takes the catalogue's copy-group suffix.
    static std::optional<ImportConflictResult> resultFor(std::optional<ImportConflictStrategy> choice,
                                                         const AppLocalizations& l10n);

    // The sentence above the options; the same English words in every language.
    static QString message(qsizetype count);

    QList<ConflictOptionRow*> options() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};
