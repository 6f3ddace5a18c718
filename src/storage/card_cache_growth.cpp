#include "storage/card_cache_growth.h"

#include <utility>

#include "utils/off_main_thread.h"

CardCacheGrowth::CardCacheGrowth(const CardCache& cache, qsizetype extra) {
    std::optional<CardCache::Storage> storage = cache.storageToGrow(extra);
    if (!storage) return;
    m_growing.emplace(offMainThread([storage = std::move(*storage), extra]() mutable {
        CardCache::grow(storage, extra);
        return std::exchange(storage, {});
    }));
}

QCoro::Task<void> CardCacheGrowth::finish(std::function<CardCache*()> target) {
    if (!m_growing) co_return;
    std::optional<QCoro::Task<CardCache::Storage>> growing = std::exchange(m_growing, std::nullopt);
    CardCache::Storage grown = co_await std::move(*growing);
    if (CardCache* cache = target()) cache->adopt(grown);
    // Awaited: the storage left may share the cache's list, which must be the cache's alone
    // again before the cards are put in (else the first put copies it here).
    co_await offMainThread([left = std::move(grown)]() mutable {
        left = {};
        return true;
    });
}
