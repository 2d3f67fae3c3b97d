/*
 * Decides which incoming location fixes count as a significant change, tells registered clients
 * about them and launches stored persistent clients. Fixes enter through onAwarenessLocation, pass
 * the filters in handleSignificantLocationChange and leave through
 * notifySignificantLocationChange, which reads fLastSignificantLocation. The client store holds
 * the persistent clients' requests, while fPersistentClients is the subset currently authorized.
 * checkMonitoring compares both sorts of clients and the location services switch with fIsActive,
 * and starts or stops the awareness registration; it does nothing until onStartSLC has run. State
 * is guarded by the manager's mutex, which is taken again in nested calls and so must be
 * recursive.
 */
#include "Daemon/Core/SignificantChange/QJSignificantChangeManager.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeLog.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifiLocationUpdateRequest.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

using LP = QJLocationProvider_Type::Notification;

namespace {

constexpr const char* kStoreName = "significant";
constexpr const char* kRigbenchKey = "com.veltrix.Rigbench";
// Results of authorizationOf that shouldClientMonitorPersistently accepts: the first for every
// key, the second for kRigbenchKey alone.
constexpr int32_t kAllowedAlways = 0;
constexpr int32_t kFailedUnavailable = 4;

// Stands for "no location yet". The negative horizontalAccuracy is the mark:
// handleSignificantLocationChange tests it to recognize a first fix, so a real location must not
// be stored with a negative accuracy.
QJDaemonLocation unsetLocation() {
    QJDaemonLocation l;
    l.suitability = 0xFFFF;
    l.coordinate = {0, 0};
    l.horizontalAccuracy = -1;
    l.verticalAccuracy = -1;
    l.speed = -1;
    l.speedAccuracy = -1;
    l.course = -1;
    l.courseAccuracy = -1;
    l.lifespan = -1;
    l.rawCourse = -1;
    l.timestamp = 0;
    l.type = 0;
    return l;
}

std::string locationText(const QJDaemonLocation& location) {
    std::string text;
    QJDaemonLocationToString(text, location);
    return text;
}

// False for a null value or one that is not a number, so a missing or odd entry counts as
// different and gets rewritten. The comparison is exact, without a tolerance.
bool sameDouble(const PVTypeRef& value, double expected) {
    auto number = PVCast<PVNumber>(value);
    double d = 0;
    return number && number->getDouble(d) && d == expected;
}

} // namespace

// Sets up the state and posts the start instead of monitoring right away. Monitoring needs two
// later events, the boot closure on the silo and the filled authorization cache, unless ordinary
// clients register, in which case the boot alone is enough.
QJSignificantChangeManager::QJSignificantChangeManager(std::shared_ptr<QJIntersiloUniverse> universe,
                                                       std::unique_ptr<External> external)
    : QJLocationProvider("FenceManager", std::move(universe)), fExternal(std::move(external)),
      fClientStore(std::make_unique<QJPersistentStore>(
          this->universe(), kStoreName, QJPersistentStore::kDomainMutable, kQJPersistentStoreTypeDefault,
          kQJPersistentStoreDataProtectionNone)),
      fLastSignificantLocation(unsetLocation()) {
    PV_ASSERT(fExternal != nullptr);
    fBigSwitchIsOn = fExternal->locationServicesState() == 1;
    // Defaults that the SLCAwarenessParameters setting is loaded over further down. Nothing
    // registers with them before checkMonitoring passes its boot test, so the overrides are in
    // place by then.
    fAwarenessParameters.settledLatencyBudget = 3600;
    fAwarenessParameters.settledRetryInterval = 3600;
    fAwarenessParameters.settledServerQuery = false;
    fAwarenessParameters.unsettledLatencyBudget = 900;
    fAwarenessParameters.unsettledRetryInterval = 900;
    fAwarenessParameters.unsettledServerQuery = false;

    MutexLock lock(mutex());
    // A client that registers hears the last reported change exactly as it was reported.
    setRestampRetainedLocations(false);
    // Runs before attach, so the store's entries have been converted by the time the outside can
    // call in.
    migrateData();
    fExternal->attach(*this);

    auto settings = QJDaemonSettings::instance();
    QJNameValuePair overrides;
    if (settings->getExact("SLCAwarenessParameters", overrides)) {
        std::vector<std::string> names;
        overrides.getKeys(names);
        std::string text;
        for (const auto& name : names)
            text += (text.empty() ? "" : ",") + name;
        PVLOG_DEFAULT(
            QJSignificantChangeLog(),
            "{\"msg%{public}.0s\":\"#SLC Overriding awareness parameters\", \"parameters\":%{public}s}", "",
            text.c_str());
        QJLocationAwarenessProviderParams::load(fAwarenessParameters, overrides);
    }
    double startDelay = 0;
    if (settings->getExact("SLCStartDelay", startDelay))
        QJ_SLC_DEFAULT("#Warning #SLC Overriding fence start delay to %.2f", startDelay);
    fShowUI = 0;
    settings->getExact("SLCShowUI", fShowUI);
    QJ_SLC_DEFAULT("#SLC gSLCShowUI, %d", fShowUI);

    // The posted closures hold only this weak pointer beside the raw this. shutdown resets fAlive,
    // so a closure that runs later finds the pointer expired and leaves the manager alone.
    std::weak_ptr<bool> alive = fAlive;
    this->universe()->silo()->async([this, alive] {
        if (alive.lock())
            onStartSLC();
    });

    // The callback gets a raw this with no alive check, so shutdown has to cancel the interval
    // before the object goes away.
    fClientStore->setStoreInterval(
        kStoreInterval,
        [](void* context) { static_cast<QJSignificantChangeManager*>(context)->onStoreTimer(); }, this);
    std::vector<std::string> keys;
    fClientStore->getKeys(keys);
    QJ_SLC_DEFAULT("%d significant location change clients", static_cast<int>(keys.size()));

    settings->getExact("SLCConsolidateTriggersEnabled", fIsConsolidateTriggersEnabled);
    settings->getExact("SLCConsolidatedTriggersTimeInterval", fConsolidatedTriggersTimeInterval);
    QJ_SLC_DEFAULT("#SLC fIsConsolidateTriggersEnabled, %d", fIsConsolidateTriggersEnabled ? 1 : 0);
    QJ_SLC_DEFAULT("#SLC fConsolidatedTriggersTimeInterval, %.1lf", fConsolidatedTriggersTimeInterval);
    if (fIsConsolidateTriggersEnabled) {
        auto silo = this->universe()->silo();
        // The alive check sits inside the closure run on the silo, not before it, because a
        // shutdown may happen while the timer's callback is still waiting for its turn there.
        fConsolidatedTrigger =
            QJCommonCreateIntervalRunLoopTimer(43200, [this, alive, silo](PVRunLoopTimer&) {
                // Fires on the main run loop; the work belongs to the manager's silo.
                silo->assertOutside();
                silo->sync([this, alive] {
                    if (alive.lock())
                        onConsolidatedTrigger();
                });
            });
        if (fConsolidatedTrigger) {
            // Disarmed before it joins the run loop, so it stays idle until
            // enableBackgroundWakeServices_nl gives it a fire time.
            QJCommonDisarmTimer(fConsolidatedTrigger);
            if (auto loop = QJCommonGetRunLoop())
                loop->addTimer(fConsolidatedTrigger, kPVRunLoopCommonModes);
        } else {
            QJ_SLC_ERROR("#SLC failed to allocate, fConsolidatedTrigger");
            // With the flag cleared, enableBackgroundWakeServices_nl requests a location update
            // directly instead of waiting for a timer that does not exist.
            fIsConsolidateTriggersEnabled = false;
        }
    }
    // The start closure is already queued here, but onStartSLC needs the mutex that this
    // constructor holds until it returns. Its true therefore comes after this false and is not
    // overwritten.
    fIsBooted = false;
    // The cache may fill before or after the boot. If before, fPersistentClients is filled while
    // checkMonitoring still returns early, and the check in onStartSLC then finds the clients; if
    // after, this callback's own check starts the monitoring.
    fExternal->whenAuthorizationCachePopulated([this, alive] {
        if (alive.lock())
            reconsiderAllPersistenMonitoringClients();
    });
}

