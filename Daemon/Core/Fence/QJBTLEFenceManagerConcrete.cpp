/*
 * Keeps the beacon zones being monitored, with their last state and the client regions filed under
 * each, and turns zone reports into client notifications. Authorization notifications file and
 * remove regions in fZones, beacon reports update the state, and the outcome goes out through
 * send(). Crossings and display-on states are also stored in fPendingNotifications, so that an
 * application launched for them can still receive them when it registers. The mutex guards both
 * maps; start-up runs on the universe's silo, after a delay or on a reauthorization request, and
 * shutdown() ends it all.
 */
#include "Daemon/Core/Fence/QJBTLEFenceManagerConcrete.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVString.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"

using namespace QJBTLEFenceManager_Type;
using QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJBTLEBeaconRegion_Type::MonitoredRegions;

namespace {
void wattlog(const char* key, const std::string& value) {
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(PVDictionary::create({{key, PVString::create(value)}}), "vantaged");
}

// Both monitored counts stay 0 unless the caller fills them in afterwards.
NotificationData dataFor(const MonitoredRegion& region, int32_t error = kErrorNone,
                         int32_t state = kRegionStateUnknown) {
    NotificationData data;
    data.region = region;
    data.error = error;
    data.state = state;
    return data;
}
} // namespace

QJBTLEFenceManagerConcrete::QJBTLEFenceManagerConcrete(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                       std::unique_ptr<External> external)
    : QJBTLEFenceManager(universe), fExternal(external ? std::move(external) : makeDaemonExternal(universe)) {
    MutexLock lock(mutex());
    fExternal->attachClientManager(*this);
    // Tells shutdown() that there is something to detach, and unlockedInitialize() that it may
    // still attach the sources.
    fAttached = true;
    double delay = kDefaultStartDelay;
    if (QJDaemonSettings::instance()->getExact("FenceStartDelay", delay))
        QJ_BEACON_DEFAULT("#Warning Overriding FenceStartDelay,%{private}.2f", delay);
    QJ_BEACON_DEFAULT("Lum: Scheduling initialization delay,%{private}.2f, silo,%{private}p", delay,
                      static_cast<void*>(universe->silo().get()));
    fStartTimer = universe->silo()->newTimer();
    if (fStartTimer) {
        // The handlers of both timers hold a bare this, so the timers must be invalidated before
        // the object goes; the destructor sees to that through shutdown().
        fStartTimer->setHandler([this] { unlockedInitialize(); });
        // A past time (a delay of 0 or less) fires at once.
        fStartTimer->setNextFireTime(PVAbsoluteTimeGetCurrent() + delay);
        fStartTimer->updateScheduler();
    }
    fPendingTimer = universe->silo()->newTimer();
    if (fPendingTimer)
        fPendingTimer->setHandler([this] {
            MutexLock l(mutex());
            erasePendingOlderThan(PVAbsoluteTimeGetCurrent());
            schedulePendingSweep();
        });
}

QJBTLEFenceManagerConcrete::~QJBTLEFenceManagerConcrete() {
    // Called before the lock below is taken; it locks and unlocks the mutex on its own.
    shutdown();
    MutexLock lock(mutex());
    fPendingNotifications.clear();
}

void QJBTLEFenceManagerConcrete::shutdown() {
    MutexLock lock(mutex());
    // A second pass, such as the destructor's after an earlier shutdown, finds the flag cleared
    // and the timers null, so it neither detaches nor invalidates again.
    if (fAttached) {
        fAttached = false;
        fExternal->detach();
    }
    for (auto* timer : {&fStartTimer, &fPendingTimer})
        if (*timer) {
            (*timer)->invalidate();
            (*timer)->updateScheduler();
            // Leaves the pointer null, which is what schedulePendingSweep() tests before it arms
            // the timer.
            timer->reset();
        }
    QJBTLEFenceManager::shutdown();
}

void QJBTLEFenceManagerConcrete::initialize() {
    universe()->silo()->assertInside();
    unlockedInitialize();
}

void QJBTLEFenceManagerConcrete::unlockedInitialize() {
    // The start timer and a reauthorization request both lead here; whichever comes first does the
    // work and the other ends at this check.
    if (fIsInitialized) {
        QJ_BEACON_DEFAULT("Lum: Already initialized");
        return;
    }
    // A start that was already queued when shutdown() ran must not attach the sources again.
    if (!fAttached)
        return;
    QJ_BEACON_DEFAULT("Lum: Initializing");
    // Set before the sources are attached, so that another start request arriving during the
    // attachment returns early.
    fIsInitialized = true;
    fExternal->attachSources(*this);
}

