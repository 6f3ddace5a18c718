#pragma once

#include <QColor>
#include <QDate>
#include <QFont>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <array>

#include "services/ranking_service.h"

class DialogTitleBar;
class QLabel;
class QPainter;
class QScrollArea;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QVBoxLayout;
class QVariantAnimation;

// One ranking metric as the dialog shows it: its key and its colour.
struct RankingSortOption {
    QString key;
    QColor color;
};

namespace ranking_view {

// "newcards" orange, "recall" green, "reviews" blue, "duration" purple.
const QList<RankingSortOption>& sortOptions();
QColor metricColor(const QString& key);
// The catalogue label of a metric key; any other key as it is.
QString sortLabel(const QString& key);
// The sort header and every row share it so that the columns line up: the left part takes 2
// shares of the width, the right part 7, split evenly between the cells.
QWidget* buildRowLayout(QWidget* left, const QList<QWidget*>& cells);
// The font and colour of a number cell.
QFont dataFont(bool selected);
// The colour of a column's numbers on a row filled with `fill`.
QColor dataColor(const QColor& metric, bool selected, const QColor& fill);
// The avatar of a row: the user's picture once the avatar loader has it, else the tinted
// circle with the nickname's letter.
void paintRankingAvatar(QPainter& painter, const QRectF& circle, const RankingItem& item, const QColor& metric);

}  // namespace ranking_view

// One row of a ranking list: the rank (a medal for 1 to 3), the avatar, and the four numbers.
class RankingTile : public QWidget {
    Q_OBJECT
public:
    RankingTile(int rank, RankingItem item, QString sortMetric, QWidget* parent = nullptr);

    static constexpr int kAvatarRadius = 20;
    static const QColor kGold, kSilver, kBronze;

    // 0 for 0 and less; "2d5h", "3h20m", "5m7s", "45s"; smaller units dropped, not rounded.
    static QString compactDuration(qint64 seconds);
    // The first character of the trimmed nickname in upper case; "?" when blank.
    static QString initialFor(const QString& nickname);

    int rank() const { return m_rank; }
    const RankingItem& item() const { return m_item; }
    QString sortMetric() const { return m_sortMetric; }
    // The medal colour of ranks 1 to 3; invalid beyond.
    QColor medalColor() const;
    // The row's background: the medal tint over the list's surface for the first three.
    QColor rowFill() const;
    int elevation() const { return m_rank <= 3 ? 1 : 0; }
    QWidget* avatar() const { return m_avatar; }
    QLabel* rankLabel() const { return m_rankLabel; }
    QLabel* nicknameLabel() const { return m_nickname; }
    // The number cells in the order newcards, recall, reviews, duration.
    const QList<QLabel*>& cells() const { return m_cells; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_rank;
    RankingItem m_item;
    QString m_sortMetric;
    QWidget* m_avatar = nullptr;
    QLabel* m_rankLabel = nullptr;
    QLabel* m_nickname = nullptr;
    QList<QLabel*> m_cells;
};

// The ranking dialog's content: day, month and year tabs over the same sort header, each
// with the list of its period for the selected metric, fetched once per period and date.
class RankingDialogContent : public QWidget {
    Q_OBJECT
public:
    enum Tab { day = 0, month = 1, year = 2 };

    explicit RankingDialogContent(QWidget* parent = nullptr);

    // Today's local calendar date: the latest date of the history picker, and the date the
    // lists open on when the service has published no day list of the last few days (else
    // they open on the newest of those).
    static QDate defaultRankingDate();
    // How many days before today the opening looks for the newest day list: the lists of a
    // day are published the next day at 12:00 UTC, in a zone far east of UTC a local day later.
    static constexpr int kLatestDaySearch = 3;
    // The local clock time of 12:00 UTC today, "HH:mm".
    static QString formatUtc12ToLocal();
    // The earliest date of the history picker.
    static QDate firstHistoryDate();

    QDate selectedDate() const { return m_selectedDate; }
    QString sortMetric() const { return m_sortMetric; }
    QString periodKey(int tab) const;
    bool isLoading(int tab) const { return m_loading.at(tab); }
    // The container loaded for the tab's period key, or none.
    const RankingContainer* cached(int tab, const QString& key) const;
    int currentTab() const;

    DialogTitleBar* titleBar() const { return m_titleBar; }
    QLabel* updateLabel() const { return m_updateLabel; }
    QTabBar* tabBar() const { return m_tabBar; }
    QToolButton* settingsButton() const { return m_settingsButton; }
    QToolButton* historyButton() const { return m_historyButton; }
    QWidget* sortLabel(const QString& key) const;
    // What the tab's page shows now.
    QWidget* progress(int tab) const;
    QWidget* emptyView(int tab) const;
    QList<RankingTile*> tiles(int tab) const;
    // The text of the tab's empty view: no data, or why none could be fetched.
    QString emptyText(int tab) const;
    QWidget* disabledView() const { return m_disabledView; }
    bool showsDisabledView() const;

    void setSortMetric(const QString& key);
    // Shows the lists of another date: every cache is emptied and the current tab loads.
    void pickDate(const QDate& date);

signals:
    // Something shown changed (a fetch started or ended, a metric, a date, the settings).
    void refreshed();

private:
    struct TabPage {
        QWidget* page = nullptr;
        QWidget* progress = nullptr;
        QWidget* empty = nullptr;
        QLabel* emptyText = nullptr;
        QScrollArea* scroll = nullptr;
        QWidget* listBox = nullptr;
        QVBoxLayout* list = nullptr;
        // What the list shows now, to rebuild only on change.
        QString shownKey, shownMetric;
        bool built = false;
    };

    QWidget* buildSortHeader();
    QWidget* buildDisabledView();
    void buildTabPage(int tab);
    void loadTab(int tab);
    void fetch(int tab);
    // Opens on the newest published day list (see defaultRankingDate).
    void findLatestDay();
    void refresh();
    void refreshPage(int tab);
    void showSettings();
    void pickHistoryDate();
    void onTabChanged(int index);

    DialogTitleBar* m_titleBar = nullptr;
    QLabel* m_updateLabel = nullptr;
    QTabBar* m_tabBar = nullptr;
    QToolButton* m_settingsButton = nullptr;
    QToolButton* m_historyButton = nullptr;
    QHash<QString, QWidget*> m_sortLabels;
    QStackedWidget* m_body = nullptr;
    QStackedWidget* m_pages = nullptr;
    QWidget* m_disabledView = nullptr;
    std::array<TabPage, 3> m_tabPages;

    QDate m_selectedDate;
    std::array<QHash<QString, RankingFetch>, 3> m_caches;
    // Counts the dates picked: a search for the newest day that a pick overtook is dropped.
    quint64 m_datePicks = 0;
    QString m_sortMetric = QStringLiteral("newcards");
    std::array<bool, 3> m_loading{false, false, false};
    // The latest fetch of each tab: only it clears the tab's loading flag.
    std::array<quint64, 3> m_latestFetch{0, 0, 0};
    quint64 m_fetches = 0;
};

// Opens the ranking dialog on the window of `context`; does not wait for it to close.
void showRankingDialog(QWidget* context);
