#include "Shared/Intersilo/QJTimer.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

namespace {
// Sums that overflow to infinity, or land on or past never, mean never.
double clampToNever(double time) {
    return time < kQJTimerNever ? time : kQJTimerNever;
}

// A delay of 0 or less, or NaN, leaves the timer idle: a zero delay is how callers say "not now". To fire at
// once, set a next fire time of now or earlier.
double fireTimeAfterDelay(double delay) {
    return delay > 0 ? clampToNever(PVAbsoluteTimeGetCurrent() + delay) : kQJTimerNever;
}

double fireTimeAt(double time) {
    if (time >= kQJTimerNever)
        return kQJTimerNever;
    double now = PVAbsoluteTimeGetCurrent();
    return time > now ? time : now;
}

double intervalOf(double interval) {
    return interval > 0 ? clampToNever(interval) : kQJTimerNever;
}
} // namespace

std::shared_ptr<QJTimer> QJTimer::create(const std::shared_ptr<QJSilo>& silo,
                                         std::shared_ptr<QJTimerScheduler> scheduler) {
    auto timer = std::make_shared<QJTimer>(Passkey{}, silo, std::move(scheduler));
    timer->fScheduler->setTimer(timer);
    timer->updateScheduler();
    return timer;
}

QJTimer::QJTimer(Passkey, const std::shared_ptr<QJSilo>& silo, std::shared_ptr<QJTimerScheduler> scheduler)
    : fSilo(silo), fScheduler(std::move(scheduler)) {
    PV_ASSERT(fScheduler);
}

void QJTimer::setHandler(PVBlock handler) {
    fHandler = handler ? std::make_shared<PVBlock>(std::move(handler)) : nullptr;
}

void QJTimer::setNextFireAfterDelay(double delay) {
    fNextFireTime = fireTimeAfterDelay(delay);
    updateScheduler();
}

void QJTimer::setNextFireTime(double time) {
    fNextFireTime = fireTimeAt(time);
    updateScheduler();
}

void QJTimer::setFireInterval(double interval) {
    fFireInterval = intervalOf(interval);
    updateScheduler();
}

void QJTimer::setNextFireAfterDelay(double delay, double interval) {
    fNextFireTime = fireTimeAfterDelay(delay);
    fFireInterval = intervalOf(interval);
    updateScheduler();
}

void QJTimer::setNextFireTime(double time, double interval) {
    fNextFireTime = fireTimeAt(time);
    fFireInterval = intervalOf(interval);
    updateScheduler();
}

void QJTimer::invalidate() {
    fHandler = nullptr;
    fNextFireTime = kQJTimerNever;
    fFireInterval = kQJTimerNever;
    updateScheduler();
}

void QJTimer::updateScheduler() {
    fScheduler->reflectNextFireTime(fNextFireTime, fFireInterval);
}

void QJTimer::shouldFire() {
    PV_ASSERT_MSG(fHandler, "a scheduled QJTimer fired without a handler");
    fNextFireTime = fFireInterval == kQJTimerNever ? kQJTimerNever
                                                   : clampToNever(PVAbsoluteTimeGetCurrent() + fFireInterval);
    // Our own reference keeps the handler alive while it replaces itself or invalidates the timer.
    std::shared_ptr<PVBlock> handler = fHandler;
    (*handler)();
}
