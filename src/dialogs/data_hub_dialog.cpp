/*
 * Shows the summary and choices for an export or import of card data and hands the user's decision
 * back to the coroutine that opened it. The build steps lay out one column from the config, and
 * the ticked groups then drive everything else: each toggle updates the buttons and asks the
 * config's builder for a new report, which fills the summary when it arrives. A request counter
 * lets only the newest report through. A confirming button packs ticks, texts and switches into a
 * result and closes through the host, which resumes show(). Apart from that, layout requests of
 * the body are turned into an animated height, and a label class shows text with clickable links,
 * cut to a number of lines.
 */
#include "dialogs/data_hub_dialog.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "l10n/app_localizations.h"
#include "utils/start_task.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/toggle_switch.h"

namespace {

// The title bar, the painted surface and the host's options use this same radius, so change it
// here and the corners stay aligned.
constexpr qreal kRadius = 16;
constexpr int kSummaryIcon = 16;
constexpr int kWarningIcon = 20;

const QString kTypeIcon = QStringLiteral("package");
const QString kCardsIcon = QStringLiteral("layers");
const QString kGroupsIcon = QStringLiteral("folder");
const QString kMediaIcon = QStringLiteral("image");
const QString kLogsIcon = QStringLiteral("history");
const QString kWarningIconName = QStringLiteral("triangle-alert");

// The format is set before the text so that a name or text with tags in it is shown as typed and
// not detected as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void setBold(QWidget* widget) {
    QFont font = widget->font();
    font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

// The pixmap is asked for at the parent's pixel ratio; without a parent it is made for a ratio of
// 1.
QLabel* iconLabel(const QString& name, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setPixmap(AppIcons::pixmap(name, color, size, parent ? parent->devicePixelRatioF() : 1.0));
    return label;
}

// A rounded panel in one colour role, with an optional border.
class RoundedBox : public QWidget {
public:
    // An invalid border colour, such as the {} the summary box passes, means no outline.
    RoundedBox(QColor fill, QColor border, QWidget* parent = nullptr)
        : QWidget(parent), m_fill(std::move(fill)), m_border(std::move(border)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The half pixel inset puts the middle of the 1 px outline on pixel centres; on the bare
        // rectangle half of the line would fall outside the widget and be clipped.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        painter.fillPath(path, m_fill);
        if (m_border.isValid()) {
            painter.setPen(QPen(m_border, 1));
            painter.drawPath(path);
        }
    }

private:
    QColor m_fill;
    QColor m_border;
};

// The group rows: as tall as all rows want, so that the dialog grows to its limit before the
// list scrolls.
class GroupList : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // QScrollArea bounds its own hint to a size derived from the font, which would make the list
    // scroll early, so the full size of the rows is reported instead. The scroll bar's width is
    // added because the list shows the bar at all times.
    QSize sizeHint() const override {
        const QSize rows = widget() ? widget()->sizeHint() : QSize();
        const int frame = 2 * frameWidth();
        return {rows.width() + verticalScrollBar()->sizeHint().width() + frame, rows.height() + frame};
    }
};

// Both colours are the theme's onSurface at a lower opacity, 12% for the fill and 45% for the
// text. They are written as #AARRGGBB, since the plain #RRGGBB form would drop the alpha.
QString disabledButtonStyle() {
    const ColorRoles& roles = AppTheme::current();
    QColor fill = roles.onSurface;
    fill.setAlphaF(0.12f);
    QColor text = roles.onSurface;
    text.setAlphaF(0.45f);
    return QStringLiteral("QPushButton:disabled { background: %1; color: %2; }")
        .arg(fill.name(QColor::HexArgb), text.name(QColor::HexArgb));
}

QPushButton* actionButton(const QString& text, bool filled) {
    QPushButton* button = dialogButton(text, filled);
    // The disabled rule is appended after the base style so that it wins for a disabled button. An
    // outlined button gets none here; buildActions() adds one of its own when the CSV button
    // stands beside the package button.
    button->setStyleSheet(dialogButtonStyle(filled) + (filled ? disabledButtonStyle() : QString()));
    button->setAccessibleName(text);
    return button;
}

