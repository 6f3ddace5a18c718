/*
 * Lets the user type a card as one text and divides it by lines into a front and a back. Every
 * edit reaches onEditorChanged(), which copies the text to m_mainController; syncControllers()
 * then bounds m_splitIndex and writes both sides to the owner's controllers. A click in the gutter
 * changes the split by way of setSplitLineIndex(), and handleIndicatorChange() keeps the numbers
 * and the glowing line on the visible rows. Media and group actions are coroutines that check
 * after each wait that the editor still exists before they touch it.
 */
#include "widgets/fast_paste_editor.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QShortcut>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <utility>

#include "l10n/app_localizations.h"
#include "l10n/group_localization.h"
#include "l10n/localization_scope.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "utils/card_text_limit.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"
#include "utils/start_task.h"
#include "widgets/accessible_names.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"
#include "widgets/dialog_host.h"
#include "widgets/file_dialogs.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/paste_control.h"
#include "widgets/popup_menu.h"
#include "widgets/rounded_button.h"
#include "widgets/text_prompt_dialog.h"

namespace {

// The stored name, used when no group was saved last and when the group list is empty.
// localizedGroupName() turns it into the text on screen.
const QString kDefaultGroup = QStringLiteral("Default");
// The audio picker's filter name, which also names the audio button.
const QString kAudioFilter = QStringLiteral("Audio");
constexpr int kAreaRadius = 12;
constexpr int kTextPixelSize = 18;
constexpr int kTextMargin = 8;

// Tertiary, or secondary where a theme has none.
QColor tertiaryOf(const ColorRoles& roles) { return roles.tertiary.isValid() ? roles.tertiary : roles.secondary; }

// The file's bytes; throws FileSystemError when it cannot be read. Runs off the UI thread.
QByteArray readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot read ") + path);
    QByteArray bytes = file.readAll();
    // readAll() reports no failure itself and may return only part of the file, so the error state
    // is checked before the bytes count as complete.
    if (file.error() != QFileDevice::NoError) throw FileSystemError(QStringLiteral("Cannot read ") + path);
    return bytes;
}

// The rounded frame of the text area.
class EditorFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppTheme::current().outline, 1));
        painter.setBrush(Qt::NoBrush);
        // Half a pixel of inset puts the centre of the 1-wide pen on pixel centres, so the outline
        // stays sharp and inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kAreaRadius, kAreaRadius);
    }
};

// The part after the last "." in lower case; the whole name when it holds no ".".
QString lowerExtension(const QString& fileName) {
    // "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz" and "README" gives "readme". The extension
    // lists hold lower-case entries, so the result can be looked up in them directly.
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return (dot < 0 ? fileName : fileName.mid(dot + 1)).toLower();
}

// Inserts `text` at `cursor` (over its selection) as one undo step of its own. Qt would merge
// a step made of one insertion with the characters typed right after it, so that one Ctrl+Z
// took back both; a second, empty change keeps the step apart.
void insertAsOneStep(QTextCursor& cursor, const QString& text) {
    cursor.beginEditBlock();
    cursor.insertText(text);
    cursor.setBlockFormat(cursor.blockFormat());
    cursor.endEditBlock();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Text area, gutter and split line

FastPasteTextArea::FastPasteTextArea(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    // The margin keeps a strip free left of the viewport. The gutter is a child of the text area
    // rather than of the viewport and fills that strip, so it does not scroll with the text.
    setViewportMargins(kGutterWidth, 0, 0, 0);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(kTextMargin);
    QFont textFont = font();
    textFont.setPixelSize(kTextPixelSize);
    setFont(textFont);
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    m_gutter = new SplitLineIndicator(this);
    m_glow = new SplitLineGlow(this);
    // updateRequest comes with scrolling and with repaints as small as a blinking cursor, so
    // linesChanged is frequent. Its receivers therefore compare with their last state before they
    // do any work.
    connect(this, &QPlainTextEdit::updateRequest, this, &FastPasteTextArea::linesChanged);
}

// Walks from the first visible block down to the viewport's lower edge, with tops in viewport
// coordinates. A wrapped line is a single block, so its height covers all its rows and it counts
// as one line. Blocks entirely above the edge are left out.
QList<VisibleLine> FastPasteTextArea::visibleLines() const {
    QList<VisibleLine> out;
    // An empty document still has one block. Returning nothing leaves the gutter without a number,
    // and handleIndicatorChange() then does not move the split line.
    if (document()->isEmpty()) return out;
    QTextBlock block = firstVisibleBlock();
    qreal top = blockBoundingGeometry(block).translated(contentOffset()).top();
    const qreal bottom = viewport()->height();
    while (block.isValid() && top <= bottom) {
        const qreal height = blockBoundingRect(block).height();
        if (block.isVisible() && top + height > 0) out.append({block.blockNumber(), top, height});
        top += height;
        block = block.next();
    }
    return out;
}

qreal FastPasteTextArea::firstRowBaseline(int index) const {
    const QTextBlock block = document()->findBlockByNumber(index);
    const qreal top = blockBoundingGeometry(block).translated(contentOffset()).top();
    const QTextLayout* layout = block.layout();
    // A block without laid-out rows has no line to ask, so the font's ascent below the block's top
    // stands in for the baseline.
    if (!layout || layout->lineCount() == 0) return top + fontMetrics().ascent();
    const QTextLine line = layout->lineAt(0);
    return top + line.y() + line.ascent();
}

void FastPasteTextArea::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    const QRect area = contentsRect();
    m_gutter->setGeometry(area.left(), area.top(), kGutterWidth, area.height());
    emit linesChanged();
}

