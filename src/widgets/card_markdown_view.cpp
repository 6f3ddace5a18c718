/*
 * Turns one card side into a column of widgets, once, in the constructor. build() limits and
 * prepares the text and cuts it at its media references; media pieces become widgets directly,
 * text pieces go through addMarkdown(). There parseMarkdown() takes formulas out before cmark
 * reads the text, and DocumentWriter walks the tree and puts them back as pictures, raw TeX or a
 * blank. A text block may build its document again, so its build function carries tree, formulas
 * and style along. m_blocks and m_cut run through the whole side and decide where it stops and
 * whether the closing note appears.
 */
#include "widgets/card_markdown_view.h"

#include <QDesktopServices>
#include <QLabel>
#include <QUrlQuery>
#include <QGuiApplication>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextList>
#include <QTextTable>
#include <QUrl>
#include <QVBoxLayout>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>

#include "l10n/localization_scope.h"
#include "services/math_typesetter.h"
#include "widgets/card_markdown_blocks.h"
#include "widgets/card_markdown_text.h"
#include "widgets/card_media_views.h"
#include "widgets/floating_snack_bar.h"

using namespace card_markdown;

namespace {

// A parsed text piece. Blocks keep it alive, since they build their documents again when
// formulas arrive.
struct Parsed {
    // Frees the whole tree with the last copy. Plain node pointers taken from the tree stay valid
    // only while some copy of this is held.
    std::shared_ptr<cmark_node> root;
    QList<Formula> formulas;
};

// The literals in the returned tree still hold placeholders, numbered by position in the formulas
// returned with it. The two belong together: a tree read with another list would show the wrong
// formulas.
Parsed parseMarkdown(const QString& text) {
    // A function-local static runs its initialiser once per process, so later calls skip the
    // registration. It has to come before the extensions are looked up by name below.
    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    Q_UNUSED(registered);
    MathText math = extractMath(text);
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES);
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
        // An extension that is not found is skipped, and its syntax then stays ordinary text.
        // Attaching must happen before the text is fed, since block extensions such as tables act
        // while lines are read.
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, extension);
    }
    // The parser wants a length in bytes, not in QChars: "é" is one QChar but two bytes, so
    // text.size() would cut the input short.
    const QByteArray utf8 = math.text.toUtf8();
    cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
    cmark_node* root = cmark_parser_finish(parser);
    cmark_parser_free(parser);
    // The finished tree belongs to the caller, not to the parser freed above, so the shared
    // pointer takes it over with cmark's own release function.
    return {std::shared_ptr<cmark_node>(root, cmark_node_free), std::move(math.formulas)};
}

// cmark gives null for a node kind that has no literal; that becomes an empty string, so callers
// can append or compare without a check.
QString literal(cmark_node* node) {
    const char* s = cmark_node_get_literal(node);
    return s ? QString::fromUtf8(s) : QString();
}

// Node types that extensions add get their numbers at run time and cannot be case labels. Tables,
// task items and strikethrough are therefore told apart by this name.
QString typeString(cmark_node* node) {
    const char* s = cmark_node_get_type_string(node);
    return s ? QString::fromLatin1(s) : QString();
}

// No children, or pictures alone: the block has no text of its own to show.
bool onlyImages(cmark_node* block) {
    // Looks at direct children only, so the alternative text inside a picture does not count as
    // text. Two pictures with a blank between them give true; a link, a code span or a hard line
    // break gives false.
    for (cmark_node* child = cmark_node_first_child(block); child; child = cmark_node_next(child)) {
        const cmark_node_type type = cmark_node_get_type(child);
        const bool blank = type == CMARK_NODE_TEXT && literal(child).trimmed().isEmpty();
        if (type != CMARK_NODE_IMAGE && type != CMARK_NODE_SOFTBREAK && !blank) return false;
    }
    return true;
}

// QFont reports a pixel size of -1 when it was set in points. Points are then converted at 96 dots
// per inch: 12 pt gives 12 * 96 / 72 = 16 px.
qreal pixelSizeOf(const QFont& font) {
    return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
}

// Where a formula sits in a list, table or quote: outer "$" pairs are cut, and a formula with
// line breaks ("\\") but no environment is set as an aligned block.
QString toolkitFormula(QString s) {
    // Trimming comes first so that blanks around the delimiters do not hide them. The length
    // checks keep one delimiter from counting as both ends: a lone "$" stays as it is, while
    // "$$x$$" and "$x$" both become "x".
    s = s.trimmed();
    if (s.size() >= 4 && s.startsWith(QLatin1String("$$")) && s.endsWith(QLatin1String("$$"))) {
        s = s.mid(2, s.size() - 4).trimmed();
    } else if (s.size() >= 2 && s.startsWith(QLatin1Char('$')) && s.endsWith(QLatin1Char('$'))) {
        s = s.mid(1, s.size() - 2).trimmed();
    }
    // "a\\b" becomes "\begin{aligned}a\\b\end{aligned}". A formula that opens an environment
    // anywhere is left alone, as its line breaks may belong to that environment.
    if (s.contains(QLatin1String("\\\\")) && !s.contains(QLatin1String("\\begin{")))
        s = QStringLiteral("\\begin{aligned}") + s + QStringLiteral("\\end{aligned}");
    return s;
}

// Nesting deeper than this is shown flat, at the indentation of the last level drawn.
constexpr int kMaxBlockDepth = 16;
// Indentation stops growing here, so a deep card keeps room for its text.
constexpr int kMaxIndent = 6;
// A word longer than this gets a break opportunity every kWordPiece characters: laying out
// one endless word costs the text engine time that grows with its square.
constexpr qsizetype kLongWord = 80;
// Used as a minimum: a piece grows past it when the next character may not be parted from the one
// before.
constexpr qsizetype kWordPiece = 16;

