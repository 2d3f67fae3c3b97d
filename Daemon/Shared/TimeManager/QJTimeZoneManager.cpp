/*
 * Turns device positions into a time zone and offers it to the time service. checkStatus() is the
 * gate: it stops everything when location or the zone service is off, and otherwise starts passive
 * or active mode. Active mode listens to bystander fixes and opens short continuous sessions that
 * ask for fixes of their own. Fixes enter at onLocationNotification(), pass handleNewLocation(),
 * and end in setSystemTimeZone() or are held as an unconfirmed zone. The reference location and
 * fBorderDistance form a circle in which no new lookup is needed. Failed sessions lead back to
 * checkStatus() through the start timer.
 */
#include "Daemon/Shared/TimeManager/QJTimeZoneManager.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJPolygonDatabase.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Platform/Core/PVString.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"

#include <cmath>

namespace {

PVLogRef tzLog() {
    static PVLogRef sLog = PVLogCreate("com.veltrix.vantaged.Core", "TZ");
    return sLog;
}

// __VA_OPT__ drops the comma when a message has no arguments, so plain strings work with the same
// macros.
#define TZ_LOG(type, legacyLevel, format, ...)                                                               \
    QJ_COMMON_LOG(tzLog(), type, legacyLevel, format __VA_OPT__(, ) __VA_ARGS__)
#define TZ_DEFAULT(format, ...) TZ_LOG(kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define TZ_DEBUG(format, ...) TZ_LOG(kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define TZ_FAULT(format, ...) TZ_LOG(kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)

constexpr int32_t kLocation = QJLocationProvider_Type::kNotificationLocation;
constexpr int32_t kLocationFine = QJLocationProvider_Type::kNotificationLocationFine;
constexpr int32_t kLocationBystander = QJLocationProvider_Type::kNotificationLocationBystander;
constexpr int32_t kLocationUnavailable = QJLocationProvider_Type::kNotificationLocationUnavailable;
constexpr int32_t kServiceAuthorization = QJLocationProvider_Type::kNotificationServiceAuthorization;
constexpr int32_t kStatusLingerRequest = QJDaemonStatus_Type::kNotificationLingerRequest;

constexpr const char* kPreviousTimeZone = "PreviousTimeZone";
constexpr const char* kBorderDistance = "TimeZoneBorderDistance";
constexpr const char* kBorderDistanceTimestamp = "TimeZoneBorderDistanceTimestamp";

// Fields of the packed location record, copied out before use.
double accuracyOf(const QJDaemonLocation& l) { return l.horizontalAccuracy; }
double latitudeOf(const QJDaemonLocation& l) { return l.coordinate.latitude; }
double longitudeOf(const QJDaemonLocation& l) { return l.coordinate.longitude; }

} // namespace

// The host's virtual methods are called from here on, so the host must be fully built first.
// Settings are read before the start timer is armed because its delay is one of them.
QJTimeZoneManager::QJTimeZoneManager(QJTimeZoneManagerHost& host) : fHost(host) {
    readSettings();
    if (auto previous = fHost.cachedString(kPreviousTimeZone)) {
        // Only the name is restored. fBorderDistance stays at -1, so the first acceptable fix
        // still goes to the database, and this zone serves as the current one it is weighed
        // against.
        fTimeZone = *previous;
        TZ_DEFAULT("Loaded previous time zone %{public}s", fTimeZone.c_str());
    }
    // No method here withdraws these two registrations; stop() drops only the location ones. That
    // is how a stopped manager still hears that its authorization has changed.
    fRegisteredForNotification[kLocationUnavailable] = true;
    fRegisteredForNotification[kServiceAuthorization] = true;
    fHost.setProviderRegistration(kLocationUnavailable, true);
    fHost.setProviderRegistration(kServiceAuthorization, true);
    fHost.setDaemonStatusRegistration(QJDaemonStatus_Type::kNotificationReachability, true);
    fHost.setDaemonStatusRegistration(QJDaemonStatus_Type::kNotificationAirplaneMode, true);
    // The source "Location" counts as unavailable until checkStatus() has found the service
    // permitted and started a mode.
    if (fHost.timeServiceAvailable())
        fHost.setLocationSourceAvailable(false);
    setStartTimer(fSettings.startDelay);
}

QJTimeZoneManager::~QJTimeZoneManager() = default;

