#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <concepts>
#include <optional>
#include <utility>

// Readers shared by the record types. Values come from SQLite (qlonglong, double,
// QString, null) or from parsed JSON (qlonglong, double, bool, QString, null);
// an invalid QVariant and a null-typed one both count as null.
namespace RecordValues {

// Instants are integer milliseconds since the epoch, limited to ±100,000,000 days.
inline constexpr qint64 kMaxInstantMs = 8'640'000'000'000'000;

// A field of a construction struct that has no default: leaving it out of a
// designated initialiser does not compile.
template <class T>
class Required {
public:
    template <class U>
    requires std::convertible_to<U, T> Required(U&& value)
        : m_value(std::forward<U>(value)) {}  // NOLINT: implicit on purpose

    const T& operator*() const { return m_value; }
    const T* operator->() const { return &m_value; }

private:
    T m_value;
};

bool isNull(const QVariant& value);
bool isInteger(const QVariant& value);  // integral types only; bool is not an integer
bool isNumber(const QVariant& value);   // integers and floating-point values

// The entry under key, or an invalid QVariant when the key is absent.
QVariant entry(const QVariantMap& map, const QString& key);

// The value's own text; nullopt for null.
std::optional<QString> text(const QVariant& value);

// Strict integer: TypeError naming the key for any other kind, nullopt for null.
std::optional<qint64> strictInt(const QVariant& value, const QString& key);

// Any number truncated toward zero: TypeError naming the key for any other kind.
std::optional<qint64> truncatedInt(const QVariant& value, const QString& key);

// Any number as a double: TypeError naming the key for any other kind.
std::optional<double> number(const QVariant& value, const QString& key);

// Integer milliseconds only: TypeError for other kinds, RangeError outside the
// range of instants.
std::optional<qint64> strictInstant(const QVariant& value, const QString& key);

// The cloud's time values: an integer is milliseconds (RangeError outside the
// range), any other value's text is parsed as ISO-8601; nullopt for null and for
// text that does not parse.
std::optional<qint64> looseInstant(const QVariant& value, const QString& key);

// ISO-8601 date or date-time: "T" or a blank between date and time, optional
// seconds and fractional seconds, "Z" or an offset; no offset means local time.
// Sub-millisecond digits are dropped (rounding toward minus infinity).
std::optional<qint64> parseIsoInstant(const QString& text);

}  // namespace RecordValues
