/*
 * Reaches into a ReviewScreenState so that a test can put it in a chosen situation and start an
 * edit store directly. Each setter writes one field and nothing else, so related fields have to be
 * set one by one.
 */
#pragma once

// The review state's private steps and fields that tests drive or set.
#include <QCoro/QCoroTask>

#include <optional>

#include "screens/review_screen.h"

class ReviewScreenStateTestAccess {
public:
    // Only a reference is kept, so state must not be null and has to outlive this object.
    explicit ReviewScreenStateTestAccess(ReviewScreenState* state) : m_state(*state) {}

    void setLoading(bool loading) { m_state.m_isLoading = loading; }
    void setProcessingRating(bool processing) { m_state.m_isProcessingRating = processing; }
    void setCurrentIndex(int index) { m_state.m_currentIndex = index; }
    void setSelectedGroup(std::optional<QString> group) { m_state.m_selectedGroup = std::move(group); }
    void setPlanSnapshot(std::optional<GroupPlanSnapshot> plan) { m_state.m_planSnapshot = std::move(plan); }
    void setShowCelebration(bool show) { m_state.m_showCelebration = show; }

    QCoro::Task<void> storeEditedSides(QString cardId, QString frontText, QString backText) {
        return m_state.storeEditedSides(std::move(cardId), std::move(frontText), std::move(backText));
    }

private:
    ReviewScreenState& m_state;
};
