#pragma once
// Run loops: the event loop of one thread, over epoll and eventfd.
//
// A run loop runs in one named mode at a time and serves only what was added to that mode: version-0
// sources (signalled, then performed on the loop), file-descriptor sources (performed while the
// descriptor is readable), timers (fired at their date) and observers (told of each phase of a pass).
// kPVRunLoopCommonModes is a pseudo-mode: what is added to it belongs to every mode of the loop's
// common set (the default mode, plus those added with addCommonMode).
//
// The main run loop (PVRunLoop::main()) runs on the main thread and serves the main dispatch queue as
// one of its sources, in its common modes; a drain in tests runs one non-blocking pass of it. Every
// other thread gets its own loop from PVRunLoop::current(). A loop is run only by its own thread;
// adding, removing, wakeUp, stop and performBlock may be called from any thread.
//
// One pass of runInMode:
//   entry (once) -> before timers, due timers fire -> before sources, blocks, signalled sources
//   -> [before waiting, sleep, after waiting] -> ... -> exit (once)
// The loop sleeps only when the pass performed no source; observers of the same phase are called in
// ascending order.
//
// Timers keep their date in absolute time and wait through PVTimerService, so on the virtual clock
// they fire when a test advances the clock, never on real time. A run's own time limit waits the same
// way.
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PVRunLoop;
class PVRunLoopSource;
class PVRunLoopTimer;
class PVRunLoopObserver;
using PVRunLoopRef = std::shared_ptr<PVRunLoop>;
using PVRunLoopSourceRef = std::shared_ptr<PVRunLoopSource>;
using PVRunLoopTimerRef = std::shared_ptr<PVRunLoopTimer>;
using PVRunLoopObserverRef = std::shared_ptr<PVRunLoopObserver>;

using PVRunLoopMode = std::string;
// Never destroyed: loops on detached threads (the motion thread's) still compare modes while the process
// runs its exit-time destructors.
inline const PVRunLoopMode& kPVRunLoopDefaultMode = *new PVRunLoopMode("kPVRunLoopDefaultMode");
inline const PVRunLoopMode& kPVRunLoopCommonModes = *new PVRunLoopMode("kPVRunLoopCommonModes");

// Phases of a pass, as a bit set.
using PVRunLoopActivity = uint32_t;
enum : PVRunLoopActivity {
    kPVRunLoopEntry = 1u << 0,
    kPVRunLoopBeforeTimers = 1u << 1,
    kPVRunLoopBeforeSources = 1u << 2,
    kPVRunLoopBeforeWaiting = 1u << 5,
    kPVRunLoopAfterWaiting = 1u << 6,
    kPVRunLoopExit = 1u << 7,
    kPVRunLoopAllActivities = 0x0FFFFFFFu,
};

enum PVRunLoopRunResult : int32_t {
    kPVRunLoopRunFinished = 1,      // the mode has nothing to serve (no source, timer or block)
    kPVRunLoopRunStopped = 2,       // stop() was called
    kPVRunLoopRunTimedOut = 3,      // the time limit passed (a limit of 0 or less: after one pass)
    kPVRunLoopRunHandledSource = 4, // a source was performed and the caller asked to return then
};

// A fire date that never comes (the largest finite double, as the daemon's timers use for "never").
constexpr PVAbsoluteTime kPVRunLoopTimerNever = 1.7976931348623157e308;

class PVRunLoop : public std::enable_shared_from_this<PVRunLoop> {
public:
    ~PVRunLoop();
    PVRunLoop(const PVRunLoop&) = delete;
    PVRunLoop& operator=(const PVRunLoop&) = delete;

    // The main thread's loop; created on first use (from any thread).
    static PVRunLoopRef main();
    // The calling thread's loop (the main loop on the main thread); created on first use.
    static PVRunLoopRef current();

    bool isMain() const;

    // Runs the default mode until stopped (or until the mode has nothing left to serve).
    void run();
    // Runs mode for up to seconds (0 or less: one pass that does not sleep). A stop() that arrives
    // while no run is in progress ends the next run at once, so a stop racing with the start of a
    // run is not lost.
    PVRunLoopRunResult runInMode(const PVRunLoopMode& mode, PVTimeInterval seconds,
                                 bool returnAfterSourceHandled);
    // One pass of mode that never sleeps; returns whether it fired a timer, ran a block or performed a
    // source. What a test drain pumps on the main thread; a pending stop is left for the real run.
    bool runPendingWork(const PVRunLoopMode& mode = kPVRunLoopDefaultMode);

    // Ends the innermost run in progress (any thread).
    void stop();
    // Makes a sleeping loop start a new pass. Async-signal-safe: one eventfd write. (main() and current()
    // are not: a signal handler uses a loop pointer taken before the handler was installed.)
    void wakeUp();
    bool isWaiting() const;
    // The mode of the innermost run in progress, or empty.
    PVRunLoopMode currentMode() const;

