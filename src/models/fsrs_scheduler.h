#pragma once

#include <QList>
#include <QtGlobal>

#include <array>
#include <optional>

#include "models/rating.h"

// Fields Card::copyWith may replace; absent ones are copied.
struct CardChanges {
    std::optional<double> difficulty = std::nullopt;
    std::optional<double> stability = std::nullopt;
    std::optional<int> reps = std::nullopt;
    std::optional<int> lapses = std::nullopt;
    std::optional<int> state = std::nullopt;
    std::optional<int> elapsedDays = std::nullopt;
    std::optional<qint64> lastReview = std::nullopt;
};

// The scheduler's working record of one card. Instants are milliseconds since the epoch.
struct Card {
    double difficulty = 0;
    double stability = 0;
    int reps = 0;
    int lapses = 0;
    int state = 0;  // 0 new, 1 learning, 2 review, 3 relearning
    int elapsedDays = 0;
    int scheduledDays = 0;
    std::optional<qint64> lastReview;
    qint64 due = 0;

    Card copyWith(qint64 due, int scheduledDays, const CardChanges& changes = {}) const;

    bool operator==(const Card&) const = default;
};

// FSRS-6 memory model in whole days: due dates fall on UTC midnights and the
// desired retention is fixed at 0.9.
class FSRSScheduler {
public:
    explicit FSRSScheduler(QList<double> weights);

    // A scheduler on the weights the settings hold right now.
    static FSRSScheduler fromSettings();

    const QList<double>& weights() const { return m_weights; }

    // One rating through the state machine, without fuzz or maximum interval.
    // nowMs defaults to the current time. A state outside 0..3 is rated as a new card; a
    // review or relearning stability that is not a positive number is read as the grade's
    // initial stability, a difficulty outside 1..10 is clamped (not finite: the grade's
    // initial difficulty). Every stability returned lies within 0.1..36,500.
    Card process(const Card& card, Rating rating, std::optional<qint64> nowMs = {}) const;

    // process at the current time, then fuzz and the maximum interval from the settings.
    Card processWithSettings(const Card& card, Rating rating) const;

    static int applySettings(int days);

    double forgettingCurve(double elapsedDays, double stability) const;

    // 00:00 UTC of the UTC date of nowMs, plus the given days.
    static qint64 nextReviewDate(qint64 nowMs, int days);

private:
    Card processNewCard(const Card& card, int grade, qint64 now) const;
    Card processLearning(const Card& card, int grade, qint64 now) const;
    Card processReview(const Card& card, int grade, qint64 now, double elapsed) const;
    Card processRelearning(const Card& card, int grade, qint64 now) const;
    Card processShortTerm(const Card& card, int grade, qint64 now, std::optional<int> easyDays) const;

    Card usableInput(const Card& card, int grade) const;
    Card usableOutput(const Card& card, int grade) const;
    // S0 of the grade: its weight, within the stability bounds.
    double initialStability(int grade) const;
    double initDifficulty(int grade) const;
    double nextDifficulty(int grade, double difficulty) const;
    double nextShortTermStability(int grade, double stability) const;
    double nextRecallStability(int grade, double difficulty, double stability, double retrievability) const;
    double nextForgetStability(double difficulty, double stability, double retrievability) const;
    int intervalAfter(double stability) const;
    double decayFactor() const { return m_decayFactor; }
    double intervalModifier() const { return m_intervalModifier; }

    double w(int i) const { return m_weights[i]; }

    QList<double> m_weights;
    // Fixed by the weights; replays run millions of ratings through one scheduler.
    double m_decayFactor = 0;
    double m_intervalModifier = 0;
    double m_recallFactor = 0;                 // e^w8
    std::array<double, 4> m_initDifficulty{};  // by grade 1..4
};
