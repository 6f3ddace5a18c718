#include "widgets/card_markdown_text.h"

#include "utils/card_text_patterns.h"

#include <QRegularExpression>
#include <QStringList>

namespace card_markdown {

using card_text::closesFence;
using card_text::codeFencePattern;
using card_text::displayLinePattern;
using card_text::inlineMathPattern;
using card_text::kMathPairCount;
using card_text::kMathPairs;
using card_text::openingFence;

namespace {

const QChar kPlaceholderOpen(0xE000);
const QChar kPlaceholderClose(0xE001);

// Compiled once per process, on first use.
const QRegularExpression& mediaRefPattern() {
    static const QRegularExpression re(QStringLiteral(R"(\[media:(image|audio):([^\]]+)\]|\[media:([^\]]+)\])"));
    return re;
}

QString placeholder(int index) {
    return kPlaceholderOpen + QString::number(index) + kPlaceholderClose;
}

// Replaces the inline formulas of a run of ordinary lines; formulas never start inside a
// code span, and a backslash escapes the next character unless a formula starts there.
QString replaceInline(const QString& text, QList<Formula>& formulas) {
    const QRegularExpression& re = inlineMathPattern();
    QString out;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('$') || c == QLatin1Char('\\') || c == QLatin1Char('(') || c == QLatin1Char('[')) {
            const auto m = re.match(text, i, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
            if (m.hasMatch()) {
                int alternative = 0;
                while (alternative < kMathPairCount && !m.hasCaptured(alternative + 2)) ++alternative;
                Formula f;
                f.tex = m.captured(alternative + 2);
                // \ce and \pu are mhchem commands: the typesetter needs them with their braces.
                if (alternative == 2 || alternative == 3) f.tex = m.captured(1);
                f.source = m.captured(1);
                f.display = alternative < kMathPairCount && kMathPairs[alternative].display;
                out += placeholder(int(formulas.size()));
                formulas << f;
                i = m.capturedEnd(1);
                continue;
            }
            if (c == QLatin1Char('\\')) {
                out += text.mid(i, 2);
                i += 2;
                continue;
            }
        }
        if (c == QLatin1Char('`')) {
            qsizetype run = 0;
            while (i + run < n && text[i + run] == QLatin1Char('`')) ++run;
            // The closing run has exactly the same length.
            qsizetype j = i + run;
            qsizetype close = -1;
            while (j < n) {
                if (text[j] != QLatin1Char('`')) {
                    ++j;
                    continue;
                }
                qsizetype k = 0;
                while (j + k < n && text[j + k] == QLatin1Char('`')) ++k;
                if (k == run) {
                    close = j + k;
                    break;
                }
                j += k;
            }
            const qsizetype end = close >= 0 ? close : i + run;
            out += text.mid(i, end - i);
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

QString balanceCodeFences(const QString& text) {
    int count = 0;
    auto it = codeFencePattern().globalMatch(text);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count % 2 == 1 ? text + QStringLiteral("\n```") : text;
}

QString prepareText(const QString& text) {
    static const QRegularExpression rule(QStringLiteral(R"(^\s*-{3,}\s*$)"), QRegularExpression::MultilineOption);
    static const QRegularExpression numbered(QStringLiteral(R"(^(\d+)\.)"), QRegularExpression::MultilineOption);
    QString out = text;
    out.replace(rule, QStringLiteral("\n\n") + QString(6, QChar(0x2500)) + QStringLiteral("\n\n"));
    out.replace(numbered, QStringLiteral("\\1\\."));
    return balanceCodeFences(out);
}

QList<Segment> parseSegments(const QString& text) {
    QList<Segment> segments;
    qsizetype last = 0;
    auto it = mediaRefPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() > last) segments << Segment{text.mid(last, m.capturedStart() - last), false, false, std::nullopt};
        Segment media;
        media.isImage = m.captured(1) == QLatin1String("image");
        media.isAudio = m.captured(1) == QLatin1String("audio") || m.hasCaptured(3);
        media.ref = m.captured(0);
        segments << media;
        last = m.capturedEnd();
    }
    if (last < text.size()) segments << Segment{text.mid(last), false, false, std::nullopt};
    return segments;
}

QString expandLeadingTabs(const QString& text) {
    static const QRegularExpression tabs(QStringLiteral("^\\t+"), QRegularExpression::MultilineOption);
    QString out;
    qsizetype last = 0;
    auto it = tabs.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += QString(m.capturedLength() * 3, QLatin1Char(' '));
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

MathText extractMath(const QString& text) {
    MathText result;
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList out;
    QStringList ordinary;  // lines waiting for the inline pass
    auto flush = [&] {
        if (ordinary.isEmpty()) return;
        out << replaceInline(ordinary.join(QLatin1Char('\n')), result.formulas);
        ordinary.clear();
    };
    std::optional<card_text::Fence> fence;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (fence) {
            out << line;
            if (closesFence(line, *fence)) fence.reset();
            continue;
        }
        if (const auto m = displayLinePattern().match(line); m.hasMatch()) {
            flush();
            Formula f;
            f.display = true;
            f.block = true;
            if (m.hasCaptured(1)) {
                f.tex = m.captured(1);
                f.source = line;
            } else {
                QStringList body;
                qsizetype j = i + 1;
                while (j < lines.size() && !displayLinePattern().match(lines[j]).hasMatch()) body << lines[j++];
                f.tex = body.join(QLatin1Char('\n')).trimmed();
                f.source = lines.mid(i, qMin(j + 1, lines.size()) - i).join(QLatin1Char('\n'));
                i = j;  // the closing line is dropped
            }
            // A paragraph of its own.
            out << QString() << placeholder(int(result.formulas.size())) << QString();
            result.formulas << f;
            continue;
        }
        if (const auto f = openingFence(line)) {
            flush();
            fence = f;
            out << line;
            continue;
        }
        ordinary << line;
    }
    flush();
    result.text = out.join(QLatin1Char('\n'));
    return result;
}

QList<Run> splitPlaceholders(const QString& text) {
    QList<Run> runs;
    qsizetype last = 0;
    qsizetype open = text.indexOf(kPlaceholderOpen);
    while (open >= 0) {
        const qsizetype close = text.indexOf(kPlaceholderClose, open);
        if (close < 0) break;
        bool ok = false;
        const int index = QStringView(text).mid(open + 1, close - open - 1).toInt(&ok);
        if (ok) {
            if (open > last) runs << Run{text.mid(last, open - last), -1};
            runs << Run{QString(), index};
            last = close + 1;
        }
        open = text.indexOf(kPlaceholderOpen, close);
    }
    if (last < text.size()) runs << Run{text.mid(last), -1};
    return runs;
}

QString restoreSources(const QString& text, const QList<Formula>& formulas) {
    if (!text.contains(kPlaceholderOpen)) return text;
    QString out;
    for (const Run& run : splitPlaceholders(text)) {
        if (run.formula < 0) {
            out += run.text;
        } else if (run.formula < formulas.size()) {
            out += formulas[run.formula].source;
        }
    }
    return out;
}

}  // namespace card_markdown
