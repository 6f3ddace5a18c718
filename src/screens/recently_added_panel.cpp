/*
 * Shows the newest cards as rows and keeps them current through loadCards(), which reads the
 * database, compares the result with m_cards and calls rebuild() when something differs. A row
 * reports a tap as a signal, and the panel connects it and the two buttons to its preview, edit
 * and delete paths. Editing and deleting lead back to loadCards(), so the rows are read anew
 * rather than patched. Coroutines and dialog callbacks hold the panel through a QPointer, since it
 * may be destroyed before they go on.
 */
#include "screens/recently_added_panel.h"

#include <QDebug>
#include <QEvent>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "dialogs/card_edit_dialogs.h"
#include "l10n/app_localizations.h"
#include "l10n/group_localization.h"
#include "storage/database_service.h"
#include "utils/card_line_breaks.h"
#include "utils/errors.h"
#include "widgets/accessible_names.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/progress_indicator.h"

namespace {

constexpr int kChipMaxWidth = 120;
constexpr int kIconSize = 18;

QToolButton* rowButton(const QString& icon, const QColor& color, const QString& toolTip, const char* name) {
    auto* button = new QToolButton;
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    button->setIcon(AppIcons::icon(icon, color, kIconSize));
    button->setIconSize({kIconSize, kIconSize});
    setToolTipAndName(button, toolTip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Row

RecentCardRow::RecentCardRow(const FlashCard& card, QWidget* parent) : QWidget(parent), m_card(card) {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(6);

    auto* icon = new QLabel;
    icon->setPixmap(AppIcons::pixmap(AppIcons::cards, roles.primary, kIconSize, devicePixelRatioF()));
    row->addWidget(icon);

    m_front = new AutoTooltipText(RecentlyAddedPanel::oneLine(card.front()));
    m_front->setObjectName(QStringLiteral("recentFront"));
    QFont frontFont = m_front->font();
    frontFont.setWeight(QFont::DemiBold);
    m_front->setFont(frontFont);
    AppTheme::setTextColor(m_front, roles.onSurface);
    // As wide as it needs up to its share of the row (resizeEvent); the back takes the rest.
    m_front->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(m_front, 0);

    auto* separator = new QLabel(QStringLiteral(" · "));
    separator->setTextFormat(Qt::PlainText);
    AppTheme::setTextColor(separator, roles.onSurfaceVariant);
    row->addWidget(separator);

    m_back = new AutoTooltipText(RecentlyAddedPanel::oneLine(card.back()));
    m_back->setObjectName(QStringLiteral("recentBack"));
    QFont backFont = m_back->font();
    // QFontInfo gives the size in pixels even when the font was set in points, where
    // QFont::pixelSize() is -1. A 13 px font becomes 11, and an 11 px one stops at 10.
    backFont.setPixelSize(std::max(10, QFontInfo(backFont).pixelSize() - 2));
    m_back->setFont(backFont);
    AppTheme::setTextColor(m_back, roles.onSurfaceVariant);
    // Ignored drops the text's own width from the layout, so a long back cannot widen the row; it
    // gets what the other parts leave.
    m_back->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    row->addWidget(m_back, 1);

    // The group, cut to a chip's width; the full name is then its tooltip.
    const QString group = localizedGroupName(card.group(), l10n);
    m_group = new QLabel;
    m_group->setObjectName(QStringLiteral("recentGroup"));
    m_group->setTextFormat(Qt::PlainText);
    QFont chipFont = m_group->font();
    chipFont.setPixelSize(11);
    chipFont.setWeight(QFont::Medium);
    m_group->setFont(chipFont);
    // The limit bounds the text alone; the style sheet's padding adds 8 px on either side.
    const QString shown = QFontMetrics(chipFont).elidedText(group, Qt::ElideRight, kChipMaxWidth);
    m_group->setText(shown);
    if (shown != group) m_group->setToolTip(plainToolTip(group));
    m_group->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 2px 8px; }")
                               .arg(roles.primary.name(QColor::HexArgb), roles.primaryContainer.name(QColor::HexArgb)));
    row->addWidget(m_group);

    m_edit = rowButton(QStringLiteral("pencil"), roles.primary, l10n.edit(), "recentEdit");
    row->addWidget(m_edit);
    m_delete = rowButton(QStringLiteral("trash-2"), roles.error, l10n.delete_(), "recentDelete");
    row->addWidget(m_delete);
    // Every row has the same two buttons: the card they act on tells them apart.
    m_edit->setAccessibleDescription(m_front->text());
    m_delete->setAccessibleDescription(m_front->text());
}

void RecentCardRow::resizeEvent(QResizeEvent* event) {
    // The front may fill up to 60 % of the row before it is cut.
    const int limit = std::max(0, width() * 3 / 5);
    // Skipped when the limit stays the same, as in a resize of the height alone, so no needless
    // second layout pass runs. At a width of 500 the limit is 300.
    if (m_front->maximumWidth() != limit) {
        m_front->setMaximumWidth(limit);
        // The row was laid out with the old limit just now: again at once, not a frame later.
        layout()->activate();
    }
    QWidget::resizeEvent(event);
}

void RecentCardRow::mousePressEvent(QMouseEvent* event) {
    // A press with another button clears the flag, so pressing right while left is held cancels
    // the tap.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void RecentCardRow::mouseReleaseEvent(QMouseEvent* event) {
    // exchange() clears the flag on any release, so one press gives at most one tap. Letting go
    // outside the row cancels it.
    const bool tap = std::exchange(m_pressed, false) && event->button() == Qt::LeftButton &&
                     rect().contains(event->position().toPoint());
    event->accept();
    if (tap) emit tapped();
}

// ---------------------------------------------------------------------------------------
// Panel

RecentlyAddedPanel::RecentlyAddedPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("recentlyAddedPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_title = new QLabel;
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    column->addWidget(m_title);
    m_progress = new ProgressIndicator;
    m_progress->setFixedSize(20, 20);
    column->addWidget(m_progress, 0, Qt::AlignHCenter);
    m_empty = new QLabel;
    m_empty->setObjectName(QStringLiteral("recentEmpty"));
    m_empty->setTextFormat(Qt::PlainText);
    QFont emptyFont = m_empty->font();
    emptyFont.setPixelSize(12);
    m_empty->setFont(emptyFont);
    column->addWidget(m_empty);
    m_rows = new QVBoxLayout;
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    column->addLayout(m_rows);
    // Shows the progress indicator, as m_isLoading starts out true. The task of the load that
    // follows is not kept: a QCoro task starts at once and runs on without its handle.
    rebuild();
    loadCards();
}

QString RecentlyAddedPanel::oneLine(const QString& side) {
    // The carriage return and line feed pair stands before the single characters, so that a
    // Windows line end gives one blank and not two. The stored pairs are decoded before this
    // pattern is applied, so it sees them as real breaks.
    static const QRegularExpression breaks(QStringLiteral("<br>|\\r\\n|\\n|\\r"));
    // Stored "\n" pairs are line breaks too, as in the card list.
    return card_text::shortMediaRefs(card_text::decodeLineBreaks(side))
        .replace(breaks, QStringLiteral(" "))
        .trimmed();
}

QList<RecentCardRow*> RecentlyAddedPanel::rows() const {
    QList<RecentCardRow*> out;
    for (int i = 0; i < m_rows->count(); ++i) {
        if (auto* row = qobject_cast<RecentCardRow*>(m_rows->itemAt(i)->widget())) out.append(row);
    }
    return out;
}

namespace {

// Compares position by position: the same two cards in swapped order count as a change.
bool sameCards(const QList<FlashCard>& a, const QList<FlashCard>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).group() != b.at(i).group() || a.at(i).toLocalMap() != b.at(i).toLocalMap()) return false;
    }
    return true;
}

}  // namespace

