/*
 * Answers clock reads from the kernel or from one process-wide virtual clock, chosen on each call
 * by an atomic flag. The virtual readings share a mutex, so a reader gets all three from the same
 * moment, never half of a move. Code that switches or moves the clock goes through the
 * PVTimeInternal functions here, which change only the readings and wake no waiting thread.
 */
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVTimeInternal.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

uint64_t readNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The virtual clock. The absolute time is kept as a base plus the nanoseconds moved since, so that many
// small steps do not accumulate rounding.
struct VirtualClock {
    std::atomic<bool> enabled{false};
    std::mutex mutex;
    double absoluteBase = 0;
    uint64_t absoluteMovedNs = 0;
    uint64_t monotonic = 0;
    uint64_t boot = 0;
};

VirtualClock& virtualClock() {
    static VirtualClock* clock = new VirtualClock; // never destroyed: threads may read it during exit
    return *clock;
}

} // namespace

namespace PVTimeInternal {

bool virtualEnabled() {
    return virtualClock().enabled.load(std::memory_order_acquire);
}

void setVirtual(bool enabled, const VirtualClockReading& reading) {
    VirtualClock& c = virtualClock();
    std::lock_guard lock(c.mutex);
    if (enabled) {
        c.absoluteBase = reading.absolute;
        c.absoluteMovedNs = 0;
        c.monotonic = reading.monotonic;
        c.boot = reading.boot;
    }
    // Stored last with release, paired with the acquire load in virtualEnabled. Switching off
    // leaves the readings as they were, so a read that saw the flag just before still gets a
    // complete virtual reading.
    c.enabled.store(enabled, std::memory_order_release);
}

VirtualClockReading virtualReading() {
    VirtualClock& c = virtualClock();
    std::lock_guard lock(c.mutex);
    return {c.absoluteBase + double(c.absoluteMovedNs) * 1e-9, c.monotonic, c.boot};
}

void moveVirtual(uint64_t monotonicNs, uint64_t bootNs) {
    VirtualClock& c = virtualClock();
    std::lock_guard lock(c.mutex);
    c.monotonic = addSaturating(c.monotonic, monotonicNs);
    c.boot = addSaturating(c.boot, bootNs);
    c.absoluteMovedNs = addSaturating(c.absoluteMovedNs, bootNs);
}

void setVirtualAbsolute(double absoluteTime) {
    VirtualClock& c = virtualClock();
    std::lock_guard lock(c.mutex);
    c.absoluteBase = absoluteTime;
    c.absoluteMovedNs = 0;
}

// Compares against the room left above a, because a + b itself could wrap: with a 5 below the
// maximum and b = 10, 10 > 5 gives UINT64_MAX.
uint64_t addSaturating(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

void fail(const char* file, int line, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", function);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n%s:%d: assertion failure in %s\n", file, line, function);
    fflush(stderr);
    abort();
}

} // namespace PVTimeInternal

PVAbsoluteTime PVAbsoluteTimeGetCurrent() {
    if (PVTimeInternal::virtualEnabled())
        return PVTimeInternal::virtualReading().absolute;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole seconds are subtracted first, which is exact in a double, so only adding the fraction
    // rounds: 978307201 s and 500000000 ns give 1.5.
    return double(ts.tv_sec) - kPVAbsoluteTimeIntervalSince1970 + double(ts.tv_nsec) * 1e-9;
}

uint64_t PVMachAbsoluteTime() {
    if (PVTimeInternal::virtualEnabled())
        return PVTimeInternal::virtualReading().monotonic;
    return readNs(CLOCK_MONOTONIC);
}

uint64_t PVMachContinuousTime() {
    if (PVTimeInternal::virtualEnabled())
        return PVTimeInternal::virtualReading().boot;
    return readNs(CLOCK_BOOTTIME);
}

PVTimebaseInfo PVMachTimebase() {
    return {1, 1};
}

int64_t PVSecondsToNanoseconds(double seconds) {
    // NaN compares false with both limits below and would reach the integer cast, which is
    // undefined for it.
    if (std::isnan(seconds))
        return 0;
    const double ns = seconds * 1e9;
    // 2^63 is exactly representable; anything at or beyond it (including infinity) does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (ns >= kLimit)
        return INT64_MAX;
    if (ns <= -kLimit)
        return INT64_MIN;
    return int64_t(ns);
}
