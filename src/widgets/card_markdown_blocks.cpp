#include "widgets/card_markdown_blocks.h"

#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>

#include "services/math_typesetter.h"

using namespace card_markdown;

// ---- CardMarkdownTextBlock ----------------------------------------------------------------

CardMarkdownTextBlock::CardMarkdownTextBlock(CardMarkdownBlockKind kind, const CardMarkdownStyle& style, Builder build,
                                             QWidget* parent)
    : QWidget(parent), m_kind(kind), m_style(style), m_build(std::move(build)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMouseTracking(true);
    rebuild();
}

CardMarkdownTextBlock::~CardMarkdownTextBlock() {
    // Formulas nobody waits for any more make way for those of the card shown next.
    if (MathTypesetter* typesetter = MathTypesetter::existingInstance())
        for (const QString& key : std::as_const(m_pending)) typesetter->release(key);
}

void CardMarkdownTextBlock::rebuild() {
    // A fresh document each time: one that has been laid out lays itself out again after
    // every insertion, which for a long block costs time that grows with its square.
    m_document = std::make_unique<QTextDocument>();
    m_document->setDocumentMargin(0);
    m_document->setDefaultFont(m_style.font);
    m_document->setUndoRedoEnabled(false);
    m_heights.clear();
    m_pending.clear();
    m_build(*m_document, m_pending);
    if (!m_pending.isEmpty()) {
        connect(&MathTypesetter::instance(), &MathTypesetter::ready, this, &CardMarkdownTextBlock::onMathReady,
                Qt::UniqueConnection);
    }
    m_document->setTextWidth(width() > 0 ? width() : -1);
    updateGeometry();
    update();
}

void CardMarkdownTextBlock::onMathReady(const QString& key) {
    if (!m_pending.remove(key)) return;
    // Rebuild once every formula it waits for is there, so a block does not jump per formula.
    if (m_pending.isEmpty()) {
        disconnect(&MathTypesetter::instance(), &MathTypesetter::ready, this, &CardMarkdownTextBlock::onMathReady);
        rebuild();
    }
}

QString CardMarkdownTextBlock::plainText() const {
    return m_document->toPlainText();
}

QList<FormulaInfo> CardMarkdownTextBlock::formulas() const {
    QList<FormulaInfo> out;
    for (QTextBlock block = m_document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.hasProperty(FormulaTexProperty)) continue;
            out << FormulaInfo{format.stringProperty(FormulaTexProperty), format.boolProperty(FormulaDisplayProperty),
                               FormulaState(format.intProperty(FormulaStateProperty))};
        }
    }
    // Table cells live in frames of their own; the block walk above covers them too, since
    // QTextDocument::begin() iterates every block of the document.
    return out;
}

int CardMarkdownTextBlock::heightForWidth(int width) const {
    if (width <= 0) return qCeil(m_document->size().height());
    // Layouts ask again and again for the same few widths, and each answer is a full layout
    // of the document: remembered until the content changes.
    if (const auto it = m_heights.constFind(width); it != m_heights.constEnd()) return *it;
    m_document->setTextWidth(width);
    const int height = qCeil(m_document->size().height());
    if (m_heights.size() >= 8) m_heights.clear();
    m_heights.insert(width, height);
    return height;
}

QSize CardMarkdownTextBlock::sizeHint() const {
    const int w = width() > 0 ? width() : 400;
    return {w, heightForWidth(w)};
}

QSize CardMarkdownTextBlock::minimumSizeHint() const {
    // The height follows the width (heightForWidth); a width-independent minimum would be the
    // height at some arbitrary width and hold the layout open.
    return {0, 0};
}

void CardMarkdownTextBlock::resizeEvent(QResizeEvent*) {
    m_document->setTextWidth(width());
}

void CardMarkdownTextBlock::paintEvent(QPaintEvent* event) {
    // heightForWidth may have laid the document out for another width meanwhile.
    if (m_document->textWidth() != width()) m_document->setTextWidth(width());
    QPainter painter(this);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, m_style.text);
    // Only what is exposed: a long block in a scroll view is mostly out of sight.
    context.clip = event->rect();
    painter.setClipRect(event->rect());
    m_document->documentLayout()->draw(&painter, context);
}

