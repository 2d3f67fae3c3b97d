#pragma once
// The daemon's common helpers (QJCommon...): name tables, the common run loop and its timer helpers,
// clocks and GPS time, angles and coordinates, the client-location equality rule and one-line text,
// preference switches, bundle keys and small utilities. The legacy-log gate is in QJCommonLog.h.
//
// Unless a comment says otherwise a helper keeps no state, takes no lock and may be called on any
// thread. The once-made state (tick factor, build time, leap-second load, formatters) is created under
// once-only initialisation.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// ---- name tables ----
const char* QJCommonRegistrationResultName(int result);  // QJClientRegistrationResult
const char* QJCommonAuthorizationStatusName(int status); // QJClientAuthorizationStatus
const char* QJLocationTypeToString(int type);            // QJDaemonLocation::type

// ---- run loop and timers ----
// The run loop of the daemon-wide timers and sources: set once at start to the main run loop.
PVRunLoopRef QJCommonGetRunLoop();
void QJCommonSetRunLoop(const PVRunLoopRef& runLoop);
// Next fire date now + delay, retried (at most 4 attempts) while setting it took over 0.1 s or the clock
// went back meanwhile.
void QJCommonSetTimerNowPlusDelay(const PVRunLoopTimerRef& timer, PVTimeInterval delay);
// Never fires until rearmed.
void QJCommonDisarmTimer(const PVRunLoopTimerRef& timer);
// A repeating timer, first firing now + interval, under the same retry rule; not yet added to a loop.
// (The callout carries what a timer context would.)
PVRunLoopTimerRef QJCommonCreateIntervalRunLoopTimer(PVTimeInterval interval,
                                                     PVFunction<void(PVRunLoopTimer&)> callout);
// The retry rule behind both: set(t0) with t0 read from now, repeated while the step was slow or the
// clock went back; returns the number of attempts (1 to 4). Exposed for tests with a stepping clock.
int QJCommonSetTimerWithRetry(const std::function<PVAbsoluteTime()>& now,
                              const std::function<void(PVAbsoluteTime t0)>& set, PVTimeInterval delay);

// ---- clocks ----
double QJCommonMachTicksToSeconds(uint64_t ticks);
double QJCommonGetMachAbsoluteTimeSeconds();   // stops in sleep
double QJCommonGetMachContinuousTimeSeconds(); // counts sleep
// The monotonic clock again, under the name the baseband's time-sync code reads it by.
double QJCommonGetCurrentMachTime();
// The kernel's monotonic clock: whole seconds since boot (sleep counted) plus 0.5; -1 on failure.
double QJCommonGetKernelMonotonicClock();
PVAbsoluteTime QJCommonTimespecToPVTime(long seconds, long nanoseconds);
// The server time of an HTTP response: its "Date" header (looked up without regard to letter case) plus
// half the round trip when that is not negative. False, out untouched, when missing or unparsable.
bool QJCommonGetTimeFromHttpHeaderAndRtt(const PVDictionaryRef& headers, double roundTripTime, double& out);

// "en_US" formatters: long date with long time, short date with short time (local time zone).
struct QJCommonDateFormatter {
    enum Style { kLong, kShort } style;
};
const QJCommonDateFormatter* QJCommonLongDateFormatter();
const QJCommonDateFormatter* QJCommonShortDateFormatter();
// The formatter's text, or "%.3f" of the time when formatter is null.
std::string QJCommonCreateTimeString(const QJCommonDateFormatter* formatter, PVAbsoluteTime time);
std::string QJCommonCreateLongDateString(PVAbsoluteTime time);
std::string QJCommonCreateShortDateString(PVAbsoluteTime time);

// ---- GPS time ----
// Where the leap-second count is kept across launches (the daemon cache, key "gpsUtcLeapSeconds").
// load answers a stored count (validated here); save keeps a new one. Install before the first
// QJCommonGetGpsUtcLeapSeconds: the count is loaded once per process.
struct QJCommonLeapSecondStore {
    std::function<bool(int& count)> load;
    std::function<void(int count)> save;
};
void QJCommonSetGpsUtcLeapSecondStore(QJCommonLeapSecondStore store);
int QJCommonGetGpsUtcLeapSeconds();              // 18 unless the store holds another valid count
void QJCommonSetGpsUtcLeapSeconds(int count);    // 1 to 37 only; others ignored
void QJCommonResetGpsUtcLeapSecondsForTesting(); // back to 18, not yet loaded, no store
void QJCommonPVTimeToGpsTime(PVAbsoluteTime time, int& week, int& millisecondOfWeek);
PVAbsoluteTime QJCommonGpsTimeToPVTime(int week, int millisecondOfWeek);
PVAbsoluteTime QJCommonGpsMillisecondsToPVTime(uint64_t millisecondsSinceGpsEpoch);
// The build time compiled in ("%b %d %Y %H:%M:%S", local time) as absolute time; 0 when unparsable.
PVAbsoluteTime QJCommonGetBuildTime();
PVAbsoluteTime QJCommonParseBuildTimeText(const char* text);
int QJCommonGetBuildGpsWeek();
bool QJCommonIsGpsTimeBeforeBuild(int week, int millisecondOfWeek);
double QJCommonGetLocationAge(const QJDaemonLocation& location, const QJDaemonLocationPrivate* privateInfo);

