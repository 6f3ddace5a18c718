/*
 * Runs the statistics dashboard: it loads a data snapshot through the cache, holds the page's
 * widgets and places them in one or two columns. build() makes the page once; later rebuild()
 * emits changed(), and arrange() picks the data, failure or placeholder arrangement and refills
 * the modules when the snapshot is a new one. Log, sync and sign-in notifications invalidate the
 * cache before loading again. The colour trigger leads to recolor(), whose accent changes refill
 * the bodies. Chart touches and heatmap hovers share one label box. initState() has to run before
 * build().
 */
#include "screens/statistics_screen.h"

#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <exception>

#include "l10n/app_localizations.h"
#include "l10n/count_text.h"
#include "l10n/group_localization.h"
#include "models/app_settings.h"
#include "screens/ranking_screen.h"
#include "screens/statistics_charts.h"
#include "screens/statistics_start_control.h"
#include "screens/statistics_trend_card.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "sync/sync_service.h"
#include "utils/local_day.h"
#include "utils/start_task.h"
#include "utils/startup_marks.h"
#include "utils/timers.h"
#include "widgets/app_theme.h"
#include "widgets/heatmap_calendar.h"
#include "widgets/stat_donut_chart.h"

namespace {

constexpr int kChartEntranceMs = 1500;
// A further log change restarts the wait, so a burst of reviews ends in one reload half a second
// after the last.
constexpr int kLogsRefreshDebounceMs = 500;
// Taps inside this time are dropped, not queued.
constexpr int kTabTapThrottleMs = 2000;
// Entering another module restarts the wait, so a pointer swept across the page recolours it once,
// after it settles.
constexpr int kHoverColorDebounceMs = 200;
constexpr int kFadeMs = 360;
// Used between rows, between the two columns and between parts that share a row.
constexpr int kGap = 10;
constexpr int kInset = 10;
constexpr int kBarHeight = 40;
constexpr int kCardHeight = 90;
constexpr int kChartHeight = 240;
// With this height both wide columns end level. Left: 40 + 2 * 90 + 3 * 240 plus five gaps of 10
// is 990. Right: 40 + 440 + 2 * 240 plus three gaps is also 990. A change to a row height on one
// side needs a matching change on the other.
constexpr int kTrendHeightWide = 440;
constexpr int kTrendHeightNarrow = 460;
// 53 weeks are 371 days, so the span holds a whole year.
constexpr int kHeatmapWeeks = 53;
// The value of m_selectedGroup for no group filter; applyStartReview() turns it into nullopt.
const QString kAll = QStringLiteral("all");

// The five gradients of the colourful mode.
const QList<StatGradient>& colorfulGradients() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<StatGradient> gradients = {
        {{QColor(0x3B82F6), QColor(0x1C3FAA), QColor(0x1AD6FF)}},
        {{QColor(0x8B5CF6), QColor(0x4B2CA6), QColor(0x9D4EDD)}},
        {{QColor(0x06B6D4), QColor(0x0A4F5F), QColor(0x38B3C1)}},
        {{QColor(0xF97316), QColor(0x9A5B30), QColor(0xFFC176)}},
        {{QColor(0x6366F1), QColor(0x7B61FF), QColor(0xE1BEE7)}},
    };
    return gradients;
}

// A block standing in for a module until the data arrives.
class PlaceholderBlock : public QWidget {
public:
    explicit PlaceholderBlock(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("placeholderBlock")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Read at each paint, so a theme change needs nothing but a repaint. The plain surface
        // colour steps in when the theme leaves the container role unset.
        const ColorRoles& roles = AppTheme::current();
        painter.setBrush(roles.surfaceContainerHighest.isValid() ? roles.surfaceContainerHighest : roles.surface);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

// The dashboard's content: its rows are placed by the state whenever its width changes.
class DashboardContent : public QWidget {
public:
    DashboardContent(QWidget* parent, std::function<void()> onResize) : QWidget(parent), m_onResize(std::move(onResize)) {
        setObjectName(QStringLiteral("dashboardContent"));
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // placeRows() changes the content's minimum height, which resizes it again. Reacting to
        // the width alone keeps that from starting another arrangement.
        if (event->oldSize().width() != event->size().width()) m_onResize();
    }

private:
    std::function<void()> m_onResize;
};

// Enter events of a module, for the colourful mode's hover trigger.
class HoverRegion : public QObject {
public:
    // Parented to the module it watches, so it is destroyed along with it.
    HoverRegion(QObject* parent, std::function<void()> onEnter) : QObject(parent), m_onEnter(std::move(onEnter)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Enter) m_onEnter();
        // The event is only observed; returning true would keep it from the module.
        return false;
    }

private:
    std::function<void()> m_onEnter;
};

}  // namespace

// ---- StatisticsScreen ----

StatisticsScreen::StatisticsScreen(StatisticsCache* cache, std::function<void()> onStartReview,
                                   std::function<void(std::optional<QString> group)> onSelectReviewGroup,
                                   QWidget* parent)
    : QWidget(parent),
      m_cache(cache),
      m_onStartReview(std::move(onStartReview)), m_onSelectReviewGroup(std::move(onSelectReviewGroup)) {
    setObjectName(QStringLiteral("statisticsScreen"));
    // initState() goes first because build() uses what it sets up: the settings, the entrance
    // animation and the visibility flag. Data taken from a filled cache in initState() has no page
    // to fill yet; the arrange() at the end of build() puts it there.
    m_state = new StatisticsScreenState(this);
    m_state->initState();
    m_state->build();
}

// Wide from 900 pixels on, and from 850 when the area is also wider than tall. So 870 x 800 gets
// two columns, while 870 x 1000 gets one.
bool StatisticsScreen::isWideArrangement(const QSize& available) {
    return available.width() >= 900 || (available.width() >= 850 && available.width() > available.height());
}

void StatisticsScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Needed besides the content's own width callback: between 850 and 899 pixels a change of
    // height alone can switch the number of columns, and the callback ignores height.
    m_state->arrange();
}

void StatisticsScreen::changeEvent(QEvent* event) {
    // Out of colourful mode the accents follow the theme.
    if (event->type() == QEvent::PaletteChange) m_state->recolor();
    QWidget::changeEvent(event);
}

StatisticsScreen::~StatisticsScreen() {
    // The state goes while the child widgets still exist, as QWidget destroys those after this
    // body. Signal connections that have the state as their receiver end with it.
    m_state->dispose();
    delete m_state;
}

void StatisticsScreen::onTabTapped() { m_state->onTabTapped(); }

// ---- StatisticsScreenState ----

StatisticsScreenState::StatisticsScreenState(StatisticsScreen* widget) : m_widget(widget) {}

StatisticsScreenState::~StatisticsScreenState() {
    // Covers a state deleted without dispose(); after the screen's own call the flag is already
    // false.
    if (m_mounted) dispose();
}

