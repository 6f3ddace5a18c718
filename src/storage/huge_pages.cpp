/*
 * Rounds a block inward to 2 MiB boundaries and gives madvise that range as a hint, whose result
 * is ignored.
 */
#include "storage/huge_pages.h"

#include <cstdint>

#include "storage/tuning.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

void adviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
    // A 3 MiB block at address 1 MiB yields 2 to 4 MiB.
    const std::uintptr_t end = (at + bytes) & ~(kHugePage - 1);
    if (data && end > begin && tuning::on(tuning::Knob::hugePages)) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}
