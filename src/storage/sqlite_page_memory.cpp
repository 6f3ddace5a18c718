/*
 * Gives SQLite its memory: page-sized blocks come from large chunks mapped ahead of time while a
 * reservation is held, the rest from malloc. reserve starts a thread that maps and touches chunks,
 * and the last releaseEmpty stops the serving and gives back the empty ones. A chunk that still
 * holds blocks is retired and unmapped when its last block is freed. Each block's header tells
 * where it came from, so it can be freed or resized whatever has happened to the reservation
 * since. State's mutex guards the chunks and counters.
 */
#include "storage/sqlite_page_memory.h"

#include "storage/tuning.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "storage/huge_pages.h"

namespace sqlite_page_memory {
namespace {

// Each block starts with its size; a page block's has the top bit set.
using Header = std::uint64_t;
// Sizes come from SQLite as int, so they do not reach this bit.
constexpr Header kPageBit = Header(1) << 63;
constexpr std::size_t kHeaderBytes = sizeof(Header);
constexpr std::size_t kPagePayload = kSlotBytes - kHeaderBytes;
// A chunk's own record sits at its start, before its slots.
constexpr std::size_t kChunkHeadBytes = 64;
// The division drops a remainder too small for a whole slot.
constexpr std::size_t kSlotsPerChunk = (kChunkBytes - kChunkHeadBytes) / kSlotBytes;
constexpr std::size_t kTouchStride = 4096;

// Lies at the start of the memory it describes, so chunkOf finds it from a block's address. A slot
// is in use, on the freed list, or at `fresh` or beyond; `used` counts the first kind.
struct Chunk {
    // Slots freed, linked through their first bytes.
    void* freed = nullptr;
    // Slots from this one on were never handed out.
    std::size_t fresh = 0;
    std::size_t used = 0;
    // Given back when its last block is.
    bool retired = false;
};
static_assert(sizeof(Chunk) <= kChunkHeadBytes);

// Relaxed order is enough, as this is only a quick test: the chunks are looked at under the mutex,
// and an outdated value merely sends a request to malloc or to a search that skips retired chunks.
std::atomic<bool> s_serving{false};
bool s_installed = false;

struct State {
    std::mutex mutex;
    std::condition_variable idle;
    // The chunks serving, and those retired that still hold blocks.
    std::vector<Chunk*> chunks;
    // The largest number of blocks asked for since the last time nobody held a reservation.
    std::size_t wanted = 0;
    // Reserves not yet ended: one pull's end can come after the next pull's start.
    std::size_t holders = 0;
    // Whether a touching thread is running; there is one at a time.
    bool touching = false;
};

// Never destroyed: SQLite frees its memory up to the process's end.
State& state() {
    static State* const s = new State;
    return *s;
}

// Works because mapChunk aligns a chunk to its size. If that were 0x200000, an address of 0x345008
// would lead to the chunk at 0x200000.
Chunk* chunkOf(const void* block) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) &
                                    ~(std::uintptr_t(kChunkBytes) - 1));
}

Header& headerOf(void* block) { return *reinterpret_cast<Header*>(static_cast<char*>(block) - kHeaderBytes); }

// Free slots of the chunks that serve, freed and fresh alike. The caller holds the mutex.
std::size_t readyIn(const State& s) {
    std::size_t ready = 0;
    for (const Chunk* c : s.chunks) {
        if (!c->retired) ready += kSlotsPerChunk - c->used;
    }
    return ready;
}

void unmapChunk(Chunk* chunk) {
#ifdef __linux__
    munmap(chunk, kChunkBytes);
#endif
}

