#pragma once

#include <cstddef>

// Asks the kernel to back a large, not yet touched block with huge pages: filling tens or
// hundreds of megabytes of fresh memory otherwise takes one page fault per 4 KiB, which costs
// more than filling them. Only the whole huge pages inside the block are advised, since only
// they can be had. Does nothing where the kernel does not offer it.
void adviseHugePages(void* data, std::size_t bytes);
