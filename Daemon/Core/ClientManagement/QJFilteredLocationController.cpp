/*
 * Stands between the streaming-aware location source and the location clients, and switches the
 * source off while their filters can spare it. checkMinimumDistanceFilter reduces the
 * registrations to one distance and one time, which set the location timer; the timer registers
 * upstream, an arriving fix may switch upstream off and set the timer again, and
 * shouldNotifyClient filters the fix per client. These paths share the timer, the upstream flags
 * and the per-client maps under mutex(). Timer, upstream and manager callbacks work on a raw
 * pointer to the controller. The adapter at the end owns the controller and names its silo.
 */
#include "Daemon/Core/ClientManagement/QJFilteredLocationController.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProvider.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVWakeTimer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace QJLocationProvider_Type;

namespace {

// A date on the boot clock (seconds): where the wall clock stood at the date, read through the current
// difference of the two clocks. Dates of one wall-clock step compare as the moments they name.
double steadyDate(double date) {
    // With the wall clock at 1000 and the boot clock at 400 the difference is 600, so date 990
    // gives 390. After the wall clock is set forward to 1100 the same moment is dated 1090 and the
    // difference is 700: 390 again.
    return date - (PVAbsoluteTimeGetCurrent() - double(PVMachContinuousTime()) / 1e9);
}
PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}
PVLogRef qjxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeneralQJX");
    return log;
}
constexpr double kNever = std::numeric_limits<double>::max();
constexpr double kStaleAge = 1;
constexpr const char* kKeepAliveMessage = "QJFilteredLocationController::onLocationNotification";
// The order is the priority: onLocationTimer registers the first kind here that has clients.
const Notification kLocationKinds[] = {kNotificationLocation, kNotificationLocationFine,
                                       kNotificationLocationCoarse};
bool isLocationKind012(int n) {
    return n == kNotificationLocation || n == kNotificationLocationFine || n == kNotificationLocationCoarse;
}
const char* kindWord(int n) {
    return n == kNotificationLocation ? "regular" : n == kNotificationLocationFine ? "fine" : "coarse";
}
void onUpstream(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<QJFilteredLocationController*>(context)->onLocationNotification(n, data);
}
void onManager(int, const QJClientManager_Type::Notification& n,
               const QJClientManager_Type::NotificationData& data, void* context) {
    static_cast<QJFilteredLocationController*>(context)->onManagerNotification(n, data);
}
} // namespace

