/*
 * Shows one flash card for reading or for editing, as content of the window's dialog host. Both
 * dialogs decode the stored line breaks before display, and the editor encodes them again on save
 * if the card came with escaped ones. Submitting runs a coroutine that checks the input, resolves
 * the chosen group, looks there for another card with the same front, asks what to do about it,
 * and then writes to the database. Since the dialog can close during any wait, the coroutine works
 * on local copies and tests a guarded pointer before touching the dialog again.
 */
#include "dialogs/card_edit_dialogs.h"

#include <QDebug>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>

#include "dialogs/card_conflict_dialog.h"
#include "exchange/text_service.h"
#include "l10n/app_localizations.h"
#include "storage/database_service.h"
#include "utils/card_line_breaks.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "widgets/app_theme.h"
#include "widgets/card_markdown_view.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/floating_snack_bar.h"

namespace {

// The copy group of the editor is named with this literal, whatever the language.
const QString kCopySuffix = QStringLiteral("_copy");

// Base settings for both dialogs; the preview takes them and then overrides the edge margin.
DialogOptions largeDialog() {
    DialogOptions options;
    options.maxWidth = 1200;
    options.widthFactor = 0.95;
    options.maxHeightFactor = 0.85;
    options.fillHeight = true;
    options.edgeMargin = 24;
    return options;
}

// One side of the preview: a rounded, tinted box whose rendered text scrolls on its own.
class SideBox : public QWidget {
public:
    // The view is reparented into the box's page, so the box owns it from here on. The tint is a
    // pointer to a member of ColorRoles, not a colour: it is looked up at paint time and so
    // follows the current theme.
    SideBox(CardMarkdownView* view, QColor ColorRoles::*tint) : m_tint(tint) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        // The page takes the width of the viewport, which is needed because the horizontal scroll
        // bar is switched off; long text has to wrap rather than run out of reach.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The box's tint shows through the scroll area.
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        scroll->viewport()->setAutoFillBackground(false);
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("sidePage"));
        // The selector names the page so that the transparent background does not cascade to the
        // rendered text inside. The style is needed because QScrollArea::setWidget turns on
        // background filling for its widget, which would cover the tint.
        page->setStyleSheet(QStringLiteral("#sidePage { background: transparent; }"));
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->setContentsMargins(16, 12, 16, 12);
        pageLayout->addWidget(view);
        // Takes up the spare height, so a short text stays at the top of the box.
        pageLayout->addStretch(1);
        scroll->setWidget(page);
        layout->addWidget(scroll);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QColor color = AppTheme::current().*m_tint;
        // Halves the alpha the role already has instead of setting a fixed one: an opaque role is
        // drawn at 0.5, one at 0.4 would be drawn at 0.2.
        color.setAlphaF(color.alphaF() * 0.5);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(path, color);
    }

private:
    QColor ColorRoles::*m_tint;
};