const QRegularExpression& urlRegExp() {
    static const QRegularExpression pattern(QStringLiteral("((https?:\\/\\/)|(www\\.))[^\\s]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

}  // namespace

// ---- Read-only text with links ----

DataHubLinkText::DataHubLinkText(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), m_text(text), m_maxLines(std::max(1, maxLines)) {
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    // With external opening on, QLabel would open the link itself and not emit linkActivated, and
    // the handler below would not run.
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setAccessibleName(text);
    // The href holds no address but "#" and the number of a piece, as richTextFor() wrote it. The
    // list is computed again and indexed with that number, which works because the same text gives
    // the same pieces. A number out of range or one of a plain piece is ignored.
    connect(this, &QLabel::linkActivated, this, [this](const QString& href) {
        const QList<Piece> parts = pieces();
        bool ok = false;
        const int index = href.mid(1).toInt(&ok);
        if (!ok || index < 0 || index >= parts.size() || parts[index].address.isEmpty()) return;
        startTask(this, launchURL(parts[index].address));
    });
    relayout();
}

// Splits the text into plain pieces, which have an empty address, and links. Joined in order, the
// pieces give back the whole text unchanged, and richTextFor() depends on that when it compares
// piece lengths with a position in the text.
QList<DataHubLinkText::Piece> DataHubLinkText::pieces() const {
    QList<Piece> out;
    qsizetype at = 0;
    QRegularExpressionMatchIterator it = urlRegExp().globalMatch(m_text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString found = match.captured(0);
        const QString address =
            found.startsWith(QLatin1String("www."), Qt::CaseInsensitive) ? QStringLiteral("https://") + found : found;
        const QUrl url(address, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // A rejected match leaves `at` where it was, so its characters become part of the next
        // plain piece and are not lost.
        if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https")) continue;
        if (match.capturedStart(0) > at) out.append({m_text.mid(at, match.capturedStart(0) - at), {}});
        out.append({found, address});
        at = match.capturedEnd(0);
    }
    if (at < m_text.size()) out.append({m_text.mid(at), {}});
    return out;
}

QStringList DataHubLinkText::linkTargets() const {
    QStringList out;
    for (const Piece& piece : pieces()) {
        if (!piece.address.isEmpty()) out.append(piece.address);
    }
    return out;
}

// Returns how many characters of the text to show at this width and sets `cut` when lines were
// left out. The text is laid out line by line with the label's font until one line more than
// allowed turns up. A width of zero or less means no limit.
int DataHubLinkText::cutAt(int width, bool* cut) const {
    *cut = false;
    if (width <= 0) return int(m_text.size());
    QString laidOut = m_text;
    // QTextLayout breaks a line at the line separator, not at a newline. One character replaces
    // one character, so positions in the layout are also positions in m_text.
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    int lastStart = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (++lines > m_maxLines) {
            *cut = true;
            break;
        }
        lastStart = line.textStart();
    }
    layout.endLayout();
    if (!*cut) return int(m_text.size());
    // The last shown line keeps what fits beside the ellipsis.
    QString rest = m_text.mid(lastStart);
    const qsizetype newline = rest.indexOf(QLatin1Char('\n'));
    if (newline >= 0) rest = rest.left(newline) + QStringLiteral(" …");
    const QString elided = QFontMetrics(font()).elidedText(rest + QStringLiteral(" …"), Qt::ElideRight, width);
    // The ellipsis that ends the elided string is not part of the text, so it is not counted: 9
    // characters with the ellipsis mean 8 kept.
    const qsizetype kept = std::max<qsizetype>(0, elided.size() - 1);
    return int(lastStart + std::min(kept, rest.size()));
}

// Builds the label's markup from the pieces, up to the position cutAt() found, and adds the
// ellipsis itself when something was cut.
QString DataHubLinkText::richTextFor(int width) const {
    bool cut = false;
    const int end = cutAt(width, &cut);
    const QString link = AppTheme::current().primary.name();
    // Rich text would fold runs of spaces into one; pre-wrap keeps them while lines can still
    // wrap.
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    qsizetype at = 0;
    const QList<Piece> parts = pieces();
    for (qsizetype i = 0; i < parts.size() && at < end; ++i) {
        const Piece& piece = parts[i];
        // The piece is shortened before it is escaped, because a cut through an entity such as
        // &amp; would show broken markup. The line breaks are put in last, or their tags would be
        // escaped as well.
        const QString shown = piece.text.left(end - at).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        if (piece.address.isEmpty()) {
            html += shown;
        } else {
            // The shown text goes in with the last arg() call, so a %20 or %1 inside an address is
            // not taken for a placeholder. A link cut short still opens its full address, since
            // the href carries only the piece's number.
            html += QStringLiteral("<a href=\"#%1\" style=\"color: %2; text-decoration: underline;\">%3</a>")
                        .arg(i)
                        .arg(link, shown);
        }
        // The full length is added even if less was shown. With pieces of 4 and 9 characters and
        // an end of 7, the second piece shows 3 characters, `at` becomes 13 and the loop ends.
        at += piece.text.size();
    }
    if (cut) html += QStringLiteral("…");
    html += QStringLiteral("</span>");
    // A right-to-left window starts its texts at the right, as the plain ones beside it do;
    // the text keeps its own direction.
    if (isRightToLeft()) html = QStringLiteral("<div align=\"right\">") + html + QStringLiteral("</div>");
    return html;
}

void DataHubLinkText::relayout() {
    // The width is noted first, so that resizeEvent() does not build the same text again for an
    // unchanged width.
    m_laidOutWidth = width();
    // A width of 10 or less is no use for wrapping; the text is then laid out as if there were
    // ample room, until a resize brings a real width.
    const int w = width() > 10 ? width() : 10000;
    bool cut = false;
    cutAt(w, &cut);
    setText(richTextFor(w));
    // The full text is offered as a tooltip only when part of it is hidden; otherwise an earlier
    // tooltip is cleared.
    setToolTip(cut ? plainToolTip(m_text) : QString());
}

// Caps the label's own height at the allowed lines plus 2 px. With a line spacing of 17 and 2
// lines the cap is 36. sizeHint() applies the same cap, and the two must agree or the layout would
// reserve different heights.
int DataHubLinkText::heightForWidth(int width) const {
    const int line = QFontMetrics(font()).lineSpacing();
    return std::min(QLabel::heightForWidth(width), line * m_maxLines + 2);
}

QSize DataHubLinkText::sizeHint() const {
    const QSize hint = QLabel::sizeHint();
    return {hint.width(), std::min(hint.height(), QFontMetrics(font()).lineSpacing() * m_maxLines + 2)};
}

// A small fixed minimum lets the layout make the column narrower than a long address, which the
// label then wraps or cuts.
QSize DataHubLinkText::minimumSizeHint() const { return {20, QFontMetrics(font()).lineSpacing()}; }

void DataHubLinkText::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (width() != m_laidOutWidth) relayout();
}

// The markup contains the link colour and the alignment, and the cut depends on the font, so a
// change of theme, font or direction makes the built text stale.
void DataHubLinkText::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange ||
        event->type() == QEvent::LayoutDirectionChange)
        relayout();
}