QJFilteredLocationController::QJFilteredLocationController(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJLocationProvider("filtered", std::move(universe)) {
    const auto& u = this->universe();
    fLastConfidentLocation = std::make_unique<QJLastConfidentLocation>(u, this);
    // The timer must exist before the upstream client does, since onLocationNotification sets it
    // without a null check.
    fLocationTimer = u->silo()->newTimer();
    fLocationTimer->setHandler([this] { onLocationTimer(); });
    fUpstream = QJStreamingAwareLocationProvider_Type::Client::create(&onUpstream, this, u);
    if (u->vendor()->isServiceEnabled("QJClientManager")) {
        fManagerClient =
            QJClientManager_Type::Client::create("QJFilteredLocationController", &onManager, this, u);
        fManagerClient->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
        fManagerClient->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    }
}

QJFilteredLocationController::~QJFilteredLocationController() {
    if (fWake)
        fWake->invalidate();
    if (fLocationTimer)
        fLocationTimer->invalidate();
}

// The timer is dropped before the base shuts down. Code that can still run afterwards has to allow
// for a null fLocationTimer, as unregisterForNotificationInternal does, or leave on isShutdown()
// first, as onLocationNotification does.
void QJFilteredLocationController::shutdown() {
    if (fLocationTimer)
        fLocationTimer->invalidate();
    fLocationTimer.reset();
    QJLocationProvider::shutdown();
}

bool QJFilteredLocationController::registeredUpstream(Notification n) const {
    auto it = fUpstreamRegistered.find(n);
    return it != fUpstreamRegistered.end() && it->second;
}

double QJFilteredLocationController::locationTimerFireTime() const {
    return fLocationTimer ? fLocationTimer->nextFireTime() : kNever;
}

bool QJFilteredLocationController::hasLocationClients() {
    return numberOfClientsForNotifications(
               {kNotificationLocation, kNotificationLocationCoarse, kNotificationLocationFine}) > 0;
}

// Without options a client gets -1 in the three limits: no distance filter and no check interval.
// Such a client makes the common distance negative, which keeps location on without pauses.
bool QJFilteredLocationController::registerForNotification(int client, Notification n) {
    RegInfo info = defaultRegInfo();
    info.desiredAccuracy = info.distanceFilter = info.checkInterval = -1;
    return registerForNotification(client, n, info);
}

bool QJFilteredLocationController::registerForNotification(int client, Notification n, const RegInfo& info) {
    MutexLock lock(mutex());
    PVLOG_DEFAULT(
        coreLog(),
        "CLIENT: %d, registerForNotification, distanceFilter, %.1lf, checkInterval, %.1lf, sleepProof, %d, "
        "operatingMode, %d",
        client, info.distanceFilter, info.checkInterval, info.sleepProof, info.operatingMode);
    const char* name = QJLocationProvider_Type::notificationName(n);
    PVLOG_DEFAULT(coreLog(), "CLIENT: register for notification, %d, %s", static_cast<int>(n),
                  name ? name : "");
    if (!Notifier::registerForNotification(client, n, info))
        return false;
    if (isLocationKind012(n)) {
        logRequiredNotificationLevel(true);
        checkMinimumDistanceFilter();
    }
    return true;
}

bool QJFilteredLocationController::unregisterForNotification(int client, Notification n) {
    MutexLock lock(mutex());
    // Read before the base call, which removes the registration this asks about.
    const bool wasRegistered = !isShutdown() && clientRegistered(client, n);
    const char* name = QJLocationProvider_Type::notificationName(n);
    PVLOG_DEFAULT(coreLog(), "CLIENT: unregister for notification, %d, %s, wasRegistered, %d",
                  static_cast<int>(n), name ? name : "", wasRegistered);
    if (!Notifier::unregisterForNotification(client, n))
        return false;
    if (isLocationKind012(n) && wasRegistered) {
        logRequiredNotificationLevel(false);
        checkMinimumDistanceFilter();
    }
    bool any = false;
    for (Notification kind : kLocationKinds)
        any = any || clientRegistered(client, kind);
    // The three kinds share one reference per client. A client on regular and coarse that drops
    // coarse keeps its reference; it goes with the last of the kinds, so a later registration
    // starts without an old fix to be measured against.
    if (!any) {
        fReferenceFixes.erase(client);
        fReferenceSteadyDates.erase(client);
        fDeliveredFixes.erase(client);
    }
    return true;
}

bool QJFilteredLocationController::registerForNotificationInternal(Notification n) {
    // Location kinds are not registered upstream here; onLocationTimer does that, once
    // checkMinimumDistanceFilter has worked out when.
    if (!isLocationKind012(n))
        fUpstream->registerForNotification(n);
    return true;
}

bool QJFilteredLocationController::unregisterForNotificationInternal(Notification n) {
    QJLocationProvider::unregisterForNotificationInternal(n);
    PVLOG_DEFAULT(coreLog(), "CLIENT: Clearing cached notification for %d", static_cast<int>(n));
    clearLastNotificationData(n);
    fUpstream->unregisterForNotification(n);
    if (isLocationKind012(n)) {
        // Read before the flag is cleared: it tells whether upstream was serving this very kind.
        const bool wasServing = registeredUpstream(n);
        fUpstreamRegistered[n] = false;
        // With the last location client gone the timer is parked and the cache emptied, so a
        // client that comes later is not handed a fix from before the gap.
        if (!hasLocationClients()) {
            if (fLocationTimer)
                fLocationTimer->setNextFireTime(kNever);
            clearCachedLocations();
        } else if (wasServing && fLocationTimer) {
            // Only the best kind with clients is registered upstream, and it was this one: the next kind
            // takes its place now. The minimum distance may be unchanged, so nothing else would set the
            // timer, and its clients would hear no fix again.
            fLocationTimer->setNextFireTime(PVAbsoluteTimeGetCurrent());
        }
    }
    return true;
}

bool QJFilteredLocationController::getLastNotificationData(Notification n, NotificationData& out) {
    if (n == kNotificationLocationSpectator || n == kNotificationLocationBystander ||
        n == kNotificationLocationLeech)
        return false;
    // Regular and fine prefer the last confident location; coarse falls through to the copy the
    // base retains, so a coarse request does not see the confident fix here.
    if (n == kNotificationLocation || n == kNotificationLocationFine) {
        QJDaemonLocation confident;
        if (fLastConfidentLocation->getLastConfidentLocation(confident)) {
            out = NotificationData{};
            out.location = confident;
            return true;
        }
    }
    return QJLocationProvider::getLastNotificationData(n, out);
}

void QJFilteredLocationController::logRequiredNotificationLevel(bool registering) {
    PV_ASSERT(mutex().__assertOwned() && "(this->fMutex).__assertOwned()");
    const int b = numberOfClientsForNotifications({kNotificationLocation});
    const int f = numberOfClientsForNotifications({kNotificationLocationFine});
    const int c = numberOfClientsForNotifications({kNotificationLocationCoarse});
    const char* level = b >= 1 ? "Best" : f >= 1 ? "Fine" : c >= 1 ? "Coarse" : "None";
    PVLOG_DEFAULT(
        qjxLog(),
        "@QjxClient, accuracy, %{public}d, %{public}d, %{public}d, level, %{public}s, reg?, %{public}d", b, f,
        c, level, registering);
}

// Tells when upstream has to be on again. With fMinimumDistanceTime 30 and now 105, a fix stamped
// 100 gives 130, and one stamped 200 is taken as 105 and gives 135. Without a usable fix or filter
// the answer is now, and without location clients it is kNever.
double QJFilteredLocationController::nextRequestTime(const QJDaemonLocation& location) {
    if (!hasLocationClients())
        return kNever;
    const double now = PVAbsoluteTimeGetCurrent();
    if (fDistanceFilter < 0 || !(location.horizontalAccuracy >= 0))
        return now;
    // A fix stamped ahead of our clock (a paired phone's clock) is taken as of now: otherwise positioning
    // would stay off for as long as the clocks differ.
    const double stamp = location.timestamp; // by value: the record is packed
    return std::min(stamp, now) + fMinimumDistanceTime;
}

void QJFilteredLocationController::unregisterUpstreamLocations() {
    for (Notification kind : kLocationKinds) {
        fUpstream->unregisterForNotification(kind);
        // The flag follows upstream: cleared here, it makes onLocationTimer register afresh rather
        // than update a registration that is gone.
        fUpstreamRegistered[kind] = false;
    }
}

// Folds the location registrations into two figures. fDistanceFilter is the smallest effective
// distance, from which the pause between fixes follows; fWakeInterval is the shortest interval
// among the sleep-proof clients. Needs the mutex held and the registrations already changed, so
// callers run it after the base has added or removed a client.
void QJFilteredLocationController::checkMinimumDistanceFilter() {
    PV_ASSERT(mutex().__assertOwned() && "(this->fMutex).__assertOwned()");
    if (!hasLocationClients()) {
        // The -1 makes the next registration count as a change, whatever its distance, so the
        // timer is set again.
        fDistanceFilter = -1;
        fMinimumDistanceTime = -1;
        // Nobody can need a wake any more.
        if (fWakeInterval != -1 || fWakeDate) {
            PVLOG_DEFAULT(coreLog(), "wake interval changed to %.3f from %.3f", -1.0, fWakeInterval);
            fWakeInterval = -1;
            rescheduleWake();
        }
        return;
    }
    double candidateWake = -1;
    double candidate = std::numeric_limits<double>::infinity();
    const std::pair<Notification, const char*> kinds[] = {
        {kNotificationLocation, "kNotificationLocation"},
        {kNotificationLocationCoarse, "kNotificationLocationCoarse"},
        {kNotificationLocationFine, "kNotificationLocationFine"}};
    for (const auto& [kind, name] : kinds) {
        auto* registrations = registrationsFor(kind);
        if (!registrations)
            continue;
        for (const auto& [client, info] : *registrations) {
            PVLOG_DEFAULT(coreLog(),
                          "CLIENT: notification, %s, clients, %lu, distanceFilter, %.1lf, sleepProof, %d",
                          name, static_cast<unsigned long>(registrations->size()), info.distanceFilter,
                          info.sleepProof);
            if (info.sleepProof) {
                if (info.checkInterval <= 0) {
                    PVLOG_DEFAULT(
                        coreLog(),
                        "#Warning Ignoring request for sleep-proof location updates with no check interval");
                } else {
                    // No sooner than the device could cover the distance at kMaximumSpeed: an
                    // interval of 60 s with a distance that takes 90 s at that speed wakes after
                    // 90 s. Across clients the shortest wake wins.
                    double wake = info.checkInterval;
                    if (info.distanceFilter > 0)
                        wake = std::max(wake, info.distanceFilter / kMaximumSpeed);
                    candidateWake = candidateWake < 0 ? wake : std::min(candidateWake, wake);
                }
            }
            // The interval is turned into a distance so both limits compare in one unit. Dividing
            // by kMaximumSpeed below turns it back: if an interval of 60 s decides,
            // fMinimumDistanceTime is 60.
            double effective = info.distanceFilter;
            if (info.checkInterval > 0)
                effective = std::max(effective, info.checkInterval * kMaximumSpeed);
            candidate = std::min(candidate, effective);
        }
    }
    PVLOG_DEFAULT(coreLog(), "CLIENT: distanceFilter, %.1lf, fDistanceFilter, %.1lf", candidate,
                  fDistanceFilter);
    const double now = PVAbsoluteTimeGetCurrent();
    // Only a positive distance can count as unchanged. With 0 or -1 the other branch runs at each
    // call and sets the timer to about now, so a new client's kind or operating mode reaches
    // upstream without delay.
    if (candidate > 0 && candidate == fDistanceFilter) {
        const double next = locationTimerFireTime();
        PVLOG_DEFAULT(coreLog(),
                      "minimum distance unchanged from %.3f, still requesting location at %.3f (%.3fs away)",
                      fDistanceFilter, next, next - now);
    } else {
        PVLOG_DEFAULT(coreLog(), "minimum distance changed to %.3f from %.3f", candidate, fDistanceFilter);
        // Both are set before nextRequestTime, which computes from them.
        fDistanceFilter = candidate;
        fMinimumDistanceTime = candidate / kMaximumSpeed;
        QJDaemonLocation current;
        if (getLocation(current)) {
            const double t = nextRequestTime(current);
            if (t > now + kThrottleThreshold) {
                PVLOG_DEFAULT(coreLog(), "turning off location requests and re-scheduling for %.3fs later",
                              t - now);
                unregisterUpstreamLocations();
            } else {
                PVLOG_DEFAULT(coreLog(), "scheduling location requests for %.3fs later", t - now);
            }
            fLocationTimer->setNextFireTime(t);
        } else {
            PVLOG_DEFAULT(coreLog(), "no location currently available, starting it immediately");
            fLocationTimer->setNextFireTime(now);
        }
    }
    // An equal interval leaves the pending wake alone. Rescheduling would push its date back with
    // each registration, and frequent registrations could hold it off for good.
    if (candidateWake == fWakeInterval) {
        if (fWakeInterval > 0 && fWakeDate)
            PVLOG_DEFAULT(coreLog(), "wake interval unchanged from %.3f, still waking at %.3f (%.3fs away)",
                          fWakeInterval, *fWakeDate, *fWakeDate - now);
        return;
    }
    PVLOG_DEFAULT(coreLog(), "wake interval changed to %.3f from %.3f", candidateWake, fWakeInterval);
    fWakeInterval = candidateWake;
    rescheduleWake();
}

// fWake and fWakeDate change together: both are empty unless fWakeInterval is positive.
// onLocationNotification compares the date with now to see whether a wake is overdue.
void QJFilteredLocationController::rescheduleWake() {
    if (fWake) {
        fWake->invalidate();
        fWake.reset();
    }
    fWakeDate.reset();
    if (fWakeInterval > 0) {
        // The wake only brings the device out of sleep; the location timer does the work.
        fWake = PVWakeTimer::create(fWakeInterval, "QJFilteredLocationControllerWake", [](const auto&) {});
        fWake->schedule();
        fWakeDate = PVAbsoluteTimeGetCurrent() + fWakeInterval;
    }
}

// Brings upstream in line with the clients: kinds without clients are dropped, and the first kind
// in priority order that has some is registered. With fine and coarse clients but no regular one,
// regular is unregistered, fine registered and coarse passed over. The next fire time is not set
// here; a later fix or registration does that.
void QJFilteredLocationController::onLocationTimer() {
    QJCallbackProfilerSetName("QJFilteredLocationController::onLocationTimer");
    MutexLock lock(mutex());
    bool found = false;
    for (Notification kind : kLocationKinds) {
        if (numberOfClientsForNotifications({kind}) == 0) {
            fUpstream->unregisterForNotification(kind);
            fUpstreamRegistered[kind] = false;
            continue;
        }
        if (found)
            continue;
        found = true;
        RegInfo info = defaultRegInfo();
        // Upstream is asked for unfiltered fixes, as the clients' own limits are applied in
        // shouldNotifyClient.
        info.desiredAccuracy = info.distanceFilter = info.checkInterval = -1;
        info.operatingMode = minimumRegistrationValue(kind);
        info.relaysToClients = true;
        PVLOG_DEFAULT(coreLog(), "Now registered for %s location notifications, operating mode %d",
                      kindWord(kind), info.operatingMode);
        if (fUpstreamRegistered[kind])
            fUpstream->updateRegistrationInfo(kind, info);
        else
            fUpstream->registerWithInfo(kind, info);
        fUpstreamRegistered[kind] = true;
    }
    if (!found)
        PVLOG_DEFAULT(coreLog(), "no more location clients - not re-registering");
}

// Runs on the silo for what upstream sends. A location first decides whether upstream can pause,
// then goes to the clients, then to the last confident location; the pause does not hold back the
// fix that caused it.
void QJFilteredLocationController::onLocationNotification(Notification n, const NotificationData& data) {
    universe()->silo()->assertInside();
    MutexLock lock(mutex());
    // Upstream keeps delivering until its client goes with us; after shutdown the timer is gone and
    // nobody may be told.
    if (isShutdown())
        return;
    const Notification kind = isLocationKind012(n) ? kNotificationLocation : n;
    if (isLocationKind012(n) && !hasLocationClients()) {
        // Sent before upstream heard that our last location client left. Nobody is left to tell, and
        // retained it would undo the clearing at that departure: a client registering hours later would
        // be handed it re-stamped to its present.
        PVLOG_DEFAULT(coreLog(), "no location clients, not publishing a location that was on its way");
        fLastConfidentLocation->onNewLocations(kind, data);
        return;
    }
    if (isLocationKind012(n) && fDistanceFilter >= 0 && fMinimumDistanceTime >= kThrottleThreshold) {
        const double now = PVAbsoluteTimeGetCurrent();
        // Counted from the fix's own stamp: an old fix gives an early time, so upstream stays on
        // until a fresher one comes. A fix without valid accuracy gives now, with the same effect.
        const double t = nextRequestTime(data.location);
        if (t < now + kThrottleThreshold) {
            // Upstream would come back within the threshold anyway: it stays on, and the fix still goes
            // to the clients' own filters.
            PVLOG_DEFAULT(coreLog(), "leaving location as it would turn on in %.3fs anyway", t - now);
        } else {
            PVLOG_DEFAULT(coreLog(), "turning off location requests and re-scheduling for %.3fs later",
                          t - now);
            unregisterUpstreamLocations();
            fLocationTimer->setNextFireTime(t);
            // A wake already due means the device woke late: it is kept awake until the next one is set.
            const uint64_t client = reinterpret_cast<uintptr_t>(this);
            std::shared_ptr<QJDaemonStatusProtocol> status;
            bool keptAlive = false;
            if (fWakeDate && *fWakeDate < now) {
                status = universe()->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
                // Remembered, so the release below happens only if the keep-alive was granted, and
                // after the new wake is set.
                keptAlive = status && status->syncgetRegisterPowerKeepAliveClientDbgMessage(
                                          true, client, kKeepAliveMessage);
            }
            rescheduleWake();
            if (keptAlive)
                status->syncgetRegisterPowerKeepAliveClientDbgMessage(false, client, kKeepAliveMessage);
        }
    }
    notifyClientsWithData(kind, data, true);
    fLastConfidentLocation->onNewLocations(kind, data);
}

// The fix delivered last, handed on again: the same figures, re-stamped to another moment of the same
// instant (each retained copy is re-stamped when it is handed on: two kinds' copies, or the last
// confident location, differ by microseconds) or kept as it was. A new fix with the same figures comes
// a second or more later (Wi-Fi scans, GNSS epochs).
bool QJFilteredLocationController::isSameFixAgain(const QJDaemonLocation& fix, const QJDaemonLocation& delivered) {
    if (!(delivered.horizontalAccuracy > 0))
        return false;
    QJDaemonLocation moved = fix;
    moved.timestamp = delivered.timestamp;
    moved.lifespan = delivered.lifespan;
    if (!QJCommonCompareLocationEqualityClientWithTimeCheck(&moved, &delivered, false))
        return false;
    // Either the stamps lie under a second apart, or both copies expire at the same instant. A fix
    // stamped 100 with lifespan 20 ends at 120; re-stamped to 105 with lifespan 15 it still does
    // and is the same one, while 105 with lifespan 20 ends at 125 and is new.
    const bool lifespans = fix.lifespan >= 0 && delivered.lifespan >= 0;
    return std::fabs(fix.timestamp - delivered.timestamp) < 1 ||
           (lifespans && std::fabs((fix.timestamp + fix.lifespan) - (delivered.timestamp + delivered.lifespan)) < 1e-3);
}

// Decides per client whether a notification goes out, after the base has agreed. ref is the fix
// distances are measured from and delivered the fix handed over last; they part when a fix is
// delivered but does not qualify as reference. For a location a true result has a side effect: the
// fix is recorded as delivered.
bool QJFilteredLocationController::shouldNotifyClient(int client, Notification n,
                                                      const NotificationData& data, char& info,
                                                      RegInfo& registration) {
    QJDaemonLocation& ref = fReferenceFixes[client];
    if (!QJLocationProvider::shouldNotifyClient(client, n, data, info, registration))
        return false;
    // Kinds from kNotificationLocationLeech upward skip the distance filter. Unavailable also
    // drops the reference, so the next fix is not measured against the place before it.
    if (n >= kNotificationLocationLeech) {
        if (n == kNotificationLocationUnavailable) {
            ref = QJDaemonLocation{};
            fReferenceSteadyDates.erase(client);
        }
        return true;
    }
    const QJDaemonLocation& fix = data.location;
    QJDaemonLocation& delivered = fDeliveredFixes[client];
    const bool equal = QJCommonCompareLocationEqualityClientWithTimeCheck(&fix, &ref, true) ||
                       isSameFixAgain(fix, delivered);
    // Compared on the boot clock, so that setting the wall clock back does not make new fixes look
    // old. Take a reference at wall 10000 and boot 500, and the wall then set to 6400: ten seconds
    // later a fix stamped 6410 lies at boot 510 and is newer. The raw stamps serve only while no
    // steady date is stored.
    const auto steadyReference = fReferenceSteadyDates.find(client);
    const bool older = steadyReference != fReferenceSteadyDates.end()
                           ? steadyDate(fix.timestamp) < steadyReference->second
                           : fix.timestamp < ref.timestamp;
    if (equal || older) {
        const QJClientLocationCoordinate c = fix.coordinate;
        // Every fix another client already had comes this way: a debug line. The coordinates are the
        // user's whereabouts, private as in every other line.
        PVLOG_DEBUG(
            coreLog(),
            "ignoring %{public}s "
            "location,%{private}.8lf,%{private}.8lf,HorAcc,%.1lf,Type,%{public}s,Confidence,%d,Timestamp,"
            "%.3f,Lifespan,%.3f,Age,%.3f,integrity,%d",
            equal ? "equal" : "older", c.latitude, c.longitude, +fix.horizontalAccuracy,
            QJLocationTypeToString(fix.type), +fix.confidence, +fix.timestamp, +fix.lifespan,
            PVAbsoluteTimeGetCurrent() - fix.timestamp, static_cast<int>(fix.integrity));
        return false;
    }
    const double d = registration.distanceFilter;
    double distance = -1;
    // Three ways past the filter without moving: accuracy better by more than the filter, no valid
    // reference, or a negative filter. With a filter of 10 and a reference accuracy of 65, a fix
    // of 50 gains 15 and passes, while one of 60 gains 5 and has to lie more than 10 away.
    bool passes = d < ref.horizontalAccuracy - fix.horizontalAccuracy || ref.horizontalAccuracy < 0 || d < 0;
    if (!passes) {
        distance = fDistanceCalc.calculateDistance(ref, fix);
        passes = d < distance;
    }
    if (passes) {
        // A fix may be delivered and still not become the reference: one 1.5 s old goes to the
        // client, but the next distance is measured from the earlier reference.
        const double age = PVAbsoluteTimeGetCurrent() - fix.timestamp;
        if (age < -kStaleAge) {
            // Every fix after it would be older than a reference from the future, and refused.
            const QJClientLocationCoordinate c = fix.coordinate;
            PVLOG_DEFAULT(coreLog(),
                          "<%{private}+.8f,%{private}+.8f> is %.3fs in the future, not using for distance filtering",
                          c.latitude, c.longitude, -age);
        } else if (age > kStaleAge) {
            const QJClientLocationCoordinate c = fix.coordinate;
            PVLOG_DEFAULT(coreLog(),
                          "<%{private}+.8f,%{private}+.8f> is stale from %.3fs ago, not using for distance filtering",
                          c.latitude, c.longitude, age);
        } else if (fix.horizontalAccuracy > 0) {
            ref = fix;
            // Written together with ref, so the steady date belongs to the fix in it, and
            // converted now, before the wall clock can be stepped.
            fReferenceSteadyDates[client] = steadyDate(fix.timestamp);
        }
        delivered = fix;
        return true;
    }
    // The user's whereabouts: private, as in every other line.
    const QJClientLocationCoordinate r = ref.coordinate, c = fix.coordinate;
    PVLOG_DEFAULT(coreLog(),
                  "distance filter %.2f not exceeded by <%{private}+.8f,%{private}+.8f> and "
                  "<%{private}+.8f,%{private}+.8f> (distance %.2f)",
                  d, r.latitude, r.longitude, c.latitude, c.longitude, distance);
    return false;
}

// Only status 1 enables the last confident location; 0 and 2 both disable it. A reset clears it
// with no call that enables or disables.
void QJFilteredLocationController::onManagerNotification(QJClientManager_Type::Notification n,
                                                         const QJClientManager_Type::NotificationData& data) {
    MutexLock lock(mutex());
    if (n == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
        PVLOG_DEFAULT(coreLog(), "#Warning Location Services state changed, clearing local cache");
        if (data.second == 1) // kind 4: 0 off, 1 on, 2 unavailable
            fLastConfidentLocation->enable();
        else
            fLastConfidentLocation->disable();
    } else if (n == QJClientManager_Type::kNotificationClientsReset) {
        PVLOG_DEFAULT(coreLog(), "#Warning Location Services reset, clearing local cache");
        fLastConfidentLocation->clear();
    }
}

// Publishes a last confident location as a regular location, through the same call as an upstream
// fix. A zero, negative or NaN accuracy means there is none and ends the call.
void QJFilteredLocationController::lastConfidentLocationNotification(QJDaemonLocation location) {
    if (!(location.horizontalAccuracy > 0)) {
        PVLOG_DEFAULT(coreLog(), "No valid last confident location");
        return;
    }
    const QJClientLocationCoordinate c = location.coordinate;
    PVLOG_DEFAULT(
        coreLog(),
        "Cached "
        "location,%{private}.8lf,%{private}.8lf,HorAcc,%.1lf,Type,%{public}s,Confidence,%d,Timestamp,%.3f,"
        "Lifespan,%.3f,Age,%.3f,integrity,%d",
        c.latitude, c.longitude, +location.horizontalAccuracy, QJLocationTypeToString(location.type),
        +location.confidence, +location.timestamp, +location.lifespan,
        PVAbsoluteTimeGetCurrent() - location.timestamp, static_cast<int>(location.integrity));
    MutexLock lock(mutex());
    NotificationData data;
    data.location = location;
    notifyClientsWithData(kNotificationLocation, data, true);
}

// --- service object

QJFilteredLocationControllerAdapter::QJFilteredLocationControllerAdapter()
    : QJLocationProviderAdapter(&QJFilteredLocationControllerProtocol::protocolDescriptor(),
                                &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The controller is handed to its silo, where its upstream callbacks run, and released there
// rather than on the thread that drops the adapter. The move leaves fController empty.
QJFilteredLocationControllerAdapter::~QJFilteredLocationControllerAdapter() {
    if (fController)
        getSilo()->async([controller = std::move(fController)] {});
}

QJSiloRef QJFilteredLocationControllerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJFilteredLocationControllerSilo");
    return sSilo;
}

void QJFilteredLocationControllerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJFilteredLocationControllerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJFilteredLocationControllerAdapter>("QJFilteredLocationControllerAdapter");
}

void QJFilteredLocationControllerAdapter::beginService() {
    // A repeated start keeps the existing controller and its state. setAdaptedNotifier gets a raw
    // pointer, so fController has to own the object for as long as the adapter uses it.
    if (!fController)
        fController = std::make_shared<QJFilteredLocationController>(universe());
    setAdaptedNotifier(fController.get());
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
}

// Shuts the controller down but keeps the object; the adapter's destructor lets go of it.
void QJFilteredLocationControllerAdapter::endService() {
    if (fController)
        fController->shutdown();
}
