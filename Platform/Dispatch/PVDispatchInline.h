#pragma once
// For the platform's own event sources (the IPC layer's I/O threads): running a queue's next work on the
// thread that found it, when nothing else of that queue is running or waiting.
#include "Platform/Dispatch/PVFunction.h"

#include <cstddef>

class PVDispatchQueue;

// When queue is an idle serial queue of the pool, runs block here and now as a turn of the queue (it is
// current there, nothing else of it runs beside the block, items queued meanwhile follow on the pool in
// order) and returns true. Otherwise returns false and leaves block untouched, for the caller to queue.
bool PVDispatchRunHereIfIdle(PVDispatchQueue& queue, PVBlock& block);

// Runs, on the calling thread, up to maxTasks of the pool's waiting work (the next hops of what the
// caller just ran, typically), as a pool thread would; returns as soon as nothing waits. For a thread
// that is free for a moment, so that work it just queued need not wait for a parked thread to wake.
void PVDispatchHelpPool(size_t maxTasks);
