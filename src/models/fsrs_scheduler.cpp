/*
 * Computes a card's next memory state and due time from its current state, a rating and the time.
 * process() cleans the input card, branches on its state to one step, then cleans the result; the
 * steps rely on that first pass for a finite difficulty within bounds and a usable state. Each
 * step derives stability, turns it into whole days and builds a new card through copyWith, so the
 * given card is never changed. The constructor derives factors from the weights once, and the
 * formulas read them afterwards. processWithSettings() adds the user's fuzz and maximum interval
 * on top of a finished result.
 */
#include "models/fsrs_scheduler.h"

#include <algorithm>
#include <cmath>

#include "models/app_settings.h"
#include "utils/clock.h"

namespace {

constexpr qint64 msPerDay = 86'400'000;
constexpr double minStability = 0.1;
// Also the longest interval in days that intervalAfter() returns.
constexpr double maxStability = 36500;
constexpr double minDifficulty = 1;
constexpr double maxDifficulty = 10;
// Where a new card's difficulty starts from, whatever the card holds, and the last fallback in
// usableOutput().
constexpr double newCardDifficulty = 2.5;
constexpr double desiredRetention = 0.9;
constexpr int againOnNewDays = 1;
constexpr int againInLearningDays = 10;
constexpr int easyInRelearningDays = 4;

// The states must stay contiguous from new to relearning: usableInput() tests for an unknown one
// by range.
constexpr int stateNew = 0;
constexpr int stateLearning = 1;
constexpr int stateReview = 2;
constexpr int stateRelearning = 3;

// Grades run from 1 to 4 without gaps, because grade - 1 indexes both the first four weights and
// m_initDifficulty.
constexpr int gradeAgain = 1;
constexpr int gradeHard = 2;
constexpr int gradeGood = 3;
constexpr int gradeEasy = 4;

// NaN fails both comparisons and comes back unchanged, so callers that must get a finite number
// test for that separately.
double clampTo(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

double clampStability(double s) { return clampTo(s, minStability, maxStability); }

bool usableStability(double s) { return std::isfinite(s) && s > 0; }

// Division rounding down, where C++ rounds toward zero: -1 ms over a day gives -1, not 0, so times
// before 1970 still fall on the start of their own day.
qint64 floorDiv(qint64 a, qint64 b) {
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Due time and interval are required because they must change together. An absent change keeps the
// old value, so lastReview can be replaced but not cleared.
Card Card::copyWith(qint64 newDue, int newScheduledDays, const CardChanges& c) const {
    return Card{
        .difficulty = c.difficulty.value_or(difficulty),
        .stability = c.stability.value_or(stability),
        .reps = c.reps.value_or(reps),
        .lapses = c.lapses.value_or(lapses),
        .state = c.state.value_or(state),
        .elapsedDays = c.elapsedDays.value_or(elapsedDays),
        .scheduledDays = newScheduledDays,
        .lastReview = c.lastReview ? c.lastReview : lastReview,
        .due = newDue,
    };
}

FSRSScheduler::FSRSScheduler(QList<double> weights) : m_weights(std::move(weights)) {
    Q_ASSERT(m_weights.size() == AppSettings::weightCount);
    // Chosen so that forgettingCurve() gives 0.9 when the elapsed days equal the stability: the
    // base is then 0.9^(1 / -w20), and raising it to -w20 undoes the exponent.
    m_decayFactor = std::pow(desiredRetention, 1 / -w(20)) - 1;
    // With the same retention above and below, this is 1 for ordinary weights: a stability of 12.4
    // gives an interval of 12 days.
    m_intervalModifier = (std::pow(desiredRetention, 1 / -w(20)) - 1) / m_decayFactor;
    m_recallFactor = std::exp(w(8));
    for (int grade = 1; grade <= 4; ++grade) {
        // For grade 1 the exponential is 1, so the value is w4 itself, clamped.
        m_initDifficulty[grade - 1] = clampTo(w(4) - std::exp(w(5) * (grade - 1)) + 1, minDifficulty, maxDifficulty);
    }
}

FSRSScheduler FSRSScheduler::fromSettings() { return FSRSScheduler(AppSettings::instance().fsrsWeights()); }

Card FSRSScheduler::process(const Card& given, Rating rating, std::optional<qint64> nowMs) const {
    const qint64 now = nowMs.value_or(Clock::nowMs());
    const int grade = RatingUtil::grade(rating);
    // Must come before the switch, which picks the step by the cleaned state.
    const Card card = usableInput(given, grade);
    Card rated;
    switch (card.state) {
    case stateLearning:
        rated = processLearning(card, grade, now);
        break;
    case stateReview: {
        // A rating dated before the last review counts as the same day: a negative
        // elapsed time would push the retrievability past 1 or to NaN.
        qint64 days = card.lastReview ? (now - *card.lastReview) / msPerDay : 0;
        rated = processReview(card, grade, now, static_cast<double>(std::max<qint64>(days, 0)));
        break;
    }
    case stateRelearning:
        rated = processRelearning(card, grade, now);
        break;
    default:
        rated = processNewCard(card, grade, now);
        break;
    }
    return usableOutput(rated, grade);
}

// Imported and downloaded cards can carry any numbers. Whatever they hold, a rating gives
// finite values within the bounds, so nothing non-finite is ever stored.
Card FSRSScheduler::usableInput(const Card& card, int grade) const {
    Card out = card;
    // An unknown state starts over as a new card.
    if (out.state < stateNew || out.state > stateRelearning) out.state = stateNew;
    if ((out.state == stateReview || out.state == stateRelearning) && !usableStability(out.stability)) {
        out.stability = initialStability(grade);
    } else if (out.state == stateLearning && !usableStability(out.stability)) {
        out.stability = 0;  // the learning step then works from a stability of 1
    }
    out.difficulty = std::isfinite(out.difficulty) ? clampTo(out.difficulty, minDifficulty, maxDifficulty)
                                                   : initDifficulty(grade);
    return out;
}

// The last guard, also against weights that give no finite number.
Card FSRSScheduler::usableOutput(const Card& card, int grade) const {
    Card out = card;
    out.stability = std::isfinite(out.stability) ? clampStability(out.stability) : initialStability(grade);
    if (!std::isfinite(out.difficulty)) {
        out.difficulty = std::isfinite(initDifficulty(grade)) ? initDifficulty(grade) : newCardDifficulty;
    }
    out.difficulty = clampTo(out.difficulty, minDifficulty, maxDifficulty);
    return out;
}

// Weights 0 to 3 hold the first stability for grades 1 to 4; a non-finite weight gives the
// minimum.
double FSRSScheduler::initialStability(int grade) const {
    const double s = w(grade - 1);
    return std::isfinite(s) ? clampStability(std::max(s, minStability)) : minStability;
}

Card FSRSScheduler::processWithSettings(const Card& card, Rating rating) const {
    const Card rated = process(card, rating);
    // Fuzz and maximum change only the interval, not the stability. The due time has to be rebuilt
    // from the new number of days.
    const int days = applySettings(rated.scheduledDays);
    return rated.copyWith(nextReviewDate(Clock::nowMs(), days), days);
}

int FSRSScheduler::applySettings(int days) {
    const AppSettings& settings = AppSettings::instance();
    // The fuzz comes before the maximum, so the limit applies to the fuzzed and rounded value.
    const double fuzzed = settings.applyFuzz(static_cast<double>(days));
    return settings.clampToMaxInterval(static_cast<int>(std::round(fuzzed)));
}

// The chance of recall after the elapsed days: 1 at zero days, whatever the positive stability.
// The guard keeps the division from meeting zero.
double FSRSScheduler::forgettingCurve(double elapsedDays, double stability) const {
    if (stability <= 0) return 0;
    return std::pow(decayFactor() * elapsedDays / stability + 1, -w(20));
}

// Due times fall on a UTC day start, not a full number of days after the rating: 1.5 days after
// the epoch plus 3 days is due at day 4, not 4.5.
qint64 FSRSScheduler::nextReviewDate(qint64 nowMs, int days) {
    return floorDiv(nowMs, msPerDay) * msPerDay + static_cast<qint64>(days) * msPerDay;
}

Card FSRSScheduler::processNewCard(const Card& card, int grade, qint64 now) const {
    const double stability = initialStability(grade);
    const double difficulty = nextDifficulty(grade, newCardDifficulty);
    const bool again = grade == gradeAgain;
    const int days = again ? againOnNewDays : intervalAfter(stability);
    return card.copyWith(nextReviewDate(now, days), days,
                         {.difficulty = difficulty,
                          .stability = stability,
                          .reps = card.reps + 1,
                          .state = again ? stateLearning : stateReview,
                          .elapsedDays = 0,
                          .lastReview = now});
}

Card FSRSScheduler::processLearning(const Card& card, int grade, qint64 now) const {
    return processShortTerm(card, grade, now, std::nullopt);
}

// Learning and relearning share one step: Again waits a fixed number of days, any other
// grade moves to review with the short-term stability; relearning fixes Easy's interval.
Card FSRSScheduler::processShortTerm(const Card& card, int grade, qint64 now, std::optional<int> easyDays) const {
    if (grade == gradeAgain) {
        // Stability and difficulty stay as they were. A learning card whose stability was set to 0
        // leaves here with 0, and usableOutput() raises it to 0.1.
        return card.copyWith(nextReviewDate(now, againInLearningDays), againInLearningDays,
                             {.reps = card.reps + 1,
                              .lapses = card.lapses + 1,
                              .state = stateRelearning,
                              .lastReview = now});
    }
    const double stability =
        clampStability(nextShortTermStability(grade, card.stability > 0 ? card.stability : 1));
    const int days = grade == gradeEasy && easyDays ? *easyDays : intervalAfter(stability);
    return card.copyWith(nextReviewDate(now, days), days,
                         {.stability = stability, .reps = card.reps + 1, .state = stateReview, .lastReview = now});
}

Card FSRSScheduler::processReview(const Card& card, int grade, qint64 now, double elapsed) const {
    // Taken from the stability before this rating, as both formulas below expect.
    const double r = forgettingCurve(elapsed, card.stability);
    const bool again = grade == gradeAgain;
    const double stability =
        clampStability(again ? nextForgetStability(card.difficulty, card.stability, r)
                             : nextRecallStability(grade, card.difficulty, card.stability, r));
    const int days = intervalAfter(stability);
    return card.copyWith(nextReviewDate(now, days), days,
                         {.difficulty = nextDifficulty(grade, card.difficulty),
                          .stability = stability,
                          .reps = card.reps + 1,
                          .lapses = again ? card.lapses + 1 : card.lapses,
                          .state = again ? stateRelearning : stateReview,
                          .elapsedDays = static_cast<int>(elapsed),
                          .lastReview = now});
}

Card FSRSScheduler::processRelearning(const Card& card, int grade, qint64 now) const {
    return processShortTerm(card, grade, now, easyInRelearningDays);
}

double FSRSScheduler::initDifficulty(int grade) const { return m_initDifficulty[grade - 1]; }

// The step shrinks as difficulty nears 10: the factor (10 - difficulty) / 9 is 1 at difficulty 1
// and 0 at 10. Good adds no step. The result is then pulled toward the grade's initial difficulty
// by the share w7.
double FSRSScheduler::nextDifficulty(int grade, double difficulty) const {
    const double damped = difficulty + (-w(6)) * (grade - 3) * (10 - difficulty) / 9;
    const double reverted = w(7) * initDifficulty(grade) + (1 - w(7)) * damped;
    return clampTo(reverted, minDifficulty, maxDifficulty);
}

double FSRSScheduler::nextShortTermStability(int grade, double stability) const {
    double k = std::exp(w(17) * (grade - 3 + w(18))) * std::pow(stability, -w(19));
    // Good and Easy never shrink the stability, however small the factor; Again and Hard have no
    // such floor.
    if (grade >= gradeGood) k = std::max(k, 1.0);
    return clampStability(stability * k);
}

double FSRSScheduler::nextRecallStability(int grade, double difficulty, double stability,
                                          double retrievability) const {
    const double hardPenalty = grade == gradeHard ? w(15) : 1;
    const double easyBonus = grade == gradeEasy ? w(16) : 1;
    // On the same day retrievability is 1, the exponential term is 0 and the stability stays put,
    // so repeated ratings in one day gain nothing. Growth is larger for easy cards: 11 -
    // difficulty is 10 at difficulty 1 and 1 at 10.
    return clampStability(stability * (1 + m_recallFactor * (11 - difficulty) * std::pow(stability, -w(9)) *
                                               (std::exp((1 - retrievability) * w(10)) - 1) * hardPenalty *
                                               easyBonus));
}

double FSRSScheduler::nextForgetStability(double difficulty, double stability, double retrievability) const {
    return clampStability(w(11) * std::pow(difficulty, -w(12)) * (std::pow(stability + 1, w(13)) - 1) *
                          std::exp((1 - retrievability) * w(14)));
}

int FSRSScheduler::intervalAfter(double stability) const {
    const double days = std::round(stability * intervalModifier());
    // Weights with a non-finite decay (w20 = 0) make the factor NaN; an int cannot hold that.
    if (!(days >= 1)) return 1;
    // Capped while still a double, since converting a value too large for int is undefined. The
    // test above also lifts short intervals: a stability of 0.4 rounds to 0 and gives 1 day.
    return static_cast<int>(std::min(days, maxStability));
}