// Tab keys are caught here because QWidget::event() deals with focus movement before
// keyPressEvent() would see them.
bool FastPasteTextArea::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool control = key->modifiers() & Qt::ControlModifier;
        // Tab types a tab; Ctrl+Tab goes on and Shift+Tab (with or without Ctrl) goes back.
        if ((key->key() == Qt::Key_Tab && control) || key->key() == Qt::Key_Backtab) {
            // The qualified call goes round QPlainTextEdit's own version, which refuses to move
            // the focus while Tab types a tab. QWidget's version passes the request up the
            // parents, where FastPasteEditor::focusNextPrevChild() picks the target.
            QWidget::focusNextPrevChild(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void FastPasteTextArea::keyPressEvent(QKeyEvent* event) {
    // An image on the clipboard takes precedence even when text lies beside it. The editor answers
    // the signal by having the paste control insert the image; any other content is pasted by the
    // base class.
    if (event->matches(QKeySequence::Paste) && !isReadOnly()) {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (data && data->hasImage()) {
            emit imagePasteRequested();
            event->accept();
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

SplitLineIndicator::SplitLineIndicator(FastPasteTextArea* area) : QWidget(area), m_area(area) {
    setCursor(Qt::PointingHandCursor);
}

void SplitLineIndicator::setSplitIndex(int splitIndex) {
    if (splitIndex == m_splitIndex) return;
    m_splitIndex = splitIndex;
    update();
}

// Keeps the lines that painting and hit testing use. Equal lists cause no repaint, which matters
// because this runs on every linesChanged.
void SplitLineIndicator::refresh() {
    QList<VisibleLine> lines = m_area->visibleLines();
    if (lines == m_lines) return;
    m_lines = std::move(lines);
    update();
}

QColor SplitLineIndicator::columnColor(const ColorRoles& roles) {
    const QColor fill = roles.surfaceContainerHighest.isValid() ? roles.surfaceContainerHighest : roles.surface;
    return AppTheme::over(scaledAlpha(fill, 0.5), roles.surface);
}

// `index` counts from 0, while `splitIndex` is the number of front lines and so also the index of
// the first back line. With a split of 2, indexes 0 and 1 are primary, index 2 is tertiary and 3
// onwards are grey.
QColor SplitLineIndicator::numberColor(const ColorRoles& roles, int index, int splitIndex) {
    const QColor column = columnColor(roles);
    QColor color = roles.primary;
    if (index == splitIndex) color = tertiaryOf(roles);
    // The later lines' muted grey, in the shade that still reads on the column.
    if (index > splitIndex) color = AppTheme::over(scaledAlpha(roles.onSurfaceVariant, 0.5), column);
    return AppTheme::readableText(color, column);
}

void SplitLineIndicator::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The column's left corners follow the frame's rounding.
    const qreal r = kAreaRadius - 1;
    const QRectF box = rect();
    QPainterPath path;
    path.moveTo(box.right(), box.top());
    path.lineTo(box.left() + r, box.top());
    // Both arcs run anticlockwise: this one from the top of its circle to the left side, the lower
    // one from the left side to the bottom. Keep their order, or the outline crosses itself.
    path.arcTo(QRectF(box.left(), box.top(), 2 * r, 2 * r), 90, 90);
    path.lineTo(box.left(), box.bottom() - r);
    path.arcTo(QRectF(box.left(), box.bottom() - 2 * r, 2 * r, 2 * r), 180, 90);
    path.lineTo(box.right(), box.bottom());
    path.closeSubpath();
    painter.fillPath(path, columnColor(roles));
    // The 1-wide separator at the right edge is drawn without smoothing so that it fills exactly
    // one pixel column.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRect(width() - 1, 0, 1, height()), roles.outlineVariant);

    QFont numberFont = font();
    numberFont.setPixelSize(15);
    for (const VisibleLine& line : m_lines) {
        QFont lineFont = numberFont;
        lineFont.setWeight(line.index <= m_splitIndex ? QFont::Bold : QFont::Medium);
        painter.setFont(lineFont);
        painter.setPen(numberColor(roles, line.index, m_splitIndex));
        const QString number = QString::number(line.index + 1);
        // Numbers end 12 pixels before the right edge. The width is measured with the line's own
        // weight, since bold digits can be wider than medium ones.
        const qreal x = width() - 12 - QFontMetricsF(lineFont).horizontalAdvance(number);
        painter.drawText(QPointF(x, m_area->firstRowBaseline(line.index)), number);
    }
}

// Accepting the press makes the gutter the receiver of the matching release. An ignored press
// would go on to the text area behind it.
void SplitLineIndicator::mousePressEvent(QMouseEvent* event) { event->accept(); }

void SplitLineIndicator::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    refresh();
    const qreal y = event->position().y();
    for (const VisibleLine& line : m_lines) {
        if (line.top <= y && y < line.top + line.height) {
            emit splitChanged(line.index);
            return;
        }
    }
}

SplitLineGlow::SplitLineGlow(QWidget* parent) : QWidget(parent) {
    // The glow lies over the text, so mouse events have to pass through it to what is below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

// `y` is the lower edge of a line in the text area's coordinates. The widget starts kGlowReach
// above the bar, and paintEvent() draws the bar that far down again, so for y = 100 the bar covers
// 101 to 103 whatever the reach is. Raising it keeps it above the gutter and the viewport.
void SplitLineGlow::placeAt(qreal y) {
    QWidget* area = parentWidget();
    setGeometry(0, qRound(y) + 1 - kGlowReach, area->width(), 2 + 2 * kGlowReach);
    show();
    raise();
}

void SplitLineGlow::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    const QColor tertiary = tertiaryOf(roles);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bar(0, kGlowReach, width(), 2);
    // Two soft shadows: bands that fade out above and below the bar.
    const struct {
        QColor color;
        qreal reach;
    } shadows[] = {{scaledAlpha(tertiary, 0.28), 8}, {scaledAlpha(roles.primary, 0.5), 5}};
    // Each band is centred on the bar and fades to nothing at its reach, the wider tertiary one
    // first and the narrower primary one over it. A reach beyond kGlowReach + 1 would be cut off
    // at the widget's edge.
    const qreal middle = bar.center().y();
    for (const auto& shadow : shadows) {
        QLinearGradient fade(0, middle - shadow.reach, 0, middle + shadow.reach);
        fade.setColorAt(0, scaledAlpha(shadow.color, 0));
        fade.setColorAt(0.5, scaledAlpha(shadow.color, 0.6));
        fade.setColorAt(1, scaledAlpha(shadow.color, 0));
        painter.fillRect(QRectF(0, middle - shadow.reach, width(), 2 * shadow.reach), fade);
    }
    QLinearGradient gradient(bar.topLeft(), bar.topRight());
    gradient.setColorAt(0, scaledAlpha(roles.primary, 0));
    gradient.setColorAt(0.28, scaledAlpha(tertiary, 0.72));
    gradient.setColorAt(0.5, scaledAlpha(roles.primary, 0.88));
    gradient.setColorAt(0.72, scaledAlpha(tertiary, 0.72));
    gradient.setColorAt(1, scaledAlpha(roles.primary, 0));
    painter.fillRect(bar, gradient);
}

// ---------------------------------------------------------------------------------------
// The editor

const QStringList FastPasteEditor::kImageExtensions{QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                                    QStringLiteral("png"), QStringLiteral("gif"),
                                                    QStringLiteral("webp"), QStringLiteral("bmp")};
const QStringList FastPasteEditor::kAudioExtensions{QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("ogg"),
                                                    QStringLiteral("m4a"), QStringLiteral("aac"), QStringLiteral("flac"),
                                                    QStringLiteral("wma")};

// A group given by the owner wins, then the last saved one, then the default. The view must exist
// before the signals are connected, and the signals before the initial text goes in, because that
// text reaches m_mainController only through textChanged.
FastPasteEditor::FastPasteEditor(Fields fields, QWidget* parent) : QWidget(parent), m_fields(std::move(fields)) {
    m_selectedGroup = m_fields.selectedGroup ? *m_fields.selectedGroup
                                            : DatabaseService::getLastSavedGroup().value_or(kDefaultGroup);
    buildView();
    connect(m_textArea, &QPlainTextEdit::textChanged, this, &FastPasteEditor::onEditorChanged);
    connect(m_textArea, &FastPasteTextArea::linesChanged, this, &FastPasteEditor::handleIndicatorChange);
    connect(m_textArea->gutter(), &SplitLineIndicator::splitChanged, this, &FastPasteEditor::setSplitLineIndex);
    connect(&DatabaseService::groupsNotifier(), &ValueNotifier::changed, this, &FastPasteEditor::updateSubmitLabel);
    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &FastPasteEditor::retranslate);
    retranslate();
    applyInitialContentIfNeeded();
}

FastPasteEditor::~FastPasteEditor() {
    // The text area outlives this part of the editor while the children are destroyed; its
    // signals must not reach a half-destroyed editor.
    if (m_textArea) m_textArea->disconnect(this);
}

void FastPasteEditor::buildView() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addSpacing(2);

    m_toolbar = new QWidget;
    m_toolbar->setObjectName(QStringLiteral("editorToolbar"));
    auto* toolbar = new QHBoxLayout(m_toolbar);
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(6);
    // Status messages never cover the buttons the user is about to press.
    FloatingSnackBarService::instance().keepClearOf(m_toolbar);
    const RoundedButton::Colors mediaColors{&ColorRoles::tertiaryContainer, &ColorRoles::onTertiaryContainer,
                                            &ColorRoles::primaryContainer, &ColorRoles::onPrimaryContainer};
    m_mediaButton = new RoundedButton(QStringLiteral("image-plus"), 20, mediaColors, {});
    m_mediaButton->setObjectName(QStringLiteral("mediaButton"));
    m_mediaButton->setFixedSize(40, 40);
    connect(m_mediaButton, &QAbstractButton::clicked, this, [this] { openMediaMenu(); });
    toolbar->addWidget(m_mediaButton);
    m_audioButton = new RoundedButton(QStringLiteral("music"), 20, mediaColors, {});
    m_audioButton->setObjectName(QStringLiteral("audioButton"));
    m_audioButton->setFixedSize(40, 40);
    connect(m_audioButton, &QAbstractButton::clicked, this, [this] { startTask(this, pickLocalAudio()); });
    toolbar->addWidget(m_audioButton);
    m_pasteSlot = new QHBoxLayout;
    m_pasteSlot->setContentsMargins(0, 0, 0, 0);
    m_pasteSlot->setSpacing(0);
    m_pasteControl = new PasteControl(this);
    m_pasteSlot->addWidget(m_pasteControl);
    toolbar->addLayout(m_pasteSlot);

    m_submitRow = new QWidget;
    m_submitRow->setObjectName(QStringLiteral("submitRow"));
    auto* submitRow = new QHBoxLayout(m_submitRow);
    submitRow->setContentsMargins(0, 0, 0, 0);
    submitRow->setSpacing(0);
    // The save and group buttons look like one control: there is no spacing between them, and each
    // rounds only its outer corners.
    m_submitButton = new RoundedButton(
        QStringLiteral("save"), 18,
        {&ColorRoles::primary, &ColorRoles::onPrimary, &ColorRoles::primary, &ColorRoles::onSurface},
        {.topLeft = 10, .topRight = 0, .bottomRight = 0, .bottomLeft = 10});
    m_submitButton->setObjectName(QStringLiteral("submitButton"));
    m_submitButton->setFixedHeight(kToolbarHeight);
    m_submitButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_submitButton, &QAbstractButton::clicked, this, &FastPasteEditor::handleSubmit);
    submitRow->addWidget(m_submitButton, 1);
    m_groupButton = new RoundedButton(
        QStringLiteral("chevron-down"), 20,
        {&ColorRoles::primary, &ColorRoles::onPrimary, &ColorRoles::primaryContainer, &ColorRoles::onPrimaryContainer},
        {.topLeft = 0, .topRight = 10, .bottomRight = 10, .bottomLeft = 0});
    m_groupButton->setObjectName(QStringLiteral("groupButton"));
    m_groupButton->setFixedSize(40, 40);
    connect(m_groupButton, &QAbstractButton::clicked, this, [this] { openGroupMenu(); });
    submitRow->addWidget(m_groupButton);
    toolbar->addWidget(m_submitRow, 1);
    column->addWidget(m_toolbar);
    column->addSpacing(10);

    auto* frame = new EditorFrame;
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(1, 1, 1, 1);
    m_textArea = new FastPasteTextArea;
    m_textArea->setObjectName(QStringLiteral("fastPasteTextArea"));
    frameLayout->addWidget(m_textArea);
    column->addWidget(frame, 1);
    // Giving the editor the focus puts the cursor in the text.
    setFocusProxy(m_textArea);

    // The paste control is the context of both the connection and the task, so the connection ends
    // when that control is destroyed.
    connect(m_textArea, &FastPasteTextArea::imagePasteRequested, m_pasteControl,
            [this] { startTask(m_pasteControl, m_pasteControl->pasteImage()); });
    // Return and the keypad's Enter are different keys in Qt, so each needs its own shortcut. The
    // context limits all of them to times when the focus is on the editor or one of its children.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter),
                                     QKeySequence(Qt::CTRL | Qt::Key_S)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &FastPasteEditor::handleSubmit);
    }
}

