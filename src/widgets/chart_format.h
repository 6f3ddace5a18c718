#pragma once

#include <QDate>
#include <QLocale>
#include <QString>

// Figures and dates as the charts show them, in the locale of the shown catalogue.
namespace ChartFormat {

// The locale of the catalogue shown now.
QLocale locale();

// A count with the locale's digit grouping: "100,000", "100.000".
QString count(qint64 value, const QLocale& locale = ChartFormat::locale());

// The locale's short name of a month on its own: "Dec", "Dez", "12月".
QString shortMonth(int month, const QLocale& locale = ChartFormat::locale());

// A day of a month in the locale's short form and order: "Dec 15", "15. Dez.", "12月15日".
QString shortMonthDay(const QDate& date, const QLocale& locale = ChartFormat::locale());

// The label under a day of a chart: the short month and day on the first day shown and on
// the first of a month, the day alone on the others.
QString dayTick(const QDate& date, bool first, const QLocale& locale = ChartFormat::locale());

// The step of a value axis from 0 to `maximum`: 1, 2 or 5 times a power of ten, giving at
// most `intervals` steps up to the first tick at or above the maximum.
double niceStep(double maximum, int intervals = 5);
// That first tick at or above `maximum`.
double niceTop(double maximum, int intervals = 5);

}  // namespace ChartFormat
