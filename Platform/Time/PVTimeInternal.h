#pragma once
// Shared between the clock reads, the virtual clock and the timer service of pv_time; not for other
// modules.
#include <cstdint>

namespace PVTimeInternal {

struct VirtualClockReading {
    double absolute;
    uint64_t monotonic;
    uint64_t boot;
};

bool virtualEnabled();
// Turns the virtual clock on at the given reading, or off (the reading is then ignored).
void setVirtual(bool enabled, const VirtualClockReading& reading);
VirtualClockReading virtualReading();
// Moves the virtual clocks forward: the absolute time follows the boot clock.
void moveVirtual(uint64_t monotonicNs, uint64_t bootNs);
void setVirtualAbsolute(double absoluteTime);

uint64_t addSaturating(uint64_t a, uint64_t b);

// Prints "<function>: <message>" and the location line of the runtime's assertions, then ends the
// process. pv_time sits below the log module and cannot use PV_ASSERT.
[[noreturn]] void fail(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Switches the clocks to or from virtual time; pending deadlines keep their remaining delay on their
// own clock.
void switchTimerClock(bool virtualOn, const VirtualClockReading& reading);
// Wakes the timer thread after the clocks moved.
void timerClockMoved();

} // namespace PVTimeInternal

#define PV_TIME_FAIL(...) PVTimeInternal::fail(__FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)
