#pragma once

// The heap of the whole process: how much freed memory it keeps, and handing it back.
namespace heap_policy {

// Fixes the heap's thresholds for the rest of the process. Called once at start-up, before
// the program's own work begins.
void setAtStartUp();

// Hands the memory freed so far, in every thread's heap, back to the system: after the large
// steps of an import, an export or a restore, where a whole collection is read on some threads
// beside what another one freed.
void returnFreedMemory();

}  // namespace heap_policy
