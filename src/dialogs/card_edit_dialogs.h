#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>

#include "models/flash_card.h"
#include "utils/value_notifier.h"
#include "widgets/dialog_host.h"

class CardMarkdownView;
class FastPasteEditor;
class QToolButton;

// Opens the read-only preview of both sides of `card` on the dialog host of `context`'s
// window and returns at once. Its edit button closes it, then runs `onEdit`.
void showCardPreviewDialog(QWidget* context, const FlashCard& card, std::function<void()> onEdit);

// Opens the editor of `card` and completes when it has closed; `onSaved` runs once after a
// successful save.
QCoro::Task<void> showEditCardDialog(QWidget* context, FlashCard card, std::function<void()> onSaved = {});

// The preview: the front above the back (3 : 7), each rendered and scrolling on its own.
class CardPreviewDialog : public QWidget {
    Q_OBJECT
public:
    CardPreviewDialog(const FlashCard& card, std::function<void()> onEdit, QWidget* parent = nullptr);

    static DialogOptions options();

    QToolButton* editButton() const { return m_editButton; }
    CardMarkdownView* frontView() const { return m_frontView; }
    CardMarkdownView* backView() const { return m_backView; }

private:
    QToolButton* m_editButton = nullptr;
    CardMarkdownView* m_frontView = nullptr;
    CardMarkdownView* m_backView = nullptr;
};

// The editor of one stored card: both sides in the quick-paste editor, the group picked in
// its selector, saved with a duplicate check inside that group. A card that stored its line
// breaks as backslash and n is saved in that form again; any other keeps real breaks.
class CardEditDialog : public QWidget {
    Q_OBJECT
public:
    explicit CardEditDialog(FlashCard card, QWidget* parent = nullptr);

    static DialogOptions options();

    static QString decodeEscapedNewlines(const QString& text);
    static QString encodeEscapedNewlines(const QString& text);
    // Lines of the text, trailing empty lines not counted; at least 1.
    static int effectiveLineCountForText(const QString& text);

    FastPasteEditor* editor() const { return m_editor; }
    bool escapedBreaks() const { return m_escapedBreaks; }
    QString chosenGroup() const { return m_chosenGroup; }

    // The editor's submit. Closes the dialog with true once the card is stored, without a
    // result after a skip; stays open on a missing side, a refused question or a failure.
    QCoro::Task<void> save();

private:
    void showError(const QString& message) const;

    FlashCard m_card;
    Notifier<QString> m_front;
    Notifier<QString> m_back;
    bool m_escapedBreaks = false;
    QString m_chosenGroup;
    bool m_saving = false;
    FastPasteEditor* m_editor = nullptr;
};