QList<QWidget*> FastPasteEditor::tabOrder() const {
    // The text first, then what is used most after typing.
    return {m_textArea,    m_submitButton, m_groupButton, m_mediaButton, m_audioButton, m_pasteControl->pasteButton(),
            m_pasteControl->modeButton()};
}

// Moves through tabOrder() first, passing over hidden and disabled controls, and then leaves the
// editor by the window's focus chain. A focus widget that is not in the list gets Qt's usual
// handling.
bool FastPasteEditor::focusNextPrevChild(bool next) {
    const QList<QWidget*> order = tabOrder();
    const qsizetype at = order.indexOf(QApplication::focusWidget());
    if (at < 0) return QWidget::focusNextPrevChild(next);
    const Qt::FocusReason reason = next ? Qt::TabFocusReason : Qt::BacktabFocusReason;
    for (qsizetype i = at + (next ? 1 : -1); i >= 0 && i < order.size(); i += next ? 1 : -1) {
        if (order[i]->isVisible() && order[i]->isEnabled()) {
            order[i]->setFocus(reason);
            return true;
        }
    }
    // Out of the editor: the first control after (or before) all of it.
    for (QWidget* w = next ? nextInFocusChain() : previousInFocusChain(); w && w != this;
         w = next ? w->nextInFocusChain() : w->previousInFocusChain()) {
        // Going forward, the chain first leads through the editor's own children, which must be
        // skipped or the focus would never get out. Coming back round to the editor ends the loop
        // with false.
        if (isAncestorOf(w)) continue;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled()) {
            w->setFocus(reason);
            return true;
        }
    }
    return false;
}

