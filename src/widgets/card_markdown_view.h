#pragma once

#include <QString>
#include <QWidget>

#include <optional>

#include "widgets/card_markdown_style.h"

class QVBoxLayout;
struct cmark_node;

// A card side as the text a reader sees: Markdown marks dropped, formulas as their TeX, for
// places that show a side as a plain line. `text` has real line breaks.
QString cardPlainText(const QString& text);

// One side of a card: the Markdown dialect with LaTeX math, code blocks, tables, task lists
// and media references, rendered top to bottom, centred, never selectable. The view keeps
// nothing between builds: a new text is a new build of everything.
//
// Formulas are typeset in the background (MathTypesetter); a block shows them as soon as the
// last one it needs is ready.
class CardMarkdownView : public QWidget {
    Q_OBJECT

public:
    // `text` has real line breaks. Without `style` the palette's colours and a 16-pixel font
    // are used; without `keyPrefix` the sound players' keys start with "null".
    explicit CardMarkdownView(const QString& text, std::optional<CardMarkdownStyle> style = std::nullopt,
                              std::optional<QString> keyPrefix = std::nullopt, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    const CardMarkdownStyle& style() const { return m_style; }

    // True while some formula of the view is still being typeset.
    bool waitingForMath() const;
    // True when the side is too large to show whole: the view shows its start and a note.
    bool isCut() const { return m_cut; }

    // Opens a link: http, https and mailto addresses through the desktop (a mail link keeps only
    // its address, subject, body, cc and bcc); anything else, or a failure, reports the
    // catalogue's "cannot open link" text through `linkFailed`. An address that is not a valid
    // URL does nothing.
    void launchUrl(const QString& address);
    // Inert links open nothing when clicked (for text from outside that only is to be read).
    void setLinksInert(bool inert) { m_linksInert = inert; }
    bool linksInert() const { return m_linksInert; }

signals:
    // The message for the floating status messages (shown as an error).
    void linkFailed(const QString& message);

private:
    void build();
    void addMarkdown(const QString& text);
    void addMarkdownImages(cmark_node* block);

    QString m_text;
    CardMarkdownStyle m_style;
    std::optional<QString> m_keyPrefix;
    QVBoxLayout* m_layout;
    int m_blocks = 0;
    bool m_cut = false;
    bool m_linksInert = false;
};
