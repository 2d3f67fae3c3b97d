/*
 * Runs an action at most once, when the boot clock reaches a deadline, and may also arm a kernel
 * alarm that brings the device out of suspend for it. schedule registers a callback with
 * PVTimerService, and that callback leads to fire, which takes the action out of the shared state
 * and runs it. invalidate ends the timer early and is also what the destructor calls. Both clear
 * valid and take the action under the state's mutex, so whichever comes first decides whether it
 * runs.
 */
#include "Platform/Time/PVWakeTimer.h"
#include "Platform/Time/PVTimerService.h"
#include "Platform/Time/PVVirtualClock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <utility>

// Guarded by mutex throughout. Neither scheduled nor valid ever returns to its initial value, so a
// timer can be scheduled once and is spent after firing or invalidation. deadline stays at
// kPVTimeForever until schedule computes a finite one.
struct PVWakeTimer::State {
    mutable std::mutex mutex;
    Action action;
    PVTimerToken token = kPVTimerTokenNone;
    int alarmFd = -1;
    uint64_t deadline = kPVTimeForever;
    double proportion = 0;
    bool allowWake = true;
    bool scheduled = false;
    bool valid = true;
};

namespace {

// The alarm only has to bring the system out of suspend at the deadline; the boot-clock deadline of
// the timer service does the firing. Returns -1 when no alarm can be armed.
int armAlarm(uint64_t deadlineNs) {
    const int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0)
        return -1;
    itimerspec spec{};
    spec.it_value.tv_sec = time_t(deadlineNs / 1000000000ull);
    spec.it_value.tv_nsec = long(deadlineNs % 1000000000ull);
    // The deadline is a boot-clock reading, hence the absolute flag: 7500000000 is set as 7 s and
    // 500000000 ns since boot, not as a delay from now.
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void closeAlarm(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

std::shared_ptr<PVWakeTimer> PVWakeTimer::create(PVTimeInterval interval, std::string serviceIdentifier,
                                                 Action action) {
    return std::make_shared<PVWakeTimer>(Passkey{}, interval, std::move(serviceIdentifier),
                                         std::move(action));
}

PVWakeTimer::PVWakeTimer(Passkey, PVTimeInterval interval, std::string serviceIdentifier, Action action)
    : fInterval(interval), fServiceIdentifier(std::move(serviceIdentifier)),
      fState(std::make_unique<State>()) {
    fState->action = std::move(action);
}

PVWakeTimer::~PVWakeTimer() {
    invalidate();
}

void PVWakeTimer::setMinimumEarlyFireProportion(double proportion) {
    // NaN needs its own test, since it compares false with both bounds and would be stored as it
    // is.
    if (std::isnan(proportion) || proportion < 0)
        proportion = 0;
    if (proportion > 1)
        proportion = 1;
    std::lock_guard lock(fState->mutex);
    fState->proportion = proportion;
}

double PVWakeTimer::minimumEarlyFireProportion() const {
    std::lock_guard lock(fState->mutex);
    return fState->proportion;
}

void PVWakeTimer::setAllowsSystemWake(bool allowed) {
    std::lock_guard lock(fState->mutex);
    // Read only by schedule, so a change made after that neither arms nor closes an alarm.
    fState->allowWake = allowed;
}

bool PVWakeTimer::allowsSystemWake() const {
    std::lock_guard lock(fState->mutex);
    return fState->allowWake;
}

bool PVWakeTimer::schedule() {
    State& s = *fState;
    std::lock_guard lock(s.mutex);
    if (!s.valid || s.scheduled)
        return false;
    s.scheduled = true;
    const uint64_t now = PVMachContinuousTime();
    // PVSecondsToNanoseconds saturates, so the never interval and infinity give INT64_MAX: forever.
    const int64_t delta = PVSecondsToNanoseconds(fInterval);
    if (delta == INT64_MAX)
        return true; // never fires: nothing to wait for
    // A zero or negative interval is due at once. With now at 5000000000, an interval of 2 s gives
    // 7000000000.
    s.deadline = delta <= 0 ? now : now + uint64_t(delta);
    if (s.deadline < now) // past the clock's range
        s.deadline = kPVTimeForever;
    if (s.deadline == kPVTimeForever)
        return true;
    // A deadline that is already due needs no alarm, and a virtual deadline means nothing to the
    // kernel's clock. If arming fails, alarmFd stays -1 and the timer still fires through the
    // service.
    if (s.allowWake && s.deadline > now && !PVVirtualClock::enabled() && systemWakeAvailable())
        s.alarmFd = armAlarm(s.deadline);
    // A strong reference here would keep the timer alive until its deadline, so dropping the last
    // owner could no longer cancel it.
    std::weak_ptr<PVWakeTimer> weak = weak_from_this();
    // The mutex is still held, so a callback that comes due at once waits in fire until the token
    // is stored. Otherwise this assignment could overwrite the token that fire had already
    // cleared.
    s.token = PVTimerService::schedule(PVClockKind::Boot, s.deadline, [weak] {
        if (auto timer = weak.lock())
            timer->fire();
    });
    return true;
}

void PVWakeTimer::fire() {
    Action action;
    {
        std::lock_guard lock(fState->mutex);
        if (!fState->valid)
            return;
        fState->valid = false;
        fState->token = kPVTimerTokenNone;
        closeAlarm(fState->alarmFd);
        action = std::move(fState->action);
    }
    // Runs with the mutex released, so the action may query or invalidate this timer without
    // deadlocking. The token is already cleared, so such an invalidate cancels nothing.
    if (action)
        action(shared_from_this());
}

void PVWakeTimer::invalidate() {
    // Declared outside the locked block so that the action and its captures are destroyed after
    // the mutex is released; their destructors may call back into this timer.
    Action dropped;
    PVTimerToken token = kPVTimerTokenNone;
    {
        std::lock_guard lock(fState->mutex);
        fState->valid = false;
        token = std::exchange(fState->token, kPVTimerTokenNone);
        closeAlarm(fState->alarmFd);
        dropped = std::move(fState->action);
    }
    // Outside the lock: a firing in progress takes it, and cancel waits for that firing to return.
    if (token != kPVTimerTokenNone)
        PVTimerService::cancel(token);
}

bool PVWakeTimer::isValid() const {
    std::lock_guard lock(fState->mutex);
    return fState->valid;
}

bool PVWakeTimer::armedSystemWake() const {
    std::lock_guard lock(fState->mutex);
    return fState->alarmFd >= 0;
}

uint64_t PVWakeTimer::fireTimeNs() const {
    std::lock_guard lock(fState->mutex);
    return fState->deadline;
}

bool PVWakeTimer::systemWakeAvailable() {
    // Probed once by creating and closing an alarm descriptor, then remembered for the life of the
    // process. The kernel refuses this clock to a process without the wake-alarm capability.
    static const bool available = [] {
        const int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }();
    return available;
}
