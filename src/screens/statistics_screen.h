#pragma once

#include <QCoro/QCoroTask>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "models/review_plan.h"
#include "models/statistics_view_data.h"
#include "screens/statistics_cache.h"
#include "screens/statistics_module.h"
#include "screens/statistics_summary_card.h"
#include "utils/value_notifier.h"
#include "widgets/chart_label_box.h"
#include "widgets/stat_chart.h"

class AppSettings;
class AppLocalizations;
class DashboardButton;
class QGraphicsOpacityEffect;
class QLabel;
class QScrollArea;

class StatCardWrapper;
class StatModule;
class StatisticsScreenState;
class StatsGroupMenu;
class StatsStartReviewControl;
struct ColorRoles;
struct StatModuleOptions;
class HeatmapCalendar;
class StatDonutChart;
class StatLineChart;
class StatTrendCard;

// The Statistics section. The dashboard data lives in a cache that outlives the page (made by
// the shell and handed in): the shell fills it after start-up, a page built later takes it at
// once, and every change of the data beneath drops it. The page is made anew at every visit of
// the section and owns one state (StatisticsScreenState).
class StatisticsScreen : public QWidget {
    Q_OBJECT
public:
    StatisticsScreen(StatisticsCache* cache, std::function<void()> onStartReview,
                     std::function<void(std::optional<QString> group)> onSelectReviewGroup, QWidget* parent = nullptr);
    ~StatisticsScreen() override;

    const std::function<void()>& onStartReview() const { return m_onStartReview; }
    const std::function<void(std::optional<QString>)>& onSelectReviewGroup() const { return m_onSelectReviewGroup; }
    StatisticsScreenState* state() const { return m_state; }

    // Wide: at least 900 across, or at least 850 while wider than high.
    static bool isWideArrangement(const QSize& available);

    // The section was chosen in the navigation bar (also when already shown).
    void onTabTapped();

    // The dashboard data shared with the rest of the program.
    StatisticsCache* cache() const { return m_cache; }

private:
    QPointer<StatisticsCache> m_cache;
    std::function<void()> m_onStartReview;
    std::function<void(std::optional<QString>)> m_onSelectReviewGroup;
    StatisticsScreenState* m_state = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
};

// The one state of the whole dashboard: the data shown, the group chosen, the timers of its
// reloads and the fields every module draws with. "Rebuild" is the changed() signal.
class StatisticsScreenState : public QObject {
    Q_OBJECT
public:
    explicit StatisticsScreenState(StatisticsScreen* widget);
    ~StatisticsScreenState() override;

    StatisticsScreen* widget() const { return m_widget; }
    bool mounted() const { return m_mounted; }

    void initState();
    void dispose();

    void onTabTapped();

    // --- Facts for views and tests.
    const StatisticsViewDataPtr& viewData() const { return m_viewData; }
    const QString& selectedGroup() const { return m_selectedGroup; }
    bool chartsReady() const { return m_chartsReady; }
    bool contentVisible() const { return m_contentVisible.value(); }
    bool isCapturing() const { return m_isCapturing; }
    qint64 colorTrigger() const { return m_colorTrigger.value(); }
    QVariantAnimation* chartEntranceController() const { return m_chartEntranceController; }
    const std::optional<QString>& focusTooltipText() const { return m_focusTooltipText; }
    // Why the dashboard data could not be loaded, while no data is shown.
    const std::optional<QString>& loadError() const { return m_loadError; }
    QWidget* dashboardKey() const { return m_dashboardKey; }

    // --- Pure helpers the chart builders share.
    static StatGradient highlightGradient(const StatGradient& gradient);
    static QColor lightenColor(const QColor& color, qreal amount);
    static QString buildFocusLabel(const QMap<int, QVariantMap>& hourlyAccuracy, int hour);
    static QString buildMasteryLabel(const QMap<QString, qint64>& mastery, int index);
    // "quibbet_statistics_" with the local date and time, yyMMdd_HHmmss.
    static QString timestampedName();

