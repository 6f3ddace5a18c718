#pragma once

#include <QObject>
#include <QVariant>

// A value that tells its listeners when a different value is set.
class ValueNotifier : public QObject {
    Q_OBJECT
public:
    explicit ValueNotifier(QVariant initial = {}, QObject* parent = nullptr)
        : QObject(parent), m_value(std::move(initial)) {}

    const QVariant& variant() const { return m_value; }

    void setVariant(const QVariant& value) {
        if (value == m_value && value.typeId() == m_value.typeId()) return;
        m_value = value;
        emit changed();
    }

signals:
    void changed();

private:
    QVariant m_value;
};

template <typename T>
class Notifier : public ValueNotifier {
public:
    explicit Notifier(T initial = T{}, QObject* parent = nullptr)
        : ValueNotifier(QVariant::fromValue(initial), parent) {}
    T value() const { return variant().template value<T>(); }
    void setValue(T value) { setVariant(QVariant::fromValue(value)); }
};

// A change counter: raising it adds one and tells the listeners.
class CounterNotifier : public Notifier<qint64> {
public:
    using Notifier<qint64>::Notifier;
    void raise() { setValue(value() + 1); }
};