// An earlier explicit shutdown makes this call return at once through fShutdownDone.
QJSignificantChangeManager::~QJSignificantChangeManager() {
    shutdown();
}

// Marks methods that don't lock for themselves: their caller must already hold the mutex.
void QJSignificantChangeManager::assertOwned() {
    PV_ASSERT(mutex().__assertOwned() && "(fMutex).__assertOwned()");
}

// Runs its body once. The order matters: closures and the timer are disabled first, then the
// awareness registration is given up while fExternal is still attached, and the store's interval
// is cancelled before the final write. The base class is shut down last.
void QJSignificantChangeManager::shutdown() {
    MutexLock lock(mutex());
    if (fShutdownDone)
        return;
    fShutdownDone = true;
    fAlive.reset();
    if (fConsolidatedTrigger) {
        fConsolidatedTrigger->invalidate();
        fConsolidatedTrigger.reset();
    }
    if (fIsActive)
        fExternal->setAwarenessRegistration(false, fAwarenessParameters);
    fIsActive = false;
    fExternal->detach();
    fClientStore->cancelStoreInterval();
    // Writes the clients out so that their requests outlive this object. A failure is only logged
    // and does not stop the rest of the shutdown.
    if (!fClientStore->store())
        QJ_SLC_ERROR("#SLC Could not store significant change clients");
    QJLocationProvider::shutdown();
}

// Brings stored entries into dictionary form. A bare number or boolean becomes an empty entry, a
// dictionary is left alone, and another type is logged and kept. The key has to stay, since its
// presence alone records the client's interest: an entry of true becomes an empty one, still
// passes contains(), and gets its budget and distance at the next
// addSignificantLocationChangeClient.
void QJSignificantChangeManager::migrateData() {
    std::vector<std::string> keys;
    if (!fClientStore->getKeys(keys)) {
        QJ_SLC_ERROR("#SLC Couldn't get list of clients");
        return;
    }
    for (const auto& key : keys) {
        PVTypeRef value;
        if (!fClientStore->get(key.c_str(), value) || !value) {
            PVLOG_DEFAULT(QJSignificantChangeLog(),
                          "{\"msg%{public}.0s\":\"#SLC Insanity!  We were just told there was a key here!\", "
                          "\"key\":%{private}s}",
                          "", key.c_str());
            continue;
        }
        if (PVCast<PVNumber>(value) || PVCast<PVBoolean>(value))
            fClientStore->set(key.c_str(), QJNameValuePair());
        else if (!PVCast<PVDictionary>(value))
            QJ_SLC_ERROR("#SLC Invalid value found in plist");
    }
}

// ---- monitoring ----

void QJSignificantChangeManager::onStartSLC() {
    MutexLock lock(mutex());
    if (fShutdownDone)
        return;
    QJ_SLC_DEFAULT("#SLC Booting up");
    // Must be set before the check, which returns at once while it is false. Clients registered
    // earlier have been counted but not served, and this check picks them up.
    fIsBooted = true;
    checkMonitoring();
}

