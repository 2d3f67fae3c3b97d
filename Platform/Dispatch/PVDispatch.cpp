// Queues and the threads that run them.
//
// Three executors: the global pool (threads made on demand, shared by every serial queue without a
// workloop and by the concurrent queues), loops (one thread serving several serial queues an item at a
// time: a workloop's own thread, or the main thread through PVDispatchMainQueueDrain), and, inside each
// queue, its list of items. A serial queue is "scheduled" while it is handed to its executor or running
// there; only then may anybody pop its items, which is what keeps it serial.
//
// The hop is the daemon's hot path: appending to a serial queue is one atomic exchange, threads that ran
// out of work spin briefly before they park (bounded, see kSpinBeforeParking), and a parked thread is
// woken only when no awake one can take the work.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVDispatchCounts.h"
#include "Platform/Dispatch/PVDispatchDeferHops.h"
#include "Platform/Dispatch/PVDispatchInline.h"
#include "Platform/Dispatch/PVSmallBlocks.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogPeerCarry.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVShortLock.h"
#include "Platform/Time/PVSpin.h"
#include "Platform/Time/PVTimerService.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Stack = std::vector<const PVDispatchQueue*>;

// The queues this thread executes for, outermost first.
thread_local Stack tStack;
// tStack's top (null when it is empty), kept beside it for isCurrent: the question is nearly always about
// the queue the item runs on (a silo's mutex asks it at every lock and ownership check), and a plain
// pointer is read without the stack's first-use guard.
thread_local const PVDispatchQueue* tTop = nullptr;

constexpr const char* kMainQueueLabel = "com.veltrix.main-thread";
// Items a pool thread takes from one serial queue per turn before it lets other queues have the thread.
constexpr size_t kSerialBatch = 16;
// The pool grows while every thread is busy (threads blocked in sync included), up to this many.
constexpr size_t kMaxPoolThreads = 256;
// The longest a thread that ran out of work keeps looking before it parks (see SpinPolicy), and how
// many pool threads may look that way at once. Work that arrives within the spin is taken without a
// futex wake and a context switch on either side; after it the thread sleeps, so an idle process uses
// no CPU.
constexpr std::chrono::nanoseconds kSpinBeforeParking = std::chrono::microseconds(50);
constexpr int kMaxSpinningPoolThreads = 1;
// How long a turn owed to the thread that queued it (see Finisher) waits for that thread before any
// thread may be woken for it.
constexpr std::chrono::milliseconds kOwedPatience{1};

enum class Kind : uint8_t {
    Serial,     // on the pool, or on a loop when it targets a workloop or the main queue
    Concurrent, // on the pool, with barriers
    Global,     // on the pool, barriers ignored
    Workloop,   // a loop with a thread of its own
    Main,       // the loop of the main thread
};

inline void cpuRelax() {
    PVCpuRelax();
}

using SpinClock = std::chrono::steady_clock;

// How long one executor (the pool, a loop, sync callers) spins, learned from its parks: work that came
// within kSpinBeforeParking of the spin's start sets the spin back to that whole length (gaps vary too
// much from one hop to the next to aim closer); work that came later halves it, down to no spin at all. Work
// in quick succession (hops back and forth, a request and its reply) thus keeps a thread warm, while sparse
// work, where every spin would be wasted, soon costs nothing but the park. The gap ends when the waker hands
// the work over, not when the parked thread gets to run: that would add the very wake latency the spin is
// there to avoid, and shrink the spin just when it misses.
class SpinPolicy {
public:
    std::chrono::nanoseconds budget() const {
        return std::chrono::nanoseconds(fBudgetNs.load(std::memory_order_relaxed));
    }

    // spun: how long the thread spun; parkedAt: when it parked; wokenAt: when the work was handed over.
    void learn(std::chrono::nanoseconds spun, SpinClock::time_point parkedAt, SpinClock::time_point wokenAt) {
        const int64_t gap = (spun + std::max(wokenAt - parkedAt, SpinClock::duration::zero())).count();
        const int64_t budget = gap < kSpinBeforeParking.count()
                                   ? kSpinBeforeParking.count()
                                   : fBudgetNs.load(std::memory_order_relaxed) / 2;
        fBudgetNs.store(budget, std::memory_order_relaxed);
    }

private:
    std::atomic<int64_t> fBudgetNs{kSpinBeforeParking.count()};
};

// Spins until ready() or the budget is spent, with a place among the process's spinners (PVSpin.h: only
// where a core is free for it); returns ready() and how long it spun. A spinner that finds it was
// descheduled meanwhile stops and says so: its core was wanted, and spinning on would only keep the work
// it waits for from running.
template <class Ready>
bool spinUntil(const Ready& ready, std::chrono::nanoseconds budget, std::chrono::nanoseconds& spun) {
    spun = std::chrono::nanoseconds::zero();
    if (ready())
        return true;
    if (budget <= std::chrono::nanoseconds::zero())
        return false;
    const PVSpinSlot slot;
    if (!slot)
        return ready();
    bool result = false;
    const auto start = SpinClock::now();
    const auto until = start + budget;
    auto now = start;
    while (!result) {
        for (int i = 0; i < 32 && !result; ++i) {
            cpuRelax();
            result = ready();
        }
        const auto before = now;
        now = SpinClock::now();
        if (now - before > kPVSpinPreemptionGap) {
            PVSpinPreempted();
            break;
        }
        if (!result && now >= until)
            break;
    }
    spun = now - start;
    return result || ready();
}

SpinPolicy& syncSpinPolicy() {
    static SpinPolicy* policy = new SpinPolicy; // never destroyed: sync callers run during exit
    return *policy;
}

// A thread about to wait for other threads' work: what its own items queued and it meant to run itself
// goes to a woken thread instead (payOwed), and, before it sleeps, so does whatever another such thread
// owes and nobody awake will take, in case that thread is the one this wait is for (rescueOwed; see
// Finisher).
void payOwed();
void rescueOwed(bool urgent = true);

// A sync caller's wait for its item. No lock: the caller may return and end this object the moment it
// sees the item done, so the runner touches nothing after its exchange but the word's address, for the
// wake (0 running, 1 the caller sleeps, 2 done).
struct SyncWait {
    std::atomic<uint32_t> state{0};
    SpinClock::time_point wokenAt;

