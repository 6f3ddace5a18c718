#pragma once

#include <QObject>
#include <QPointer>

// The process-wide handle of the root navigator: the object every dialog and floating
// message of the main window goes through (its dialog host). It exists before the window
// does, so services can be given it early and find the navigator once the root view has
// installed it. Kept free of widget types so that non-visual services may hold it.
class NavigatorKey : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The installed navigator, or none (not yet installed, or its window is gone).
    QObject* currentState() const { return m_state; }
    void setCurrentState(QObject* navigator) {
        if (m_state == navigator) return;
        m_state = navigator;
        emit changed();
    }

signals:
    void changed();

private:
    QPointer<QObject> m_state;
};

// The root navigator's key, created on first use.
NavigatorKey& navigatorKey();