void QJBTLEFenceManagerConcrete::send(Kind n, const NotificationData& data, int client) {
    notifyClientsWithData(n, data, false, client);
}

bool QJBTLEFenceManagerConcrete::shouldNotifyClient(int, Kind, const NotificationData& data, char&,
                                                    std::string& registration) {
    // Only the bundle identifier is compared, not the on-behalf bundle; a client registered with
    // an empty string gets the notifications of every bundle.
    return registration.empty() || registration == data.region.bundleIdentifier;
}

void QJBTLEFenceManagerConcrete::addMonitoredRegion(const MonitoredRegion& region) {
    MutexLock lock(mutex());
    QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"@Lum: Adding monitored region\", \"region\":\"%{private}s\", "
                      "\"totalRegions\":%{public}zu}",
                      "", region.description().c_str(), fZones.size());
    // Any fence already stored for this region is taken out first, so adding again replaces it.
    // The result is ignored because there may be nothing to remove.
    fExternal->removeFence(region);
    // Success does not file the region in fZones; that happens when onAuthorizationNotification()
    // is told to resume it. Clients hear about a failure too, as kErrorFailure in the same
    // notification.
    const bool added = fExternal->addFence(region);
    NotificationData data = dataFor(region, added ? kErrorNone : kErrorFailure);
    if (added)
        wattlog("btle_fence_installed", region.description());
    send(kNotificationRegionAdded, data);
}

void QJBTLEFenceManagerConcrete::removeMonitoredRegion(const MonitoredRegion& region) {
    MutexLock lock(mutex());
    QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"@Lum: Removing monitored region\", \"region\":\"%{private}s\", "
                      "\"totalRegions\":%{public}zu}",
                      "", region.description().c_str(), fZones.size());
    const bool removed = fExternal->removeFence(region);
    NotificationData data = dataFor(region, removed ? kErrorNone : kErrorFailure);
    if (removed)
        wattlog("btle_fence_uninstalled", region.description());
    send(kNotificationRegionRemoved, data);
}

void QJBTLEFenceManagerConcrete::getMonitoredRegions(const std::string& bundleId, MonitoredRegions& out) {
    MutexLock lock(mutex());
    // Read from fExternal rather than fZones, so the list does not depend on whether a region is
    // filed under a zone at the moment.
    out = fExternal->fencesForBundle(bundleId);
    QJ_BEACON_DEFAULT(
        "{\"msg%{public}.0s\":\"Lum: Retrieved monitored regions\", \"numRegions\":%{public}zu, "
        "\"bundle\":\"%{private}s\"}",
        "", out.size(), bundleId.c_str());
}

bool QJBTLEFenceManagerConcrete::hasMonitoredRegions(const std::string& bundleId) {
    MonitoredRegions regions;
    // No lock is taken here, since getMonitoredRegions() takes it for the whole lookup.
    getMonitoredRegions(bundleId, regions);
    return !regions.empty();
}

void QJBTLEFenceManagerConcrete::requestRegionState(const MonitoredRegion& region) {
    MutexLock lock(mutex());
    // Authorization is checked before the cache, so a refused bundle learns nothing about the
    // zone. Each outcome is sent as a region-state notification to the clients registered for the
    // bundle, not returned to the caller.
    const int32_t code =
        fExternal->canBundlePerformFenceOperation(region.bundleIdentifier, region.onBehalfBundleIdentifier);
    if (code != 0) {
        QJ_BEACON_DEFAULT(
            "#Warning Authorization error,%{public}d, while requesting state for region,%{private}s", code,
            region.description().c_str());
        // Codes 1 and 2 are passed on unchanged and any other refusal becomes kErrorFailure: a
        // code of 5 is sent as 3.
        send(kNotificationRegionState, dataFor(region, code == 1 || code == 2 ? code : kErrorFailure));
        return;
    }
    // The map is keyed by Region, so the lookup uses only the beacon part of the monitored region.
    // Owner and identifier play no role: a zone filed for another client's region with the same
    // beacon answers as well.
    auto zone = fZones.find(region);
    if (zone == fZones.end()) {
        QJ_BEACON_DEFAULT("#Warning Unable to find region,%{private}s, in the cache",
                          region.description().c_str());
        send(kNotificationRegionState, dataFor(region, kErrorFailure));
        return;
    }
    QJ_BEACON_DEFAULT("Lum: Region,%{private}s, has state,%{private}d", region.description().c_str(),
                      zone->second.state);
    send(kNotificationRegionState, dataFor(region, kErrorNone, zone->second.state));
}