// A chunk aligned to its size, every page of it touched: the faults are taken here.
Chunk* mapChunk() {
#ifdef __linux__
    // Twice the size is sure to contain one aligned chunk. With chunks of 0x200000 and a mapping
    // at 0x300000, the chunk starts at 0x400000, and 0x100000 bytes are unmapped on either side of
    // it.
    void* raw = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (begin + kChunkBytes - 1) & ~(std::uintptr_t(kChunkBytes) - 1);
    if (start > begin) munmap(raw, start - begin);
    if (const std::size_t tail = begin + 2 * kChunkBytes - (start + kChunkBytes); tail > 0)
        munmap(reinterpret_cast<void*>(start + kChunkBytes), tail);
    auto* bytes = reinterpret_cast<char*>(start);
    adviseHugePages(bytes, kChunkBytes);
    // The volatile write keeps the compiler from dropping stores whose result nobody reads.
    for (std::size_t at = 0; at < kChunkBytes; at += kTouchStride) static_cast<volatile char*>(bytes)[at] = 0;
    return new (bytes) Chunk;
#else
    // With no chunk to be had, blocks come from malloc here.
    return nullptr;
#endif
}

void touchUntilReady() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    while (s_serving.load(std::memory_order_relaxed) && readyIn(s) < s.wanted) {
        // Mapping and touching are slow, so SQLite's threads can take and free blocks meanwhile.
        // `wanted` is read anew each round, so a larger reserve extends this run.
        lock.unlock();
        Chunk* chunk = mapChunk();
        lock.lock();
        if (!chunk) break;
        // The reservation may have ended while the lock was open. This chunk is not in the list
        // yet, so releaseEmpty could not give it back.
        if (!s_serving.load(std::memory_order_relaxed)) {
            unmapChunk(chunk);
            break;
        }
        s.chunks.push_back(chunk);
    }
    // Cleared under the same lock as the decision to stop, so a reserve either is seen by the loop
    // or finds no thread and starts one.
    s.touching = false;
    s.idle.notify_all();
}

void* takePageBlock(std::size_t bytes) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    for (Chunk* c : s.chunks) {
        if (c->retired) continue;
        char* slot = nullptr;
        if (c->freed) {
            slot = static_cast<char*>(c->freed);
            // The link to the next freed slot lies where the header was; the header is written
            // anew below.
            c->freed = *reinterpret_cast<void**>(slot);
        } else if (c->fresh < kSlotsPerChunk) {
            slot = reinterpret_cast<char*>(c) + kChunkHeadBytes + c->fresh++ * kSlotBytes;
        } else {
            continue;
        }
        ++c->used;
        *reinterpret_cast<Header*>(slot) = Header(bytes) | kPageBit;
        return slot + kHeaderBytes;
    }
    return nullptr;
}

void givePageBlock(void* block) {
    char* slot = static_cast<char*>(block) - kHeaderBytes;
    Chunk* chunk = chunkOf(slot);
    State& s = state();
    {
        const std::lock_guard lock(s.mutex);
        *reinterpret_cast<void**>(slot) = chunk->freed;
        chunk->freed = slot;
        // A chunk still serving is kept even when empty, ready for the next block.
        if (--chunk->used > 0 || !chunk->retired) return;
        s.chunks.erase(std::find(s.chunks.begin(), s.chunks.end(), chunk));
    }
    // Outside the lock: the chunk is off the list and none of its blocks is in use, so no other
    // thread can reach it.
    unmapChunk(chunk);
}

void* memMalloc(int n) {
    const auto bytes = static_cast<std::size_t>(n);
    // Nothing but an atomic read while not serving.
    if (s_serving.load(std::memory_order_relaxed) && bytes >= kMinPageBlock && bytes <= kPagePayload) {
        // With no slot ready the request falls through to malloc instead of waiting.
        if (void* block = takePageBlock(bytes)) return block;
    }
    auto* raw = static_cast<char*>(std::malloc(bytes + kHeaderBytes));
    if (!raw) return nullptr;
    *reinterpret_cast<Header*>(raw) = bytes;
    return raw + kHeaderBytes;
}

void memFree(void* block) {
    if (!block) return;
    // Goes by the header, not by s_serving, which may have changed since the block was handed out.
    if (headerOf(block) & kPageBit) {
        givePageBlock(block);
    } else {
        std::free(static_cast<char*>(block) - kHeaderBytes);
    }
}