// Brings fIsActive in line with its inputs: the switch, the number of registered clients n and the
// number of persistent clients p. Call it after changing one of them. With the switch on, n = 0
// and p = 2, the first call starts monitoring and a second does nothing; when p falls to 0, or the
// switch goes off, the next call stops it.
void QJSignificantChangeManager::checkMonitoring() {
    MutexLock lock(mutex());
    if (!fIsBooted || fShutdownDone)
        return;
    const int n = numberOfClientsForNotifications({QJLocationProvider_Type::kNotificationLocation});
    const size_t p = fPersistentClients.size();
    PVLOG_DEFAULT(
        QJSignificantChangeLog(),
        "{\"msg%{public}.0s\":\"#SLC Checking whether we should be monitoring\", \"bigSwitch\":%{public}d, "
        "\"activeNow\":%{public}d, \"hasNotifierClients\":%{public}d, \"persistentClients\":%{public}zu}",
        "", fBigSwitchIsOn ? 1 : 0, fIsActive ? 1 : 0, n > 0 ? 1 : 0, p);
    if (fIsActive) {
        if ((n == 0 && p == 0) || !fBigSwitchIsOn)
            stopSignificantLocationChangeMonitoring();
    } else if ((n > 0 || p > 0) && fBigSwitchIsOn) {
        startSignificantLocationChangeMonitoring();
    }
}

void QJSignificantChangeManager::startSignificantLocationChangeMonitoring() {
    assertOwned();
    QJ_SLC_DEFAULT("#SLC Starting");
    // Zero makes the age in handleSignificantLocationChange the whole clock value, so the minimum
    // interval does not hold back the first change after a start.
    fLastNotificationTime = 0;
    // Set before the registration and the wake call: fixes are not reported, and
    // enableBackgroundWakeServices_nl returns, while this is false.
    fIsActive = true;
    fExternal->setAwarenessRegistration(true, fAwarenessParameters);
    enableBackgroundWakeServices_nl();
}

// Leaves fLastSignificantLocation as it is, so after a restart of monitoring new fixes are still
// measured from the last reported place. Only switching location services off forgets it.
void QJSignificantChangeManager::stopSignificantLocationChangeMonitoring() {
    assertOwned();
    if (!fIsActive)
        return;
    QJ_SLC_DEFAULT("#SLC Stopping");
    fExternal->setAwarenessRegistration(false, fAwarenessParameters);
    fLastNotificationTime = 0;
    fIsActive = false;
}

// Asks for a location update, either at once or, with consolidation on, through the timer, so that
// several calls share one request. The caller holds the mutex.
void QJSignificantChangeManager::enableBackgroundWakeServices_nl() {
    assertOwned();
    if (!fIsActive)
        return;
    QJ_SLC_DEFAULT(
        "#SLC slcConsolidate, schedule a consolidated scan, %p, fIsConsolidatedTriggerPending, %d, "
        "fConsolidatedTriggersTimeInterval, %.2lf",
        static_cast<void*>(fConsolidatedTrigger.get()), fIsConsolidatedTriggerPending ? 1 : 0,
        fConsolidatedTriggersTimeInterval);
    if (fIsConsolidateTriggersEnabled && fConsolidatedTrigger) {
        // A pending trigger keeps its fire time. With a delay of 60, calls at 0 and 40 lead to one
        // request at 60, not at 100.
        if (fIsConsolidatedTriggerPending)
            return;
        QJCommonSetTimerNowPlusDelay(fConsolidatedTrigger, fConsolidatedTriggersTimeInterval);
        fIsConsolidatedTriggerPending = true;
        return;
    }
    QJ_SLC_DEFAULT("#SLC enableBackgroundWakeServices_nl, calling requestLocationUpdate");
    requestLocationUpdate();
}

// Runs on the silo when the consolidation timer fires. The timer pointer is null after shutdown,
// and then there is nothing left to do.
void QJSignificantChangeManager::onConsolidatedTrigger() {
    MutexLock lock(mutex());
    if (!fConsolidatedTrigger) {
        QJ_SLC_DEFAULT("#SLC ignore, onConsolidatedTrigger, shutdown?");
        return;
    }
    QJ_SLC_DEFAULT("#SLC onConsolidatedTrigger, calling requestLocationUpdate");
    requestLocationUpdate();
    // Disarming and clearing the flag belong together under one lock: a flag left set would make
    // enableBackgroundWakeServices_nl return early from then on, and no further update would be
    // scheduled.
    QJCommonDisarmTimer(fConsolidatedTrigger);
    fIsConsolidatedTriggerPending = false;
}

void QJSignificantChangeManager::requestLocationUpdate() {
    QJ_SLC_DEFAULT("#SLC Request location update");
    fExternal->requestWifiLocationUpdate(QJWifiLocationUpdateRequest(
        QJWifiLocationUpdateRequest::kTypeClientUpdate, true, PVAbsoluteTimeGetCurrent()));
}

// The base class registers first, so that the count in checkMonitoring includes the new client.
// The check also runs when registration fails; it then sees an unchanged count.
bool QJSignificantChangeManager::registerForNotification(int client, Notification n, const RegInfo& info) {
    MutexLock lock(mutex());
    const bool ok = QJLocationProvider::registerForNotification(client, n, info);
    checkMonitoring();
    return ok;
}

bool QJSignificantChangeManager::unregisterForNotification(int client, Notification n) {
    MutexLock lock(mutex());
    // Notifications 1 and 2 are looked up as kNotificationLocation, but the base class gets the
    // number the caller passed. A client that holds no such registration gets false, and
    // monitoring is not reconsidered.
    const Notification held = (n == 1 || n == 2) ? QJLocationProvider_Type::kNotificationLocation : n;
    if (!clientRegistered(client, held))
        return false;
    const bool ok = QJLocationProvider::unregisterForNotification(client, n);
    checkMonitoring();
    return ok;
}

// ---- locations ----

