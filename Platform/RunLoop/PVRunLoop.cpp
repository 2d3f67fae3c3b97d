#include "Platform/RunLoop/PVRunLoop.h"

#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogPeerCarry.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTimerService.h"
#include "Platform/Time/PVVirtualClock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace {

PVLogRef runLoopLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "RunLoop");
    return log;
}

int makeEventFd() {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    PV_ASSERT_MSG(fd >= 0, "eventfd failed");
    return fd;
}

// Every wake-up written to a loop, counted for a drain (PVActivity::LoopWatch). A lock-free atomic, so a
// signal handler may count too.
std::atomic<uint64_t> gWakes{0};

// Async-signal-safe: a signal handler may call it, so errno is preserved.
void writeEventFd(int fd) {
    gWakes.fetch_add(1);
    int saved = errno;
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // Only EAGAIN (counter saturated) can happen, and the fd is readable then anyway.
    }
    errno = saved;
}

bool readEventFd(int fd) {
    uint64_t value = 0;
    return read(fd, &value, sizeof value) == ssize_t(sizeof value);
}

// Waits longer than this are forever: nothing in the daemon waits decades, and the nanosecond
// arithmetic below stays far from overflow.
constexpr double kLongestWaitSeconds = 1e9;

// Monotonic deadline for a delay in seconds; UINT64_MAX for never (NaN included).
uint64_t deadlineAfter(double seconds) {
    uint64_t now = PVMachAbsoluteTime();
    if (!(seconds < kLongestWaitSeconds))
        return UINT64_MAX;
    if (seconds <= 0)
        return now;
    return now + uint64_t(seconds * 1e9);
}

template <class T>
void insertByOrder(std::vector<std::shared_ptr<T>>& items, const std::shared_ptr<T>& item) {
    auto at = std::upper_bound(items.begin(), items.end(), item,
                               [](const auto& a, const auto& b) { return a->order() < b->order(); });
    items.insert(at, item);
}

template <class T> bool eraseItem(std::vector<std::shared_ptr<T>>& items, const T* item) {
    auto it = std::find_if(items.begin(), items.end(), [item](const auto& p) { return p.get() == item; });
    if (it == items.end())
        return false;
    items.erase(it);
    return true;
}

template <class T> bool hasItem(const std::vector<std::shared_ptr<T>>& items, const T* item) {
    return std::any_of(items.begin(), items.end(), [item](const auto& p) { return p.get() == item; });
}

} // namespace

// MARK: - Item state

struct PVRunLoopSource::Impl {
    int fd = -1;
    bool isFileDescriptor = false;
    int64_t order = 0;
    PVFunction<void()> perform;
    PVFunction<void(int)> performFd;
    std::atomic<bool> valid{true};
    std::mutex mutex;
    std::vector<std::weak_ptr<PVRunLoop>> loops; // every loop that has it in some mode
    // The peer whose event signalled the source last (PVLogPeerCarry.h): its perform is that peer's work.
    // Taken and put without a lock, so that signal() stays async-signal-safe; a signal that finds the slot
    // busy leaves the perform the daemon's own. The main queue's source carries nobody: each of its blocks
    // carries its own.
    bool carriesPeer = true;
    std::atomic<bool> peerSlotBusy{false};
    bool hasPeer = false;
    PVLogPeer peer{};
    void notePeer() {
        if (!carriesPeer || !PVLogCurrentPeer() || peerSlotBusy.exchange(true, std::memory_order_acquire))
            return;
        if (std::optional<PVLogPeer> next = PVLogPeerForNextHop()) {
            peer = *next;
            hasPeer = true;
        }
        peerSlotBusy.store(false, std::memory_order_release);
    }
    std::optional<PVLogPeer> takePeer() {
        std::optional<PVLogPeer> taken;
        if (!carriesPeer || peerSlotBusy.exchange(true, std::memory_order_acquire))
            return taken;
        if (hasPeer)
            taken = peer;
        hasPeer = false;
        peerSlotBusy.store(false, std::memory_order_release);
        return taken;
    }
};

// Timers and observers belong to one loop; the loop's lock is taken before the item's.
struct PVRunLoopTimer::Impl {
    int64_t order = 0;
    PVTimeInterval interval = 0;
    PVFunction<void(PVRunLoopTimer&)> callout;
    std::atomic<bool> valid{true};
    mutable std::mutex mutex;
    PVAbsoluteTime fireDate = 0;
    uint64_t deadlineNs = UINT64_MAX;
    uint64_t generation = 0; // moves with every setNextFireDate, so a firing sees a move made meanwhile
    PVTimerToken token = kPVTimerTokenNone;
    std::weak_ptr<PVRunLoop> loop;
    int modeCount = 0;
    bool firing = false; // loop thread only
    // The peer whose event set the timer to fire soon (PVLogPeerCarry.h): its next firing is that peer's.
    std::optional<PVLogPeer> armedFor;

