#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "storage/card_cache.h"

// Room for many more cards in a large cache, made on a worker while the cards are written:
// growing it card by card on the window's thread would move all of it there, once for the
// list and once for the index.
class CardCacheGrowth {
public:
    // Starts growing a copy of the cache for `extra` more cards when it is large and full;
    // otherwise does nothing.
    CardCacheGrowth(const CardCache& cache, qsizetype extra);
    CardCacheGrowth(CardCacheGrowth&&) = default;
    CardCacheGrowth& operator=(CardCacheGrowth&&) = default;

    // Waits for the grown copy and hands it to the cache `target` names then (none: the cards
    // were not written, or the profile is gone), which takes it when it has not changed since
    // the copy. Whatever is left is freed on a worker before this returns.
    QCoro::Task<void> finish(std::function<CardCache*()> target);

private:
    std::optional<QCoro::Task<CardCache::Storage>> m_growing;
};