void QJSignificantChangeManager::onAwarenessLocation(const QJDaemonLocation& location) {
    PVLOG_DEBUG(QJSignificantChangeLog(),
                "{\"msg%{public}.0s\":\"#SLC Got location\", \"location\":%{private}s}", "",
                locationText(location).c_str());
    handleSignificantLocationChange(location);
}

// Takes the fix by value because accuracy and lifespan may be adjusted below. Cheap rejections
// come first, then the comparison with the last reported location; only a significant fix changes
// the last location, distance, latency and notification time.
void QJSignificantChangeManager::handleSignificantLocationChange(QJDaemonLocation location) {
    MutexLock lock(mutex());
    if (fShutdownDone)
        return;
    if (fIsSpoofing) {
        QJ_SLC_DEFAULT("#Warning #SLC Currently sending significant location changes read from defaults.");
        QJ_SLC_DEFAULT("#Warning #SLC Delete 'SpoofSignificantLocationChange' from defaults to continue "
                       "monitoring SLC updates.");
        return;
    }
    if (!fBigSwitchIsOn) {
        QJ_SLC_DEFAULT("#Warning #SLC location services is disabled, ignoring location");
        return;
    }
    const double accuracy = location.horizontalAccuracy;
    const int32_t type = location.type;
    // A negative accuracy marks a fix as invalid, and it must not get further: stored as the last
    // location it would read as "none yet".
    if (accuracy < 0) {
        QJ_SLC_ERROR("#SLC Significant location change got invalid location!");
        return;
    }
    // This limit holds for every type, and the tighter ones for GPS and Wi-Fi follow. The bounds
    // themselves are rejected: a GPS fix with accuracy 30 is dropped, one with 29.9 goes on.
    if (accuracy >= 20000 || type == kQJLocationTypeLAC || type == kQJLocationTypeMCC) {
        QJ_SLC_DEFAULT("#SLC Ignoring inaccurate location");
        return;
    }
    if ((type == kQJLocationTypeGPS || type == kQJLocationTypeGPSCoarse) && accuracy >= 30) {
        QJ_SLC_DEFAULT("#SLC Ignoring inaccurate GPS location");
        return;
    }
    if (type == kQJLocationTypeWifi && accuracy >= 250) {
        QJ_SLC_DEFAULT("#SLC Ignoring inaccurate WIFI location");
        return;
    }
    // While inactive, a fix that passed the accuracy limits is retained as the provider's last
    // notification data, with its accuracy unadjusted. Nobody is notified, and
    // fLastSignificantLocation stays, so later fixes are still compared with the older place.
    if (!fIsActive) {
        QJ_SLC_DEFAULT("#Warning #SLC Significant location change monitoring not active; not handling");
        NotificationData data;
        data.location = location;
        setLastNotificationData(QJLocationProvider_Type::kNotificationLocation, data);
        return;
    }
    // Raises a cell fix to an accuracy of at least 1000. This must come before the lifespan below,
    // which is derived from it: a cell fix of 400 becomes 1000 and gets a lifespan of 4, not 1.6.
    if ((type == kQJLocationTypeCell || type == kQJLocationTypeLAC || type == kQJLocationTypeMCC) &&
        location.horizontalAccuracy < 1000)
        location.horizontalAccuracy = 1000;
    // A fix without a lifespan gets one in proportion to its accuracy: 50 gives 0.2, 1000 gives 4,
    // and 0 gives 0, which expires at once.
    if (location.lifespan < 0)
        location.lifespan = location.horizontalAccuracy == 0 ? 0 : location.horizontalAccuracy / 250;

    const double now = PVAbsoluteTimeGetCurrent();
    const double acc = location.horizontalAccuracy;
    const double lat = location.coordinate.latitude, lon = location.coordinate.longitude;
    const bool fresh = acc >= 0 && now - location.timestamp < kFreshness;
    // Time since the last report, used by the minimum interval test below. It is taken before the
    // first-fix branch resets fLastNotificationTime.
    const double age = now - fLastNotificationTime;
    double distance = 0;
    bool significant = false;
    // The first fix is compared with itself: its distance and latency are 0.
    if (fLastSignificantLocation.horizontalAccuracy < 0) {
        QJ_SLC_DEFAULT("#SLC got first location, sending SLC notification");
        fLastSignificantLocation = location;
        fLastNotificationTime = 0;
        significant = true;
    }
    // A copy taken after the first-fix branch, so the tests and log lines below keep the previous
    // location even when the member is replaced.
    const QJDaemonLocation last = fLastSignificantLocation;
    const double lastLat = last.coordinate.latitude, lastLon = last.coordinate.longitude;
    const double lastAcc = last.horizontalAccuracy;
    // A chain of reasons to discard, where the first match wins. The fix is significant only if
    // none of them applies, and the order decides which reason is logged.
    if (!significant) {
        distance = fDistanceCalc.calculateDistance(last, location);
        // After a report, last.timestamp is the time of the report rather than the fix's own, so
        // the difference can be negative; fabs keeps the speed test below meaningful in both
        // directions.
        const double dt = std::fabs(last.timestamp - location.timestamp);
        QJ_SLC_DEBUG(
            "#SLC handleSignificantLocationChange, distance, %.1lf, timeDelta, %.1lf, maxFactor, %.1lf",
            distance, dt, 1.0 / 3.0);
        if (!fresh) {
            QJ_SLC_DEBUG("#SLC <%{private}+.8f,%{private}+.8f> acc %.2f timestamp %.2f is stale, discarding",
                         lat, lon, acc, location.timestamp);
        } else if (distance < kMinimumDistance || distance < acc) {
            // A move smaller than the fix's own accuracy may be nothing but measurement error: a
            // cell fix with accuracy 1000 that lies 800 away is discarded, whatever the minimum
            // distance is.
            QJ_SLC_DEBUG(
                "#SLC <%{private}+.8f,%{private}+.8f> acc %.2f moved only %.2fm from previous significant "
                "location <%{private}+.8f,%{private}+.8f> acc %.2f, discarding",
                lat, lon, acc, distance, lastLat, lastLon, lastAcc);
        } else if (location.type != last.type && last.lifespan >= 0 && now < last.timestamp + last.lifespan) {
            // Guards against jumps between sources: for as long as the last location lives, a fix
            // of another type can't replace it. With a last lifespan of 4, a Wi-Fi fix arriving 3
            // seconds after a reported cell fix is dropped, while another cell fix goes on to the
            // next tests.
            QJ_SLC_DEFAULT(
                "#SLC Lifespan of previous significant location <%{private}+.8f,%{private}+.8f> acc %.2f "
                "has not expired (timestamp %.2f, lifespan %.2f), discarding "
                "<%{private}+.8f,%{private}+.8f> acc %.2f",
                lastLat, lastLon, lastAcc, last.timestamp, last.lifespan, lat, lon, acc);
        } else if (std::fabs(now - last.timestamp) < kFreshness && lastAcc <= acc) {
            // The last location is recent and at least as accurate, so it is kept. A fix with a
            // strictly smaller accuracy value gets past this test.
            QJ_SLC_DEBUG(
                "#SLC Timestamp %.2f of previous significant location <%{private}+.8f,%{private}+.8f> is "
                "less than %.2f seconds ago; discarding <%{private}+.8f,%{private}+.8f> acc %.2f",
                last.timestamp, lastLat, lastLon, kFreshness, lat, lon, acc);
        } else if (distance > kFastestSpeed * dt && distance > acc + lastAcc) {
            // Reached only when the move is both faster than kFastestSpeed allows and longer than
            // the two accuracies together. With accuracies 200 and 1000, a distance of 1200 or
            // less is not rejected here even when no time has passed, because the two circles
            // could still touch.
            QJ_SLC_DEFAULT(
                "#Warning #SLC Location <%{private}+.8f,%{private}+.8f> acc %.2f is too far (distance "
                "%.2f) from previous location <%{private}+.8f,%{private}+.8f> acc %.2f from %.3fs ago, "
                "discarding",
                lat, lon, acc, distance, lastLat, lastLon, lastAcc, dt);
        } else if (age <= kMinimumInterval) {
            // Limits how often changes are reported, whatever the distance. The discarded fix is
            // not queued; a later one has to bring the change.
            QJ_SLC_DEBUG(
                "#SLC avoiding too frequent SLC notificaitons, age, %.1f, prev location, "
                "<%{private}+.8f,%{private}+.8f>, acc, %.2lf, new location, <%{private}+.8f,%{private}+.8f>, "
                "acc, %.2f",
                age, lastLat, lastLon, lastAcc, lat, lon, acc);
        } else {
            QJ_SLC_DEFAULT("#SLC issue notificaiton, distance, %.1lf", distance);
            significant = true;
        }
    }
    if (!fresh)
        QJ_SLC_DEFAULT("#SLC new location is not useful");
    else if (significant)
        QJ_SLC_DEFAULT("#SLC reporting a location change");
    else
        QJ_SLC_DEBUG("#SLC no location change");
    PVLOG_WITH_TYPE(QJSignificantChangeLog(), significant ? kPVLogTypeDefault : kPVLogTypeDebug,
                    "{\"msg%{public}.0s\":\"#SLC Location inspection complete\", "
                    "\"isSignificantlocationchange\":%{public}d, "
                    "\"distance\":\"%{private}.1f\", \"secondsSinceLastSLC_s\":\"%{public}.1f\"}",
                    "", significant ? 1 : 0, distance, age);
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"slcUpdate", PVNumber::createSInt32(significant ? 1 : 0)},
                                  {"distance", PVNumber::createDouble(distance)},
                                  {"hAcc", PVNumber::createDouble(acc)},
                                  {"secondsSinceLastSLC", PVNumber::createDouble(age)}}),
            "vantaged");
    // Returning here leaves the reference location untouched. Small moves therefore add up:
    // distance is always measured from the last reported place and not from the last fix seen.
    if (!significant)
        return;
    std::vector<std::string> keys;
    fClientStore->getKeys(keys);
    // Positions are private in the legacy log as anywhere else.
    QJCommonLogWrite(
        "LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,
        "Type,%s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,Lifespan,%.2f,LocationType,%d,"
        "PrevLocation,%{private}+.8f,%{private}+.8f,%.2f,Distance,%.2f,DeltaTime,%.3f,Clients,%d,\n",
        "SignificantChange", 1, lat, lon, acc, location.lifespan, location.type, lastLat, lastLon, lastAcc,
        distance, location.timestamp - last.timestamp, static_cast<int>(keys.size()));
    // Comes before the notification, which shows and logs fLastDistance.
    setLastValues(distance, location.timestamp - last.timestamp);
    fLastSignificantLocation = location;
    // The report time replaces the fix's own time. Clients receive it, and the lifespan, recency
    // and speed tests for the next fix count from it.
    fLastSignificantLocation.timestamp = now;
    fLastNotificationTime = now;
    notifySignificantLocationChange();
}