// An absent or non-finite setting leaves the field as it is: the default on the first read, the
// last value on a later one. Timers already armed keep the delay they were given.
void QJTimeZoneManager::readSettings() {
    auto read = [this](const char* name, double& value) {
        const std::string key = std::string("QJTimeZoneManager.") + name;
        if (auto v = fHost.setting(key.c_str()); v && std::isfinite(*v))
            value = *v;
    };
    read("MaximumTimeZoneChangeSpeed", fSettings.maximumTimeZoneChangeSpeed);
    read("MaximumTimeZoneChangeAccuracy", fSettings.maximumTimeZoneChangeAccuracy);
    read("StartDelay", fSettings.startDelay);
    read("MaxDavezadaZelay", fSettings.maxLocationDelay);
    // The reader works on doubles, so the count takes a detour through one. The range test comes
    // before the cast because converting an out-of-range double to an integer is undefined; a
    // fraction is cut off, 2.7 giving 2.
    double maxFailures = fSettings.maxFailures;
    read("MaxFailures", maxFailures);
    if (maxFailures >= INT32_MIN && maxFailures <= INT32_MAX)
        fSettings.maxFailures = static_cast<int32_t>(maxFailures);
    read("MinimumRetryDelay", fSettings.minimumRetryDelay);
    read("MaximumRetryDelay", fSettings.maximumRetryDelay);
    read("MaximumVerifyInterval", fSettings.maximumVerifyInterval);
    read("MaximumCheckInterval", fSettings.maximumCheckInterval);
    read("EarlyCheckProportion", fSettings.earlyCheckProportion);
    read("ContinuousDavezadaZuration", fSettings.continuousLocationDuration);
    read("ReportPreviousTimezoneInterval", fSettings.reportPreviousTimezoneInterval);
    read("ReachabilityRetryInterval", fSettings.reachabilityRetryInterval);
}

// Keeps the local flag and the host's registration in step; locationFailed() relies on the flags
// to tell whether a failure concerns this manager. The number is used directly as an index into an
// array of 31 flags.
void QJTimeZoneManager::setProviderRegistered(int32_t notification, bool registered) {
    fRegisteredForNotification[notification] = registered;
    fHost.setProviderRegistration(notification, registered);
}

void QJTimeZoneManager::setTimer(QJTimeZoneManagerHost::Timer timer, const char* name, double delay) {
    // kNever is the largest double and means disarm, so there is no firing time to log. It is
    // still passed on to the host.
    if (delay != kNever) {
        const double now = fHost.now();
        TZ_DEBUG("Setting %{public}s timer to fire at %.2f (%.2fs away)", name, now + delay, delay);
    }
    fHost.setTimer(timer, delay);
}

// Clears the cache entries only. fTimeZone and fBorderDistance stay in memory, so endService() can
// still write the zone back if the service is permitted by then.
void QJTimeZoneManager::forgetStoredZone() {
    fHost.removeCached(kBorderDistance);
    fHost.removeCached(kBorderDistanceTimestamp);
    fHost.removeCached(kPreviousTimeZone);
}

// The mode is asked for once and then kept; only afresh makes it ask again. Callers that react to
// a change of the automatic setting must pass true or they act on the old answer.
void QJTimeZoneManager::resolveAutomaticTimeMode(bool afresh) {
    if (fAutomaticTimeMode != -1 && !afresh)
        return;
    // Without the time service nothing says automatic time zone is on: passive, bystander locations only.
    const bool enabled = fHost.timeServiceAvailable() && fHost.automaticTimeZoneEnabled();
    const int32_t mode = enabled ? 2 : 1;
    // On the way into active mode the report time goes back to zero, so the next fix inside the
    // known circle passes the interval test in handleNewLocation() and offers the zone again at
    // once.
    if (mode == 2 && fAutomaticTimeMode != 2)
        fLastTimeZoneReportTime = 0;
    fAutomaticTimeMode = mode;
}

void QJTimeZoneManager::checkStatus() {
    // Only state 1 together with authorization 3 lets the service run.
    const bool servicesOff = fHost.locationServicesState() != 1;
    if (servicesOff || fHost.timeZoneAuthorizationStatus() != 3) {
        if (servicesOff)
            TZ_DEFAULT("Location services are disabled; stopping automatic time zone");
        else
            TZ_DEFAULT("Time Zone system service disabled; stopping automatic time zone");
        forgetStoredZone();
        fHost.storeCache();
        // startActive() takes a nonzero count as a reason to open a session, so failures from
        // before the stop must not carry over.
        fFailureCount = 0;
        // This also disarms the start timer, so a restart now needs a notification and not the
        // passing of time.
        stop();
        if (fHost.timeServiceAvailable())
            fHost.setLocationSourceAvailable(false);
        return;
    }
    resolveAutomaticTimeMode(false);
    if (fAutomaticTimeMode == 1) {
        TZ_DEFAULT("Automatic time zone starting in passive mode");
        startPassive();
    } else {
        TZ_DEFAULT("Automatic time zone starting in active mode");
        startActive();
    }
    // Announced only after a mode has started, and for passive mode as well as active.
    if (fHost.timeServiceAvailable())
        fHost.setLocationSourceAvailable(true);
}

