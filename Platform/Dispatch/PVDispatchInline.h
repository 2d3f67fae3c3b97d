#pragma once
// For the platform's own event sources (the IPC layer's I/O threads), and for a caller that waits for
// the answer to its own request (the map geometries): running a queue's next work on the
// thread that found it, when nothing else of that queue is running or waiting.
#include "Platform/Dispatch/PVFunction.h"

#include <cstddef>

class PVDispatchQueue;

// Claims the turn of an idle serial queue of the pool with block as its first item: true, and items
// queued meanwhile wait behind it; the caller then runs the turn on its own thread (the queue is current
// there, nothing else of it runs beside the block, later items follow on the pool in order) or hands it
// to the pool. False, block untouched, when the queue is busy or of another kind. In two steps so that a
// caller can fix the block's place in the queue before it may run it.
bool PVDispatchClaimIdleTurn(PVDispatchQueue& queue, PVBlock& block);
// With helpTasks, the caller goes on to run up to that many of the pool's tasks, first of all the turns
// the block queued for idle queues and the queue's own next turn, as a pool thread would: no thread is
// woken for those meanwhile (whatever is left then gets one).
void PVDispatchRunClaimedTurn(PVDispatchQueue& queue, size_t helpTasks = 0);
void PVDispatchScheduleClaimedTurn(PVDispatchQueue& queue);
// Runs a claimed turn on the calling thread through up to maxItems of the queue's items: the block,
// then what was queued behind it while the turn was held (the answer to a request the caller made from
// inside the turn, say), in order; what is left then goes to the pool. Unlike helping, nothing of any
// other queue runs here, so any thread may call it, from inside another queue's item too.
void PVDispatchRunClaimedTurnItems(PVDispatchQueue& queue, size_t maxItems);

// Runs, on the calling thread, up to maxTasks of the pool's waiting work (the next hops of what the
// caller just ran, typically), as a pool thread would; returns as soon as nothing waits. For a thread
// that is free for a moment, so that work it just queued need not wait for a parked thread to wake.
void PVDispatchHelpPool(size_t maxTasks);

// For a wait of the platform's own (a group's, a timer source's cancel) that may be waiting for queued
// work: a thread that was to run work its items queued gets it a woken thread first, and work another
// such thread was to run and nobody awake will take gets one too, in case that thread waits on this one.
void PVDispatchBeforeBlocking();

// A thread that holds something other threads may need while it runs a block (the I/O threads' lead,
// lent to a delivery: docs/IPC.md) sets a hook here, which is called once, on this thread, before the
// block first waits for other work (a sync into a busy queue, a group's wait, a timer source's cancel,
// as in PVDispatchBeforeBlocking); null clears it.
void PVDispatchSetBlockingHook(void (*hook)());

// While it lives, the next turn the calling thread schedules for an idle serial queue of the pool (its
// item's next asynchronous hop) is the one the thread runs itself once its item is over, in place of the
// first one its item scheduled, which then gets a woken thread as the item's other hops do. For a
// notifier whose client leads on (a fix's way to the apps), so that of a notification to many clients,
// that client's delivery stays on the warm thread. Which thread runs a turn changes nothing of any
// queue's order, of what runs beside what, or of the caller's code running before the hop.
class PVDispatchKeepNextHop {
public:
    PVDispatchKeepNextHop();
    ~PVDispatchKeepNextHop();
    PVDispatchKeepNextHop(const PVDispatchKeepNextHop&) = delete;
    PVDispatchKeepNextHop& operator=(const PVDispatchKeepNextHop&) = delete;
};