// Sends fLastSignificantLocation to registered clients, then launches persistent ones. Callers
// hold the mutex and set the member beforehand. The filters are not applied here, so simulated and
// spoofed locations take the same way out.
void QJSignificantChangeManager::notifySignificantLocationChange() {
    NotificationData data;
    data.location = fLastSignificantLocation;
    notifyClientsWithData(QJLocationProvider_Type::kNotificationLocation, data, true);
    // Copied: launching asks the authorization cache, which may call back into the manager.
    const std::set<std::string> clients = fPersistentClients;
    // Authorization is asked again for each key right before its launch, because the set only
    // reflects the last reconsideration.
    for (const auto& key : clients)
        if (shouldClientMonitorPersistently(key))
            fExternal->launchApplication(key);
    if (fShowUI != 0 && QJCommonLogShowUIEnabled()) {
        const time_t t = time(nullptr);
        struct tm local {};
        localtime_r(&t, &local);
        const auto& l = fLastSignificantLocation;
        // snprintf cuts the text to this size, so a long type name shortens the notice and cannot
        // overrun the buffer.
        char text[512];
        snprintf(text, sizeof text,
                 "location: %s\n %+.8lf, %+.8lf\n acc:\u00b1%.2lfm\n distance:\u00b1%.2lfm\n date: %ld/%ld, "
                 "%ld:%ld:%ld\n time: %.2lf",
                 QJLocationTypeToString(l.type), double(l.coordinate.latitude),
                 double(l.coordinate.longitude), double(l.horizontalAccuracy), fLastDistance,
                 long(local.tm_mon + 1), long(local.tm_mday), long(local.tm_hour), long(local.tm_min),
                 long(local.tm_sec), PVAbsoluteTimeGetCurrent());
        QJCommonDisplayUserNotice("SLC", text);
    }
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#SLC location changed\", \"time\":\"%{public}.1f\", "
                  "\"location\":%{private}s, \"distance\":\"%{private}.1f\"}",
                  "", PVAbsoluteTimeGetCurrent(), locationText(fLastSignificantLocation).c_str(),
                  fLastDistance);
}