// Sets up what needs no widgets: the animation, the listeners and the first load. The order
// matters where a notifier is raised in here, since its connection has to exist by then.
void StatisticsScreenState::initState() {
    m_mounted = true;
    m_settings = &AppSettings::instance();

    // Made before build(), which hands it to the four bar charts. They share this one run from 0
    // to 1, so they grow together.
    m_chartEntranceController = new QVariantAnimation(this);
    m_chartEntranceController->setStartValue(0.0);
    m_chartEntranceController->setEndValue(1.0);
    m_chartEntranceController->setDuration(kChartEntranceMs);
    // Its ticks repaint the charts that grow with it (StatChart::setEntrance), nothing else.

    loadGroupOptions();
    // Collected so that dispose() can cut them at once, before the object itself is deleted.
    m_connections << connect(&DatabaseService::groupsNotifier(), &ValueNotifier::changed, this,
                             [this] { loadGroupOptions(); })
                  << connect(&DatabaseService::logsNotifier(), &ValueNotifier::changed, this, [this] { onLogsChanged(); })
                  << connect(&SyncService::instance().syncCounter(), &ValueNotifier::changed, this,
                             [this] { onSyncCompleted(); });

    // With a filled cache the data is in place before the first paint.
    loadStatistics();

    // Connected ahead of the callback below, whose setValue(true) is what starts the fade.
    m_connections << connect(&m_contentVisible, &ValueNotifier::changed, this, [this] { startFade(); });
    // Runs when control is back in the event loop, so build() has made the fade effect by then.
    // Until m_chartsReady is set, the chart rows keep their height but stay empty.
    afterFrame([this] {
        m_contentVisible.setValue(true);
        m_chartsReady = true;
        rebuild();
    });

    m_connections << connect(&m_settings->colorfulModeNotifier(), &ValueNotifier::changed, this,
                             [this] { handleColorfulModePreferenceChange(); });
    // This listener is not a Qt connection and does not end with the object. The QPointer turns a
    // late call into nothing, and dispose() removes the entry under the same name.
    AuthService::addListener(QStringLiteral("statistics_screen"), [self = QPointer(this)] {
        if (self) self->handleAuthChange();
    });
}

void StatisticsScreenState::dispose() {
    // Makes a second call harmless; the screen's destructor and the state's own both lead here.
    if (!m_mounted) return;
    m_mounted = false;
    for (const auto& connection : m_connections) disconnect(connection);
    m_connections.clear();
    // The timer pointers are null while nothing is pending, and deleting null does nothing.
    delete m_hoverColorTimer.data();
    delete m_logsRefreshTimer.data();
    delete m_tabTapTimer.data();
    AuthService::removeListener(QStringLiteral("statistics_screen"));
    if (m_chartEntranceController) m_chartEntranceController->stop();
}

void StatisticsScreenState::afterFrame(std::function<void()> callback) {
    // A zero timer fires on a later turn of the event loop. With this object as context it is
    // dropped if the state is deleted first, and the m_mounted test covers a state that is
    // disposed but not yet deleted.
    QTimer::singleShot(0, this, [this, callback = std::move(callback)] {
        if (m_mounted) callback();
    });
}

// Before build() has connected changed() to arrange() this has no effect. Afterwards the
// arrangement has been done by the time the call returns, as the connection is direct.
void StatisticsScreenState::rebuild() {
    if (m_mounted) emit changed();
}

// Takes over a new snapshot. The earlier failure is cleared before rebuild(), and the charts get
// their data there before the entrance animation starts.
void StatisticsScreenState::applyData(const StatisticsViewDataPtr& data) {
    if (!m_mounted || !data) return;
    m_viewData = data;
    m_loadError.reset();
    rebuild();
    startupMark("dashboard-data");
    // Set back to 0 with each load, so the charts grow in again even when the previous run was
    // still under way.
    m_chartEntranceController->stop();
    m_chartEntranceController->setCurrentTime(0);
    m_chartEntranceController->start();
}

void StatisticsScreenState::loadStatistics() {
    StatisticsCache* cache = m_widget->cache();
    // Without a cache nothing is loaded and the placeholder stays.
    if (!cache) return;
    auto prefetch = cache->load();
    // A finished load is taken within this call, so the page can show data at its first paint
    // instead of flashing the placeholder.
    if (prefetch->isFinished()) {
        takeLoad(*prefetch);
        return;
    }
    // A new try: the placeholder again in place of an earlier failure.
    if (m_loadError && !m_viewData) {
        m_loadError.reset();
        rebuild();
    }
    // The callback holds the shared pointer, which keeps the load alive until its result has been
    // taken.
    startTask(this, awaitLoad(prefetch), [this, prefetch] { takeLoad(*prefetch); });
}

QCoro::Task<void> StatisticsScreenState::awaitLoad(std::shared_ptr<StatisticsPrefetch> prefetch) {
    // Tested first because a signal that has already been emitted would not resume the coroutine.
    // The by-value parameter keeps the sender alive during the wait.
    if (!prefetch->isFinished()) co_await qCoro(prefetch.get(), &StatisticsPrefetch::finished);
}

// Sorts a finished load into three cases: data is applied; an error becomes a message over shown
// data or takes the placeholder's place; a load with neither changes nothing.
void StatisticsScreenState::takeLoad(const StatisticsPrefetch& load) {
    if (!m_mounted) return;
    if (load.data()) {
        applyData(load.data());
        return;
    }
    // A failed load stays stored until the next invalidation (the cache logged it). Data
    // already shown stays, with the failure as a message; with none, the failure takes the
    // placeholder's place instead of leaving it grey for good.
    if (load.error().isEmpty()) return;
    if (m_viewData) {
        showSnackBar(AppLocalizations::of().errorWithDetails(load.error()), true);
        return;
    }
    m_loadError = load.error();
    rebuild();
}

void StatisticsScreenState::invalidateCache() {
    if (StatisticsCache* cache = m_widget->cache()) cache->invalidate();
}

void StatisticsScreenState::loadGroupOptions() {
    if (!m_mounted) return;
    // The list is read when the group menu is opened; a menu already open keeps the items it was
    // made with.
    m_groupOptions = DatabaseService::getGroups();
    rebuild();
}

// Keeps the present data on screen while the new load runs, unlike refreshStatistics(), which goes
// back to the placeholder first.
void StatisticsScreenState::onSyncCompleted() {
    if (!m_mounted) return;
    invalidateCache();
    loadStatistics();
}

void StatisticsScreenState::handleAuthChange() { onSyncCompleted(); }

void StatisticsScreenState::onLogsChanged() {
    // Done before the early returns, so that a skipped refresh still makes the next load read
    // fresh figures.
    invalidateCache();
    if (!m_mounted || !m_contentVisible.value()) return;
    // No refresh in the middle of a sync: its log changes come in bulk, and the sync counter
    // triggers a reload through onSyncCompleted().
    if (SyncService::instance().lockStateNotifier().value() == TaskLockState::syncing) return;
    // Dropping the pending timer and starting a new one is what makes the wait count from the last
    // change.
    delete m_logsRefreshTimer.data();
    m_logsRefreshTimer = Timers::singleShot(kLogsRefreshDebounceMs, this, [this] {
        m_logsRefreshTimer.clear();
        if (m_mounted) refreshStatistics();
    });
}

