/*
 * Lets the user pick a speech voice from a searchable list, grouped by language into sections that
 * fold, with an automatic choice on top. Typing, folding a section and scanning for voices each
 * change the dialog's state and then call rebuildList(), which throws the rows away and builds new
 * ones from that state. Scans are coroutines that can outlast the dialog, so they and the row
 * callbacks reach it through a QPointer. Picking a row ends the dialog: the choice is stored,
 * handed to the speech service, reported to the caller, and the dialog closes.
 */
#include "dialogs/tts_voice_dialog.h"
#include "widgets/accessible_names.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

#include "l10n/app_localizations.h"
#include "services/tts_service.h"
#include "storage/database_service.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/tap_row.h"

namespace {

const QString kSectionPrefix = QStringLiteral("tts_lang_");

// The text a search looks in: display name, language and id.
QString searchText(const TtsVoice& voice) {
    // Joined with spaces and lowered to match the lowered query: name "Anna", language "de-DE" and
    // id "v1" become "anna de-de v1", which both "de-de" and "anna de" find.
    return (voice.displayName + QLatin1Char(' ') + voice.language.value_or(QString()) + QLatin1Char(' ') + voice.id)
        .toLower();
}

// A missing language and an empty one share one key, so such voices end up in the same section.
QString languageKey(const TtsVoice& voice) {
    return voice.language && !voice.language->isEmpty() ? *voice.language : TtsVoiceDialog::kUnknownLanguage;
}

// Stores the choice; a failed write leaves the choice in the speech service for this run.
QCoro::Task<void> storeVoice(QVariant value) {
    // Caught here because choose() does not await the task, so no caller would be there to handle
    // the error.
    try {
        co_await DatabaseService::setSetting(QStringLiteral("ttsVoice"), value);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[TtsVoiceDialog] storing the voice failed:" << errorText(e);
    }
}

// The label has no parent yet; it gets one when the caller adds it to the layout of a row or
// header.
AutoTooltipText* rowText(const QString& text, int pixelSize, bool medium, const QColor& color) {
    auto* label = new AutoTooltipText(text, 1);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    if (medium) font.setWeight(QFont::Medium);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

}  // namespace

TtsVoiceDialog::TtsVoiceDialog(QList<TtsVoice> voices, std::optional<QString> selectedVoice, bool isLoading,
                               Refresh onRefresh, std::function<void()> onChanged, QWidget* parent)
    : QWidget(parent),
      m_voices(std::move(voices)),
      m_selectedVoice(std::move(selectedVoice)),
      m_loading(isLoading),
      m_onRefresh(std::move(onRefresh)),
      m_onChanged(std::move(onChanged)) {
    setObjectName(QStringLiteral("ttsVoiceDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* searchPanel = new QWidget;
    auto* searchRow = new QHBoxLayout(searchPanel);
    searchRow->setContentsMargins(12, 8, 8, 8);
    searchRow->setSpacing(4);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("voiceSearch"));
    m_search->setFrame(false);
    m_search->setPlaceholderText(l10n.search());
    m_search->setAccessibleName(l10n.search());
    m_search->addAction(AppIcons::icon(QStringLiteral("search"), roles.onSurfaceVariant, 18), QLineEdit::LeadingPosition)
        ->setText(l10n.search());
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    searchRow->addWidget(m_search, 1);
    m_refresh = new QToolButton;
    m_refresh->setObjectName(QStringLiteral("voiceRefresh"));
    m_refresh->setAutoRaise(true);
    m_refresh->setIcon(AppIcons::icon(QStringLiteral("refresh-cw"), roles.onSurfaceVariant, 20));
    m_refresh->setIconSize(QSize(20, 20));
    setToolTipAndName(m_refresh, l10n.refresh());
    m_refresh->setCursor(Qt::PointingHandCursor);
    searchRow->addWidget(m_refresh);
    column->addWidget(searchPanel);

    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("voiceProgress"));
    // An empty range makes the bar an endless busy indicator, as a scan reports no progress.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(4);
    column->addWidget(m_progress);

    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("voiceList"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    // The list fills the dialog: as tall as the dialog's limit allows.
    m_scroll->setMinimumHeight(120);
    column->addWidget(m_scroll, 1);

    // Shares the space with the scroll area: rebuildList() shows exactly one of the two, depending
    // on whether there are voices.
    m_empty = new QLabel(l10n.ttsVoiceUnavailable());
    m_empty->setObjectName(QStringLiteral("voiceEmpty"));
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setMinimumHeight(160);
    column->addWidget(m_empty, 1);

    connect(m_search, &QLineEdit::textChanged, this, [this] { rebuildList(); });
    connect(m_refresh, &QToolButton::clicked, this, [this] { refreshVoiceList(); });
    // Needs all the widgets above, since it shows, hides and fills them and reads the search
    // field.
    rebuildList();

    // The first build scans when the caller's scan is still running or found nothing.
    if (m_loading || m_voices.isEmpty()) {
        QPointer<TtsVoiceDialog> self(this);
        // Queued, so the scan starts from the event loop after the constructor has returned, and
        // the caller can connect to the dialog before it. With the dialog as context, the call is
        // dropped if the dialog is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self) self->refreshVoiceList();
            },
            Qt::QueuedConnection);
    }
}

