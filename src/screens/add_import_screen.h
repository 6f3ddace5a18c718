#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "utils/value_notifier.h"

class FastPasteEditor;
class GroupManagementPanel;
class QScrollArea;
class QStackedLayout;
class ProgressIndicator;

// What the user has written in the add screen and not stored yet. The window keeps it while
// other sections are shown (each visit makes the screen anew); nothing here is saved.
struct AddScreenDraft {
    QString text;
    int splitIndex = 1;
    // The group picked in the editor; none follows the stored last group.
    std::optional<QString> group;
};

// The Cards section: the quick-paste editor beside the group panel. A submitted card is
// stored in the chosen group, asking what to do when its front is already there; the group
// is then remembered for the next start and, with auto-sync on, a sync is requested.
class AddImportScreen : public QWidget {
    Q_OBJECT
public:
    // `draft` outlives the screen and is shared with the next one; none keeps the draft for
    // this screen's life only.
    explicit AddImportScreen(std::shared_ptr<AddScreenDraft> draft = nullptr, QWidget* parent = nullptr);
    ~AddImportScreen() override;

    // At least 900 wide, or at least 850 and wider than high.
    static bool isWideSize(const QSize& size);

    bool isLoading() const { return m_isLoading; }
    QString selectedGroup() const { return m_selectedGroup; }
    // None while a card is being stored.
    FastPasteEditor* editor() const { return m_editor; }
    GroupManagementPanel* groupPanel() const { return m_panel; }
    bool isWideLayout() const { return m_wide.value_or(false); }
    // The scrolling column of the narrow layout; none in the wide one.
    QScrollArea* narrowScroll() const { return m_scroll; }
    ProgressIndicator* progressIndicator() const { return m_progress; }

    QString getDefaultGroup() const;
    QCoro::Task<void> addCard();
    QCoro::Task<void> triggerSync();
    void showSnackBar(const QString& message, std::optional<qint64> duration = std::nullopt,
                       bool isError = false);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildPage(const std::optional<QString>& text, int splitIndex);
    void layoutPage();
    void setLoading(bool loading);
    void onGroupsChanged();
    void setSelectedGroup(const QString& name);
    void onQuickPaste(const QString& text, bool isOverwrite);
    void keepDraft();

    std::shared_ptr<AddScreenDraft> m_draft;
    // The group panel's first report does not undo a group kept from an earlier visit.
    bool m_keepDraftGroup = false;
    Notifier<QString> m_frontController;
    Notifier<QString> m_backController;
    bool m_isLoading = false;
    QString m_selectedGroup = QStringLiteral("Default");

    QStackedLayout* m_stack = nullptr;
    ProgressIndicator* m_progress = nullptr;
    QWidget* m_page = nullptr;
    QWidget* m_cardSection = nullptr;
    QWidget* m_groupSection = nullptr;
    QWidget* m_arrangement = nullptr;
    QScrollArea* m_scroll = nullptr;
    FastPasteEditor* m_editor = nullptr;
    GroupManagementPanel* m_panel = nullptr;
    std::optional<bool> m_wide;
};
