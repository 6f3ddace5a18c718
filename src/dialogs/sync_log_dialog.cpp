/*
 * Shows the sync log held in memory as a filterable list, with a status header above it and
 * buttons to sync, export, clear and delete below. When CloudLogger's notifier reports a change,
 * the dialog copies the entries into LogEntryListModel, the model keeps those that match the
 * filter, and the delegate wraps and paints them. One set of filter numbers links the chips, their
 * button-group ids, their labels and the model, so these must stay in step. Texts and theme
 * colours are set in one pass, run at construction and again on a language or palette change.
 */
#include "dialogs/sync_log_dialog.h"

#include <algorithm>

#include <QKeyEvent>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>

#include "l10n/count_text.h"
#include "l10n/localization_scope.h"
#include "storage/database_service.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/file_bytes.h"
#include "utils/off_main_thread.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/color_alpha.h"
#include "widgets/file_dialogs.h"
#include "widgets/flow_layout.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"

namespace {

// Serves both as the entry label and as the chip label, and bypasses the translations, so it reads
// the same in every language.
const QString kMcp = QStringLiteral("MCP");
// The 600 shade of the blue swatch: the background of every button of the bar.
const QColor kActionBlue(0x1E, 0x88, 0xE5);
constexpr int kHeaderIcon = 14;
// The tile sizes feed both the measuring and the painting code of the delegate, so a change here
// moves the two together.
constexpr int kDot = 8;
constexpr int kTilePadding = 8;
constexpr int kTileGap = 3;

QFont smallFont(const QFont& base) {
    QFont font = base;
    // Scales the point size: 10 pt becomes 8.5 pt. The base font must be sized in points, because
    // pointSizeF() returns -1 for a font sized in pixels.
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

QString backupDateText(std::optional<qint64> ms) {
    if (!ms) return QStringLiteral("-");
    // The day is taken after the conversion to local time: a backup made at 23:30 UTC shows the
    // next day's date in a zone two hours ahead.
    return QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
}

}  // namespace

// ---- Tables and formatters ----

int logTypeToFilter(LogType type) {
    // These numbers must match the cases of logFilterLabel(), or a chip would list entries of
    // another type than it names. The switch has no default, so a compiler can warn when a new
    // LogType is not handled.
    switch (type) {
        case LogType::error: return 1;
        case LogType::sync: return 2;
        case LogType::media: return 3;
        case LogType::backup: return 4;
        case LogType::mcp: return 5;
    }
    return SyncLogFilter::all;
}

QString logTypeLabel(LogType type, const AppLocalizations& l10n) {
    switch (type) {
        case LogType::sync: return l10n.syncLogTypeSync();
        case LogType::media: return l10n.syncLogTypeMedia();
        case LogType::backup: return l10n.syncLogTypeBackup();
        case LogType::error: return l10n.syncLogTypeError();
        case LogType::mcp: return kMcp;
    }
    return {};
}

QColor logTypeColor(LogType type) {
    switch (type) {
        case LogType::sync: return QColor(0x64, 0xB5, 0xF6);
        case LogType::media: return QColor(0xBA, 0x68, 0xC8);
        case LogType::backup: return QColor(0x81, 0xC7, 0x84);
        case LogType::error: return QColor(0xE5, 0x73, 0x73);
        case LogType::mcp: return QColor(0xFF, 0xD5, 0x4F);
    }
    return {};
}

QString logFilterLabel(int filter, const AppLocalizations& l10n) {
    // Takes a filter number and not a LogType, because the chip for all entries has no type of its
    // own; that chip lands in the default branch.
    switch (filter) {
        case 1: return l10n.syncLogError();
        case 2: return l10n.syncLogSync();
        case 3: return l10n.syncLogMedia();
        case 4: return l10n.syncLogBackup();
        case 5: return kMcp;
        default: return l10n.syncLogAll();
    }
}

QString formatRelativeTime(const std::optional<QDateTime>& time, const AppLocalizations& l10n, const QDateTime& now) {
    if (!time || !time->isValid()) return QStringLiteral("-");
    // A time later than now gives negative seconds and reads as just now. 59 s is still just now,
    // 60 s is 1 minute, 3599 s is 59 minutes, and from 3600 s on a clock time is shown.
    const qint64 seconds = time->secsTo(now);
    if (seconds < 60) return l10n.relativeJustNow();
    const qint64 minutes = seconds / 60;
    if (minutes < 60) return l10n.relativeMinutesAgo(minutes);
    const QDateTime local = time->toLocalTime();
    // Both tests are needed. At 00:30 an entry from 22:30 is two hours old but belongs to the day
    // before, so it gets its date. An entry from the 5th of last month has the same day number as
    // the 5th of this month, and only the 24-hour limit keeps it from looking like today's.
    if (minutes / 60 < 24 && local.date().day() == now.toLocalTime().date().day()) {
        return local.toString(QStringLiteral("HH:mm"));
    }
    return local.toString(QStringLiteral("MM-dd HH:mm"));
}

QString formatRelativeTime(const std::optional<QDateTime>& time, const AppLocalizations& l10n) {
    return formatRelativeTime(time, l10n, QDateTime::fromMSecsSinceEpoch(Clock::nowMs()));
}

QCoro::Task<void> exportSyncLog(CloudLogger& logger, AppLocalizations l10n) {
    const QList<LogEntry> entries = logger.entriesNotifier().value();
    if (entries.isEmpty()) {
        showSnackBar(l10n.syncLogExportEmpty());
        co_return;
    }
    QStringList lines;
    lines.reserve(entries.size());
    for (const LogEntry& entry : entries) lines.append(entry.toLogLine());
    // The text is complete before the file dialog opens, so entries logged while the user picks a
    // path are not in the file.
    const QByteArray bytes = lines.join(QLatin1Char('\n')).toUtf8();
    const std::optional<QString> path = co_await FileDialogs::instance().saveFile(
        l10n.syncLogButtonExport(), SyncLogDialog::kExportFileName, {FileFilter{QStringLiteral("Text"), {QStringLiteral("txt")}}});
    // No path or an empty one ends the export quietly, with nothing written.
    if (!path || path->isEmpty()) co_return;
    // Not reported to the user: the write either replaced the file whole or left it as it was.
    const std::optional<QString> failure = co_await offMainThread([target = *path, bytes]() -> std::optional<QString> {
        // This runs off the main thread on its own copies of the path and the bytes. A standard
        // exception is turned into text here, so the waiting coroutine gets a plain value to test
        // and does the logging itself.
        try {
            writeFileAtomically(target, bytes);
            return std::nullopt;
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    });
    if (failure) qWarning().noquote() << QStringLiteral("[SyncLog] Export failed: ") + *failure;
}

// ---- Model ----

LogEntryListModel::LogEntryListModel(QObject* parent) : QAbstractListModel(parent) {}

void LogEntryListModel::setEntries(const QList<LogEntry>& entries) {
    // The full list is kept beside the filtered one, so setFilter() can widen the selection again
    // without going back to the logger.
    m_all = entries;
    reload();
}

void LogEntryListModel::setFilter(int filter) {
    // An unknown number or the filter already in use causes no reset, so views on the model keep
    // their current item.
    if (filter < 0 || filter >= SyncLogFilter::count || filter == m_filter) return;
    m_filter = filter;
    reload();
}

void LogEntryListModel::reload() {
    // A full reset makes views drop their current item and invalidates every
    // QPersistentModelIndex, which the long press in SyncLogDialog::eventFilter() counts on. From
    // here on a row number is a position in m_shown, not in m_all.
    beginResetModel();
    m_shown.clear();
    for (const LogEntry& entry : m_all) {
        if (m_filter == SyncLogFilter::all || logTypeToFilter(entry.type()) == m_filter) m_shown.append(entry);
    }
    endResetModel();
}

// The list is flat: a valid parent is an entry, and entries have no children.
int LogEntryListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_shown.size()); }

