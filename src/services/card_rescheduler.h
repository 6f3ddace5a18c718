#pragma once

#include <QCoro/QCoroTask>
#include <QtGlobal>

class FlashCard;
struct Card;

// Rescheduling of the whole collection with the current settings.
namespace CardRescheduler {

// Cards computed between two returns to the event loop.
inline constexpr qsizetype kSliceSize = 2000;

// The scheduler's working record of a stored card, its next review as the due date.
Card schedulerCard(const FlashCard& card);

// Treats every live card in review or relearning as answered Good now: new stability,
// difficulty, scheduled days and next review, its counters, state and last review kept.
// Computes on the calling (user-interface) thread in slices that let the event loop run,
// then writes every new schedule in one transaction. Answers how many cards were written;
// a failed write changes none.
QCoro::Task<qsizetype> rescheduleAll();

}  // namespace CardRescheduler