// Both callers already hold the manager's mutex. The separate lock lets
// fetchLastSignificantDistanceAndLatency read without that mutex, so a reader need not wait for an
// inspection to end and never gets the distance of one change with the latency of another.
void QJSignificantChangeManager::setLastValues(double distance, double latency) {
    std::lock_guard<std::mutex> guard(fLastValuesLock);
    fLastDistance = distance;
    fLastLatency = latency;
}

void QJSignificantChangeManager::fetchLastSignificantDistanceAndLatency(double& distance, double& latency) {
    std::lock_guard<std::mutex> guard(fLastValuesLock);
    distance = fLastDistance;
    latency = fLastLatency;
}

// Reports a given location as a change without the spoofing, switch, accuracy, activity and
// distance tests. Real fixes are compared with the simulated one afterwards. A null pointer stands
// for a location of zeros, whose accuracy of 0 makes it count as a known place and not as unset.
void QJSignificantChangeManager::simulateSignificantLocationChange(const QJDaemonLocation* location) {
    MutexLock lock(mutex());
    PVLOG_DEFAULT(QJSignificantChangeSimulationLog(),
                  "SLC simulation request received by QJSignificantChangeManager");
    QJDaemonLocation simulated{};
    if (location)
        simulated = *location;
    else
        std::memset(static_cast<void*>(&simulated), 0, sizeof simulated);
    // Has to come before the next line replaces the last location, or the latency would be 0 for
    // every simulation. With a last timestamp of 1000 and a simulated one of 1060 it is 60.
    setLastValues(0, simulated.timestamp - fLastSignificantLocation.timestamp);
    fLastSignificantLocation = simulated;
    const double now = PVAbsoluteTimeGetCurrent();
    fLastNotificationTime = now;
    fLastSignificantLocation.timestamp = now;
    notifySignificantLocationChange();
}

// ---- persistent clients ----

bool QJSignificantChangeManager::shouldClientMonitorPersistently(const std::string& key) {
    // With the switch off no key qualifies, so a reconsideration of the stored clients empties
    // fPersistentClients without touching the store.
    if (!fBigSwitchIsOn)
        return false;
    // The authorization result is compared exactly: 0 qualifies, and 4 does so only for
    // kRigbenchKey. Other results keep the client stored but unmonitored.
    const int32_t result = fExternal->authorizationOf(key, kServiceMask);
    return result == kAllowedAlways || (key == kRigbenchKey && result == kFailedUnavailable);
}

// Records a client's request and puts it into effect if it is authorized. With the switch off the
// request is dropped, not kept for later. A repeat with the same budget and the stored distance
// returns without writing or asking for an update.
void QJSignificantChangeManager::addSignificantLocationChangeClient(const std::string& key,
                                                                    double distanceThreshold,
                                                                    int32_t powerBudget) {
    MutexLock lock(mutex());
    if (!fBigSwitchIsOn) {
        PVLOG_DEFAULT(
            QJSignificantChangeLog(),
            "{\"msg%{public}.0s\":\"#SLC #Warning Big switch is off; not adding significant location "
            "change client\", \"key\":%{private}s}",
            "", key.c_str());
        return;
    }
    QJNameValuePair entry;
    fClientStore->get(key.c_str(), entry);
    bool changed = false;
    PVTypeRef stored;
    int32_t storedBudget = 0;
    const bool sameBudget = entry.get("powerBudget", storedBudget) && storedBudget == powerBudget;
    if (!sameBudget) {
        // The cast lets one comparison check both ends of the range 0 to 2: a budget of -1 becomes
        // 4294967295 and is refused. The return comes before anything is stored, so an existing
        // entry keeps its values.
        if (static_cast<uint32_t>(powerBudget) > 2) {
            PVLOG_ERROR(QJSignificantChangeLog(),
                        "{\"msg%{public}.0s\":\"#SLC Received invalid monitoring parameters\", "
                        "\"powerBudget\":%{public}d}",
                        "", powerBudget);
            return;
        }
        entry.set("powerBudget", static_cast<int>(powerBudget));
        changed = true;
    }
    if (entry.get("distance", stored) && sameDouble(stored, distanceThreshold) && !changed)
        return;
    // The stored distance never goes below kMinimumDistance; a smaller threshold is raised to it.
    entry.set("distance", distanceThreshold > kMinimumDistance ? distanceThreshold : kMinimumDistance);
    std::vector<std::string> keys;
    fClientStore->getKeys(keys);
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#SLC Adding persistent significant location change client\", "
                  "\"key\":%{private}s, \"totalClients\":%{public}zu, \"activeClients\":%{public}zu}",
                  "", key.c_str(), keys.size(), fPersistentClients.size());
    // The entry must be in the store before reconsiderPersistentClient runs, since that returns
    // for a key the store does not contain. It is written out right away rather than at the next
    // store interval.
    fClientStore->set(key.c_str(), entry);
    fClientStore->store();
    reconsiderPersistentClient(key, true);
    requestLocationUpdate();
}

