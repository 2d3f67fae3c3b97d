#include "Platform/Time/PVVirtualClock.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVTimeInternal.h"
#include "Platform/Time/PVTimerService.h"

namespace {

// Real seconds that the work started by one step may take to settle; generous, so that a slow
// (sanitizer) build never trips it, while a hung test still fails instead of hanging.
constexpr double kSettleTimeoutSeconds = 60.0;

void settle(const char* operation) {
    if (!PVActivity::drain(kSettleTimeoutSeconds))
        PV_TIME_FAIL(
            "PVVirtualClock::%s: the work did not settle within %.0f s of real time (%lld work items "
            "outstanding, %zu deadlines pending)",
            operation, kSettleTimeoutSeconds, (long long)PVActivity::outstanding(),
            PVTimerService::pendingCount());
}

void requireEnabled(const char* operation) {
    if (!PVTimeInternal::virtualEnabled())
        PV_TIME_FAIL("PVVirtualClock::%s called while the virtual clock is not enabled", operation);
}

uint64_t nanosecondsForward(double seconds) {
    const int64_t ns = PVSecondsToNanoseconds(seconds);
    return ns > 0 ? uint64_t(ns) : 0;
}

} // namespace

namespace PVVirtualClock {

void enable(double absoluteTime, uint64_t ticksNs) {
    PVTimeInternal::switchTimerClock(true, {absoluteTime, ticksNs, ticksNs});
}

void disable() {
    PVTimeInternal::switchTimerClock(false, {});
}

bool enabled() {
    return PVTimeInternal::virtualEnabled();
}

void advance(double seconds) {
    requireEnabled("advance");
    uint64_t remaining = nanosecondsForward(seconds);
    settle("advance");
    for (;;) {
        // After a settle nothing is due, so each step moves to the next deadline inside the interval.
        const uint64_t next = PVTimerService::delayToNextDeadline();
        if (next > remaining)
            break;
        PVTimeInternal::moveVirtual(next, next);
        remaining -= next;
        settle("advance");
    }
    PVTimeInternal::moveVirtual(remaining, remaining);
    PVTimeInternal::timerClockMoved();
    settle("advance");
}

void sleep(double seconds) {
    requireEnabled("sleep");
    const uint64_t ns = nanosecondsForward(seconds);
    settle("sleep");
    // The device wakes at the end: what came due on the boot clock fires then, in deadline order.
    PVTimeInternal::moveVirtual(0, ns);
    PVTimeInternal::timerClockMoved();
    settle("sleep");
}

void setAbsoluteTime(double absoluteTime) {
    requireEnabled("setAbsoluteTime");
    PVTimeInternal::setVirtualAbsolute(absoluteTime);
}

} // namespace PVVirtualClock