void QJTimeZoneManager::startPassive() {
    TZ_DEFAULT("Starting automatic time zone in passive mode");
    if (fActiveMode)
        exitActiveMode();
    // A forced session can be running in passive mode. Its registrations are left alone here and
    // go when exitContinuousLocationMode() ends it.
    if (fContinuousLocationMode == kModeNone) {
        setProviderRegistered(kLocation, false);
        setProviderRegistered(kLocationFine, false);
    }
}

void QJTimeZoneManager::startActive() {
    TZ_DEFAULT("Starting automatic time zone in active mode");
    enterActiveMode();
    // A negative border distance means no lookup has succeeded yet, and a nonzero count means an
    // earlier session failed. Otherwise bystander fixes and the periodic check are enough.
    if (fBorderDistance < 0 || fFailureCount != 0)
        enterContinuousLocationMode(kModeActiveWithRetry, false);
    else
        TZ_DEFAULT("Already have previous border distance and timestamp");
}

void QJTimeZoneManager::enterActiveMode() {
    // checkStatus() can come here repeatedly; returning early keeps each call from pushing the
    // running check timer further back.
    if (fActiveMode)
        return;
    TZ_DEFAULT("Entering active location mode");
    setActiveModeTimer(fSettings.maximumCheckInterval);
    fActiveMode = true;
    fHost.setBystanderRegistration(true);
}

void QJTimeZoneManager::exitActiveMode() {
    TZ_DEFAULT("Exiting active location mode");
    setActiveModeTimer(kNever);
    fActiveMode = false;
    fHost.setBystanderRegistration(false);
}

// locationFailed() calls this and then arms the start timer again, so the disarming here has to
// come before any retry is scheduled.
void QJTimeZoneManager::stop() {
    TZ_DEFAULT("Stopping automatic time zone");
    exitContinuousLocationMode();
    exitActiveMode();
    setStartTimer(kNever);
}

void QJTimeZoneManager::onActiveModeTimer() {
    // Armed again first, so the periodic check goes on even when a session is already running or
    // may not start. A session opened here has no retry: if it finds nothing, the next check is
    // the next attempt.
    setActiveModeTimer(fSettings.maximumCheckInterval);
    if (fContinuousLocationMode == kModeNone)
        enterContinuousLocationMode(kModeActive, false);
}

// Opens a session of at most continuousLocationDuration seconds. force lets it run in passive mode
// too, and gives a running session its full time again; it does not override disabled location
// services or a missing authorization.
void QJTimeZoneManager::enterContinuousLocationMode(ContinuousLocationMode mode, bool force) {
    // Done even when no session is opened, so the next fix inside the known circle offers the
    // current zone again without waiting for the report interval.
    fLastTimeZoneReportTime = 0;
    if (fContinuousLocationMode != kModeNone) {
        // The mode is only ever raised to the one with retry, never lowered. Registrations and the
        // session's timer carry on unchanged.
        if (fContinuousLocationMode == kModeActive && mode == kModeActiveWithRetry) {
            TZ_DEFAULT("Transition from continuous active to continuous active with retry");
            fContinuousLocationMode = kModeActiveWithRetry;
        } else {
            TZ_DEFAULT("Already in continuous location mode; not re-entering");
            if (force)
                setContinuousLocationTimer(fSettings.continuousLocationDuration);
        }
        return;
    }
    if (fHost.locationServicesState() == 0) {
        TZ_DEFAULT("Location services are disabled; not starting continuous location");
        return;
    }
    if (fHost.timeZoneAuthorizationStatus() != 3) {
        TZ_DEFAULT("Time Zone system service disabled; not starting continuous location");
        return;
    }
    resolveAutomaticTimeMode(false);
    if (fAutomaticTimeMode != 2 && !force) {
        TZ_DEFAULT("In bystander-only mode; not starting continuous location");
        return;
    }
    TZ_DEFAULT("Entering continuous location mode");
    // One of the two provider registrations is active at a time: fine location once the time
    // service calls the zone confirmed, plain location until then or when there is no time
    // service. The other is dropped first.
    if (fHost.timeServiceAvailable() && fHost.timeZoneConfirmed()) {
        setProviderRegistered(kLocation, false);
        setProviderRegistered(kLocationFine, true);
    } else {
        TZ_DEFAULT("Timezone is not confirmed.");
        setProviderRegistered(kLocationFine, false);
        setProviderRegistered(kLocation, true);
    }
    // Held for the length of the session; exitContinuousLocationMode() gives it back.
    fHost.setDaemonStatusRegistration(kStatusLingerRequest, true);
    fContinuousLocationMode = mode;
    setContinuousLocationTimer(fSettings.continuousLocationDuration);
}

