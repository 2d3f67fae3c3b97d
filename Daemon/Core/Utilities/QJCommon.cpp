/*
 * Gives the daemon one place for code-to-name tables, the shared run loop and its timers, clock
 * and GPS time conversion, angle and coordinate arithmetic, location comparison and text,
 * preference and bundle lookups, and a list of loaded binary images. Most functions are
 * free-standing; the state they share is the run loop, the leap second count with its store, and a
 * forced flag for location services. The mutexes and atomics here guard that state. Every GPS time
 * conversion reads the leap second count, so a store has to be installed before the first
 * conversion. Absolute times are seconds from the platform's epoch, not from 1970.
 */
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonHex.h"

#include "Platform/Apps/PVAppRegistry.h"

#include "Daemon/Core/Utilities/QJBundleKeyValueCache.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVBundle.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVTextEncoding.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVRoot.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <link.h>
#include <locale.h>
#include <mutex>
#include <numeric>
#include <unistd.h>
#include <vector>

// ---- name tables ----

const char* QJCommonRegistrationResultName(int result) {
    // Number 5 has no name here and reads UNKNOWN, like a number outside 0 to 7.
    switch (result) {
    case 0:
        return "kQJClientRegistrationResultAllowedAlways";
    case 1:
        return "kQJClientRegistrationResultAllowedWhenInUse";
    case 2:
        return "kQJClientRegistrationResultFailedUserDenied";
    case 3:
        return "kQJClientRegistrationResultFailedBlacklisted";
    case 4:
        return "kQJClientRegistrationResultFailedUnavailable";
    case 6:
        return "kQJClientRegistrationResultRequiresAgent";
    case 7:
        return "kQJClientRegistrationResultMissing";
    default:
        return "UNKNOWN";
    }
}

const char* QJCommonAuthorizationStatusName(int status) {
    switch (status) {
    case 0:
        return "kQJClientAuthorizationStatusNotDetermined";
    case 1:
        return "kQJClientAuthorizationStatusRestricted";
    case 2:
        return "kQJClientAuthorizationStatusDenied";
    case 3:
        return "kQJClientAuthorizationStatusAuthorizedAlways";
    case 4:
        return "kQJClientAuthorizationStatusAuthorizedWhenInUse";
    default:
        return "UNKNOWN";
    }
}

const char* QJLocationTypeToString(int type) {
    // The type number is the index, so the order of the names is fixed and a new type goes at the
    // end. Type 4 gives "WiFi", 11 gives "WiFi2", and 12 is past the table and gives "<error>".
    static const char* const kNames[] = {"Unknown", "GPS", "NMEA", "Accessory",  "WiFi",      "WiFiLegacy",
                                         "Cell",    "LAC", "MCC",  "GPS-coarse", "pipelined", "WiFi2"};
    // Negative numbers were never written by the daemon; they read as an error as well.
    return type >= 0 && type < int(std::size(kNames)) ? kNames[type] : "<error>";
}

// ---- run loop and timers ----

namespace {
// Guards gRunLoop. The getter copies the reference while it holds the lock, so a concurrent set
// cannot drop the run loop halfway through the copy.
std::mutex gRunLoopMutex;
PVRunLoopRef gRunLoop;
} // namespace

// Returns null, after logging a fault, when no run loop has been set; callers have to cope with
// that.
PVRunLoopRef QJCommonGetRunLoop() {
    std::lock_guard<std::mutex> lock(gRunLoopMutex);
    if (!gRunLoop)
        QJ_LEGACY_FAULT("***no run loop available***");
    return gRunLoop;
}

void QJCommonSetRunLoop(const PVRunLoopRef& runLoop) {
    std::lock_guard<std::mutex> lock(gRunLoopMutex);
    if (gRunLoop) {
        if (gRunLoop == runLoop)
            QJ_LEGACY_DEFAULT("#Warning Setting QJCommon's runloop after it was already established");
        else
            QJ_LEGACY_FAULT("Changing QJCommon's runloop after it was already established");
    }
    // The new run loop is stored even after a warning or fault. Timers already added to the
    // earlier one are not moved.
    gRunLoop = runLoop;
    QJ_LEGACY_DEBUG("QJCommonSetRunLoop, %p", static_cast<const void*>(runLoop.get()));
}

// Reads the clock, calls set with that time, then reads the clock again to see whether the call
// was quick enough for the date to hold. With t0 = 100.00 and t1 = 100.25 the gap is over 0.1 s,
// so set runs again with a fresh time. After four attempts the last setting stands. Returns the
// number of attempts, 1 to 4. Since set can run several times, each call must replace what the one
// before it did.
int QJCommonSetTimerWithRetry(const std::function<PVAbsoluteTime()>& now,
                              const std::function<void(PVAbsoluteTime t0)>& set, PVTimeInterval delay) {
    constexpr double kSlowStep = 0.1;
    constexpr int kAttempts = 4;
    PVAbsoluteTime t0 = 0, t1 = 0;
    int attempt = 0;
    while (attempt < kAttempts) {
        if (attempt > 0)
            QJ_LEGACY_DEBUG("Timer set loop: %d %f %f %f %f", attempt, kSlowStep, delay, t0, t1);
        t0 = now();
        set(t0);
        t1 = now();
        ++attempt;
        // Descheduled or a clock step during the call: the date may already be wrong, so set it again.
        if (!(t1 - t0 > kSlowStep || t1 < t0))
            break;
    }
    return attempt;
}