void StatisticsScreenState::refreshStatistics() {
    invalidateCache();
    // Without data, rebuild() shows the placeholder until the load comes in.
    m_viewData.reset();
    // Holds the charts back for at least one turn of the event loop, even when the load finishes
    // at once and the data is applied inside loadStatistics().
    m_chartsReady = false;
    rebuild();
    incrementColorTrigger();
    loadStatistics();
    afterFrame([this] {
        m_chartsReady = true;
        rebuild();
    });
}

void StatisticsScreenState::onTabTapped() {
    // A live timer means a tap was accepted less than two seconds ago. The first tap acts at once
    // and the timer only blocks the ones that follow.
    if (!m_mounted || m_tabTapTimer) return;
    m_tabTapTimer = Timers::singleShot(kTabTapThrottleMs, this, [this] { m_tabTapTimer.clear(); });
    afterFrame([this] {
        // A tap refreshes data that is already shown; with none it leaves the page as it is.
        if (!m_viewData) return;
        invalidateCache();
        loadStatistics();
    });
}

// ---- Colourful mode ----

void StatisticsScreenState::incrementColorTrigger() {
    if (!m_settings->colorfulModeEnabled()) return;
    // Raising the value emits its change signal, which build() connects to recolor(). The new
    // value also makes the cached colours out of date.
    m_colorTrigger.raise();
}

void StatisticsScreenState::handleColorfulModePreferenceChange() {
    if (!m_mounted) return;
    const bool on = m_settings->colorfulModeEnabled();
    for (QWidget* region : std::as_const(m_hoverRegions)) {
        if (on) {
            region->setCursor(Qt::PointingHandCursor);
        } else {
            region->unsetCursor();
        }
    }
    // Raised directly and not through incrementColorTrigger(), which returns early when the mode
    // is off. Switching the mode off would then leave the random colours in place.
    m_colorTrigger.raise();
}

void StatisticsScreenState::onHoverColorTrigger() {
    // The regions stay installed when the mode is off, so the setting is tested at each entry.
    if (!m_settings->colorfulModeEnabled()) return;
    delete m_hoverColorTimer.data();
    m_hoverColorTimer = Timers::singleShot(kHoverColorDebounceMs, this, [this] {
        m_hoverColorTimer.clear();
        if (m_mounted) m_colorTrigger.raise();
    });
}

QColor StatisticsScreenState::randomStatAccentColor() {
    // The hue is free, while saturation runs from 0.48 to 0.83 and lightness from 0.45 to 0.70,
    // which leaves out greys and very dark or very pale colours. Three draws of 0.5 give hue 180,
    // saturation 0.655 and lightness 0.575. fromHslF() takes the hue as a fraction, so it is
    // divided by 360 again.
    const double hue = m_random.generateDouble() * 360.0;
    const double saturation = qBound(0.0, 0.48 + m_random.generateDouble() * 0.35, 1.0);
    const double lightness = qBound(0.0, 0.45 + m_random.generateDouble() * 0.25, 1.0);
    return QColor::fromHslF(float(hue / 360.0), float(saturation), float(lightness)).toRgb();
}

// Gives the accent for one module key. In colourful mode a colour is drawn once for each key and
// trigger value and then reused, so a theme change with the trigger still at 3 keeps the colours,
// while raising it to 4 draws new ones.
QColor StatisticsScreenState::resolveAccent(const QString& key, qint64 trigger, const ColorRoles& theme) {
    // Not cached, so outside colourful mode the accent follows the theme at the next recolor().
    if (!m_settings->colorfulModeEnabled()) return theme.primary;
    const auto cached = m_accentCache.constFind(key);
    if (cached != m_accentCache.constEnd() && cached->trigger == trigger) return cached->color;
    // Titles and figures are drawn in it on its own tint.
    const QColor color = AppTheme::accentOnTint(randomStatAccentColor(), theme, 0.18);
    // Replaces the key's older entry, so the cache holds one colour for a key however often the
    // trigger is raised.
    m_accentCache.insert(key, {trigger, color});
    return color;
}

// Works like resolveAccent(), with a gradient picked from the fixed list instead of a computed
// colour.
StatGradient StatisticsScreenState::resolveGradient(const QString& key, qint64 trigger, const ColorRoles& theme) {
    if (!m_settings->colorfulModeEnabled()) {
        // Outside colourful mode the gradient is a light wash of the primary colour, from 18 to 8
        // percent opacity.
        return {{StatColors::withAlpha(theme.primary, 0.18), StatColors::withAlpha(theme.primary, 0.08)}};
    }
    const auto cached = m_gradientCache.constFind(key);
    if (cached != m_gradientCache.constEnd() && cached->trigger == trigger) return cached->gradient;
    const auto& gradients = colorfulGradients();
    // bounded() leaves out its upper limit, so five gradients give an index from 0 to 4. The same
    // one can be drawn twice running, and two modules can share one.
    const StatGradient gradient = gradients[int(m_random.bounded(quint32(gradients.size())))];
    m_gradientCache.insert(key, {trigger, gradient});
    return gradient;
}

StatGradient StatisticsScreenState::highlightGradient(const StatGradient& gradient) {
    StatGradient out;
    for (const QColor& color : gradient.colors) out.colors << lightenColor(color, 0.15);
    return out;
}

QColor StatisticsScreenState::lightenColor(const QColor& color, qreal amount) { return StatColors::lighten(color, amount); }

QWidget* StatisticsScreenState::legendDot(const QColor& color, const QString& label) {
    return new StatLegendDot(color, label);
}

StatModule* StatisticsScreenState::buildStatModule(const QColor& accent, QWidget* child, int height,
                                                    const StatModuleOptions& options) {
    // Made as a child of the content widget, which therefore has to exist; placeRows() then
    // decides whether it is visible.
    return new StatModule(accent, child, height, options, m_page.content);
}

GlassPanel* StatisticsScreenState::buildGlassPanel(QWidget* child, const QColor& background) {
    auto* panel = new GlassPanel;
    panel->setBackground(background);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    return panel;
}

StatModule* StatisticsScreenState::accentedCard(const QString& key, StatModule* module) {
    // Registering the module is what lets recolor() reach it later; the line below gives it its
    // first colour at once.
    m_colored << Colored{key, false, module};
    module->setAccent(resolveAccent(key, m_colorTrigger.value(), AppTheme::current()));
    return module;
}

StatModule* StatisticsScreenState::gradientCard(const QString& key, StatModule* module) {
    m_colored << Colored{key, true, module};
    const StatGradient gradient = resolveGradient(key, m_colorTrigger.value(), AppTheme::current());
    module->setGradient(gradient);
    // The gradient's first colour can be translucent, as the wash outside colourful mode is at 18
    // percent. Setting alpha to 1 gives a full-strength accent, there the plain primary colour.
    module->setAccent(StatColors::withAlpha(gradient.colors.first(), 1.0));
    return module;
}