// The first pass only looks for a word over the limit, so ordinary text comes back unchanged
// without a copy. Once one is found, the second pass breaks every word of more than kWordPiece
// characters in this string, not just the long one.
QString breakLongWords(const QString& text) {
    qsizetype word = 0;
    bool needed = false;
    for (const QChar c : text) {
        word = c.isSpace() ? 0 : word + 1;
        if (word > kLongWord) {
            needed = true;
            break;
        }
    }
    if (!needed) return text;
    QString out;
    // Room for one extra character per piece, so the string need not grow while it is filled.
    out.reserve(text.size() + text.size() / kWordPiece + 1);
    word = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isSpace()) {
            // A break before a low surrogate would split a character, and one before a combining
            // mark would part an accent from its letter. The count then runs on and the break
            // falls before the next character that allows it, hence ">=" and not "==". In a word
            // of 81 plain letters the breaks come before letters 17, 33, 49, 65 and 81.
            word = 0;
        } else if (word >= kWordPiece && !c.isLowSurrogate() && !c.isMark()) {
            out += QChar(0x200B);  // zero-width space: a place to break, nothing to see
            word = 0;
        }
        out += c;
        if (!c.isSpace()) ++word;
    }
    return out;
}

// Tables beyond these are cut: laying out a table costs more per cell than text does.
constexpr int kMaxTableCells = 1000;
// Applied before the cell limit, so the number of rows allowed depends on the columns left after
// this cut.
constexpr int kMaxTableColumns = 40;

// The rows and columns of a table that are drawn.
struct TableShape {
    int rows = 0;
    int columns = 0;
    bool cut = false;
};

// The header counts as a row. A table of 50 columns and 30 rows is drawn with 40 columns and 1000
// / 40 = 25 rows and is marked as cut; with 3 columns, up to 333 rows fit.
TableShape tableShape(cmark_node* table) {
    int rows = 0;
    for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) ++rows;
    const int columns = int(cmark_gfm_extensions_get_table_columns(table));
    TableShape shape;
    shape.columns = qMin(columns, kMaxTableColumns);
    // The inner qMax keeps a table without columns from dividing by zero.
    shape.rows = qMin(rows, qMax(1, kMaxTableCells / qMax(1, shape.columns)));
    shape.cut = shape.columns < columns || shape.rows < rows;
    return shape;
}

// Whether a table somewhere in the tree is drawn only in part.
bool cutsTable(cmark_node* root) {
    // The iterator is released on the early return as well as at the end.
    std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root), cmark_iter_free);
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (event != CMARK_EVENT_ENTER || typeString(node) != QLatin1String("table")) continue;
        if (tableShape(node).cut) return true;
        // Moves the walk past the table, so its rows and cells are not visited once its size is
        // known.
        cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
    }
    return false;
}

// Builds the text document of one block from its part of the parse tree.
class DocumentWriter {
public:
    // Keeps references to all but the flag, so document, pending set, style and formulas must
    // outlive the writer. One writer serves one filling of one document; the cursor starts at the
    // beginning of it.
    DocumentWriter(QTextDocument& document, QSet<QString>& pending, const CardMarkdownStyle& style,
                   const QList<Formula>& formulas, bool toolkit)
        : m_document(document), m_pending(pending), m_style(style), m_formulas(formulas), m_toolkit(toolkit),
          m_cursor(&document) {}

    // A size of 0 keeps the size the style's font already has. Callers use that for body text and
    // pass a real size for headings.
    QTextCharFormat baseFormat(qreal pixelSize = 0) const {
        QTextCharFormat format;
        QFont font = m_style.font;
        if (pixelSize > 0) font.setPixelSize(qRound(pixelSize));
        format.setFont(font);
        format.setForeground(m_style.text);
        return format;
    }

    // Level 1 reads index 0. A level the style has no size for falls back to the body size instead
    // of reading past the list.
    qreal headingSize(int level) const {
        if (level >= 1 && level <= int(m_style.headingPixelSizes.size())) return m_style.headingPixelSizes[level - 1];
        return m_style.basePixelSize();
    }

    // A paragraph or heading as the only block of the document: one centred run.
    void centredBlock(cmark_node* node, qreal pixelSize) {
        // A QTextDocument starts with one empty block, so that block is formatted rather than a
        // new one inserted, which would leave an empty line on top.
        QTextBlockFormat block;
        block.setAlignment(Qt::AlignHCenter);
        m_cursor.setBlockFormat(block);
        const QTextCharFormat format = baseFormat(pixelSize);
        m_cursor.setBlockCharFormat(format);
        inlines(node, format);
    }

    // Lists, quotes, tables and the rest, laid out by the text document itself.
    void toolkitBlock(cmark_node* node) { block(node, 0, Qt::AlignHCenter, 0); }

private:
    // The first call reuses the empty block that a new document starts with, and later calls
    // append. Whatever writes a block through here must call this before it inserts text, or the
    // text lands in the previous block.
    void newBlock(const QTextBlockFormat& format, const QTextCharFormat& charFormat) {
        if (m_fresh) {
            m_cursor.setBlockFormat(format);
            m_cursor.setBlockCharFormat(charFormat);
            m_fresh = false;
        } else {
            m_cursor.insertBlock(format, charFormat);
        }
    }