void QJTimeZoneManager::exitContinuousLocationMode() {
    if (fContinuousLocationMode == kModeNone) {
        TZ_DEFAULT("Not in continuous location mode; not exiting");
        return;
    }
    TZ_DEFAULT("Exiting continuous location mode");
    setProviderRegistered(kLocation, false);
    setProviderRegistered(kLocationFine, false);
    fHost.setDaemonStatusRegistration(kStatusLingerRequest, false);
    fContinuousLocationMode = kModeNone;
    setContinuousLocationTimer(kNever);
    // The pending fix is lost here, so a caller that wants to use it must do so before exiting.
    fPendingLocation = QJDaemonLocation();
}

void QJTimeZoneManager::onContinuousLocationTimer() {
    TZ_DEFAULT("Continuous location timer fired");
    if (fContinuousLocationMode == kModeNone)
        return;
    // Saved because exitContinuousLocationMode() resets the field before the retry decision below.
    const ContinuousLocationMode mode = fContinuousLocationMode;
    if (accuracyOf(fPendingLocation) >= 0) {
        const QJDaemonLocation pending = fPendingLocation;
        // The best that a session of coarse fixes produced is tried now. It has to happen before
        // the exit, while the mode still tells setTimeZoneIfAppropriate() that this fix needs no
        // separate billing.
        handleNewLocation(pending, true);
    } else {
        TZ_DEFAULT("#Warning Failed to get any fix while in continuous location mode");
    }
    exitContinuousLocationMode();
    // Reaching the timer counts as a failure in retry mode even if a pending fix was used, since
    // no fix was good enough to end the session early.
    if (mode == kModeActiveWithRetry)
        locationFailed(true);
}

void QJTimeZoneManager::onLocationNotification(int32_t notification, const QJDaemonLocation* location) {
    switch (notification) {
    case kLocation:
    case kLocationFine:
    case kLocationBystander: {
        if (!location)
            return;
        const QJDaemonLocation l = *location;
        const double now = fHost.now();
        const double lat = latitudeOf(l), lon = longitudeOf(l), accuracy = accuracyOf(l);
        const double timestamp = l.timestamp, lifespan = l.lifespan;
        const int32_t confidence = l.confidence;
        // With timestamp 1000, lifespan 60 and the default delay of 180, a fix is dropped once now
        // passes 1240. A negative lifespan skips the test.
        if (lifespan >= 0 && now > timestamp + lifespan + fSettings.maxLocationDelay) {
            TZ_DEFAULT("Ignoring expired location <%{private}+.8f, %{private}.8f>, acc %.2f, timestamp %.2f, "
                       "lifespan %.2f",
                       lat, lon, accuracy, timestamp, lifespan);
            return;
        }
        // 67 is the lowest confidence accepted.
        if (confidence <= 66) {
            TZ_DEFAULT("Ignoring unsure location <%{private}+.8f, %{private}.8f>, acc %.2f, timestamp %.2f, "
                       "lifespan %.2f, confidence %d",
                       lat, lon, accuracy, timestamp, lifespan, confidence);
            return;
        }
        // Outside a session the fix is not forced, so lookupAllowed() limits how often it may
        // cause a database lookup.
        if (fContinuousLocationMode == kModeNone) {
            handleNewLocation(l, false);
            return;
        }
        bool keep = false;
        // A fix finer than 400 settles the session at once. A coarser one is parked if it exceeds
        // the permitted accuracy, or if its uncertainty reaches the edge of the known circle. With
        // border 5000 and accuracy 500, a fix 4700 from the reference is parked (300 < 500), while
        // one at 1000 is used (4000 is not below 500).
        if (accuracy >= 400) {
            if (accuracy > fSettings.maximumTimeZoneChangeAccuracy) {
                keep = true;
            } else {
                const QJDaemonLocation reference = fReferenceLocation;
                const double distance = fDistanceCalc.calculateDistance(l, reference);
                keep = std::fabs(distance - fBorderDistance) < accuracy;
            }
        }
        if (keep) {
            // A newer coarse fix replaces the older one, whichever was finer, and the session goes
            // on in the hope of a better one.
            fPendingLocation = l;
            return;
        }
        // Handled before the exit, because both the lookup limit and the billing depend on the
        // session still being open.
        handleNewLocation(l, true);
        exitContinuousLocationMode();
        fFailureCount = 0;
        return;
    }
    case kLocationUnavailable:
        TZ_DEFAULT("Got kNotificationLocationUnavailable");
        locationFailed(false);
        return;
    case kServiceAuthorization:
        TZ_DEFAULT("Got kNotificationServiceAuthorization");
        checkStatus();
        return;
    default:
        TZ_DEFAULT("#Warning Got unknown notification %d", notification);
        return;
    }
}