    // Runs block on this loop's thread during a pass in mode (or, for kPVRunLoopCommonModes, in any
    // common mode), in submission order; wakes the loop.
    void performBlock(const PVRunLoopMode& mode, PVBlock block);

    void addCommonMode(const PVRunLoopMode& mode);
    std::vector<PVRunLoopMode> allModes() const;

    void addSource(const PVRunLoopSourceRef& source, const PVRunLoopMode& mode);
    void removeSource(const PVRunLoopSourceRef& source, const PVRunLoopMode& mode);
    bool containsSource(const PVRunLoopSourceRef& source, const PVRunLoopMode& mode) const;

    // A timer or observer belongs to one loop at a time (in any number of its modes); adding it to a
    // second loop is refused and returns false.
    bool addTimer(const PVRunLoopTimerRef& timer, const PVRunLoopMode& mode);
    void removeTimer(const PVRunLoopTimerRef& timer, const PVRunLoopMode& mode);
    bool containsTimer(const PVRunLoopTimerRef& timer, const PVRunLoopMode& mode) const;

    bool addObserver(const PVRunLoopObserverRef& observer, const PVRunLoopMode& mode);
    void removeObserver(const PVRunLoopObserverRef& observer, const PVRunLoopMode& mode);
    bool containsObserver(const PVRunLoopObserverRef& observer, const PVRunLoopMode& mode) const;

    struct Impl;
    Impl& impl() const { return *fImpl; }

private:
    explicit PVRunLoop(bool isMain);
    std::unique_ptr<Impl> fImpl;
};

// A source performed on the loop: version 0 (signalled by code, possibly from a signal handler) or a
// readable file descriptor. A source may be added to several loops; one signal is performed once, by
// whichever loop gets to it first.
class PVRunLoopSource {
public:
    // Lower order is performed first within a pass.
    static PVRunLoopSourceRef create(int64_t order, PVFunction<void()> perform);
    // perform is called on the loop while fd is readable; it must read (or the loop spins). The
    // descriptor stays the caller's: invalidate the source before closing it.
    static PVRunLoopSourceRef createForFileDescriptor(int fd, int64_t order,
                                                      PVFunction<void(int fd)> perform);
    ~PVRunLoopSource();
    PVRunLoopSource(const PVRunLoopSource&) = delete;
    PVRunLoopSource& operator=(const PVRunLoopSource&) = delete;

    // Version 0: marks the source signalled and wakes the loops serving it. Async-signal-safe: one
    // eventfd write and nothing else. Several signals before a perform give one perform.
    void signal();
    // Removes the source from every loop; it is never performed again.
    void invalidate();
    bool isValid() const;
    int64_t order() const;

    struct Impl;
    Impl& impl() const { return *fImpl; }

private:
    explicit PVRunLoopSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> fImpl;
};

// A timer fired on its loop at its fire date (absolute time). interval > 0 repeats (missed firings are
// skipped, never caught up); interval <= 0 fires once and then invalidates the timer. A fire date of
// kPVRunLoopTimerNever (or any date too far away to wait for) never fires until moved.
class PVRunLoopTimer {
public:
    static PVRunLoopTimerRef create(PVAbsoluteTime fireDate, PVTimeInterval interval, int64_t order,
                                    PVFunction<void(PVRunLoopTimer&)> callout);
    ~PVRunLoopTimer();
    PVRunLoopTimer(const PVRunLoopTimer&) = delete;
    PVRunLoopTimer& operator=(const PVRunLoopTimer&) = delete;

    // Any thread; wakes the timer's loop. A date in the past fires on the next pass.
    void setNextFireDate(PVAbsoluteTime fireDate);
    PVAbsoluteTime nextFireDate() const;
    PVTimeInterval interval() const;
    bool doesRepeat() const;
    int64_t order() const;
    void invalidate();
    bool isValid() const;

    struct Impl;
    Impl& impl() const { return *fImpl; }

private:
    explicit PVRunLoopTimer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> fImpl;
};

// An observer told of the phases in activities. A non-repeating observer is invalidated after its first
// call.
class PVRunLoopObserver {
public:
    static PVRunLoopObserverRef create(PVRunLoopActivity activities, bool repeats, int64_t order,
                                       PVFunction<void(PVRunLoopObserver&, PVRunLoopActivity)> callout);
    ~PVRunLoopObserver();
    PVRunLoopObserver(const PVRunLoopObserver&) = delete;
    PVRunLoopObserver& operator=(const PVRunLoopObserver&) = delete;

    PVRunLoopActivity activities() const;
    bool doesRepeat() const;
    int64_t order() const;
    void invalidate();
    bool isValid() const;

    struct Impl;
    Impl& impl() const { return *fImpl; }

private:
    explicit PVRunLoopObserver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> fImpl;
};