// Also called by setFields(), since the hint and the submit label depend on the fields as well as
// on the language.
void FastPasteEditor::retranslate() {
    const AppLocalizations l10n = AppLocalizations::of();
    setToolTipAndName(m_groupButton, l10n.selectGroupTooltip());
    setToolTipAndName(m_mediaButton, l10n.localImage() + QStringLiteral(" / ") + l10n.imageUrl());
    setToolTipAndName(m_audioButton, kAudioFilter);
    m_textArea->setPlaceholderText(m_fields.hint);
    m_textArea->setAccessibleName(m_fields.hint);
    updateSubmitLabel();
}

void FastPasteEditor::changeEvent(QEvent* event) {
    // The gutter and the glow read the theme's colours while painting, so a repaint is enough
    // here.
    if (event->type() == QEvent::PaletteChange) {
        m_textArea->gutter()->update();
        m_textArea->splitLine()->update();
    }
    QWidget::changeEvent(event);
}

// The old fields are kept for comparison. Passing the same selectedGroup again leaves the user's
// own choice from the menu alone, and unchanged initial text and split do not overwrite what has
// been typed.
void FastPasteEditor::setFields(Fields fields) {
    const Fields old = std::exchange(m_fields, std::move(fields));
    if (m_fields.selectedGroup && m_fields.selectedGroup != old.selectedGroup) m_selectedGroup = *m_fields.selectedGroup;
    if (m_fields.initialText != old.initialText || m_fields.initialSplitIndex != old.initialSplitIndex) {
        m_initialContentApplied = false;
        scheduleInitialContent();
    }
    retranslate();
}