// ---- The dialog ----

DataHubDialog::DataHubDialog(DataHubDialogConfig config, QWidget* parent)
    : QWidget(parent), m_config(std::move(config)), m_groups(m_config.groups) {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    setObjectName(QStringLiteral("dataHubDialog"));
    // The contents live in a body with its own layout, and the dialog itself has none. The body
    // can then ask for a new height while the dialog reports the animated one; resizeEvent() keeps
    // the body as large as the dialog.
    m_body = new QWidget(this);
    auto* outer = new QVBoxLayout(m_body);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const bool exporting = m_config.mode == DataHubMode::exportData;
    auto* title = new DialogTitleBar(exporting ? l10n.dataHubExport() : l10n.dataHubImport(), roles.primaryContainer,
                                     roles.onPrimaryContainer, kRadius, m_body);
    outer->addWidget(title);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(10);
    buildSummary(column);
    buildDescription(column);
    buildGroups(column);
    buildActions(column);
    outer->addLayout(column, 1);

    m_heightAnimation = new QVariantAnimation(this);
    m_heightAnimation->setDuration(kHeightAnimationMs);
    m_heightAnimation->setEasingCurve(QEasingCurve::OutCubic);
    // Each step stores the height that sizeHint() reports and tells the parent layout to ask for
    // it again.
    connect(m_heightAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_shownHeight = value.toInt();
        updateGeometry();
    });
    // The filter leads to followContentHeight(), which uses the animation, so it is installed
    // after that exists.
    m_body->installEventFilter(this);

    showReport();
    updateButtons();
    refreshReport();
}

DataHubDialog::~DataHubDialog() = default;

void DataHubDialog::buildSummary(QVBoxLayout* column) {
    const ColorRoles& roles = AppTheme::current();
    const AppLocalizations l10n = AppLocalizations::of();
    auto* box = new RoundedBox(roles.surfaceContainerHigh, {}, m_body);
    box->setObjectName(QStringLiteral("summaryBox"));
    auto* lines = new QVBoxLayout(box);
    lines->setContentsMargins(12, 10, 12, 10);
    lines->setSpacing(6);
    const QColor iconColor = roles.onSurfaceVariant;
    // Adds a line with an icon and a text that takes the spare width. The row is returned so that
    // a caller can put more at its end, as the card count and the switches do.
    const auto line = [&](const QString& icon, QWidget* text) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(iconLabel(icon, iconColor, kSummaryIcon, box), 0, Qt::AlignVCenter);
        row->addWidget(text, 1);
        lines->addLayout(row);
        return row;
    };

    m_type = plainLabel({}, box);
    m_type->setObjectName(QStringLiteral("type"));
    setBold(m_type);
    QHBoxLayout* first = line(kTypeIcon, m_type);
    // The spinner and the card count share this place: showReport() shows one and hides the other.
    m_progress = new ProgressIndicator(box);
    m_progress->setLook(16, 2, &ColorRoles::primary);
    m_progress->setAccessibleName(QStringLiteral("Loading"));
    first->addWidget(m_progress, 0, Qt::AlignVCenter);
    m_cards = plainLabel({}, box);
    m_cards->setObjectName(QStringLiteral("cards"));
    first->addWidget(iconLabel(kCardsIcon, iconColor, kSummaryIcon, box), 0, Qt::AlignVCenter);
    first->addWidget(m_cards, 0, Qt::AlignVCenter);

    m_groupsText = new AutoTooltipText({}, 1, box);
    m_groupsText->setObjectName(QStringLiteral("groups"));
    line(kGroupsIcon, m_groupsText);

    m_media = plainLabel({}, box);
    m_media->setObjectName(QStringLiteral("media"));
    QHBoxLayout* media = line(kMediaIcon, m_media);
    // Without the option no switch is made and the pointer stays null, which finishWith() reads as
    // media not included. The log switch below works the same way.
    if (m_config.canIncludeMedia) {
        m_mediaSwitch = new ToggleSwitch(box);
        m_mediaSwitch->setObjectName(QStringLiteral("includeMedia"));
        m_mediaSwitch->setAccessibleName(l10n.dataHubMedia(QStringLiteral("")).trimmed());
        m_mediaSwitch->setChecked(m_config.includeMediaAtStart);
        media->addWidget(m_mediaSwitch, 0, Qt::AlignVCenter);
    }

    m_logs = plainLabel({}, box);
    m_logs->setObjectName(QStringLiteral("logs"));
    QHBoxLayout* logs = line(kLogsIcon, m_logs);
    if (m_config.canIncludeLogs) {
        m_logsSwitch = new ToggleSwitch(box);
        m_logsSwitch->setObjectName(QStringLiteral("includeLogs"));
        m_logsSwitch->setAccessibleName(l10n.dataHubCardsrecord(QString()).trimmed());
        m_logsSwitch->setChecked(m_config.includeLogsAtStart);
        logs->addWidget(m_logsSwitch, 0, Qt::AlignVCenter);
    }
    column->addWidget(box);
}

