/*
 * Runs the page on which a card is typed and saved to a group, next to the panel that manages the
 * groups. A stack switches between a lasting progress page and a working page that is thrown away
 * for each save and built anew afterwards. What the user typed lives in a shared draft, kept up to
 * date by the editor's signals, so it can outlast the screen. Saving runs as a coroutine:
 * setLoading drops the page, the group lookup and the import are awaited, and buildPage brings
 * back an empty editor or the typed text.
 */
#include "screens/add_import_screen.h"

#include <QApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <memory>
#include <utility>

#include "dialogs/card_conflict_dialog.h"
#include "exchange/text_service.h"
#include "l10n/app_localizations.h"
#include "l10n/count_text.h"
#include "l10n/group_localization.h"
#include "models/app_settings.h"
#include "screens/group_management_screen.h"
#include "storage/database_service.h"
#include "sync/sync_service.h"
#include "utils/errors.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/progress_indicator.h"

namespace {
constexpr int kNarrowMinEditorHeight = 300;
constexpr int kNarrowEditorReserve = 40;
constexpr double kNarrowListMaxHeight = 360;
constexpr int kSectionMargin = 12;
constexpr qint64 kPasteMessageMs = 1000;
}  // namespace

// ---------------------------------------------------------------------------------------
// Add screen

AddImportScreen::AddImportScreen(std::shared_ptr<AddScreenDraft> draft, QWidget* parent)
    : QWidget(parent), m_draft(draft ? std::move(draft) : std::make_shared<AddScreenDraft>()) {
    setObjectName(QStringLiteral("addImportScreen"));
    // Remembers that the group came from the draft, so that the first onGroupsChanged call does
    // not replace it with the last saved one.
    m_keepDraftGroup = m_draft->group.has_value();
    // Order of choice: the draft's group, the last saved one, the first existing one, then the
    // default name.
    m_selectedGroup =
        m_draft->group.value_or(DatabaseService::getLastSavedGroup().value_or(getDefaultGroup()));
    m_stack = new QStackedLayout(this);
    auto* loading = new QWidget;
    loading->setObjectName(QStringLiteral("storingPage"));
    auto* loadingLayout = new QVBoxLayout(loading);
    m_progress = new ProgressIndicator;
    loadingLayout->addWidget(m_progress, 0, Qt::AlignCenter);
    m_stack->addWidget(loading);
    const QString kept = m_draft->text;
    buildPage(kept.isEmpty() ? std::nullopt : std::optional<QString>(kept), m_draft->splitIndex);
}

AddImportScreen::~AddImportScreen() = default;

// From 900 wide the layout is always wide; from 850 to 899 only in landscape. 860 by 800 is wide,
// 860 by 1000 is narrow.
bool AddImportScreen::isWideSize(const QSize& size) {
    return size.width() >= 900 || (size.width() >= 850 && size.width() > size.height());
}

QString AddImportScreen::getDefaultGroup() const {
    const QStringList groups = DatabaseService::getGroups();
    return groups.isEmpty() ? DatabaseService::kDefaultGroupName : groups.constFirst();
}

// Expects no current page: the constructor calls it first, and addCard calls it after
// setLoading(true) has let go of the old one. A split index counts only together with a text.
void AddImportScreen::buildPage(const std::optional<QString>& text, int splitIndex) {
    const AppLocalizations l10n = AppLocalizations::of();
    m_page = new QWidget;
    m_page->setObjectName(QStringLiteral("addPage"));
    auto* pageLayout = new QVBoxLayout(m_page);
    pageLayout->setContentsMargins(0, 0, 0, 0);

    m_cardSection = new QWidget;
    auto* cardLayout = new QVBoxLayout(m_cardSection);
    cardLayout->setContentsMargins(kSectionMargin, kSectionMargin, kSectionMargin, kSectionMargin);
    m_editor =
        new FastPasteEditor({.frontController = &m_frontController,
                             .backController = &m_backController,
                             .hint = l10n.fastPasteHint(),
                             .submitLabel = l10n.saveToGroup(localizedGroupName(m_selectedGroup, l10n)),
                             .selectedGroup = m_selectedGroup,
                             .onGroupChanged =
                                 [this](const QString& name) {
                                     // A choice made in the editor is written to the draft here;
                                     // setSelectedGroup alone leaves the draft's group untouched.
                                     m_draft->group = name;
                                     setSelectedGroup(name);
                                 },
                             .onQuickPaste = [this](const QString& pasted,
                                                    bool isOverwrite) { onQuickPaste(pasted, isOverwrite); },
                             .onSubmit = [this] { addCard(); },
                             .initialText = text,
                             .initialSplitIndex = text ? std::optional<int>(splitIndex) : std::nullopt});
    cardLayout->addWidget(m_editor);
    // Connected once the editor is constructed, so signals sent while it is being built do not
    // reach keepDraft.
    connect(m_editor->textArea(), &QPlainTextEdit::textChanged, this, &AddImportScreen::keepDraft);
    connect(m_editor, &FastPasteEditor::splitIndexChanged, this, &AddImportScreen::keepDraft);

    m_groupSection = new QWidget;
    auto* groupLayout = new QVBoxLayout(m_groupSection);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    m_panel = new GroupManagementPanel({.onGroupsChanged = [this] { onGroupsChanged(); }});
    groupLayout->addWidget(m_panel);

    m_stack->addWidget(m_page);
    m_stack->setCurrentWidget(m_page);
    layoutPage();
    // Typing goes on in the new editor after a card was stored.
    if (isVisible()) m_editor->setFocus(Qt::OtherFocusReason);
}

void AddImportScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The screen opens ready for typing, unless the user already is somewhere on it.
    QWidget* focus = QApplication::focusWidget();
    if (m_editor && !(focus && isAncestorOf(focus))) m_editor->setFocus(Qt::OtherFocusReason);
}

void AddImportScreen::layoutPage() {
    if (!m_page) return;
    const bool wide = isWideSize(size());
    // m_wide is empty after setLoading(true), so the first pass for a new page builds an
    // arrangement; later passes do so only when the layout flips between wide and narrow.
    if (m_wide != wide) {
        m_wide = wide;
        // The editor and the panel move into the other arrangement; what they hold stays.
        m_cardSection->setParent(nullptr);
        m_groupSection->setParent(nullptr);
        // Deleting a widget destroys its children, so both sections must be unparented before
        // this.
        delete m_arrangement;
        m_scroll = nullptr;
        if (wide) {
            m_arrangement = new QWidget;
            auto* row = new QHBoxLayout(m_arrangement);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(0);
            row->addWidget(m_cardSection, 1);
            row->addWidget(m_groupSection, 1);
        } else {
            m_scroll = new QScrollArea;
            m_scroll->setObjectName(QStringLiteral("addPageScroll"));
            m_scroll->setFrameShape(QFrame::NoFrame);
            m_scroll->setWidgetResizable(true);
            m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            auto* content = new QWidget;
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(0);
            column->addWidget(m_cardSection);
            column->addWidget(m_groupSection);
            column->addStretch(1);
            m_scroll->setWidget(content);
            m_arrangement = m_scroll;
        }
        m_page->layout()->addWidget(m_arrangement);
        m_panel->setLayoutFields(wide, wide ? std::nullopt : std::optional<double>(kNarrowListMaxHeight));
        // Changing a widget's parent hides it, so both sections have to be shown again.
        m_cardSection->show();
        m_groupSection->show();
    }
    if (wide) {
        // Lifts the limits that setFixedHeight leaves behind from the narrow layout.
        m_editor->setMinimumHeight(0);
        m_editor->setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        // Follows the screen's height on each resize but never goes below the minimum: height 600
        // gives 560, height 320 gives 300.
        m_editor->setFixedHeight(std::max(kNarrowMinEditorHeight, height() - kNarrowEditorReserve));
    }
}

void AddImportScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutPage();
}

// Passing true discards the working page; passing false only clears the flag, so the caller has to
// call buildPage next.
void AddImportScreen::setLoading(bool loading) {
    m_isLoading = loading;
    if (!loading) return;
    m_stack->setCurrentWidget(m_progress->parentWidget());
    // The editor may be the caller (its submit button): the page goes once that returns.
    m_page->deleteLater();
    // The old page still exists until the event loop deletes it, but from here on keepDraft,
    // setSelectedGroup and layoutPage see null and leave it alone.
    m_page = m_cardSection = m_groupSection = m_arrangement = nullptr;
    m_scroll = nullptr;
    m_editor = nullptr;
    m_panel = nullptr;
    m_wide.reset();
}

void AddImportScreen::keepDraft() {
    if (!m_editor) return;
    m_draft->text = m_editor->text();
    m_draft->splitIndex = m_editor->splitIndex();
}