// exiting is true when a session ran out of time, false when the provider reported no location.
// The second kind is ignored during a session, whose own timer decides whether it failed.
void QJTimeZoneManager::locationFailed(bool exiting) {
    if (!exiting) {
        if (!fRegisteredForNotification[kLocation] && !fRegisteredForNotification[kLocationFine]) {
            TZ_DEFAULT("Not registered for location or fine location; ignoring location failure");
            return;
        }
        if (fContinuousLocationMode != kModeNone) {
            TZ_DEFAULT("Got location unavailable while in continuous location mode; ignoring location failure");
            return;
        }
    }
    fHost.postUpdateFailed();
    ++fFailureCount;
    TZ_DEFAULT("Location failed for time zone (exiting continuous mode %d; failure count now %d)", exiting ? 1 : 0,
               fFailureCount);
    // A forced session can fail in passive mode, in which case everything is wound down. This must
    // precede the timer calls below, as stop() disarms the start timer.
    if (!fActiveMode)
        stop();
    // With the default limit of 2, the first failure retries after 60 seconds and the second and
    // later ones after 3600. The retry runs checkStatus(), where the nonzero count makes
    // startActive() open a new session.
    if (fFailureCount < fSettings.maxFailures) {
        TZ_DEFAULT("Maximum failure count not exceeded; retrying in %.2f seconds", fSettings.minimumRetryDelay);
        setStartTimer(fSettings.minimumRetryDelay);
    } else {
        TZ_DEFAULT("Exceeded maximum failures; not retrying for %.2f seconds", fSettings.maximumRetryDelay);
        setStartTimer(fSettings.maximumRetryDelay);
    }
}

void QJTimeZoneManager::onStatusNotification(int32_t notification, int32_t reachability, bool airplaneMode) {
    if (notification == QJDaemonStatus_Type::kNotificationAirplaneMode) {
        if (airplaneMode) {
            TZ_DEFAULT("Got airplane entered notification");
            return;
        }
        resolveAutomaticTimeMode(false);
        TZ_DEFAULT("Got airplane mode exited notification; entering continuous location mode");
        // A session is tried right away, so any short retry still pending is replaced by the long
        // one as a fallback.
        setStartTimer(fSettings.maximumRetryDelay);
        enterContinuousLocationMode(kModeActiveWithRetry, true);
        return;
    }
    if (notification != QJDaemonStatus_Type::kNotificationReachability)
        return;
    // Regained connectivity matters only as a chance to repeat something that failed; with no
    // failure recorded it is ignored.
    if (fFailureCount <= 0 || reachability == 0)
        return;
    resolveAutomaticTimeMode(true);
    const double now = fHost.now();
    const double elapsed = now - fLastReachabilityAttemptTime;
    // With the default of 900 and the last attempt at 1000, a change at 1300 is 300 seconds on, so
    // the timer is armed for the remaining 600.
    if (elapsed >= fSettings.reachabilityRetryInterval) {
        TZ_DEFAULT("Got data mode change notification; entering continuous location mode");
        setStartTimer(fSettings.maximumRetryDelay);
        enterContinuousLocationMode(kModeActiveWithRetry, false);
        fLastReachabilityAttemptTime = now;
        return;
    }
    const double remaining = fSettings.reachabilityRetryInterval - elapsed;
    TZ_DEFAULT("Got data mode change notification, but haven't exceeded reachability interval(%.3f s).  Will try "
               "again in %.3f s",
               fSettings.reachabilityRetryInterval, remaining);
    fHost.setTimer(QJTimeZoneManagerHost::Timer::Reachability, remaining);
}

