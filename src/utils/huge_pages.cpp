/*
 * Passes the whole pages inside a block to madvise as a hint, whose result is not looked at.
 */
#include "utils/huge_pages.h"

#include <cstdint>

#include "storage/tuning.h"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

void adviseHugePages(void* data, std::size_t bytes) {
#ifdef __linux__
    // Below one huge page there is nothing to gain.
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    if (!data || bytes < kHugePage || !tuning::on(tuning::Knob::hugePages)) return;
    const auto page = static_cast<std::uintptr_t>(getpagesize());
    // Start rounds up and end down, keeping neighbouring data out: with 4096-byte pages, 0x1010
    // becomes 0x2000.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}