// The first card of the group, other than the edited one, whose front matches.
std::optional<FlashCard> findDuplicate(const QString& groupId, const QString& editedId,
                                       const QString& front) {
    // The caller passes the front as it is going to be stored, escaped breaks included. The edited
    // card is left out by id, since a save with an unchanged front would otherwise report the card
    // as its own duplicate.
    const QString key = front.toLower();
    for (const FlashCard& card : DatabaseService::getCardsByGroup(groupId)) {
        if (card.id() != editedId && TextService::frontKey(card.front()) == key) return card;
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Preview

CardPreviewDialog::CardPreviewDialog(const FlashCard& card, std::function<void()> onEdit, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("cardPreviewDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = DialogTitleBar::withIcon(QStringLiteral("eye"), l10n.preview(), roles.primaryContainer,
                                            roles.onPrimaryContainer);
    m_editButton = header->addButton(QStringLiteral("pencil"), l10n.edit());
    m_editButton->setObjectName(QStringLiteral("previewEditButton"));
    // The callback is moved into the connection, so it lives as long as the button's connection
    // does. An empty callback is allowed, and the button then only closes the preview.
    connect(m_editButton, &QToolButton::clicked, this, [this, onEdit = std::move(onEdit)] {
        DialogHost::close(this);
        if (onEdit) onEdit();
    });
    column->addWidget(header);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(12, 12, 12, 12);
    body->setSpacing(12);
    m_frontView = new CardMarkdownView(CardEditDialog::decodeEscapedNewlines(card.front()));
    m_frontView->setObjectName(QStringLiteral("previewFront"));
    m_backView = new CardMarkdownView(CardEditDialog::decodeEscapedNewlines(card.back()));
    m_backView->setObjectName(QStringLiteral("previewBack"));
    auto* frontBox = new SideBox(m_frontView, &ColorRoles::primaryContainer);
    frontBox->setObjectName(QStringLiteral("previewFrontBox"));
    auto* backBox = new SideBox(m_backView, &ColorRoles::secondaryContainer);
    backBox->setObjectName(QStringLiteral("previewBackBox"));
    // The stretch factors share the height left after margins and spacing: of 1036 pixels, 36 go
    // to the two margins and the gap, and the remaining 1000 split into 300 for the front and 700
    // for the back.
    body->addWidget(frontBox, 3);
    body->addWidget(backBox, 7);
    column->addLayout(body, 1);
}

DialogOptions CardPreviewDialog::options() {
    DialogOptions options = largeDialog();
    options.edgeMargin = 0;
    return options;
}

void showCardPreviewDialog(QWidget* context, const FlashCard& card, std::function<void()> onEdit) {
    DialogHost* host = DialogHost::forWidget(context);
    // Without a host no dialog is created and the callback is dropped.
    if (!host) return;
    host->open(new CardPreviewDialog(card, std::move(onEdit)), CardPreviewDialog::options(), {});
}

// ---------------------------------------------------------------------------------------
// Editor

QString CardEditDialog::decodeEscapedNewlines(const QString& text) {
    return card_text::decodeLineBreaks(text);
}

QString CardEditDialog::encodeEscapedNewlines(const QString& text) {
    return card_text::encodeLineBreaks(text);
}

int CardEditDialog::effectiveLineCountForText(const QString& text) {
    return FastPasteEditor::effectiveLineCount(text);
}

// The chosen group is read from m_card because the parameter has already been moved from. This
// relies on m_card being declared before m_chosenGroup, as members are initialised in declaration
// order.
CardEditDialog::CardEditDialog(FlashCard card, QWidget* parent)
    : QWidget(parent), m_card(std::move(card)), m_chosenGroup(m_card.group()) {
    setObjectName(QStringLiteral("cardEditDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    const QString front = decodeEscapedNewlines(m_card.front());
    const QString back = decodeEscapedNewlines(m_card.back());
    m_front.setValue(front);
    m_back.setValue(back);
    const QLatin1String escaped("\\n");
    // The literal searched for is two characters, a backslash and an n. One flag covers both
    // sides: if only the front holds the sequence, the back is encoded on save as well.
    m_escapedBreaks = m_card.front().contains(escaped) || m_card.back().contains(escaped);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(DialogTitleBar::withIcon(QStringLiteral("pencil"), l10n.edit(), roles.primaryContainer,
                                               roles.onPrimaryContainer));
    // The editor gets pointers to m_front and m_back, which save() reads, and reports group
    // changes into m_chosenGroup. The sides also go in as one text with the front's line count as
    // the split: a front of two lines and a back of one make three lines with a split index of 2.
    m_editor = new FastPasteEditor({.frontController = &m_front,
                                    .backController = &m_back,
                                    .hint = l10n.fastPasteHint(),
                                    .submitLabel = l10n.save(),
                                    .selectedGroup = m_card.group(),
                                    .onGroupChanged = [this](const QString& name) { m_chosenGroup = name; },
                                    .onSubmit = [this] { startTask(this, save()); },
                                    .initialText = front + u'\n' + back,
                                    .initialSplitIndex = effectiveLineCountForText(front)});
    auto* body = new QVBoxLayout;
    body->setContentsMargins(12, 8, 12, 12);
    body->addWidget(m_editor);
    column->addLayout(body, 1);
    setFocusProxy(m_editor);
}

DialogOptions CardEditDialog::options() { return largeDialog(); }

void CardEditDialog::showError(const QString& message) const {
    FloatingSnackBarService::instance().showSnackBar(message, std::nullopt, true);
}

QCoro::Task<void> CardEditDialog::save() {
    // A second submit while the first is still waiting is ignored, so one edit cannot be stored
    // twice.
    if (m_saving) co_return;
    QPointer<CardEditDialog> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    QString front = TextService::trimText(m_front.value());
    QString back = TextService::trimText(m_back.value());
    // Both sides are tested before returning, so with both empty both messages are raised. The
    // return comes before m_saving is set, which leaves the editor ready for another try.
    if (front.isEmpty()) showError(l10n.enterFrontText());
    if (back.isEmpty()) showError(l10n.enterBackText());
    if (front.isEmpty() || back.isEmpty()) co_return;
    if (m_escapedBreaks) {
        front = encodeEscapedNewlines(front);
        back = encodeEscapedNewlines(back);
    }
    // Copies for use after the waits: the selector may change in the meantime, and the dialog with
    // its members may be gone.
    const QString group = m_chosenGroup;
    const FlashCard card = m_card;
    // Set before the first wait, because the event loop runs during it and could deliver another
    // submit.
    m_saving = true;
    std::optional<QString> failure;
    try {
        const QString groupId = co_await DatabaseService::resolveGroupUuid(group);
        const std::optional<FlashCard> duplicate = findDuplicate(groupId, card.id(), front);
        std::optional<ImportConflictStrategy> choice;
        if (duplicate) {
            // The question needs a living dialog as its parent. When there is no duplicate, this
            // check is not reached and the write goes through even if the dialog has closed, as it
            // uses only locals.
            if (!self) co_return;
            choice = co_await ConflictDialog::show(this, 1, true);
            if (!self) co_return;
            if (!choice) {
                // The question was dismissed: nothing is written, and the flag is released so the
                // user can change the text and submit again.
                m_saving = false;
                co_return;
            }
            if (*choice == ImportConflictStrategy::skip) {
                DialogHost::close(this);
                co_return;
            }
        }
        // An empty choice compares unequal to any strategy, so a save without a duplicate takes
        // the update branch below.
        if (choice == ImportConflictStrategy::copy) {
            // The edited card stays as it was; the new text becomes a new card with its own id. A
            // card edited in the group "Verbs" asks for "Verbs_copy", and the group name stored in
            // the card is looked up from the returned id.
            const QString copyId =
                co_await DatabaseService::getOrCreateUniqueGroupByName(group + kCopySuffix);
            co_await DatabaseService::addCard(
                card.copyWith({.id = FlashCard::generateId(),
                               .front = front,
                               .back = back,
                               .groupId = copyId,
                               .group = DatabaseService::groupNameFor(copyId)}));
        } else {
            // Writes the group along with the text, so picking another group in the editor moves
            // the card.
            co_await DatabaseService::updateCard(
                card.copyWith({.front = front, .back = back, .groupId = groupId, .group = group}));
            // Only once the edited card is stored: a failed update keeps both cards.
            if (choice == ImportConflictStrategy::replace) {
                // A failed delete is only logged. The inner handler keeps it from reaching the
                // outer one, so the save still counts as successful and the dialog closes with
                // true.
                try {
                    co_await DatabaseService::deleteCard(duplicate->id());
                } catch (const std::exception& e) {
                    qDebug().noquote() << "Failed to delete conflicting card: " + errorText(e);
                }
            }
        }
    } catch (const std::exception& e) {
        // Kept for after the handler, where the check for a living dialog comes before the flag
        // and the message.
        failure = errorText(e);
    }
    if (!self) co_return;
    m_saving = false;
    if (failure) {
        showError(l10n.errorWithDetails(*failure));
        co_return;
    }
    // showEditCardDialog tests for this value; the close after a skip passes none, so onSaved does
    // not run then.
    DialogHost::close(this, QVariant(true));
}

// The card and the callback are taken by value so that they live in the coroutine frame across the
// wait; the context pointer is used only before it.
QCoro::Task<void> showEditCardDialog(QWidget* context, FlashCard card, std::function<void()> onSaved) {
    DialogHost* host = DialogHost::forWidget(context);
    if (!host) co_return;
    const std::optional<QVariant> result =
        co_await host->show(new CardEditDialog(std::move(card)), CardEditDialog::options());
    // A missing result and one that does not convert to true both count as not saved.
    if (result && result->toBool() && onSaved) onSaved();
}
