#pragma once

// With QUIBBET_STARTUP_MARKS set, writes "quibbet-mark <name> <ms>" to stderr the first time each
// moment of start-up is reached, <ms> on the system's monotonic clock: the launch benchmark times
// from its own start of the process what the user waits for. Does nothing otherwise.
void startupMark(const char* name);
// The same line with `detail` after the time (where the benchmark may click, say).
void startupMark(const char* name, const char* detail);
bool startupMarksEnabled();
