#pragma once

#include "utils/value_notifier.h"

// The full-text index of a profile from before it existed is filled on the database worker
// after the profile is open, a chunk of cards per step, so the window never waits for it.
// Main thread only.
namespace FtsBackfill {

// True while the open profile's index is still being filled; searches meanwhile scan the
// cached cards. Tells its listeners when it changes.
Notifier<bool>& pending();
inline bool isPending() { return pending().value(); }
// Cards filled in per worker step.
int chunkSize();
// Tests make the steps small.
void setChunkSizeForTesting(int cards);

}  // namespace FtsBackfill
