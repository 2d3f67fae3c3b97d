// Timer sources: one deadline at a time in the timer service; each firing queues one event onto the
// source's queue, and a repeating source arms its next deadline only after that event has run, so
// events never pile up behind a busy queue and the virtual clock sees each firing at its own time.
//
// Two counters keep stale work harmless: `arming` changes with every setTimer (an event of an earlier
// arming is dropped) and `scheduling` with every hand-over to the timer service (a timer callback of an
// earlier scheduling does nothing).
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVDispatchInline.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLogPeerCarry.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVTimerService.h"
#include "Platform/Time/PVVirtualClock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The sources whose event handler this thread is running (a handler may cancel its own source).
thread_local std::vector<const void*> tRunningSources;

uint64_t addSaturating(uint64_t a, uint64_t b) {
    return b > kPVDispatchTimeForever - a ? kPVDispatchTimeForever : a + b;
}

// The first deadline of the period after `fired` that lies in the future: missed periods are skipped.
uint64_t followingDeadline(uint64_t fired, uint64_t interval) {
    if (interval == kPVDispatchTimeForever)
        return kPVDispatchTimeForever;
    const uint64_t next = addSaturating(fired, interval);
    const uint64_t now = PVMachAbsoluteTime();
    if (next > now || next == kPVDispatchTimeForever)
        return next;
    const uint64_t periods = (now - fired) / interval + 1;
    if (periods > kPVDispatchTimeForever / interval)
        return kPVDispatchTimeForever;
    return addSaturating(fired, periods * interval);
}

} // namespace

struct PVDispatchTimerSource::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(PVDispatchQueueRef q) : queue(std::move(q)) {}

    void setTimer(PVDispatchTime start, uint64_t interval);
    void reschedule();
    void timerFired(uint64_t firedScheduling);
    void queueEvent(uint64_t eventArming);
    void runEvent(uint64_t eventArming);
    void resume();
    void suspend();
    void cancel(bool runCancelHandler);

    const PVDispatchQueueRef queue;

    mutable std::mutex mutex;
    std::shared_ptr<PVFunction<void()>> handler; // shared, so that replacing it never frees a running one
    PVFunction<void()> cancelHandler;
    uint64_t intervalNs = kPVDispatchTimeForever;
    uint64_t nextDeadline = kPVDispatchTimeForever;
    uint64_t arming = 0;
    uint64_t scheduling = 0;
    uint64_t firedScheduling = 0;
    PVTimerToken token = kPVTimerTokenNone;
    int running = 0; // event handlers running now
    std::condition_variable handlerDone;
    int suspendCount = 1; // created suspended
    bool cancelled = false;
    bool deferredEvent = false; // came due while suspended; delivered on resume
    // The peer whose event armed the timer to fire soon: its first firing is that peer's work.
    std::optional<PVLogPeer> armedFor;
};

void PVDispatchTimerSource::Impl::setTimer(PVDispatchTime start, uint64_t interval) {
    {
        std::lock_guard lock(mutex);
        if (cancelled)
            return;
        ++arming;
        const uint64_t now = PVMachAbsoluteTime();
        nextDeadline = start == kPVDispatchTimeNow ? now : start;
        armedFor.reset();
        if (nextDeadline <= now || nextDeadline - now <= kPVLogPeerCarriedDelayNs)
            armedFor = PVLogPeerForNextHop();
        // A zero interval would fire without end at one instant of the virtual clock: one shot instead.
        intervalNs = interval == 0 ? kPVDispatchTimeForever : interval;
        deferredEvent = false;
    }
    reschedule();
}

