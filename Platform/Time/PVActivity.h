#pragma once
// Counts the work that is queued or running anywhere in the process (queue items, run-loop sources,
// simulated devices), so that tests can wait until everything is idle without sleeping. Any thread may
// call it; begin and end are two atomic operations.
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
// The pump may be called from any thread and does nothing off the main thread. Dispatch installs the
// default pump when the main thread is named or the main queue first used.
using MainThreadPump = bool (*)();
void setMainThreadPump(MainThreadPump pump);
MainThreadPump mainThreadPump();
// What a wait for the process to settle (waitIdle, drain) calls before it sleeps: Dispatch installs one
// that wakes a thread for work that waits for a particular thread to take it, in case that thread is
// itself stuck waiting.
using StallBreaker = void (*)();
void setStallBreaker(StallBreaker breaker);
// Runs until the process is idle: outstanding() is zero, the pump finds nothing to do, and no deadline is
// due (due deadlines fire one at a time, each after the work of the one before has settled). Called on
// the main thread it pumps main-thread work while it waits. Returns false when still busy after
// timeoutSeconds of real time.
bool drain(double timeoutSeconds);
} // namespace PVActivity