void QJCommonSetTimerNowPlusDelay(const PVRunLoopTimerRef& timer, PVTimeInterval delay) {
    if (!timer)
        return;
    QJCommonSetTimerWithRetry(
        PVAbsoluteTimeGetCurrent, [&](PVAbsoluteTime t0) { timer->setNextFireDate(t0 + delay); }, delay);
}

// Moves the fire date out of reach instead of invalidating the timer, so the same timer can be
// armed again with QJCommonSetTimerNowPlusDelay.
void QJCommonDisarmTimer(const PVRunLoopTimerRef& timer) {
    if (timer)
        timer->setNextFireDate(kPVRunLoopTimerNever);
}

PVRunLoopTimerRef QJCommonCreateIntervalRunLoopTimer(PVTimeInterval interval,
                                                     PVFunction<void(PVRunLoopTimer&)> callout) {
    // Every attempt makes a new timer around the same callout.
    auto shared = std::make_shared<PVFunction<void(PVRunLoopTimer&)>>(std::move(callout));
    PVRunLoopTimerRef timer;
    QJCommonSetTimerWithRetry(
        PVAbsoluteTimeGetCurrent,
        [&](PVAbsoluteTime t0) {
            // A retry makes another timer, so the one from the slow attempt is invalidated first;
            // only the last one is left to fire.
            if (timer)
                timer->invalidate();
            // The first firing is one interval after creation, and later ones repeat at the same
            // interval.
            timer = PVRunLoopTimer::create(t0 + interval, interval, 0, [shared](PVRunLoopTimer& t) {
                // An empty callout gives a timer that fires without doing anything.
                if (*shared)
                    (*shared)(t);
            });
        },
        interval);
    return timer;
}

// ---- clocks ----

namespace {
// Seconds per tick, computed once. Common factors are cancelled as integers first, so that
// rounding is left to the final division. A timebase of 125/3 shares 125 with the 1000000000
// nanoseconds, which leaves 1 / (3 * 8000000), or 24 million ticks a second. A zero numerator or
// denominator counts as 1, which avoids a division by zero.
double machTickFactor() {
    static const double factor = [] {
        PVTimebaseInfo tb = PVMachTimebase();
        uint64_t numer = tb.numer ? tb.numer : 1, denom = tb.denom ? tb.denom : 1, nanos = 1000000000ull;
        uint64_t g = std::gcd(numer, denom);
        numer /= g;
        denom /= g;
        g = std::gcd(numer, nanos);
        return double(numer / g) / (double(denom) * double(nanos / g));
    }();
    return factor;
}

// Made once and kept for the life of the process. Dates are read and written through it, so month
// and day names stay English whatever locale the process has set.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}
} // namespace

// A double holds whole numbers exactly up to 2^53; a larger tick count loses its lowest bits
// before it is scaled.
double QJCommonMachTicksToSeconds(uint64_t ticks) {
    return double(ticks) * machTickFactor();
}
double QJCommonGetMachAbsoluteTimeSeconds() {
    return QJCommonMachTicksToSeconds(PVMachAbsoluteTime());
}
double QJCommonGetCurrentMachTime() {
    return QJCommonGetMachAbsoluteTimeSeconds();
}
double QJCommonGetMachContinuousTimeSeconds() {
    return QJCommonMachTicksToSeconds(PVMachContinuousTime());
}

// The added half puts the result in the middle of the counted second, so it is at most 0.5 off
// either way: a reading of 12900000000 gives 12.5.
double QJCommonGetKernelMonotonicClock() {
    // The kernel's clock counts whole seconds since boot, sleep included: the boot clock here.
    return double(PVMachContinuousTime() / 1000000000ull) + 0.5;
}

PVAbsoluteTime QJCommonTimespecToPVTime(long seconds, long nanoseconds) {
    return double(seconds) + double(nanoseconds) / 1e9 - kPVAbsoluteTimeIntervalSince1970;
}

// Turns the Date header of an HTTP reply into an absolute time for the moment the reply arrived.
// The out value is written only when the function returns true.
bool QJCommonGetTimeFromHttpHeaderAndRtt(const PVDictionaryRef& headers, double roundTripTime, double& out) {
    if (!headers)
        return false;
    PVStringRef date = headers->valueForKeyAs<PVString>("Date");
    // HTTP header names are case-insensitive, so when the usual spelling is missing, every key is
    // compared without case until one holds a string.
    for (auto it = headers->begin(); !date && it != headers->end(); ++it)
        if (strcasecmp(it->first.c_str(), "date") == 0)
            date = PVCast<PVString>(it->second);
    if (!date || date->str().empty())
        return false;
    struct tm tm {};
    const char* end = strptime_l(date->c_str(), "%a, %d %b %Y %T %Z", &tm, cLocale());
    if (!end)
        return false;
    // Blanks after the date are accepted; any other text left over rejects the header.
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end)
        return false;
    // -1 is both timegm's error value and a real time, one second before 1970. Clearing errno
    // first lets the check below tell the two apart.
    errno = 0;
    time_t unix = timegm(&tm);
    if (unix == time_t(-1) && errno)
        return false;
    const double t = double(unix) - kPVAbsoluteTimeIntervalSince1970;
    // The server stamped its reply about half a round trip before it arrived: a round trip of 0.4
    // s adds 0.2 s. A negative or NaN round trip adds nothing.
    const double half = roundTripTime >= 0 ? roundTripTime / 2 : 0;
    out = t + half;
    QJ_LEGACY_DEBUG(
        "http date string is converted to timestamp %.3f and adjusted to %.3f by %.3fs RTT (%.3fs diff "
        "from systime)",
        t, t + half, roundTripTime, PVAbsoluteTimeGetCurrent() - (t + half));
    return true;
}

