#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include "dialogs/data_hub_dialog.h"
#include "exchange/text_service.h"
#include "storage/database_service.h"

class ActionSquareButton;
class AutoTooltipText;
class DataMenuTestAccess;
struct FileFilter;
struct PackageImportSummary;
class DialogHost;
class PopupMenu;
class QCheckBox;
class QLabel;
class QToolButton;
class QVBoxLayout;
class RecentlyAddedPanel;

// One group of the group list: its name and card count on a rounded card, with rename,
// delete (neither for "Default") and pin buttons, or a check box in multi-select mode. A
// press held for kLongPressMs is a long press; the release that ends it is no tap.
class GroupCardRow : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kLongPressMs = 500;

    struct State {
        bool pinned = false;
        bool multiSelect = false;
        bool selected = false;
        qsizetype count = 0;
    };

    explicit GroupCardRow(const QString& name, QWidget* parent = nullptr);

    const QString& name() const { return m_name; }
    const State& state() const { return m_state; }
    void setState(const State& state);

    AutoTooltipText* title() const { return m_title; }
    QLabel* countLabel() const { return m_count; }
    QCheckBox* checkBox() const { return m_check; }
    QToolButton* renameButton() const { return m_rename; }
    QToolButton* deleteButton() const { return m_delete; }
    QToolButton* pinButton() const { return m_pin; }

signals:
    void tapped();
    void longPressed();
    void checkToggled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void applyColors();
    void cancelLongPress();

    QString m_name;
    State m_state;
    QLabel* m_icon = nullptr;
    QCheckBox* m_check = nullptr;
    AutoTooltipText* m_title = nullptr;
    QLabel* m_countIcon = nullptr;
    QLabel* m_count = nullptr;
    QToolButton* m_rename = nullptr;
    QToolButton* m_delete = nullptr;
    QToolButton* m_pin = nullptr;
    QPointer<QObject> m_longPressTimer;
    QPoint m_pressPos;
    bool m_pressed = false;
    bool m_longPressed = false;
};

// The scrolling group list. In the narrow form it is as tall as its rows up to a cap.
class GroupListArea : public QScrollArea {
    Q_OBJECT
public:
    explicit GroupListArea(QWidget* parent = nullptr);
    // No cap: the list takes the height it is given.
    void setHeightCap(std::optional<int> cap);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    std::optional<int> m_cap;
};

// The group list of the Cards section: every group with its card count under the
// recently-added cards, and the action row for new groups, sorting, selecting several
// groups, deleting them, the card search and the data menu. A tap on a group opens its card
// list; a long press selects it.
class GroupManagementPanel : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        bool isWide = false;
        std::optional<double> listMaxHeight{};  // narrow form only; kDefaultListMaxHeight when none
        std::function<void()> onGroupsChanged;  // after every reload of the groups
    };
    static constexpr double kDefaultListMaxHeight = 320;

    // Opens the card list of `group` over the window of `context`; the panel calls it for a
    // tap on a group. Tests replace it to see the taps.
    static std::function<void(QWidget* context, const QString& group)> openGroupCardList;

    explicit GroupManagementPanel(Fields fields, QWidget* parent = nullptr);
    ~GroupManagementPanel() override;

    const Fields& fields() const { return m_fields; }
    // The page's layout changed: the form and the height cap follow it.
    void setLayoutFields(bool isWide, std::optional<double> listMaxHeight);

    // State.
    const QStringList& groups() const { return m_groups; }
    const QStringList& pinnedGroups() const { return m_pinnedGroups; }
    qsizetype totalCardCount() const { return m_totalCardCount; }
    qsizetype groupCount() const { return m_groupCount; }
    bool isMultiSelectMode() const { return m_isMultiSelectMode; }
    // In the order in which they were selected.
    const QStringList& selectedGroups() const { return m_selectedGroups; }
    GroupSortBy sortBy() const { return m_sortBy; }
    // How many times the card counts were taken from the store.
    int recountCount() const { return m_recounts; }

    // Parts, for tests.
    RecentlyAddedPanel* recentlyAddedPanel() const { return m_recent; }
    ActionSquareButton* newGroupButton() const { return m_newGroup; }
    ActionSquareButton* sortButton() const { return m_sort; }
    ActionSquareButton* multiSelectButton() const { return m_multiSelect; }
    ActionSquareButton* selectAllButton() const { return m_selectAll; }
    ActionSquareButton* deleteSelectedButton() const { return m_deleteSelected; }
    ActionSquareButton* searchButton() const { return m_search; }
    ActionSquareButton* dataButton() const { return m_data; }
    GroupListArea* listArea() const { return m_list; }
    QLabel* emptyLabel() const { return m_empty; }
    QLabel* cardTotalLabel() const { return m_totalLabel; }
    QLabel* groupTotalLabel() const { return m_groupLabel; }
    GroupCardRow* row(const QString& name) const { return m_rows.value(name); }
    // The rows from top to bottom.
    QList<GroupCardRow*> rows() const;

    // Loading and selection.
    void loadGroups();
    void loadStats();
    void notifyGroupsChanged();
    void toggleGroupSelection(const QString& name);
    void selectAllGroups();
    QCoro::Task<void> pinGroup(QString name);
    PopupMenu* openSortMenu();
    void applySortValue(const QString& value);

    // Group operations.
    QCoro::Task<void> createGroup();
    QCoro::Task<void> renameGroup(QString name);
    QCoro::Task<void> deleteGroup(QString name);
    QCoro::Task<void> deleteSelectedGroups();

    // The data menu below the data button: imports, a divider, exports. Choosing a row runs
    // its flow under the sync engine's task lock.
    PopupMenu* openDataMenu();

    static void showSnackBar(const QString& message, bool isError = false, bool isProcessing = false);
    static QString formatBytes(qint64 bytes);
    // Two-digit year, month, day, an underscore, hour, minute, second of local now.
    static QString currentTimestamp();

    // Progress refreshes (recount and message text) run at most this often; the last one
    // always runs.
    static constexpr qint64 kProgressIntervalMs = 100;