// --- derived values ---------------------------------------------------------------------

int FastPasteEditor::effectiveLineCount(const QString& text) {
    // Counts lines without the empty ones at the end, but at least 1. "a\nb\n\n" has 4 lines, 2 of
    // them trailing, which gives 2; an empty text and one of only newlines both give 1.
    const qsizetype lines = text.count(u'\n') + 1;
    qsizetype trailing = 0;
    for (qsizetype i = text.size() - 1; i >= 0 && text[i] == u'\n'; --i) ++trailing;
    return int(qMax<qsizetype>(1, lines - trailing));
}

// Leaves at least one line for the back as soon as there are two: 4 lines allow a split of up to
// 3, 2 lines only 1. A single line also gives 1, with an empty back.
int FastPasteEditor::maxSplitIndex(const QString& text) {
    const int count = effectiveLineCount(text);
    return count > 2 ? count - 1 : 1;
}

// An extension that is not in the image list becomes "png", so "scan.tif" yields "png" and
// "a.JPEG" yields "jpeg".
QString FastPasteEditor::getExt(const QString& fileName) {
    const QString extension = lowerExtension(fileName);
    return kImageExtensions.contains(extension) ? extension : QStringLiteral("png");
}

// --- keeping text and sides in step ------------------------------------------------------

void FastPasteEditor::onEditorChanged() {
    // m_mainController is the copy of the text that the split, insert and submit code works on. It
    // must be renewed before syncControllers(), which reads it.
    m_mainController = m_textArea->toPlainText();
    syncControllers();
}

// Does not bound the value and does not write the sides: callers pass a bounded split and see to
// the sides themselves. The line is placed again even for an unchanged split, since the text may
// have moved, but the signal is sent only on a change.
void FastPasteEditor::setSplitIndex(int splitIndex) {
    const bool changed = splitIndex != m_splitIndex;
    m_splitIndex = splitIndex;
    m_textArea->gutter()->setSplitIndex(splitIndex);
    handleIndicatorChange();
    if (changed) emit splitIndexChanged(splitIndex);
}

void FastPasteEditor::writeSides(const QString& front, const QString& back) {
    if (m_fields.frontController) m_fields.frontController->setValue(front);
    if (m_fields.backController) m_fields.backController->setValue(back);
}