    QTextBlockFormat blockFormat(int indent, Qt::Alignment alignment) const {
        QTextBlockFormat format;
        format.setAlignment(alignment);
        // The caller's own indent keeps counting past the cap; only the drawn value is limited, so
        // indent 9 is drawn like 6.
        format.setIndent(qMin(indent, kMaxIndent));
        format.setBottomMargin(4);
        return format;
    }

    // Inserts running text with break points for overlong words. Code blocks do not go through
    // here: their lines are set not to wrap, and their characters stay as written.
    void insertText(const QString& text, const QTextCharFormat& format) {
        m_cursor.insertText(breakLongWords(text), format);
    }

    // Serves headings too: a heading takes its size from its level, anything else passes 0 and
    // keeps the body size.
    void paragraph(cmark_node* node, int indent, Qt::Alignment alignment) {
        const qreal size =
            cmark_node_get_type(node) == CMARK_NODE_HEADING ? headingSize(cmark_node_get_heading_level(node)) : 0;
        const QTextCharFormat format = baseFormat(size);
        newBlock(blockFormat(indent, alignment), format);
        inlines(node, format);
    }

    void codeBlock(cmark_node* node, int indent) {
        QTextBlockFormat format = blockFormat(indent, Qt::AlignHCenter);
        format.setBackground(m_style.codeBackground);
        // Long code lines run on instead of wrapping.
        format.setNonBreakableLines(true);
        QTextCharFormat charFormat = baseFormat();
        charFormat.setFontFamilies({QStringLiteral("monospace")});
        newBlock(format, charFormat);
        QString code = restoreSources(literal(node), m_formulas);
        // cmark ends the literal of a code block with a line break, which would show as an empty
        // last line.
        if (code.endsWith(QLatin1Char('\n'))) code.chop(1);
        // insertText() starts a new block at "\n", while a line separator stays within the block.
        // "a\nb\n" therefore becomes two lines in one block with one background.
        m_cursor.insertText(code.replace(QLatin1Char('\n'), QChar::LineSeparator), charFormat);
    }

    // The markup is shown as the characters it is made of: it goes in as plain text, so Qt
    // interprets no tag.
    void htmlBlock(cmark_node* node, int indent, Qt::Alignment alignment) {
        QString html = restoreSources(literal(node), m_formulas);
        if (html.endsWith(QLatin1Char('\n'))) html.chop(1);
        newBlock(blockFormat(indent, alignment), baseFormat());
        insertText(html.replace(QLatin1Char('\n'), QChar::LineSeparator), baseFormat());
    }

