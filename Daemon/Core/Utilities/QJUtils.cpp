/*
 * Measures the offsets between the clocks from one snapshot, caches them with the time of the last
 * wake, and converts by adding or subtracting an offset. A conversion first fetches its offset
 * through measuredOffset and getLastWakeUpTime, which refreshes the cache if needed, and then asks
 * isMachTimeAfterLastWakeUp, which only reads that cache. This order matters: the second step
 * relies on the wake time the first has just validated. Each step takes the cache's mutex for
 * itself and releases it before the next, since the mutex is not recursive.
 */
#include "Daemon/Core/Utilities/QJUtils.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVClockSnapshot.h"

#include <cerrno>
#include <cmath>
#include <mutex>

namespace {

PVLogRef gnssLog() {
    static const PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return handle;
}

// __VA_OPT__ drops the comma when a line has no arguments, so plain messages compile as well.
#define TCONV_LOG(type, legacyLevel, format, ...)                                                            \
    QJ_COMMON_LOG(gnssLog(), type, legacyLevel, format __VA_OPT__(, ) __VA_ARGS__)

// The fields of wake are meaningful only while wake.valid is true; the mutex guards wake and
// measuredAt together.
struct Cache {
    std::mutex mutex;
    QJUtils::WakeUpTime wake;
    double measuredAt = 0; // Mach continuous seconds
};

Cache& cache() {
    static Cache* c = new Cache; // never destroyed: conversions may run on any thread during exit
    return *c;
}

} // namespace

// The legacy log's readers know these lines by this function's signature, also when the refresh (which
// holds the cache's mutex) asks for the wake; the platform's wake tracking guards itself.
bool QJUtils::getLastWakeUpMachAbsoluteTime(double& out) {
    // Written before the clock is asked, so a failure leaves -1 and not the caller's old value.
    out = -1;
    uint64_t ticks = 0;
    if (!PVClockLastWakeMachAbsoluteTime(ticks)) {
        TCONV_LOG(kPVLogTypeError, 0, "TCONV,Error occurred when get wake_abs_time,%{errno}d", EAGAIN);
        return false;
    }
    out = QJCommonMachTicksToSeconds(ticks);
    TCONV_LOG(kPVLogTypeDebug, 2,
              "TCONV,GetLastWakeUpMachAbsoluteTime success,machAbs,%{public}llu,floatInterval,%{public}.6lf",
              (unsigned long long)ticks, out);
    return true;
}

bool QJUtils::getLastWakeUpTime(WakeUpTime& out) {
    PVClockSnapshot snapshot;
    if (!PVClockSnapshotRead(snapshot)) {
        TCONV_LOG(kPVLogTypeError, 0, "TCONV,mach_get_times failed");
        return false;
    }
    // The ticks are unsigned: without the comparison, a continuous reading below the absolute one
    // would wrap to a huge offset instead of 0.
    const uint64_t deltaTicks =
        snapshot.machContinuous > snapshot.machAbsolute ? snapshot.machContinuous - snapshot.machAbsolute : 0;

    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    // Read after the lock is held. A thread that waited while another measured would otherwise
    // hold a time older than measuredAt, see a negative age and measure again.
    const double now = QJCommonGetMachContinuousTimeSeconds();
    // Kept while no sleep happened (the tick difference agrees within a millisecond) and it is younger
    // than its lifetime; a clock that went back (a test resetting it) also re-measures.
    const double age = now - c.measuredAt;
    // With a measurement made at 100 s, a call at 130 s still gets the cached copy and one at
    // 130.5 s measures again, as does any call after a sleep has changed the tick offset.
    if (c.wake.valid && PVClockSameSleepOffset(c.wake.deltaContAbsTicks, deltaTicks) && age >= 0 &&
        age <= kMeasurementLifetime) {
        out = c.wake;
        return true;
    }

    // Invalidated before any field changes: each early return below then leaves the cache marked
    // unusable, so a half-written measurement is not handed out.
    c.wake.valid = false;
    if (!getLastWakeUpMachAbsoluteTime(c.wake.lastWakeAbs)) {
        TCONV_LOG(kPVLogTypeDebug, 2, "TCONV,Getting last wake up time failed");
        return false;
    }
    c.wake.deltaContAbsTicks = deltaTicks;
    c.measuredAt = now;
    c.wake.deltaContAbsSec = QJCommonMachTicksToSeconds(deltaTicks);
    // Both terms come from the same snapshot, so no time passes between them. Absolute time
    // 800000000 at Mach 5000 gives 799995000; adding that to Mach 5010 yields 800000010.
    c.wake.deltaPvAbsSec = snapshot.absoluteTime - QJCommonMachTicksToSeconds(snapshot.machAbsolute);
    if (!std::isfinite(c.wake.deltaContAbsSec)) {
        TCONV_LOG(kPVLogTypeError, 0, "TCONV,invalid deltaContAbsSec");
        return false;
    }
    if (!std::isfinite(c.wake.deltaPvAbsSec)) {
        TCONV_LOG(kPVLogTypeError, 0, "TCONV,invalid deltaPvAbsSec");
        return false;
    }
    // Reached only when the wake time was read and both offsets are finite.
    c.wake.valid = true;

    const double unixTime = snapshot.absoluteTime + kPVAbsoluteTimeIntervalSince1970;
    // The snapshot's time is the time service's: clamped to long (NaN: 0) rather than cast out of range.
    const long seconds = PVSaturateToInteger<long>(std::floor(unixTime));
    // Because seconds were rounded down, the remainder is not negative even before 1970: -0.25
    // splits into -1 s and 750000000 ns.
    const long nanoseconds = PVSaturateToInteger<long>((unixTime - double(seconds)) * 1e9);
    TCONV_LOG(kPVLogTypeDefault, 2,
              "TCONV,mach_get_times,machAbs,%llu,machCont,%llu,tv_sec,%ld,tv_nsec,%ld,deltaContAbs,%.6lf,"
              "deltaPvAbs,%."
              "6lf,lastWakeAbs,%.6lf,machNow,%.6lf,machContNow,%.6lf,sysNow,%.6lf",
              (unsigned long long)snapshot.machAbsolute, (unsigned long long)snapshot.machContinuous, seconds,
              nanoseconds, c.wake.deltaContAbsSec, c.wake.deltaPvAbsSec, c.wake.lastWakeAbs,
              QJCommonGetMachAbsoluteTimeSeconds(), QJCommonGetMachContinuousTimeSeconds(),
              PVAbsoluteTimeGetCurrent());
    out = c.wake;
    return true;
}