void DataHubDialog::buildDescription(QVBoxLayout* column) {
    // A dialog that offers CSV but no package has no description box. m_fields then stays empty,
    // and finishWith() returns the texts of the config unchanged.
    if (m_config.showCsvButton && !m_config.showPackageButton) return;
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* box = new RoundedBox(roles.surfaceContainerLow, roles.outlineVariant, m_body);
    box->setObjectName(QStringLiteral("descriptionBox"));
    m_descriptionBox = box;
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(12, 10, 12, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    grid->setColumnMinimumWidth(0, kLabelColumn);
    grid->setColumnStretch(1, 1);
    // Beside a text field the heading sits in its middle; beside read-only text, on its first line.
    const Qt::Alignment headingAlignment =
        m_config.mode == DataHubMode::exportData ? Qt::AlignVCenter : Qt::AlignTop;
    const auto heading = [&](const QString& text, int row) {
        QLabel* label = plainLabel(text, box);
        label->setFixedWidth(kLabelColumn);
        AppTheme::setTextColor(label, roles.onSurfaceVariant);
        grid->addWidget(label, row, 0, headingAlignment);
    };
    heading(l10n.dataHubAuthor(), 0);
    auto* author = new AutoTooltipText(m_config.author, 1, box);
    author->setObjectName(QStringLiteral("author"));
    author->setAccessibleName(l10n.dataHubAuthor() + QLatin1Char(' ') + m_config.author);
    grid->addWidget(author, 0, 1);

    const QString labels[] = {l10n.dataHubLanguage(), l10n.dataHubSource(), l10n.dataHubDescription()};
    // The order language, source, description is fixed: finishWith() reads the fields by the
    // positions 0, 1 and 2, and readOnlyText() is indexed the same way.
    const QString texts[] = {m_config.language, m_config.source, m_config.description};
    int row = 1;
    for (int i = 0; i < 3; ++i) {
        if (m_config.mode == DataHubMode::exportData) {
            heading(labels[i], row);
            auto* field = new QLineEdit(texts[i], box);
            field->setAccessibleName(labels[i]);
            m_fields.append(field);
            grid->addWidget(field, row++, 1);
        } else {
            // A slot is added even for an empty text so that indexes keep their meaning. With no
            // language but a source, slot 0 is null, slot 1 holds the source, and the source moves
            // up to grid row 1.
            m_readOnly.append(nullptr);
            if (texts[i].isEmpty()) continue;
            heading(labels[i], row);
            // The description may take 4 lines, the language and the source 2 each.
            auto* text = new DataHubLinkText(texts[i], i == 2 ? 4 : 2, box);
            m_readOnly.back() = text;
            grid->addWidget(text, row++, 1);
        }
    }
    column->addWidget(box);
}

// Fills the middle of the dialog with one of four contents, tested in this order: the notes for a
// snapshot export, the list of groups, plain space for a snapshot import without groups, or a text
// that there are none. In each case something stretches, so the buttons stay at the bottom.
void DataHubDialog::buildGroups(QVBoxLayout* column) {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    if (m_config.mode == DataHubMode::exportData && m_config.exportTarget == DataHubExportTarget::snapshot) {
        QLabel* all = plainLabel(l10n.snapshotIncludesAll(), m_body);
        all->setObjectName(QStringLiteral("snapshotIncludesAll"));
        all->setWordWrap(true);
        column->addWidget(all);
        QLabel* warning = plainLabel(l10n.snapshotImportWarning(), m_body);
        warning->setObjectName(QStringLiteral("snapshotWarning"));
        warning->setWordWrap(true);
        setBold(warning);
        AppTheme::setTextColor(warning, AppTheme::readableText(roles.error, roles.surface));
        column->addWidget(warning);
        column->addStretch(1);
        return;
    }
    if (!m_groups.isEmpty()) {
        m_list = new GroupList(m_body);
        m_list->setObjectName(QStringLiteral("groupList"));
        m_list->setWidgetResizable(true);
        m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_list->setFrameShape(QFrame::NoFrame);
        auto* inner = new QWidget;
        auto* rows = new QVBoxLayout(inner);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        for (int i = 0; i < m_groups.size(); ++i) {
            if (i > 0) {
                auto* divider = new QFrame(inner);
                divider->setFixedHeight(1);
                divider->setAutoFillBackground(true);
                QPalette palette = divider->palette();
                palette.setColor(QPalette::Window, roles.divider());
                divider->setPalette(palette);
                rows->addWidget(divider);
            }
            rows->addWidget(buildRow(i));
        }
        // Takes up the height left over when the list is taller than its rows, which would
        // otherwise be spread apart.
        rows->addStretch(1);
        // The scroll area takes ownership of the widget here; until now it had no parent.
        m_list->setWidget(inner);
        column->addWidget(m_list, 1);
        return;
    }
    if (m_config.mode == DataHubMode::importData && m_config.isSnapshotImport) {
        column->addStretch(1);
        return;
    }
    QLabel* none = plainLabel(l10n.dataHubNoGroups(), m_body);
    none->setObjectName(QStringLiteral("noGroups"));
    none->setAlignment(Qt::AlignCenter);
    AppTheme::setTextColor(none, roles.onSurfaceVariant);
    column->addWidget(none, 1);
}

// Rows have to be built in index order, because each appends its check box to m_rowChecks and
// toggleGroup() looks it up by the group's index.
QWidget* DataHubDialog::buildRow(int index) {
    const DataHubGroupItem& item = m_groups.at(index);
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("groupRow"));
    // eventFilter() recognises a clickable part of a row by this property and reads the group's
    // index from it.
    row->setProperty("row", index);
    row->setCursor(Qt::PointingHandCursor);
    row->installEventFilter(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(4, 4, 8, 4);
    line->setSpacing(8);
    auto* check = new QCheckBox(row);
    check->setChecked(item.selected);
    check->setAccessibleName(item.label);
    // clicked comes only from the user. The setChecked() in toggleGroup() does not emit it, so the
    // handler cannot call itself; with toggled it would.
    connect(check, &QCheckBox::clicked, this, [this, index] { toggleGroup(index); });
    m_rowChecks.append(check);
    line->addWidget(check, 0, Qt::AlignVCenter);
    auto* label = new AutoTooltipText(item.label, 1, row);
    label->setObjectName(QStringLiteral("label"));
    // The label carries the index and the filter too, so a click that lands on the text toggles
    // the row by itself.
    label->setProperty("row", index);
    label->installEventFilter(this);
    line->addWidget(label, 1, Qt::AlignVCenter);
    if (item.cards > 0) {
        // Fixed English, as in every language.
        QLabel* cards = plainLabel(QString::number(item.cards) + QStringLiteral(" cards"), row);
        cards->setObjectName(QStringLiteral("count"));
        AppTheme::setTextColor(cards, AppTheme::current().onSurfaceVariant);
        line->addWidget(cards, 0, Qt::AlignVCenter);
    }
    return row;
}

void DataHubDialog::buildActions(QVBoxLayout* column) {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    if (m_config.mode == DataHubMode::importData) {
        if (needsSnapshotAck()) {
            QColor fill = roles.error;
            fill.setAlphaF(0.08f);
            // The faint red is blended with the surface, and the same blend is passed below when
            // the text colour is chosen, so that colour fits the background it stands on.
            auto* box = new RoundedBox(AppTheme::over(fill, roles.surface), roles.error, m_body);
            box->setObjectName(QStringLiteral("warningBox"));
            m_warningBox = box;
            auto* lines = new QVBoxLayout(box);
            lines->setContentsMargins(12, 10, 12, 10);
            lines->setSpacing(6);
            auto* head = new QHBoxLayout;
            head->setSpacing(8);
            const QColor red = AppTheme::readableText(roles.error, AppTheme::over(fill, roles.surface));
            head->addWidget(iconLabel(kWarningIconName, red, kWarningIcon, box), 0, Qt::AlignVCenter);
            QLabel* title = plainLabel(l10n.importWillReplaceData(), box);
            title->setObjectName(QStringLiteral("warningTitle"));
            setBold(title);
            AppTheme::setTextColor(title, red);
            head->addWidget(title, 1);
            lines->addLayout(head);
            auto* ackRow = new QHBoxLayout;
            ackRow->setSpacing(8);
            m_ack = new QCheckBox(box);
            m_ack->setObjectName(QStringLiteral("acknowledge"));
            m_ack->setAccessibleName(l10n.importWillOverwriteDesc());
            // toggled is needed here, not clicked: a click on the sentence calls toggle(), which
            // emits only toggled.
            connect(m_ack, &QCheckBox::toggled, this, [this](bool on) {
                m_snapshotAck = on;
                updateButtons();
            });
            ackRow->addWidget(m_ack, 0, Qt::AlignTop);
            // A check box does not wrap its own text, so the long sentence stands in a label
            // beside it, and eventFilter() passes clicks on it to the box.
            QLabel* text = plainLabel(l10n.importWillOverwriteDesc(), box);
            text->setWordWrap(true);
            text->setBuddy(m_ack);
            text->setObjectName(QStringLiteral("acknowledgeText"));
            text->installEventFilter(this);
            ackRow->addWidget(text, 1);
            lines->addLayout(ackRow);
            column->addWidget(box);
        }
        m_importButton = actionButton(needsSnapshotAck() ? l10n.dataHubImportSnapshot() : l10n.dataHubConfirmImport(), true);
        m_importButton->setObjectName(QStringLiteral("importButton"));
        connect(m_importButton, &QPushButton::clicked, this, [this] { onImportConfirm(); });
        column->addWidget(m_importButton);
        return;
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    if (m_config.showCsvButton) {
        // The CSV button is filled only when it is alone. Beside the package button it is
        // outlined, with a border and disabled colours added below.
        m_csvButton = actionButton(l10n.dataHubExportCsv(), !m_config.showPackageButton);
        m_csvButton->setObjectName(QStringLiteral("csvButton"));
        if (m_config.showPackageButton) {
            m_csvButton->setStyleSheet(m_csvButton->styleSheet() +
                                       QStringLiteral("QPushButton { border: 1px solid palette(link); }"
                                                      "QPushButton:disabled { color: %1; border-color: %1; }")
                                           .arg(roles.outline.name()));
        }
        connect(m_csvButton, &QPushButton::clicked, this, [this] { onExportCsv(); });
        row->addWidget(m_csvButton, 1);
    }
    if (m_config.showPackageButton) {
        const bool snapshot = m_config.exportTarget == DataHubExportTarget::snapshot;
        m_packageButton = actionButton(snapshot ? l10n.dataHubExportSnapshot() : l10n.dataHubExportPackage(), true);
        m_packageButton->setObjectName(QStringLiteral("packageButton"));
        connect(m_packageButton, &QPushButton::clicked, this, [this] { onExportZipOrQbs(); });
        row->addWidget(m_packageButton, 1);
    }
    if (m_csvButton || m_packageButton) column->addLayout(row);
}

QLineEdit* DataHubDialog::field(int index) const { return index >= 0 && index < m_fields.size() ? m_fields[index] : nullptr; }

DataHubLinkText* DataHubDialog::readOnlyText(int index) const {
    return index >= 0 && index < m_readOnly.size() ? m_readOnly[index] : nullptr;
}

// Returns the names, in list order, and not the labels shown in the rows.
QStringList DataHubDialog::selectedGroupIds() const {
    QStringList out;
    for (const DataHubGroupItem& item : m_groups) {
        if (item.selected) out.append(item.name);
    }
    return out;
}

bool DataHubDialog::needsSnapshotAck() const { return m_config.mode == DataHubMode::importData && m_config.isSnapshotImport; }

// A list with nothing ticked blocks the import, while an empty list does not, so a snapshot
// without groups needs only the acknowledgement.
bool DataHubDialog::canConfirmImport() const {
    if (!m_groups.isEmpty() && selectedGroupIds().isEmpty()) return false;
    return !needsSnapshotAck() || m_snapshotAck;
}

// Names at most three groups after the count: none gives "0", two give "2 (A, B)" and five give "5
// (A, B, C...)".
QString DataHubDialog::groupsText(const QStringList& names) {
    const qsizetype n = names.size();
    if (n == 0) return QStringLiteral("0");
    if (n <= 3) return QStringLiteral("%1 (%2)").arg(n).arg(names.join(QStringLiteral(", ")));
    return QStringLiteral("%1 (%2...)").arg(n).arg(names.mid(0, 3).join(QStringLiteral(", ")));
}

// The type of a snapshot export is known from the config. Otherwise it comes from the report, with
// "DATA" standing in until there is one or after a failure.
QString DataHubDialog::typeText() const {
    if (m_config.mode == DataHubMode::exportData && m_config.exportTarget == DataHubExportTarget::snapshot) {
        return AppLocalizations::of().dataHubSnapshot();
    }
    return m_report ? dataPackageTypeName(m_report->packageType).toUpper() : QStringLiteral("DATA");
}

void DataHubDialog::refreshReport() {
    // Each call takes a new number, and an answer counts only while its number is still the
    // latest. If request 1 ends after a toggle has started request 2, it is dropped and the
    // spinner stays until 2 ends.
    const quint64 request = ++m_requests;
    m_loading = true;
    showReport();
    if (!m_config.reportBuilder) {
        m_loading = false;
        showReport();
        return;
    }
    // The builder and the names are parameters and not captures: parameters are copied into the
    // coroutine's frame, while captures would be gone with this temporary lambda at the first
    // suspension.
    QCoro::Task<std::optional<DataPackageReport>> task = [](DataHubDialogConfig::ReportBuilder builder,
                                                            QStringList names) -> QCoro::Task<std::optional<DataPackageReport>> {
        co_return co_await builder(std::move(names));
    }(m_config.reportBuilder, selectedGroupIds());
    startTask(
        this, std::move(task),
        [this, request](std::optional<DataPackageReport> report) {
            if (request != m_requests) return;
            m_report = std::move(report);
            m_loading = false;
            showReport();
        },
        [this, request](const QString& error) {
            // A failure is logged even if it is outdated, but only the latest one clears the
            // report, and the summary then falls back to zeros.
            qWarning("[DataHubDialog] the report failed: %s", qUtf8Printable(error));
            if (request != m_requests) return;
            m_report.reset();
            m_loading = false;
            showReport();
        });
}

// Both the check box and a click on the row end up here. m_groups is the state that counts; the
// check box is set from it afterwards, and the buttons and the report then read the new ticks.
void DataHubDialog::toggleGroup(int index) {
    if (index < 0 || index >= m_groups.size()) return;
    m_groups[index].selected = !m_groups[index].selected;
    m_rowChecks[index]->setChecked(m_groups[index].selected);
    updateButtons();
    refreshReport();
}

// Writes the summary from the report and the current ticks. It also runs while a new report is
// loading, so the previous one may still be in place, and reportChanged is emitted then as well as
// at the end.
void DataHubDialog::showReport() {
    const AppLocalizations l10n = AppLocalizations::of();
    const QStringList ticked = selectedGroupIds();
    m_type->setText(l10n.dataHubType(typeText()));
    m_progress->setVisible(m_loading);
    m_cards->setVisible(!m_loading);
    m_cards->setText(l10n.dataHubCardsCount(QString::number(m_report ? m_report->cards : 0)));
    QStringList names = m_report ? m_report->groups : QStringList();
    // A report from before the last toggle can still list a group that is no longer ticked, so
    // such names are removed. With nothing ticked the report's list is shown as it is.
    if (!ticked.isEmpty()) names.removeIf([&ticked](const QString& name) { return !ticked.contains(name); });
    m_groupsText->setText(l10n.dataHubGroupsCount(groupsText(names)));
    const qint64 mediaCount = m_report ? m_report->mediaCount : 0;
    // A count of at least 1 can only come from a report, so m_report is set where its bytes are
    // read.
    m_media->setText(l10n.dataHubMedia(mediaCount < 1 ? QStringLiteral("0")
                                                      : QStringLiteral("%1 (%2)").arg(mediaCount).arg(
                                                            ImportExportService::formatBytes(m_report->mediaBytes))));
    qint64 logs = 0;
    if (m_report) {
        if (ticked.isEmpty()) {
            logs = m_report->logCount;
        } else {
            // With ticks, the records of the ticked groups are added up: 10 for A and 5 for B show
            // 15. With none, the report's total is used.
            for (const QString& name : ticked) logs += m_report->groupLogCounts.value(name);
        }
    }
    m_logs->setText(l10n.dataHubCardsrecord(QString::number(logs)));
    emit reportChanged();
}

void DataHubDialog::updateButtons() {
    const bool anyTicked = !selectedGroupIds().isEmpty();
    if (m_importButton) m_importButton->setEnabled(canConfirmImport());
    // CSV and package exports need at least one ticked group. A snapshot takes everything, so its
    // button is enabled without ticks, and CSV is disabled for it.
    if (m_csvButton) m_csvButton->setEnabled(m_config.exportTarget != DataHubExportTarget::snapshot && anyTicked);
    if (m_packageButton) {
        m_packageButton->setEnabled(m_config.exportTarget == DataHubExportTarget::snapshot || anyTicked);
    }
}

void DataHubDialog::finishWith(DataHubAction action) {
    DataHubDialogResult result;
    result.action = action;
    result.selectedGroups = selectedGroupIds();
    // The texts come from the fields only if all three were built; an import or a dialog without
    // the description box returns the config's values.
    if (m_config.mode == DataHubMode::exportData && m_fields.size() == 3) {
        result.language = m_fields[0]->text();
        result.source = m_fields[1]->text();
        result.description = m_fields[2]->text();
    } else {
        result.language = m_config.language;
        result.source = m_config.source;
        result.description = m_config.description;
    }
    // A CSV result keeps the default values of both flags, whatever the switches show. For the
    // other actions a switch that was not built counts as off.
    if (action != DataHubAction::exportCsv) {
        result.includeMedia = m_mediaSwitch && m_mediaSwitch->isChecked();
        result.includeLogs = m_logsSwitch && m_logsSwitch->isChecked();
    }
    DialogHost::close(this, QVariant::fromValue(result));
}

void DataHubDialog::onImportConfirm() {
    if (canConfirmImport()) finishWith(DataHubAction::importConfirm);
}

void DataHubDialog::onExportCsv() {
    // The button's state, kept by updateButtons(), decides here too, so calling the method
    // directly cannot get past a missing tick.
    if (m_csvButton && m_csvButton->isEnabled()) finishWith(DataHubAction::exportCsv);
}

void DataHubDialog::onExportZipOrQbs() {
    if (!m_packageButton || !m_packageButton->isEnabled()) return;
    finishWith(m_config.exportTarget == DataHubExportTarget::snapshot ? DataHubAction::exportQbs : DataHubAction::exportZip);
}

int DataHubDialog::wantedHeight() const {
    // Before the dialog has a width, its maximum width is used. Wrapped texts make the height
    // depend on the width, so the layout is asked for the height at that width when it supports
    // this.
    const int w = width() > 0 ? width() : int(kMaxWidth);
    QLayout* layout = m_body->layout();
    return layout->hasHeightForWidth() ? layout->totalHeightForWidth(w) : layout->totalSizeHint().height();
}

void DataHubDialog::followContentHeight() {
    const int target = wantedHeight();
    // Nothing has been shown yet or the dialog is hidden, so the height jumps to its target
    // without an animation.
    if (m_shownHeight < 0 || !isVisible()) {
        m_heightAnimation->stop();
        m_shownHeight = target;
        updateGeometry();
        return;
    }
    const bool running = m_heightAnimation->state() == QAbstractAnimation::Running;
    // During a run the target is compared with the animation's end, since the shown height is only
    // on its way. Growing from 400 to 460, a request at 430 that still wants 460 changes nothing;
    // one that wants 500 starts a new run from 430. Without this check repeated layout requests
    // would keep restarting the animation.
    if (running ? m_heightAnimation->endValue().toInt() == target : m_shownHeight == target) return;
    m_heightAnimation->stop();
    m_heightAnimation->setStartValue(m_shownHeight);
    m_heightAnimation->setEndValue(target);
    m_heightAnimation->start();
}

QSize DataHubDialog::sizeHint() const {
    // A negative shown height means that nothing has been measured yet, so the layout is asked
    // directly.
    return {int(kMaxWidth), m_shownHeight >= 0 ? m_shownHeight : wantedHeight()};
}

// Far below what the contents want, so that the host can limit the height; the group list then
// scrolls.
QSize DataHubDialog::minimumSizeHint() const { return {160, 120}; }

void DataHubDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    painter.fillPath(path, AppTheme::current().surface);
}

void DataHubDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_body->setGeometry(rect());
}