void TtsVoiceDialog::refreshVoiceList() {
    startTask(this, scan(QPointer<TtsVoiceDialog>(this)));
}

// Works through the pointer it is given and not through a dialog assumed to exist: the dialog may
// be closed and destroyed while the scan is awaited.
QCoro::Task<void> TtsVoiceDialog::scan(QPointer<TtsVoiceDialog> self) {
    if (!self) co_return;
    self->m_loading = true;
    ++self->m_scansRunning;
    self->rebuildList();
    // A copy in the coroutine's own frame, so the callback stays alive during the wait even if the
    // dialog that held it is gone.
    Refresh refresh = self->m_onRefresh;
    // Stays empty without a callback or after a failed scan. It still replaces the earlier list
    // below, and the dialog then shows its label for no voices.
    QList<TtsVoice> voices;
    if (refresh) {
        try {
            voices = co_await refresh();
        } catch (const std::exception& e) {
            qWarning().noquote() << "[TtsVoiceDialog] voice scan failed:" << errorText(e);
        }
    }
    // The first point after the wait; no member may be touched before this check.
    if (!self) co_return;
    // Several scans may overlap: the last to end leaves its list and clears the bar.
    --self->m_scansRunning;
    self->m_voices = std::move(voices);
    // With two scans running, the first to end brings the count to 1 and the bar stays; the second
    // brings it to 0 and the bar goes.
    self->m_loading = self->m_scansRunning > 0;
    self->rebuildList();
}