void FastPasteEditor::syncControllers() {
    // With no text the split returns to 1, so that the next card does not start with the split of
    // the last one, and both sides are cleared.
    if (m_mainController.isEmpty()) {
        if (m_splitIndex != 1) setSplitIndex(1);
        writeSides(QString(), QString());
        return;
    }
    // Deleting lines can leave the split too large: a split of 3 becomes 1 when only two lines
    // remain.
    const int bounded = qBound(1, m_splitIndex, maxSplitIndex(m_mainController));
    if (bounded != m_splitIndex) setSplitIndex(bounded);
    // The front is the first splitIndex lines; the back all later ones, trailing empty lines
    // included.
    qsizetype cut = -1;
    // Finds the newline that ends the front. For "a\nb\nc" and a split of 2 the cut goes from -1
    // to 1 and then 3, giving "a\nb" and "c". The newline at the cut belongs to neither side; when
    // there are too few newlines, the whole text is the front.
    for (int line = 0; line < m_splitIndex; ++line) {
        cut = m_mainController.indexOf(u'\n', cut + 1);
        if (cut < 0) break;
    }
    if (cut < 0) {
        writeSides(m_mainController, QString());
    } else {
        writeSides(m_mainController.left(cut), m_mainController.mid(cut + 1));
    }
}

// Writes through a cursor because setPlainText() would clear the undo history. Equal text is not
// written again, so it adds no undo step and sends no textChanged. Otherwise m_mainController is
// up to date when this returns.
void FastPasteEditor::replaceText(const QString& text) {
    if (text != m_mainController) {
        QTextCursor cursor(m_textArea->document());
        cursor.select(QTextCursor::Document);
        insertAsOneStep(cursor, text);
    }
    QTextCursor end(m_textArea->document());
    end.movePosition(QTextCursor::End);
    m_textArea->setTextCursor(end);
}

void FastPasteEditor::insertMarkdown(const QString& text) {
    // At the selection's base, as a paste at the cursor would go; a selection stays in place.
    const int offset = qBound(0, m_textArea->textCursor().anchor(), int(m_mainController.size()));
    const QString before = m_mainController.left(offset);
    // The inserted text starts on a line of its own: at the end of "abc" a newline goes in first,
    // at the start of the text or after a newline none does. What followed the position comes
    // directly after the insertion.
    const QString separator = !before.isEmpty() && !before.endsWith(u'\n') ? QStringLiteral("\n") : QString();
    QTextCursor cursor(m_textArea->document());
    cursor.setPosition(offset);
    insertAsOneStep(cursor, separator + text);
    m_textArea->setTextCursor(cursor);
}

void FastPasteEditor::setSplitLineIndex(int lineIndex) {
    // A gutter click may ask for 0 or for more than the text allows, so the split is bounded
    // first. The text itself does not change here and no textChanged follows, hence the explicit
    // sync.
    const int bounded = qBound(1, lineIndex, maxSplitIndex(m_mainController));
    if (bounded == m_splitIndex) return;
    setSplitIndex(bounded);
    syncControllers();
}

// --- initial content ----------------------------------------------------------------------

int FastPasteEditor::defaultSplitIndexFromControllers() const {
    // Without a split from the owner, the front's line count decides: a front of "a\nb" gives 2, a
    // missing or empty one gives 1.
    const QString front = m_fields.frontController ? m_fields.frontController->value() : QString();
    return front.isEmpty() ? 1 : effectiveLineCount(front);
}

void FastPasteEditor::applyInitialContentIfNeeded() {
    // The flag lets each initial content in only once; without it a later call would overwrite the
    // user's edits. Empty content does not set it.
    if (m_initialContentApplied || !m_fields.initialText || m_fields.initialText->isEmpty()) return;
    const int split = m_fields.initialSplitIndex.value_or(defaultSplitIndexFromControllers());
    setInitialMainText(*m_fields.initialText, split);
    m_initialContentApplied = true;
}

// The order matters. replaceText() syncs while the old split is still in place, so the new split
// is set after it, bounded by the new text. The last sync then writes the sides for that split,
// also when the text was equal and sent no signal.
void FastPasteEditor::setInitialMainText(const QString& text, int split) {
    replaceText(text);
    setSplitIndex(qBound(1, split, maxSplitIndex(text)));
    syncControllers();
}

void FastPasteEditor::scheduleInitialContent() {
    // Runs on a later pass of the event loop and is dropped if the editor is destroyed before
    // then. When several calls are queued, the first to apply content sets the flag and the others
    // do nothing.
    QMetaObject::invokeMethod(this, [this] { applyInitialContentIfNeeded(); }, Qt::QueuedConnection);
}

// --- split line ----------------------------------------------------------------------------

void FastPasteEditor::handleIndicatorChange() {
    SplitLineIndicator* gutter = m_textArea->gutter();
    gutter->refresh();
    const QList<VisibleLine>& lines = gutter->lines();
    if (lines.isEmpty()) return;  // the line stays where it was drawn last
    // The line belongs under the last front line, the one whose index + 1 equals the split. With a
    // split of 2 and line index 1 at top 30 with height 22, the position is 52. If that line is
    // not among the visible ones, the lower edge of the last visible line is used.
    qreal position = lines.constLast().top + lines.constLast().height;
    for (const VisibleLine& line : lines) {
        if (line.index + 1 == m_splitIndex) {
            position = line.top + line.height;
            break;
        }
    }
    // Line tops are relative to the viewport, but the glow is a child of the text area, so the
    // viewport's offset is added. An unchanged position returns early, which spares placing and
    // raising the glow on every update request.
    const qreal y = m_textArea->viewport()->y() + position;
    if (m_splitLineTop == y && m_textArea->splitLine()->isVisible()) return;
    m_splitLineTop = y;
    m_textArea->splitLine()->placeAt(y);
}

