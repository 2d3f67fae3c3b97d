/*
 * Watches beacon zones and scans for beacons, and posts what it finds. Zones are tracked by the
 * Bluetooth bridge, or by best effort: short scans started by power-on, a new zone, a wake or a
 * timer. Scan records gather in a cache that a timer and the last stop flush, first comparing it
 * with the best effort zones, then posting it. Both ways write the same zone entry and post only
 * changes of its state. The mutex guards this state; methods named "unlocked" expect it to be
 * held, and delayed blocks take it themselves.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderConcrete.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderConcreteLog.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJPeripheralManagerDelegate.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJYBBridge.h"
#include "Platform/Bluetooth/PVPeripheralManager.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cmath>
#include <limits>

namespace {

namespace Type = QJBTLEBeaconProvider_Type;

std::string zoneText(const Type::ProximityZone& zone) {
    return zone.description();
}

// Nothing is returned both for an absent number and for one that doesn't fit, so callers treat the
// two alike.
std::optional<int64_t> integerIn(const PVDictionaryRef& record, const char* key) {
    auto number = record->valueForKeyAs<PVNumber>(key);
    int64_t value = 0;
    if (!number || !number->getSInt64(value))
        return std::nullopt;
    return value;
}

// The number as a 16-bit signed value (0 when absent), as the record carries it.
int16_t int16In(const PVDictionaryRef& record, const char* key) {
    auto number = record->valueForKeyAs<PVNumber>(key);
    int16_t value = 0;
    if (number)
        number->getSInt16(value);
    return value;
}

std::optional<uint16_t> uint16In(const PVDictionaryRef& record, const char* key) {
    // Read wide and then checked, so that an out-of-range number counts as absent and doesn't
    // wrap: 70000 would otherwise become 4464.
    const auto value = integerIn(record, key);
    if (!value || *value < 0 || *value > std::numeric_limits<uint16_t>::max())
        return std::nullopt;
    return uint16_t(*value);
}

// An absent text stays distinct from an empty one, which convertBridgeRegion relies on to tell
// whether a UUID was given.
std::optional<std::string> stringIn(const PVDictionaryRef& record, const char* key) {
    auto text = record->valueForKeyAs<PVString>(key);
    if (!text)
        return std::nullopt;
    return text->str();
}

const char* reasonName(QJBTLEBeaconProviderConcrete::DetectReason reason) {
    switch (reason) {
    case QJBTLEBeaconProviderConcrete::DetectReason::kPowerOn:
        return "power on";
    case QJBTLEBeaconProviderConcrete::DetectReason::kZoneAdded:
        return "zone added";
    case QJBTLEBeaconProviderConcrete::DetectReason::kWake:
        return "wake";
    case QJBTLEBeaconProviderConcrete::DetectReason::kTimer:
        return "timer";
    }
    return "unknown";
}

// The context is the provider passed in by the constructor. The client that calls this is dropped
// in shutdown(), which the destructor runs as well.
void onDaemonStatus(int, const QJDaemonStatus_Type::Notification& n,
                    const QJDaemonStatus_Type::NotificationData&, void* context) {
    static_cast<QJBTLEBeaconProviderConcrete*>(context)->onDaemonStatusNotification(n);
}

void onZoneDetectionTimerFired(QJPersistentTimer*, void* context) {
    static_cast<QJBTLEBeaconProviderConcrete*>(context)->onZoneDetectionTimer();
}

} // namespace

QJBTLEBeaconProviderConcrete::QJBTLEBeaconProviderConcrete(
    const std::shared_ptr<QJIntersiloUniverse>& universe, const Options& options)
    : QJBTLEBeaconProvider("QJBTLEBeaconProviderConcrete-Notifier", universe), fSilo(universe->silo()) {
    fPowerAssertion = std::make_unique<QJPowerAssertion>("BTLEBeaconProvider", this, kPowerAssertionTimeout);
    // A given option wins; only without one does the platform's provider mask decide, by its
    // beacon bit.
    fSupportsBackgroundZoneMonitoring = options.backgroundZoneMonitoring.value_or(
        (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderBeaconOption) != 0);
    fBestEffortAlways = options.bestEffortAlways;
    MutexLock lock(mutex());

    auto settings = QJDaemonSettings::instance();
    // The setting is read into a local that starts with the current value, so the member changes
    // only when the setting exists.
    bool scheduleEnabled = fBestEffortScheduleEnabled;
    if (settings->getExact("BeaconFenceBestEffortScheduleEnabled", scheduleEnabled)) {
        fBestEffortScheduleEnabled = scheduleEnabled;
        QJ_PROXIMITY_WARNING("#Warning Overriding BeaconFenceBestEffortScheduleEnabled,%{private}d",
                             scheduleEnabled ? 1 : 0);
    }
    double interval = fBestEffortInterval;
    if (settings->getExact("BeaconFenceBestEffortInterval", interval)) {
        QJ_PROXIMITY_WARNING("#Warning Overriding BeaconFenceBestEffortInterval,%{private}.2f", interval);
        // A timer re-armed zero or fewer seconds ahead would wake the device for a pass every second.
        if (std::isfinite(interval) && interval > 0)
            fBestEffortInterval = interval;
        else
            QJ_PROXIMITY_ERROR(
                "BeaconFenceBestEffortInterval is not a positive number of seconds, keeping %{public}.0f",
                fBestEffortInterval);
    }

    fDaemonStatusClient = QJDaemonStatus_Type::Client::create(&onDaemonStatus, this, universe);
    fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationWake);

    fScanFlushTimer = fSilo->newTimer();
    // Created with no fire date, so it stays idle until unlockedScheduleZoneDetectionTimer arms
    // it.
    fZoneDetectionTimer = std::make_unique<QJPersistentTimer>(
        kZoneDetectionTimerIdentifier, &onZoneDetectionTimerFired, this, kQJPersistentTimerNever,
        kQJPersistentTimerNever, 0.9, fSilo, true);

    // No power state is posted before the bridge knows one (onBridgeState): a "not powered" posted now
    // would have every client of a new provider told that Bluetooth LE is off, and a ranging app, the
    // first to make the provider, answered with an error, while the radio is on.

    auto dispatch = std::dynamic_pointer_cast<QJDispatchSilo>(fSilo);
    PV_ASSERT_MSG(dispatch != nullptr, "the beacon provider's silo has a queue");
    // The bridge reports on the silo's queue. The timers and the status client are already set up
    // by now, so a first power-on report finds all that a detection pass uses.
    fBridge = std::make_unique<QJYBBridge>(dispatch->queue());
    // The weak pointer to fAlive turns a report that arrives after destruction into a no-op; the
    // plain pointer to the provider is used only once that check has passed.
    fBridge->registerForStateUpdates([this, alive = std::weak_ptr<bool>(fAlive)](int32_t state) {
        if (alive.lock())
            onBridgeState(state);
    });

    // Takes the mutex again while the constructor holds it, which works because it is recursive.
    beaconAdvertiseFromDefaults();
}

QJBTLEBeaconProviderConcrete::~QJBTLEBeaconProviderConcrete() {
    // The order matters: shutdown() first stops the sources of events, then dropping fAlive
    // disarms the blocks already queued. The peripheral manager goes before its delegate, since it
    // holds a plain pointer to it.
    shutdown();
    fAlive.reset();
    fPeripheralManager.reset();
    fPeripheralDelegate.reset();
}

void QJBTLEBeaconProviderConcrete::shutdown() {
    MutexLock lock(mutex());
    // Each member is tested before use and cleared after, so the destructor can call this again
    // after an earlier shutdown. For the same reason the other methods test the timers and the
    // bridge for null.
    if (fZoneDetectionTimer) {
        fZoneDetectionTimer->invalidate();
        fZoneDetectionTimer.reset();
    }
    fDaemonStatusClient.reset();
    if (fScanFlushTimer) {
        fScanFlushTimer->invalidate();
        fScanFlushTimer.reset();
    }
    fBridge.reset();
    // Releases until nothing is held, so that the device isn't kept awake for a provider that has
    // stopped.
    while (fPowerAssertion && fPowerAssertion->isHeld())
        fPowerAssertion->releasePowerAssertion();
    // The base comes last, once the sources that could still post through the notifier are gone.
    QJBTLEBeaconProvider::shutdown();
}

bool QJBTLEBeaconProviderConcrete::registerForNotificationInternal(Type::Notification) {
    // Registrations need no work here: scans follow startScan and tracking follows
    // addProximityZone, whether or not a client listens.
    return true;
}

bool QJBTLEBeaconProviderConcrete::unregisterForNotificationInternal(Type::Notification) {
    return true;
}

bool QJBTLEBeaconProviderConcrete::powerAssertionHeld() const {
    return fPowerAssertion && fPowerAssertion->isHeld();
}

void QJBTLEBeaconProviderConcrete::later(double delay, std::function<void()> block) {
    // Destroying the provider cancels the block, but shutdown() alone doesn't. The block runs
    // without the mutex, so it must take it or call a method that does.
    fSilo->afterInterval(delay, [alive = std::weak_ptr<bool>(fAlive), block = std::move(block)] {
        if (alive.lock())
            block();
    });
}

// ---- zones ----

std::optional<Type::ProximityZone>
QJBTLEBeaconProviderConcrete::convertBridgeRegion(const std::optional<std::string>& uuid,
                                                  const std::optional<uint16_t>& major,
                                                  const std::optional<uint16_t>& minor) {
    // The parts nest: a major needs a UUID and a minor needs a major. A region with no part at all
    // is accepted and gives an empty mask.
    if ((major && !uuid) || (minor && !major))
        return std::nullopt;
    Type::ProximityZone zone;
    // The mask records which parts were given, because 0 is a valid major or minor and can't stand
    // for an absent one.
    if (uuid) {
        zone.proximityUUID = *uuid;
        zone.definitionMask |= QJBTLEBeaconRegion_Type::kDefinesUUID;
    }
    if (major) {
        zone.major = *major;
        zone.definitionMask |= QJBTLEBeaconRegion_Type::kDefinesMajor;
    }
    if (minor) {
        zone.minor = *minor;
        zone.definitionMask |= QJBTLEBeaconRegion_Type::kDefinesMinor;
    }
    return zone;
}

QJYBZone QJBTLEBeaconProviderConcrete::bridgeZone(const Type::ProximityZone& zone) {
    // Only parts named in the mask are passed on, so a zone without a minor is tracked for every
    // minor under its major.
    std::optional<uint16_t> major, minor;
    if (zone.definitionMask & QJBTLEBeaconRegion_Type::kDefinesMajor)
        major = zone.major;
    if (zone.definitionMask & QJBTLEBeaconRegion_Type::kDefinesMinor)
        minor = zone.minor;
    // The identifier tells an absent part from 0: major 5 without a minor ends in ".5.nil", and
    // with minor 0 in ".5.0".
    auto part = [](const std::optional<uint16_t>& value) {
        return value ? std::to_string(*value) : std::string("nil");
    };
    return QJYBZone(PVProximityUUIDFromText(zone.proximityUUID), major, minor,
                    zone.proximityUUID + "." + part(major) + "." + part(minor));
}

QJBTLEBeaconProviderConcrete::Zones::iterator
QJBTLEBeaconProviderConcrete::findZone(const Type::ProximityZone& zone) {
    // The exact lookup is tried first, and the walk over all zones is needed only when the text
    // differs.
    auto exact = fZones.find(zone);
    if (exact != fZones.end())
        return exact;
    // The tracker names zones by their UUID bytes, so its text may differ in letter case from the one the
    // zone was registered with: the same identity is the same zone.
    for (auto it = fZones.begin(); it != fZones.end(); ++it)
        if (it->first.definitionMask == zone.definitionMask && Type::regionMatches(it->first, zone))
            return it;
    return fZones.end();
}

bool QJBTLEBeaconProviderConcrete::addProximityZone(const Type::ProximityZone& zone) {
    MutexLock lock(mutex());
    QJ_PROXIMITY_DEFAULT("oV: Adding zone,%{private}s", zoneText(zone).c_str());
    if (!zone.isValid()) {
        QJ_PROXIMITY_ERROR("Invalid region definition for zone monitoring");
        return false;
    }
    // A second add only counts up. It starts no tracking or scan and posts no state, so the new
    // client hears only later transitions.
    auto existing = fZones.find(zone);
    if (existing != fZones.end()) {
        ++existing->second.refCount;
        QJ_PROXIMITY_STRUCTURED(
            "{\"msg%{public}.0s\":\"oV: Zone already registered\", \"zone\":\"%{private}s\", "
            "\"refCount\":%{public}d}",
            zoneText(zone).c_str(), existing->second.refCount);
        return true;
    }
    ZoneEntry& entry = fZones[zone];
    // fBestEffortZoneCount must equal the number of entries with this flag set. Each place that
    // sets the flag therefore also counts up, and removal counts down.
    entry.bestEffort = !fSupportsBackgroundZoneMonitoring;
    entry.refCount = 1;
    if (fSupportsBackgroundZoneMonitoring) {
        QJ_PROXIMITY_DEFAULT("oV: Registering zone,%{private}s, with Bluetooth", zoneText(zone).c_str());
        const QJYBZone tracked = bridgeZone(zone);
        // Marked before the bridge is called. An error reported by the tracker clears the mark
        // again in onZoneTransition.
        entry.trackerRegistered = true;
        if (fBridge)
            fBridge->startTrackingZone(tracked,
                                       QJYBBridge_Type::kZoneStateEntry | QJYBBridge_Type::kZoneStateExit,
                                       [this, alive = std::weak_ptr<bool>(fAlive)](
                                           const QJYBZone& z, int32_t state, const PVError* error) {
                                           if (alive.lock())
                                               onZoneTransition(z, state, error);
                                       });
        // Here best effort runs beside the tracker. Whichever notices a change first posts it; the
        // other then finds the state already set and stays silent.
        const bool always =
            fBestEffortAlways.value_or(QJPlatformInfo::supportsBeaconBestEffortAlwaysEnabled());
        if (always && !entry.bestEffort) {
            QJ_PROXIMITY_DEFAULT("oV: Enabling best effort for zone, %{private}s",
                                 tracked.identifier().c_str());
            entry.bestEffort = true;
            ++fBestEffortZoneCount;
            unlockedDetectBestEffortZones(DetectReason::kZoneAdded);
        }
        // The tracker may stay silent about a beacon that isn't near, so the zone is declared
        // outside if nothing was heard by then. The zone is copied because the caller's reference
        // won't last that long.
        later(kEntryTimeout, [this, copy = zone] { onRegionEntryTimeout(copy); });
    } else {
        QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: Device doesn't support background monitoring, "
                                "performing BE zone detection\"}");
        ++fBestEffortZoneCount;
        // The scan starts at once only if Bluetooth is known to be on; otherwise the pass made at
        // power-on covers the zone.
        unlockedDetectBestEffortZones(DetectReason::kZoneAdded);
    }
    return true;
}

bool QJBTLEBeaconProviderConcrete::removeProximityZone(const Type::ProximityZone& zone) {
    MutexLock lock(mutex());
    QJ_PROXIMITY_DEFAULT("oV: Removing zone,%{private}s", zoneText(zone).c_str());
    // Only the exact key is looked up here, so a zone must be removed with the definition it was
    // added with.
    auto it = fZones.find(zone);
    if (it == fZones.end()) {
        QJ_PROXIMITY_WARNING("#Warning Unable to remove zone,%{private}s, it wasn't found.",
                             zoneText(zone).c_str());
        return false;
    }
    // After three adds the count is 3: the first two removes lower it to 2 and 1, and the third
    // passes this test and unregisters the zone.
    if (it->second.refCount > 1) {
        --it->second.refCount;
        QJ_PROXIMITY_STRUCTURED(
            "{\"msg%{public}.0s\":\"oV: Decremented zone reference count, still clients\", "
            "\"zone\":\"%{private}s\", \"refCount\":%{public}d}",
            zoneText(zone).c_str(), it->second.refCount);
        return true;
    }
    QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: Unregistering zone with Bluetooth, last client\", "
                            "\"zone\":\"%{private}s\"}",
                            zoneText(zone).c_str());
    // Copied because the entry is erased before its flags are read for the last time.
    const ZoneEntry entry = it->second;
    if (entry.bestEffort) {
        const int32_t before = fBestEffortZoneCount--;
        // That was the last best effort zone, so the timer would only wake the device for nothing.
        if (before <= 1)
            unlockedDropZoneDetectionTimer();
    }
    fZones.erase(it);
    // A zone that fell back to best effort after a tracker error isn't registered with the bridge
    // any more, so there is nothing to stop. One that uses both ways still is.
    if ((!entry.bestEffort || entry.trackerRegistered) && fBridge)
        fBridge->stopTrackingZone(bridgeZone(zone));
    return true;
}

void QJBTLEBeaconProviderConcrete::removeAllProximityZones() {
    MutexLock lock(mutex());
    // One call ends all tracking, so no zone needs to be stopped by itself. Clients aren't told,
    // and a scan under way is left to its own stop.
    if (fBridge)
        fBridge->stopTrackingZones();
    fZones.clear();
    unlockedDropZoneDetectionTimer();
    fBestEffortZoneCount = 0;
}

int32_t QJBTLEBeaconProviderConcrete::unlockedCountTrackedZones() const {
    // Zones watched by best effort alone aren't counted, so on a device without background
    // monitoring the result is 0 however many zones there are.
    int32_t count = 0;
    for (const auto& [zone, entry] : fZones)
        if (entry.trackerRegistered)
            ++count;
    return count;
}

void QJBTLEBeaconProviderConcrete::unlockedDropZoneDetectionTimer() {
    // Zero makes the last schedule look long past, so that the next pass may arm the timer without
    // waiting for the minimum interval.
    fLastZoneDetectionSchedule = 0;
    if (fZoneDetectionTimer)
        fZoneDetectionTimer->invalidate();
}

void QJBTLEBeaconProviderConcrete::unlockedPostZoneState(const Type::ProximityZone& zone, int32_t state) {
    postZoneTransition(zone, state, unlockedCountTrackedZones());
}

void QJBTLEBeaconProviderConcrete::onRegionEntryTimeout(const Type::ProximityZone& zone) {
    MutexLock lock(mutex());
    auto it = fZones.find(zone);
    if (it == fZones.end()) {
        QJ_PROXIMITY_STRUCTURED(
            "{\"msg%{public}.0s\":\"oV: Zone removed before the region entry timeout expired\", "
            "\"zone\":\"%{private}s\"}",
            zoneText(zone).c_str());
        return;
    }
    // Still undetermined means that neither the tracker nor a scan has decided. A state found in
    // the meantime is kept, and nothing is posted twice.
    if (it->second.state == Type::kZoneStateUndetermined) {
        QJ_PROXIMITY_STRUCTURED(
            "{\"msg%{public}.0s\":\"oV: Zone was not seen and will be marked as exited\", "
            "\"zone\":\"%{private}s\"}",
            zoneText(zone).c_str());
        it->second.state = Type::kZoneStateOutside;
        unlockedPostZoneState(it->first, Type::kZoneStateOutside);
        return;
    }
    QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: State for zone was already determined\", "
                            "\"zone\":\"%{private}s\"}",
                            zoneText(zone).c_str());
}

void QJBTLEBeaconProviderConcrete::onZoneTransition(const QJYBZone& zone, int32_t trackerState,
                                                    const PVError* error) {
    MutexLock lock(mutex());
    std::optional<std::string> uuid;
    if (zone.proximityUUID())
        uuid = PVProximityUUIDText(*zone.proximityUUID());
    // The bridge hands back its own form of the zone, which is converted to the registry's form
    // before the lookup.
    const auto converted = convertBridgeRegion(uuid, zone.major(), zone.minor());
    if (!converted) {
        QJ_PROXIMITY_ERROR("Unable to convert zone,%{private}s", zone.identifier().c_str());
        return;
    }
    auto it = findZone(*converted);
    // Handled before the state, because a report with an error says nothing about where the device
    // is.
    if (error) {
        QJ_PROXIMITY_WARNING("#Warning An error,%{private}s, was encountered when tracking zone,%{private}s",
                             error->description.c_str(), zone.identifier().c_str());
        // The zone moves to best effort once; a further error finds the flag set and is only
        // logged, which keeps the count right.
        if (it != fZones.end() && !it->second.bestEffort) {
            QJ_PROXIMITY_DEFAULT(
                "oV: Unable to background monitor zone,%{private}s, performing best effort detection",
                zone.identifier().c_str());
            it->second.bestEffort = true;
            // Makes a later removal skip the bridge and takes the zone out of the count sent with
            // each transition.
            it->second.trackerRegistered = false;
            ++fBestEffortZoneCount;
            unlockedDetectBestEffortZones(DetectReason::kZoneAdded);
        }
        return;
    }
    // A tracker state other than entered or exited becomes undetermined, and clients are told so
    // if it differs from the last state.
    const int32_t state = trackerState == QJYBBridge_Type::kTrackerStateEntered ? Type::kZoneStateInside
                          : trackerState == QJYBBridge_Type::kTrackerStateExited
                              ? Type::kZoneStateOutside
                              : Type::kZoneStateUndetermined;
    if (it == fZones.end()) {
        QJ_PROXIMITY_DEFAULT("oV: Could not find a match to zone tracker zone, %{private}s",
                             zone.identifier().c_str());
        return;
    }
    // Also drops what best effort has already posted for the same zone.
    if (it->second.state == state) {
        QJ_PROXIMITY_DEFAULT("oV: Zone did not change state, %{private}d, %{private}s", state,
                             zone.identifier().c_str());
        return;
    }
    it->second.state = state;
    // The registry's own key, so that clients find the zone they registered.
    unlockedPostZoneState(it->first, state);
}

// ---- scans ----

void QJBTLEBeaconProviderConcrete::startScan() {
    MutexLock lock(mutex());
    unlockedStartScan();
}

void QJBTLEBeaconProviderConcrete::stopScan() {
    MutexLock lock(mutex());
    unlockedStopScan();
}

void QJBTLEBeaconProviderConcrete::requestScan(double duration) {
    startScan();
    // Gives back the one reference taken above. A scan started by others goes on, and overlapping
    // requests each run for their own time.
    later(duration, [this] { stopScan(); });
}

void QJBTLEBeaconProviderConcrete::unlockedStartScan() {
    // The count is set to 1, not raised, because extra stops may have taken it below zero: from
    // -1, raising it would give 0 with a scan running, and the next start would start it again.
    if (fScanReferenceCount < 1) {
        fScanReferenceCount = 1;
        QJ_PROXIMITY_DEFAULT(
            "oV: Resuming scan, reference count,%{public}d,lastScan,%{private}.0lf,lastScheduled,%{"
            "private}.0lf",
            fScanReferenceCount, fLastBestEffortScan, fLastZoneDetectionSchedule);
        const int32_t types = QJPlatformInfo::isWatch() ? QJYBBridge_Type::kBeaconTypeNoRanging
                                                        : QJYBBridge_Type::kBeaconTypeCompany;
        if (fBridge)
            fBridge->startScanForBeaconTypes(types, [this, alive = std::weak_ptr<bool>(fAlive)](
                                                        const PVDictionaryRef& record, const PVError* error) {
                if (alive.lock())
                    onScanRecord(record, error);
            });
        if (fScanFlushTimer) {
            fScanFlushTimer->setHandler([this] {
                // Zone detection must come before the post, which empties the cache it reads. The
                // flush repeats while the scan runs, so clients get the devices in batches.
                MutexLock lock(mutex());
                unlockedPerformZoneDetectionWithCache();
                unlockedPostAndClearScanCache();
            });
            fScanFlushTimer->setNextFireAfterDelay(1.0, 1.0);
        }
        return;
    }
    // A caller that joins adds a reference but doesn't restart the scan or the flush timer, and
    // must make its own stop.
    ++fScanReferenceCount;
    QJ_PROXIMITY_DEFAULT("oV: Scan is already resumed, reference count,%{public}d,lastScan,%{private}.0lf,"
                         "lastScheduled,%{private}.0lf",
                         fScanReferenceCount, fLastBestEffortScan, fLastZoneDetectionSchedule);
}

void QJBTLEBeaconProviderConcrete::unlockedStopScan() {
    // The decision uses the count before the decrement: from 2 the scan goes on with 1 left, from
    // 1 it is suspended. It also works for a count already at 0, where everything below merely
    // runs again.
    const int32_t before = fScanReferenceCount--;
    if (before > 1) {
        QJ_PROXIMITY_DEFAULT("oV: Scan is already suspended, reference count,%{public}d",
                             fScanReferenceCount);
        return;
    }
    QJ_PROXIMITY_DEFAULT("oV: Suspending scan, reference count,%{public}d", fScanReferenceCount);
    // The records since the last flush are still evaluated and posted, in the same order as in the
    // timer's handler, so that a short scan doesn't lose its last part.
    unlockedPerformZoneDetectionWithCache();
    unlockedPostAndClearScanCache();
    // Must follow the last detection, which can itself mark a zone as pending.
    unlockedResetBestEffortExitState();
    if (fScanFlushTimer)
        fScanFlushTimer->invalidate();
    if (fBridge)
        fBridge->stopScan();
}

void QJBTLEBeaconProviderConcrete::unlockedPostAndClearScanCache() {
    QJ_PROXIMITY_DEFAULT("oV: Posting notification with proximity devices,%{public}lu",
                         static_cast<unsigned long>(fScanCache.size()));
    if (fScanCacheDropped > 0) {
        QJ_PROXIMITY_WARNING("#Warning Scan cache was full, devices dropped,%{public}lu",
                             static_cast<unsigned long>(fScanCacheDropped));
        fScanCacheDropped = 0;
    }
    // An empty list is posted too, which tells clients that nothing was seen in this period. The
    // explicit clear is needed because a container that was moved from has no guaranteed content.
    const Type::ProximityDevices devices = std::move(fScanCache);
    fScanCache.clear();
    postProximityDevices(devices);
}

std::optional<Type::ProximityDevice>
QJBTLEBeaconProviderConcrete::deviceFromRecord(const PVDictionaryRef& record) {
    if (!record)
        return std::nullopt;
    // A record without a type mask counts as 0 and is left out, as are records of other beacon
    // types.
    const int64_t typeMask = integerIn(record, QJYBBridge_Type::kRecordTypeMask).value_or(0);
    if (!(typeMask & (QJYBBridge_Type::kBeaconTypeCompany | QJYBBridge_Type::kBeaconTypeNoRanging)))
        return std::nullopt;
    Type::ProximityDevice device;
    device.beaconId = stringIn(record, QJYBBridge_Type::kRecordBeaconID).value_or("");
    // A major or minor outside 16 bits counts as absent. With a major of 70000 and a valid minor,
    // the minor stands without a major and the whole record is refused.
    const auto region = convertBridgeRegion(stringIn(record, QJYBBridge_Type::kRecordProximityUUID),
                                            uint16In(record, QJYBBridge_Type::kRecordMajor),
                                            uint16In(record, QJYBBridge_Type::kRecordMinor));
    if (!region) {
        QJ_PROXIMITY_ERROR(
            "Unable to convert advertisement region from bridge to native for device,%{private}s",
            device.beaconId.c_str());
        return std::nullopt;
    }
    device.region = *region;
    device.rssi = int16In(record, QJYBBridge_Type::kRecordRSSI);
    device.txPower = int16In(record, QJYBBridge_Type::kRecordTx);
    // Without a date in the record, the device keeps the default discovery time.
    if (auto discovered = record->valueForKeyAs<PVDate>(QJYBBridge_Type::kRecordDiscovered))
        device.discovered = discovered->absoluteTime();
    device.channel = int16In(record, QJYBBridge_Type::kRecordChannel);
    return device;
}

void QJBTLEBeaconProviderConcrete::onScanRecord(const PVDictionaryRef& record, const PVError* error) {
    MutexLock lock(mutex());
    // An error ends only this record: the scan, its references and the cache stay as they are.
    if (error) {
        QJ_PROXIMITY_DEFAULT("An error,%{public}s, was received for a scan", error->description.c_str());
        return;
    }
    auto device = deviceFromRecord(record);
    if (!device)
        return;
    // The limit bounds the memory used between two flushes. The devices that came first are kept,
    // and the rest are counted for the warning at the next post. Repeated records of one device
    // each take a place.
    if (fScanCache.size() >= kMaxScanCacheDevices) {
        ++fScanCacheDropped;
        return;
    }
    fScanCache.push_back(std::move(*device));
}

// ---- best effort ----

void QJBTLEBeaconProviderConcrete::unlockedPerformZoneDetectionWithCache() {
    // Without best effort zones the cache serves only the devices post, and the walk is spared.
    if (fBestEffortZoneCount < 1)
        return;
    const double now = QJCommonGetMachAbsoluteTimeSeconds();
    for (auto& [zone, entry] : fZones) {
        if (!entry.bestEffort)
            continue;
        bool seen = false;
        // One matching device is enough. A zone that defines only a UUID is matched by any beacon
        // with that UUID.
        for (const auto& device : fScanCache)
            if (Type::regionMatches(zone, device.region)) {
                seen = true;
                break;
            }
        // Entry is believed at the first sighting, but exit only after the beacon was missed for
        // kExitThreshold seconds, since single advertisements are easily lost.
        const int32_t target = seen ? Type::kZoneStateInside : Type::kZoneStateOutside;
        bool transition = false;
        if (target == entry.state) {
            // Seeing the beacon again while inside cancels a pending exit, so the next miss starts
            // the wait anew.
            entry.exitPending = false;
            entry.firstExit = 0;
        } else if (target == Type::kZoneStateInside) {
            entry.exitPending = false;
            entry.firstExit = 0;
            transition = true;
        } else if (!entry.exitPending) {
            QJ_PROXIMITY_DEFAULT("oV: Best effort zone,%{private}s, subject to exit", zoneText(zone).c_str());
            // The first miss only starts the wait. With firstExit at 100, the exit is posted by
            // the first pass at or after 100 + kExitThreshold, if no sighting comes between. A new
            // zone that is still undetermined becomes outside the same way.
            entry.firstExit = now;
            entry.exitPending = true;
        } else if (now - entry.firstExit >= kExitThreshold) {
            entry.exitPending = false;
            entry.firstExit = 0;
            transition = true;
        } else {
            QJ_PROXIMITY_DEFAULT(
                "oV: Best effort zone,%{private}s, firstExit,%{private}f, now,%{private}f, has not "
                "reached exitThreshold,%{private}f",
                zoneText(zone).c_str(), entry.firstExit, now, kExitThreshold);
        }
        if (!transition)
            continue;
        // Stored before posting, so that the following pass finds target and state equal and
        // doesn't post again.
        entry.state = target;
        QJ_PROXIMITY_STRUCTURED(
            "{\"msg%{public}.0s\":\"@oV: BE zone state transition\", \"zone\":\"%{private}s\", "
            "\"state\":%{public}d, \"totalZones\":%{public}zu}",
            zoneText(zone).c_str(), target, fZones.size());
        unlockedPostZoneState(zone, target);
    }
}

void QJBTLEBeaconProviderConcrete::unlockedResetBestEffortExitState() {
    if (fBestEffortZoneCount <= 0)
        return;
    // Time between scans says nothing about a beacon. If firstExit were kept, the first empty
    // flush of the next scan could already exceed the threshold and report a false exit, so each
    // scan has to measure the whole wait itself.
    for (auto& [zone, entry] : fZones) {
        if (!entry.bestEffort || !entry.exitPending)
            continue;
        QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: Resetting best effort zone exit state\", "
                                "\"zone\":\"%{private}s\"}",
                                zoneText(zone).c_str());
        entry.firstExit = 0;
        entry.exitPending = false;
    }
}

void QJBTLEBeaconProviderConcrete::unlockedDetectBestEffortZones(DetectReason reason) {
    // Power-on runs this again, so a call made while Bluetooth is off needs no record of its own.
    if (!fBluetoothPowered || fBestEffortZoneCount <= 0)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    // Only wakes are held back, because they can come in quick succession; the other reasons scan
    // at once. The absolute value lets the scan through after a large clock change in either
    // direction.
    if (reason == DetectReason::kWake && std::fabs(now - fLastBestEffortScan) < kWakeMinimumInterval)
        return;
    QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: Detecting state transitions for BE zones\", "
                            "\"reason\":\"%{public}s\", \"numZones\":%{public}d, \"totalZones\":%{public}zu}",
                            reasonName(reason), fBestEffortZoneCount, fZones.size());
    // Keeps the device awake for the length of the scan, since it could otherwise sleep again
    // before the delayed stop.
    if (!fPowerAssertion->isHeld())
        fPowerAssertion->takePowerAssertion("BestEffortScan");
    // Takes a scan reference like a client does, so it joins a running scan, and its stop below
    // doesn't end a scan that others still need.
    unlockedStartScan();
    fLastBestEffortScan = now;
    later(kBestEffortScanDuration, [this] {
        MutexLock lock(mutex());
        unlockedStopScan();
        fPowerAssertion->releasePowerAssertion();
    });
    // When the timer itself fired it must be armed again whatever the minimum interval says, or
    // the periodic passes would end here.
    unlockedScheduleZoneDetectionTimer(reason == DetectReason::kTimer);
}

void QJBTLEBeaconProviderConcrete::unlockedScheduleZoneDetectionTimer(bool force) {
    // With the schedule turned off, detection still runs at power-on, wake and zone adds, only not
    // periodically.
    if (!fBestEffortScheduleEnabled || !fZoneDetectionTimer)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    // Without this limit, a series of wakes or added zones would keep moving the fire date ahead.
    // An earlier schedule is left standing.
    if (!force && std::fabs(now - fLastZoneDetectionSchedule) < kRescheduleMinimumInterval)
        return;
    fZoneDetectionTimer->setNextFireDate(now + fBestEffortInterval);
    fLastZoneDetectionSchedule = now;
}

void QJBTLEBeaconProviderConcrete::onZoneDetectionTimer() {
    fSilo->assertInside();
    MutexLock lock(mutex());
    QJ_PROXIMITY_DEFAULT("oV: Zone detection timer woke up");
    // If Bluetooth is off or no best effort zone is left, this returns before arming the timer
    // again, and the periodic passes rest until another reason starts them.
    unlockedDetectBestEffortZones(DetectReason::kTimer);
}

void QJBTLEBeaconProviderConcrete::onDaemonStatusNotification(QJDaemonStatus_Type::Notification n) {
    fSilo->assertInside();
    if (n != QJDaemonStatus_Type::kNotificationWake)
        return;
    MutexLock lock(mutex());
    QJ_PROXIMITY_DEFAULT("oV: Received a wake event");
    // A wake may come long after the last scan, while the device was moved, so the zones are
    // checked again, subject to the minimum interval.
    unlockedDetectBestEffortZones(DetectReason::kWake);
}

void QJBTLEBeaconProviderConcrete::onBridgeState(int32_t state) {
    MutexLock lock(mutex());
    QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: Bluetooth power changed\", \"BT power\":%{public}d}",
                            state);
    // The bridge is not ready until its objects have first reported: that is no power state yet (see the
    // constructor). Once a state is known, a bridge that is not ready again counts as off.
    if (state == QJYBBridge_Type::kStateNotReady && !fBridgeStateKnown)
        return;
    fBridgeStateKnown = true;
    if (state == QJYBBridge_Type::kStatePoweredOn) {
        // Set before the pass, which returns at once while this is false. Zones added while
        // Bluetooth was off get their first scan here.
        fBluetoothPowered = true;
        unlockedDetectBestEffortZones(DetectReason::kPowerOn);
    } else {
        // Passes can't find anything with the radio off, so the timer is dropped until power-on
        // arms it again. The zones and their last states are kept.
        unlockedDropZoneDetectionTimer();
        fBluetoothPowered = false;
    }
    // Posted for each report once a state is known, even when the value hasn't changed, so clients
    // must accept repeats.
    postBluetoothPower(fBluetoothPowered);
}