void QJBTLEFenceManagerConcrete::queryBundleIdentifiersWithEnteredRegions(const BundleSetReply& reply) {
    MutexLock lock(mutex());
    std::set<std::string> bundles;
    for (const auto& [zone, entry] : fZones) {
        if (entry.state != kRegionStateInside)
            continue;
        // Only regions that asked for entry or for entry state on display count. Inside a zone,
        // options 1, 4 or 5 add the bundle, while options 2, exit only, does not.
        for (const MonitoredRegion& region : entry.regions)
            if (region.options & (QJBTLEBeaconRegion_Type::kOptionNotifyOnEntry |
                                  QJBTLEBeaconRegion_Type::kOptionNotifyEntryStateOnDisplay))
                bundles.insert(region.bundleIdentifier);
    }
    // Called with the mutex held and before this method returns; the set is empty when no zone
    // qualifies.
    if (reply)
        reply(std::move(bundles));
}

void QJBTLEFenceManagerConcrete::onClientManagerNotification(int32_t notification) {
    if (notification != 7)
        return;
    // Queued, so that the registrations it makes do not run inside the client manager's delivery.
    universe()->silo()->async([this] {
        QJ_BEACON_DEFAULT("Lum: Reauthorization requested, forcing initialization");
        unlockedInitialize();
    });
}

void QJBTLEFenceManagerConcrete::onAuthorizationNotification(
    QJBeaconFenceAuthorizationManager_Type::Notification notification, const MonitoredRegions& regions) {
    MutexLock lock(mutex());
    const bool resume = notification == QJBeaconFenceAuthorizationManager_Type::kNotificationResumeFences;
    if (!resume && notification != QJBeaconFenceAuthorizationManager_Type::kNotificationSuspendFences)
        return;
    for (const MonitoredRegion& region : regions) {
        const Region& zoneKey = region;
        auto zone = fZones.find(zoneKey);
        // Filed means that the zone exists and its set holds an entry with the same on-behalf
        // bundle, bundle and identifier.
        const bool filed = zone != fZones.end() && zone->second.regions.count(region);
        if (resume) {
            // Skipping a repeated resume keeps the calls even: one addProximityZone() for each
            // region filed, matched by one removeProximityZone() when it is suspended. Two regions
            // on one beacon make two calls each way.
            if (filed) {
                QJ_BEACON_DEFAULT("Lum: Already resumed monitoring for fence,%{private}s",
                                  region.description().c_str());
                continue;
            }
            QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"Lum: Resuming monitoring for fence\", "
                              "\"region\":\"%{private}s\"}",
                              "", region.description().c_str());
            if (!fExternal->addProximityZone(Region(region)))
                QJ_BEACON_FAULT("Unable to monitor the zone for region,%{private}s",
                                region.description().c_str());
            // Filed even when the zone could not be added, so a later suspension still finds the
            // region and takes it out. The key is a copy of the beacon part alone.
            fZones[Region(region)].regions.insert(region);
        } else {
            if (!filed) {
                QJ_BEACON_DEFAULT(
                    "Lum: Fence,%{private}s, is not being monitored, the suspension request will be "
                    "ignored",
                    region.description().c_str());
                continue;
            }
            QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"Lum: Suspending monitoring for fence\", "
                              "\"region\":\"%{private}s\"}",
                              "", region.description().c_str());
            if (!fExternal->removeProximityZone(Region(region)))
                QJ_BEACON_FAULT("Unable to unmonitor the zone for fence,%{private}s",
                                region.description().c_str());
            zone->second.regions.erase(region);
            // The zone's last known state goes with its last region, so a later resume starts from
            // a new entry instead of comparing against an old state.
            if (zone->second.regions.empty())
                fZones.erase(zone);
        }
    }
    // One event for the whole batch, described by its last region, even if that region was skipped
    // above.
    if (!regions.empty())
        wattlog(resume ? "btle_fence_resume" : "btle_fence_suspend", regions.back().description());
}