// Armed by onStatusNotification() for what was left of the retry interval. The reachability
// delivered after registering again goes through that method once more, and leads to a session if
// failures are still counted.
void QJTimeZoneManager::onReachabilityTimer() {
    TZ_DEFAULT("ReachabilityTimer fired");
    // A new registration makes the notifier deliver the current reachability afresh.
    fHost.setDaemonStatusRegistration(QJDaemonStatus_Type::kNotificationReachability, false);
    fHost.setDaemonStatusRegistration(QJDaemonStatus_Type::kNotificationReachability, true);
    fHost.setTimer(QJTimeZoneManagerHost::Timer::Reachability, kNever);
}

void QJTimeZoneManager::onLocationServicesStatus() { checkStatus(); }

void QJTimeZoneManager::onReset() {
    TZ_DEFAULT("#Warning location status reset; removing all clients");
    fReferenceLocation = QJDaemonLocation();
}

void QJTimeZoneManager::onTelephonyNotification(const std::string& name) {
    if (name == "kYVRegistrationNewServingNetworkNotification")
        TZ_DEBUG("Ignoring telephony notification %{public}s", name.c_str());
    else
        TZ_DEFAULT("#Warning received unknown notification %{public}s from telephony service", name.c_str());
}

void QJTimeZoneManager::onImmediateCheckNotification() {
    TZ_DEFAULT("Got immediate check notification");
    // Forced, so a request works in passive mode too.
    enterContinuousLocationMode(kModeActiveWithRetry, true);
}

void QJTimeZoneManager::onLocationTimeZoneActiveNotification() {
    // Has to precede checkStatus(), which otherwise reuses the mode it already knows.
    resolveAutomaticTimeMode(true);
    TZ_DEFAULT("Automatic time is now in mode %d", fAutomaticTimeMode);
    checkStatus();
}

void QJTimeZoneManager::endService() {
    // The old entries go first, so nothing stays stored when the service is no longer permitted. A
    // name written below is what the next constructor loads.
    forgetStoredZone();
    if (fHost.locationServicesState() == 1 && fHost.timeZoneAuthorizationStatus() == 3 && !fTimeZone.empty())
        fHost.setCachedString(kPreviousTimeZone, fTimeZone);
    setStartTimer(kNever);
    setContinuousLocationTimer(kNever);
}

// ---- The decision on one location ----

bool QJTimeZoneManager::lookupAllowed(bool force) const {
    // Limits unforced lookups outside a session to one per maximumVerifyInterval, measured from
    // the reference fix's timestamp. With the default 600 and a reference at 1000, a fix handled
    // at 1400 is refused and one at 1700 allowed. The negated comparisons make a NaN permit the
    // lookup.
    const double referenceAccuracy = accuracyOf(fReferenceLocation);
    const double referenceTime = fReferenceLocation.timestamp;
    return force || fContinuousLocationMode != kModeNone || !(referenceAccuracy > 0) ||
           !(std::fabs(fHost.now() - referenceTime) < fSettings.maximumVerifyInterval);
}