// The formatter lives as long as the process, so callers may keep the pointer and must not free
// it.
const QJCommonDateFormatter* QJCommonLongDateFormatter() {
    static const QJCommonDateFormatter formatter{QJCommonDateFormatter::kLong};
    return &formatter;
}

const QJCommonDateFormatter* QJCommonShortDateFormatter() {
    static const QJCommonDateFormatter formatter{QJCommonDateFormatter::kShort};
    return &formatter;
}

namespace {
// The number in full: "never" (the largest double) has more than 300 digits.
std::string secondsText(PVAbsoluteTime time) {
    // The first call only measures the text and the second writes it. The extra byte holds the
    // terminator and is cut off again by the resize.
    const int n = snprintf(nullptr, 0, "%.3f", time);
    if (n <= 0)
        return {};
    std::string text(size_t(n) + 1, '\0');
    snprintf(text.data(), text.size(), "%.3f", time);
    text.resize(size_t(n));
    return text;
}
} // namespace

// Writes the time in the process's local time zone with English names. Without a formatter, for an
// infinite or NaN time, or when the calendar conversion fails, the text is the plain number of
// seconds. The time is floored before the conversion, so half a second before 1970 belongs to
// second -1 and not to second 0.
std::string QJCommonCreateTimeString(const QJCommonDateFormatter* formatter, PVAbsoluteTime time) {
    if (!formatter || !std::isfinite(time))
        return secondsText(time);
    // A time beyond any calendar (a timer's "never") is not cast to time_t, which cannot hold it.
    const time_t unix = PVSaturateToInteger<time_t>(std::floor(time + kPVAbsoluteTimeIntervalSince1970));
    struct tm tm {};
    if (!localtime_r(&unix, &tm))
        return secondsText(time);
    // en_US: "January 5, 2024 at 3:04:05 PM GMT" and "1/5/24, 3:04 PM".
    const char* format = formatter->style == QJCommonDateFormatter::kLong ? "%B %-d, %Y at %-I:%M:%S %p %Z"
                                                                          : "%-m/%-d/%y, %-I:%M %p";
    char buffer[128];
    // strftime_l returns 0 when the text does not fit, which gives an empty string.
    size_t n = strftime_l(buffer, sizeof buffer, format, &tm, cLocale());
    return std::string(buffer, n);
}

std::string QJCommonCreateLongDateString(PVAbsoluteTime time) {
    return QJCommonCreateTimeString(QJCommonLongDateFormatter(), time);
}

std::string QJCommonCreateShortDateString(PVAbsoluteTime time) {
    return QJCommonCreateTimeString(QJCommonShortDateFormatter(), time);
}

// ---- GPS time ----

namespace {
constexpr int kDefaultLeapSeconds = 18;
// Seconds from the start of GPS time, 6 January 1980, to the zero of absolute time: 7666 days of
// 86400 s.
constexpr double kGpsEpochBeforeAbsolute = 662342400;
constexpr double kSecondsPerWeek = 604800;

// Guards the store and puts the first load and every set in order. The store's callbacks run while
// it is held, and it is not recursive, so they must not call the leap second functions below.
std::mutex gLeapMutex;
QJCommonLeapSecondStore gLeapStore;
// Atomic, so that once the count is loaded, readers take it without the mutex.
std::atomic<int> gLeapSeconds{kDefaultLeapSeconds};
std::atomic<bool> gLeapLoaded{false};

// Accepts 1 to 37: 37 is exactly 19 above the default, while 0 fails the first test and 38 the
// second.
bool validLeapSeconds(int n) {
    return n > 0 && std::abs(n - kDefaultLeapSeconds) <= 19;
}
} // namespace

// Has to run before the first read or set of the count. After that the loaded flag is up, and a
// new store is used only for saving.
void QJCommonSetGpsUtcLeapSecondStore(QJCommonLeapSecondStore store) {
    std::lock_guard<std::mutex> lock(gLeapMutex);
    gLeapStore = std::move(store);
}

// The flag is tested once without the lock and again under it, so that threads arriving together
// load the count only once.
int QJCommonGetGpsUtcLeapSeconds() {
    if (!gLeapLoaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(gLeapMutex);
        if (!gLeapLoaded.load(std::memory_order_relaxed)) {
            int stored = 0;
            // A missing store, a failed load or a count out of range leaves the default in place.
            // The flag goes up in these cases too, so the load is not tried again.
            if (gLeapStore.load && gLeapStore.load(stored) && validLeapSeconds(stored))
                gLeapSeconds.store(stored);
            gLeapLoaded.store(true, std::memory_order_release);
        }
    }
    return gLeapSeconds.load();
}