    void signal() {
        wokenAt = SpinClock::now(); // read by a sleeping caller only, after it sees 2
        if (state.exchange(2, std::memory_order_acq_rel) == 1)
            PVFutexWake(state, 1);
    }
    void wait() {
        payOwed();
        SpinPolicy& policy = syncSpinPolicy();
        std::chrono::nanoseconds spun;
        if (spinUntil([&] { return state.load(std::memory_order_acquire) == 2; }, policy.budget(), spun))
            return;
        rescueOwed();
        uint32_t running = 0;
        if (!state.compare_exchange_strong(running, 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return; // done meanwhile
        const auto parkedAt = SpinClock::now();
        while (state.load(std::memory_order_acquire) != 2)
            PVFutexWait(state, 1);
        policy.learn(spun, parkedAt, wokenAt);
    }
};

struct Item {
    Item() = default;
    explicit Item(PVBlock b, bool isBarrier = false) : block(std::move(b)), barrier(isBarrier) {}
    Item(PVBlock b, Stack caller, SyncWait* wait, bool isBarrier)
        : block(std::move(b)), inherited(std::move(caller)), sync(wait), barrier(isBarrier) {}

    PVBlock block;
    Stack inherited; // a sync caller's queues
    SyncWait* sync = nullptr;
    bool barrier = false;
};

// A serial queue's items form a list that producers append to with one atomic exchange of its tail and
// only the queue's scheduled turn consumes. The tail is null exactly while the queue is empty and not
// scheduled: the producer that finds it null schedules the queue, and a turn that runs out of items
// unschedules it by swapping its last node for null, so "empty" and "not scheduled" change together.
struct Node : pvsmallblocks::Recycled<Node> {
    explicit Node(Item i) : item(std::move(i)) {}
    Item item;
    std::atomic<Node*> next{nullptr};
};

void setThreadName(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A thread that finishes an item runs the next hop the item queued (the first turn it scheduled for an
// idle serial queue of the pool) itself, as a turn of that queue, instead of waking a parked thread for it:
// a chain of hops from silo to silo then runs on one warm thread, with no wake-up between its hops, and the
// caller's code after the call has run before the hop does. Such a turn waits in the pool's list like any
// other (an awake thread may take it first); only the wake-up is left out, and the thread that queued it
// owes the pool a taker until it takes the turn or pays (wakes a thread after all). Further turns the item
// schedules get a thread as before, so that a notification to many clients runs them side by side (run
// one after another on the notifier's thread, the last client waited for all the others). The owner pays
// when it is about to block (a sync into a busy queue, a group's wait) and ends its own turn early when its
// queue has more items (those go to another thread, the hop stays here). An owed turn that waits longer
// than kOwedPatience (its owner blocked outside the dispatch's waits, or its item runs long) is given up
// by the next pool operation of any thread, and a waiter (a sync caller's, a group's or a drain's wait)
// wakes a thread for owed turns before it sleeps, in case their owner is what it waits for.
//
// Only threads that look at the pool's list once their item is over owe: pool threads, and a thread
// running a claimed turn with help (PVDispatchRunClaimedTurn, the I/O threads). The main thread and the
// workloops' threads never run other queues' turns (such a turn could sync into a queue of that very loop,
// which only that thread may run), and plain threads do not come back to the pool.
//
// Under PVDispatchDeferOtherHops the other turns an item schedules are owed to its thread too, as
// deferred ones: the thread runs them once it owes no kept turn (the named hop and the chain that follows
// from it), instead of waking a thread for each. A scope that named no hop leaves them as they would have
// been without it: the first is kept, the others get a thread.
struct Finisher {
    bool taker = false;               // this thread looks at the pool's list after each item it runs
    bool keepNext = false;            // the next turn scheduled is the one it keeps (PVDispatchKeepNextHop)
    int deferOthers = 0;              // PVDispatchDeferOtherHops scopes alive on this thread
    bool namedUnderDefer = false;     // a hop was named (PVDispatchKeepNextHop) while they lived
    uint64_t deferredMade = 0;        // deferred turns this thread has queued, ever
    uint64_t scopeSince = 0;          // deferredMade when the outermost of those scopes began
    std::atomic<size_t> owed{0};      // tasks in the list it owes a taker (written under the pool's lock)
    std::atomic<size_t> deferred{0};  // of those, the deferred ones
    void (*blockingHook)() = nullptr; // PVDispatchSetBlockingHook

    // The owed turns that are not deferred. Others only take owed turns away, so reading the total first
    // never gives fewer than there are.
    size_t kept() const {
        const size_t all = owed.load(std::memory_order_relaxed);
        return all - std::min(all, deferred.load(std::memory_order_relaxed));
    }
};
thread_local Finisher tFinisher;

// How a pool thread came to the list for the task it pops (for the counts below).
enum class Arrival : uint8_t { AfterTask, AfterSpin, AfterWake, Helping };
#if VANTAGED_DISPATCH_COUNTS
thread_local Arrival tArrival = Arrival::AfterTask;
inline void noteArrival(Arrival arrival) {
    tArrival = arrival;
}
#else
inline void noteArrival(Arrival) {}
#endif

#if VANTAGED_DISPATCH_COUNTS
// Diagnostics of the kept turns (PVDispatchCounts.h). The owner's running queue is read by the thread
// that takes its turn, so it is published per thread; labels are copied at once (queues live long in
// the daemon, and these counts are never built into it).
thread_local std::atomic<const std::string*> tRunningLabel{nullptr};
thread_local const std::string* tLastRanLabel = nullptr; // the last item this thread ran
struct KeptTurnCounts {
    std::mutex mutex;
    size_t kept = 0, byOwner = 0, replaced = 0, paid = 0, expired = 0;
    size_t stolen[4] = {};             // by Arrival
    size_t stolenAfter[7] = {};        // µs since kept: <10, <25, <50, <100, <250, <1000, more
    std::map<std::string, size_t> ownerRan;   // what the owner was running when its turn was taken
    std::map<std::string, size_t> stolenTurn; // the taken turn's queue
    std::map<std::string, size_t> paidWhile;  // what the owner was running when it paid
    std::map<std::string, size_t> takerRan;   // what the thread that took another's turn ran last
    std::map<const std::string*, std::pair<size_t, int64_t>> items; // items run and their time (ns), by queue
};
KeptTurnCounts& counts() {
    static KeptTurnCounts* c = new KeptTurnCounts;
    return *c;
}
std::map<const Finisher*, std::atomic<const std::string*>*>& runningLabels() {
    static auto* m = new std::map<const Finisher*, std::atomic<const std::string*>*>;
    return *m;
}
std::atomic<const std::string*>* runningLabelOf(const Finisher* f) {
    std::lock_guard lock(counts().mutex);
    auto it = runningLabels().find(f);
    return it == runningLabels().end() ? nullptr : it->second;
}
void registerRunningLabel() {
    thread_local const bool registered = [] {
        std::lock_guard lock(counts().mutex);
        runningLabels()[&tFinisher] = &tRunningLabel;
        return true;
    }();
    (void)registered;
}
std::string labelOrIdle(const std::string* label) {
    return label ? *label : std::string("(between items)");
}
void countKept() {
    registerRunningLabel();
    std::lock_guard lock(counts().mutex);
    ++counts().kept;
}
void countReplaced() {
    std::lock_guard lock(counts().mutex);
    ++counts().replaced;
}
void countPaid(size_t n) {
    const std::string label = labelOrIdle(tRunningLabel.load(std::memory_order_relaxed));
    std::lock_guard lock(counts().mutex);
    counts().paid += n;
    counts().paidWhile[label] += n;
}
void countExpired() {
    std::lock_guard lock(counts().mutex);
    ++counts().expired;
}
void countTaken(const Finisher* owner, SpinClock::time_point owedSince, const std::string& turn) {
    if (owner == &tFinisher) {
        std::lock_guard lock(counts().mutex);
        ++counts().byOwner;
        return;
    }
    const auto* slot = runningLabelOf(owner);
    const std::string ran = labelOrIdle(slot ? slot->load(std::memory_order_relaxed) : nullptr);
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(SpinClock::now() - owedSince).count();
    constexpr int64_t kEdges[] = {10, 25, 50, 100, 250, 1000};
    size_t bucket = 0;
    while (bucket < 6 && us >= kEdges[bucket])
        ++bucket;
    std::lock_guard lock(counts().mutex);
    ++counts().stolen[size_t(tArrival)];
    ++counts().stolenAfter[bucket];
    ++counts().ownerRan[ran];
    ++counts().stolenTurn[turn];
    ++counts().takerRan[labelOrIdle(tLastRanLabel)];
}
struct RunningLabelScope {
    explicit RunningLabelScope(const std::string* label)
        : previous(tRunningLabel.exchange(label, std::memory_order_relaxed)), start(SpinClock::now()) {}
    ~RunningLabelScope() {
        const std::string* label = tRunningLabel.load(std::memory_order_relaxed);
        tLastRanLabel = label;
        tRunningLabel.store(previous, std::memory_order_relaxed);
        const int64_t ns = (SpinClock::now() - start).count();
        std::lock_guard lock(counts().mutex);
        auto& [n, total] = counts().items[label];
        ++n;
        total += ns;
    }
    const std::string* previous;
    SpinClock::time_point start;
};
#else
inline void countKept() {}
inline void countReplaced() {}
inline void countPaid(size_t) {}
inline void countExpired() {}
template <class... A>
inline void countTaken(const A&...) {}
struct RunningLabelScope {
    explicit RunningLabelScope(const std::string*) {}
};
#endif

// What a pool thread runs: a turn of a serial queue, or one item of a concurrent or global queue.
struct PoolTask {
    PVDispatchQueueRef queue;
    Item item;
    bool serialTurn = false;
    Finisher* owner = nullptr; // the thread that owes this turn a taker, if any
    SpinClock::time_point owedSince{};
    bool deferred = false; // owed behind the owner's kept turns (PVDispatchDeferOtherHops)
    uint64_t deferredSeq = 0; // its number among the owner's deferred turns
};

bool runPoolTask(PoolTask& task);

// Threads are made on demand and never end. A thread that finished its work spins for a moment before
// it parks (one at a time), and a submission wakes a parked thread only when more tasks wait than
// threads are awake to take them or owed to a taker (Finisher), so a steady stream of hops runs without
// futex traffic. Parked threads are woken last parked first: the one that spun a moment ago is warm, and
// the policy learns from how soon work followed its spin. A parked thread sleeps on a word of its own,
// outside the pool's lock.
class Pool {
public:
    void submit(PoolTask task) {
        std::unique_lock lock(fLock);
        push(std::move(task));
        wakeOneIfNeeded(lock);
    }

    // A turn queued by an item of this thread, which takes it itself once the item is over (Finisher);
    // a deferred one once it owes no kept turn.
    void submitOwed(PoolTask task, bool deferred = false) {
        Finisher& self = tFinisher;
        task.owner = &self;
        task.owedSince = SpinClock::now();
        task.deferred = deferred;
        if (deferred)
            task.deferredSeq = ++self.deferredMade;
        std::lock_guard lock(fLock);
        self.owed.fetch_add(1, std::memory_order_relaxed);
        if (deferred)
            self.deferred.fetch_add(1, std::memory_order_relaxed);
        countKept();
        if (fOwed.fetch_add(1, std::memory_order_relaxed) == 0)
            fOwedExpiry = task.owedSince + kOwedPatience;
        push(std::move(task));
    }

    // Runs up to maxTasks of the tasks waiting now on the calling thread, as a pool thread would; stops
    // when none waits. What it still owes afterwards gets a woken thread.
    void help(size_t maxTasks) {
        Finisher& self = tFinisher;
        const bool wasTaker = self.taker;
        self.taker = true; // the hops of what it runs come back to it, up to maxTasks
        for (size_t ran = 0; ran < maxTasks; ++ran) {
            std::unique_lock lock(fLock);
            if (fTasks.empty())
                break;
            noteArrival(Arrival::Helping);
            PoolTask task = pop();
            wakeOneIfNeeded(lock);
            if (runPoolTask(task)) {
                lock.lock();
                push(std::move(task));
                wakeOneIfNeeded(lock);
            }
        }
        self.taker = wasTaker;
        pay();
    }

    // The calling thread gives up what it owes: a thread is woken for it, as for any submission.
    void pay() {
        Finisher& self = tFinisher;
        if (self.owed.load(std::memory_order_relaxed) == 0)
            return; // only this thread adds to it
        std::unique_lock lock(fLock);
        countPaid(self.owed.load(std::memory_order_relaxed));
        for (PoolTask& task : fTasks)
            if (task.owner == &self)
                task.owner = nullptr;
        fOwed.fetch_sub(self.owed.load(std::memory_order_relaxed), std::memory_order_relaxed);
        self.owed.store(0, std::memory_order_relaxed);
        self.deferred.store(0, std::memory_order_relaxed);
        wakeOneIfNeeded(lock);
    }

    // As pay, for the kept turns only: the deferred ones stay this thread's.
    void payKept() {
        Finisher& self = tFinisher;
        if (self.deferred.load(std::memory_order_relaxed) == 0)
            return pay();
        std::unique_lock lock(fLock);
        for (PoolTask& task : fTasks)
            if (task.owner == &self && !task.deferred) {
                countPaid(1);
                disown(task);
            }
        wakeOneIfNeeded(lock);
    }

    // A PVDispatchDeferOtherHops scope that named no hop: the first of the turns it deferred (those
    // numbered after since; earlier ones belong to an earlier scope's item) is the one the thread keeps
    // (unless it keeps one already), the others get a thread.
    void settleDeferred(uint64_t since) {
        Finisher& self = tFinisher;
        std::unique_lock lock(fLock);
        bool keep = self.kept() == 0;
        for (PoolTask& task : fTasks) {
            if (task.owner != &self || !task.deferred || task.deferredSeq <= since)
                continue;
            if (keep) {
                task.deferred = false;
                self.deferred.fetch_sub(1, std::memory_order_relaxed);
                keep = false;
            } else {
                disown(task);
            }
        }
        wakeOneIfNeeded(lock);
    }

    // For a thread about to wait: a thread is woken for the owed tasks that nobody awake will take, in case
    // their owner is what the wait is for (it may itself be waiting, on something that is not ours).
    // Unless it is urgent (the waiter will sleep until what it waits for is done), only for those that
    // have waited longer than kOwedPatience.
    void rescue(bool urgent) {
        if (fOwed.load(std::memory_order_relaxed) == 0)
            return;
        std::unique_lock lock(fLock);
        wakeOneIfNeeded(lock, urgent);
    }

private:
    struct Worker {
        std::atomic<uint32_t> woken{0}; // set by the waker, which has counted it awake again
        bool spinner = false;           // it spun before it parked: its park teaches the policy
        std::chrono::nanoseconds spun{0};
        SpinClock::time_point parkedAt;
    };

    // Under the lock.
    void push(PoolTask task) {
        fTasks.push_back(std::move(task));
        fQueued.store(fTasks.size(), std::memory_order_relaxed);
    }
    void disown(PoolTask& task) {
        task.owner->owed.fetch_sub(1, std::memory_order_relaxed);
        if (task.deferred)
            task.owner->deferred.fetch_sub(1, std::memory_order_relaxed);
        task.deferred = false;
        fOwed.fetch_sub(1, std::memory_order_relaxed);
        task.owner = nullptr;
    }
    // Looks through the list only once the oldest owed task may have waited too long.
    void expireOwed() {
        const auto now = SpinClock::now();
        if (now < fOwedExpiry)
            return;
        auto next = SpinClock::time_point::max();
        for (PoolTask& task : fTasks) {
            if (!task.owner)
                continue;
            if (now - task.owedSince > kOwedPatience) {
                countExpired();
                disown(task);
            }
            else
                next = std::min(next, task.owedSince + kOwedPatience);
        }
        fOwedExpiry = next;
    }

    // The first of the tasks this thread owes a taker (kept before deferred), else the first that nobody is
    // owed (a turn owed to another thread is the one that thread keeps, warm, while a woken thread takes
    // the others), else the first deferred one, else the front.
    PoolTask pop() {
        auto it = fTasks.end();
        if (tFinisher.owed.load(std::memory_order_relaxed) > 0) {
            const bool kept = tFinisher.kept() > 0;
            it = std::find_if(fTasks.begin(), fTasks.end(), [kept](const PoolTask& t) {
                return t.owner == &tFinisher && (!kept || !t.deferred);
            });
            if (it == fTasks.end() && kept)
                it = std::find_if(fTasks.begin(), fTasks.end(),
                                  [](const PoolTask& t) { return t.owner == &tFinisher; });
        }
        if (it == fTasks.end() && fOwed.load(std::memory_order_relaxed) > 0) {
            it = std::find_if(fTasks.begin(), fTasks.end(), [](const PoolTask& t) { return !t.owner; });
            if (it == fTasks.end())
                it = std::find_if(fTasks.begin(), fTasks.end(), [](const PoolTask& t) { return t.deferred; });
        }
        if (it == fTasks.end())
            it = fTasks.begin();
        PoolTask task = std::move(*it);
        fTasks.erase(it);
        fQueued.store(fTasks.size(), std::memory_order_relaxed);
        if (task.owner) {
            countTaken(task.owner, task.owedSince, task.queue->label());
            disown(task);
        }
        return task;
    }

    // With more tasks waiting than threads awake to take them (and, unless rescuing, than tasks owed a
    // taker), wakes a parked thread (or starts one), unless one is already on its way up: that one wakes
    // the next when it gets there, so a burst of submissions (a notification to many clients) costs its
    // submitter one wake-up, not one per task. Called with the lock held; releases it.
    void wakeOneIfNeeded(std::unique_lock<PVShortLock>& lock, bool ignoringOwed = false) {
        Worker* wake = nullptr;
        bool spawn = false;
        if (!ignoringOwed && fOwed.load(std::memory_order_relaxed) > 0)
            expireOwed();
        const size_t owed = ignoringOwed ? 0 : fOwed.load(std::memory_order_relaxed);
        if (fTasks.size() > fAwake + owed && fWaking == 0) {
            if (!fParked.empty()) {
                wake = fParked.back();
                fParked.pop_back();
                ++fAwake;
                ++fWaking;
                if (wake->spinner)
                    fSpin.learn(wake->spun, wake->parkedAt, SpinClock::now());
                wake->woken.store(1, std::memory_order_release);
            } else if (fThreads < kMaxPoolThreads) {
                ++fThreads;
                ++fAwake;
                ++fWaking;
                spawn = true;
            }
        }
        lock.unlock();
        if (wake)
            PVFutexWake(wake->woken, 1); // a worker never ends, so its word is still there
        if (spawn)
            std::thread([this] { work(); }).detach();
    }

    // Counted in fAwake and fWaking by whoever started or woke it.
    void work() {
        setThreadName("pv.pool");
        tFinisher.taker = true;
        Worker self;
        std::unique_lock lock(fLock);
        --fWaking;
        for (;;) {
            if (!fTasks.empty()) {
                PoolTask task = pop();
                --fAwake;
                wakeOneIfNeeded(lock); // the next of a burst, before this task can block
                const bool again = runPoolTask(task);
                if (!again)
                    task = PoolTask(); // what it holds goes outside the lock
                lock.lock();
                ++fAwake;
                // A serial queue with more items goes to the back; this thread, awake, takes the front (or a
                // turn it owes: Finisher).
                if (again)
                    push(std::move(task));
                noteArrival(Arrival::AfterTask);
                continue;
            }
            // Whatever this thread owed, others took.
            self.spinner = fSpinning < kMaxSpinningPoolThreads;
            self.spun = std::chrono::nanoseconds::zero();
            if (self.spinner) {
                ++fSpinning;
                lock.unlock();
                spinUntil([&] { return fQueued.load(std::memory_order_relaxed) > 0; }, fSpin.budget(),
                          self.spun);
                lock.lock();
                --fSpinning;
                noteArrival(Arrival::AfterSpin);
                if (!fTasks.empty())
                    continue;
            }
            --fAwake;
            self.woken.store(0, std::memory_order_relaxed);
            self.parkedAt = SpinClock::now();
            fParked.push_back(&self);
            lock.unlock();
            while (self.woken.load(std::memory_order_acquire) == 0)
                PVFutexWait(self.woken, 0);
            lock.lock();
            --fWaking;
            noteArrival(Arrival::AfterWake);
        }
    }

    PVShortLock fLock;
    std::deque<PoolTask> fTasks;
    std::atomic<size_t> fQueued{0};      // fTasks.size(), for spinning threads to read without the lock
    std::atomic<size_t> fOwed{0};        // tasks of fTasks owed a taker (written under the lock)
    SpinClock::time_point fOwedExpiry{}; // no owed task is older than kOwedPatience before then
    size_t fAwake = 0;                   // threads looking for a task (spinning, woken, or between tasks)
    std::vector<Worker*> fParked;        // threads nobody has woken yet, last parked at the back
    size_t fThreads = 0;
    size_t fWaking = 0; // woken or started, and not yet back at the list
    int fSpinning = 0;
    SpinPolicy fSpin;
};

void rescueStaleOwed();

Pool& pool() {
    static Pool* p = [] {
        auto* made = new Pool; // never destroyed: its threads run until the process ends
        PVActivity::setStallBreaker(rescueStaleOwed);
        return made;
    }();
    return *p;
}

// One thread serving several serial queues, an item at a time, in the order their items became ready.
struct Loop {
    explicit Loop(bool main) : isMain(main) {}
    const bool isMain;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<PVDispatchQueueRef> ready;
    std::atomic<size_t> readyCount{0}; // ready.size(), for the spinning loop thread
    std::atomic<bool> stopping{false}; // set under the mutex
    bool parked = false;               // the loop thread waits on cv
    SpinClock::time_point wokenAt;     // when work for the parked thread came
    std::atomic<size_t> pending{0};    // main loop: items queued on its queues and not yet taken
    SpinPolicy spin;                   // the loop thread's
};

std::atomic<void (*)()> gMainWakeHandler{nullptr};
std::atomic<pid_t> gMainThread{0};

void wakeMain() {
    if (auto handler = gMainWakeHandler.load())
        handler();
    // A drain waiting on the main thread pumps the main queue when poked.
    PVActivity::poke();
}

void pushReady(Loop& loop, PVDispatchQueueRef queue) {
    bool wake;
    {
        std::lock_guard lock(loop.mutex);
        loop.ready.push_back(std::move(queue));
        loop.readyCount.store(loop.ready.size(), std::memory_order_relaxed);
        wake = loop.parked;
        if (wake)
            loop.wokenAt = SpinClock::now();
    }
    if (wake)
        loop.cv.notify_one();
}

void installDefaultPump();

} // namespace

struct PVDispatchQueue::Impl {
    Impl(std::string l, Kind k, PVDispatchQueueRef t = nullptr, std::shared_ptr<Loop> lp = nullptr)
        : label(std::move(l)), kind(k), target(std::move(t)), loop(std::move(lp)) {}

    const std::string label;
    const Kind kind;
    const PVDispatchQueueRef target;  // the workloop or main queue a serial queue runs on, else null
    const std::shared_ptr<Loop> loop; // the loop that runs this queue, else null (the pool)
    PVDispatchQueue* self = nullptr;
    const PVDispatchQueue* loopQueue = nullptr; // the workloop or main queue owning `loop`

    // Serial queues (and the loops' own items): see Node.
    std::atomic<Node*> tail{nullptr};
    Node* head = nullptr; // the next item to run; only the scheduled turn (or its scheduler) touches it
    // Also the turn's own: when the queue last ran dry, and whether items keep coming (see lingerForNext).
    SpinClock::time_point ranDryAt{};
    bool streaming = false;

    // Concurrent queues.
    std::mutex mutex;
    std::deque<Item> items;
    int running = 0; // items running
    bool barrierRunning = false;
};

namespace {

using Impl = PVDispatchQueue::Impl;

void runItem(const Impl& q, Item& item) {
    const size_t base = tStack.size();
    const PVDispatchQueue* const outerTop = tTop;
    tStack.insert(tStack.end(), item.inherited.begin(), item.inherited.end());
    if (q.loopQueue && q.loopQueue != q.self)
        tStack.push_back(q.loopQueue);
    tStack.push_back(q.self);
    tTop = q.self;
    if (item.block) {
        const RunningLabelScope running(&q.label);
        // An item is the work of the peer it carries (carryingPeer) or the daemon's own, whatever the
        // thread that runs it was doing: a hop run at the end of a peer's item is not that peer's.
        const PVLogPeerScope::Outside own;
        item.block();
    }
    item.block = nullptr; // captures go while the queue is still current
    tStack.resize(base);
    tTop = outerTop;
    PVActivity::end();
    if (item.sync)
        item.sync->signal();
}

// The producer's end of a serial queue; true when the queue was idle and the caller must schedule it.
bool appendSerial(Impl& q, Item item) {
    Node* node = new Node(std::move(item));
    Node* previous = q.tail.exchange(node, std::memory_order_acq_rel);
    if (previous) {
        previous->next.store(node, std::memory_order_release);
        return false;
    }
    q.head = node;
    return true;
}

// The link a producer is about to store: it has taken the tail and not yet pointed its predecessor at
// its node. That lasts a few instructions unless the producer was preempted in between.
Node* awaitLink(Node* node) {
    for (int spins = 0;; ++spins) {
        if (Node* next = node->next.load(std::memory_order_acquire))
            return next;
        if (spins < 64)
            cpuRelax();
        else
            std::this_thread::yield();
    }
}

// Items that keep coming a little slower than the queue's thread runs them (a producer making proxy calls
// in a row) would have the queue run dry after every item: the turn gives it up, and the producer's next
// item schedules it again through the pool's lock and the thread spinning there, on both sides of every
// item. A turn that sees items come in quick succession therefore waits a moment for the next one before
// it gives the queue up (with a place among the spinners only), and stops doing so once one does not come.
constexpr std::chrono::nanoseconds kQuickSuccession = std::chrono::microseconds(5);
constexpr std::chrono::nanoseconds kLinger = std::chrono::microseconds(3);

void lingerForNext(Impl& q, Node* node) {
    const PVSpinSlot slot;
    if (!slot) {
        q.streaming = false;
        return;
    }
    const auto until = SpinClock::now() + kLinger;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (q.tail.load(std::memory_order_relaxed) != node)
                return; // a producer took the tail: its link follows (awaitLink)
            cpuRelax();
        }
        if (SpinClock::now() >= until)
            break;
    }
    q.streaming = false;
}

// A scheduled turn of a serial queue: runs up to `budget` items in order. False when it ran out of
// items and unscheduled the queue; true when items are left and the queue stays scheduled (nobody else
// may run them), for its next turn. The main loop's pending count drops as each item is taken.
bool runSerialItems(Impl& q, size_t budget, Loop* loop) {
    const bool mayLinger = !loop && budget == kSerialBatch;
    if (mayLinger && !q.streaming && SpinClock::now() - q.ranDryAt < kQuickSuccession)
        q.streaming = true;
    for (size_t ran = 0; ran < budget; ++ran) {
        Node* node = q.head;
        if (loop)
            loop->pending.fetch_sub(1);
        runItem(q, node->item);
        Node* next = node->next.load(std::memory_order_acquire);
        if (!next && mayLinger && q.streaming && tFinisher.kept() == 0)
            lingerForNext(q, node);
        if (!next) {
            Node* last = node;
            if (mayLinger)
                q.ranDryAt = SpinClock::now(); // before the queue is handed off, while it is still ours
            if (q.tail.compare_exchange_strong(last, nullptr, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                delete node; // and hands off: the next producer sets head and schedules the queue
                return false;
            }
            next = awaitLink(node);
        }
        q.head = next;
        delete node;
        // The item queued work for idle queues, which this thread takes next (Finisher); the rest of this
        // turn goes back to the pool for another thread.
        if (ran + 1 < budget && tFinisher.kept() > 0)
            return true;
    }
    return true;
}

// Takes the loop's next ready queue, after putting `carried` (a queue whose turn left items) at the back,
// in one hold of the lock; null when none is ready.
PVDispatchQueueRef nextReady(Loop& loop, PVDispatchQueueRef carried) {
    std::lock_guard lock(loop.mutex);
    if (carried)
        loop.ready.push_back(std::move(carried));
    if (loop.ready.empty())
        return nullptr;
    PVDispatchQueueRef queue = std::move(loop.ready.front());
    loop.ready.pop_front();
    loop.readyCount.store(loop.ready.size(), std::memory_order_relaxed);
    return queue;
}

// One item of a ready queue; returns the queue when it has items left (for its next turn), else null.
PVDispatchQueueRef runTurn(Loop& loop, PVDispatchQueueRef queue) {
    const bool more = runSerialItems(queue->impl(), 1, loop.isMain ? &loop : nullptr);
    return more ? std::move(queue) : nullptr;
}

// A workloop's thread: runs while queues are ready, spins for a moment when none is, then parks.
void loopThread(std::shared_ptr<Loop> loop, std::string label) {
    setThreadName(label);
    PVDispatchQueueRef carried;
    for (;;) {
        if (PVDispatchQueueRef queue = nextReady(*loop, std::move(carried))) {
            carried = runTurn(*loop, std::move(queue));
            continue;
        }
        std::chrono::nanoseconds spun;
        const bool looked = spinUntil(
            [&] {
                return loop->readyCount.load(std::memory_order_relaxed) > 0 ||
                       loop->stopping.load(std::memory_order_relaxed);
            },
            loop->spin.budget(), spun);
        if (looked && loop->readyCount.load(std::memory_order_relaxed) > 0)
            continue;
        std::unique_lock lock(loop->mutex);
        if (loop->ready.empty() && !loop->stopping.load()) {
            loop->parked = true;
            const auto parkedAt = SpinClock::now();
            loop->cv.wait(lock, [&] { return !loop->ready.empty() || loop->stopping.load(); });
            loop->parked = false;
            loop->spin.learn(spun, parkedAt, loop->wokenAt);
        }
        if (loop->ready.empty())
            return;
    }
}

// Concurrent queues: the items that may start now. Caller holds the queue's mutex.
std::vector<Item> takeRunnable(Impl& q) {
    std::vector<Item> start;
    while (!q.items.empty() && !q.barrierRunning) {
        Item& front = q.items.front();
        if (front.barrier) {
            if (q.running > 0)
                break;
            q.barrierRunning = true;
        } else {
            ++q.running;
        }
        start.push_back(std::move(front));
        q.items.pop_front();
        if (q.barrierRunning)
            break;
    }
    return start;
}

void startConcurrent(const PVDispatchQueueRef& queue, std::vector<Item> items) {
    for (Item& item : items)
        pool().submit(PoolTask{queue, std::move(item)});
}

bool runPoolTask(PoolTask& task) {
    Impl& q = task.queue->impl();
    if (task.serialTurn)
        return runSerialItems(q, kSerialBatch, nullptr);
    const bool barrier = task.item.barrier;
    runItem(q, task.item);
    if (q.kind == Kind::Concurrent) {
        std::vector<Item> next;
        {
            std::lock_guard lock(q.mutex);
            if (barrier)
                q.barrierRunning = false;
            else
                --q.running;
            next = takeRunnable(q);
        }
        startConcurrent(task.queue, std::move(next));
    }
    return false;
}

// A turn the calling thread's item scheduled for an idle queue, kept for the thread itself (Finisher); one
// asked for by PVDispatchKeepNextHop takes the place of the turn kept before, which gets a woken thread.
void keepHop(PoolTask task) {
    if (tFinisher.kept() > 0) {
        countReplaced();
        pool().payKept();
    }
    pool().submitOwed(std::move(task));
}

void enqueue(PVDispatchQueue& queue, Item item) {
    Impl& q = queue.impl();
    PVActivity::begin();
    switch (q.kind) {
    case Kind::Global:
        // Nothing to order: the item goes straight to the pool.
        item.barrier = false;
        pool().submit(PoolTask{queue.shared_from_this(), std::move(item)});
        return;
    case Kind::Concurrent: {
        std::vector<Item> start;
        {
            std::lock_guard lock(q.mutex);
            q.items.push_back(std::move(item));
            start = takeRunnable(q);
        }
        startConcurrent(queue.shared_from_this(), std::move(start));
        return;
    }
    case Kind::Serial:
    case Kind::Workloop:
    case Kind::Main: {
        if (q.loop && q.loop->isMain)
            q.loop->pending.fetch_add(1); // before the item is visible, so a drain never counts below zero
        if (appendSerial(q, std::move(item))) {
            if (q.loop)
                pushReady(*q.loop, queue.shared_from_this());
            else if (tFinisher.taker && !tStack.empty() &&
                     (tFinisher.keepNext || (tFinisher.kept() == 0 && tFinisher.deferOthers == 0)))
                keepHop(PoolTask{queue.shared_from_this(), Item(), true}); // the next hop: Finisher
            else if (tFinisher.taker && !tStack.empty() && tFinisher.deferOthers > 0)
                pool().submitOwed(PoolTask{queue.shared_from_this(), Item(), true}, true);
            else
                pool().submit(PoolTask{queue.shared_from_this(), Item(), true});
        }
        tFinisher.keepNext = false; // asked for this item's turn, idle queue or busy
        if (q.loop && q.loop->isMain)
            wakeMain();
        return;
    }
    }
}

} // namespace

PVDispatchKeepNextHop::PVDispatchKeepNextHop() {
    tFinisher.keepNext = true;
    // Named, whether or not its queue turns out idle (a busy one takes the item in its turn).
    if (tFinisher.deferOthers > 0)
        tFinisher.namedUnderDefer = true;
}

PVDispatchKeepNextHop::~PVDispatchKeepNextHop() {
    tFinisher.keepNext = false;
}

PVDispatchDeferOtherHops::PVDispatchDeferOtherHops() {
    if (tFinisher.deferOthers++ > 0)
        return;
    tFinisher.namedUnderDefer = false;
    tFinisher.scopeSince = tFinisher.deferredMade;
}

PVDispatchDeferOtherHops::~PVDispatchDeferOtherHops() {
    if (--tFinisher.deferOthers > 0)
        return;
    if (!std::exchange(tFinisher.namedUnderDefer, false) && tFinisher.deferredMade > tFinisher.scopeSince)
        pool().settleDeferred(tFinisher.scopeSince);
}

namespace {

pid_t currentThreadId() {
    thread_local const pid_t tid = gettid();
    return tid;
}

const PVDispatchQueue* mainQueuePointer() {
    return PVDispatchQueue::main().get();
}

// From the innermost queue out: a queue asked about is more often near the top than the bottom.
bool contains(const Stack& stack, const PVDispatchQueue* queue) {
    return std::find(stack.rbegin(), stack.rend(), queue) != stack.rend();
}

// The calling thread's queues, with the main queue at the bottom on the main thread.
Stack effectiveStack() {
    Stack stack = tStack;
    if (PVDispatchIsMainThread()) {
        const PVDispatchQueue* mainQueue = mainQueuePointer();
        if (!contains(stack, mainQueue))
            stack.insert(stack.begin(), mainQueue);
    }
    return stack;
}

std::string joinLabels(const Stack& stack) {
    std::string labels;
    for (const PVDispatchQueue* q : stack) {
        if (!labels.empty())
            labels += " > ";
        labels += q->label();
    }
    return labels;
}

std::string describeStack(const Stack& stack) {
    return stack.empty() ? "no queue" : joinLabels(stack);
}

std::string selfSyncMessage(const char* operation, const PVDispatchQueue& target, const Stack& stack) {
    return std::string(operation) + " into queue '" + target.label() + "' from code already running on it " +
           "(calling queue '" + stack.back()->label() + "', queues of this thread: " + joinLabels(stack) +
           "): this would deadlock";
}

std::string sharedLoopSyncMessage(const char* operation, const PVDispatchQueue& target, const Stack& stack) {
    const PVDispatchQueue* loopQueue = target.impl().loopQueue;
    const std::string where = loopQueue->isMain() ? "the main thread ('" + loopQueue->label() + "')"
                                                  : "workloop '" + loopQueue->label() + "'";
    return std::string(operation) + " into queue '" + target.label() + "' from queue '" +
           stack.back()->label() + "', which shares " + where +
           " with it (queues of this thread: " + joinLabels(stack) + "): this would deadlock";
}

// Takes the turn of an idle serial queue of the pool for block, as its first item (see syncInline).
bool claimIdleTurn(PVDispatchQueue& target, PVBlock& block) {
    Impl& q = target.impl();
    if (q.kind != Kind::Serial || q.loop || q.tail.load(std::memory_order_relaxed))
        return false;
    Node* node = new Node(Item(std::move(block)));
    Node* idle = nullptr;
    if (!q.tail.compare_exchange_strong(idle, node, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        block = std::move(node->item.block);
        delete node;
        return false;
    }
    q.head = node;
    PVActivity::begin(); // as for a queued item: runItem ends it
    return true;
}

// Runs a claimed turn's item here; what was queued behind it goes to the pool. With helpTasks, this
// thread then takes up to that many of the pool's tasks, the turns its item queued for idle queues (and
// the queue's own next turn) first among them, instead of waking a thread for them (see Finisher).
void runClaimedTurn(PVDispatchQueue& target, size_t helpTasks = 0) {
    Finisher& self = tFinisher;
    const bool wasTaker = self.taker;
    if (helpTasks > 0)
        self.taker = true;
    if (runSerialItems(target.impl(), 1, nullptr)) {
        PoolTask next{target.shared_from_this(), Item(), true};
        if (helpTasks > 0 && self.kept() == 0)
            pool().submitOwed(std::move(next));
        else
            pool().submit(std::move(next));
    }
    self.taker = wasTaker;
    if (helpTasks > 0)
        pool().help(helpTasks);
}

// A sync into an idle serial queue of the pool runs its block on the calling thread, inside a turn of
// the queue taken for it: the queue is scheduled (its tail set) for exactly as long as the block runs, so
// nothing else of the queue runs beside it, and items queued meanwhile follow on the pool afterwards. The
// caller would only wait while a pool thread was woken to run the block and then woken back itself, two
// thread wake-ups that cost most of a hop here. A busy queue, and a queue on a loop (a workloop's or the
// main thread, whose queues must not run beside one another), take the block in turn as before. False
// (block untouched) when the block was not run here.
bool syncInline(PVDispatchQueue& target, PVBlock& block) {
    if (!claimIdleTurn(target, block))
        return false;
    runClaimedTurn(target);
    return true;
}

void syncInto(PVDispatchQueue& target, PVBlock block, bool barrier, const char* operation) {
    Stack stack = effectiveStack();
    PV_ASSERT_MSG(!contains(stack, &target), selfSyncMessage(operation, target, stack).c_str());
    const PVDispatchQueue* loopQueue = target.impl().loopQueue;
    PV_ASSERT_MSG(!(loopQueue && contains(stack, loopQueue)),
                  sharedLoopSyncMessage(operation, target, stack).c_str());
    if (syncInline(target, block))
        return;
    SyncWait wait;
    enqueue(target, Item(std::move(block), std::move(stack), &wait, barrier));
    wait.wait();
}

const char* qosName(PVQoS qos) {
    switch (qos) {
    case PVQoS::Background:
        return "background";
    case PVQoS::Utility:
        return "utility";
    case PVQoS::Default:
        return "default";
    case PVQoS::UserInitiated:
        return "user-initiated";
    case PVQoS::UserInteractive:
        return "user-interactive";
    }
    return "default";
}

bool defaultMainThreadPump() {
    return PVDispatchIsMainThread() && PVDispatchMainQueueDrain() > 0;
}

void installDefaultPump() {
    if (!PVActivity::mainThreadPump())
        PVActivity::setMainThreadPump(defaultMainThreadPump);
}

Loop& mainLoop() {
    return *PVDispatchQueue::main()->impl().loop;
}

void payOwed() {
    if (auto hook = std::exchange(tFinisher.blockingHook, nullptr))
        hook();
    pool().pay();
}

void rescueOwed(bool urgent) {
    pool().rescue(urgent);
}

// A drain polls: only owed turns whose owner has not come for them in time.
void rescueStaleOwed() {
    pool().rescue(false);
}

} // namespace

bool PVDispatchClaimIdleTurn(PVDispatchQueue& queue, PVBlock& block) {
    return claimIdleTurn(queue, block);
}

void PVDispatchRunClaimedTurn(PVDispatchQueue& queue, size_t helpTasks) {
    runClaimedTurn(queue, helpTasks);
}

void PVDispatchRunClaimedTurnItems(PVDispatchQueue& queue, size_t maxItems) {
    // One item a call, so that the turn never lingers for more and never hands over early.
    for (size_t ran = 0; ran < std::max<size_t>(maxItems, 1); ++ran)
        if (!runSerialItems(queue.impl(), 1, nullptr))
            return;
    pool().submit(PoolTask{queue.shared_from_this(), Item(), true});
}

void PVDispatchScheduleClaimedTurn(PVDispatchQueue& queue) {
    pool().submit(PoolTask{queue.shared_from_this(), Item(), true});
}

void PVDispatchHelpPool(size_t maxTasks) {
    pool().help(maxTasks);
}

void PVDispatchSetBlockingHook(void (*hook)()) {
    tFinisher.blockingHook = hook;
}

void PVDispatchBeforeBlocking() {
    payOwed();
    rescueOwed();
}

PVDispatchQueue::PVDispatchQueue(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {
    fImpl->self = this;
    if (fImpl->kind == Kind::Workloop || fImpl->kind == Kind::Main)
        fImpl->loopQueue = this;
    else if (fImpl->target)
        fImpl->loopQueue = fImpl->target.get();
}

PVDispatchQueue::~PVDispatchQueue() {
    if (fImpl->kind == Kind::Workloop) {
        // Nothing is queued any more (queued work keeps its queue, and a queue its workloop, alive).
        {
            std::lock_guard lock(fImpl->loop->mutex);
            fImpl->loop->stopping.store(true);
        }
        fImpl->loop->cv.notify_all();
    }
}

PVDispatchQueueRef PVDispatchQueue::main() {
    // Never destroyed: other threads may still queue onto it while the process exits.
    static const PVDispatchQueueRef* queue = new PVDispatchQueueRef(new PVDispatchQueue(
        std::make_unique<Impl>(kMainQueueLabel, Kind::Main, nullptr, std::make_shared<Loop>(true))));
    static const bool pumpInstalled = (installDefaultPump(), true);
    (void)pumpInstalled;
    return *queue;
}

PVDispatchQueueRef PVDispatchQueue::global(PVQoS qos) {
    static auto* queues = [] {
        auto* all = new std::array<PVDispatchQueueRef, 5>;
        for (size_t i = 0; i < all->size(); ++i) {
            const char* name = qosName(PVQoS(i));
            (*all)[i] = PVDispatchQueueRef(new PVDispatchQueue(
                std::make_unique<Impl>(std::string("com.veltrix.root.") + name + "-qos", Kind::Global)));
        }
        return all;
    }();
    const size_t i = size_t(qos);
    return (*queues)[i < queues->size() ? i : size_t(PVQoS::Default)];
}

PVDispatchQueueRef PVDispatchQueue::createSerial(const std::string& label, PVDispatchQueueRef target) {
    if (target && target->impl().kind == Kind::Global)
        target = nullptr;
    if (target) {
        const Kind kind = target->impl().kind;
        PV_ASSERT_MSG(kind == Kind::Workloop || kind == Kind::Main,
                      ("createSerial('" + label + "'): target '" + target->label() +
                       "' is neither a global queue, a workloop nor the main queue")
                          .c_str());
        std::shared_ptr<Loop> loop = target->impl().loop;
        return PVDispatchQueueRef(new PVDispatchQueue(
            std::make_unique<Impl>(label, Kind::Serial, std::move(target), std::move(loop))));
    }
    return PVDispatchQueueRef(new PVDispatchQueue(std::make_unique<Impl>(label, Kind::Serial)));
}

PVDispatchQueueRef PVDispatchQueue::createConcurrent(const std::string& label) {
    return PVDispatchQueueRef(new PVDispatchQueue(std::make_unique<Impl>(label, Kind::Concurrent)));
}

PVDispatchQueueRef PVDispatchQueue::createWorkloop(const std::string& label, PVQoS /*fallback*/) {
    auto loop = std::make_shared<Loop>(false);
    PVDispatchQueueRef queue(
        new PVDispatchQueue(std::make_unique<Impl>(label, Kind::Workloop, nullptr, loop)));
    std::thread(loopThread, loop, label).detach();
    return queue;
}

const std::string& PVDispatchQueue::label() const {
    return fImpl->label;
}

bool PVDispatchQueue::isSerial() const {
    return fImpl->kind != Kind::Concurrent && fImpl->kind != Kind::Global;
}

bool PVDispatchQueue::isMain() const {
    return fImpl->kind == Kind::Main;
}

namespace {
// Work queued while a peer's event is handled is that peer's for its log lines, for a few hops
// (PVLogPeerCarry.h).
PVBlock carryingPeer(PVBlock block) {
    std::optional<PVLogPeer> next = PVLogPeerForNextHop();
    if (!next)
        return block;
    return [next = *next, inner = std::move(block)]() mutable {
        PVLogPeerScope scope(next);
        inner();
    };
}

// A sync's block is the caller's work, wherever it runs: the same peer, no hop further.
PVBlock carryingCallersPeer(PVBlock block) {
    const PVLogPeer* peer = PVLogCurrentPeer();
    if (!peer)
        return block;
    return [peer = *peer, inner = std::move(block)]() mutable {
        PVLogPeerScope scope(peer);
        inner();
    };
}
} // namespace

void PVDispatchQueue::async(PVBlock block) {
    enqueue(*this, Item(carryingPeer(std::move(block))));
}

void PVDispatchQueue::sync(PVBlock block) {
    syncInto(*this, carryingCallersPeer(std::move(block)), false, "sync");
}

void PVDispatchQueue::after(PVDispatchTime when, PVBlock block) {
    if (when == kPVDispatchTimeForever)
        return;
    if (when <= PVMachAbsoluteTime()) {
        async(std::move(block));
        return;
    }
    // Work for soon (a delay of a moment, the coalescing of a burst) is still the peer's; work for later
    // is the daemon's own.
    if (when - PVMachAbsoluteTime() <= kPVLogPeerCarriedDelayNs)
        block = carryingPeer(std::move(block));
    // The timer service keeps copyable callbacks; the block itself moves into the queue when it fires.
    auto held = std::make_shared<PVBlock>(std::move(block));
    PVTimerService::schedule(PVClockKind::Monotonic, when,
                             [queue = shared_from_this(), held] { queue->async(std::move(*held)); });
}

void PVDispatchQueue::barrierAsync(PVBlock block) {
    enqueue(*this, Item(carryingPeer(std::move(block)), true));
}

void PVDispatchQueue::barrierSync(PVBlock block) {
    syncInto(*this, carryingCallersPeer(std::move(block)), true, "barrierSync");
}

bool PVDispatchQueue::isCurrent() const {
    if (tTop == this)
        return true;
    if (fImpl->kind == Kind::Main && PVDispatchIsMainThread())
        return true;
    return contains(tStack, this);
}

void PVDispatchQueue::assertCurrent() const {
    PV_ASSERT_MSG(isCurrent(), ("expected to run on queue '" + label() +
                                "', but the calling thread runs on: " + describeStack(effectiveStack()))
                                   .c_str());
}

void PVDispatchQueue::assertNotCurrent() const {
    PV_ASSERT_MSG(!isCurrent(), ("expected not to run on queue '" + label() +
                                 "', but the calling thread runs on: " + describeStack(effectiveStack()))
                                    .c_str());
}

PVDispatchQueueRef PVDispatchQueue::workloop() const {
    if (fImpl->kind == Kind::Workloop)
        return std::const_pointer_cast<PVDispatchQueue>(shared_from_this());
    if (fImpl->target && fImpl->target->impl().kind == Kind::Workloop)
        return fImpl->target;
    return nullptr;
}

std::string PVDispatchCurrentQueueLabels() {
    return joinLabels(effectiveStack());
}

PVDispatchTime PVDispatchTimeAfter(int64_t deltaNs) {
    const uint64_t now = PVMachAbsoluteTime();
    if (deltaNs <= 0)
        return now;
    if (deltaNs == INT64_MAX || uint64_t(deltaNs) >= kPVDispatchTimeForever - now)
        return kPVDispatchTimeForever;
    return now + uint64_t(deltaNs);
}

void PVDispatchMainQueueSetWakeHandler(void (*handler)()) {
    gMainWakeHandler.store(handler);
}

size_t PVDispatchMainQueueDrain() {
    PV_ASSERT_MSG(PVDispatchIsMainThread(), "PVDispatchMainQueueDrain called off the main thread");
    Loop& loop = mainLoop();
    // Only what is queued now: an item that queues another must not keep the caller here forever.
    const size_t budget = loop.pending.load();
    size_t ran = 0;
    PVDispatchQueueRef carried;
    while (ran < budget) {
        PVDispatchQueueRef queue = nextReady(loop, std::move(carried));
        if (!queue)
            break;
        carried = runTurn(loop, std::move(queue));
        ++ran;
    }
    if (carried)
        pushReady(loop, std::move(carried));
    return ran;
}

bool PVDispatchMainQueueHasWork() {
    return mainLoop().pending.load() > 0;
}

void PVDispatchSetMainThread() {
    pid_t expected = 0;
    gMainThread.compare_exchange_strong(expected, currentThreadId());
    PVDispatchQueue::main(); // installs the default pump
}

bool PVDispatchIsMainThread() {
    const pid_t mainThread = gMainThread.load(std::memory_order_relaxed);
    return mainThread ? mainThread == currentThreadId() : currentThreadId() == getpid();
}

std::string PVDispatchHandOffCounts(bool reset) {
#if VANTAGED_DISPATCH_COUNTS
    KeptTurnCounts& c = counts();
    std::lock_guard lock(c.mutex);
    std::string text;
    auto line = [&](const std::string& l) { text += "  " + l + "\n"; };
    const size_t stolen = c.stolen[0] + c.stolen[1] + c.stolen[2] + c.stolen[3];
    line("kept turns " + std::to_string(c.kept) + ": taken by their thread " + std::to_string(c.byOwner) +
         ", by another " + std::to_string(stolen) + " (after its task " + std::to_string(c.stolen[0]) +
         ", after a spin " + std::to_string(c.stolen[1]) + ", woken " + std::to_string(c.stolen[2]) +
         ", helping " + std::to_string(c.stolen[3]) + "), paid " + std::to_string(c.paid) + " (replaced " +
         std::to_string(c.replaced) + "), expired " + std::to_string(c.expired));
    line("taken by another after (us) <10 " + std::to_string(c.stolenAfter[0]) + ", <25 " +
         std::to_string(c.stolenAfter[1]) + ", <50 " + std::to_string(c.stolenAfter[2]) + ", <100 " +
         std::to_string(c.stolenAfter[3]) + ", <250 " + std::to_string(c.stolenAfter[4]) + ", <1000 " +
         std::to_string(c.stolenAfter[5]) + ", more " + std::to_string(c.stolenAfter[6]));
    for (const auto& [label, n] : c.ownerRan)
        line("taken while its thread ran '" + label + "': " + std::to_string(n));
    for (const auto& [label, n] : c.stolenTurn)
        line("taken turn of '" + label + "': " + std::to_string(n));
    for (const auto& [label, n] : c.paidWhile)
        line("paid while running '" + label + "': " + std::to_string(n));
    for (const auto& [label, item] : c.items)
        if (item.first >= 50)
            line("items of '" + *label + "': " + std::to_string(item.first) + ", mean " +
                 std::to_string(item.second / int64_t(item.first) / 1000) + " us");
    for (const auto& [label, n] : c.takerRan)
        line("taken by a thread that last ran '" + label + "': " + std::to_string(n));
    if (reset) {
        c.kept = c.byOwner = c.replaced = c.paid = c.expired = 0;
        std::fill(std::begin(c.stolen), std::end(c.stolen), 0);
        std::fill(std::begin(c.stolenAfter), std::end(c.stolenAfter), 0);
        c.ownerRan.clear();
        c.stolenTurn.clear();
        c.paidWhile.clear();
        c.takerRan.clear();
        c.items.clear();
    }
    return text;
#else
    (void)reset;
    return {};
#endif
}
