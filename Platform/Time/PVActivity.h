#pragma once
// Counts the work that is queued or running anywhere in the process (queue items, run-loop sources,
// simulated devices), so that tests can wait until everything is idle without sleeping.
#include <cstdint>

namespace PVActivity {
void begin();
void end();
int64_t outstanding();
// Blocks until outstanding() is zero or the timeout (real seconds) passes; returns whether idle.
bool waitIdle(double timeoutSeconds);
// Wakes waiters of waitIdle (used when main-thread work is posted while a drain waits).
void poke();
// What a drain runs on the main thread while it waits: the main run loop installs a pump that runs one
// non-blocking pass of itself (its sources, timers and the main queue); the default pump drains the main
// queue only. Returns true when it did any work.
using MainThreadPump = bool (*)();
void setMainThreadPump(MainThreadPump pump);
MainThreadPump mainThreadPump();
} // namespace PVActivity