QVariant LogEntryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_shown.size()) return {};
    const LogEntry& entry = m_shown.at(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            // The delegate paints from the entry itself; this text is for whoever asks the model,
            // such as a screen reader.
            return entry.toLogLine();
        case Qt::ToolTipRole:
            return plainToolTip(entry.toLogLine());
        default:
            return {};
    }
}

// ---- Tile ----

LogEntryTileDelegate::LogEntryTileDelegate(QListView* view) : QStyledItemDelegate(view), m_view(view) {}

int LogEntryTileDelegate::textWidth() const {
    // Takes off the padding on both sides, the dot and the 10 px between dot and text: a viewport
    // of 536 px leaves 536 - 16 - 8 - 10 = 502. The floor of 40 keeps a very narrow view from
    // passing a zero or negative width to the line layout.
    return qMax(40, m_view->viewport()->width() - 2 * kTilePadding - kDot - 10);
}

QStringList LogEntryTileDelegate::wrappedLines(const QString& text, const QFont& font, int width, int maxLines) {
    QStringList lines;
    // Line breaks in a message are shown as blanks: a tile keeps its few lines for the text.
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font);
    layout.beginLayout();
    const QFontMetrics metrics(font);
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // The last permitted line takes all the remaining text and elides it at once. With
        // maxLines 3, a message that wraps to five lines gives its first two as laid out, then a
        // third that starts where the layout's third line does and ends in an ellipsis. Shorter
        // text leaves the loop through the invalid line above.
        if (lines.size() == maxLines - 1) {
            const QString rest = flat.mid(line.textStart());
            lines.append(metrics.elidedText(rest, Qt::ElideRight, width));
            break;
        }
        // A wrapped line still carries the blank at which it was broken; trimming drops it.
        lines.append(flat.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

QSize LogEntryTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const LogEntryListModel*>(index.model());
    if (!model) return QStyledItemDelegate::sizeHint(option, index);
    const LogEntry& entry = model->entry(index.row());
    const QFont small = smallFont(option.font);
    const int width = textWidth();
    // The sum follows the vertical steps of paint() and must change with them. With a small font
    // 14 px high and a normal one 17 px high, a two-line message with a one-line error needs 16 +
    // 14 + 3 + 34 + 3 + 14 = 84 px.
    int height = 2 * kTilePadding + QFontMetrics(small).height();
    height += kTileGap + int(wrappedLines(entry.message(), option.font, width, 3).size()) * QFontMetrics(option.font).height();
    if (entry.error()) {
        height += kTileGap + int(wrappedLines(*entry.error(), small, width, 2).size()) * QFontMetrics(small).height();
    }
    return {width, height};
}

void LogEntryTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const LogEntryListModel*>(index.model());
    if (!model) return;
    const LogEntry& entry = model->entry(index.row());
    const ColorRoles& roles = AppTheme::current();
    const AppLocalizations l10n = AppLocalizations::of();
    // The view hands the same painter to one tile after another, so the pen, brush, font and
    // render hint set here must be undone by restore().
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect box = option.rect;
    if (option.state & QStyle::State_MouseOver) painter->fillRect(box, roles.hover);
    const QFont small = smallFont(option.font);
    const QFontMetrics smallMetrics(small);
    const QFontMetrics metrics(option.font);
    const int left = box.left() + kTilePadding + kDot + 10;
    const int width = textWidth();
    int y = box.top() + kTilePadding;

    painter->setPen(Qt::NoPen);
    painter->setBrush(logTypeColor(entry.type()));
    // Centres the dot on the first text line: with small text 14 px high it starts (14 - 8) / 2 =
    // 3 px below y.
    painter->drawEllipse(QRectF(box.left() + kTilePadding, y + (smallMetrics.height() - kDot) / 2.0, kDot, kDot));

    painter->setFont(small);
    painter->setPen(roles.onSurfaceVariant);
    painter->drawText(QRect(left, y, width, smallMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      logTypeLabel(entry.type(), l10n) + QStringLiteral("  ") + formatTimestamp(entry.timestamp()));
    y += smallMetrics.height() + kTileGap;

    painter->setFont(option.font);
    painter->setPen(roles.onSurface);
    // Font, width and line limit must be the same as in sizeHint(); more lines here than were
    // measured there would run into the next tile.
    for (const QString& line : wrappedLines(entry.message(), option.font, width, 3)) {
        painter->drawText(QRect(left, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += metrics.height();
    }
    if (entry.error()) {
        y += kTileGap;
        painter->setFont(small);
        painter->setPen(roles.error);
        for (const QString& line : wrappedLines(*entry.error(), small, width, 2)) {
            painter->drawText(QRect(left, y, width, smallMetrics.height()),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
            y += smallMetrics.height();
        }
    }
    painter->setPen(roles.divider());
    // Drawn on the tile's last pixel row, inside the bottom padding, so the separator needs no
    // height of its own in sizeHint().
    painter->drawLine(box.left() + kTilePadding, box.bottom(), box.right() - kTilePadding, box.bottom());
    painter->restore();
}

// ---- Bar buttons ----

LogActionButton::LogActionButton(const QString& iconName, QWidget* parent)
    : QPushButton(parent), m_iconName(iconName), m_spinner(new ProgressIndicator(this)) {
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    setMinimumHeight(34);
    m_spinner->setLook(16, 2, &ColorRoles::onPrimary);
    m_spinner->hide();
}

void LogActionButton::setLabel(const QString& label) {
    setText(label);
    setAccessibleName(label);
    updateGeometry();
}

QSize LogActionButton::sizeHint() const {
    // Label plus a 16 px icon, a 6 px gap and 28 px of side space. A 60 px label asks for 110 px,
    // of which paintEvent() allows the label 110 - 38 = 72, so at this width nothing is elided.
    return {QFontMetrics(font()).horizontalAdvance(text()) + 16 + 6 + 28, 34};
}

// The minimum equals the preferred size, which asks layouts not to squeeze the label.
QSize LogActionButton::minimumSizeHint() const { return sizeHint(); }

void LogActionButton::setBusy(bool busy) {
    if (busy == m_busy) return;
    m_busy = busy;
    // A busy button ignores clicks but keeps its place in the focus chain.
    setAttribute(Qt::WA_TransparentForMouseEvents, busy);
    setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    m_spinner->setVisible(busy);
    // Places the spinner for its first appearance; paintEvent() centres it again, because the
    // button can be resized while it is busy.
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
    update();
}

void LogActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = kActionBlue;
    if (!m_busy && underMouse()) fill = fill.lighter(112);
    if (!isEnabled()) fill = withAlpha(fill, 0.5);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(shape, fill);
    if (hasFocus()) AppTheme::paintFocusRing(painter, shape, fill);
    if (m_busy) {
        m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
        // The spinner is a child widget and draws itself on top of the fill, so the icon and label
        // are left out to keep them from showing beneath it.
        return;
    }
    const QColor white(Qt::white);
    const QFontMetrics metrics(font());
    const int iconSize = 16;
    const int room = width() - iconSize - 6 - 16;
    const QString shown = metrics.horizontalAdvance(text()) <= room ? text() : metrics.elidedText(text(), Qt::ElideRight, room);
    const int textWidth = metrics.horizontalAdvance(shown);
    // Icon, gap and label are centred as one block: in a 150 px button a 60 px label gives x =
    // (150 - 16 - 6 - 60) / 2 = 34, and the label starts at 34 + 22 = 56.
    const int x = (width() - iconSize - 6 - textWidth) / 2;
    painter.drawPixmap(x, (height() - iconSize) / 2, AppIcons::pixmap(m_iconName, white, iconSize, devicePixelRatioF()));
    painter.setPen(white);
    painter.drawText(QRect(x + iconSize + 6, 0, textWidth + 4, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     shown);
}

// ---- The dialog ----

SyncLogDialog::SyncLogDialog(QWidget* parent) : QWidget(parent), m_model(new LogEntryListModel(this)) {
    setObjectName(QStringLiteral("syncLogDialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    m_syncIcon = new QLabel;
    m_lastSync = new QLabel;
    m_lastSync->setObjectName(QStringLiteral("syncLogLastSync"));
    m_lastSync->setTextFormat(Qt::PlainText);
    m_backupIcon = new QLabel;
    m_lastBackup = new QLabel;
    m_lastBackup->setObjectName(QStringLiteral("syncLogLastBackup"));
    m_lastBackup->setTextFormat(Qt::PlainText);
    m_entries = new QLabel;
    m_entries->setObjectName(QStringLiteral("syncLogEntries"));
    m_entries->setTextFormat(Qt::PlainText);
    m_errorBadge = new QLabel;
    m_errorBadge->setObjectName(QStringLiteral("syncLogErrorBadge"));
    m_errorBadge->setTextFormat(Qt::PlainText);
    header->addWidget(m_syncIcon);
    header->addWidget(m_lastSync);
    header->addSpacing(10);
    header->addWidget(m_backupIcon);
    header->addWidget(m_lastBackup);
    header->addStretch(1);
    header->addWidget(m_entries);
    header->addWidget(m_errorBadge);
    column->addLayout(header);

    const auto divider = [column] {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setFixedHeight(1);
        line->setObjectName(QStringLiteral("syncLogDivider"));
        column->addWidget(line);
    };
    divider();

    auto* chips = new QWidget;
    auto* flow = new FlowLayout(chips, 6, 6);
    flow->setContentsMargins(0, 0, 0, 0);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (int i = 0; i < SyncLogFilter::count; ++i) {
        auto* chip = new QPushButton;
        chip->setObjectName(QStringLiteral("syncLogChip%1").arg(i));
        chip->setCheckable(true);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setChecked(i == SyncLogFilter::all);
        // The loop index is at once the filter number, the group id and the position in m_chips,
        // so idClicked can feed selectFilter() directly.
        group->addButton(chip, i);
        flow->addWidget(chip);
        m_chips[i] = chip;
    }
    connect(group, &QButtonGroup::idClicked, this, &SyncLogDialog::selectFilter);
    column->addWidget(chips);
    divider();

    m_list = new QListView;
    m_list->setObjectName(QStringLiteral("syncLogList"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new LogEntryTileDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    // Tile heights depend on the view's width through the wrapped text, so the items must be laid
    // out again whenever the view is resized.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setMouseTracking(true);
    m_list->viewport()->setAutoFillBackground(false);
    // Two filters are needed: mouse events go to the viewport, key presses to the list itself.
    // eventFilter() tells them apart by the watched object.
    m_list->viewport()->installEventFilter(this);
    m_list->installEventFilter(this);
    m_empty = new QLabel;
    m_empty->setObjectName(QStringLiteral("syncLogEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setTextFormat(Qt::PlainText);
    auto* listBox = new QWidget;
    auto* stack = new QVBoxLayout(listBox);
    stack->setContentsMargins(0, 0, 0, 0);
    // The list and the empty-log label share this box with equal stretch; refreshEntries() shows
    // one and hides the other, so the visible one fills it.
    stack->addWidget(m_list, 1);
    stack->addWidget(m_empty, 1);
    column->addWidget(listBox, 1);

    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("syncLogBar"));
    auto* buttons = new QHBoxLayout(bar);
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->setSpacing(6);
    m_sync = new LogActionButton(QStringLiteral("refresh-cw"));
    m_export = new LogActionButton(QStringLiteral("save"));
    m_clear = new LogActionButton(QStringLiteral("rotate-ccw"));
    m_delete = new LogActionButton(QStringLiteral("trash-2"));
    buttons->addWidget(m_sync);
    buttons->addStretch(1);
    buttons->addWidget(m_export);
    buttons->addWidget(m_clear);
    buttons->addWidget(m_delete);
    column->addWidget(bar);

    connect(m_sync, &QPushButton::clicked, this, [this] {
        // A manual request runs even with auto-sync off; the engine logs what happens.
        startTask(this, SyncService::instance().requestSync(SyncReason::manual), nullptr, [](const QString&) {});
        refreshHeader();
    });
    connect(m_export, &QPushButton::clicked, this,
            [this] { startTask(this, exportSyncLog(CloudLogger::instance(), AppLocalizations::of())); });
    connect(m_clear, &QPushButton::clicked, this, &SyncLogDialog::clearEntries);
    connect(m_delete, &QPushButton::clicked, this, [this] { startTask(this, deleteEntries()); });

    // Header and list are refreshed together, so the counts above always belong to the same log
    // contents as the rows below.
    connect(&CloudLogger::instance().entriesNotifier(), &LogEntriesNotifier::changed, this, [this] {
        refreshHeader();
        refreshEntries();
    });
    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &SyncLogDialog::refreshTexts);
    // "just now" must not stay on screen for an hour.
    Timers::periodic(kClockRefreshMs, this, [this] { refreshHeader(); });

    // Both calls need all the widgets above to exist. refreshTexts() also styles the chips and
    // fills the header; refreshEntries() then loads the entries already in the logger, since the
    // signal reports only later changes.
    refreshTexts();
    refreshEntries();
}

QSize SyncLogDialog::sizeHint() const { return {560, 620}; }

// The chips wrap, but the dialog asks for its full height whatever its width: the list
// takes what the window allows.
bool SyncLogDialog::hasHeightForWidth() const { return false; }

void SyncLogDialog::selectFilter(int filter) {
    if (filter < 0 || filter >= SyncLogFilter::count) return;
    // After a click the chip is already checked, but after a call from code it is not.
    // setChecked() does not emit idClicked, so this does not call the method again.
    m_chips[filter]->setChecked(true);
    m_model->setFilter(filter);
    // Must come after setFilter(), because the styling asks the model which filter is active.
    styleChips();
    // The new filter may match nothing, or match again after an empty one, so the choice between
    // the list and the empty label has to be made anew.
    refreshEntries();
}

void SyncLogDialog::refreshTexts() {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    const qreal dpr = devicePixelRatioF();
    // The icon colour is fixed when the pixmap is made, which is why a palette change has to run
    // this method as well as a language change.
    m_syncIcon->setPixmap(AppIcons::pixmap(QStringLiteral("refresh-cw"), roles.onSurfaceVariant, kHeaderIcon, dpr));
    m_backupIcon->setPixmap(AppIcons::pixmap(QStringLiteral("database-backup"), roles.onSurfaceVariant, kHeaderIcon, dpr));
    m_syncIcon->setAccessibleName(l10n.syncedTime());
    m_backupIcon->setAccessibleName(l10n.syncLogBackup());
    for (int i = 0; i < SyncLogFilter::count; ++i) {
        m_chips[i]->setText(logFilterLabel(i, l10n));
        m_chips[i]->setAccessibleName(logFilterLabel(i, l10n));
    }
    m_sync->setLabel(l10n.syncLogButtonSync());
    m_export->setLabel(l10n.syncLogButtonExport());
    m_clear->setLabel(l10n.syncLogButtonClear());
    m_delete->setLabel(l10n.syncLogButtonDelete());
    m_empty->setText(l10n.syncLogEmpty());
    AppTheme::setTextColor(m_empty, withAlpha(roles.onSurfaceVariant, 0.7));
    m_list->setAccessibleName(l10n.syncLogTitle());
    // The dividers have no fields of their own; they are found by the object name the constructor
    // gave them, so the two names must stay equal.
    for (auto* line : findChildren<QFrame*>(QStringLiteral("syncLogDivider"))) {
        line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(roles.divider().name(QColor::HexArgb)));
    }
    findChild<QFrame*>(QStringLiteral("syncLogBar"))
        ->setStyleSheet(QStringLiteral("#syncLogBar { border-top: 1px solid %1; }").arg(roles.divider().name(QColor::HexArgb)));
    styleChips();
    refreshHeader();
}

void SyncLogDialog::styleChips() {
    const ColorRoles& roles = AppTheme::current();
    for (int i = 0; i < SyncLogFilter::count; ++i) {
        const bool selected = i == m_model->filter();
        // The fill is translucent, so it has to be written as #AARRGGBB; name() without HexArgb
        // would drop the alpha and paint a solid chip.
        const QColor fill = selected ? withAlpha(roles.primary, 0.15) : QColor(Qt::transparent);
        const QColor border = selected ? withAlpha(roles.primary, 0.6) : roles.outlineVariant;
        const QColor text = selected ? roles.primary : roles.onSurfaceVariant;
        m_chips[i]->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 12px;"
                                                 " padding: 3px 10px; color: %3; font-weight: %4; outline: none; }"
                                                 " QPushButton:hover { background: %5; }"
                                                 " QPushButton:focus { border: 2px solid %6; }")
                                      .arg(fill.name(QColor::HexArgb), border.name(QColor::HexArgb),
                                           text.name(QColor::HexArgb), selected ? QStringLiteral("600") : QStringLiteral("normal"),
                                           (selected ? fill : roles.hover).name(QColor::HexArgb),
                                           roles.primary.name(QColor::HexArgb)));
    }
}

void SyncLogDialog::refreshHeader() {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    const std::optional<qint64> lastSync = SyncService::instance().lastSyncTime();
    // The stored time is in milliseconds since the epoch. No sync so far is passed on as nullopt,
    // which formatRelativeTime() shows as a dash.
    m_lastSync->setText(formatRelativeTime(
        lastSync ? std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(*lastSync)) : std::nullopt, l10n));
    m_lastBackup->setText(backupDateText(DatabaseService::lastBackupDate()));
    const QList<LogEntry>& entries = CloudLogger::instance().entriesNotifier().value();
    // Counts over the whole log and not over the model, so the badge and the total stay the same
    // whichever chip is selected.
    const qint64 errors = std::count_if(entries.begin(), entries.end(),
                                        [](const LogEntry& entry) { return entry.type() == LogType::error; });
    m_entries->setText(countText(l10n, L10nKey::syncLogEntries, entries.size()));
    AppTheme::setTextColor(m_entries, roles.onSurfaceVariant);
    AppTheme::setTextColor(m_lastSync, roles.onSurfaceVariant);
    AppTheme::setTextColor(m_lastBackup, roles.onSurfaceVariant);
    m_errorBadge->setVisible(errors > 0);
    m_errorBadge->setText(l10n.syncLogErrorCount(errors));
    m_errorBadge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; padding: 1px 6px; }")
                                    .arg(roles.error.name(), roles.onError.name()));
}

void SyncLogDialog::refreshEntries() {
    // A reader stays where they were while new entries arrive below.
    const int scroll = m_list->verticalScrollBar()->value();
    m_model->setEntries(CloudLogger::instance().entriesNotifier().value());
    // rowCount() counts the filtered rows, so the empty label also appears when the log has
    // entries but none of the chosen type.
    const bool empty = m_model->rowCount() == 0;
    m_list->setVisible(!empty);
    m_empty->setVisible(empty);
    m_list->verticalScrollBar()->setValue(scroll);
}

void SyncLogDialog::copyEntry(int row) {
    // The row is a position in the filtered list. The test turns a row outside the present list
    // into a no-op, without a message.
    if (row < 0 || row >= m_model->rowCount()) return;
    QGuiApplication::clipboard()->setText(m_model->entry(row).toLogLine());
    showSnackBar(AppLocalizations::of().syncLogEntryCopied());
}

void SyncLogDialog::cancelLongPress() {
    // Deleting the timer stops a pending copy. The pointer is cleared so that a second cancel,
    // such as a release followed by a leave, does nothing.
    if (m_longPressTimer) delete m_longPressTimer;
    m_longPressTimer = nullptr;
}

bool SyncLogDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_list->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonPress: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                // Any press, also one with another button, first ends a wait that is still
                // running, so at most one timer is pending.
                cancelLongPress();
                const QModelIndex index = m_list->indexAt(mouse->position().toPoint());
                if (mouse->button() == Qt::LeftButton && index.isValid()) {
                    // A plain row number could point at another entry if the log changed during
                    // the press. The model's reset invalidates this index instead, and the long
                    // press then copies nothing.
                    const QPersistentModelIndex held(index);
                    m_longPressTimer = Timers::singleShot(kLongPressMs, this, [this, held] {
                        // Cleared first, so that the release that follows finds no timer to
                        // delete.
                        m_longPressTimer = nullptr;
                        if (held.isValid()) copyEntry(held.row());
                    });
                }
                break;
            }
            case QEvent::MouseButtonRelease:
            case QEvent::Leave:
                cancelLongPress();
                break;
            case QEvent::MouseMove:
                if (m_longPressTimer) {
                    auto* mouse = static_cast<QMouseEvent*>(event);
                    // Only a move onto empty space cancels. Moving to another tile keeps the wait
                    // running, and the entry copied is the one that was pressed.
                    if (!m_list->indexAt(mouse->position().toPoint()).isValid()) cancelLongPress();
                }
                break;
            default:
                break;
        }
    } else if (watched == m_list && event->type() == QEvent::KeyPress) {
        // The keyboard's way to copy the entry under the cursor.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy) && m_list->currentIndex().isValid()) {
            copyEntry(m_list->currentIndex().row());
            // Stops the event here; otherwise the list view's own handling of the copy key would
            // write to the clipboard too.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SyncLogDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The test on m_sync holds back a palette change that arrives before the button bar is built,
    // when refreshTexts() would reach for widgets that don't exist yet.
    if (event->type() == QEvent::PaletteChange && m_sync) refreshTexts();
}