    void setDateLocked(PVAbsoluteTime date) {
        fireDate = date;
        deadlineNs = deadlineAfter(date - PVAbsoluteTimeGetCurrent());
        ++generation;
    }
    // Keeps one deadline with the timer service while the timer is armed in a loop.
    void rearmLocked();
};

struct PVRunLoopObserver::Impl {
    PVRunLoopActivity activities = 0;
    bool repeats = false;
    int64_t order = 0;
    PVFunction<void(PVRunLoopObserver&, PVRunLoopActivity)> callout;
    std::atomic<bool> valid{true};
    std::mutex mutex;
    std::weak_ptr<PVRunLoop> loop;
    int modeCount = 0;
    bool firing = false; // loop thread only
};

// MARK: - Loop state

struct PVRunLoop::Impl {
    struct Mode {
        PVRunLoopMode name;
        int epollFd = -1;
        std::vector<PVRunLoopSourceRef> sources;
        std::vector<PVRunLoopTimerRef> timers;
        std::vector<PVRunLoopObserverRef> observers;
    };
    struct Block {
        PVRunLoopMode mode;
        PVBlock block;
    };

    PVRunLoop* self = nullptr;
    bool isMain = false;
    std::thread::id owner;
    int wakeFd = -1;

    mutable std::mutex mutex;
    std::map<PVRunLoopMode, std::unique_ptr<Mode>> modes;
    std::set<PVRunLoopMode> commonModes;
    std::vector<PVRunLoopSourceRef> commonSources;
    std::vector<PVRunLoopTimerRef> commonTimers;
    std::vector<PVRunLoopObserverRef> commonObservers;
    std::deque<Block> blocks;
    std::vector<PVRunLoopMode> modeStack; // modes of the runs in progress, innermost last

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> waiting{false};
    // For a drain on another thread: how many runs are in progress (run() counts as one over its calls of
    // runInMode), how often the loop went to sleep, and the epoll set it sleeps on.
    std::atomic<int> runners{0};
    std::atomic<uint64_t> sleeps{0};
    std::atomic<int> sleepFd{-1};

    ~Impl() {
        forgetLoop(this);
        for (auto& [name, mode] : modes) {
            for (auto& t : mode->timers) {
                std::lock_guard tl(t->impl().mutex);
                t->impl().modeCount = 0;
                t->impl().loop.reset();
                t->impl().rearmLocked();
            }
            for (auto& o : mode->observers) {
                std::lock_guard ol(o->impl().mutex);
                o->impl().modeCount = 0;
                o->impl().loop.reset();
            }
            close(mode->epollFd);
        }
        close(wakeFd);
    }

    bool onOwnerThread() const {
        return isMain ? PVDispatchIsMainThread() : std::this_thread::get_id() == owner;
    }

    // Wakes the loop for work that arrived from code (not from a signal handler): a drain waiting on the
    // main thread is told too.
    void noteWork() {
        writeEventFd(wakeFd);
        if (isMain)
            PVActivity::poke();
    }

    Mode& modeLocked(const PVRunLoopMode& name) {
        auto& slot = modes[name];
        if (!slot) {
            slot = std::make_unique<Mode>();
            slot->name = name;
            slot->epollFd = epoll_create1(EPOLL_CLOEXEC);
            PV_ASSERT_MSG(slot->epollFd >= 0, "epoll_create1 failed");
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = wakeFd;
            PV_ASSERT_MSG(epoll_ctl(slot->epollFd, EPOLL_CTL_ADD, wakeFd, &ev) == 0, "epoll_ctl failed");
        }
        return *slot;
    }
    Mode* findModeLocked(const PVRunLoopMode& name) const {
        auto it = modes.find(name);
        return it == modes.end() ? nullptr : it->second.get();
    }
    // The real modes an add or remove in `name` applies to.
    std::vector<Mode*> targetModesLocked(const PVRunLoopMode& name) {
        std::vector<Mode*> out;
        if (name == kPVRunLoopCommonModes) {
            for (const auto& m : commonModes)
                out.push_back(&modeLocked(m));
        } else {
            out.push_back(&modeLocked(name));
        }
        return out;
    }

    // Items: sources, timers and observers share the bookkeeping of modes; what joining or leaving a
    // mode does differs by kind.
    template <class T, class Owner> static auto& commonOf(Owner& owner) {
        if constexpr (std::is_same_v<T, PVRunLoopSource>)
            return owner.commonSources;
        else if constexpr (std::is_same_v<T, PVRunLoopTimer>)
            return owner.commonTimers;
        else
            return owner.commonObservers;
    }
    template <class T, class M> static auto& itemsOf(M& mode) {
        if constexpr (std::is_same_v<T, PVRunLoopSource>)
            return mode.sources;
        else if constexpr (std::is_same_v<T, PVRunLoopTimer>)
            return mode.timers;
        else
            return mode.observers;
    }