    // Writes one block node and recurses into containers. depth counts the recursion and chooses
    // the switch to flat output; indent counts only visible steps and can lag behind, as the
    // fallback at the end goes deeper without indenting.
    void block(cmark_node* node, int indent, Qt::Alignment alignment, int depth) {
        if (depth > kMaxBlockDepth) {
            flatBlocks(node, indent, alignment);
            return;
        }
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_HEADING:
            paragraph(node, indent, alignment);
            return;
        case CMARK_NODE_LIST: {
            QTextListFormat listFormat;
            const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
            // Bullets are dropped only when the list consists of task items, where the check box
            // serves as marker. One ordinary item among them brings the marker back for the whole
            // list.
            bool allTasks = true;
            for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item))
                allTasks = allTasks && typeString(item) == QLatin1String("tasklist");
            listFormat.setStyle(allTasks ? QTextListFormat::ListStyleUndefined
                                         : ordered ? QTextListFormat::ListDecimal
                                                   : QTextListFormat::ListDisc);
            // One step deeper than the surroundings: a list at indent 0 gets 1, and a list nested
            // in it is called with indent 1 and gets 2.
            listFormat.setIndent(qMin(indent + 1, kMaxIndent));
            QTextList* textList = nullptr;
            for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
                const bool task = typeString(item) == QLatin1String("tasklist");
                const bool done = task && cmark_gfm_extensions_get_tasklist_item_checked(item);
                bool first = true;
                for (cmark_node* child = cmark_node_first_child(item); child; child = cmark_node_next(child)) {
                    // Only a paragraph that opens the item joins the list and takes its marker.
                    // What follows in the item is written as blocks of its own, one step in.
                    if (first && cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH) {
                        // The block's indent stays 0 because Qt adds the list's indent to it;
                        // setting both would shift the item twice.
                        newBlock(blockFormat(0, Qt::AlignLeft), baseFormat());
                        // createList() turns the current block into the first item, so the list
                        // can be made only once such a block exists. Later blocks are added to the
                        // same list, which keeps the numbering running.
                        if (!textList) {
                            textList = m_cursor.createList(listFormat);
                        } else {
                            textList->add(m_cursor.block());
                        }
                        if (task) m_cursor.insertText(done ? QStringLiteral("\u2611 ") : QStringLiteral("\u2610 "), baseFormat());
                        inlines(child, baseFormat());
                    } else {
                        block(child, indent + 1, Qt::AlignLeft, depth + 1);
                    }
                    first = false;
                }
                if (!cmark_node_first_child(item)) {  // an empty item still shows its marker
                    newBlock(blockFormat(0, Qt::AlignLeft), baseFormat());
                    if (!textList) textList = m_cursor.createList(listFormat);
                    else textList->add(m_cursor.block());
                    if (task) m_cursor.insertText(done ? QStringLiteral("\u2611") : QStringLiteral("\u2610"), baseFormat());
                }
            }
            return;
        }
        case CMARK_NODE_BLOCK_QUOTE:
            // A quote is shown by indentation and centring alone; its depth still counts towards
            // the nesting limit.
            for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child))
                block(child, indent + 1, Qt::AlignHCenter, depth + 1);
            return;
        case CMARK_NODE_CODE_BLOCK:
            codeBlock(node, indent);
            return;
        case CMARK_NODE_HTML_BLOCK:
            htmlBlock(node, indent, alignment);
            return;
        // Draws nothing when nested either, in line with addMarkdown(), which skips rules at the
        // top level.
        case CMARK_NODE_THEMATIC_BREAK:
            return;
        case CMARK_NODE_FOOTNOTE_DEFINITION: {
            bool first = true;
            for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
                // The raised mark goes into the block of the opening paragraph, so mark and note
                // text share a line. Later blocks of the note are indented one step further.
                if (first && cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH) {
                    newBlock(blockFormat(indent, Qt::AlignLeft), baseFormat());
                    QTextCharFormat mark = baseFormat();
                    mark.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
                    m_cursor.insertText(restoreSources(literal(node), m_formulas) + QLatin1Char(' '), mark);
                    inlines(child, baseFormat());
                } else {
                    block(child, indent + 1, Qt::AlignLeft, depth + 1);
                }
                first = false;
            }
            return;
        }
        default:
            break;
        }
        if (typeString(node) == QLatin1String("table")) {
            table(node, indent);
            return;
        }
        // A node type not handled above is treated as a plain wrapper: its children are written at
        // the same indent and alignment.
        for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child))
            block(child, indent, alignment, depth + 1);
    }

    // What lies below the deepest level drawn: its paragraphs, code and tables one after the
    // other, walked without recursion however deep the card nests.
    void flatBlocks(cmark_node* root, int indent, Qt::Alignment alignment) {
        // The walk starts with the root itself, so a paragraph just past the limit is drawn
        // although it has no blocks below it. Lists and quotes met on the way add neither marker
        // nor indent.
        std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root), cmark_iter_free);
        cmark_event_type event;
        while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
            if (event != CMARK_EVENT_ENTER) continue;
            cmark_node* node = cmark_iter_get_node(iter.get());
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_PARAGRAPH:
            case CMARK_NODE_HEADING:
                paragraph(node, indent, alignment);
                // paragraph() has already walked the inline content, so the iterator goes on
                // behind this node.
                cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
                continue;
            case CMARK_NODE_CODE_BLOCK:
                codeBlock(node, indent);
                // Code and HTML blocks are leaves in cmark: they have no children to skip, so the
                // iterator needs no reset.
                continue;
            case CMARK_NODE_HTML_BLOCK:
                htmlBlock(node, indent, alignment);
                continue;
            default:
                break;
            }
            if (typeString(node) == QLatin1String("table")) {
                table(node, indent);
                cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
            }
        }
    }

    // Draws the part of the table that tableShape() allows. Cell text goes through inlines(), so
    // emphasis, links and formulas work there as in a paragraph.
    void table(cmark_node* node, int indent) {
        const TableShape shape = tableShape(node);
        const int columns = shape.columns;
        const int rows = shape.rows;
        const uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(node);
        // Leaves before anything is inserted, so a table without rows or columns adds no empty
        // block.
        if (columns <= 0 || rows <= 0) return;

        // Besides starting a block, this clears m_fresh, so the block after the table is appended
        // instead of reformatting the first one.
        newBlock(blockFormat(indent, Qt::AlignHCenter), baseFormat());
        QTextTableFormat format;
        format.setBorder(1);
        format.setBorderBrush(m_style.divider);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setBorderCollapse(true);
        format.setCellSpacing(0);
        format.setCellPadding(6);
        format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        QList<QTextLength> widths;
        // Equal shares of the full width whatever the cells hold: four columns get 25 percent
        // each.
        for (int i = 0; i < columns; ++i) widths << QTextLength(QTextLength::PercentageLength, 100.0 / columns);
        format.setColumnWidthConstraints(widths);
        QTextTable* textTable = m_cursor.insertTable(rows, columns, format);

        int r = 0;
        // Both loops stop at the drawn size as well as at the end of the nodes, because the Qt
        // table has no cells beyond it. A row with fewer cells leaves the rest empty.
        for (cmark_node* row = cmark_node_first_child(node); row && r < rows; row = cmark_node_next(row), ++r) {
            const bool head = typeString(row) == QLatin1String("table_header");
            int c = 0;
            for (cmark_node* cell = cmark_node_first_child(row); cell && c < columns; cell = cmark_node_next(cell), ++c) {
                QTextCursor cellCursor = textTable->cellAt(r, c).firstCursorPosition();
                Qt::Alignment alignment = Qt::AlignLeft;
                // The parser gives one letter per column. Anything other than 'c' or 'r' is set
                // left, and header cells are centred whatever their column says.
                const char a = alignments ? char(alignments[c]) : 0;
                if (head || a == 'c') alignment = Qt::AlignHCenter;
                else if (a == 'r') alignment = Qt::AlignRight;
                QTextBlockFormat cellBlock;
                cellBlock.setAlignment(alignment);
                cellCursor.setBlockFormat(cellBlock);
                QTextCharFormat cellFormat = baseFormat();
                if (head) cellFormat.setFontWeight(700);
                // inlines() writes at m_cursor, so the cell's cursor takes its place for the call
                // and the second swap puts the outer one back.
                std::swap(m_cursor, cellCursor);
                inlines(cell, cellFormat);
                std::swap(m_cursor, cellCursor);
            }
        }
        // Steps from the last cell into the block behind the table. Without the move, whatever
        // follows would be written into that cell.
        m_cursor = textTable->lastCursorPosition();
        m_cursor.movePosition(QTextCursor::NextBlock);
    }

    // The inline content of a block. Emphasis, links and the rest nest as deep as the text
    // is long, so the tree is walked with an explicit stack of formats, not by recursion.
    void inlines(cmark_node* parent, const QTextCharFormat& format) {
        std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(parent), cmark_iter_free);
        // The bottom entry is the block's own format; text outside any emphasis or link uses it.
        std::vector<QTextCharFormat> formats{format};
        cmark_event_type event;
        while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
            cmark_node* node = cmark_iter_get_node(iter.get());
            // The iterator also reports entering and leaving the parent. Its format is already on
            // the stack, so neither event may push or pop.
            if (node == parent) continue;
            if (event == CMARK_EVENT_EXIT) {
                formats.pop_back();
                continue;
            }
            // A copy, not a reference: the push_back calls below can move the vector's storage.
            const QTextCharFormat current = formats.back();
            switch (cmark_node_get_type(node)) {
            // Leaves: no exit event follows.
            case CMARK_NODE_TEXT:
                // One text node can hold several formulas: "a", a placeholder and "b" come back as
                // text, formula and text, inserted in that order. An index outside the formula
                // list draws nothing.
                for (const Run& run : splitPlaceholders(literal(node))) {
                    if (run.formula < 0) {
                        insertText(run.text, current);
                    } else if (run.formula < m_formulas.size()) {
                        formula(m_formulas[run.formula], current);
                    }
                }
                continue;
            // A single line break in the card is shown as a line break, not as a blank. The
            // separator keeps both lines in the same paragraph.
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK:
                m_cursor.insertText(QString(QChar::LineSeparator), current);
                continue;
            case CMARK_NODE_CODE: {
                QTextCharFormat code = current;
                code.setFontFamilies({QStringLiteral("monospace")});
                // Inside code a formula reads as it was typed, delimiters included, so its source
                // is put back instead of a picture.
                insertText(restoreSources(literal(node), m_formulas), code);
                continue;
            }
            case CMARK_NODE_HTML_INLINE:
                insertText(restoreSources(literal(node), m_formulas), current);
                continue;
            // Containers: the format pushed here is popped at their exit event.
            case CMARK_NODE_EMPH: {
                QTextCharFormat f = current;
                f.setFontItalic(true);
                formats.push_back(f);
                continue;
            }
            case CMARK_NODE_STRONG: {
                QTextCharFormat f = current;
                f.setFontWeight(700);
                formats.push_back(f);
                continue;
            }
            case CMARK_NODE_LINK: {
                QTextCharFormat f = current;
                // The math pass runs before links are recognised, so an address with dollar signs
                // can hold a placeholder. It is put back here, or the link would lead elsewhere.
                const QString url = restoreSources(QString::fromUtf8(cmark_node_get_url(node)), m_formulas);
                f.setFontUnderline(true);
                if (m_toolkit) f.setForeground(m_style.link);
                // A link without an address is underlined but gets no anchor, so it cannot be
                // activated.
                if (!url.isEmpty()) {
                    f.setAnchor(true);
                    f.setAnchorHref(url);
                }
                formats.push_back(f);
                continue;
            }
            case CMARK_NODE_IMAGE:
                // Markdown images are drawn by the media views; a paragraph shows nothing for them.
                formats.push_back(current);
                cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
                continue;
            case CMARK_NODE_FOOTNOTE_REFERENCE: {
                QTextCharFormat f = current;
                f.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
                m_cursor.insertText(restoreSources(literal(node), m_formulas), f);
                formats.push_back(current);
                cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
                continue;
            }
            default:
                break;
            }
            // Containers without a case of their own end up here. Those with children push a
            // format even when nothing changes, so that their exit event has one to pop.
            QTextCharFormat f = current;
            if (typeString(node) == QLatin1String("strikethrough")) {
                f.setFontStrikeOut(true);
            } else if (!cmark_node_first_child(node)) {
                insertText(restoreSources(literal(node), m_formulas), current);
                formats.push_back(current);
                cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
                continue;
            }
            formats.push_back(f);
        }
    }

    // Inserts a formula in one of three states: a picture when the typesetter has it cached, the
    // TeX text when typesetting failed, or a blank while it is still to come. The state is stored
    // in the format of the inserted characters.
    void formula(const Formula& formula, const QTextCharFormat& format) {
        MathRequest request;
        request.tex = m_toolkit ? toolkitFormula(formula.tex) : formula.tex;
        request.display = formula.display;
        // Size and colour come from the surrounding text, so a formula in a heading grows with it
        // and one in a coloured link takes that colour. Both are part of the request.
        request.pixelSize = pixelSizeOf(format.font());
        request.color = format.foreground().color();
        request.devicePixelRatio = qApp ? qApp->devicePixelRatio() : 1.0;

        QTextCharFormat marked = format;
        // Stores the TeX as the card has it, not the form toolkitFormula() made for the
        // typesetter.
        marked.setProperty(FormulaTexProperty, formula.tex);
        marked.setProperty(FormulaDisplayProperty, formula.display);

        MathTypesetter& typesetter = MathTypesetter::instance();
        const MathImage* image = typesetter.cached(request);
        if (!image) {
            // Asked for once per block: the block gives each key back once when it goes.
            const QString key = MathTypesetter::cacheKey(request);
            if (!m_pending.contains(key)) {
                typesetter.request(request);
                m_pending.insert(key);
            }
            marked.setProperty(FormulaStateProperty, int(FormulaState::Pending));
            // An en space holds the formula's position, and its format carries the TeX and the
            // pending state.
            m_cursor.insertText(QString(QChar(0x2002)), marked);
            return;
        }
        // A formula that cannot be set still shows its TeX, in the error size and colour, through
        // insertText() so that a long one can wrap.
        if (!image->ok()) {
            QTextCharFormat error = marked;
            QFont font = error.font();
            font.setPixelSize(qRound(m_style.errorPixelSize));
            error.setFont(font);
            error.setForeground(m_style.mathError);
            error.setProperty(FormulaStateProperty, int(FormulaState::Failed));
            insertText(formula.tex, error);
            return;
        }
        // The document finds a picture by name, so each one inserted needs a name of its own. The
        // counter starts anew with each writer, which is enough because the names are looked up
        // per document.
        const QUrl name(QStringLiteral("quibbet-math:%1").arg(++m_images));
        m_document.addResource(QTextDocument::ImageResource, name, image->image);
        QTextImageFormat picture;
        // The surrounding format comes over first, link address included, so a formula inside a
        // link stays part of it. The picture's own name and size are set on top.
        picture.merge(marked);
        picture.setName(name.toString());
        // The size in layout units, not in pixels: a picture 80 pixels wide with a device pixel
        // ratio of 2 takes up 40 units.
        const QSizeF size = image->image.deviceIndependentSize();
        picture.setWidth(size.width());
        picture.setHeight(size.height());
        picture.setVerticalAlignment(QTextCharFormat::AlignMiddle);
        picture.setProperty(FormulaStateProperty, int(FormulaState::Typeset));
        m_cursor.insertImage(picture);
    }

    QTextDocument& m_document;
    // Cache keys of the formulas this block waits for. The set belongs to the caller and is only
    // added to here.
    QSet<QString>& m_pending;
    const CardMarkdownStyle& m_style;
    const QList<Formula>& m_formulas;
    // True for documents written by toolkitBlock(). It chooses the adapted TeX and the link
    // colour.
    bool m_toolkit;
    QTextCursor m_cursor;
    // True until newBlock() has used the document's initial empty block.
    bool m_fresh = true;
    int m_images = 0;
};

}  // namespace