QString CardMarkdownTextBlock::anchorAt(const QPoint& pos) const {
    if (m_document->textWidth() != width()) m_document->setTextWidth(width());
    return m_document->documentLayout()->anchorAt(pos);
}

void CardMarkdownTextBlock::mouseMoveEvent(QMouseEvent* event) {
    if (anchorAt(event->position().toPoint()).isEmpty()) {
        unsetCursor();
    } else {
        setCursor(Qt::PointingHandCursor);
    }
    QWidget::mouseMoveEvent(event);
}

void CardMarkdownTextBlock::mousePressEvent(QMouseEvent* event) {
    m_pressedAnchor = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    if (m_pressedAnchor.isEmpty()) QWidget::mousePressEvent(event);
}

void CardMarkdownTextBlock::mouseReleaseEvent(QMouseEvent* event) {
    const QString pressed = std::exchange(m_pressedAnchor, QString());
    if (!pressed.isEmpty() && event->button() == Qt::LeftButton && anchorAt(event->position().toPoint()) == pressed) {
        emit linkActivated(pressed);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// ---- CardMarkdownCodeBlock ----------------------------------------------------------------

namespace {
constexpr int kCodePadding = 12;
constexpr qreal kCodeRadius = 8;
}  // namespace

CardMarkdownCodeBlock::CardMarkdownCodeBlock(const QString& code, const CardMarkdownStyle& style, QWidget* parent)
    : QWidget(parent), m_background(style.codeBackground) {
    QFont mono = style.font;
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);

    m_label = new QLabel;
    m_label->setTextFormat(Qt::PlainText);
    m_label->setText(code);
    m_label->setFont(mono);
    // Code keeps its indentation: lines start at the left whatever their length.
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_label->setWordWrap(false);
    m_label->setTextInteractionFlags(Qt::NoTextInteraction);
    QPalette labelPalette = m_label->palette();
    labelPalette.setColor(QPalette::WindowText, style.text);
    m_label->setPalette(labelPalette);
    m_label->setContentsMargins(kCodePadding, kCodePadding, kCodePadding, kCodePadding);

    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A slim bar in the theme's colours; the default one is drawn in the desktop's.
    const QColor thumb = style.scrollThumb.isValid() ? style.scrollThumb : style.divider;
    m_scroll->horizontalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:horizontal { background: transparent; height: 10px; margin: 0 8px 3px 8px; }"
                       "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 24px; }"
                       "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
                       "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }")
            .arg(thumb.name(QColor::HexArgb)));
    m_scroll->setWidget(m_label);
    m_label->setAutoFillBackground(false);  // setWidget turned it on; the panel paints the background
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    m_label->setAttribute(Qt::WA_TranslucentBackground);

    // No layout: a layout's height-for-width would stand in for this widget's own.
    m_scroll->setParent(this);
    // As wide as the card, like a table: it scrolls only past that.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QString CardMarkdownCodeBlock::code() const {
    return m_label->text();
}

int CardMarkdownCodeBlock::heightForWidth(int width) const {
    const QSize content = m_label->sizeHint();
    const bool scrolls = content.width() > width;
    return content.height() + (scrolls ? m_scroll->horizontalScrollBar()->sizeHint().height() : 0);
}

QSize CardMarkdownCodeBlock::sizeHint() const {
    const int w = m_label->sizeHint().width();
    return {w, heightForWidth(w)};
}

QSize CardMarkdownCodeBlock::minimumSizeHint() const {
    return {2 * kCodePadding + 16, heightForWidth(width())};
}

void CardMarkdownCodeBlock::resizeEvent(QResizeEvent*) {
    m_scroll->setGeometry(rect());
}

void CardMarkdownCodeBlock::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCodeRadius, kCodeRadius);
    painter.fillPath(path, m_background);
}
