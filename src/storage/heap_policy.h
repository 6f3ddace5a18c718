#pragma once

// The heap of the whole process: how much freed memory it keeps, and handing it back.
namespace heap_policy {

// Hands the memory freed so far, in every thread's heap, back to the system: after the large
// steps of an import, an export or a restore, where a whole collection is read on some threads
// beside what another one freed. The first call also fixes the heap's thresholds for the rest
// of the process.
void returnFreedMemory();

}  // namespace heap_policy