// A count out of range is dropped without a log line and is not saved.
void QJCommonSetGpsUtcLeapSeconds(int count) {
    if (!validLeapSeconds(count))
        return;
    std::lock_guard<std::mutex> lock(gLeapMutex);
    gLeapSeconds.store(count);
    // The new count is current: a later first read must not replace it with the stored one.
    gLeapLoaded.store(true, std::memory_order_release);
    if (gLeapStore.save)
        gLeapStore.save(count);
}

// Removes the store and lowers the flag, so the next read loads from whichever store is installed
// by then.
void QJCommonResetGpsUtcLeapSecondsForTesting() {
    std::lock_guard<std::mutex> lock(gLeapMutex);
    gLeapStore = {};
    gLeapSeconds.store(kDefaultLeapSeconds);
    gLeapLoaded.store(false);
}

// GPS time runs on through leap seconds, so the count is added to get seconds since the GPS epoch;
// these are then split into weeks and a rest. Absolute time 0 with 18 leap seconds is 662342418 s:
// week 1095 starts at 662256000, which leaves 86418 s, or 86418000 ms.
void QJCommonPVTimeToGpsTime(PVAbsoluteTime time, int& week, int& millisecondOfWeek) {
    const double x = time + kGpsEpochBeforeAbsolute + QJCommonGetGpsUtcLeapSeconds();
    // A fix's or a peer's time may be any double: a week or millisecond past int is clamped, NaN is 0.
    week = PVSaturateToInteger<int>(x / kSecondsPerWeek);
    millisecondOfWeek = PVSaturateToInteger<int>((x - double(week) * kSecondsPerWeek) * 1000);
}

// The inverse of QJCommonPVTimeToGpsTime: week 1095 and 86418000 ms give 0 again. Both directions
// must use the same leap second count, or the result shifts by the difference.
PVAbsoluteTime QJCommonGpsTimeToPVTime(int week, int millisecondOfWeek) {
    return millisecondOfWeek / 1000.0 + week * kSecondsPerWeek - kGpsEpochBeforeAbsolute -
           QJCommonGetGpsUtcLeapSeconds();
}

PVAbsoluteTime QJCommonGpsMillisecondsToPVTime(uint64_t ms) {
    // The remainder is below 604800000, so it fits an int.
    return QJCommonGpsTimeToPVTime(int(ms / 604800000ull), int(ms % 604800000ull));
}

// Reads text in the form the compiler gives __DATE__ and __TIME__. Null, malformed text or
// trailing characters give 0.
PVAbsoluteTime QJCommonParseBuildTimeText(const char* text) {
    struct tm tm {};
    if (!text)
        return 0;
    const char* end = strptime_l(text, "%b %d %Y %H:%M:%S", &tm, cLocale());
    if (!end || *end)
        return 0;
    // The text does not say whether daylight saving time applied; -1 makes mktime work that out
    // for the date.
    tm.tm_isdst = -1;
    time_t unix = mktime(&tm);
    if (unix == time_t(-1))
        return 0;
    return double(unix) - kPVAbsoluteTimeIntervalSince1970;
}

PVAbsoluteTime QJCommonGetBuildTime() {
    static const PVAbsoluteTime buildTime = [] {
        PVAbsoluteTime t = QJCommonParseBuildTimeText(__DATE__ " " __TIME__);
        return t > 0 ? t : 0;
    }();
    return buildTime;
}

namespace {
// The build text names no time zone and is read in the local one, which can put the build time
// some hours off. Three days is more than any two zones differ.
constexpr double kBuildMargin = 259200; // 3 days
}

// A build time of 0, used when the text cannot be read, gives week 1094.
int QJCommonGetBuildGpsWeek() {
    return int((QJCommonGetBuildTime() - kBuildMargin + kGpsEpochBeforeAbsolute) / kSecondsPerWeek);
}

// True only for a time more than three days earlier than the build.
bool QJCommonIsGpsTimeBeforeBuild(int week, int millisecondOfWeek) {
    return QJCommonGpsTimeToPVTime(week, millisecondOfWeek) < QJCommonGetBuildTime() - kBuildMargin;
}

// The continuous clock is preferred because a change of the wall clock does not alter the age.
// When the private data is absent or its time is not positive, the wall clock is used, and the age
// is negative for a timestamp in the future.
double QJCommonGetLocationAge(const QJDaemonLocation& location, const QJDaemonLocationPrivate* privateInfo) {
    if (privateInfo && privateInfo->machContinuousTime > 0)
        return QJCommonGetMachContinuousTimeSeconds() - privateInfo->machContinuousTime;
    return PVAbsoluteTimeGetCurrent() - location.timestamp;
}

// ---- angles and coordinates ----

namespace {
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kSphereRadius = 6378137;
} // namespace

// The comparison is strict, so a tolerance of 0 fails even for equal values; NaN fails too.
bool QJCommonValuesWithinTolerance(double a, double b, double tolerance) {
    return std::fabs(a - b) < tolerance;
}

namespace {

// a - b in degrees of longitude, the short way round: 179.9 and -179.9 are 0.2 apart, not 359.8.
double longitudeDifference(double a, double b) {
    // One turn is enough for longitudes from -180 to 180, which differ by at most 360. Other input
    // may be left outside that range.
    double d = a - b;
    if (d > 180)
        d -= 360;
    else if (d < -180)
        d += 360;
    return d;
}

} // namespace