    // The widgets of the page, for the layout and for tests.
    struct Page {
        QScrollArea* scroll = nullptr;
        QWidget* content = nullptr;
        QGraphicsOpacityEffect* fade = nullptr;
        QPointer<QVariantAnimation> fadeAnimation;
        StatsStartReviewControl* startControl = nullptr;
        StatCardWrapper* todayCard = nullptr;
        StatCardWrapper* achievementCard = nullptr;
        StatModule *todayModule = nullptr, *achievementModule = nullptr;
        StatModule *mastery = nullptr, *focus = nullptr, *stability = nullptr, *difficulty = nullptr;
        StatModule *forecast = nullptr, *trend = nullptr, *heatmap = nullptr, *ratingTrend = nullptr;
        DashboardButton *ranking = nullptr, *share = nullptr;
        StatSummaryCard *todayBody = nullptr, *achievementBody = nullptr;
        StatBarChart *stabilityChart = nullptr, *difficultyChart = nullptr;
        StatBarChart *forecastChart = nullptr, *ratingChart = nullptr;
        StatDonutChart *masteryDonut = nullptr, *focusClock = nullptr;
        StatTrendCard* trendBody = nullptr;
        HeatmapCalendar* heatmapCalendar = nullptr;
        ChartLabelBox* labelBox = nullptr;
        QList<QWidget*> placeholders;  // grey blocks
        QLabel* loadFailure = nullptr;
        QPointer<StatsGroupMenu> groupMenu;
        int menuWidth = 280;
    };
    const Page& page() const { return m_page; }

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;


private:
    // Tests reach private state and steps through this class only.
    friend class StatisticsScreenStateTestAccess;
    // The page widget hands its size, palette and first build to its state.
    friend class StatisticsScreen;

    // --- Fields, in declaration order. Widgets named by the keys arrive with the page layout.
    QPointer<QWidget> m_dashboardKey, m_trendCardKey, m_heatmapKey;
    Notifier<bool> m_contentVisible{false};
    QRandomGenerator m_random = QRandomGenerator::securelySeeded();
    CounterNotifier m_colorTrigger;
    struct AccentCacheEntry {
        qint64 trigger;
        QColor color;
    };
    struct GradientCacheEntry {
        qint64 trigger;
        StatGradient gradient;
    };
    QHash<QString, AccentCacheEntry> m_accentCache;
    QHash<QString, GradientCacheEntry> m_gradientCache;
    AppSettings* m_settings = nullptr;
    QPointer<QObject> m_tabTapTimer;
    bool m_chartsReady = false;
    bool m_isCapturing = false;
    bool m_shareHovered = false;
    bool m_startReviewHovered = false;
    bool m_groupTriggerHovered = false;
    QVariantAnimation* m_chartEntranceController = nullptr;
    int m_touchedMasteryIndex = -1;
    int m_touchedFocusHour = -1;
    int m_touchedForecastIndex = -1;
    int m_touchedRatingIndex = -1;
    int m_touchedTrendIndex = -1;
    std::optional<QString> m_focusTooltipText;
    StatisticsViewDataPtr m_viewData;
    std::optional<QString> m_loadError;
    QString m_selectedGroup = QStringLiteral("all");
    QStringList m_groupOptions;
    QPointer<QWidget> m_groupMenuAnchorKey;
    QPointer<QObject> m_logsRefreshTimer;
    QPointer<QObject> m_hoverColorTimer;
    int m_touchedStabilityIndex = -1;
    int m_touchedDifficultyIndex = -1;

    // Runs `callback` after the next frame, only while the state is mounted.
    void afterFrame(std::function<void()> callback);
    void rebuild();

    void loadGroupOptions();
    void onLogsChanged();
    void onSyncCompleted();
    void handleAuthChange();
    void refreshStatistics();
    void loadStatistics();
    void incrementColorTrigger();
    void handleColorfulModePreferenceChange();
    void onHoverColorTrigger();

    // --- The page (built once; a rebuild updates it, a colour trigger only recolours it).
    void build();
    // The rows placed for the page's size and the state: one column or two.
    void arrange();
    bool isWide() const;
    void buildResponsiveContent(const AppLocalizations& l10n, const StatisticsViewData& data, bool wide,
                                 GroupPlanCounts selectedCounts,
                                 const QList<QPair<QString, GroupPlanCounts>>& groupPlans, GroupPlanCounts totalPlan);
    void buildPlaceholderContent(const AppLocalizations& l10n, bool wide);
    void buildLoadFailureContent(const AppLocalizations& l10n, const QString& error);

    // --- Module frame and colourful mode.
    StatModule* buildStatModule(const QColor& accent, QWidget* child, int height, const StatModuleOptions& options);
    GlassPanel* buildGlassPanel(QWidget* child, const QColor& background);
    // Keeps the module in the accent of `key`, recoloured on every trigger change.
    StatModule* accentedCard(const QString& key, StatModule* module);
    // The same for a gradient key; the module's accent is the gradient's first colour.
    StatModule* gradientCard(const QString& key, StatModule* module);
    QColor resolveAccent(const QString& key, qint64 trigger, const ColorRoles& theme);
    QColor randomStatAccentColor();
    StatGradient resolveGradient(const QString& key, qint64 trigger, const ColorRoles& theme);
    QWidget* legendDot(const QColor& color, const QString& label);
    QWidget* withHoverTrigger(QWidget* module);
    void recolor();