// Without a style, one is taken from the current theme and the widget's font. The style and the
// layout must be in place before build(), which hands them to the blocks it creates.
CardMarkdownView::CardMarkdownView(const QString& text, std::optional<CardMarkdownStyle> style,
                                   std::optional<QString> keyPrefix, QWidget* parent)
    : QWidget(parent), m_text(text), m_keyPrefix(std::move(keyPrefix)) {
    m_style = style ? *style : CardMarkdownStyle::fromTheme(AppTheme::current(), font());
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Wrapped text gets taller as it gets narrower, so the parent layout has to ask for the height
    // at a given width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    build();
}

namespace {

// What one side shows at most. Card text arrives through imports, sync and the local API, and
// a side beyond these would hold the window for seconds: the view shows its start and says
// that the rest is not shown. The stored card is never touched.
constexpr qsizetype kMaxShownChars = 100000;
// Counts text blocks, code blocks, pictures and audio buttons together, over the whole side and
// not per text piece.
constexpr int kMaxShownBlocks = 500;
// The Markdown parser's time grows with the square of the open brackets in a paragraph
// ("![[]()" over and over); no real card has this many.
constexpr int kMaxShownBrackets = 5000;

// Where a side's shown part ends, or nothing when it is shown whole.
std::optional<qsizetype> shownEnd(const QString& text) {
    // The earlier of two limits wins: the character count, or the place of the first bracket over
    // the allowed number. Brackets are counted over the whole side, and setting end to i also ends
    // the loop.
    qsizetype end = qMin(text.size(), kMaxShownChars);
    int brackets = 0;
    for (qsizetype i = 0; i < end; ++i) {
        if (text[i] == u'[' && ++brackets > kMaxShownBrackets) end = i;
    }
    if (end == text.size()) return std::nullopt;
    // At a line break when there is one near the limit, never inside a surrogate pair.
    const qsizetype lineBreak = end > 0 ? text.lastIndexOf(QLatin1Char('\n'), end - 1) : -1;
    // With end at 100000, a line break at 90000 or later is used as the cut. An earlier one would
    // drop too much, so the cut then stays at the limit.
    if (lineBreak >= end * 9 / 10) return lineBreak;
    // A high surrogate in last place has its other half behind the cut, so it is dropped too.
    if (end > 0 && text[end - 1].isHighSurrogate()) --end;
    return end;
}

}  // namespace