    // A source may serve several loops; a timer or an observer belongs to one.
    bool bindLocked(const PVRunLoopSourceRef&) { return true; }
    template <class T> bool bindLocked(const std::shared_ptr<T>& item) {
        std::lock_guard il(item->impl().mutex);
        auto bound = item->impl().loop.lock();
        if (bound && bound.get() != self)
            return false;
        if (!bound)
            item->impl().loop = self->weak_from_this();
        return true;
    }

    bool joinLocked(Mode& mode, const PVRunLoopSourceRef& source) {
        auto& si = source->impl();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = si.fd;
        if (epoll_ctl(mode.epollFd, EPOLL_CTL_ADD, si.fd, &ev) != 0) {
            PVLOG_ERROR(runLoopLog(), "cannot watch descriptor %d in mode %{public}s: errno %d", si.fd,
                        mode.name.c_str(), errno);
            return false;
        }
        std::lock_guard sl(si.mutex);
        auto me = self->weak_from_this();
        bool known = std::any_of(si.loops.begin(), si.loops.end(),
                                 [&](const auto& w) { return !w.owner_before(me) && !me.owner_before(w); });
        if (!known)
            si.loops.push_back(me);
        return true;
    }
    void leftLocked(Mode& mode, const PVRunLoopSource* source) {
        epoll_ctl(mode.epollFd, EPOLL_CTL_DEL, source->impl().fd, nullptr);
    }
    bool joinLocked(Mode&, const PVRunLoopTimerRef& timer) {
        std::lock_guard tl(timer->impl().mutex);
        if (timer->impl().modeCount++ == 0)
            timer->impl().rearmLocked();
        return true;
    }
    void leftLocked(Mode&, const PVRunLoopTimer* timer) {
        std::lock_guard tl(timer->impl().mutex);
        if (--timer->impl().modeCount == 0) {
            timer->impl().loop.reset();
            timer->impl().rearmLocked();
        }
    }
    bool joinLocked(Mode&, const PVRunLoopObserverRef& observer) {
        std::lock_guard ol(observer->impl().mutex);
        ++observer->impl().modeCount;
        return true;
    }
    void leftLocked(Mode&, const PVRunLoopObserver* observer) {
        std::lock_guard ol(observer->impl().mutex);
        if (--observer->impl().modeCount == 0)
            observer->impl().loop.reset();
    }

    template <class T> void addToModeLocked(Mode& mode, const std::shared_ptr<T>& item) {
        auto& items = itemsOf<T>(mode);
        if (!hasItem(items, item.get()) && joinLocked(mode, item))
            insertByOrder(items, item);
    }
    template <class T> void removeFromModeLocked(Mode& mode, const T* item) {
        if (eraseItem(itemsOf<T>(mode), item))
            leftLocked(mode, item);
    }

    template <class T> bool add(const std::shared_ptr<T>& item, const PVRunLoopMode& mode) {
        if (!item || !item->isValid())
            return false;
        {
            std::lock_guard lock(mutex);
            if (!bindLocked(item))
                return false;
            auto& common = commonOf<T>(*this);
            if (mode == kPVRunLoopCommonModes && !hasItem(common, item.get()))
                common.push_back(item);
            for (auto* m : targetModesLocked(mode))
                addToModeLocked(*m, item);
        }
        noteWork();
        return true;
    }
    template <class T> void remove(const T* item, const PVRunLoopMode& mode) {
        if (!item)
            return;
        std::lock_guard lock(mutex);
        if (mode == kPVRunLoopCommonModes)
            eraseItem(commonOf<T>(*this), item);
        for (auto* m : targetModesLocked(mode))
            removeFromModeLocked(*m, item);
    }
    template <class T> void removeEverywhere(const T* item) {
        std::lock_guard lock(mutex);
        eraseItem(commonOf<T>(*this), item);
        for (auto& [name, mode] : modes)
            removeFromModeLocked(*mode, item);
    }
    template <class T> bool contains(const T* item, const PVRunLoopMode& mode) const {
        std::lock_guard lock(mutex);
        if (mode == kPVRunLoopCommonModes)
            return hasItem(commonOf<T>(*this), item);
        auto* m = findModeLocked(mode);
        return m && hasItem(itemsOf<T>(*m), item);
    }

    // MARK: Running