void AddImportScreen::setSelectedGroup(const QString& name) {
    m_selectedGroup = name;
    // While a card is being stored there is no editor; buildPage later picks the name up from
    // m_selectedGroup.
    if (!m_editor) return;
    FastPasteEditor::Fields fields = m_editor->fields();
    fields.selectedGroup = name;
    m_editor->setFields(std::move(fields));
}

void AddImportScreen::onGroupsChanged() {
    // std::exchange clears the flag on the first call whatever the outcome, so the draft's group
    // is honoured once, and only if it still exists. A later change drops it in favour of the last
    // saved or default group.
    if (std::exchange(m_keepDraftGroup, false) && m_draft->group &&
        DatabaseService::getGroups().contains(*m_draft->group)) {
        setSelectedGroup(*m_draft->group);
        return;
    }
    m_draft->group.reset();
    setSelectedGroup(DatabaseService::getLastSavedGroup().value_or(getDefaultGroup()));
}

void AddImportScreen::onQuickPaste(const QString& text, bool isOverwrite) {
    if (text.trimmed().isEmpty()) return;
    const AppLocalizations l10n = AppLocalizations::of();
    const int count = int(text.split(u'\n').size());
    showSnackBar(countText(l10n, isOverwrite ? L10nKey::overwritePasteLines : L10nKey::pastedLines, count),
                 kPasteMessageMs);
}

void AddImportScreen::showSnackBar(const QString& message, std::optional<qint64> duration, bool isError) {
    FloatingSnackBarService::instance().showSnackBar(
        message, duration.value_or(FloatingSnackBarService::kSuccessMs), isError);
}

// Handles its own failures by logging them, so a caller may start it without awaiting the result.
QCoro::Task<void> AddImportScreen::triggerSync() {
    if (!AppSettings::instance().autoSyncEnabled()) co_return;
    try {
        co_await SyncService::instance().requestSync(SyncReason::dataChange);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[AddImportScreen] sync request failed:" << errorText(e);
    }
}

QCoro::Task<void> AddImportScreen::addCard() {
    // m_isLoading stays set until the save is over, so a second submit in the meantime does
    // nothing.
    if (m_isLoading || !m_editor) co_return;
    // The screen can be destroyed while the coroutine waits; self then turns null.
    QPointer<AddImportScreen> self(this);
    // The draft goes once the card is stored, also when the user has left the section meanwhile.
    const std::shared_ptr<AddScreenDraft> draft = m_draft;
    const AppLocalizations l10n = AppLocalizations::of();
    // What the user typed comes back in the next editor unless the card was stored.
    const QString typed = m_editor->text();
    const int typedSplit = m_editor->splitIndex();
    bool stored = false;
    // Must follow the reads above, since it sets m_editor to null. The two controllers belong to
    // the screen and can still be read.
    setLoading(true);
    const QString front = TextService::trimText(m_frontController.value());
    const QString back = TextService::trimText(m_backController.value());
    const QString group = m_selectedGroup;
    // The name of the group the card went to, copy groups included.
    auto storedIn = std::make_shared<QString>(group);
    try {
        const QString groupId = co_await DatabaseService::resolveGroupUuid(group);
        const ImportSummary summary =
            co_await TextService::importSingleCard(front, back, group, groupId,
                                                   ConflictDialog::createCheckCallback(this), storedIn);
        // Runs before the check of self and through the local pointer, because the screen and its
        // m_draft may be gone by now.
        if (summary.skipped == 0 && summary.added + summary.updated + summary.copied > 0)
            *draft = AddScreenDraft{};
        if (!self) co_return;
        if (summary.skipped > 0) {
            showSnackBar(l10n.cardSkipped());
        } else {
            if (summary.added + summary.updated + summary.copied > 0) {
                showSnackBar(l10n.cardAddedToGroup(localizedGroupName(*storedIn, l10n)));
            }
            stored = summary.added + summary.updated + summary.copied > 0;
            // Remembers the group the user chose, not the copy group that storedIn may name.
            co_await DatabaseService::setLastSavedGroup(group);
            if (stored) {
                // The controllers outlive the page and would otherwise still hold the stored
                // card's sides.
                m_frontController.setValue(QString());
                m_backController.setValue(QString());
            }
            // Started without co_await, so the page comes back without waiting for the sync to
            // finish.
            triggerSync();
        }
    } catch (const std::exception& e) {
        stored = false;
        if (self) showSnackBar(l10n.errorWithDetails(errorText(e)), std::nullopt, true);
    }
    if (!self) co_return;
    setLoading(false);
    if (stored) {
        buildPage(std::nullopt, 1);
    } else {
        buildPage(typed, typedSplit);
    }
}
