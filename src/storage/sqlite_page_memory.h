#pragma once

#include <cstddef>

// SQLite's memory, with the blocks of its page caches served from memory touched beforehand.
// A page cache that grows by a few thousand pages otherwise takes them from the heap one by
// one, each new 4 KiB of it a page fault on the thread that waits for the page: in a large
// pull that is a fifth of the first pages' time. While serving, blocks the size of a cached
// page come from chunks a background thread touched in advance; every other request, and
// every request while not serving, goes to the heap, where the address sanitizer still
// watches them.
namespace sqlite_page_memory {

// Chunks are this large and aligned to it, so that a huge page can back each.
constexpr std::size_t kChunkBytes = std::size_t(2) << 20;
// Requests of this many bytes up to kSlotBytes less the block's header are page blocks.
constexpr std::size_t kMinPageBlock = 4096;
constexpr std::size_t kSlotBytes = 4608;

// Hands SQLite's memory to this allocator, once per process and before SQLite's first use
// (it happens at the program's start; later calls do nothing).
void install();
// Whether it is in place.
bool installed();

// Starts serving page blocks (or goes on) and has room for `blocks` of them touched in the
// background. Each call is ended by one releaseEmpty().
void reserve(std::size_t blocks);
// Ends a reserve(). When none is left, stops serving: chunks no block is in go back to the
// system now, the others when their last block is freed. Without a reserve left, does that again.
void releaseEmpty();

// Chunks held (tests).
std::size_t heldChunks();
// Page blocks ready to be handed out without a fault (tests).
std::size_t readyBlocks();
// Waits until the background thread is done touching (tests).
void waitForTouching();

}  // namespace sqlite_page_memory