// Watches the body, the rows with their labels, and the acknowledgement text. Layout requests of
// the body are noticed but still passed on, because its layout needs them.
bool DataHubDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_body && event->type() == QEvent::LayoutRequest) {
        followContentHeight();
    } else if (event->type() == QEvent::MouseButtonPress && watched->property("row").isValid()) {
        // Taken here so that the release comes back to the same row.
        return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // A release outside the pressed widget does nothing, so a click can be abandoned by
        // dragging away.
        if (mouse->button() == Qt::LeftButton && widget && widget->rect().contains(mouse->position().toPoint())) {
            if (watched->property("row").isValid()) {
                const int index = watched->property("row").toInt();
                toggleGroup(index);
                // The event ends here. Passed on from a label, it could reach the row beneath and
                // toggle the group a second time.
                return true;
            }
            if (watched->objectName() == u"acknowledgeText" && m_ack) {
                m_ack->toggle();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Opens the dialog and waits for it to close. An empty result means there was no host, or the
// dialog closed without one of its actions, so callers can treat it as cancelled.
QCoro::Task<std::optional<DataHubDialogResult>> DataHubDialog::show(QWidget* context, DataHubDialogConfig config) {
    DialogHost* host = DialogHost::forWidget(context);
    if (!host) co_return std::nullopt;
    DialogOptions options;
    options.radius = kRadius;
    const qreal windowHeight = host->window()->height();
    // The height limit is a share of the window's height but no more than kMaxHeight, and it is
    // taken once, when the dialog opens.
    options.fixedMaxSize = QSizeF(kMaxWidth, std::min(kHeightShare * windowHeight, kMaxHeight));
    const std::optional<QVariant> chosen = co_await host->show(new DataHubDialog(std::move(config)), options);
    // The host returns a plain QVariant, so its type is checked before the value is taken out.
    if (!chosen || !chosen->canConvert<DataHubDialogResult>()) co_return std::nullopt;
    co_return chosen->value<DataHubDialogResult>();
}