int memSize(void* block) { return block ? static_cast<int>(headerOf(block) & ~kPageBit) : 0; }

void* memRealloc(void* block, int n) {
    const auto bytes = static_cast<std::size_t>(n);
    Header& header = headerOf(block);
    if (header & kPageBit) {
        // A slot has the same room whatever was asked for, so growing or shrinking within it only
        // changes the recorded size.
        if (bytes <= kPagePayload) {
            header = Header(bytes) | kPageBit;
            return block;
        }
        // Too large for a slot by now, so this comes from malloc. If it fails the old block stays
        // as it was, as with realloc.
        void* moved = memMalloc(n);
        if (!moved) return nullptr;
        std::memcpy(moved, block, std::min<std::size_t>(bytes, header & ~kPageBit));
        givePageBlock(block);
        return moved;
    }
    auto* raw =
        static_cast<char*>(std::realloc(static_cast<char*>(block) - kHeaderBytes, bytes + kHeaderBytes));
    if (!raw) return nullptr;
    *reinterpret_cast<Header*>(raw) = bytes;
    return raw + kHeaderBytes;
}

// Up to the next multiple of 8: 13 gives 16, and 16 stays 16.
int memRoundup(int n) { return (n + 7) & ~7; }
int memInit(void*) { return SQLITE_OK; }
void memShutdown(void*) {}

// Before main, so before any connection.
const bool s_installedAtStart = (install(), true);

}  // namespace

// The work is done on the first call only. With the knob off, or sqlite3_config refusing,
// s_installed stays false and reserve and releaseEmpty do nothing.
void install() {
    static const bool done = [] {
        static sqlite3_mem_methods methods{memMalloc,  memFree, memRealloc,  memSize,
                                           memRoundup, memInit, memShutdown, nullptr};
        if (!tuning::on(tuning::Knob::pageMemory)) return true;
        s_installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
        return true;
    }();
    (void)done;
    (void)s_installedAtStart;
}

bool installed() { return s_installed; }

void reserve(std::size_t blocks) {
    if (!s_installed) return;
    State& s = state();
    const std::lock_guard lock(s.mutex);
    ++s.holders;
    // The larger request counts, not the sum: 100 and then 300 blocks make 300.
    s.wanted = std::max(s.wanted, blocks);
    // Chunks kept by a block in them serve again.
    for (Chunk* c : s.chunks) c->retired = false;
    s_serving.store(true, std::memory_order_relaxed);
    // Checked after the retired chunks are back, as their free slots count too. A running thread
    // picks up the new `wanted` itself.
    if (s.touching || readyIn(s) >= s.wanted) return;
    s.touching = true;
    std::thread(touchUntilReady).detach();
}

// Ends one reserve; while others are held it only lowers the count.
void releaseEmpty() {
    if (!s_installed) return;
    State& s = state();
    std::vector<Chunk*> empty;
    {
        const std::lock_guard lock(s.mutex);
        if (s.holders > 0) --s.holders;
        if (s.holders > 0) return;
        s_serving.store(false, std::memory_order_relaxed);
        s.wanted = 0;
        for (Chunk* c : s.chunks) {
            c->retired = true;
            if (c->used == 0) empty.push_back(c);
        }
        // Chunks with blocks in use stay listed as retired, for givePageBlock to unmap or a later
        // reserve to take up again.
        std::erase_if(s.chunks, [](const Chunk* c) { return c->used == 0; });
    }
    for (Chunk* c : empty) unmapChunk(c);
}

// Counts retired chunks too, unlike readyBlocks.
std::size_t heldChunks() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.chunks.size();
}

std::size_t readyBlocks() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return readyIn(s);
}

void waitForTouching() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Returns at once when no thread is touching.
    s.idle.wait(lock, [&s] { return !s.touching; });
}

}  // namespace sqlite_page_memory
