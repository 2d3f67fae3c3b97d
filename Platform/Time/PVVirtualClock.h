#pragma once
// The virtual clock for tests. Once enabled, every clock read (PVTime.h) and every deadline
// (PVTimerService.h) follows it; nothing waits on real time any more. Tests drive it from their own
// (main) thread, usually through pvtest::VirtualClockScope; clock reads may come from any thread.
#include <cstdint>

namespace PVVirtualClock {
// Switches the process to the virtual clock, starting at the given absolute time (seconds since 2001)
// and with both tick clocks at the given value. Intended to be called once, at the start of a test.
// Deadlines already pending keep their remaining delay.
void enable(double absoluteTime = 700000000.0, uint64_t ticksNs = 1000000000ull);
// Back to the real clocks (at the end of a test); pending deadlines keep their remaining delay.
void disable();
bool enabled();
// Moves every clock forward by seconds; deadlines that fall inside are fired in order, each at its own
// deadline, and the process is drained (queues, loops, devices idle) after each one. NaN and negative
// values move nothing (but still drain). Ends the process when the work does not settle (a hung test).
void advance(double seconds);
// Simulated suspend: absolute and boot time move by seconds, Mach absolute time does not. Boot-clock
// deadlines inside fire on resume in order; monotonic deadlines are shifted as on a real device.
void sleep(double seconds);
// Steps the wall clock alone (a time-zone or network time change).
void setAbsoluteTime(double absoluteTime);
} // namespace PVVirtualClock