// Resolves the colours of the registered modules again. It serves both a raised trigger, which
// draws new colours, and a palette change, where the caches keep the colourful ones steady.
void StatisticsScreenState::recolor() {
    const qint64 trigger = m_colorTrigger.value();
    const ColorRoles& theme = AppTheme::current();
    for (const Colored& entry : std::as_const(m_colored)) {
        if (entry.gradient) {
            const StatGradient gradient = resolveGradient(entry.key, trigger, theme);
            // The gradient is set before the accent because accentChanged leads to fillPanels(),
            // which reads the trend module's gradient.
            entry.module->setGradient(gradient);
            entry.module->setAccent(StatColors::withAlpha(gradient.colors.first(), 1.0));
        } else {
            entry.module->setAccent(resolveAccent(entry.key, trigger, theme));
        }
    }
}

QWidget* StatisticsScreenState::withHoverTrigger(QWidget* module) {
    // The region stays for the dashboard's life; the handler itself checks the setting.
    module->installEventFilter(new HoverRegion(module, [this] { onHoverColorTrigger(); }));
    if (m_settings->colorfulModeEnabled()) module->setCursor(Qt::PointingHandCursor);
    // Kept so that handleColorfulModePreferenceChange() can switch the hand cursor on and off
    // later.
    m_hoverRegions << module;
    return module;
}

// ---- The page ----

QWidget* StatisticsScreenState::placeholderBlock(int height) {
    auto* block = new PlaceholderBlock(m_page.content);
    block->setFixedHeight(height);
    // The position in this list is how buildPlaceholderContent() picks a block, so the order of
    // creation matters.
    m_page.placeholders << block;
    return block;
}