// Hands nextDeadline to the timer service, replacing what was handed before.
void PVDispatchTimerSource::Impl::reschedule() {
    std::unique_lock lock(mutex);
    const uint64_t gen = ++scheduling;
    const PVTimerToken old = std::exchange(token, kPVTimerTokenNone);
    const bool arm = !cancelled && suspendCount == 0 && nextDeadline != kPVDispatchTimeForever;
    const uint64_t deadline = nextDeadline;
    lock.unlock();
    // Never under the lock: cancel waits for a running callback, which takes the lock.
    PVTimerService::cancel(old);
    if (!arm)
        return;
    // A deadline already due on the real clock fires here: handing it to the timer thread would only add
    // a thread wake before the event is queued. On the virtual clock it goes through the timer service,
    // which fires due deadlines one at a time in deadline order.
    if (deadline <= PVMachAbsoluteTime() && !PVVirtualClock::enabled()) {
        timerFired(gen);
        return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    const PVTimerToken scheduled = PVTimerService::schedule(PVClockKind::Monotonic, deadline, [weak, gen] {
        if (auto self = weak.lock())
            self->timerFired(gen);
    });
    lock.lock();
    if (scheduling == gen) {
        if (firedScheduling != gen) // it may have fired already
            token = scheduled;
        return;
    }
    lock.unlock();
    PVTimerService::cancel(scheduled); // replaced meanwhile
}

void PVDispatchTimerSource::Impl::timerFired(uint64_t gen) {
    uint64_t eventArming;
    {
        std::lock_guard lock(mutex);
        if (gen != scheduling || cancelled)
            return;
        firedScheduling = gen;
        token = kPVTimerTokenNone;
        nextDeadline = followingDeadline(nextDeadline, intervalNs);
        eventArming = arming;
    }
    queueEvent(eventArming);
}

void PVDispatchTimerSource::Impl::queueEvent(uint64_t eventArming) {
    queue->async([self = shared_from_this(), eventArming] { self->runEvent(eventArming); });
}

void PVDispatchTimerSource::Impl::runEvent(uint64_t eventArming) {
    std::shared_ptr<PVFunction<void()>> current;
    std::optional<PVLogPeer> peer;
    {
        std::lock_guard lock(mutex);
        if (cancelled || eventArming != arming)
            return;
        if (suspendCount > 0) {
            deferredEvent = true;
            return;
        }
        current = handler;
        peer = std::exchange(armedFor, std::nullopt);
        ++running;
    }
    tRunningSources.push_back(this);
    if (current && *current)
        PVLogRunForPeer(peer, *current);
    tRunningSources.pop_back();
    bool repeat;
    {
        std::lock_guard lock(mutex);
        --running;
        repeat = !cancelled && eventArming == arming && suspendCount == 0 && !deferredEvent &&
                 nextDeadline != kPVDispatchTimeForever;
    }
    handlerDone.notify_all();
    if (repeat)
        reschedule();
}

void PVDispatchTimerSource::Impl::resume() {
    bool deliver = false;
    uint64_t eventArming = 0;
    {
        std::lock_guard lock(mutex);
        PV_ASSERT_MSG(
            suspendCount > 0,
            ("resume of a timer source on queue '" + queue->label() + "' that is not suspended").c_str());
        if (--suspendCount > 0 || cancelled)
            return;
        deliver = std::exchange(deferredEvent, false);
        eventArming = arming;
    }
    if (deliver)
        queueEvent(eventArming);
    else
        reschedule();
}

void PVDispatchTimerSource::Impl::suspend() {
    {
        std::lock_guard lock(mutex);
        if (suspendCount++ > 0 || cancelled)
            return;
    }
    reschedule(); // takes the deadline back from the timer service
}

void PVDispatchTimerSource::Impl::cancel(bool runCancelHandler) {
    auto keep = shared_from_this(); // dropping the handler may drop the last outside reference
    PVTimerToken pending;
    PVFunction<void()> onCancel;
    std::shared_ptr<PVFunction<void()>> dropped;
    {
        std::lock_guard lock(mutex);
        if (cancelled)
            return;
        cancelled = true;
        ++scheduling;
        pending = std::exchange(token, kPVTimerTokenNone);
        onCancel = std::move(cancelHandler);
        dropped = std::move(handler);
    }
    PVTimerService::cancel(pending);
    // A handler that passed its check before the cancel may still be running: wait for it, so that none
    // runs once cancel has returned. Not when the handler itself (or code it waits on in a sync, which
    // carries the source's queue) is cancelling: that handler is this caller.
    const bool calledByHandler =
        std::find(tRunningSources.begin(), tRunningSources.end(), this) != tRunningSources.end() ||
        queue->isCurrent();
    if (!calledByHandler) {
        std::unique_lock lock(mutex);
        if (running != 0) {
            lock.unlock();
            PVDispatchBeforeBlocking();
            lock.lock();
        }
        handlerDone.wait(lock, [&] { return running == 0; });
    }
    if (runCancelHandler && onCancel)
        queue->async(std::move(onCancel));
}

std::shared_ptr<PVDispatchTimerSource> PVDispatchTimerSource::create(PVDispatchQueueRef queue,
                                                                     unsigned /*flags*/) {
    PV_ASSERT_MSG(queue != nullptr, "a timer source needs a queue to deliver onto");
    return std::shared_ptr<PVDispatchTimerSource>(
        new PVDispatchTimerSource(std::make_shared<Impl>(std::move(queue))));
}

PVDispatchTimerSource::PVDispatchTimerSource(std::shared_ptr<Impl> impl) : fImpl(std::move(impl)) {}

PVDispatchTimerSource::~PVDispatchTimerSource() {
    fImpl->cancel(false);
}

void PVDispatchTimerSource::setEventHandler(PVFunction<void()> handler) {
    auto next = std::make_shared<PVFunction<void()>>(std::move(handler));
    std::lock_guard lock(fImpl->mutex);
    if (!fImpl->cancelled)
        std::swap(fImpl->handler, next);
    // `next` (the previous handler, or the refused one) goes after the lock is released.
}

void PVDispatchTimerSource::setCancelHandler(PVFunction<void()> handler) {
    std::unique_lock lock(fImpl->mutex);
    if (!fImpl->cancelled)
        std::swap(fImpl->cancelHandler, handler);
    lock.unlock();
}

void PVDispatchTimerSource::setTimer(PVDispatchTime start, uint64_t intervalNs, uint64_t /*leewayNs*/) {
    fImpl->setTimer(start, intervalNs);
}

void PVDispatchTimerSource::resume() {
    fImpl->resume();
}

void PVDispatchTimerSource::suspend() {
    fImpl->suspend();
}

void PVDispatchTimerSource::cancel() {
    fImpl->cancel(true);
}

bool PVDispatchTimerSource::isCancelled() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->cancelled;
}