    // --- Start-review control.
    StatsStartReviewControl* buildStartReviewControl(const AppLocalizations& l10n, const QString& groupLabel,
                                                      GroupPlanCounts selectedCounts, bool enabled,
                                                      const QList<QPair<QString, GroupPlanCounts>>& groupPlans,
                                                      GroupPlanCounts totalPlan);
    void buildGroupDropdownTrigger(GroupPlanCounts totalPlan, const QList<QPair<QString, GroupPlanCounts>>& groupPlans,
                                    const AppLocalizations& l10n, int menuWidth);
    qreal groupMenuAnchorTop(qreal y) const;
    void openGroupMenu(const QPoint& globalPress);
    QCoro::Task<void> applyStartReview();
    // The label of the selected group and its counts.
    QString selectedGroupLabel(const AppLocalizations& l10n) const;
    GroupPlanCounts selectedCounts() const;

    // --- Charts (built by StatisticsCharts). Every chart reports the pointer here; the touched
    // indices above decide which item is highlighted and which one label the page shows.
    void buildFSRSDistributionSection(const FSRSStats& stats);
    // Resets every touched index of the dashboard.
    void clearAllTooltips();

    // --- Donuts and the combined trend card.
    StatDonutChart* buildFocusPanel(const QMap<int, QVariantMap>& hourlyAccuracy);
    StatDonutChart* buildMasteryPanel(const QMap<QString, qint64>& mastery);
    // Plays the donut's grow-in when it is shown anew.
    StatDonutChart* buildAnimatedPieChart(StatDonutChart* donut);
    StatTrendCard* buildCombinedTrendCard(const AppLocalizations& l10n, const QMap<QDateTime, qint64>& dailyNew,
                                           const QMap<QDateTime, qint64>& dailyRecall,
                                           const QMap<QDateTime, qint64>& dailyDuration,
                                           const StatGradient& gradient, const std::optional<QString>& avatarUrl,
                                           qint64 streak);

    // A chart of the page: its pointer reports move `touched`, and `label` gives the text of
    // a touched index (empty for none).
    using TouchedField = int StatisticsScreenState::*;
    void bindChart(StatChart* chart, TouchedField touched, std::function<ChartLabel(int index)> label);
    // Shows the touched indices: highlights and the one label. Repaints only.
    void showTouches();

    // --- Row 7; the ranking action arrives with the ranking dialog.
    void showRanking();
    // Saves a picture of the whole dashboard to a PNG file the user chooses. The share
    // button stays disabled until the run has ended.
    QCoro::Task<void> shareDashboardScreenshot();
    void showSnackBar(const QString& message, bool isError = false);

    void invalidateCache();
    void applyData(const StatisticsViewDataPtr& data);
    // Waits for `prefetch` to finish; it never fails (a failure is stored in it).
    QCoro::Task<void> awaitLoad(std::shared_ptr<StatisticsPrefetch> prefetch);
    // Shows what a finished load brought: its data, or its failure.
    void takeLoad(const StatisticsPrefetch& load);

    struct Colored {
        QString key;
        bool gradient;
        StatModule* module;
    };
    QWidget* placeholderBlock(int height);
    // Hands the data and the accents to the module bodies; nothing is laid out.
    void fillModules();
    void onChartTouched(TouchedField touched, int index);
    // Binds the dashboard's bar charts with their labels.
    void bindCharts();
    // Makes the donuts and the trend card and binds their pointers.
    void buildPanels();
    void fillPanels();

    struct ChartBinding {
        QPointer<StatChart> chart;
        TouchedField touched;
        std::function<ChartLabel(int)> label;
    };
    QList<ChartBinding> m_charts;
    StatisticsViewDataPtr m_filledData;
    QDateTime m_forecastMidnight;
    void startFade();

    // The dashboard's content at twice its size, background included.
    QImage captureDashboard(QWidget* boundary) const;
    void endShare();

    StatisticsScreen* m_widget;
    Page m_page;
    bool m_shareRunning = false;
    QList<Colored> m_colored;
    QList<QWidget*> m_hoverRegions;
    bool m_mounted = false;
    QList<QMetaObject::Connection> m_connections;
};