namespace {

// One field of the current measurement. The failure line carries the getter's signature (the legacy
// log's readers know it by that).
bool measuredOffset(double QJUtils::WakeUpTime::*field, double& out, const char* signature) {
    // A local copy, so the field is read without the cache's lock; out is written only on success.
    QJUtils::WakeUpTime wake;
    if (!QJUtils::getLastWakeUpTime(wake)) {
        QJ_COMMON_LOG_SIGNED(signature, gnssLog(), kPVLogTypeDebug, 2, "TCONV,UpdateLastWakeUpTime failed");
        return false;
    }
    out = wake.*field;
    return true;
}

} // namespace

bool QJUtils::deltaMachContinuousMachAbsolute_RealTime(double& out) {
    // __PRETTY_FUNCTION__ has to be expanded here: inside the helper it would name the helper and
    // not this getter.
    return measuredOffset(&WakeUpTime::deltaContAbsSec, out, __PRETTY_FUNCTION__);
}

bool QJUtils::deltaPVAbsTimeMachAbsTime_RealTime(double& out) {
    return measuredOffset(&WakeUpTime::deltaPvAbsSec, out, __PRETTY_FUNCTION__);
}

bool QJUtils::isMachTimeAfterLastWakeUp(double machAbsolute) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    // A time equal to the wake counts as after it; NaN compares false and is refused.
    if (c.wake.valid && c.wake.lastWakeAbs <= machAbsolute)
        return true;
    TCONV_LOG(
        kPVLogTypeDefault, 2,
        "TCONV,Cannot get wakeTime or MachTime before sleep,machAbs,%{public}.6lf,wakeTime,%{public}.6lf",
        machAbsolute, c.wake.lastWakeAbs);
    return false;
}

bool QJUtils::convertMachAbsoluteToMachContinuous_RealTime(double machAbsolute, double& out) {
    double delta = 0;
    if (!deltaMachContinuousMachAbsolute_RealTime(delta)) {
        TCONV_LOG(kPVLogTypeDebug, 2,
                  "TCONV,Failed in getting the offset between mach continuous time and mach absolute time");
        return false;
    }
    // Written before the wake check: with an offset of 500 and a last wake at 1200, Mach 1000
    // gives 1500 in out, yet the answer is false.
    out = machAbsolute + delta;
    return isMachTimeAfterLastWakeUp(machAbsolute);
}

bool QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(double machAbsolute, double& out) {
    double delta = 0;
    if (!deltaPVAbsTimeMachAbsTime_RealTime(delta)) {
        TCONV_LOG(kPVLogTypeDebug, 2, "TCONV,Failed in getting the offset between PV time and mach time");
        return false;
    }
    out = machAbsolute + delta;
    return isMachTimeAfterLastWakeUp(machAbsolute);
}

bool QJUtils::convertPVAbsoluteToMachAbsolute_RealTime(double absolute, double& out) {
    double delta = 0;
    if (!deltaPVAbsTimeMachAbsTime_RealTime(delta)) {
        TCONV_LOG(kPVLogTypeDebug, 2, "TCONV,Failed in getting the offset between PV time and mach time");
        return false;
    }
    out = absolute - delta;
    // The result is checked and not the input, because the wake time is kept in Mach absolute
    // seconds.
    return isMachTimeAfterLastWakeUp(out);
}