void SyncLogDialog::clearEntries() {
    m_clearing = true;
    m_clear->setBusy(true);
    // The log file keeps its lines: they come back the next time the program loads it.
    CloudLogger::instance().clearMemory();
    m_clearing = false;
    m_clear->setBusy(false);
}

QCoro::Task<void> SyncLogDialog::deleteEntries() {
    // A busy button is closed to the mouse only, and the keyboard can still press it while it has
    // focus. This flag refuses a second run until the first has finished.
    if (m_deleting) co_return;
    // The dialog can be closed and destroyed while the deletion is awaited, so a guarded pointer
    // is taken before the wait.
    QPointer<SyncLogDialog> self(this);
    m_deleting = true;
    m_delete->setBusy(true);
    co_await CloudLogger::instance().clearLogs();
    // After the wait no member may be touched before this test; when the dialog is gone, there is
    // no button left to reset either.
    if (!self) co_return;
    m_deleting = false;
    m_delete->setBusy(false);
}

void showSyncLogDialog(QWidget* context) {
    // The builder makes a new dialog and reads the title each time it is called, so the frame gets
    // the language in force at that moment.
    showCenteredDialog(context, [](QWidget* dialogContext, const DialogRebuild&) -> QWidget* {
        return buildDialogFrame(new SyncLogDialog, dialogContext, AppLocalizations::of().syncLogTitle());
    });
}
