#pragma once
// Work queues: serial and concurrent queues, workloops, timer sources, groups and once.
//
// A serial queue runs its items one at a time, in submission order, on a thread of its target: the
// default-priority global pool, a workloop (one thread shared by every queue that targets it, so that
// their items never overlap), or the main thread (the main queue, drained by the main run loop).
//
// Each thread keeps a stack of the queues it is executing for (a sync call carries the caller's stack
// into the target), which answers isCurrent(). A sync into a queue on the caller's stack, or into a
// queue that shares the caller's workloop, is a broken invariant and asserts instead of deadlocking.
// The main thread counts as executing on the main queue even between its items (the main run loop's
// callbacks run there), so a sync from it into the main queue asserts too.
//
// Every queued item counts in PVActivity from when it is queued until it has run, which is what lets a
// test drain; a deadline waiting in after() or in a timer source does not count until it fires.
// Quality-of-service classes only name the global queues: every queue runs on the one global pool.
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/Time/PVTime.h" // PVSecondsToNanoseconds

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class PVDispatchQueue;
using PVDispatchQueueRef = std::shared_ptr<PVDispatchQueue>;

enum class PVQoS : uint8_t { Background, Utility, Default, UserInitiated, UserInteractive };

// Nanoseconds on the monotonic clock; kPVDispatchTimeForever never comes.
using PVDispatchTime = uint64_t;
constexpr PVDispatchTime kPVDispatchTimeNow = 0;
constexpr PVDispatchTime kPVDispatchTimeForever = UINT64_MAX;
// now + delta, saturating at forever for huge deltas (INT64_MAX, as PVSecondsToNanoseconds gives for the
// largest finite double, is forever); a negative delta is now.
PVDispatchTime PVDispatchTimeAfter(int64_t deltaNs);
// PVSecondsToNanoseconds (PVTime.h) converts seconds to such a delta: NaN gives 0, values beyond the
// range saturate.

class PVDispatchQueue : public std::enable_shared_from_this<PVDispatchQueue> {
public:
    virtual ~PVDispatchQueue();

    static PVDispatchQueueRef main();
    static PVDispatchQueueRef global(PVQoS qos = PVQoS::Default);
    // A serial queue; without a target it runs on the default global pool. The target may be a global
    // queue, a workloop or the main queue; targeting another serial or a concurrent queue asserts.
    static PVDispatchQueueRef createSerial(const std::string& label, PVDispatchQueueRef target = nullptr);
    static PVDispatchQueueRef createConcurrent(const std::string& label);
    // A workloop: one thread of its own; serial queues created with it as target share that thread.
    static PVDispatchQueueRef createWorkloop(const std::string& label, PVQoS fallback = PVQoS::Utility);

    const std::string& label() const;
    bool isSerial() const;
    bool isMain() const;

    void async(PVBlock block);
    // Runs block on the queue and returns when it has finished.
    void sync(PVBlock block);
    // Runs block once `when` has come (kPVDispatchTimeNow or a past time: as soon as possible).
    void after(PVDispatchTime when, PVBlock block);
    // Concurrent queues: the block runs alone, after everything before it and before anything after it.
    // On serial queues these are async and sync; the global queues ignore the barrier.
    void barrierAsync(PVBlock block);
    void barrierSync(PVBlock block);

    // True when the calling thread executes on this queue (directly or for a sync caller's chain).
    bool isCurrent() const;
    void assertCurrent() const;    // ends the process unless isCurrent()
    void assertNotCurrent() const; // ends the process if isCurrent()
    // The workloop this queue runs on, or null.
    PVDispatchQueueRef workloop() const;

    struct Impl;
    Impl& impl() const { return *fImpl; }

protected:
    explicit PVDispatchQueue(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> fImpl;
};

// Labels of the queues the calling thread executes for, innermost last (for diagnostics).
std::string PVDispatchCurrentQueueLabels();

// The main queue is served by whoever runs the main thread's loop: the run loop installs a wake handler
// (called from any thread when main-queue work arrives) and drains the queue on the main thread.
void PVDispatchMainQueueSetWakeHandler(void (*handler)());
// Runs the main queue's pending items on the calling thread (which must be the main thread); returns
// how many ran.
size_t PVDispatchMainQueueDrain();
bool PVDispatchMainQueueHasWork();
// The main thread is the thread that first called this, or main(); tests call it from their main().
void PVDispatchSetMainThread();
bool PVDispatchIsMainThread();

// A timer source delivering onto a queue, for the silo timers. It is created suspended: arm it with
// setTimer and start it with resume. Firings of a repeating source that fall while its event handler is
// still queued or running are merged into one; a firing that comes due while the source is suspended is
// delivered once on resume. An event from an earlier arming is dropped once setTimer re-arms. Dropping
// the last reference cancels the source without running its cancel handler (whatever that would clean up
// belonged to the owner that is gone). Any thread may call its operations.
class PVDispatchTimerSource {
public:
    // flags: kPVTimerStrict or kPVTimerBackground (which only documents that firing may be coalesced).
    static std::shared_ptr<PVDispatchTimerSource> create(PVDispatchQueueRef queue, unsigned flags = 0);
    virtual ~PVDispatchTimerSource();

    void setEventHandler(PVFunction<void()> handler);
    void setCancelHandler(PVFunction<void()> handler);
    // start: absolute monotonic nanoseconds (kPVDispatchTimeNow or a past time: at once; forever: never
    // fires); interval: nanoseconds between firings (kPVDispatchTimeForever, or 0: one shot). The leeway
    // is accepted and not used: deadlines fire as early as they can. Replaces any earlier arming.
    void setTimer(PVDispatchTime start, uint64_t intervalNs, uint64_t leewayNs);
    // Suspensions nest; resuming more often than suspended (the creation counts as one) asserts.
    void resume();
    void suspend();
    // After cancel returns no event handler is running or will start: a cancel from another thread waits
    // for a handler that is running (so never cancel while holding what the handler needs). The cancel
    // handler runs once, on the queue. Later calls do nothing.
    void cancel();
    bool isCancelled() const;

    struct Impl;

private:
    explicit PVDispatchTimerSource(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> fImpl;
};
constexpr unsigned kPVTimerStrict = 1;
constexpr unsigned kPVTimerBackground = 2;

constexpr double kPVDispatchWaitForever = 1.7976931348623157e308;

// Counts work in flight across queues. Any thread may use it.
class PVDispatchGroup {
public:
    PVDispatchGroup();
    ~PVDispatchGroup();
    void enter();
    void leave(); // a leave without its enter asserts
    void async(const PVDispatchQueueRef& queue, PVBlock block);
    // Runs block on queue once the group is empty.
    void notify(const PVDispatchQueueRef& queue, PVBlock block);
    // Waits (real time) until the group is empty; returns false on time-out. Forever (infinity, or
    // kPVDispatchWaitForever): no time-out. NaN or a negative time-out only looks.
    bool wait(double timeoutSeconds);

    struct Impl;

private:
    std::shared_ptr<Impl> fImpl;
};

// Once-only initialisation, safe against concurrent first calls.
#define PV_DISPATCH_ONCE(block)                                                                              \
    do {                                                                                                     \
        static const bool pvOnce_ = ((block)(), true);                                                       \
        (void)pvOnce_;                                                                                       \
    } while (0)
