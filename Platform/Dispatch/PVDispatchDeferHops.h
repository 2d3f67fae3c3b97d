#pragma once
// For a notifier whose one client leads on (a fix's way to the apps, kept on the notifying thread by
// PVDispatchKeepNextHop, Platform/Dispatch/PVDispatchInline.h) and whose other clients only take note.

// While it lives, the other turns the calling thread schedules for idle serial queues of the pool are
// owed to the thread itself, behind the hop PVDispatchKeepNextHop names: once its item is over the thread
// runs that hop and the chain of hops that follows from it, then these, instead of waking a parked thread
// for each beside the chain. They wait at most as long as a kept turn may (then a thread is woken for
// them), and for a thread that does not come back to the pool's list (the main thread, a workloop's) they
// get a thread as before. A scope in which no hop was named leaves the turns it deferred as they would
// have been without it (the first kept by the thread, the others with a thread woken). Which thread runs
// a turn changes nothing of any queue's order, of what runs beside what within a queue, or of the
// caller's code running before the hops.
class PVDispatchDeferOtherHops {
public:
    PVDispatchDeferOtherHops();
    ~PVDispatchDeferOtherHops();
    PVDispatchDeferOtherHops(const PVDispatchDeferOtherHops&) = delete;
    PVDispatchDeferOtherHops& operator=(const PVDispatchDeferOtherHops&) = delete;
};