bool QJCommonCoordinatesWithinTolerance(double lat1, double lon1, double lat2, double lon2,
                                        double tolerance) {
    // The tolerance is in degrees on each axis, not a distance on the ground.
    return std::fabs(lat1 - lat2) < tolerance && std::fabs(longitudeDifference(lon1, lon2)) < tolerance;
}

bool QJCommonIsZeroCoordinate(double lat, double lon) {
    // 1e-7 degrees of latitude is about 1 cm.
    return std::fabs(lat) < 1e-7 && std::fabs(lon) < 1e-7;
}
double QJCommonDegreesToRadians(double degrees) {
    return degrees * kDegToRad;
}
double QJCommonRadiansToDegrees(double radians) {
    return radians * kRadToDeg;
}

double QJCommonNormalizeDegrees360(double degrees) {
    // fmod keeps the sign of its input: 725 gives 5, but -30 stays -30 and needs a turn added to
    // become 330.
    double y = std::fmod(degrees, 360);
    if (y < 0)
        y += 360;
    // A tiny negative angle rounds up to 360 itself when the turn is added: that is 0.
    return y >= 360 ? 0 : y;
}

// The result is above -180 and at most 180, so the two names of the half turn become one: -180
// gives 180, and 190 gives -170.
double QJCommonNormalizeDegrees180(double degrees) {
    double y = std::fmod(degrees, 360);
    if (y <= -180)
        return y + 360;
    if (y > 180)
        return y - 360;
    return y;
}

double QJCommonMeanHeading(double a, double b) {
    a = QJCommonNormalizeDegrees360(a);
    b = QJCommonNormalizeDegrees360(b);
    double m = (a + b) / 2;
    // When the headings lie on either side of north, the plain mean points the opposite way and is
    // turned by 180. For 350 and 20 the mean is 185, which becomes 5.
    if (std::fabs(a - b) > 180)
        m = m < 180 ? m + 180 : m - 180;
    return m;
}

// Expects headings from 0 to 360. If they are more than 180 apart, the short way passes north, and
// each heading's distance from north is added: 350 and 20 give 10 + 20 = 30.
double QJCommonHeadingDifference(double a, double b) {
    double d = std::fabs(a - b);
    if (d > 180)
        return (a < 180 ? a : 360 - a) + (b < 180 ? b : 360 - b);
    return d;
}

// Corrects by a single turn, so the sum must lie from -360 up to, but not including, 720.
double QJCommonAddDegrees(double a, double b) {
    double s = a + b;
    if (s >= 360)
        return s - 360;
    if (s < 0)
        return s + 360;
    return s;
}

// The course runs from point 1 to point 2, although point 2 comes first in the parameters. The
// added 270 degrees makes the angle count clockwise from north and keeps it positive before fmod:
// a point due east gives 180 + 270 = 450, hence 90.
double QJCommonCourseBetweenCoordinates(double lat2, double lon2, double lat1, double lon1) {
    return std::fmod(std::atan2(lat2 - lat1, longitudeDifference(lon1, lon2)) + 4.71238898038469,
                     6.283185307179586) *
           kRadToDeg;
}

bool QJCommonIsValidLatLon(double lat, double lon) {
    // A NaN fails these comparisons, so it is not valid.
    return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}
bool QJCommonIsValidAltitude(double altitude) {
    return altitude > -500 && altitude < 1000000;
}

// Follows a great circle on a sphere, with distance in metres like the radius and the bearing in
// degrees clockwise from north. The resulting longitude is not wrapped: going east from 179.9 can
// give more than 180. QJCommonGetBoundingBox relies on that when it subtracts the starting
// longitude.
void QJCommonDestinationPoint(double& lat2, double& lon2, double lat, double lon, double bearing,
                              double distance) {
    const double d = distance / kSphereRadius;
    const double phi = lat * kDegToRad, lambda = lon * kDegToRad, theta = bearing * kDegToRad;
    const double phi2 =
        std::asin(std::sin(phi) * std::cos(d) + std::cos(phi) * std::sin(d) * std::cos(theta));
    const double lambda2 = lambda + std::atan2(std::sin(theta) * std::sin(d) * std::cos(phi),
                                               std::cos(d) - std::sin(phi) * std::sin(phi2));
    lat2 = phi2 * kRadToDeg;
    lon2 = lambda2 * kRadToDeg;
}

void QJCommonGetBoundingBox(double* minLat, double* minLon, double* maxLat, double* maxLon, double lat,
                            double lon, double distance) {
    // With any output pointer null, none of the four values is written.
    if (!minLat || !minLon || !maxLat || !maxLon)
        return;
    // A circle that reaches a pole holds every longitude there, and the point due north of it lies
    // folded back over the pole: the box then runs from the circle's far side to the pole.
    const double reach = distance / kSphereRadius * kRadToDeg;
    // At latitude 89.5 a distance of 111 km reaches about 1 degree, past the pole, so the box runs
    // from about 88.5 to 90 over all longitudes.
    if (lat + reach >= 90 || lat - reach <= -90) {
        *minLat = std::max(lat - reach, -90.0);
        *maxLat = std::min(lat + reach, 90.0);
        *minLon = -180;
        *maxLon = 180;
        return;
    }
    double northLat, northLon, eastLat, eastLon;
    QJCommonDestinationPoint(northLat, northLon, lat, lon, 0, distance);
    QJCommonDestinationPoint(eastLat, eastLon, lat, lon, 90, distance);
    // Longitude needs its own half-width because its degrees shrink away from the equator: at
    // latitude 60, 1000 m is about 0.009 degrees north but 0.018 east. The edges are not wrapped,
    // so near the 180 meridian they can pass 180 or -180.
    const double dLat = std::fabs(northLat - lat), dLon = std::fabs(eastLon - lon);
    *minLat = lat - dLat;
    *maxLat = lat + dLat;
    *minLon = lon - dLon;
    *maxLon = lon + dLon;
}