// Makes the page's widgets once, binds the charts and connects the signals, then arranges for the
// first time. Later updates refill and move these widgets. Bodies are made before the modules that
// take them, and the label box comes after the modules.
void StatisticsScreenState::build() {
    const AppLocalizations l10n = AppLocalizations::of();
    auto* layout = new QVBoxLayout(m_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    m_page.scroll = new QScrollArea(m_widget);
    m_page.scroll->setObjectName(QStringLiteral("dashboardScroll"));
    m_page.scroll->setFrameShape(QFrame::NoFrame);
    m_page.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content takes the viewport's width, while the minimum height set by placeRows() makes it
    // scroll vertically.
    m_page.scroll->setWidgetResizable(true);
    m_page.scroll->viewport()->setAutoFillBackground(false);
    layout->addWidget(m_page.scroll);
    m_page.content = new DashboardContent(m_page.scroll, [this] { arrange(); });
    m_page.scroll->setWidget(m_page.content);
    m_dashboardKey = m_page.content;

    // Invisible until the first frame has passed; then it fades in.
    m_page.fade = new QGraphicsOpacityEffect(m_page.scroll);
    m_page.fade->setOpacity(m_contentVisible.value() ? 1.0 : 0.0);
    m_page.scroll->setGraphicsEffect(m_page.fade);

    QWidget* content = m_page.content;
    m_page.startControl = new StatsStartReviewControl(content);
    m_groupMenuAnchorKey = m_page.startControl->trigger();
    connect(m_page.startControl->startButton(), &QAbstractButton::clicked, this,
            [this] { startTask(this, applyStartReview()); });
    connect(m_page.startControl->startButton(), &StartBarButton::hoverEntered, this, [this] {
        // A disabled button must not become highlighted; buildStartReviewControl() also clears the
        // flag when it disables the button.
        if (!m_page.startControl->startButton()->isEnabled()) return;
        m_startReviewHovered = true;
        rebuild();
    });
    connect(m_page.startControl->startButton(), &StartBarButton::hoverLeft, this, [this] {
        m_startReviewHovered = false;
        rebuild();
    });
    connect(m_page.startControl->trigger(), &StartBarButton::hoverEntered, this, [this] {
        m_groupTriggerHovered = true;
        rebuild();
    });
    connect(m_page.startControl->trigger(), &StartBarButton::hoverLeft, this, [this] {
        m_groupTriggerHovered = false;
        rebuild();
    });
    connect(m_page.startControl->trigger(), &StartBarButton::pressedAt, this,
            [this](const QPoint& position) { openGroupMenu(position); });

    // Rows 2 and 3: the summary cards.
    const StatModuleOptions cardOptions{true, {}, QMargins(10, 0, 10, 0), {}, {}};
    m_page.todayBody = new StatSummaryCard;
    m_page.achievementBody = new StatSummaryCard;
    // The empty accent is a stopgap: accentedCard() sets the real one before the module is used.
    // The body stays reachable through m_page, so fillModules() can refill it.
    m_page.todayModule = accentedCard(QStringLiteral("stat_today_overview"),
                                       buildStatModule({}, m_page.todayBody, kCardHeight, cardOptions));
    m_page.todayModule->setObjectName(QStringLiteral("todayOverviewCard"));
    m_page.todayCard = new StatCardWrapper(m_page.todayModule, [this] { incrementColorTrigger(); }, content);
    m_page.achievementModule =
        accentedCard(QStringLiteral("stat_achievement"),
                      buildStatModule({}, m_page.achievementBody, kCardHeight, cardOptions));
    m_page.achievementModule->setObjectName(QStringLiteral("achievementCard"));
    m_page.achievementCard = new StatCardWrapper(m_page.achievementModule, [this] { incrementColorTrigger(); }, content);

    // The chart modules; each body is filled by its own chart.
    auto chartModule = [this](const QString& name, const QString& key, bool gradient, StatModuleOptions options = {},
                              QWidget* body = nullptr) {
        StatModule* module = buildStatModule({}, body, kChartHeight, options);
        module->setObjectName(name);
        // Both helpers register the module for recolor() and set its first colours; they differ in
        // whether a gradient is set along with the accent.
        gradient ? gradientCard(key, module) : accentedCard(key, module);
        withHoverTrigger(module);
        return module;
    };
    // Goes ahead of the modules below, which take the two donuts and the trend card as their
    // bodies.
    buildPanels();
    m_page.mastery = chartModule(QStringLiteral("masteryPanel"), QStringLiteral("mastery"), true, {}, m_page.masteryDonut);
    m_page.focus = chartModule(QStringLiteral("focusPanel"), QStringLiteral("focus"), true, {}, m_page.focusClock);
    auto newChart = [this](const QString& name) {
        auto* chart = new StatBarChart;
        chart->setObjectName(name);
        // One animation for the four charts, restarted by applyData().
        chart->setEntrance(m_chartEntranceController);
        return chart;
    };
    m_page.stabilityChart = newChart(QStringLiteral("stabilityBars"));
    m_page.difficultyChart = newChart(QStringLiteral("difficultyBars"));
    m_page.forecastChart = newChart(QStringLiteral("forecastBars"));
    m_page.ratingChart = newChart(QStringLiteral("ratingBars"));
    m_page.stability = chartModule(
        QStringLiteral("stabilityChart"), QStringLiteral("fsrs_stability"), false,
        {false, l10n.memoryStabilityInfo(), std::nullopt, l10n.memoryStability(), QStringLiteral("hourglass")},
        m_page.stabilityChart);
    m_page.difficulty = chartModule(
        QStringLiteral("difficultyChart"), QStringLiteral("fsrs_difficulty"), false,
        {false, l10n.cardDifficultyInfo(), std::nullopt, l10n.cardDifficulty(), QStringLiteral("gauge")},
        m_page.difficultyChart);

    auto legendBody = [this](QWidget* chart, const QList<QPair<QColor, QString>>& entries, int gap) {
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        chart->setParent(body);
        // The chart takes the height that the legend and the 8 pixel gap leave over. The two
        // stretches around the legend entries keep them centred.
        column->addWidget(chart, 1);
        column->addSpacing(8);
        auto* legend = new QHBoxLayout;
        legend->setSpacing(gap);
        legend->addStretch(1);
        for (const auto& [color, label] : entries) legend->addWidget(legendDot(color, label));
        legend->addStretch(1);
        column->addLayout(legend);
        return body;
    };
    const QColor blue(0x42A5F5), green(0x66BB6A), red(0xF44336), orange(0xFFA726);
    {
        StatModule* module = buildStatModule(
            {}, legendBody(m_page.forecastChart, {{blue, l10n.newCards()}, {green, l10n.recallCards()}}, 10),
            kChartHeight,
            {false, l10n.statForecastTooltip(), std::nullopt, l10n.statForecast(), QStringLiteral("calendar-range")});
        module->setObjectName(QStringLiteral("futurePlanChart"));
        gradientCard(QStringLiteral("future_plan"), module);
        withHoverTrigger(module);
        m_page.forecast = module;
    }
    {
        StatModule* module = buildStatModule(
            {},
            legendBody(m_page.ratingChart,
                       {{red, l10n.again()}, {orange, l10n.hard()}, {green, l10n.good()}, {blue, l10n.easy()}}, 12),
            kChartHeight, {false, l10n.statRatingTooltip(), std::nullopt, l10n.statRating(), QStringLiteral("star")});
        module->setObjectName(QStringLiteral("ratingTrendChart"));
        gradientCard(QStringLiteral("rating_trend"), module);
        withHoverTrigger(module);
        m_page.ratingTrend = module;
    }
    {
        // The calendar keeps its own height, centred in the module's body.
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->addStretch(1);
        m_page.heatmapCalendar = new HeatmapCalendar(kHeatmapWeeks, body);
        column->addWidget(m_page.heatmapCalendar);
        column->addStretch(1);
        // The calendar is not bound through bindChart(), so its hover signal goes to showTouches()
        // directly, which reads the hovered date from it.
        connect(m_page.heatmapCalendar, &HeatmapCalendar::hoveredDateChanged, this, [this] { showTouches(); });
        m_page.heatmap = chartModule(
            QStringLiteral("heatmapModule"), QStringLiteral("heatmap"), true,
            {true, l10n.statHeatmapTooltip(), std::nullopt, l10n.statHeatmap(), QStringLiteral("flame")}, body);
        // The squares keep their contrast against the module's tinted panel.
        const auto tintHeatmap = [this] { m_page.heatmapCalendar->setPanelTint(m_page.heatmap->panelTint()); };
        connect(m_page.heatmap, &StatModule::accentChanged, this, tintHeatmap);
        // The first accent was set inside chartModule(), before the connection above existed, so
        // the tint is applied once by hand.
        tintHeatmap();
    }
    m_heatmapKey = m_page.heatmap;
    // The combined trend card draws its own frame in the gradient.
    m_page.trend = buildStatModule({}, m_page.trendBody, kTrendHeightWide, {false, {}, QMargins(0, 0, 0, 0), {}, {}});
    m_page.trend->setTintOpacity(0.18);
    m_page.trend->setObjectName(QStringLiteral("trendCard"));
    // Opens the height limits, because this module is 440 high in the wide arrangement and 460 in
    // the narrow one.
    m_page.trend->setMinimumHeight(0);
    m_page.trend->setMaximumHeight(QWIDGETSIZE_MAX);
    gradientCard(QStringLiteral("trend"), m_page.trend);
    withHoverTrigger(m_page.trend);
    m_trendCardKey = m_page.trend;
    m_page.trend->installEventFilter(this);

    // Row 7.
    m_page.ranking = new DashboardButton(
        QStringLiteral("trophy"),
        [](bool) {
            // White would not read on amber: a dark shade of it does.
            return DashboardButton::Look{QColor(0xFFB300), AppTheme::labelOn(QColor(0xFFB300)),
                                         StatColors::withAlpha(QColor(0xFF8F00), 0.3)};
        },
        content);
    m_page.ranking->setObjectName(QStringLiteral("rankingButton"));
    m_page.ranking->setLabel(l10n.rankingTitle());
    connect(m_page.ranking, &QAbstractButton::clicked, this, [this] { showRanking(); });
    m_page.share = new DashboardButton(
        QStringLiteral("share-2"),
        [](bool hovered) {
            // The roles are fetched inside the callback, so the button's colours follow a later
            // change of theme.
            const ColorRoles& roles = AppTheme::current();
            const QColor border = StatColors::withAlpha(roles.onSurface, 0.12);
            if (hovered && roles.primaryContainer.isValid()) return DashboardButton::Look{roles.primaryContainer, roles.onPrimaryContainer, border};
            return DashboardButton::Look{roles.primary, roles.onPrimary, border};
        },
        content);
    m_page.share->setObjectName(QStringLiteral("shareButton"));
    m_page.share->setLabel(l10n.shareProgress());
    connect(m_page.share, &DashboardButton::hoverChanged, this, [this](bool hovered) {
        m_shareHovered = hovered;
        rebuild();
    });
    connect(m_page.share, &QAbstractButton::clicked, this, [this] { startTask(this, shareDashboardScreenshot()); });

    // The placeholder's grey blocks: rows 2 and 3, the halves of rows 4 and 5, rows 6, 8, 9, 10.
    for (int height : {kCardHeight, kCardHeight, kChartHeight, kChartHeight, kChartHeight, kChartHeight, kChartHeight,
                       kTrendHeightWide, kChartHeight, kChartHeight}) {
        // Gives indices 0 and 1 to the cards, 2 to 6 to the first chart rows, 7 to the trend and 8
        // and 9 to the last two charts.
        placeholderBlock(height);
    }

    // A load that failed while nothing was shown: the reason in place of the grey blocks.
    m_page.loadFailure = new QLabel(content);
    m_page.loadFailure->setObjectName(QStringLiteral("dashboardLoadFailure"));
    // The message contains error text, which is shown as it stands and not read as markup.
    m_page.loadFailure->setTextFormat(Qt::PlainText);
    m_page.loadFailure->setWordWrap(true);
    m_page.loadFailure->setAlignment(Qt::AlignCenter);
    QFont failureFont = m_page.loadFailure->font();
    failureFont.setPixelSize(15);
    m_page.loadFailure->setFont(failureFont);

    // The one chart label, over every module.
    m_page.labelBox = new ChartLabelBox(content);
    bindCharts();
    // Accents reach the bodies that draw with them.
    for (StatModule* module : {m_page.todayModule, m_page.achievementModule, m_page.stability, m_page.difficulty}) {
        // Connected after the modules got their first accents, so building the page does not
        // trigger a refill. Later accents do, because the bodies are drawn with a colour passed in
        // at filling time.
        connect(module, &StatModule::accentChanged, this, [this] { fillModules(); });
    }
    connect(m_page.trend, &StatModule::accentChanged, this, [this] { fillPanels(); });

    // Connected when the widgets are all in place, so an earlier rebuild() cannot arrange a
    // half-made page. The arrange() below makes up for what was missed.
    connect(this, &StatisticsScreenState::changed, this, [this] { arrange(); });
    connect(&m_colorTrigger, &ValueNotifier::changed, this, [this] { recolor(); });
    arrange();
}

bool StatisticsScreenState::eventFilter(QObject* watched, QEvent* event) {
    // A tap on the combined trend card recolours the dashboard.
    if (watched == m_page.trend && event->type() == QEvent::MouseButtonPress) incrementColorTrigger();
    return QObject::eventFilter(watched, event);
}

void StatisticsScreenState::startFade() {
    if (!m_page.fade) return;
    if (!m_contentVisible.value()) {
        m_page.fade->setOpacity(0.0);
        return;
    }
    auto* animation = new QPropertyAnimation(m_page.fade, "opacity", m_page.fade);
    animation->setObjectName(QStringLiteral("contentFade"));
    // Starts from the present opacity, so a fade begun partway does not jump back to 0.
    animation->setStartValue(m_page.fade->opacity());
    animation->setEndValue(1.0);
    animation->setDuration(kFadeMs);
    m_page.fadeAnimation = animation;
    connect(animation, &QPropertyAnimation::finished, this, [this] {
        // Drawing through the effect costs an off-screen pass; it ends with the fade.
        m_page.scroll->setGraphicsEffect(nullptr);
        // The scroll area has deleted the effect by now. Clearing the pointer makes later calls of
        // startFade() return at once.
        m_page.fade = nullptr;
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Goes by the screen's size and not the content's, so a scroll bar that appears cannot change the
// number of columns.
bool StatisticsScreenState::isWide() const { return StatisticsScreen::isWideArrangement(m_widget->size()); }

QString StatisticsScreenState::selectedGroupLabel(const AppLocalizations& l10n) const {
    return m_selectedGroup == kAll ? l10n.allGroups() : localizedGroupName(m_selectedGroup, l10n);
}

// Returns zero counts while there is no data and for a group without a plan; the start button is
// disabled in both cases.
GroupPlanCounts StatisticsScreenState::selectedCounts() const {
    if (!m_viewData) return {};
    if (m_selectedGroup == kAll) return m_viewData->totalPlan;
    for (const auto& [name, counts] : m_viewData->groupPlans) {
        if (name == m_selectedGroup) return counts;
    }
    return {};
}

// The one place that decides what the page shows. Data comes before a stored failure, and with
// neither the placeholder is shown. It runs on each resize and rebuild(), so it moves widgets and
// leaves the costly filling to the test below.
void StatisticsScreenState::arrange() {
    if (!m_page.content) return;
    const AppLocalizations l10n = AppLocalizations::of();
    const bool wide = isWide();
    if (m_viewData) {
        buildResponsiveContent(l10n, *m_viewData, wide, selectedCounts(), m_viewData->groupPlans, m_viewData->totalPlan);
        // Compares snapshots by pointer, so a resize or hover does not refill the charts but a
        // newly loaded snapshot does.
        if (m_filledData != m_viewData) fillModules();
    } else if (m_loadError) {
        buildLoadFailureContent(l10n, *m_loadError);
    } else {
        buildPlaceholderContent(l10n, wide);
    }
    // Rows may have moved or gone: the label follows its chart.
    showTouches();
}

namespace {

struct Row {
    // Taken up even when the row has no parts, which is how charts held back keep their space.
    int height;
    QList<QWidget*> parts;  // side by side, equal widths, 10 apart
};

// Places the rows in one column (narrow) or two (wide: the first `leftRows` on the left) and
// hides every other child of `content`.
void placeRows(QWidget* content, const QList<Row>& rows, bool wide, int leftRows, QWidget* floating) {
    const int width = content->width();
    // The wide arrangement has an inset on both sides and one gap in the middle: a width of 1000
    // gives columns of (1000 - 20 - 10) / 2 = 485, the second starting at 505. In one column the
    // width is 980.
    const int columnWidth = wide ? (width - 2 * kInset - kGap) / 2 : width - 2 * kInset;
    QSet<QWidget*> placed;
    int bottom = 0;
    int y = kInset;
    int x = kInset;
    for (int i = 0; i < rows.size(); ++i) {
        if (wide && i == leftRows) {
            // Remembers where the left column ended, since y starts again at the top; the content
            // has to be as high as the longer column.
            bottom = qMax(bottom, y - kGap);
            y = kInset;
            x = kInset + columnWidth + kGap;
        }
        const Row& row = rows[i];
        const int parts = int(row.parts.size());
        // Two parts in a column of 485 get (485 - 10) / 2 = 237 each by integer division, and the
        // last is widened to 238 so that the row ends flush. An empty row skips the division by
        // zero.
        const int partWidth = parts > 0 ? (columnWidth - (parts - 1) * kGap) / parts : 0;
        for (int p = 0; p < parts; ++p) {
            QWidget* part = row.parts[p];
            const int partX = x + p * (partWidth + kGap);
            // The last part takes what rounding left over.
            const int w = p == parts - 1 ? x + columnWidth - partX : partWidth;
            part->setGeometry(partX, y, w, row.height);
            placed.insert(part);
        }
        y += row.height + kGap;
    }
    bottom = qMax(bottom, y - kGap);
    for (QObject* child : content->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // Separate windows and the label box are not part of the rows, so their visibility is left
        // as it is.
        if (!widget || widget->isWindow() || widget == floating) continue;
        // Hiding whatever was not placed is what switches between data, placeholder and failure:
        // each passes its own widgets, and the others disappear.
        widget->setVisible(placed.contains(widget));
    }
    // Drives the scrolling. The resize that follows changes the height alone, so it does not lead
    // back into arrange().
    content->setMinimumHeight(bottom + kInset);
}

}  // namespace

void StatisticsScreenState::buildResponsiveContent(const AppLocalizations& l10n, const StatisticsViewData& data,
                                                    bool wide, GroupPlanCounts selectedCounts,
                                                    const QList<QPair<QString, GroupPlanCounts>>& groupPlans,
                                                    GroupPlanCounts totalPlan) {
    Q_UNUSED(data);
    // One card of either kind is enough to enable the start button.
    const bool due = selectedCounts.newCount() + selectedCounts.reviewCount() > 0;
    buildStartReviewControl(l10n, selectedGroupLabel(l10n), selectedCounts, due, groupPlans, totalPlan);
    // While the dashboard is captured, the start control and the two buttons are left out and
    // their rows shrink to 0; the gap after each row remains.
    const int bar = m_isCapturing ? 0 : kBarHeight;
    const bool charts = m_chartsReady;
    // Gives an empty row until the charts are ready; the row's height still counts, so nothing
    // shifts when they appear.
    auto chart = [charts](QList<QWidget*> parts) { return charts ? parts : QList<QWidget*>{}; };
    QList<Row> rows{
        {bar, m_isCapturing ? QList<QWidget*>{} : QList<QWidget*>{m_page.startControl}},
        {kCardHeight, {m_page.todayCard}},
        {kCardHeight, {m_page.achievementCard}},
        {kChartHeight, chart({m_page.mastery, m_page.focus})},
        {kChartHeight, chart({m_page.stability, m_page.difficulty})},
        {kChartHeight, chart({m_page.forecast})},
        {bar, m_isCapturing ? QList<QWidget*>{} : QList<QWidget*>{m_page.ranking, m_page.share}},
        {wide ? kTrendHeightWide : kTrendHeightNarrow, chart({m_page.trend})},
        {kChartHeight, chart({m_page.heatmap})},
        {kChartHeight, chart({m_page.ratingTrend})},
    };
    // The first six rows, down to the forecast, form the left column when wide.
    placeRows(m_page.content, rows, wide, 6, m_page.labelBox);
}

void StatisticsScreenState::buildPlaceholderContent(const AppLocalizations& l10n, bool wide) {
    // No counts and a disabled start button, as there is no plan to review from yet. The group
    // label still shows the selection.
    buildStartReviewControl(l10n, selectedGroupLabel(l10n), {}, false, {}, {});
    const int bar = m_isCapturing ? 0 : kBarHeight;
    // Indices follow the creation order in build(). The rows mirror those of
    // buildResponsiveContent(), so the page keeps its shape when the data arrives.
    const QList<QWidget*>& blocks = m_page.placeholders;
    QList<Row> rows{
        {bar, m_isCapturing ? QList<QWidget*>{} : QList<QWidget*>{m_page.startControl}},
        {kCardHeight, {blocks[0]}},
        {kCardHeight, {blocks[1]}},
        {kChartHeight, {blocks[2], blocks[3]}},
        {kChartHeight, {blocks[4], blocks[5]}},
        {kChartHeight, {blocks[6]}},
        {bar, m_isCapturing ? QList<QWidget*>{} : QList<QWidget*>{m_page.ranking, m_page.share}},
        {kTrendHeightWide, {blocks[7]}},
        {kChartHeight, {blocks[8]}},
        {kChartHeight, {blocks[9]}},
    };
    placeRows(m_page.content, rows, wide, 6, m_page.labelBox);
}

void StatisticsScreenState::buildLoadFailureContent(const AppLocalizations& l10n, const QString& error) {
    buildStartReviewControl(l10n, selectedGroupLabel(l10n), {}, false, {}, {});
    QLabel* label = m_page.loadFailure;
    label->setText(l10n.errorWithDetails(error));
    // The colour is set again at each arrangement, so it comes from the theme in use at that time.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppTheme::current().error);
    label->setPalette(palette);
    const int bar = m_isCapturing ? 0 : kBarHeight;
    const QList<Row> rows{
        {bar, m_isCapturing ? QList<QWidget*>{} : QList<QWidget*>{m_page.startControl}},
        {kChartHeight, {label}},
    };
    // One column: the message reads across the whole width.
    placeRows(m_page.content, rows, false, int(rows.size()), m_page.labelBox);
}

// ---- Start-review control ----

StatsStartReviewControl* StatisticsScreenState::buildStartReviewControl(
    const AppLocalizations& l10n, const QString& groupLabel, GroupPlanCounts selectedCounts, bool enabled,
    const QList<QPair<QString, GroupPlanCounts>>& groupPlans, GroupPlanCounts totalPlan) {
    StatsStartReviewControl* control = m_page.startControl;
    const qint64 n = selectedCounts.newCount() + selectedCounts.reviewCount();
    QString label = groupLabel;
    // The count is added from 1 upwards; with nothing to review the button shows the group's name
    // alone.
    if (n >= 1) label += QStringLiteral(" \u00B7 ") + countText(l10n, L10nKey::cardsToReview, n);
    StartBarButton* start = control->startButton();
    start->setLabel(label);
    start->setEnabled(enabled);
    start->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Forgets a hover from before the button was disabled; otherwise the highlight could come back
    // when it is enabled again.
    if (!enabled) m_startReviewHovered = false;
    start->setHighlighted(enabled && m_startReviewHovered);
    control->trigger()->setHighlighted(m_groupTriggerHovered);
    control->trigger()->setAccessibleName(l10n.selectGroupTooltip());
    m_page.scroll->setAccessibleName(l10n.statistics());
    // The menu is made as wide as the control. Before the first placement has given it a width,
    // 280 is used.
    buildGroupDropdownTrigger(totalPlan, groupPlans, l10n, control->width() > 0 ? control->width() : 280);
    return control;
}

void StatisticsScreenState::buildGroupDropdownTrigger(GroupPlanCounts, const QList<QPair<QString, GroupPlanCounts>>&,
                                                       const AppLocalizations&, int menuWidth) {
    // The menu is made on the press from the counts current then.
    m_page.menuWidth = menuWidth;
}

// Finds the menu's top edge in screen coordinates: 4 pixels below the trigger, or 20 below the
// press when the trigger is not visible.
qreal StatisticsScreenState::groupMenuAnchorTop(qreal y) const {
    QWidget* anchor = m_groupMenuAnchorKey;
    if (anchor && anchor->isVisible()) return anchor->mapToGlobal(QPoint(0, 0)).y() + anchor->height() + 4;
    return y + 20;
}

void StatisticsScreenState::openGroupMenu(const QPoint& globalPress) {
    const AppLocalizations l10n = AppLocalizations::of();
    const GroupPlanCounts totalPlan = m_viewData ? m_viewData->totalPlan : GroupPlanCounts{};
    // A group missing from the plans is still listed, with zero counts.
    auto countsOf = [this](const QString& name) {
        if (m_viewData) {
            for (const auto& [group, counts] : m_viewData->groupPlans) {
                if (group == name) return counts;
            }
        }
        return GroupPlanCounts{};
    };
    auto countLine = [&l10n](GroupPlanCounts counts) {
        return QStringLiteral("%1: %2, %3: %4")
            .arg(l10n.newCards())
            .arg(counts.newCount())
            .arg(l10n.recallCards())
            .arg(counts.reviewCount());
    };
    // A second press replaces the earlier menu. Deleting through the tracked pointer does nothing
    // if that menu is already gone.
    delete m_page.groupMenu.data();
    auto* menu = new StatsGroupMenu(m_widget);
    m_page.groupMenu = menu;
    menu->addItem(new StatsGroupDropdownItem(kAll, l10n.allGroups(), m_selectedGroup == kAll, totalPlan.newCount(),
                                             totalPlan.reviewCount(), countLine(totalPlan)));
    for (const QString& name : std::as_const(m_groupOptions)) {
        const GroupPlanCounts counts = countsOf(name);
        menu->addItem(new StatsGroupDropdownItem(name, localizedGroupName(name, l10n), name == m_selectedGroup,
                                                 counts.newCount(), counts.reviewCount(), countLine(counts)));
    }
    connect(menu, &StatsGroupMenu::chosen, this, [this](const QString& value) {
        if (!m_mounted) return;
        // Storing the name is enough: rebuild() looks up the label and counts for it and enables
        // or disables the start button.
        m_selectedGroup = value;
        rebuild();
    });
    const int width = m_page.menuWidth;
    menu->setFixedWidth(width);
    // The menu's right edge lines up with the press: a press at 700 with a width of 280 puts the
    // left edge at 420.
    menu->popup(QPoint(globalPress.x() - width, int(groupMenuAnchorTop(globalPress.y()))));
}

QCoro::Task<void> StatisticsScreenState::applyStartReview() {
    const std::optional<QString> group = m_selectedGroup == kAll ? std::nullopt : std::optional<QString>(m_selectedGroup);
    // The group is passed on before the review is started, so that the start finds the selection
    // in place. Either callback may be unset and is then skipped.
    if (const auto& select = m_widget->onSelectReviewGroup()) select(group);
    if (const auto& start = m_widget->onStartReview()) start();
    co_return;
}

// ---- Row 7 ----

void StatisticsScreenState::showRanking() { showRankingDialog(m_widget); }

// ---- Charts ----

void StatisticsScreenState::fillModules() {
    if (!m_viewData) return;
    // Marked as filled at the start, so an arrangement does not fill the same snapshot again. A
    // change of accent calls this method directly and refills regardless.
    m_filledData = m_viewData;
    const AppLocalizations l10n = AppLocalizations::of();
    const StatisticsViewData& data = *m_viewData;
    StatisticsCharts::buildTodayOverviewCard(m_page.todayBody, l10n, data.wordStats, data.todayDuration,
                                             m_page.todayModule->accent());
    StatisticsCharts::buildAchievementCard(m_page.achievementBody, l10n, data.totalReview, data.totalDuration,
                                           m_page.achievementModule->accent());
    buildFSRSDistributionSection(data.fsrsStats);
    // Kept for the forecast's touch label, so its dates go on matching the drawn bars when the day
    // changes while the page is open.
    m_forecastMidnight = LocalDay::today().startOfDay();
    StatisticsCharts::buildFuturePlanChart(m_page.forecastChart, data.futurePlan, m_forecastMidnight.date());
    StatisticsCharts::buildRatingTrendChart(m_page.ratingChart, data.dailyRating);
    m_page.heatmapCalendar->setData(data.heatmapCards, data.heatmapDuration);
    fillPanels();
    // A label may be open over a chart that was just refilled; this builds it again from the new
    // data.
    showTouches();
}

void StatisticsScreenState::buildFSRSDistributionSection(const FSRSStats& stats) {
    // The accent is read from the module, which recolor() has already updated when its signal
    // leads here.
    StatisticsCharts::buildStabilityBarChart(m_page.stabilityChart, stats, m_page.stability->accent());
    StatisticsCharts::buildDifficultyBarChart(m_page.difficultyChart, stats, m_page.difficulty->accent());
}

// ---- Touches and the label ----

void StatisticsScreenState::clearAllTooltips() {
    // Resets the fields alone; a caller has to follow with showTouches() to update the charts and
    // the label box.
    m_touchedMasteryIndex = -1;
    m_touchedFocusHour = -1;
    m_focusTooltipText.reset();
    m_touchedForecastIndex = -1;
    m_touchedRatingIndex = -1;
    m_touchedTrendIndex = -1;
    m_touchedStabilityIndex = -1;
    m_touchedDifficultyIndex = -1;
}

// Ties a chart to the member that holds its touched index and to the function that makes its
// label. showTouches() walks these bindings, so a new chart needs no further code there.
void StatisticsScreenState::bindChart(StatChart* chart, TouchedField touched,
                                       std::function<ChartLabel(int)> label) {
    m_charts.append({chart, touched, std::move(label)});
    connect(chart, &StatChart::touched, this, [this, touched](int index) { onChartTouched(touched, index); });
    connect(chart, &StatChart::touchEnded, this, [this] {
        clearAllTooltips();
        showTouches();
    });
    connect(chart, &StatChart::left, this, [this, touched] {
        // Leaving a chart clears the label only if that chart holds the touch; otherwise a late
        // leave event would remove the label of the chart entered next.
        if (this->*touched == -1) return;
        clearAllTooltips();
        showTouches();
    });
}

void StatisticsScreenState::bindCharts() {
    using namespace StatisticsCharts;
    bindChart(m_page.stabilityChart, &StatisticsScreenState::m_touchedStabilityIndex,
              [this](int i) { return barLabel(m_page.stabilityChart, stabilityLabels(), i); });
    bindChart(m_page.difficultyChart, &StatisticsScreenState::m_touchedDifficultyIndex,
              [this](int i) { return barLabel(m_page.difficultyChart, difficultyLabels(), i); });
    // Uses the midnight stored by fillModules() and not the current day, so index i names the same
    // day as the bar drawn for it.
    bindChart(m_page.forecastChart, &StatisticsScreenState::m_touchedForecastIndex, [this](int i) {
        return m_viewData ? forecastLabel(m_viewData->futurePlan, m_forecastMidnight.date(), i) : ChartLabel();
    });
    bindChart(m_page.ratingChart, &StatisticsScreenState::m_touchedRatingIndex,
              [this](int i) { return m_viewData ? ratingLabel(m_viewData->dailyRating, i) : ChartLabel(); });
}

void StatisticsScreenState::onChartTouched(TouchedField touched, int index) {
    if (!m_mounted) return;
    // Negative indices are folded into -1, the value the fields use for no touch, so the
    // comparison below recognises them.
    if (index < 0) index = -1;
    // Moving within the same bar or slice stops here, which keeps the label and the stored focus
    // text as they are.
    if (index == this->*touched) return;
    // At most one label on the page: a new touch clears every other chart's.
    clearAllTooltips();
    this->*touched = index;
    showTouches();
}

// Brings the charts and the label box in line with the touched fields. It is called after each
// touch, arrangement and refill, so it depends on no earlier call.
void StatisticsScreenState::showTouches() {
    ChartLabelBox* box = m_page.labelBox;
    if (!box) return;
    StatChart* owner = nullptr;
    ChartLabel label;
    for (const ChartBinding& binding : std::as_const(m_charts)) {
        if (!binding.chart) continue;
        const int index = this->*binding.touched;
        // Done before the skip below, so the other charts lose their highlight even after an owner
        // has been found.
        binding.chart->setTouchedIndex(index);
        // isVisibleTo() asks whether the chart is shown within the content, whether or not the
        // screen itself is visible; a chart hidden by placeRows() cannot own the label.
        if (owner || index < 0 || !m_viewData || !binding.chart->isVisibleTo(m_page.content)) continue;
        label = binding.label(index);
        // An empty label, as from an index outside the data, does not count as an owner, so the
        // heatmap can still show its own.
        if (!label.isEmpty()) owner = binding.chart;
    }
    HeatmapCalendar* heatmap = m_page.heatmapCalendar;
    if (owner) {
        box->present(label, owner, owner->labelAnchor());
    } else if (heatmap && heatmap->hoveredDate() && heatmap->isVisibleTo(m_page.content)) {
        // The heatmap's day label, while no chart shows one.
        box->present(ChartLabel::plain(heatmap->labelText()), heatmap, heatmap->labelAnchor());
    } else {
        box->dismiss();
    }
}
