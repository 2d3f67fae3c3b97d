// The timer service: pending deadlines per clock, ordered by deadline then token, one timer thread
// waiting on the real clocks, and firing that is serialised so that callbacks hand their work on in
// deadline order whichever thread fires them.
#include "Platform/Time/PVTimerService.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVTimeInternal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr size_t kClockCount = 2;
// A boot-clock deadline is waited for on the monotonic clock, which stops in suspend; waking at least
// this often notices time that passed asleep.
constexpr uint64_t kBootWaitSliceNs = 1000000000ull;
// The longest single wait of the timer thread; it keeps the wait's own deadline arithmetic far from
// overflow for deadlines centuries away.
constexpr uint64_t kMaxWaitNs = 3600 * 1000000000ull;

struct Entry {
    PVClockKind clock;
    uint64_t deadline;
    std::function<void()> callback;
};

struct Service {
    std::mutex mutex;
    std::condition_variable wake;  // the timer thread
    std::condition_variable fired; // cancels waiting for a running callback
    // By token, hashed: a cancel (every re-arm of a timer) looks its entry up with a miss or two, where a
    // tree's walk over cold nodes was most of the cancel's time.
    std::unordered_map<PVTimerToken, Entry> entries;
    std::set<std::pair<uint64_t, PVTimerToken>> order[kClockCount];
    PVTimerToken nextToken = 1;
    PVTimerToken firing = kPVTimerTokenNone;
    std::thread::id firingThread;
    bool wakeRequested = false;
    bool threadStarted = false;
    // When the timer thread's wait ends on the monotonic clock (kPVTimeForever: it waits to be woken); 0
    // while it is awake, when it looks at the deadlines again before it waits.
    uint64_t threadWakesAt = 0;
    // Held while one callback runs, so firings never overlap or reorder.
    std::mutex fireMutex;
};

Service& service() {
    static Service* s = new Service; // never destroyed: the timer thread outlives static destructors
    return *s;
}

size_t index(PVClockKind clock) {
    return clock == PVClockKind::Monotonic ? 0 : 1;
}

uint64_t now(PVClockKind clock) {
    return clock == PVClockKind::Monotonic ? PVMachAbsoluteTime() : PVMachContinuousTime();
}

// The due entry to fire next: the one furthest past its deadline (the earliest on a common timeline),
// then the lower token. Caller holds the mutex.
PVTimerToken nextDueLocked(Service& s) {
    PVTimerToken best = kPVTimerTokenNone;
    uint64_t bestOverdue = 0;
    for (PVClockKind clock : {PVClockKind::Monotonic, PVClockKind::Boot}) {
        auto& order = s.order[index(clock)];
        if (order.empty())
            continue;
        auto [deadline, token] = *order.begin();
        const uint64_t t = now(clock);
        if (deadline > t)
            continue;
        const uint64_t overdue = t - deadline;
        if (best == kPVTimerTokenNone || overdue > bestOverdue || (overdue == bestOverdue && token < best)) {
            best = token;
            bestOverdue = overdue;
        }
    }
    return best;
}

// Delay until the earliest deadline; for the timer thread, boot-clock delays are cut into slices.
uint64_t delayLocked(Service& s, bool sliceBootWaits) {
    uint64_t delay = kPVTimeForever;
    for (PVClockKind clock : {PVClockKind::Monotonic, PVClockKind::Boot}) {
        auto& order = s.order[index(clock)];
        if (order.empty())
            continue;
        const uint64_t deadline = order.begin()->first;
        const uint64_t t = now(clock);
        uint64_t d = deadline > t ? deadline - t : 0;
        if (sliceBootWaits && clock == PVClockKind::Boot)
            d = std::min(d, kBootWaitSliceNs);
        delay = std::min(delay, d);
    }
    return delay;
}

// Fires the next due deadline, if any. The timer thread never fires on the virtual clock.
bool fireOne(bool fromTimerThread) {
    Service& s = service();
    std::lock_guard fireLock(s.fireMutex);
    std::function<void()> callback;
    {
        std::lock_guard lock(s.mutex);
        if (fromTimerThread && PVTimeInternal::virtualEnabled())
            return false;
        const PVTimerToken token = nextDueLocked(s);
        if (token == kPVTimerTokenNone)
            return false;
        auto it = s.entries.find(token);
        s.order[index(it->second.clock)].erase({it->second.deadline, token});
        callback = std::move(it->second.callback);
        s.entries.erase(it);
        s.firing = token;
        s.firingThread = std::this_thread::get_id();
        // Counted until the callback has handed its work on, so that a drain cannot slip in between.
        PVActivity::begin();
    }
    callback();
    callback = nullptr;
    {
        std::lock_guard lock(s.mutex);
        s.firing = kPVTimerTokenNone;
        s.firingThread = {};
    }
    s.fired.notify_all();
    PVActivity::end();
    return true;
}