void TtsVoiceDialog::rebuildList() {
    m_progress->setVisible(m_loading);
    // Judged by the voices known, not by those the search lets through: a search without a match
    // still shows the list with its automatic row.
    const bool empty = m_voices.isEmpty();
    m_empty->setVisible(empty);
    m_scroll->setVisible(!empty);
    // Read before the rows are taken out, while the scroll bar still belongs to the old content.
    const int scrollPosition = m_scroll->verticalScrollBar() ? m_scroll->verticalScrollBar()->value() : 0;
    // The old rows may be handling the click that rebuilt them: they go later.
    if (QWidget* old = m_scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    if (!empty) {
        m_scroll->setWidget(buildVoiceList());
        m_scroll->verticalScrollBar()->setValue(scrollPosition);
    }
    // Sent when there are no voices as well, once the widgets match the state.
    emit listRebuilt();
}

// Builds a row for the automatic choice or for a voice. Without a subtitle it has a single line;
// the highlight changes fill, title colour and weight together. The caller takes over the row by
// adding it to a layout.
QWidget* TtsVoiceDialog::buildRow(const QString& title, const std::optional<QString>& subtitle, bool highlighted,
                                  std::function<void()> onTap) {
    const ColorRoles& roles = AppTheme::current();
    auto* row = new TapRow(std::move(onTap));
    row->setProperty("selected", highlighted);
    if (highlighted) row->setFill(roles.primaryContainer);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(16, 8, 16, 8);
    column->setSpacing(2);
    const QColor titleColor = highlighted ? roles.onPrimaryContainer : roles.onSurface;
    AutoTooltipText* titleText = rowText(title, 14, highlighted, titleColor);
    titleText->setObjectName(QStringLiteral("title"));
    column->addWidget(titleText);
    if (subtitle) {
        AutoTooltipText* sub = rowText(*subtitle, 12, false, roles.onSurfaceVariant);
        sub->setObjectName(QStringLiteral("subtitle"));
        column->addWidget(sub);
    }
    return row;
}

// Builds the whole content from the voices, the search text, the selection and the open sections,
// and returns it without a parent; the scroll area takes ownership in rebuildList().
QWidget* TtsVoiceDialog::buildVoiceList() {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    const QString query = m_search->text().trimmed().toLower();
    // No voice and an empty id both mean the automatic choice.
    const bool autoSelected = !m_selectedVoice || m_selectedVoice->isEmpty();

    // Grouped by label, the labels compared code unit by code unit.
    struct Group {
        QString key;
        QList<const TtsVoice*> voices;
    };
    // The map keeps the sections sorted by label. The groups only point into m_voices, which is
    // fine while this function runs, as nothing here changes that list.
    QMap<QString, Group> groups;
    for (const TtsVoice& voice : m_voices) {
        if (!query.isEmpty() && !searchText(voice).contains(query)) continue;
        const QString key = languageKey(voice);
        // The label is what the user sees, while the key stays the same in each interface
        // language, so it can identify the section.
        const QString label = key == kUnknownLanguage ? l10n.unknownLanguage() : key;
        Group& group = groups[label];
        group.key = key;
        group.voices.append(&voice);
    }

    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(8, 4, 8, 8);
    column->setSpacing(2);

    QPointer<TtsVoiceDialog> self(this);
    // The catalogue has one "Auto" for language, theme and voice: the same text in every locale.
    QWidget* autoRow = buildRow(l10n.autoLanguage(), std::nullopt, autoSelected, [self] {
        if (self) self->choose(std::nullopt);
    });
    autoRow->setObjectName(QLatin1String(kAutoRow));
    column->addWidget(autoRow);

    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        const QString& label = it.key();
        const Group& group = it.value();
        // Built from the key and not from the label, so the open state does not depend on the
        // translated text.
        const QString stateKey = kSectionPrefix + group.key;
        // Sections start closed, and a search does not open them; the count in the header tells
        // where the matches are.
        const bool open = m_expanded.value(stateKey, false);

        // Only flips the stored state and rebuilds, which replaces this very header. The state
        // lives in the dialog, so it survives the rebuild; the key is captured by value because
        // the group is gone by the time of a click.
        auto* header = new TapRow([self, stateKey] {
            if (!self) return;
            self->m_expanded[stateKey] = !self->m_expanded.value(stateKey, false);
            self->rebuildList();
        });
        header->setObjectName(QLatin1String(kSection));
        header->setProperty("languageKey", group.key);
        header->setProperty("label", label);
        header->setProperty("expanded", open);
        auto* headerRow = new QHBoxLayout(header);
        headerRow->setContentsMargins(12, 10, 16, 10);
        headerRow->setSpacing(8);
        auto* chevron = new QLabel;
        chevron->setPixmap(AppIcons::pixmap(open ? QStringLiteral("chevron-down") : QStringLiteral("chevron-right"),
                                            roles.onSurfaceVariant, 18, devicePixelRatioF()));
        headerRow->addWidget(chevron);
        AutoTooltipText* labelText = rowText(label, 14, true, roles.onSurface);
        labelText->setObjectName(QStringLiteral("title"));
        headerRow->addWidget(labelText, 1);
        // Counts the voices that passed the search: if one of three voices in a language matches,
        // the header says "(1)".
        auto* count = new QLabel(QStringLiteral("(%1)").arg(group.voices.size()));
        count->setObjectName(QStringLiteral("count"));
        count->setTextFormat(Qt::PlainText);
        AppTheme::setTextColor(count, roles.onSurfaceVariant);
        headerRow->addWidget(count);
        column->addWidget(header);

        if (!open) continue;
        for (const TtsVoice* voice : group.voices) {
            // autoSelected is tested first because m_selectedVoice may hold no value, and only a
            // false result makes the dereference valid.
            const bool selected = !autoSelected && voice->id == *m_selectedVoice;
            std::optional<QString> subtitle;
            if (voice->name && !voice->name->isEmpty()) subtitle = voice->name;
            // The click handler gets its own copy of the id, since a later scan replaces m_voices
            // and would leave a pointer to the voice dangling.
            const QString id = voice->id;
            QWidget* row = buildRow(voice->displayName, subtitle, selected, [self, id] {
                if (self) self->choose(id);
            });
            row->setObjectName(QLatin1String(kVoiceRow));
            row->setProperty("voiceId", id);
            row->setContentsMargins(16, 0, 0, 0);
            column->addWidget(row);
        }
    }
    // Takes up the height left over, so that a few rows stay together at the top.
    column->addStretch(1);
    return list;
}

// No id means the automatic choice and is stored as an invalid QVariant. The speech service is
// updated before the callback, so a caller that reads the current voice there sees the new one.
// Closing comes last, after the members have been used.
void TtsVoiceDialog::choose(std::optional<QString> voiceId) {
    // The setting's cache holds the choice at once; its write is not awaited.
    auto store = storeVoice(voiceId ? QVariant(*voiceId) : QVariant());
    TTSService::currentVoice = voiceId;
    if (m_onChanged) m_onChanged();
    DialogHost::close(this);
}

// The list gets three quarters of the window's height less the title bar: a window of 800 gives
// 600 minus that bar. Without a context the height is 0.
void showTtsVoiceDialog(QWidget* context, QList<TtsVoice> voices, std::optional<QString> selectedVoice,
                        bool isLoading, TtsVoiceDialog::Refresh onRefresh, std::function<void()> onChanged) {
    // The list fills the dialog's allowed height, fixed when it opens as the dialog's limits are.
    const int height = context ? int(context->window()->height() * 0.75) - DialogTitleBar::kHeight : 0;
    // The dialog keeps its own state; it is built once.
    showCenteredDialog(context, [=](QWidget* dialogContext, const DialogRebuild&) {
        auto* content = new TtsVoiceDialog(voices, selectedVoice, isLoading, onRefresh, onChanged);
        // A very low window can make the difference negative, so it is held at 0.
        content->setMinimumHeight(std::max(0, height));
        return buildDialogFrame(content, dialogContext, AppLocalizations::of().ttsVoice());
    });
}
