#pragma once

// With QUIBBET_STARTUP_MARKS set, writes "quibbet-mark <name> <ms>" to stderr the first time each
// moment of start-up is reached, <ms> on the system's monotonic clock: the launch benchmark times
// from its own start of the process what the user waits for. Does nothing otherwise.
void startupMark(const char* name);
