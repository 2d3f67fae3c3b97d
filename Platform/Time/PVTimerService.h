#pragma once
// The one place where waiting for a deadline happens. Dispatch timers, dispatch-after, run-loop timers
// and wake-capable timers all register their deadlines here; a single timer thread waits on the real
// clocks, or, on the virtual clock, PVVirtualClock::advance fires them in deadline order.
//
// Callbacks run on the timer thread (or on the thread calling advance): they must only hand work on
// (enqueue onto a queue, wake a run loop), never block.
#include <cstdint>
#include <functional>

enum class PVClockKind : uint8_t {
    Monotonic,  // stops in suspend (Mach absolute time)
    Boot,       // counts suspend (Mach continuous time)
};

using PVTimerToken = uint64_t;
constexpr PVTimerToken kPVTimerTokenNone = 0;
constexpr uint64_t kPVTimeForever = UINT64_MAX;

namespace PVTimerService {
// Schedules callback at deadlineNs on the given clock; a deadline at or before now fires promptly.
// Tokens are never reused.
PVTimerToken schedule(PVClockKind clock, uint64_t deadlineNs, std::function<void()> callback);
// Cancels a pending deadline; returns false when it had already fired or was unknown. After cancel
// returns, the callback is not running and will not run.
bool cancel(PVTimerToken token);
// Number of pending deadlines (tests and drain use it).
size_t pendingCount();
} // namespace PVTimerService