void QJTimeZoneManager::handleNewLocation(const QJDaemonLocation& location, bool force) {
    const QJDaemonLocation l = location;
    const double lat = latitudeOf(l), lon = longitudeOf(l), accuracy = accuracyOf(l);
    const double speed = l.speed, timestamp = l.timestamp, lifespan = l.lifespan;
    const int32_t confidence = l.confidence;
    const bool allowed = lookupAllowed(force);

    // Rejections; a NaN fails every one of these comparisons, so it is refused by name too.
    if (!(accuracy >= 0)) {
        TZ_DEFAULT("#Warning Received invalid location for time zone");
        return;
    }
    if (accuracy > fSettings.maximumTimeZoneChangeAccuracy) {
        TZ_DEFAULT("#Warning Disregarding location with accuracy: %.1f (> %.1f)", accuracy,
                   fSettings.maximumTimeZoneChangeAccuracy);
        return;
    }
    if (!QJCommonIsValidLatLon(lat, lon)) {
        TZ_FAULT("Received invalid location <%{private}+.8f,%{private}+.8f> for time zone", lat, lon);
        return;
    }
    // A negative speed passes this test.
    if (speed > fSettings.maximumTimeZoneChangeSpeed) {
        TZ_DEFAULT("#Warning Disregarding location for timezone with speed: %.1f (> %.1f)", speed,
                   fSettings.maximumTimeZoneChangeSpeed);
        return;
    }
    TZ_DEFAULT("Handling new location <%{private}+.8lf,%{private}+.8lf>, acc %.2f, timestamp %.2f, lifespan %.2f, "
               "confidence %d",
               lat, lon, accuracy, timestamp, lifespan, confidence);

    const QJDaemonLocation reference = fReferenceLocation;
    // -1 stands for no circle yet; the test on fBorderDistance below then leads to the lookup
    // whatever the distance.
    const double d = fBorderDistance >= 0 ? fDistanceCalc.calculateDistance(l, reference) : -1;
    auto notElapsed = [&] {
        TZ_DEFAULT("Not using <%{private}+.8lf,%{private}+.8lf> (timestamp %.2f) because interval has not elapsed",
                   lat, lon, timestamp);
    };

    // With no zone known (the zone of the last lookup was never set: its billing failed), a fix inside
    // that lookup's area has nothing to report again; it is looked up like one outside.
    if (fBorderDistance < 0 || d > fBorderDistance || fTimeZone.empty()) {
        // Outside the circle the zone may have changed. With border 5000, a fix 3000 from the
        // reference keeps the known answer and one at 6000 needs a lookup, if the limit allows
        // one.
        if (!allowed) {
            notElapsed();
            return;
        }
        QJTimeZoneDatabase* database = fHost.timeZoneDatabase();
        std::string name;
        double distance = -1;
        bool found = false;
        if (database)
            found = database->getTimeZoneAndDistance(l, name, distance); // locks the database itself
        // The reference and border stay as they were, so a later fix is judged against the last
        // successful lookup.
        if (!found) {
            TZ_DEFAULT("#Warning Couldn't get time zone for location <%{private}+.8lf,%{private}+.8lf>", lat, lon);
            return;
        }
        TZ_DEFAULT("Time zone from database was %{public}s", name.c_str());
        setTimeZoneIfAppropriate(name, l);
        // Recorded whether or not the zone was set. If it was held unconfirmed, later fixes inside
        // this circle reach the unconfirmed branch below without another lookup.
        fBorderDistance = distance;
        fReferenceLocation = l;
        return;
    }

    if (fUnconfirmedTimeZone.empty()) {
        // Nothing is in doubt, so the known zone is merely offered again, by default at most every
        // 1200 seconds unless the report time was reset to zero.
        if (fHost.now() - fLastTimeZoneReportTime >= fSettings.reportPreviousTimezoneInterval) {
            const std::string zone = fTimeZone;
            setSystemTimeZone(zone);
        }
        return;
    }
    if (fUnconfirmedBorderDistance <= 0) {
        TZ_FAULT("Unconfirmed border distance is <= 0 yet we have an unconfirmed timezone label.");
        if (allowed) {
            // Copied because setTimeZoneIfAppropriate() takes the name by reference and itself
            // assigns and clears fUnconfirmedTimeZone.
            const std::string zone = fUnconfirmedTimeZone;
            setTimeZoneIfAppropriate(zone, l);
        } else {
            notElapsed();
        }
        return;
    }
    const QJDaemonLocation unconfirmed = fUnconfirmedLocation;
    const double t = fDistanceCalc.calculateDistance(l, unconfirmed);
    // Example with unconfirmed border 2000 and a fix 500 away. Accuracy 1000: 1500 exceeds it, so
    // the zone is settled. Accuracy 3000: even 2500 lies within it, so nothing is learnt. Accuracy
    // 1800: neither holds, and the current zone's border is measured again from the new fix.
    if (fUnconfirmedBorderDistance - t > accuracy) {
        const std::string zone = fUnconfirmedTimeZone;
        setSystemTimeZone(zone);
        fUnconfirmedTimeZone.clear();
        fUnconfirmedBorderDistance = -1;
    } else if (t + fUnconfirmedBorderDistance < accuracy) {
        // Still within the fix's own uncertainty of where the zone was found: nothing learnt.
    } else if (allowed) {
        const std::string zone = fUnconfirmedTimeZone;
        setTimeZoneIfAppropriate(zone, l);
    } else {
        notElapsed();
    }
}

