#pragma once
// The one place where waiting for a deadline happens. Dispatch timers, dispatch-after, run-loop timers
// and wake-capable timers all register their deadlines here; a single timer thread waits on the real
// clocks, or, on the virtual clock, PVVirtualClock::advance fires them in deadline order.
//
// Callbacks run on the timer thread (or on the thread calling advance or a drain), one at a time in
// deadline order (then in scheduling order): they must only hand work on (enqueue onto a queue, wake a
// run loop), never block, and never fire deadlines themselves.
//
// On the virtual clock no thread waits: deadlines fire only from PVVirtualClock::advance and sleep and
// from a drain (fireDue), so a test sees them exactly when it moves the clock.
#include <cstddef>
#include <cstdint>
#include <functional>

enum class PVClockKind : uint8_t {
    Monotonic, // stops in suspend (Mach absolute time)
    Boot,      // counts suspend (Mach continuous time)
};

using PVTimerToken = uint64_t;
constexpr PVTimerToken kPVTimerTokenNone = 0;
constexpr uint64_t kPVTimeForever = UINT64_MAX;

namespace PVTimerService {
// Schedules callback at deadlineNs on the given clock; a deadline at or before now fires promptly.
// kPVTimeForever never fires (nothing is kept for it). Tokens are never reused.
PVTimerToken schedule(PVClockKind clock, uint64_t deadlineNs, std::function<void()> callback);
// Cancels a pending deadline; returns false when it had already fired or was unknown. After cancel
// returns, the callback is not running and will not run (a cancel racing with the firing waits for the
// callback to return, unless it is called from that callback).
bool cancel(PVTimerToken token);
// Number of pending deadlines (tests and drain use it).
size_t pendingCount();
// Fires up to maxCount deadlines that are due now on the calling thread, earliest first; returns how
// many fired. The virtual clock and the test drain use it; on the real clocks it only helps the timer
// thread along.
size_t fireDue(size_t maxCount = SIZE_MAX);
// Nanoseconds until the earliest pending deadline on its own clock (0 when one is due), or
// kPVTimeForever when nothing is pending.
uint64_t delayToNextDeadline();
} // namespace PVTimerService
