#pragma once

#include <QCoro/QCoroTask>

#include <exception>

// Start-up opens a profile that was not closed cleanly (a crash, a copy, a restore) without
// reading every page first: that check runs beside the window, and every write to the file
// waits until it has passed. Main thread only.
namespace OpenCheck {

// True while the open profile's check is running.
bool pending();
// Completes once the open profile's check has passed, at once when none ran. When the file is
// damaged it throws the open's error (a DatabaseOpenError); the profile has then been closed
// and every write to the file fails.
QCoro::Task<void> verdict();
// Until start-up has drawn its window, its writes (an upgrade's, default settings) go to the
// file's log alone while the check runs; from now on they wait for the verdict.
void endStartUpWrites();
// The failure of the last check that ran beside an open, if it failed: whatever failed after
// it failed because of it.
std::exception_ptr lastFailure();
// Tests hold the verdict back (the check itself runs) to look at the time in between.
void holdForTesting(bool held);

}  // namespace OpenCheck