// The text is shortened first and prepared afterwards, so that prepareText() can close a code
// fence that the cut left open. The note comes last, as any step before it may set m_cut.
void CardMarkdownView::build() {
    const std::optional<qsizetype> end = shownEnd(m_text);
    if (end) m_cut = true;
    const QString prepared = prepareText(end ? m_text.left(*end) : m_text);
    const QList<Segment> segments = parseSegments(prepared);
    const bool hasMedia = std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.ref.has_value(); });
    if (!hasMedia) {
        const QString trimmed = prepared.trimmed();
        // The parser finds no block in a single blank, so an empty side gets no widget from this
        // call; the line it takes up is added right below.
        addMarkdown(trimmed.isEmpty() ? QStringLiteral(" ") : trimmed);
        if (trimmed.isEmpty()) {
            // An empty side still takes one line.
            auto* blank = new CardMarkdownTextBlock(
                CardMarkdownBlockKind::Paragraph, m_style,
                [style = m_style](QTextDocument& document, QSet<QString>&) {
                    QTextCursor cursor(&document);
                    QTextCharFormat format;
                    format.setFont(style.font);
                    cursor.insertText(QStringLiteral(" "), format);
                },
                this);
            m_layout->addWidget(blank);
        }
    } else {
        // Collected before any widget is made, so the first picture's view also knows the ones
        // after it.
        QStringList imageRefs;
        for (const Segment& s : segments)
            if (s.isImage) imageRefs << *s.ref;
        // The key of an audio button is prefix, underscore and reference, with "null" standing for
        // an absent prefix. The same reference used twice on one side gives the same key.
        const QString prefix = m_keyPrefix.value_or(QStringLiteral("null"));
        for (const Segment& s : segments) {
            if (m_blocks >= kMaxShownBlocks) {
                m_cut = true;
                break;
            }
            if (!s.ref) {
                addMarkdown(s.text.isEmpty() ? QStringLiteral(" ") : s.text);
                continue;
            }
            // Only media are counted here; addMarkdown() counts the blocks it adds for a text
            // piece.
            ++m_blocks;
            if (s.isImage) {
                m_layout->addWidget(new InlineImageView(*s.ref, imageRefs, this), 0, Qt::AlignHCenter);
            } else {
                m_layout->addWidget(new AudioButtonView(*s.ref, prefix + QLatin1Char('_') + *s.ref, this), 0,
                                    Qt::AlignHCenter);
            }
        }
    }
    if (m_cut) {
        auto* note = new QLabel(LocalizationScope::instance().localizations().cardTextCut(), this);
        note->setObjectName(QStringLiteral("cardCutNote"));
        note->setTextFormat(Qt::PlainText);
        note->setWordWrap(true);
        note->setAlignment(Qt::AlignCenter);
        QFont font = m_style.font;
        font.setItalic(true);
        font.setBold(false);
        // Four fifths of the body size, but never below 12: a base of 20 gives 16, and a base of
        // 14 would give 11 and is raised to 12.
        font.setPixelSize(qMax(12, qRound(m_style.basePixelSize() * 0.8)));
        note->setFont(font);
        QPalette palette = note->palette();
        QColor muted = m_style.text;
        // Multiplied rather than set, so a text colour that is already translucent still gets
        // fainter.
        muted.setAlphaF(muted.alphaF() * 0.7);
        palette.setColor(QPalette::WindowText, muted);
        note->setPalette(palette);
        m_layout->addWidget(note);
    }
    // Blocks keep the height of their content; room left over stays below.
    m_layout->addStretch();
}

