#include "utils/card_text_patterns.h"

#include <QStringList>

namespace card_text {

namespace {

QString escapeDelimiter(const QString& delimiter) {
    static const QString special = QStringLiteral("-/\\^$*+?.()|[]{}");
    QString out;
    for (QChar c : delimiter) {
        if (special.contains(c)) out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

QRegularExpression mathPattern(const QString& lineEnd) {
    QStringList alternatives;
    for (const DelimiterPair& pair : kMathPairs) {
        const QString open = escapeDelimiter(QString::fromLatin1(pair.open));
        const QString close = escapeDelimiter(QString::fromLatin1(pair.close));
        alternatives << open + QStringLiteral(R"(((?:\\.|[^\\\n])*?(?:\\.|[^\\\n]|(?!)") + close + QStringLiteral(")))") +
                            close;
    }
    return QRegularExpression(QStringLiteral("(") + alternatives.join(QLatin1Char('|')) +
                                  QStringLiteral(")(?=[\\s?!.,:？！。，：]|") + lineEnd + QStringLiteral(")"),
                              QRegularExpression::MultilineOption);
}

}  // namespace

const QRegularExpression& codeFencePattern() {
    // One line each: blanks only, never a line break, around the optional word.
    static const QRegularExpression re(QStringLiteral(R"(^(`{3,})[^\S\n]*(\S+)?[^\S\n]*$)"),
                                       QRegularExpression::MultilineOption);
    return re;
}

const QRegularExpression& inlineMathPattern() {
    static const QRegularExpression re = mathPattern(QStringLiteral("$"));
    return re;
}

const QRegularExpression& storedInlineMathPattern() {
    static const QRegularExpression re = mathPattern(QStringLiteral(R"($|\\n)"));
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

}  // namespace card_text
