#pragma once

#include <cstddef>

// Asks the kernel to back a large, not yet touched block with huge pages. Filling a few
// hundred megabytes of fresh memory otherwise takes one page fault per 4 KiB, which on some
// machines costs more than reading the data. Does nothing where the kernel does not offer it.
void adviseHugePages(void* data, std::size_t bytes);
