#include "utils/natural_order.h"

#include <QLocale>

namespace {

// The C locale collates by code point; names are still ordered as English readers expect.
QLocale collationLocale() {
    const QLocale locale;
    return locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : locale;
}

}  // namespace

NaturalOrder::NaturalOrder() : m_collator(collationLocale()) {
    m_collator.setNumericMode(true);
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
}