// Moves one stored client into or out of fPersistentClients according to its authorization, and
// does nothing if it is already on the right side. The stored entry stays either way, so a client
// that loses authorization resumes when it gets it back. Loops pass recheck as false and call
// checkMonitoring once at the end. The caller holds the mutex.
void QJSignificantChangeManager::reconsiderPersistentClient(const std::string& key, bool recheck) {
    if (!fClientStore->contains(key.c_str()))
        return;
    const bool should = shouldClientMonitorPersistently(key);
    const bool is = fPersistentClients.count(key) != 0;
    if (should == is)
        return;
    PVLOG_DEFAULT(
        QJSignificantChangeLog(),
        "{\"msg%{public}.0s\":\"#SLC Client persistent monitoring status changed\", \"key\":%{private}s, "
        "\"shouldBeMonitoring\":%{public}d}",
        "", key.c_str(), should ? 1 : 0);
    if (should)
        fPersistentClients.insert(key);
    else
        fPersistentClients.erase(key);
    // After the insert or erase on purpose: updateClientRunningState passes on a state only if the
    // set already agrees with it.
    updateClientRunningState(key, should);
    if (recheck)
        checkMonitoring();
}

// Reports a client's running state outward only when the argument matches its membership in
// fPersistentClients; on a mismatch nothing is sent.
void QJSignificantChangeManager::updateClientRunningState(const std::string& key, bool running) {
    const bool is = fPersistentClients.count(key) != 0;
    if (running && is) {
        QJ_SLC_DEFAULT("#SLC Client is now running SLC");
        fExternal->setClientRunning(QJClientManager_Type::Name::fromKey(key), true);
    } else if (!running && !is) {
        QJ_SLC_DEFAULT("#SLC Client is no longer running SLC");
        fExternal->setClientRunning(QJClientManager_Type::Name::fromKey(key), false);
    }
}

void QJSignificantChangeManager::removeSignificantLocationChangeClient(const std::string& key) {
    MutexLock lock(mutex());
    removePersistentClient(key, true);
}

// Forgets the client for good, unlike reconsiderPersistentClient, which keeps the entry. Unknown
// keys are ignored. The caller holds the mutex.
void QJSignificantChangeManager::removePersistentClient(const std::string& key, bool recheck) {
    if (!fClientStore->contains(key.c_str()))
        return;
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#SLC Removing persistent client interest\", \"key\":%{private}s}",
                  "", key.c_str());
    fClientStore->clear(key.c_str(), -1);
    fClientStore->store();
    // Must precede the state update, which reports "not running" only for a key that is no longer
    // in the set.
    fPersistentClients.erase(key);
    updateClientRunningState(key, false);
    if (recheck)
        checkMonitoring();
}

void QJSignificantChangeManager::removeAllSignificantChangeClients() {
    assertOwned();
    std::vector<std::string> keys;
    if (!fClientStore->getKeys(keys)) {
        QJ_SLC_ERROR("#SLC Couldn't get list of SLC clients");
        return;
    }
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#SLC Removing persistent clients in response to reset\", "
                  "\"clientCount\":%{public}zu}",
                  "", keys.size());
    // Works on a copied list of keys, so clearing entries during the loop does not disturb it.
    // Monitoring is checked once after the loop rather than being re-evaluated for every removal.
    for (const auto& key : keys)
        removePersistentClient(key, false);
    checkMonitoring();
}

// Compares every stored client with its current authorization. When the switch goes off, clients a
// and b both leave the set and the final check stops monitoring; since their entries remain, the
// same call after switching on brings them back if they are still authorized.
void QJSignificantChangeManager::reconsiderAllPersistenMonitoringClients() {
    MutexLock lock(mutex());
    if (fShutdownDone)
        return;
    // From here on isClientMonitoringPersistently answers from the set instead of the store.
    fPersistentClientsKnown = true;
    std::vector<std::string> keys;
    if (!fClientStore->getKeys(keys)) {
        QJ_SLC_ERROR("Couldn't get list of significant location change clients");
        return;
    }
    PVLOG_DEFAULT(
        QJSignificantChangeLog(),
        "{\"msg%{public}.0s\":\"#SLC Re-evaluating persistent clients\", \"clientCount\":%{public}zu}", "",
        keys.size());
    for (const auto& key : keys)
        reconsiderPersistentClient(key, false);
    checkMonitoring();
}

bool QJSignificantChangeManager::isClientMonitoringPersistently(const std::string& key) {
    MutexLock lock(mutex());
    // Until the authorization cache has been read the set is empty; a stored key is then still a client
    // that monitors persistently, so a resume after a restart keeps its record.
    if (!fPersistentClientsKnown)
        return fClientStore->contains(key.c_str());
    return fPersistentClients.count(key) != 0;
}

// ---- notifications ----