    bool blockMatchesLocked(const Block& b, const PVRunLoopMode& mode) const {
        return b.mode == mode || (b.mode == kPVRunLoopCommonModes && commonModes.count(mode));
    }
    bool isEmptyLocked(const Mode& mode) const {
        if (!mode.sources.empty() || !mode.timers.empty())
            return false;
        return std::none_of(blocks.begin(), blocks.end(),
                            [&](const Block& b) { return blockMatchesLocked(b, mode.name); });
    }

    void notifyObservers(Mode& mode, PVRunLoopActivity activity) {
        std::vector<PVRunLoopObserverRef> observers;
        {
            std::lock_guard lock(mutex);
            for (const auto& o : mode.observers)
                if (o->activities() & activity)
                    observers.push_back(o);
        }
        for (const auto& o : observers) {
            auto& oi = o->impl();
            if (!oi.valid || oi.firing)
                continue;
            oi.firing = true;
            oi.callout(*o, activity);
            oi.firing = false;
            if (!oi.repeats)
                o->invalidate();
        }
    }

    bool doTimers(Mode& mode) {
        std::vector<PVRunLoopTimerRef> timers;
        {
            std::lock_guard lock(mutex);
            timers = mode.timers;
        }
        uint64_t now = PVMachAbsoluteTime();
        struct Due {
            PVRunLoopTimerRef timer;
            uint64_t deadline;
        };
        std::vector<Due> due;
        for (const auto& t : timers) {
            std::lock_guard tl(t->impl().mutex);
            if (t->impl().valid && !t->impl().firing && t->impl().deadlineNs <= now)
                due.push_back({t, t->impl().deadlineNs});
        }
        std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.timer->order() < b.timer->order();
        });
        bool fired = false;
        for (const auto& d : due) {
            auto& ti = d.timer->impl();
            uint64_t generation;
            std::optional<PVLogPeer> peer;
            {
                std::lock_guard tl(ti.mutex);
                // Moved or invalidated by an earlier callout of this pass.
                if (!ti.valid || ti.deadlineNs > now)
                    continue;
                ti.firing = true;
                generation = ti.generation;
                peer = std::exchange(ti.armedFor, std::nullopt);
            }
            PVLogRunForPeer(peer, [&] { ti.callout(*d.timer); });
            fired = true;
            bool oneShot;
            {
                std::lock_guard tl(ti.mutex);
                ti.firing = false;
                oneShot = ti.interval <= 0;
                if (!oneShot && ti.valid && ti.generation == generation)
                    scheduleNextLocked(ti, now);
            }
            if (oneShot)
                d.timer->invalidate();
        }
        return fired;
    }

    // The next firing of a repeating timer: one interval after the last date, skipping those already past.
    static void scheduleNextLocked(PVRunLoopTimer::Impl& ti, uint64_t now) {
        double intervalNs = ti.interval * 1e9;
        if (!(ti.interval < kLongestWaitSeconds) || ti.deadlineNs == UINT64_MAX) {
            ti.fireDate = kPVRunLoopTimerNever;
            ti.deadlineNs = UINT64_MAX;
        } else {
            uint64_t step = std::max<uint64_t>(1, uint64_t(intervalNs));
            uint64_t next = ti.deadlineNs + step;
            uint64_t steps = 1;
            if (next <= now) {
                uint64_t more = (now - next) / step + 1;
                next += more * step;
                steps += more;
            }
            ti.deadlineNs = next;
            ti.fireDate += double(steps) * ti.interval;
        }
        ti.rearmLocked();
    }

    bool doBlocks(const PVRunLoopMode& mode) {
        std::deque<Block> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(blocks);
        }
        if (taken.empty())
            return false;
        std::deque<Block> kept;
        bool ran = false;
        for (auto& b : taken) {
            bool matches;
            {
                std::lock_guard lock(mutex);
                matches = blockMatchesLocked(b, mode);
            }
            if (matches) {
                b.block();
                ran = true;
            } else {
                kept.push_back(std::move(b));
            }
        }
        if (!kept.empty()) {
            std::lock_guard lock(mutex);
            for (auto& b : blocks)
                kept.push_back(std::move(b));
            blocks.swap(kept);
        }
        return ran;
    }

    bool doSources(Mode& mode) {
        std::vector<PVRunLoopSourceRef> sources;
        {
            std::lock_guard lock(mutex);
            sources = mode.sources;
        }
        if (sources.empty())
            return false;
        std::vector<epoll_event> events(sources.size() + 1);
        int n = epoll_wait(mode.epollFd, events.data(), int(events.size()), 0);
        if (n <= 0)
            return false;
        std::vector<int> ready;
        for (int i = 0; i < n; ++i)
            ready.push_back(events[size_t(i)].data.fd);
        bool handled = false;
        for (const auto& s : sources) {
            auto& si = s->impl();
            if (!si.valid || std::find(ready.begin(), ready.end(), si.fd) == ready.end())
                continue;
            if (si.isFileDescriptor) {
                si.performFd(si.fd);
                handled = true;
            } else if (readEventFd(si.fd)) {
                // Another loop serving the same source may have taken this signal first.
                PVLogRunForPeer(si.takePeer(), si.perform);
                handled = true;
            }
        }
        return handled;
    }

    // One pass without sleeping; returns whether the pass did any work.
    bool pass(Mode& mode, bool* handledSource) {
        // Whatever woke the loop before this point is served by this pass; a wake-up that comes later
        // keeps the fd readable and cuts the next sleep short.
        readEventFd(wakeFd);
        notifyObservers(mode, kPVRunLoopBeforeTimers);
        bool did = doTimers(mode);
        notifyObservers(mode, kPVRunLoopBeforeSources);
        did |= doBlocks(mode.name);
        bool handled = doSources(mode);
        if (handled)
            did |= doBlocks(mode.name);
        *handledSource = handled;
        return did || handled;
    }

    void sleep(Mode& mode) {
        notifyObservers(mode, kPVRunLoopBeforeWaiting);
        sleepFd = mode.epollFd;
        sleeps.fetch_add(1);
        waiting = true;
        PVActivity::loopFellAsleep();
        epoll_event events[8];
        if (epoll_wait(mode.epollFd, events, 8, -1) < 0) {
            // EINTR: a signal handler ran; whatever it signalled is served by the next pass.
        }
        waiting = false;
        notifyObservers(mode, kPVRunLoopAfterWaiting);
    }

    PVRunLoopRunResult run(const PVRunLoopMode& name, PVTimeInterval seconds, bool returnAfterSourceHandled,
                           bool honourStop, bool* didWork) {
        PV_ASSERT_MSG(onOwnerThread(), "a run loop runs only on its own thread");
        if (name == kPVRunLoopCommonModes)
            return kPVRunLoopRunFinished;
        if (honourStop && stopRequested.exchange(false))
            return kPVRunLoopRunStopped;
        Mode* mode;
        {
            std::lock_guard lock(mutex);
            mode = &modeLocked(name);
            if (isEmptyLocked(*mode))
                return kPVRunLoopRunFinished;
            modeStack.push_back(name);
        }
        ++runners;
        bool onePass = !(seconds > 0);
        uint64_t deadline = onePass ? 0 : deadlineAfter(seconds);
        PVTimerToken limit = kPVTimerTokenNone;
        if (!onePass && deadline != UINT64_MAX) {
            std::weak_ptr<PVRunLoop> weakLoop = self->weak_from_this();
            limit = PVTimerService::schedule(PVClockKind::Monotonic, deadline, [weakLoop] {
                if (auto l = weakLoop.lock())
                    l->impl().noteWork();
            });
        }

        notifyObservers(*mode, kPVRunLoopEntry);
        PVRunLoopRunResult result;
        for (;;) {
            bool handled = false;
            if (pass(*mode, &handled) && didWork)
                *didWork = true;
            if (handled && returnAfterSourceHandled) {
                result = kPVRunLoopRunHandledSource;
                break;
            }
            if (honourStop && stopRequested.exchange(false)) {
                result = kPVRunLoopRunStopped;
                break;
            }
            if (onePass || PVMachAbsoluteTime() >= deadline) {
                result = kPVRunLoopRunTimedOut;
                break;
            }
            bool empty;
            {
                std::lock_guard lock(mutex);
                empty = isEmptyLocked(*mode);
            }
            if (empty) {
                result = kPVRunLoopRunFinished;
                break;
            }
            if (!handled)
                sleep(*mode);
        }
        notifyObservers(*mode, kPVRunLoopExit);

        if (limit != kPVTimerTokenNone)
            PVTimerService::cancel(limit);
        --runners;
        std::lock_guard lock(mutex);
        modeStack.pop_back();
        return result;
    }

    // Whether the loop, seen from another thread, is asleep with nothing to serve: not in a run (nothing
    // is served then), or sleeping on an epoll set with nothing ready, and still the same sleep after.
    bool asleepWithNothingToServe() const {
        if (runners.load() == 0)
            return true;
        const uint64_t sleepsBefore = sleeps.load();
        if (!waiting.load())
            return false;
        pollfd ready{sleepFd.load(), POLLIN, 0};
        if (ready.fd < 0 || poll(&ready, 1, 0) != 0)
            return false; // something to serve (or the set cannot be asked): not asleep
        return waiting.load() && sleeps.load() == sleepsBefore;
    }

    // The loops of the process, for a drain.
    static std::mutex& loopsMutex() {
        static auto* m = new std::mutex; // never destroyed: loops of detached threads outlive exit
        return *m;
    }
    static std::vector<Impl*>& loops() {
        static auto* v = new std::vector<Impl*>;
        return *v;
    }
    static void rememberLoop(Impl* impl) {
        std::lock_guard lock(loopsMutex());
        loops().push_back(impl);
    }
    static void forgetLoop(Impl* impl) {
        std::lock_guard lock(loopsMutex());
        std::erase(loops(), impl);
    }
    // Every loop that another thread runs sleeps with nothing to serve (the caller's own loop, which
    // cannot run while it asks, is left out).
    static bool allAsleep() {
        std::lock_guard lock(loopsMutex());
        return std::all_of(loops().begin(), loops().end(),
                           [](const Impl* l) { return l->onOwnerThread() || l->asleepWithNothingToServe(); });
    }
    static uint64_t wakeCount() { return gWakes.load(); }
};

