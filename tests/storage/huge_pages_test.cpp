#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "storage/huge_pages.h"

namespace {

using Range = std::pair<std::uintptr_t, std::uintptr_t>;
constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;

// The parts of [from, to) that the kernel holds marked for huge pages.
std::vector<Range> markedForHugePages(std::uintptr_t from, std::uintptr_t to) {
    std::vector<Range> out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Range area{0, 0};
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream header(line);
        if (header >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            area = {begin, end};
            continue;
        }
        if (line.rfind("VmFlags:", 0) != 0) continue;
        if (line.find(" hg") == std::string::npos) continue;
        const std::uintptr_t lo = std::max(area.first, from);
        const std::uintptr_t hi = std::min(area.second, to);
        if (lo >= hi) continue;
        if (!out.empty() && out.back().second == lo) {
            out.back().second = hi;
        } else {
            out.push_back({lo, hi});
        }
    }
    return out;
}

// Only the whole huge pages inside the block are marked: nothing before or after it, and
// nothing at all for a block that holds none.
TEST(HugePagesTest, MarksTheWholeHugePagesInsideTheBlock) {
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no huge pages here";
    const struct {
        std::uintptr_t offset;  // of the block from a huge page's start
        std::uintptr_t bytes;
        std::uintptr_t markedFrom;  // from the same start; equal to markedTo: none
        std::uintptr_t markedTo;
    } cases[] = {
        {0, 4 * kHuge, 0, 4 * kHuge},
        {12'345, 5 * kHuge, kHuge, 5 * kHuge},
        {kHuge / 2, 2 * kHuge, kHuge, 2 * kHuge},
        {kHuge / 2, kHuge + kHuge / 4, 0, 0},
        {4096, kHuge - 4096, 0, 0},
        {0, kHuge - 1, 0, 0},
    };
    for (const auto& c : cases) {
        const std::size_t mapped = 8 * kHuge;
        void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(raw, MAP_FAILED);
        const auto start = (reinterpret_cast<std::uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1);
        adviseHugePages(reinterpret_cast<void*>(start + c.offset), c.bytes);
        const std::vector<Range> marked = markedForHugePages(reinterpret_cast<std::uintptr_t>(raw),
                                                             reinterpret_cast<std::uintptr_t>(raw) + mapped);
        std::vector<Range> expected;
        if (c.markedTo > c.markedFrom) expected.push_back({start + c.markedFrom, start + c.markedTo});
        EXPECT_EQ(marked, expected) << c.offset << " " << c.bytes;
        munmap(raw, mapped);
    }
    adviseHugePages(nullptr, 4 * kHuge);
}

}  // namespace
