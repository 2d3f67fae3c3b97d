#pragma once
// A wake-capable one-shot timer: the platform timer under the daemon's persistent timers. Its deadline
// is kept on the boot clock (CLOCK_BOOTTIME, through PVTimerService's Boot clock), so time spent
// asleep counts: a deadline that passes while the device sleeps fires on resume, in deadline order.
//
// When waking is allowed and the process may set wake alarms (CAP_WAKE_ALARM, so that a
// CLOCK_BOOTTIME_ALARM timer can be created), scheduling also arms such an alarm at the same deadline:
// it only brings the system out of suspend, the firing itself still comes through the timer service.
// Without the capability, or with waking forbidden, the timer fires on resume instead. On the virtual
// clock no alarm is armed: PVVirtualClock::advance and PVVirtualClock::sleep drive it.
//
// The action runs on the timer service's thread (or the thread advancing the virtual clock or draining)
// and must only hand work on: post it to a queue or a run loop. Every operation may be called from any
// thread; the timer guards itself.
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PVWakeTimer : public std::enable_shared_from_this<PVWakeTimer> {
    struct Passkey {};

public:
    using Action = std::function<void(const std::shared_ptr<PVWakeTimer>& timer)>;

    // A timer that fires interval seconds after schedule(); not armed yet. The service identifier names
    // the timer's owner in diagnostics.
    static std::shared_ptr<PVWakeTimer> create(PVTimeInterval interval, std::string serviceIdentifier,
                                               Action action);
    PVWakeTimer(Passkey, PVTimeInterval interval, std::string serviceIdentifier, Action action);
    ~PVWakeTimer();

    PVWakeTimer(const PVWakeTimer&) = delete;
    PVWakeTimer& operator=(const PVWakeTimer&) = delete;

    // The share of the interval before which the timer must not fire (0.9: not before 90 % of it has
    // passed). Kept for the owner; this timer never fires early, so any value is honoured. Values outside
    // 0..1 (and NaN) are clamped into it.
    void setMinimumEarlyFireProportion(double proportion);
    double minimumEarlyFireProportion() const;
    // Whether the deadline may bring the system out of suspend (default true).
    void setAllowsSystemWake(bool allowed);
    bool allowsSystemWake() const;

    // Arms the deadline: boot-clock now plus the interval. An interval too large to wait for (the
    // largest finite double, infinity) never fires; NaN, 0 or a negative interval fires promptly. Once
    // only: a second schedule, or one after invalidate, does nothing and returns false.
    bool schedule();
    // Cancels a pending deadline and drops the action (and what it captured). After it returns the
    // action is not running and will not run, unless called from the action itself.
    void invalidate();
    // Until invalidated or fired.
    bool isValid() const;
    // Whether schedule() armed a wake alarm for this timer (which stays armed until it fires or is
    // invalidated).
    bool armedSystemWake() const;

    PVTimeInterval interval() const { return fInterval; }
    const std::string& serviceIdentifier() const { return fServiceIdentifier; }
    // Boot-clock deadline in nanoseconds, or kPVTimeForever before schedule() or for a never interval.
    uint64_t fireTimeNs() const;

    // Whether this process may arm wake alarms: a CLOCK_BOOTTIME_ALARM timer could be created. Asked
    // once and remembered.
    static bool systemWakeAvailable();

    struct State;

private:
    void fire();

    const PVTimeInterval fInterval;
    const std::string fServiceIdentifier;
    std::unique_ptr<State> fState;
};