void PVRunLoopTimer::Impl::rearmLocked() {
    if (token != kPVTimerTokenNone) {
        PVTimerService::cancel(token);
        token = kPVTimerTokenNone;
    }
    if (!valid || modeCount == 0 || deadlineNs == UINT64_MAX)
        return;
    std::weak_ptr<PVRunLoop> weakLoop = loop;
    token = PVTimerService::schedule(PVClockKind::Monotonic, deadlineNs, [weakLoop] {
        if (auto l = weakLoop.lock())
            l->impl().noteWork();
    });
}

// MARK: - PVRunLoop

namespace {

PVRunLoopSource* gMainQueueSource = nullptr;

void wakeForMainQueue() {
    gMainQueueSource->signal();
}

// A drain may run on any thread (a test advancing the clock from a helper thread); only the main thread
// may run the main loop.
bool pumpMainRunLoop() {
    return PVDispatchIsMainThread() && PVRunLoop::main()->runPendingWork(kPVRunLoopDefaultMode);
}

} // namespace

PVRunLoop::PVRunLoop(bool isMain) : fImpl(std::make_unique<Impl>()) {
    fImpl->self = this;
    fImpl->isMain = isMain;
    fImpl->owner = std::this_thread::get_id();
    fImpl->wakeFd = makeEventFd();
    fImpl->commonModes.insert(kPVRunLoopDefaultMode);
    fImpl->modeLocked(kPVRunLoopDefaultMode);
    // A drain waits for the passes of loops that other threads run, not only for counted work.
    static std::once_flag watched;
    std::call_once(watched, [] { PVActivity::setLoopWatch({&Impl::allAsleep, &Impl::wakeCount}); });
    Impl::rememberLoop(fImpl.get());
}