// ---- angles and coordinates (degrees) ----
bool QJCommonValuesWithinTolerance(double a, double b, double tolerance);
bool QJCommonCoordinatesWithinTolerance(double lat1, double lon1, double lat2, double lon2, double tolerance);
bool QJCommonIsZeroCoordinate(double lat, double lon);
double QJCommonDegreesToRadians(double degrees);
double QJCommonRadiansToDegrees(double radians);
double QJCommonNormalizeDegrees360(double degrees); // [0, 360)
double QJCommonNormalizeDegrees180(double degrees); // (-180, 180]
double QJCommonMeanHeading(double a, double b);
double QJCommonHeadingDifference(double a, double b);
double QJCommonAddDegrees(double a, double b); // one correction into [0, 360) only
double QJCommonCourseBetweenCoordinates(double lat2, double lon2, double lat1, double lon1);
// The location components' name of the same planar bearing (to point first, then from point).
inline double QJCommonGetBearing(double toLat, double toLon, double fromLat, double fromLon) {
    return QJCommonCourseBetweenCoordinates(toLat, toLon, fromLat, fromLon);
}
bool QJCommonIsValidLatLon(double lat, double lon);
bool QJCommonIsValidAltitude(double altitude);
// Great-circle destination on a sphere of 6378137 m; longitude not wrapped.
void QJCommonDestinationPoint(double& lat2, double& lon2, double lat, double lon, double bearing,
                              double distance);
// Does nothing when an output is null. The longitudes are not wrapped: a box across the 180th meridian
// reaches below -180 or above 180. A circle that reaches a pole gives a box to that pole over all
// longitudes.
void QJCommonGetBoundingBox(double* minLat, double* minLon, double* maxLat, double* maxLon, double lat,
                            double lon, double distance);
// speed × elapsed metres along course on the WGS-84 ellipsoid (each thread has its own calculator).
void QJCommonOffsetLocation(double& outLat, double& outLon, double lat, double lon, double elapsed,
                            double speed, double course);
double QJCommonCourseAccuracyForSpeed(double speed);

// ---- locations ----
bool QJCommonCompareLocationEqualityClientWithTimeCheck(const QJClientLocation* a, const QJClientLocation* b,
                                                        bool checkTime);
void QJDaemonLocationToString(std::string& out, const QJDaemonLocation& location);

// ---- preferences, platform, bundles ----
// Reads the key of the domain for the user "mobile" (managed overrides left out). A boolean, or an integer as
// value != 0, sets *found; anything else (floats too) is not found.
bool QJCommonCopyPreferenceBool(const char* key, const char* domain, bool* found);
bool QJCommonIsLocationServicesAvailable();
void QJCommonSetLocationServicesForced(bool forced); // client manager's silo; read anywhere
// 2 location services unavailable (carrier), 1 enabled or forced, 0 off.
int QJCommonGetLocationServicesEnabled();
bool QJCommonIsGpsNetworkTestMode();
// Null when the path, the bundle or the key is missing.
PVTypeRef QJCommonCopyBundleInfoValue(const char* bundlePath, const char* key);
// The same for a bundle the system installed (it and its Info.plist owned by root, or by the daemon's
// user under a test root, and writable by nobody else); null for any other bundle. Keys that grant a
// client privilege are read through it.
PVTypeRef QJCommonCopyTrustedBundleInfoValue(const std::string& bundlePath, const char* key);
bool QJCommonIsSystemServiceBundle(const char* bundlePath);
bool QJCommonIsHarvestableSystemServiceBundle(const char* bundlePath);
bool QJCommonIsDeviceFinderBundle(const char* bundlePath);
bool QJCommonIsRoutineBundle(const char* bundlePath);
bool QJCommonIsEmergencyServiceBundle(const char* bundlePath);
// The client sessions' names of the same two predicates.
inline bool QJCommonIsSeekoraBundle(const char* bundlePath) {
    return QJCommonIsDeviceFinderBundle(bundlePath);
}
inline bool QJCommonIsHabitraBundle(const char* bundlePath) {
    return QJCommonIsRoutineBundle(bundlePath);
}
// Logs the notice and posts it as a platform notice (PVAlerts::postNotice), which the prompt agent shows.
void QJCommonDisplayUserNotice(const char* header, const char* message);

// ---- small utilities ----
std::string QJCommonBytesToHexString(const void* bytes, size_t length);
int QJCommonCountBits(uint32_t value);
double QJCommonGetExponentialBackoff(int attempt, double base, int maximumExponent);
// "Binary Images:" and one line per loaded image, for the legacy log's file header.
void QJCommonWriteBinaryImages(FILE* file);

// Calls callback(start, end) in Mach ticks when the scope ends.
class QJElapsedTimeLogger {
public:
    using Callback = std::function<void(uint64_t start, uint64_t end)>;
    explicit QJElapsedTimeLogger(Callback callback);
    ~QJElapsedTimeLogger();
    QJElapsedTimeLogger(const QJElapsedTimeLogger&) = delete;
    QJElapsedTimeLogger& operator=(const QJElapsedTimeLogger&) = delete;

private:
    uint64_t fStart;
    Callback fCallback;
};