// --- submit and messages -------------------------------------------------------------------

void FastPasteEditor::showStatusSnackBar(const QString& message, bool isError) {
    FloatingSnackBarService::instance().showSnackBar(message, std::nullopt, isError);
}

// The trimmed copy serves only the checks. onSubmit receives no text, and the owner's controllers
// keep what syncControllers() wrote. "Q\nA" with a split of 1 passes; "Q" alone leaves the back
// empty and leads to the message at the end.
void FastPasteEditor::handleSubmit() {
    const QString trimmed = m_mainController.trimmed();
    if (!trimmed.isEmpty()) {
        const QStringList lines = trimmed.split(u'\n');
        const int k = qBound(1, m_splitIndex, int(lines.size()));
        const QString front = lines.mid(0, k).join(u'\n');
        const QString back = lines.mid(k).join(u'\n');
        if (!front.trimmed().isEmpty() && !back.trimmed().isEmpty()) {
            // checkCardSide() reports a refused side by throwing ArgumentError, which becomes a
            // status message here, and onSubmit is not called.
            try {
                checkCardSide(QStringLiteral("front"), front);
                checkCardSide(QStringLiteral("back"), back);
            } catch (const ArgumentError& e) {
                showStatusSnackBar(AppLocalizations::of().errorWithDetails(errorText(e)), true);
                return;
            }
            if (m_fields.onSubmit) m_fields.onSubmit();
            return;
        }
    }
    showStatusSnackBar(AppLocalizations::of().enterBothSides(), true);
}

// --- group selector ------------------------------------------------------------------------

QStringList FastPasteEditor::groupList() const {
    // The result is never empty, which shownGroup() relies on when it takes the first entry.
    QStringList groups = DatabaseService::getGroups();
    if (groups.isEmpty()) groups << kDefaultGroup;
    return groups;
}

// When the selected group is not in the list, the first one is shown, but m_selectedGroup stays as
// it is. The choice therefore shows again once the list contains it.
QString FastPasteEditor::shownGroup() const {
    const QStringList groups = groupList();
    return groups.contains(m_selectedGroup) ? m_selectedGroup : groups.constFirst();
}

QString FastPasteEditor::getSubmitLabel() const {
    // Without a group from the owner the button carries the owner's own label, and the group
    // picked in the menu does not appear on it.
    if (!m_fields.selectedGroup) return m_fields.submitLabel;
    const AppLocalizations l10n = AppLocalizations::of();
    return l10n.saveToGroup(localizedGroupName(shownGroup(), l10n));
}

void FastPasteEditor::updateSubmitLabel() { m_submitButton->setLabel(getSubmitLabel()); }

PopupMenu* FastPasteEditor::openGroupMenu() {
    const AppLocalizations l10n = AppLocalizations::of();
    auto* menu = new PopupMenu(this);
    menu->setObjectName(QStringLiteral("groupMenu"));
    const QString shown = shownGroup();
    for (const QString& group : groupList()) {
        // Each row shows the localized name but carries the stored one as its value, and the
        // stored name is what onGroupSelected() receives.
        menu->addRow(QStringLiteral("folder"), localizedGroupName(group, l10n), group, group == shown);
    }
    menu->addDivider();
    // This row carries a marker value in place of a group name; the handler below compares with it
    // to open the dialog.
    menu->addRow(QStringLiteral("folder-plus"), l10n.newGroup(), kNewGroupValue);
    connect(menu, &PopupMenu::chosen, this, [this](const QVariant& value) {
        const QString name = value.toString();
        if (name == kNewGroupValue) {
            startTask(this, showNewGroupDialog());
        } else {
            onGroupSelected(name);
        }
    });
    menu->popupBelow(m_submitRow, m_submitRow->width());
    return menu;
}

void FastPasteEditor::onGroupSelected(const QString& name) {
    m_selectedGroup = name;
    updateSubmitLabel();
    if (m_fields.onGroupChanged) m_fields.onGroupChanged(name);
    emit selectedGroupChanged(name);
}

QCoro::Task<void> FastPasteEditor::showNewGroupDialog() {
    // The editor can be destroyed while the coroutine waits. Every wait is therefore followed by a
    // check of this pointer before any member is used, and a new wait needs the same.
    QPointer<FastPasteEditor> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<QString> name = co_await showTextPrompt(
        DialogHost::forWidget(this), {.title = l10n.newGroup(),
                        .label = l10n.enterGroupName(),
                        .error = l10n.enterGroupName(),
                        .confirmText = l10n.add(),
                        .objectName = QStringLiteral("newGroupDialog")});
    if (!self || !name) co_return;
    // The error is kept as text and shown only after the check of `self`, because the editor may
    // have gone while the group was being added.
    std::optional<QString> failure;
    try {
        co_await DatabaseService::addGroup(*name);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) co_return;
    if (failure) {
        showStatusSnackBar(l10n.errorWithDetails(*failure), true);
        co_return;
    }
    // Reached only after the group was added, so a failed attempt leaves the former selection in
    // place.
    onGroupSelected(*name);
}

