#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTimeInternal.h"
#include "Platform/Time/PVTimerService.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace {

// A drain that found work it cannot see finish (work on another thread) looks again at least this often,
// in case that work ends without anyone calling end() or poke() (work posted to a run loop the pump
// serves, for instance).
constexpr std::chrono::milliseconds kDrainPollInterval{20};

// begin, end and poke are atomics; they take the mutex only to notify, when the count reaches zero or a
// poke comes while somebody waits. A waiter registers in `waiters` under the mutex before it checks, so
// that (all sequentially consistent) either it sees the change or the changer sees it waiting.
struct Activity {
    std::atomic<int64_t> outstanding{0};
    std::atomic<PVActivity::MainThreadPump> pump{nullptr};
    std::atomic<bool (*)()> loopsAsleep{nullptr};
    std::atomic<uint64_t (*)()> loopWakes{nullptr};
    std::atomic<PVActivity::StallBreaker> stallBreaker{nullptr};
    std::atomic<uint64_t> pokes{0};
    std::atomic<int> waiters{0};
    std::mutex mutex;
    std::condition_variable changed;
};

Activity& activity() {
    static Activity* a = new Activity; // never destroyed: worker threads end work during exit
    return *a;
}

using Clock = std::chrono::steady_clock;

Clock::duration toDuration(double seconds) {
    if (std::isnan(seconds) || seconds <= 0)
        return Clock::duration::zero();
    // A day is as good as forever for a wait that loops, and keeps the arithmetic far from overflow.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 86400.0)));
}

uint64_t pokeCount() {
    return activity().pokes.load();
}

void notifyWaiters(Activity& a) {
    if (a.waiters.load() == 0)
        return;
    // Taking the lock orders this notify after a waiter's check.
    { std::lock_guard lock(a.mutex); }
    a.changed.notify_all();
}

// Waits until idle (when idleEnds), poked since pokesSeen, or until; returns whether idle.
bool waitUntil(Clock::time_point until, uint64_t pokesSeen, bool idleEnds = true) {
    Activity& a = activity();
    if (auto breaker = a.stallBreaker.load())
        breaker();
    std::unique_lock lock(a.mutex);
    a.waiters.fetch_add(1);
    const bool idle = a.changed.wait_until(lock, until, [&] {
        return (idleEnds && a.outstanding.load() == 0) || a.pokes.load() != pokesSeen;
    }) && a.outstanding.load() == 0;
    a.waiters.fetch_sub(1);
    return idle;
}

// Whether the count is zero and the run loops of other threads sleep with nothing to serve, with no
// wake-up written to a loop meanwhile: first the loops, then the count (work that wakes a loop ends only
// after the wake-up), then the wake-ups again.
bool settled() {
    Activity& a = activity();
    bool (*asleep)() = a.loopsAsleep.load();
    uint64_t (*wakes)() = a.loopWakes.load();
    const uint64_t wakesBefore = wakes ? wakes() : 0;
    if (asleep && !asleep())
        return false;
    if (a.outstanding.load() != 0)
        return false;
    return !wakes || wakes() == wakesBefore;
}

} // namespace

namespace PVActivity {

void begin() {
    activity().outstanding.fetch_add(1, std::memory_order_relaxed);
}

void end() {
    Activity& a = activity();
    const int64_t before = a.outstanding.fetch_sub(1);
    if (before <= 0)
        PV_TIME_FAIL("more work ended than began (outstanding was %lld)", (long long)before);
    if (before == 1)
        notifyWaiters(a);
}

int64_t outstanding() {
    return activity().outstanding.load(std::memory_order_acquire);
}

bool waitIdle(double timeoutSeconds) {
    return waitUntil(Clock::now() + toDuration(timeoutSeconds), pokeCount());
}

void poke() {
    Activity& a = activity();
    a.pokes.fetch_add(1);
    notifyWaiters(a);
}

void setLoopWatch(LoopWatch watch) {
    activity().loopsAsleep.store(watch.allAsleep);
    activity().loopWakes.store(watch.wakeCount);
}

void loopFellAsleep() {
    poke(); // counted always, so a drain that read the count before its look at the loops sees it
}

void setMainThreadPump(MainThreadPump pump) {
    activity().pump.store(pump);
}

MainThreadPump mainThreadPump() {
    return activity().pump.load();
}

void setStallBreaker(StallBreaker breaker) {
    activity().stallBreaker.store(breaker);
}

bool drain(double timeoutSeconds) {
    const Clock::time_point deadline = Clock::now() + toDuration(timeoutSeconds);
    for (;;) {
        // Read before pumping, so that work posted to the main thread during the pump is not slept over.
        const uint64_t pokesSeen = pokeCount();
        const MainThreadPump pump = mainThreadPump();
        const bool pumped = pump && pump();
        if (!pumped && settled()) {
            // Counted work may have posted to the main loop after the pump looked and then ended; once
            // settled, all of it has, so one more look finds it.
            if (pump && pump())
                continue;
            if (PVTimerService::fireDue(1) == 0)
                return true;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        // With the count at zero only a loop is still busy: its falling asleep (or any poke) ends the wait.
        if (!pumped)
            waitUntil(std::min(deadline, now + kDrainPollInterval), pokesSeen, outstanding() != 0);
    }
}

} // namespace PVActivity