// Each call takes the next generation number, and a result is used if its number is still the
// latest. If call 1 finishes after call 2 has begun, it finds 2 in m_loadGeneration and leaves
// without touching the state.
QCoro::Task<void> RecentlyAddedPanel::loadCards() {
    QPointer<RecentlyAddedPanel> self(this);
    const quint64 generation = ++m_loadGeneration;
    // False during the first load and while another load is pending. An empty first result
    // therefore still reaches rebuild(), which swaps the progress indicator for the empty text,
    // although sameCards() finds two empty lists equal.
    const bool shown = !m_isLoading;
    m_isLoading = true;
    QList<FlashCard> cards;
    try {
        cards = co_await DatabaseService::getRecentAddedCards();
    } catch (const std::exception& e) {
        // A failed read leaves the list empty and goes on, so the panel then shows its empty text.
        qWarning().noquote() << "[RecentlyAdded] loading failed:" << errorText(e);
    }
    if (!self || generation != m_loadGeneration) co_return;
    // Most changes (a rating, a move) leave the newest cards as they were: their rows stay.
    const bool unchanged = shown && sameCards(m_cards, cards);
    m_cards = std::move(cards);
    m_isLoading = false;
    if (!unchanged) rebuild();
}

// The card comes by value so that the coroutine owns its copy: the one in the click handler goes
// when its row is deleted. On failure the rows stay and a message appears; on success the reload
// takes the card out.
QCoro::Task<void> RecentlyAddedPanel::deleteCard(FlashCard card) {
    QPointer<RecentlyAddedPanel> self(this);
    try {
        co_await DatabaseService::deleteCard(card.id());
    } catch (const std::exception& e) {
        if (self) {
            FloatingSnackBarService::instance().showSnackBar(
                AppLocalizations::of().errorWithDetails(errorText(e)), std::nullopt, true);
        }
        co_return;
    }
    if (self) loadCards();
}