PVRunLoop::~PVRunLoop() = default;

PVRunLoopRef PVRunLoop::main() {
    // Never destroyed: the dispatch wake handler and a signal handler may still reach it at exit.
    static PVRunLoopRef* loop = [] {
        auto* ref = new PVRunLoopRef(new PVRunLoop(true));
        auto source = PVRunLoopSource::create(0, [] { PVDispatchMainQueueDrain(); });
        gMainQueueSource = source.get();
        source->impl().carriesPeer = false;
        (*ref)->addSource(source, kPVRunLoopCommonModes);
        PVDispatchMainQueueSetWakeHandler(&wakeForMainQueue);
        if (PVDispatchMainQueueHasWork())
            source->signal();
        PVActivity::setMainThreadPump(&pumpMainRunLoop);
        return ref;
    }();
    return *loop;
}

PVRunLoopRef PVRunLoop::current() {
    if (PVDispatchIsMainThread())
        return main();
    thread_local PVRunLoopRef loop(new PVRunLoop(false));
    return loop;
}

bool PVRunLoop::isMain() const {
    return fImpl->isMain;
}

void PVRunLoop::run() {
    ++fImpl->runners; // between two runs the loop is still being run
    PVRunLoopRunResult result;
    do {
        result = runInMode(kPVRunLoopDefaultMode, 1e10, false);
    } while (result != kPVRunLoopRunStopped && result != kPVRunLoopRunFinished);
    --fImpl->runners;
}

PVRunLoopRunResult PVRunLoop::runInMode(const PVRunLoopMode& mode, PVTimeInterval seconds,
                                        bool returnAfterSourceHandled) {
    return fImpl->run(mode, seconds, returnAfterSourceHandled, true, nullptr);
}

bool PVRunLoop::runPendingWork(const PVRunLoopMode& mode) {
    bool did = false;
    fImpl->run(mode, 0, false, false, &did);
    return did;
}

void PVRunLoop::stop() {
    fImpl->stopRequested = true;
    writeEventFd(fImpl->wakeFd);
}

void PVRunLoop::wakeUp() {
    writeEventFd(fImpl->wakeFd);
}

bool PVRunLoop::isWaiting() const {
    return fImpl->waiting;
}