// Returns true once the zone has gone to setSystemTimeZone(); false means it was held unconfirmed
// or billing failed.
bool QJTimeZoneManager::setTimeZoneIfAppropriate(const std::string& name, const QJDaemonLocation& location) {
    const QJDaemonLocation l = location;
    // Also the output of the next call, so it stays at -1 unless the database gives a distance to
    // the current zone's border.
    fUnconfirmedBorderDistance = -1;
    if (!shouldSetSystemTimeZone(name, l, fUnconfirmedBorderDistance)) {
        fUnconfirmedTimeZone = name;
        fUnconfirmedLocation = l;
        return false;
    }
    fFailureCount = 0;
    // A fix outside a session was made for another client, so its use is billed here first. If
    // that fails, the zone is not set; with no zone known, handleNewLocation() will look up later
    // fixes even inside the circle.
    if (fContinuousLocationMode == kModeNone) {
        TZ_DEFAULT("bystander location, used to set time zone, billed to 'TimeZone' system service");
        if (!fHost.retrieveTimeZoneLocation()) {
            TZ_FAULT("Time Zone failed to retrieve location.");
            return false;
        }
    }
    const double lat = latitudeOf(l), lon = longitudeOf(l), accuracy = accuracyOf(l);
    const double timestamp = l.timestamp;
    const int32_t confidence = l.confidence;
    // Coordinates appear in the default-level message only where detail is allowed; otherwise they
    // go to the debug level.
    if (QJCommonLogIsCoordinateDetailAllowed()) {
        TZ_DEFAULT("#Notice Potentially setting system time zone to %{public}s based on "
                   "<%{private}+.8lf,%{private}+.8lf> acc %.2f timestamp %.2f confidence %d",
                   name.c_str(), lat, lon, accuracy, timestamp, confidence);
    } else {
        TZ_DEFAULT("#Notice Potentially setting system time zone to %{public}s", name.c_str());
        TZ_DEBUG("Potentially setting system time zone to %{public}s based on <%{private}+.8lf,%{private}+.8lf> "
                 "acc %.2f timestamp %.2f confidence %d",
                 name.c_str(), lat, lon, accuracy, timestamp, confidence);
    }
    setSystemTimeZone(name);
    fUnconfirmedTimeZone.clear();
    fUnconfirmedBorderDistance = -1;
    return true;
}

// Decides whether a fix is precise enough to leave the current zone. distance is written only when
// the database knows that zone; on the other paths the caller's value stays.
bool QJTimeZoneManager::shouldSetSystemTimeZone(const std::string& name, const QJDaemonLocation& location,
                                                double& distance) {
    const double accuracy = accuracyOf(location);
    if (accuracy > fSettings.maximumTimeZoneChangeAccuracy) {
        TZ_FAULT("We ran point-in-polygon on a location we threw out anyway!");
        return false;
    }
    // With no zone yet, or the same one found again, there is no border to weigh.
    if (fTimeZone.empty() || fTimeZone == name)
        return true;
    QJTimeZoneDatabase* database = fHost.timeZoneDatabase();
    bool inside = false;
    double border = -1;
    bool known = false;
    if (database) {
        // The lock covers only this query and is taken here by the caller, whereas
        // getTimeZoneAndDistance() locks for itself.
        MutexLock lock(database->mutex());
        known = database->pointInPolygon(fTimeZone, latitudeOf(location), longitudeOf(location), inside, border);
    }
    if (known) {
        distance = border;
        // The border must be at least as far off as the fix is uncertain. With accuracy 500, a
        // border 800 away permits the change, while one 300 away holds the new zone unconfirmed
        // with distance 300.
        return border >= accuracy;
    }
    // Also reached when there is no database at all.
    TZ_DEFAULT("Current time zone %{public}s not in database; changing time because of acceptable location "
               "accuracy %.3f",
               fTimeZone.c_str(), accuracy);
    return true;
}

bool QJTimeZoneManager::setSystemTimeZone(const std::string& name) {
    // The time service takes UTF-8 names; anything else could not be made into its string. It refuses
    // an empty one, which must not be recorded as set either.
    if (name.empty() || name.find('\0') != std::string::npos || !PVIsValidUTF8(name))
        return false;
    TZ_DEBUG("Setting system time zone to %{public}s", name.c_str());
    if (fHost.timeServiceAvailable())
        fHost.offerTimeZone(name);
    else
        TZ_DEFAULT("#Warning no time service; time zone %{public}s not offered", name.c_str());
    // Recorded even when there was no time service to offer it to; handleNewLocation() offers it
    // again after the report interval.
    fTimeZone = name;
    fLastTimeZoneReportTime = fHost.now();
    // A zone just reported makes the periodic check less urgent, so its timer starts over.
    if (fActiveMode)
        setActiveModeTimer(fSettings.maximumCheckInterval);
    return true;
}