void QJBTLEFenceManagerConcrete::onBeaconNotification(
    int32_t notification, const QJBTLEBeaconProvider_Type::NotificationData& report) {
    MutexLock lock(mutex());
    if (notification != QJBTLEBeaconProvider_Type::kNotificationZoneTransition)
        return;
    // Any value other than inside or outside is treated as unknown, so the code below deals with
    // three states only.
    const int32_t state = report.state == kRegionStateInside || report.state == kRegionStateOutside
                              ? report.state
                              : int32_t(kRegionStateUnknown);
    // Creates the zone when the report comes before any region is filed under it; regions resumed
    // later then find its state already known.
    Zone& entry = fZones[report.zone];
    QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"@Lum: Zone state transition\", \"zone\":\"%{private}s\", "
                      "\"fromState\":%{public}d, \"toState\":%{public}d, \"totalRegions\":%{public}zu}",
                      "", report.zone.description().c_str(), entry.state, state, fZones.size());
    // A crossing needs a known state on both sides. Outside to inside (4 to 2) is one; unknown to
    // inside (1 to 2) is not and only reports the state. This must be computed before entry.state
    // is overwritten.
    const bool crossed =
        entry.state != kRegionStateUnknown && state != kRegionStateUnknown && entry.state != state;
    entry.state = state;
    // A copy: the sends below may not change the set, but the synchronous calls wait on other silos.
    const std::set<MonitoredRegion> regions = entry.regions;
    for (const MonitoredRegion& region : regions) {
        NotificationData data = dataFor(region, kErrorNone, state);
        data.monitoredZonesDevice = report.monitoredZoneCount;
        // The option has to match the direction. On a crossing from 4 to 2, a region with options
        // 1 gets an event, while one with options 2 gets just the state notification, with no
        // pending record and no launch.
        const bool wanted =
            (state == kRegionStateInside &&
             (region.options & QJBTLEBeaconRegion_Type::kOptionNotifyOnEntry)) ||
            (state == kRegionStateOutside && (region.options & QJBTLEBeaconRegion_Type::kOptionNotifyOnExit));
        if (!(crossed && wanted)) {
            send(kNotificationRegionState, data);
            continue;
        }
        // Fetched only for real events, since it asks fExternal for the whole list of this owner's
        // fences just to count them.
        data.monitoredRegionsClient = static_cast<int32_t>(
            fExternal->fencesForBundleOnBehalfOf(region.bundleIdentifier, region.onBehalfBundleIdentifier)
                .size());
        send(kNotificationRegionEvent, data);
        QJ_BEACON_DEFAULT(
            "{\"msg%{public}.0s\":\"@Lum: Launching application for notification (if necessary)\", "
            "\"bundle\":\"%{private}s\"}",
            "", region.bundleIdentifier.c_str());
        Pending record;
        record.state = state;
        record.monitoredRegionsClient = data.monitoredRegionsClient;
        record.monitoredZonesDevice = data.monitoredZonesDevice;
        record.type = 0;
        // Stored before the launch, so that the application finds the record however soon it
        // registers. It is stored even if a registered client has just received the event.
        addPending(region, record);
        fExternal->launchApplication(region.bundleIdentifier);
    }
}

void QJBTLEFenceManagerConcrete::onDaemonStatusNotification(int32_t notification, bool flag) {
    MutexLock lock(mutex());
    // The other daemon status notifications, and this one with a false flag, change nothing here.
    if (notification != 10 || !flag)
        return;
    QJ_BEACON_DEFAULT("Lum: Received display on notification");
    std::set<std::string> bundles;
    for (const auto& [zone, entry] : fZones) {
        if (entry.state != kRegionStateInside)
            continue;
        for (const MonitoredRegion& region : entry.regions) {
            if (!(region.options & QJBTLEBeaconRegion_Type::kOptionNotifyEntryStateOnDisplay))
                continue;
            QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"@Lum: Display turned on, notifying region\", "
                              "\"region\":\"%{private}s\"}",
                              "", region.description().c_str());
            send(kNotificationRegionState, dataFor(region, kErrorNone, kRegionStateInside));
            Pending record;
            record.state = kRegionStateInside;
            // No counts are gathered on this path: the replayed notification carries -1 for both,
            // while the one sent above carries 0.
            record.monitoredRegionsClient = -1;
            record.monitoredZonesDevice = -1;
            // Type 1 is replayed as a region-state notification, type 0 as a region event.
            record.type = 1;
            addPending(region, record);
            bundles.insert(region.bundleIdentifier);
        }
    }
    // Launches wait until all records are stored, and the set makes it one launch per bundle,
    // however many of its regions are inside.
    for (const std::string& bundle : bundles) {
        QJ_BEACON_DEFAULT(
            "{\"msg%{public}.0s\":\"@Lum: Launching application for notification (if necessary)\", "
            "\"bundle\":\"%{private}s\"}",
            "", bundle.c_str());
        fExternal->launchApplication(bundle);
    }
}