protected:
    void changeEvent(QEvent* event) override;

private:
    void buildActionRow(QVBoxLayout* column);
    void scheduleRefresh(bool groups);
    void refresh();
    void recount();
    void setMultiSelectMode(bool on);
    void updateRows();
    void updateActions();
    void updateListForm();
    void applyColors();
    void onGroupTapped(const QString& name);
    void onGroupLongPressed(const QString& name);
    QCoro::Task<std::optional<QString>> askDeleteChoice(QString title);

    // Data menu (group_management_screen_data.cpp).
    ActionSquareButton* buildDataButton();
    QCoro::Task<void> handleDataManagementAction(QString value);
    static void showProcessingSnackBar(const QString& message);
    void resetBusyState();
    QCoro::Task<std::optional<QString>> pickDataFile(QString title, QStringList extensions, QString label);
    static QCoro::Task<QString> prepareExportDir();
    static QCoro::Task<void> cleanupExportDir();
    // With `exportTitle` the message tells an export under that title, else an import.
    void beginProgress(bool showMessage, QString exportTitle = {});
    std::function<void(qsizetype, qsizetype)> progressReporter();
    void reportProgress(qint64 current, qint64 total);
    void applyProgress();
    // `onFailure` may be told why no file was built.
    using ExportBuilder = std::function<QCoro::Task<std::optional<QString>>(
        QString directory, std::function<void(QString)> onFailure)>;
    QCoro::Task<void> runExport(ExportBuilder build, QString noFileError,
                                std::function<QString()> suggestedName, FileFilter filter, QString title);
    QCoro::Task<void> showExportDialog(DataHubExportTarget target, bool showCsvButton = true,
                                       bool showPackageButton = true);
    QCoro::Task<void> exportSelectedCsv(QStringList selected);
    QCoro::Task<void> exportZipPackage(QStringList selected, QString description, bool includeLogs,
                                       bool includeMedia, QString language, QString source);
    QCoro::Task<void> exportAnkiTxt();
    QCoro::Task<void> exportFullPack(QString author, QString description, QString language, QString source);
    QCoro::Task<bool> importSnapshot();
    QCoro::Task<bool> importCardsFile(bool zip);
    QCoro::Task<std::optional<DataHubDialogResult>> showImportPreview(QString file);
    static QString importSummaryText(const AppLocalizations& l10n, const ImportSummary& summary);
    static void showImportSummary(const AppLocalizations& l10n, const ImportSummary& summary);
    static void showPackageOutcome(const AppLocalizations& l10n, const PackageImportSummary& summary);
    QCoro::Task<void> importAnkiTxt();
    QCoro::Task<std::optional<QString>> pickAnkiTxtPath();
    QCoro::Task<std::optional<DataHubDialogResult>> showAnkiImportPreview(QString file);
    QCoro::Task<void> importAnkiFromPath(QString path);

    friend class DataMenuTestAccess;

    Fields m_fields;
    QStringList m_groups;
    QStringList m_pinnedGroups;
    qsizetype m_totalCardCount = 0;
    bool m_isMultiSelectMode = false;
    QStringList m_selectedGroups;
    qsizetype m_groupCount = 0;
    GroupSortBy m_sortBy = GroupSortBy::nameAsc;

    QHash<QString, qsizetype> m_counts;
    int m_recounts = 0;
    bool m_refreshPending = false;
    bool m_groupsDirty = false;

    // Progress of the running import or export; reports outside one are dropped.
    bool m_progressActive = false;
    bool m_refreshDeferred = false;
    bool m_progressShowsMessage = false;
    QString m_progressExportTitle;
    std::optional<std::pair<qint64, qint64>> m_pendingProgress;
    std::optional<qint64> m_lastProgressMs;
    QPointer<QObject> m_progressTimer;

    RecentlyAddedPanel* m_recent = nullptr;
    QLabel* m_header = nullptr;
    QWidget* m_capsule = nullptr;
    QLabel* m_cardIcon = nullptr;
    QLabel* m_groupIcon = nullptr;
    QLabel* m_totalLabel = nullptr;
    QLabel* m_groupLabel = nullptr;
    ActionSquareButton* m_newGroup = nullptr;
    ActionSquareButton* m_sort = nullptr;
    ActionSquareButton* m_multiSelect = nullptr;
    ActionSquareButton* m_selectAll = nullptr;
    ActionSquareButton* m_deleteSelected = nullptr;
    ActionSquareButton* m_search = nullptr;
    ActionSquareButton* m_data = nullptr;
    GroupListArea* m_list = nullptr;
    QWidget* m_listContent = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
    QLabel* m_empty = nullptr;
    QHash<QString, GroupCardRow*> m_rows;
};