void timerThread() {
    pthread_setname_np(pthread_self(), "pv.timer");
    Service& s = service();
    for (;;) {
        while (fireOne(true)) {
        }
        std::unique_lock lock(s.mutex);
        if (!s.wakeRequested) {
            const uint64_t delay =
                PVTimeInternal::virtualEnabled() ? kPVTimeForever : delayLocked(s, /*sliceBootWaits=*/true);
            auto requested = [&] { return s.wakeRequested; };
            if (delay == kPVTimeForever) {
                s.threadWakesAt = kPVTimeForever;
                s.wake.wait(lock, requested);
            } else if (delay > 0) {
                const uint64_t wait = std::min(delay, kMaxWaitNs);
                s.threadWakesAt = PVMachAbsoluteTime() + wait;
                s.wake.wait_for(lock, std::chrono::nanoseconds(wait), requested);
            }
        }
        s.threadWakesAt = 0;
        s.wakeRequested = false;
    }
}

// Caller holds the mutex.
void wakeTimerThreadLocked(Service& s) {
    if (!s.threadStarted) {
        s.threadStarted = true;
        std::thread(timerThread).detach();
    }
    s.wakeRequested = true;
    s.wake.notify_one();
}

} // namespace

namespace PVTimerService {

PVTimerToken schedule(PVClockKind clock, uint64_t deadlineNs, std::function<void()> callback) {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    const PVTimerToken token = s.nextToken++;
    if (deadlineNs == kPVTimeForever || !callback)
        return token;
    auto& order = s.order[index(clock)];
    order.insert({deadlineNs, token});
    s.entries.emplace(token, Entry{clock, deadlineNs, std::move(callback)});
    // The thread is woken only when it would otherwise wake too late. A timer moved later at every use
    // (cancelled, then scheduled again) leaves it sleeping towards the old deadline; it looks again then.
    const bool wakesInTime = s.threadStarted && clock == PVClockKind::Monotonic &&
                             !PVTimeInternal::virtualEnabled() && s.threadWakesAt <= deadlineNs;
    if (order.begin()->second == token && !wakesInTime)
        wakeTimerThreadLocked(s);
    return token;
}

bool cancel(PVTimerToken token) {
    if (token == kPVTimerTokenNone)
        return false;
    Service& s = service();
    std::function<void()> dropped; // destroyed outside the lock: its captures may cancel other timers
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(token);
    if (it != s.entries.end()) {
        s.order[index(it->second.clock)].erase({it->second.deadline, token});
        dropped = std::move(it->second.callback);
        s.entries.erase(it);
        lock.unlock();
        return true;
    }
    if (s.firing == token && s.firingThread != std::this_thread::get_id())
        s.fired.wait(lock, [&] { return s.firing != token; });
    return false;
}

size_t pendingCount() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    return s.entries.size();
}

size_t fireDue(size_t maxCount) {
    size_t count = 0;
    while (count < maxCount && fireOne(false))
        ++count;
    return count;
}

uint64_t delayToNextDeadline() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    return delayLocked(s, /*sliceBootWaits=*/false);
}

} // namespace PVTimerService

namespace PVTimeInternal {

void switchTimerClock(bool virtualOn, const VirtualClockReading& reading) {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    // Remaining delay of every pending deadline on its own clock, measured before the switch.
    std::vector<std::pair<PVTimerToken, uint64_t>> remaining;
    remaining.reserve(s.entries.size());
    for (auto& [token, entry] : s.entries) {
        const uint64_t t = now(entry.clock);
        remaining.emplace_back(token, entry.deadline > t ? entry.deadline - t : 0);
    }
    setVirtual(virtualOn, reading);
    for (auto& order : s.order)
        order.clear();
    for (auto [token, delay] : remaining) {
        Entry& entry = s.entries.at(token);
        // Forever never reaches the table, so a saturated deadline only means "very late".
        entry.deadline = std::min(addSaturating(now(entry.clock), delay), kPVTimeForever - 1);
        s.order[index(entry.clock)].insert({entry.deadline, token});
    }
    if (s.threadStarted)
        wakeTimerThreadLocked(s);
}

void timerClockMoved() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    if (s.threadStarted)
        wakeTimerThreadLocked(s);
}

} // namespace PVTimeInternal
