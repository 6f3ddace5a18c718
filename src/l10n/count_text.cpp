#include "l10n/count_text.h"

#include <QRegularExpression>

#include "l10n/app_localizations.h"
#include "l10n/placeholders.h"

bool pluralFormFits(const QString& language, qint64 count) {
    const QString base = language.section(QLatin1Char('_'), 0, 0);
    const qint64 n = count < 0 ? -count : count;
    // One form for one, another for every other count.
    static const QStringList oneOther{QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("es"),
                                      QStringLiteral("fr"), QStringLiteral("it"), QStringLiteral("nl"),
                                      QStringLiteral("pt")};
    if (oneOther.contains(base)) return n != 1;
    // The catalogue's Russian and Polish forms are those of 5 (genitive plural).
    if (base == u"ru") {
        const qint64 tens = n % 100, units = n % 10;
        return (tens >= 11 && tens <= 14) || units == 0 || units >= 5;
    }
    if (base == u"pl") {
        const qint64 tens = n % 100, units = n % 10;
        return n != 1 && (units <= 1 || units >= 5 || (tens >= 12 && tens <= 14));
    }
    return true;
}

namespace {

QString fill(QStringView pattern, const QList<l10n::Arg>& args) {
    return l10n::fillPlaceholders(pattern, std::span(args.constData(), static_cast<size_t>(args.size())));
}

bool isBlank(QChar c) { return c.isSpace() || c == QChar(0x202F); }

}  // namespace

QString countText(const AppLocalizations& l10n, L10nKey key, qint64 count,
                  std::initializer_list<l10n::Arg> others) {
    const QString number = l10n::intText(count);
    const QString pattern = l10n.text(key);
    // "Files: {count}" reads right for any count already.
    static const QRegularExpression labelled(QStringLiteral(R"([:：]\s*\{count\})"));
    if (pluralFormFits(l10n.localeName(), count) || pattern.contains(labelled)) {
        QList<l10n::Arg> args{{u"count", number}};
        for (const l10n::Arg& other : others) args.append(other);
        return fill(pattern, args);
    }
    static const QRegularExpression blanks(QStringLiteral(R"(\s{2,})"));
    QString rest = QString(pattern)
                       .replace(QStringLiteral("{count}"), QString())
                       .replace(blanks, QStringLiteral(" "))
                       .trimmed();
    // The closing mark with the blank a language sets before it (French " ?").
    QString mark;
    if (rest.endsWith(u'?') || rest.endsWith(u'!') || rest.endsWith(u'.')) {
        qsizetype cut = rest.size() - 1;
        while (cut > 0 && isBlank(rest.at(cut - 1))) --cut;
        mark = rest.mid(cut);
        rest.truncate(cut);
    }
    const bool question = mark.endsWith(u'?');
    // Spanish opens an exclamation too; it goes with its closing mark.
    if (!question && rest.startsWith(u'¡')) rest = rest.mid(1).trimmed();
    if (rest.isEmpty()) return number;
    if (rest.at(0) != u'{') rest[0] = rest.at(0).toUpper();
    QString labelledText;
    if (question) {
        labelledText = rest + QStringLiteral(" (") + number + QLatin1Char(')') + mark;
    } else {
        // French sets a narrow space before the colon.
        const QString colon = l10n.localeName() == u"fr" ? QStringLiteral("\u202F: ") : QStringLiteral(": ");
        labelledText = rest + colon + number;
    }
    // The other placeholders last, so that their values are never read as a pattern.
    return fill(labelledText, QList<l10n::Arg>(others.begin(), others.end()));
}
