#pragma once

#include <QCollator>
#include <QCollatorSortKey>
#include <QString>

// Names in the order a person expects: "Group 2" before "Group 10", case ignored, by the
// rules of the program's locale.
class NaturalOrder {
public:
    NaturalOrder();

    bool operator()(const QString& a, const QString& b) const { return m_collator.compare(a, b) < 0; }
    // For many comparisons of the same names.
    QCollatorSortKey key(const QString& name) const { return m_collator.sortKey(name); }

private:
    QCollator m_collator;
};