void QJCommonOffsetLocation(double& outLat, double& outLon, double lat, double lon, double elapsed,
                            double speed, double course) {
    // The calculator caches per call; one per thread keeps concurrent callers apart.
    thread_local QJDistanceCalc calculator;
    calculator.offsetLocation(outLat, outLon, lat, lon, 0, elapsed, speed, course);
}

// The limits are strict, so a speed of exactly 15 falls to the next step and gives 4. A negative
// speed gives 180, the largest value returned.
double QJCommonCourseAccuracyForSpeed(double speed) {
    if (speed < 0)
        return 180;
    if (speed > 15)
        return 1;
    if (speed > 10)
        return 4;
    if (speed > 8)
        return 10;
    if (speed > 5)
        return 15;
    if (speed > 3)
        return 19.9;
    if (speed > 2.5)
        return 25;
    if (speed > 1)
        return 35;
    return 78; // also a speed that is not a number
}

// ---- locations ----

bool QJCommonCompareLocationEqualityClientWithTimeCheck(const QJClientLocation* a, const QJClientLocation* b,
                                                        bool checkTime) {
    // Two null locations are equal; a null and a real one are not.
    if (!a || !b)
        return !a && !b;
    // With checkTime it is the moment of expiry that counts: timestamp 100 with lifespan 10
    // matches 105 with lifespan 5. If both lifespans are -1, time is not compared at all. Without
    // checkTime only the timestamps must match.
    const bool sameTime =
        checkTime
            ? ((a->lifespan == -1 && b->lifespan == -1) ||
               std::fabs((a->timestamp + a->lifespan) - (b->timestamp + b->lifespan)) < 2.220446049250313e-16)
            : a->timestamp == b->timestamp;
    // The fields are compared exactly, so a NaN in one of the numbers makes a location unequal
    // even to itself.
    if (!(a->coordinate.latitude == b->coordinate.latitude &&
          a->coordinate.longitude == b->coordinate.longitude &&
          a->horizontalAccuracy == b->horizontalAccuracy && a->altitude == b->altitude &&
          a->verticalAccuracy == b->verticalAccuracy && a->speed == b->speed && a->course == b->course &&
          sameTime && a->type == b->type && a->floor == b->floor))
        return false;
    if (a->referenceFrame == b->referenceFrame)
        return true;
    // Coordinates are private in the unified log, and reach the legacy log only where coordinate detail
    // is allowed (non-customer builds).
    PVLOG_FAULT(
        QJCommonLogGenericHandle(),
        "QJCommonCompareLocationEqualityClient compared two coordinates that were identical other than their "
        "reference frames: (%{private}lf, %{private}lf, %d) (%{private}lf, %{private}lf, %d)",
        a->coordinate.latitude, a->coordinate.longitude, a->referenceFrame, b->coordinate.latitude,
        b->coordinate.longitude, b->referenceFrame);
    if (QJCommonLogIsCoordinateDetailAllowed() && QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 0))
        QJCommonLogWrite(
            "Generic", 1, 1, 0, __PRETTY_FUNCTION__,
            "QJCommonCompareLocationEqualityClient compared two coordinates that were identical other "
            "than their reference frames: (%lf, %lf, %d) (%lf, %lf, %d)\n",
            a->coordinate.latitude, a->coordinate.longitude, a->referenceFrame, b->coordinate.latitude,
            b->coordinate.longitude, b->referenceFrame);
    // Frame 0 matches any other frame; two different frames that are both nonzero make the
    // locations unequal. The fault above is logged in both cases.
    return a->referenceFrame == 0 || b->referenceFrame == 0;
}

// One snprintf in the C locale: a string stream's construction and imbue cost several times the
// formatting, and the text is built for log lines on every fix's way.
void QJDaemonLocationToString(std::string& out, const QJDaemonLocation& l) {
    // "QJTypeLocation, , type, %d, %s, latitude, %12.8f, longitude, %12.8f, altitude, %.2f, hAcc, %.2f,
    // vAcc, %.2f, course, %.2f, speed, %.2f, timstamp, %.2f, lifespan, %.2f, confidence, %d" in the C
    // locale, number by number: printf's own conversion of a double took most of the text's time.
    out.clear();
    out.reserve(224);
    // Holds the longest double in fixed notation: 309 digits, a sign, a point and 8 decimals come
    // to 319 characters.
    char number[352];
    auto fixed = [&](const char* label, double value, int precision, int width) {
        out += label;
        const int n = PVFormatFixed(number, sizeof number, value, precision, width);
        out.append(number, std::min(size_t(n), sizeof number - 1));
    };
    auto integer = [&](const char* label, long long value) {
        out += label;
        out += std::to_string(value);
    };
    integer("QJTypeLocation, , type, ", l.type);
    out += ", ";
    out += QJLocationTypeToString(l.type);
    fixed(", latitude, ", l.coordinate.latitude, 8, 12);
    fixed(", longitude, ", l.coordinate.longitude, 8, 12);
    fixed(", altitude, ", l.altitude, 2, 0);
    fixed(", hAcc, ", l.horizontalAccuracy, 2, 0);
    fixed(", vAcc, ", l.verticalAccuracy, 2, 0);
    fixed(", course, ", l.course, 2, 0);
    fixed(", speed, ", l.speed, 2, 0);
    fixed(", timstamp, ", l.timestamp, 2, 0);
    fixed(", lifespan, ", l.lifespan, 2, 0);
    integer(", confidence, ", l.confidence);
}