void QJSignificantChangeManager::onClientNotification(int32_t notification,
                                                      const QJClientManager_Type::NotificationData& data) {
    MutexLock lock(mutex());
    if (fShutdownDone)
        return;
    switch (notification) {
    case QJClientManager_Type::kNotificationClientsReset:
        removeAllSignificantChangeClients();
        break;
    case QJClientManager_Type::kNotificationClientRemoved: {
        const std::string key = QJClientKey::keyString(data.name);
        PVLOG_DEFAULT(QJSignificantChangeLog(),
                      "{\"msg%{public}.0s\":\"#SLC Client uninstalled\", \"key\":%{private}s}", "",
                      key.c_str());
        // An uninstalled client loses its stored entry, whereas the authorization change below
        // only moves it in or out of the active set.
        removePersistentClient(key, true);
        break;
    }
    case QJClientManager_Type::kNotificationClientAuthorizationChanged:
        reconsiderPersistentClient(QJClientKey::keyString(data.name), true);
        break;
    case QJClientManager_Type::kNotificationLocationServicesEnabledStatus:
        // Must be updated before the reconsideration, because both shouldClientMonitorPersistently
        // and checkMonitoring read it.
        fBigSwitchIsOn = data.second == 1;
        if (fBigSwitchIsOn) {
            QJ_SLC_DEFAULT("#SLC Location services is now enabled; starting");
            reconsiderAllPersistenMonitoringClients();
        } else {
            QJ_SLC_DEFAULT("#SLC Location services is now disabled; stopping");
            reconsiderAllPersistenMonitoringClients();
            // Makes the next accepted fix after switching on again count as a first one, so it is
            // reported without being measured against a place from before the pause.
            fLastSignificantLocation = unsetLocation();
        }
        break;
    case QJClientManager_Type::kNotificationKeepAppsUpToDateChanged:
        QJ_SLC_DEFAULT("#SLC Reauthorizing clients by toggling status");
        reconsiderAllPersistenMonitoringClients();
        break;
    default:
        PVLOG_ERROR(
            QJSignificantChangeLog(),
            "{\"msg%{public}.0s\":\"#SLC Got unknown client notification\", \"notification\":%{public}d}", "",
            notification);
        break;
    }
}

void QJSignificantChangeManager::onStatusNotification(int32_t notification) {
    MutexLock lock(mutex());
    if (notification == 9) {
        QJ_SLC_DEFAULT("#SLC Got kNotificationMigration, fBigSwitchIsOn, %d", fBigSwitchIsOn ? 1 : 0);
        // With the switch off no client could qualify, so there is nothing to re-evaluate.
        if (fBigSwitchIsOn)
            reconsiderAllPersistenMonitoringClients();
        return;
    }
    QJ_SLC_DEFAULT("#Warning #SLC unknown notification, %d", notification);
}

// Turns spoofing on or off from the settings. If the dictionary or one of the two coordinates is
// missing, spoofing ends and real fixes are handled again. Otherwise each call sends the spoofed
// location once more.
void QJSignificantChangeManager::onSettingsNotification() {
    MutexLock lock(mutex());
    if (fShutdownDone)
        return;
    QJ_SLC_DEFAULT("#SLC onSettingsNotification");
    QJNameValuePair spoof;
    double latitude = 0, longitude = 0;
    if (!QJDaemonSettings::instance()->get("SpoofSignificantLocationChange", spoof) ||
        !spoof.get("Latitude", latitude) || !spoof.get("Longitude", longitude)) {
        fIsSpoofing = false;
        return;
    }
    // notifySignificantLocationChange reads the member, so the spoofed location is swapped in for
    // the call and the real one put back afterwards. Once spoofing ends, new fixes are measured
    // from the last real place. The mutex is held throughout, so no fix is handled in between.
    const QJDaemonLocation real = fLastSignificantLocation;
    QJDaemonLocation spoofed = unsetLocation();
    spoofed.coordinate = {latitude, longitude};
    // The record is packed: values are read into locals, never through references to its fields.
    double accuracy = 1.0;
    spoof.get("HorizontalAccuracy", accuracy);
    spoofed.horizontalAccuracy = accuracy;
    double timestamp = PVAbsoluteTimeGetCurrent();
    spoof.get("Timestamp", timestamp);
    spoofed.timestamp = timestamp;
    spoofed.type = kQJLocationTypeUnknown;
    spoofed.referenceFrame = 1;
    spoofed.altitude = 0;
    spoofed.floor = kQJLocationFloorUnknown;
    fLastSignificantLocation = spoofed;
    PVLOG_DEFAULT(QJSignificantChangeLog(), "#SLC Spoofing a Significant Location Change: %{private}s",
                  locationText(spoofed).c_str());
    notifySignificantLocationChange();
    fLastSignificantLocation = real;
    fIsSpoofing = true;
}

void QJSignificantChangeManager::onStoreTimer() {
    QJ_SLC_DEFAULT("#SLC onStoreTimer, info, %p", static_cast<void*>(this));
    // The store is otherwise used under this mutex as well, so the periodic write must not overlap
    // a change to the entries.
    MutexLock lock(mutex());
    fClientStore->onStoreTimer();
}

// ---- diagnostics ----

bool QJSignificantChangeManager::isActive() {
    MutexLock lock(mutex());
    return fIsActive;
}
bool QJSignificantChangeManager::isSpoofing() {
    MutexLock lock(mutex());
    return fIsSpoofing;
}
bool QJSignificantChangeManager::isConsolidatedTriggerPending() {
    MutexLock lock(mutex());
    return fIsConsolidatedTriggerPending;
}
std::set<std::string> QJSignificantChangeManager::persistentClients() {
    MutexLock lock(mutex());
    // Returned by value: the caller gets a snapshot that it can walk after the lock is released,
    // while the set goes on changing.
    return fPersistentClients;
}
