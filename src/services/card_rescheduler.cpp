#include "services/card_rescheduler.h"

#include <QCoro/QCoroTimer>

#include <chrono>

#include "models/fsrs_scheduler.h"
#include "storage/database_service.h"

namespace CardRescheduler {

Card schedulerCard(const FlashCard& card) {
    Card out;
    out.difficulty = card.difficulty();
    out.stability = card.stability();
    out.reps = int(card.reps());
    out.lapses = int(card.lapses());
    out.state = int(card.state());
    out.elapsedDays = int(card.elapsedDays());
    out.scheduledDays = int(card.scheduledDays());
    out.lastReview = card.lastReview();
    out.due = card.nextReview();
    return out;
}

QCoro::Task<qsizetype> rescheduleAll() {
    QList<CardSchedule> schedules;
    {
        // The list may share its cards with the cache; it is let go before the write, so that
        // updating the cache does not first copy all of it.
        const QList<FlashCard> cards = co_await DatabaseService::getAllCards();
        const FSRSScheduler scheduler = FSRSScheduler::fromSettings();
        schedules.reserve(cards.size());
        qsizetype sinceYield = 0;
        for (const FlashCard& card : cards) {
            // New and learning cards keep their schedule.
            if (card.state() == 0 || card.state() == 1) continue;
            const Card result = scheduler.processWithSettings(schedulerCard(card), Rating::good);
            schedules.append({card.id(), result.stability, result.difficulty, result.scheduledDays, result.due});
            if (++sinceYield == kSliceSize) {
                sinceYield = 0;
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            }
        }
    }
    co_return co_await DatabaseService::updateCardSchedules(std::move(schedules));
}

}  // namespace CardRescheduler