// ---- preferences, platform, bundles ----

namespace {
std::atomic<bool> gLocationServicesForced{false};
} // namespace

// Accepts a boolean or a whole number; a missing key, a floating-point number or another kind
// returns false with found false. Callers that treat a missing setting differently from one that
// is off need found.
bool QJCommonCopyPreferenceBool(const char* key, const char* domain, bool* found) {
    if (found)
        *found = false;
    if (!key || !domain)
        return false;
    PVTypeRef value = PVPreferences::copyValue(key, domain, PVAccounts::kMobile);
    if (auto b = PVCast<PVBoolean>(value)) {
        if (found)
            *found = true;
        return b->value();
    }
    if (auto n = PVCast<PVNumber>(value); n && !n->isFloatType()) {
        if (found)
            *found = true;
        int64_t v = 0;
        uint64_t u = 0;
        // A number too large for a signed 64-bit integer is read as unsigned instead, so it still
        // counts as true.
        return n->getSInt64(v) ? v != 0 : (n->getUInt64(u), u != 0);
    }
    return false;
}

bool QJCommonIsLocationServicesAvailable() {
    bool found = false;
    bool available = QJCommonCopyPreferenceBool("LocationServicesAvailable", "com.veltrix.carrier", &found);
    // A missing key means available; only a stored false or 0 turns this off.
    return !found || available;
}

void QJCommonSetLocationServicesForced(bool forced) {
    gLocationServicesForced.store(forced);
}

// Returns 2 when location services are unavailable, 1 when on and 0 when off. Availability is
// tested first, so the forced flag cannot override it. A missing enabled key counts as off.
int QJCommonGetLocationServicesEnabled() {
    if (!QJCommonIsLocationServicesAvailable())
        return 2;
    if (gLocationServicesForced.load())
        return 1;
    bool found = false;
    bool enabled = QJCommonCopyPreferenceBool("LocationServicesEnabledIn8.0", "com.veltrix.vantaged", &found);
    return found && enabled ? 1 : 0;
}

bool QJCommonIsGpsNetworkTestMode() {
    bool found = false;
    bool enabled = QJCommonCopyPreferenceBool("GpsNetworkCtrl", "com.veltrix.vantaged", &found);
    QJ_LEGACY_DEBUG("GPS_NETWORK: enabled %d found %d", int(enabled), int(found));
    return enabled;
}

PVTypeRef QJCommonCopyBundleInfoValue(const char* bundlePath, const char* key) {
    if (!bundlePath || !key)
        return nullptr;
    PVBundleRef bundle = PVBundle::create(bundlePath);
    return bundle ? bundle->valueForInfoDictionaryKey(key) : nullptr;
}

// Both the bundle directory and the Info.plist inside it must pass the path check before the
// bundle is opened; otherwise the result is null.
PVTypeRef QJCommonCopyTrustedBundleInfoValue(const std::string& bundlePath, const char* key) {
    if (bundlePath.empty() || !PVAppRegistry::isTrustedPath(bundlePath) ||
        !PVAppRegistry::isTrustedPath(bundlePath + "/Info.plist"))
        return nullptr;
    return QJCommonCopyBundleInfoValue(bundlePath.c_str(), key);
}

bool QJCommonIsSystemServiceBundle(const char* path) {
    // The null test must come first, because building a std::string from a null pointer is
    // undefined. The wrappers below do the same.
    return path && QJBundleKeyValueCache::instance().isSystemService(path);
}
bool QJCommonIsHarvestableSystemServiceBundle(const char* path) {
    return path && QJBundleKeyValueCache::instance().isHarvestableSystemService(path);
}
bool QJCommonIsDeviceFinderBundle(const char* path) {
    return path && QJBundleKeyValueCache::instance().isSeekora(path);
}
bool QJCommonIsRoutineBundle(const char* path) {
    return path && QJBundleKeyValueCache::instance().isHabitra(path);
}
bool QJCommonIsEmergencyServiceBundle(const char* path) {
    return path && QJBundleKeyValueCache::instance().isEmergencyService(path);
}

// Logged, and posted as a platform notice (no button, nothing to answer) that the prompt agent shows; a
// notice without a header is only logged.
void QJCommonDisplayUserNotice(const char* header, const char* message) {
    PVLOG_DEFAULT(QJCommonLogGenericHandle(), "user notice: %{public}s: %{public}s", header ? header : "",
                  message ? message : "");
    PVAlerts::postNotice(header ? header : "", message ? message : "");
}

// ---- small utilities ----