PVRunLoopMode PVRunLoop::currentMode() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->modeStack.empty() ? PVRunLoopMode() : fImpl->modeStack.back();
}

void PVRunLoop::performBlock(const PVRunLoopMode& mode, PVBlock block) {
    if (std::optional<PVLogPeer> peer = PVLogPeerForNextHop())
        block = [peer = *peer, inner = std::move(block)]() mutable {
            PVLogPeerScope scope(peer);
            inner();
        };
    {
        std::lock_guard lock(fImpl->mutex);
        fImpl->blocks.push_back({mode, std::move(block)});
    }
    fImpl->noteWork();
}

void PVRunLoop::addCommonMode(const PVRunLoopMode& mode) {
    if (mode == kPVRunLoopCommonModes)
        return;
    std::lock_guard lock(fImpl->mutex);
    if (!fImpl->commonModes.insert(mode).second)
        return;
    auto& m = fImpl->modeLocked(mode);
    for (const auto& s : fImpl->commonSources)
        fImpl->addToModeLocked(m, s);
    for (const auto& t : fImpl->commonTimers)
        fImpl->addToModeLocked(m, t);
    for (const auto& o : fImpl->commonObservers)
        fImpl->addToModeLocked(m, o);
}

std::vector<PVRunLoopMode> PVRunLoop::allModes() const {
    std::lock_guard lock(fImpl->mutex);
    std::vector<PVRunLoopMode> out;
    for (const auto& [name, mode] : fImpl->modes)
        out.push_back(name);
    return out;
}

void PVRunLoop::addSource(const PVRunLoopSourceRef& source, const PVRunLoopMode& mode) {
    fImpl->add(source, mode);
}
void PVRunLoop::removeSource(const PVRunLoopSourceRef& source, const PVRunLoopMode& mode) {
    fImpl->remove(source.get(), mode);
}
bool PVRunLoop::containsSource(const PVRunLoopSourceRef& source, const PVRunLoopMode& mode) const {
    return fImpl->contains(source.get(), mode);
}

bool PVRunLoop::addTimer(const PVRunLoopTimerRef& timer, const PVRunLoopMode& mode) {
    return fImpl->add(timer, mode);
}
void PVRunLoop::removeTimer(const PVRunLoopTimerRef& timer, const PVRunLoopMode& mode) {
    fImpl->remove(timer.get(), mode);
}
bool PVRunLoop::containsTimer(const PVRunLoopTimerRef& timer, const PVRunLoopMode& mode) const {
    return fImpl->contains(timer.get(), mode);
}

bool PVRunLoop::addObserver(const PVRunLoopObserverRef& observer, const PVRunLoopMode& mode) {
    return fImpl->add(observer, mode);
}
void PVRunLoop::removeObserver(const PVRunLoopObserverRef& observer, const PVRunLoopMode& mode) {
    fImpl->remove(observer.get(), mode);
}
bool PVRunLoop::containsObserver(const PVRunLoopObserverRef& observer, const PVRunLoopMode& mode) const {
    return fImpl->contains(observer.get(), mode);
}

// MARK: - PVRunLoopSource

PVRunLoopSource::PVRunLoopSource(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}

PVRunLoopSource::~PVRunLoopSource() {
    if (!fImpl->isFileDescriptor)
        close(fImpl->fd);
}

PVRunLoopSourceRef PVRunLoopSource::create(int64_t order, PVFunction<void()> perform) {
    auto impl = std::make_unique<Impl>();
    impl->fd = makeEventFd();
    impl->order = order;
    impl->perform = std::move(perform);
    return PVRunLoopSourceRef(new PVRunLoopSource(std::move(impl)));
}

PVRunLoopSourceRef PVRunLoopSource::createForFileDescriptor(int fd, int64_t order,
                                                            PVFunction<void(int)> perform) {
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->isFileDescriptor = true;
    impl->order = order;
    impl->performFd = std::move(perform);
    return PVRunLoopSourceRef(new PVRunLoopSource(std::move(impl)));
}

void PVRunLoopSource::signal() {
    if (fImpl->isFileDescriptor)
        return;
    fImpl->notePeer();
    writeEventFd(fImpl->fd);
}

void PVRunLoopSource::invalidate() {
    if (!fImpl->valid.exchange(false))
        return;
    std::vector<std::weak_ptr<PVRunLoop>> loops;
    {
        std::lock_guard lock(fImpl->mutex);
        loops.swap(fImpl->loops);
    }
    for (const auto& weakLoop : loops)
        if (auto loop = weakLoop.lock())
            loop->impl().removeEverywhere(this);
}

bool PVRunLoopSource::isValid() const {
    return fImpl->valid;
}
int64_t PVRunLoopSource::order() const {
    return fImpl->order;
}

