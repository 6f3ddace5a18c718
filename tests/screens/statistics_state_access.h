/*
 * Wraps a dashboard state object and forwards calls to that object's own members, so tests run the
 * state's real code rather than a copy of it. The touched getters read the value at the moment of
 * the call and change nothing.
 */
#pragma once

// The dashboard state's private steps and fields that tests drive or read.
#include <QCoro/QCoroTask>

#include "screens/statistics_screen.h"

class StatisticsScreenStateTestAccess {
public:
    explicit StatisticsScreenStateTestAccess(StatisticsScreenState& state) : m_state(state) {}

    int touchedStabilityIndex() const { return m_state.m_touchedStabilityIndex; }
    int touchedForecastIndex() const { return m_state.m_touchedForecastIndex; }
    int touchedTrendIndex() const { return m_state.m_touchedTrendIndex; }
    int touchedFocusHour() const { return m_state.m_touchedFocusHour; }

    void loadStatistics() { m_state.loadStatistics(); }
    void rebuild() { m_state.rebuild(); }
    QCoro::Task<void> shareDashboardScreenshot() { return m_state.shareDashboardScreenshot(); }
    void showSnackBar(const QString& message, bool isError = false) { m_state.showSnackBar(message, isError); }
    QColor randomStatAccentColor() { return m_state.randomStatAccentColor(); }
    StatDonutChart* buildMasteryPanel(const QMap<QString, qint64>& mastery) {
        return m_state.buildMasteryPanel(mastery);
    }

private:
    // Not owned: the state must outlive this object, so wrap the new state after a screen is
    // replaced.
    StatisticsScreenState& m_state;
};
