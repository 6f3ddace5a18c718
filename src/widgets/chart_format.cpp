/*
 * Turns counts, dates and axis maxima into chart labels and steps without keeping state; day ticks
 * build on the short month and day, and the axis top on the step, so a change to either base
 * carries over.
 */
#include "widgets/chart_format.h"

#include <cmath>

#include "l10n/app_localizations.h"

namespace ChartFormat {

QLocale locale() { return QLocale(AppLocalizations::of().localeName()); }

QString count(qint64 value, const QLocale& locale) {
    QLocale grouped = locale;
    // Masks out one flag only, so the other number options of the given locale stay as they are.
    grouped.setNumberOptions(grouped.numberOptions() & ~QLocale::OmitGroupSeparator);
    return grouped.toString(value);
}

QString shortMonth(int month, const QLocale& locale) {
    return locale.standaloneMonthName(month, QLocale::ShortFormat);
}

QString shortMonthDay(const QDate& date, const QLocale& locale) {
    switch (locale.language()) {
        case QLocale::Japanese:
        case QLocale::Chinese:
            return locale.toString(date, QStringLiteral("M月d日"));
        case QLocale::Korean:
            return locale.toString(date, QStringLiteral("M월 d일"));
        default:
            break;
    }
    // The order of day and month as the locale's short date has them.
    const QString pattern = locale.dateFormat(QLocale::ShortFormat);
    // In "dd.MM.yy" the d is at 0 and the M at 3, so the day comes first; in "M/d/yy" the month
    // does.
    const bool dayFirst = pattern.indexOf(QLatin1Char('d')) < pattern.indexOf(QLatin1Char('M'));
    if (!dayFirst) return locale.toString(date, QStringLiteral("MMM d"));
    // "15. Dez." where the short date writes "15.12.", else "15 Dec".
    const qsizetype d = pattern.lastIndexOf(QLatin1Char('d'));
    const bool dotted = d + 1 < pattern.size() && pattern.at(d + 1) == QLatin1Char('.');
    return locale.toString(date, dotted ? QStringLiteral("d. MMM") : QStringLiteral("d MMM"));
}

QString dayTick(const QDate& date, bool first, const QLocale& locale) {
    return first || date.day() == 1 ? shortMonthDay(date, locale) : locale.toString(date.day());
}

double niceStep(double maximum, int intervals) {
    // Written as a negation so that NaN is caught along with zero and negative values.
    if (!(maximum > 0) || !std::isfinite(maximum)) return 1;
    intervals = std::max(1, intervals);
    const double rough = maximum / intervals;
    // Starts at or below the rough step, so no fitting step is passed over. For 37 in 5 intervals,
    // rough is 7.4 and power 1: steps 1, 2 and 5 need 37, 19 and 8 intervals, then 10 needs 4 and
    // is returned.
    double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (;; power *= 10) {
        for (const double factor : {1.0, 2.0, 5.0}) {
            // Whole counts: no step below 1.
            const double step = std::max(1.0, factor * power);
            // The 1e-9 keeps a rounding error just above a whole quotient from costing another
            // interval.
            if (std::ceil(maximum / step - 1e-9) <= intervals) return step;
        }
    }
}

double niceTop(double maximum, int intervals) {
    const double step = niceStep(maximum, intervals);
    // At least one step, so a maximum of 0 still gives a top of 1.
    return std::max(1.0, std::ceil(maximum / step - 1e-9)) * step;
}

}  // namespace ChartFormat
