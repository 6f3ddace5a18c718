#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QWidget>

#include <functional>
#include <memory>

#include "widgets/card_markdown_style.h"

class QLabel;
class QScrollArea;

// The widgets one card side is made of, stacked by CardMarkdownView.
enum class CardMarkdownBlockKind { Paragraph, Heading, Rich, Code, Image, Audio };

// Text properties that mark a formula in a block's document, so that tests and the view can
// tell what stands where.
namespace card_markdown {
enum FormulaProperty {
    FormulaTexProperty = 0x100000 + 1,  // QTextFormat::UserProperty + 1
    FormulaDisplayProperty,
    FormulaStateProperty,
};
enum class FormulaState { Pending, Typeset, Failed };

struct FormulaInfo {
    QString tex;
    bool display = false;
    FormulaState state = FormulaState::Pending;
};
}  // namespace card_markdown

// Paragraphs, headings, lists, quotes and tables: a text document drawn at the widget's width,
// never selectable. Links are activated by a click. The document is built by `build` and built
// again when a formula it waits for has been typeset.
class CardMarkdownTextBlock : public QWidget {
    Q_OBJECT

public:
    // Fills the document; adds the cache keys of formulas not typeset yet to `pending`.
    using Builder = std::function<void(QTextDocument& document, QSet<QString>& pending)>;

    CardMarkdownTextBlock(CardMarkdownBlockKind kind, const CardMarkdownStyle& style, Builder build,
                          QWidget* parent = nullptr);
    ~CardMarkdownTextBlock() override;

    CardMarkdownBlockKind kind() const { return m_kind; }
    const QTextDocument* document() const { return m_document.get(); }
    QString plainText() const;
    QList<card_markdown::FormulaInfo> formulas() const;
    bool waitingForMath() const { return !m_pending.isEmpty(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The link address under a point of the widget, empty when none.
    QString anchorAt(const QPoint& pos) const;

signals:
    void linkActivated(const QString& address);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    void rebuild();
    void onMathReady(const QString& key);

    CardMarkdownBlockKind m_kind;
    CardMarkdownStyle m_style;
    Builder m_build;
    std::unique_ptr<QTextDocument> m_document;
    mutable QHash<int, int> m_heights;  // height by width
    QSet<QString> m_pending;
    QString m_pressedAnchor;
};

// A fenced or indented code block: lines centred and never wrapped, scrolling sideways, on a
// rounded panel at most 560 wide.
class CardMarkdownCodeBlock : public QWidget {
    Q_OBJECT

public:
    CardMarkdownCodeBlock(const QString& code, const CardMarkdownStyle& style, QWidget* parent = nullptr);

    CardMarkdownBlockKind kind() const { return CardMarkdownBlockKind::Code; }
    QString code() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QColor m_background;
    QLabel* m_label;
    QScrollArea* m_scroll;
};
