#include "storage/heap_policy.h"

#include <mutex>

#include "storage/tuning.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace heap_policy {

void returnFreedMemory() {
#ifdef __GLIBC__
    if (!tuning::on(tuning::Knob::heapPolicy)) return;
    // After a large block is freed the allocator raises its thresholds, so that each thread's
    // heap keeps up to 64 MB of freed memory for later; a collection read on some threads
    // beside what another one freed on others would hold both. Fixed thresholds return
    // blocks from 4 MB on as they are freed and keep at most 8 MB per heap. Fixed by the first
    // release, not at start-up, so the program's first large read runs as it always has.
    static std::once_flag fixed;
    std::call_once(fixed, [] {
        ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    });
    ::malloc_trim(0);
#endif
}

}  // namespace heap_policy
