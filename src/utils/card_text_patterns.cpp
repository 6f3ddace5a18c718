#include "utils/card_text_patterns.h"

#include <algorithm>

namespace card_text {

namespace {

bool isBlankOrMark(QChar c) {
    switch (c.unicode()) {
    case u' ': case u'\t': case u'\n': case u'\v': case u'\f': case u'\r':
    case u'?': case u'!': case u'.': case u',': case u':':
    case u'？': case u'！': case u'。': case u'，': case u'：':
        return true;
    default:
        return false;
    }
}

}  // namespace

const QRegularExpression& codeFencePattern() {
    // One line each: blanks only, never a line break, around the optional word.
    static const QRegularExpression re(QStringLiteral(R"(^(`{3,})[^\S\n]*(\S+)?[^\S\n]*$)"),
                                       QRegularExpression::MultilineOption);
    return re;
}

const QRegularExpression& displayLinePattern() {
    static const QRegularExpression re(QStringLiteral(R"(^(?:\${1,2}|\\\[(.+)\\\])$)"));
    return re;
}

std::optional<Fence> openingFence(QStringView line) {
    qsizetype i = 0;
    while (i < line.size() && i < 4 && line[i] == QLatin1Char(' ')) ++i;
    if (i > 3 || i >= line.size()) return std::nullopt;
    const QChar marker = line[i];
    if (marker != QLatin1Char('`') && marker != QLatin1Char('~')) return std::nullopt;
    int n = 0;
    while (i + n < line.size() && line[i + n] == marker) ++n;
    if (n < 3) return std::nullopt;
    if (marker == QLatin1Char('`') && line.indexOf(QLatin1Char('`'), i + n) >= 0) return std::nullopt;
    return Fence{marker, n};
}

bool closesFence(QStringView line, const Fence& fence) {
    const auto f = openingFence(line);
    if (!f || f->marker != fence.marker || f->length < fence.length) return false;
    const QStringView trimmed = line.trimmed();
    return trimmed.size() == trimmed.count(fence.marker);
}

// Whether a closing delimiter at c can end a formula does not depend on where the formula
// started: the character before a formula's first character is never a backslash, so c is
// reached exactly when the backslashes right before it are even in number. The first usable
// closing delimiter after any position is therefore looked up in a table, one per delimiter.
InlineMathScanner::InlineMathScanner(const QString& text, bool storedBreaks)
    : m_text(text), m_n(text.size()), m_storedBreaks(storedBreaks) {
    m_lineEnd.resize(m_n + 1);
    m_lineEnd[m_n] = m_n;
    for (qsizetype p = m_n - 1; p >= 0; --p) m_lineEnd[p] = m_text[p] == u'\n' ? p : m_lineEnd[p + 1];
    m_evenBackslashes.resize(m_n + 1);
    qsizetype run = 0;
    for (qsizetype p = 0; p <= m_n; ++p) {
        m_evenBackslashes[p] = run % 2 == 0;
        run = p < m_n && m_text[p] == u'\\' ? run + 1 : 0;
    }
}

std::optional<InlineMathScanner::Match> InlineMathScanner::matchAt(qsizetype i) {
    for (int k = 0; k < kMathPairCount; ++k) {
        const QLatin1String open(kMathPairs[k].open);
        if (!QStringView(m_text).mid(i).startsWith(open)) continue;
        const qsizetype start = i + open.size();
        if (start + 1 > m_n) continue;
        const qsizetype close = nextClose(QLatin1String(kMathPairs[k].close))[start + 1];
        if (close >= m_lineEnd[start]) continue;
        return Match{k, start, close, close + qsizetype(qstrlen(kMathPairs[k].close))};
    }
    return std::nullopt;
}

// For every position, the first closing delimiter at or after it that may end a formula:
// reached from the formula's start and followed by a blank, a mark or the end of a line.
const std::vector<qsizetype>& InlineMathScanner::nextClose(QLatin1String close) {
    auto& table = m_closes[close];
    if (!table.empty()) return table;
    table.resize(m_n + 2, m_n + 1);
    const QStringView text(m_text);
    for (qsizetype p = m_n; p >= 0; --p) {
        const qsizetype after = p + close.size();
        bool usable = after <= m_n && m_evenBackslashes[p] && text.mid(p).startsWith(close);
        if (usable && after < m_n && !isBlankOrMark(m_text[after]))
            usable = m_storedBreaks && text.mid(after).startsWith(QLatin1String("\\n"));
        table[p] = usable ? p : table[p + 1];
    }
    return table;
}

BacktickRuns::BacktickRuns(const QString& text) : m_text(text) {
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] != u'`') {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < text.size() && text[j] == u'`') ++j;
        m_byLength[j - i].push_back(i);
        i = j;
    }
}

qsizetype BacktickRuns::codeSpanEnd(qsizetype i) const {
    qsizetype run = 0;
    while (i + run < m_text.size() && m_text[i + run] == u'`') ++run;
    const auto it = m_byLength.find(run);
    if (it == m_byLength.end()) return i + run;
    const auto next = std::lower_bound(it->second.begin(), it->second.end(), i + run);
    return next == it->second.end() ? i + run : *next + run;
}

}  // namespace card_text