std::string QJCommonBytesToHexString(const void* bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    // Null, an empty range or a length above this limit gives an empty string.
    if (!bytes || length == 0 || length > 2147483646)
        return {};
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        const auto b = static_cast<const uint8_t*>(bytes)[i];
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// The output is cleared first and filled only after all the text has been checked, so a failure
// leaves it empty. A last odd digit must be valid but yields no byte: "abc" gives the single byte
// ab, while "abg" fails.
bool QJCommonHexStringToBytes(std::string_view hex, std::vector<uint8_t>& out) {
    out.clear();
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = PVHexDigitValue(hex[i]), low = PVHexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(uint8_t(high << 4 | low));
    }
    if (hex.size() % 2 == 1 && PVHexDigitValue(hex.back()) < 0)
        return false;
    out = std::move(bytes);
    return true;
}

// Adds up the bits four at a time from the table: 0xF1 is 1 for the low digit plus 4 for the high
// one, 5 in all.
int QJCommonCountBits(uint32_t value) {
    static const int kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    int n = 0;
    for (; value; value >>= 4)
        n += kBits[value & 15];
    return n;
}

// The exponent is kept between 0 and the maximum, and a random share of up to the same amount
// again is added, so that retries spread out. With base 2, attempt 5 and maximum 3, the result
// lies between 8 and 16.
double QJCommonGetExponentialBackoff(int attempt, double base, int maximumExponent) {
    const int e = std::max(0, std::min(attempt, maximumExponent));
    const double x = std::pow(base, e);
    const double r = double(rand()) / 2147483647.0;
    return x + x * r;
}

namespace {
// One loaded ELF object. The uuid stays all zero if the object carries no build identifier.
struct BinaryImage {
    uintptr_t address = 0;
    uint64_t textSize = 0;
    uint8_t uuid[16] = {};
    std::string path;
};

// Called by dl_iterate_phdr for each loaded object; a nonzero return would end the walk, so every
// path returns 0. An object without a load segment is left out.
int collectImage(struct dl_phdr_info* info, size_t, void* context) {
    auto& images = *static_cast<std::vector<BinaryImage>*>(context);
    BinaryImage image;
    bool haveAddress = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            // ELF lists load segments by ascending address, so the first one gives the start of
            // the image.
            if (!haveAddress) {
                image.address = info->dlpi_addr + ph.p_vaddr;
                haveAddress = true;
            }
            if (ph.p_flags & PF_X) // the text segments
                image.textSize += ph.p_memsz;
        } else if (ph.p_type == PT_NOTE) {
            // The GNU build identifier stands for the image's identifier.
            const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
            const uint8_t* end = p + ph.p_memsz;
            // Each note is a header, a name and a descriptor, the last two padded to a multiple of
            // 4 bytes: a 5-byte name takes 8. The walk stops at a note whose descriptor would pass
            // the end of the segment.
            while (p + sizeof(ElfW(Nhdr)) <= end) {
                const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
                const uint8_t* name = p + sizeof(ElfW(Nhdr));
                const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
                if (desc + note->n_descsz > end)
                    break;
                // The name size of 4 includes the terminator of "GNU". Only the first 16 bytes of
                // the identifier are kept; a shorter one leaves zeros behind it.
                if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp(name, "GNU", 4) == 0)
                    memcpy(image.uuid, desc, std::min<size_t>(16, note->n_descsz));
                p = desc + ((note->n_descsz + 3) & ~3u);
            }
        }
    }
    if (!haveAddress)
        return 0;
    image.path = info->dlpi_name ? info->dlpi_name : "";
    // The loader reports the main program with an empty name, so its path is read from /proc.
    // readlink adds no terminator, so the string is built from the returned length.
    if (image.path.empty()) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        image.path = n > 0 ? std::string(self, size_t(n)) : "";
    }
    images.push_back(std::move(image));
    return 0;
}
} // namespace

void QJCommonWriteBinaryImages(FILE* file) {
    if (!file)
        return;
    fputs("Binary Images:\n", file);
    std::vector<BinaryImage> images;
    dl_iterate_phdr(collectImage, &images);
    // Sorting by address puts the lowest image first, and that one gets the plus sign.
    std::sort(images.begin(), images.end(),
              [](const BinaryImage& a, const BinaryImage& b) { return a.address < b.address; });
    bool first = true;
    for (const auto& image : images) {
        // A path without a slash is used whole as the name.
        const auto slash = image.path.rfind('/');
        const std::string name = slash == std::string::npos ? image.path : image.path.substr(slash + 1);
        // Processor subtypes name the ARM architectures only; this platform's images are "unknown".
        fprintf(file, "%16p - %lld %c%s %s <", reinterpret_cast<void*>(image.address),
                static_cast<long long>(image.textSize) - 1, first ? '+' : ' ', name.c_str(), "unknown");
        for (uint8_t b : image.uuid)
            fprintf(file, "%02X", b);
        fprintf(file, "> %s\n", image.path.c_str());
        first = false;
    }
}

// The interval starts at construction. Start and end reach the callback as raw ticks, which
// QJCommonMachTicksToSeconds can convert once subtracted.
QJElapsedTimeLogger::QJElapsedTimeLogger(Callback callback)
    : fStart(PVMachAbsoluteTime()), fCallback(std::move(callback)) {}

QJElapsedTimeLogger::~QJElapsedTimeLogger() {
    // The end is read before the callback runs, so the callback's own time is not counted. The
    // callback must not throw: an exception leaving a destructor ends the process.
    const uint64_t end = PVMachAbsoluteTime();
    if (fCallback)
        fCallback(fStart, end);
}