// --- media ---------------------------------------------------------------------------------

PopupMenu* FastPasteEditor::openMediaMenu() {
    const AppLocalizations l10n = AppLocalizations::of();
    auto* menu = new PopupMenu(this);
    menu->setObjectName(QStringLiteral("mediaMenu"));
    menu->addRow(QStringLiteral("file-image"), l10n.localImage(), QStringLiteral("local"));
    menu->addRow(QStringLiteral("link"), l10n.imageUrl(), QStringLiteral("url"));
    connect(menu, &PopupMenu::chosen, this, [this](const QVariant& value) {
        if (value.toString() == u"local") {
            startTask(this, pickLocalImage());
        } else {
            startTask(this, insertImageUrl());
        }
    });
    menu->popupBelow(m_mediaButton);
    return menu;
}

QCoro::Task<void> FastPasteEditor::pickLocalImage() {
    QPointer<FastPasteEditor> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    QStringList patterns = kImageExtensions;
    // The picker offers these two beyond the image list, and getExt() gives "png" for both.
    patterns << QStringLiteral("tif") << QStringLiteral("tiff");
    const std::optional<QString> path =
        co_await FileDialogs::instance().openFile(QString(), {{l10n.localImage(), patterns}});
    if (!self || !path) co_return;
    std::optional<QString> reference;
    bool failed = false;
    try {
        // The path is copied into the function, so the worker thread does not depend on this
        // coroutine's variables. An exception from reading or saving ends up in the catch below.
        QByteArray bytes = co_await offMainThread([file = *path] { return readWholeFile(file); });
        reference = co_await MediaService::instance().saveImage(std::move(bytes), getExt(QFileInfo(*path).fileName()));
    } catch (const std::exception& e) {
        qWarning().noquote() << "[FastPasteEditor] Image insertion failed:" << errorText(e);
        failed = true;
    }
    if (!self) co_return;
    // A save that throws and one that returns no reference are treated alike, and nothing is
    // inserted in either case.
    if (failed || !reference) {
        showStatusSnackBar(l10n.operationFailed(), true);
        co_return;
    }
    insertMarkdown(*reference);
    showStatusSnackBar(l10n.mediaSaved());
}

QCoro::Task<void> FastPasteEditor::insertImageUrl() {
    QPointer<FastPasteEditor> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<QString> address =
        co_await showTextPrompt(DialogHost::forWidget(this), {.title = l10n.imageUrlTitle(),
                                                .label = l10n.imageUrlTitle(),
                                                .hint = QStringLiteral("https://example.com/image.png"),
                                                .error = l10n.imageUrlTitle(),
                                                .confirmText = l10n.confirm(),
                                                .objectName = QStringLiteral("imageUrlDialog")});
    if (!self || !address) co_return;
    // The address goes into the Markdown image exactly as the prompt returned it.
    insertMarkdown(QStringLiteral("![image](") + *address + u')');
    showStatusSnackBar(l10n.imageUrlInserted());
}

QCoro::Task<void> FastPasteEditor::pickLocalAudio() {
    QPointer<FastPasteEditor> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<QString> path =
        co_await FileDialogs::instance().openFile(QString(), {{kAudioFilter, kAudioExtensions}});
    if (!self || !path) co_return;
    // The size decides before any byte is read: a file over the limit is never loaded.
    if (QFileInfo(*path).size() > MediaService::kMaxAudioBytes) {
        showStatusSnackBar(l10n.audioTooLarge(), true);
        co_return;
    }
    // Unlike getExt() for images, this has no fallback: the file's own extension is passed on,
    // whatever it is.
    const QString extension = lowerExtension(QFileInfo(*path).fileName());
    std::optional<QString> reference;
    qint64 size = 0;
    bool failed = false;
    try {
        QByteArray bytes = co_await offMainThread([file = *path] { return readWholeFile(file); });
        // The size has to be taken before the bytes are moved into saveAudio(), since the message
        // below still needs it.
        size = bytes.size();
        reference = co_await MediaService::instance().saveAudio(std::move(bytes), extension);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[FastPasteEditor] Audio insertion failed:" << errorText(e);
        failed = true;
    }
    if (!self) co_return;
    if (failed || !reference) {
        // The file may have grown past the limit after its size was checked.
        showStatusSnackBar(!failed && size > MediaService::kMaxAudioBytes ? l10n.audioTooLarge() : l10n.operationFailed(),
                            true);
        co_return;
    }
    insertMarkdown(*reference);
    showStatusSnackBar(l10n.mediaSaved());
}