// Adds one widget per top-level block, followed by the pictures found in it. Each piece is parsed
// on its own, so a link or footnote definition in one piece is unknown to the next.
void CardMarkdownView::addMarkdown(const QString& text) {
    const Parsed parsed = parseMarkdown(expandLeadingTabs(text));
    // Checked here on the tree because the build function below has no access to the view and so
    // cannot set m_cut while it draws the table.
    if (cutsTable(parsed.root.get())) m_cut = true;
    const CardMarkdownStyle style = m_style;
    for (cmark_node* node = cmark_node_first_child(parsed.root.get()); node; node = cmark_node_next(node)) {
        const cmark_node_type type = cmark_node_get_type(node);
        if (type == CMARK_NODE_THEMATIC_BREAK) continue;  // "***" and "___" draw nothing
        if (m_blocks >= kMaxShownBlocks) {
            m_cut = true;
            return;
        }
        // Code at the top level gets a widget of its own; DocumentWriter::codeBlock() handles code
        // nested in lists and quotes. An empty block adds no widget and does not count towards the
        // limit.
        if (type == CMARK_NODE_CODE_BLOCK) {
            QString code = restoreSources(literal(node), parsed.formulas);
            if (code.endsWith(QLatin1Char('\n'))) code.chop(1);
            if (code.isEmpty()) continue;
            ++m_blocks;
            m_layout->addWidget(new CardMarkdownCodeBlock(code, m_style, this));
            continue;
        }
        const bool centred = type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING;
        // Skips the text widget, which would be an empty line above the pictures. A heading
        // without any content ends here as well and draws nothing.
        if (centred && onlyImages(node)) {
            addMarkdownImages(node);
            continue;
        }
        const CardMarkdownBlockKind kind = type == CMARK_NODE_PARAGRAPH ? CardMarkdownBlockKind::Paragraph
                                           : type == CMARK_NODE_HEADING ? CardMarkdownBlockKind::Heading
                                                                        : CardMarkdownBlockKind::Rich;
        // node is a plain pointer into the tree, so the captured root must stay in this list even
        // though the body never uses it. The captures are copies because the function can run
        // again after addMarkdown() has returned.
        auto build = [root = parsed.root, formulas = parsed.formulas, style, node, centred, type](QTextDocument& document,
                                                                                                    QSet<QString>& pending) {
            // One edit: otherwise every insertion places the cursor again, laying out the
            // whole block each time.
            QTextCursor edit(&document);
            edit.beginEditBlock();
            DocumentWriter writer(document, pending, style, formulas, !centred);
            if (!centred) {
                writer.toolkitBlock(node);
            } else {
                writer.centredBlock(node, type == CMARK_NODE_HEADING ? writer.headingSize(cmark_node_get_heading_level(node)) : 0);
            }
            edit.endEditBlock();
        };
        ++m_blocks;
        auto* block = new CardMarkdownTextBlock(kind, m_style, build, this);
        // The flag is read at the moment of the click, so changing it later also affects blocks
        // that already exist.
        connect(block, &CardMarkdownTextBlock::linkActivated, this, [this](const QString& address) {
            if (!m_linksInert) launchUrl(address);
        });
        m_layout->addWidget(block);
        addMarkdownImages(node);
    }
}