void QJBTLEFenceManagerConcrete::addPending(const MonitoredRegion& region, const Pending& record) {
    // The caller's record carries neither time nor transaction; both are set on this copy, so the
    // lifetime counts from the moment of storing.
    Pending stored = record;
    stored.timestamp = PVAbsoluteTimeGetCurrent();
    stored.transaction = PVTransactionCreate(kPendingTransaction);
    fPendingNotifications[region].push_back(std::move(stored));
    schedulePendingSweep();
}

void QJBTLEFenceManagerConcrete::erasePendingOlderThan(double now) {
    for (auto it = fPendingNotifications.begin(); it != fPendingNotifications.end();) {
        auto& records = it->second;
        for (auto r = records.begin(); r != records.end();) {
            // Strictly later: a record exactly kPendingLifetime old is kept, and goes with the
            // first check after that moment.
            if (now > r->timestamp + kPendingLifetime) {
                QJ_BEACON_DEFAULT(
                    "Lum: Pending notification for fence,%{private}s, state,%{private}d, has expired",
                    it->first.description().c_str(), r->state);
                r = records.erase(r);
            } else {
                ++r;
            }
        }
        // A region whose last record expired leaves the map too, so no empty lists stay behind.
        it = records.empty() ? fPendingNotifications.erase(it) : std::next(it);
    }
}

// A pending record nobody registers for is dropped (and its transaction ended) once it can no longer be
// replayed, rather than keeping the daemon busy until some later registration passes it.
void QJBTLEFenceManagerConcrete::schedulePendingSweep() {
    if (!fPendingTimer)
        return;
    // Minus one stands for no record found so far.
    double earliest = -1;
    for (const auto& [region, records] : fPendingNotifications)
        for (const Pending& r : records)
            if (earliest < 0 || r.timestamp < earliest)
                earliest = r.timestamp;
    // The extra 0.001 puts the sweep just past the limit; fired exactly on it, the strict
    // comparison in erasePendingOlderThan() would keep the record. With nothing pending the timer
    // is set to never fire.
    fPendingTimer->setNextFireTime(earliest < 0 ? kQJTimerNever : earliest + kPendingLifetime + 0.001);
    fPendingTimer->updateScheduler();
}

bool QJBTLEFenceManagerConcrete::registerForNotification(int client, Kind n, const std::string& info) {
    MutexLock lock(mutex());
    // The client is registered first, because the replay below is sent to it as a registered
    // client.
    if (!QJBTLEFenceManager::registerForNotification(client, n, info))
        return false;
    // Only a region-event registration that names a bundle starts the replay. That one
    // registration brings the stored state records as well as the events.
    if (info.empty() || n != kNotificationRegionEvent)
        return true;
    // Expired records are dropped here as well, so the replay does not depend on the sweep timer
    // having fired in time.
    erasePendingOlderThan(PVAbsoluteTimeGetCurrent());
    for (const auto& [region, records] : fPendingNotifications) {
        if (region.bundleIdentifier != info)
            continue;
        for (const Pending& r : records) {
            QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"Lum: Sending cached notification for fence\", "
                              "\"region\":\"%{private}s\", \"state\":%{public}d, \"type\":%{public}d}",
                              "", region.description().c_str(), r.state, r.type);
            NotificationData data = dataFor(region, kErrorNone, r.state);
            data.monitoredRegionsClient = r.monitoredRegionsClient;
            data.monitoredZonesDevice = r.monitoredZonesDevice;
            // Sent to the new client alone. The records stay until they expire, so another client
            // that registers for the same bundle within that time gets them too.
            send(r.type == 0 ? kNotificationRegionEvent : kNotificationRegionState, data, client);
        }
    }
    schedulePendingSweep();
    return true;
}

int32_t QJBTLEFenceManagerConcrete::zoneState(const Region& zone) {
    MutexLock lock(mutex());
    auto it = fZones.find(zone);
    // 0 is none of the RegionState values (1, 2, 4), so a missing zone can be told apart from one
    // whose state is unknown.
    return it == fZones.end() ? 0 : it->second.state;
}

size_t QJBTLEFenceManagerConcrete::zoneRegionCount(const Region& zone) {
    MutexLock lock(mutex());
    auto it = fZones.find(zone);
    // 0 can mean a missing zone or one that a beacon report created before any region was filed.
    return it == fZones.end() ? 0 : it->second.regions.size();
}

size_t QJBTLEFenceManagerConcrete::zoneCount() {
    MutexLock lock(mutex());
    return fZones.size();
}

size_t QJBTLEFenceManagerConcrete::pendingRecordCount() {
    MutexLock lock(mutex());
    size_t count = 0;
    // Counts records, not regions: one region with two stored crossings adds 2.
    for (const auto& [region, records] : fPendingNotifications)
        count += records.size();
    return count;
}
