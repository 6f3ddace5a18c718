#include "l10n/count_text.h"

#include <QRegularExpression>

#include "l10n/app_localizations.h"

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

QString countText(const AppLocalizations& l10n, L10nKey key, qint64 count) {
    const QString number = l10n::intText(count);
    if (pluralFormFits(l10n.localeName(), count)) return l10n.format(key, {{u"count", number}});
    static const QRegularExpression blanks(QStringLiteral(R"(\s{2,})"));
    QString rest = l10n.text(key)
                       .replace(QStringLiteral("{count}"), QString())
                       .replace(blanks, QStringLiteral(" "))
                       .trimmed();
    if (rest.isEmpty()) return number;
    rest[0] = rest.at(0).toUpper();
    // French sets a narrow space before the colon.
    const QString colon = l10n.localeName() == u"fr" ? QStringLiteral("\u202F: ") : QStringLiteral(": ");
    return rest + colon + number;
}