void RecentlyAddedPanel::rebuild() {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    m_title->setText(l10n.recentlyAdded());
    AppTheme::setTextColor(m_title, roles.onSurface);
    m_empty->setText(l10n.noData());
    AppTheme::setTextColor(m_empty, roles.onSurfaceVariant);
    m_progress->setVisible(m_isLoading);
    m_empty->setVisible(!m_isLoading && m_cards.isEmpty());
    // takeAt() hands over the layout item, and deleting that leaves the widget alive, so the two
    // are removed separately. hide() takes the row off the screen at once, while deleteLater()
    // waits for the event loop.
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        // A row's own button may be what got here.
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    if (m_isLoading) return;
    for (const FlashCard& card : std::as_const(m_cards)) {
        auto* row = new RecentCardRow(card);
        // Each handler holds its own copy of the card, so replacing m_cards does not affect the
        // rows on screen.
        connect(row, &RecentCardRow::tapped, this, [this, card] { openPreview(card); });
        connect(row->editButton(), &QToolButton::clicked, this, [this, card] { openEditor(card); });
        connect(row->deleteButton(), &QToolButton::clicked, this, [this, card] { deleteCard(card); });
        m_rows->addWidget(row);
    }
}

// The panel may be gone when the preview asks for the editor. The editor then opens on the window
// instead, without a reload, as no panel is left to refresh. The card is captured by value since
// the row that supplied it may be gone too.
void RecentlyAddedPanel::openPreview(const FlashCard& card) {
    QPointer<RecentlyAddedPanel> self(this);
    QPointer<QWidget> window(this->window());
    showCardPreviewDialog(this, card, [self, window, card] {
        if (self) {
            self->openEditor(card);
        } else if (window) {
            showEditCardDialog(window, card);
        }
    });
}

void RecentlyAddedPanel::openEditor(const FlashCard& card) {
    QPointer<RecentlyAddedPanel> self(this);
    showEditCardDialog(this, card, [self] {
        if (self) self->loadCards();
    });
}

void RecentlyAddedPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Rows take their colours when built: a theme or language change builds them again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) rebuild();
}