// MARK: - PVRunLoopTimer

PVRunLoopTimer::PVRunLoopTimer(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}

PVRunLoopTimer::~PVRunLoopTimer() {
    std::lock_guard lock(fImpl->mutex);
    if (fImpl->token != kPVTimerTokenNone)
        PVTimerService::cancel(fImpl->token);
}

PVRunLoopTimerRef PVRunLoopTimer::create(PVAbsoluteTime fireDate, PVTimeInterval interval, int64_t order,
                                         PVFunction<void(PVRunLoopTimer&)> callout) {
    auto impl = std::make_unique<Impl>();
    impl->order = order;
    impl->interval = std::isnan(interval) ? 0 : interval;
    impl->callout = std::move(callout);
    impl->setDateLocked(fireDate);
    return PVRunLoopTimerRef(new PVRunLoopTimer(std::move(impl)));
}

void PVRunLoopTimer::setNextFireDate(PVAbsoluteTime fireDate) {
    std::shared_ptr<PVRunLoop> loop;
    {
        std::lock_guard lock(fImpl->mutex);
        if (!fImpl->valid)
            return;
        fImpl->setDateLocked(fireDate);
        const uint64_t now = PVMachAbsoluteTime();
        fImpl->armedFor.reset();
        if (fImpl->deadlineNs <= now || fImpl->deadlineNs - now <= kPVLogPeerCarriedDelayNs)
            fImpl->armedFor = PVLogPeerForNextHop();
        // Only a date due now wakes the loop, to fire it in its next pass. A later one (or never) is the
        // timer service's deadline, which wakes the loop when it comes; the loop sleeps without a timeout,
        // so waking it now would only run an empty pass (a timer moved at every fix, or disarmed, cost the
        // main thread a wake-up each time).
        if (fImpl->deadlineNs > PVMachAbsoluteTime()) {
            fImpl->rearmLocked();
            return;
        }
        loop = fImpl->loop.lock();
        // A date already due on the real clock needs no deadline: the wake below has the loop fire it in
        // its next pass, where the timer thread would only wake it a second time. On the virtual clock
        // due deadlines still go through the service, which fires them one at a time in order.
        if (loop && fImpl->modeCount > 0 && !PVVirtualClock::enabled()) {
            if (fImpl->token != kPVTimerTokenNone) {
                PVTimerService::cancel(fImpl->token);
                fImpl->token = kPVTimerTokenNone;
            }
        } else {
            fImpl->rearmLocked();
        }
    }
    if (loop)
        loop->impl().noteWork();
}

PVAbsoluteTime PVRunLoopTimer::nextFireDate() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->fireDate;
}

PVTimeInterval PVRunLoopTimer::interval() const {
    return fImpl->interval;
}
bool PVRunLoopTimer::doesRepeat() const {
    return fImpl->interval > 0;
}
int64_t PVRunLoopTimer::order() const {
    return fImpl->order;
}
bool PVRunLoopTimer::isValid() const {
    return fImpl->valid;
}

void PVRunLoopTimer::invalidate() {
    std::shared_ptr<PVRunLoop> loop;
    {
        std::lock_guard lock(fImpl->mutex);
        if (!fImpl->valid.exchange(false))
            return;
        fImpl->rearmLocked();
        loop = fImpl->loop.lock();
    }
    if (loop)
        loop->impl().removeEverywhere(this);
}

// MARK: - PVRunLoopObserver

PVRunLoopObserver::PVRunLoopObserver(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}
PVRunLoopObserver::~PVRunLoopObserver() = default;

PVRunLoopObserverRef
PVRunLoopObserver::create(PVRunLoopActivity activities, bool repeats, int64_t order,
                          PVFunction<void(PVRunLoopObserver&, PVRunLoopActivity)> callout) {
    auto impl = std::make_unique<Impl>();
    impl->activities = activities;
    impl->repeats = repeats;
    impl->order = order;
    impl->callout = std::move(callout);
    return PVRunLoopObserverRef(new PVRunLoopObserver(std::move(impl)));
}

PVRunLoopActivity PVRunLoopObserver::activities() const {
    return fImpl->activities;
}
bool PVRunLoopObserver::doesRepeat() const {
    return fImpl->repeats;
}
int64_t PVRunLoopObserver::order() const {
    return fImpl->order;
}
bool PVRunLoopObserver::isValid() const {
    return fImpl->valid;
}

void PVRunLoopObserver::invalidate() {
    if (!fImpl->valid.exchange(false))
        return;
    std::shared_ptr<PVRunLoop> loop;
    {
        std::lock_guard lock(fImpl->mutex);
        loop = fImpl->loop.lock();
    }
    if (loop)
        loop->impl().removeEverywhere(this);
}