void CardMarkdownView::addMarkdownImages(cmark_node* block) {
    // Images inside a paragraph, heading, list or table: each a centred block of its own, right
    // after the block that holds it.
    cmark_iter* iter = cmark_iter_new(block);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        // A picture is a container in cmark and is reported on entering and on leaving; taking the
        // first event alone draws it once.
        if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_IMAGE) continue;
        // Drops everything from the first "#" on: "pic.png#small" is loaded as "pic.png".
        const QString src = QString::fromUtf8(cmark_node_get_url(node)).section(QLatin1Char('#'), 0, 0);
        if (m_blocks >= kMaxShownBlocks) {
            m_cut = true;
            break;
        }
        // The builder may give no view for an address; then nothing is added and the limit is not
        // used up.
        if (CardImageView* view = MarkdownImageBuilder::build(src, this)) {
            ++m_blocks;
            m_layout->addWidget(view, 0, Qt::AlignHCenter);
        }
    }
    cmark_iter_free(iter);
}

// Asks the blocks that exist now and keeps no count of its own, so the answer changes as they get
// their formulas.
bool CardMarkdownView::waitingForMath() const {
    const auto blocks = findChildren<CardMarkdownTextBlock*>();
    return std::any_of(blocks.begin(), blocks.end(), [](const CardMarkdownTextBlock* b) { return b->waitingForMath(); });
}

namespace {

// A mail link may name files to attach or headers to set; the desktop gets only the address
// and the parts a reader can see in the new message before sending it.
QUrl mailLinkForDesktop(const QUrl& url) {
    static const QStringList kept{QStringLiteral("subject"), QStringLiteral("body"), QStringLiteral("cc"),
                                  QStringLiteral("bcc")};
    QStringList query;
    const QUrlQuery items(url);
    // Read in encoded form, so that an "&" or "=" inside a value stays encoded and cannot be taken
    // for a separator when the parts are joined again.
    for (const auto& [key, value] : items.queryItems(QUrl::FullyEncoded)) {
        // The name is decoded and lower-cased for the comparison only, so "%53ubject" and
        // "SUBJECT" both count as "subject". "subject=Hi&attach=f" is reduced to "subject=Hi".
        const QString name = QUrl::fromPercentEncoding(key.toUtf8()).trimmed().toLower();
        if (kept.contains(name)) query << key + QLatin1Char('=') + value;
    }
    // Put together from the path and the kept parts, so a fragment is left behind too.
    QString address = QStringLiteral("mailto:") + url.path(QUrl::FullyEncoded);
    if (!query.isEmpty()) address += QLatin1Char('?') + query.join(QLatin1Char('&'));
    return QUrl(address, QUrl::StrictMode);
}

}  // namespace

void CardMarkdownView::launchUrl(const QString& address) {
    QUrl url(address, QUrl::StrictMode);
    // A malformed address ends here quietly, with neither message nor signal. One that is valid
    // but not opened gets both below.
    if (!url.isValid()) return;
    // Card text comes from imports, the cloud and the local API: only web and mail addresses
    // are handed to the desktop.
    const QString scheme = url.scheme().toLower();
    const bool allowed = scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
    if (scheme == QLatin1String("mailto")) url = mailLinkForDesktop(url);
    // Falls through to the message when the scheme is not allowed, the rebuilt mail link is
    // invalid or the desktop refuses. A relative link such as "page.html" has no scheme and is
    // turned down here.
    if (allowed && url.isValid() && QDesktopServices::openUrl(url)) return;
    const QString message = LocalizationScope::instance().localizations().cannotOpenLink();
    // The snack bar needs a visible view, but the signal is sent either way.
    if (isVisible()) FloatingSnackBarService::instance().showSnackBar(message, std::nullopt, true);
    emit linkFailed(message);
}

// Works on the whole text as given, without the limits and the preparation used for display.
QString cardPlainText(const QString& text) {
    const Parsed parsed = parseMarkdown(text);
    // The words of the text, code and formulas; list marks, emphasis, link targets and tags
    // go, and every block or line break becomes a blank.
    QString plain;
    cmark_iter* iter = cmark_iter_new(parsed.root.get());
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        const cmark_node_type type = cmark_node_get_type(node);
        // These are leaves, reported once, so their text cannot be added twice. The alternative
        // text of a picture is included, as its text nodes lie inside the picture node. HTML
        // matches no branch and is left out.
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_CODE_BLOCK) {
            plain += literal(node);
        } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
            // Container blocks add a blank on leaving, which keeps the last word of one paragraph
            // apart from the first of the next. Code needs none, as its literal already ends with
            // a line break.
            plain += QLatin1Char(' ');
        } else if (event == CMARK_EVENT_EXIT && (type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK) {
            plain += QLatin1Char(' ');
        }
    }
    cmark_iter_free(iter);
    QString out;
    // Placeholders are resolved only after the pieces are joined. "**b** $x$" gives "b", a blank
    // and formula 0, hence "b x". value() yields an empty formula for an unknown index, and
    // simplified() folds the extra blanks.
    for (const Run& run : splitPlaceholders(plain))
        out += run.formula >= 0 ? parsed.formulas.value(run.formula).tex : run.text;
    return out.simplified();
}
