#pragma once

// OpenSSL (loaded for libzip's random temporary names and for TLS) frees every thread's state
// in an exit handler, while a pooled thread that used it can still be exiting and free its own
// again: a double free at exit. Its clean-up is left to the threads. Call first thing in main:
// the option only works before OpenSSL's first use.
void leaveOpenSslCleanUpToThreads();
