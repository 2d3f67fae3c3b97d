/*
 * Judges for each monitored fence whether the device is inside or outside and tells its clients of
 * changes. Locations come in through onLocationNotification, pass the general checks of
 * handleLocation and are judged fence by fence in handleLocationMonitoredFence, which also picks
 * the technologies that watch the fence. Triggers from cell, Wi-Fi, power, motion and timers meet
 * in triggerReceived, which merges bursts into one Wi-Fi scan; a watchdog then steps up to a GNSS
 * session when no location follows. The distance to the nearest fence, kept from the last judged
 * location, spaces the wakes and discards triggers that cannot matter. All state is guarded by the
 * notifier's recursive mutex, and methods that call assertOwned expect the caller to hold it.
 */
#include "Daemon/Core/Fence/QJFenceMonitor.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Fence/QJFenceMonitorCell.h"
#include "Daemon/Core/Fence/QJFenceMonitorLogic.h"
#include "Daemon/Core/Fence/QJFenceMonitorWifi.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifiLocationUpdateRequest.h"
#include "Platform/Env/PVLocationShifter.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using QJFenceManager_Type::Fence;
using namespace QJFenceMonitor_Type;
using namespace QJFenceMonitorLogic;
namespace FT = QJFenceManager_Type;

namespace {

std::string locationText(const QJDaemonLocation& location) {
    std::string text;
    QJDaemonLocationToString(text, location);
    return text;
}

// The motion alarm that wakes the monitor between tracking wakes: trigger 6 held for 15 minutes.
constexpr uint32_t kActivityAlarmTrigger = 6;
constexpr double kActivityAlarmDuration = 900;

// Cell, LAC and unlisted types are coarse. A type listed here moves a record's lastLocCheck
// forward and lets handleLocation skip far fences the device is known to be outside of.
bool isFineOrSatellite(int32_t type) {
    switch (type) {
    case kQJLocationTypeGPS:
    case kQJLocationTypeNMEA:
    case kQJLocationTypeAccessory:
    case kQJLocationTypeWifi:
    case kQJLocationTypeGPSCoarse:
    case kQJLocationTypePipelined:
    case kQJLocationTypeWifi2:
        return true;
    default:
        return false;
    }
}
// Wi-Fi is left out on purpose of use: handleLocation judges each Wi-Fi location, while the types
// here may arrive in a dense stream and are thinned out when nothing significant changed.
bool isSatelliteOrAccessory(int32_t type) {
    return type == kQJLocationTypeGPS || type == kQJLocationTypeNMEA || type == kQJLocationTypeAccessory ||
           type == kQJLocationTypeGPSCoarse || type == kQJLocationTypePipelined;
}
bool isCellType(int32_t type) {
    return type == kQJLocationTypeCell || type == kQJLocationTypeLAC;
}
bool isWifiType(int32_t type) {
    return type == kQJLocationTypeWifi || type == kQJLocationTypeWifi2;
}
const char* statusText(int32_t s) {
    return FT::fenceStatusToString(s);
}
std::string fenceName(const Fence& f) {
    return f.bundleId + "/" + f.identifier;
}

// name is the handler's qualified name; the entry adds the activity's "QJ: " itself.
template <class F> void enterMonitor(QJFenceMonitor* monitor, const char* name, F&& body) {
    QJNotificationEntry entry(name, *monitor->universe()->silo(), monitor);
    body();
}

// The context is the raw monitor pointer handed to Client::create. shutdown() drops the clients
// while the monitor is still alive, and that order has to stay, or a late notification would reach
// a dead object.
void onCell(int, const Notification& n, const NotificationData& d, void* context) {
    auto* m = static_cast<QJFenceMonitor*>(context);
    enterMonitor(m, "QJFenceMonitor::onCellMonitorNotification",
                 [&] { m->onCellMonitorNotification(n, d); });
}
void onWifi(int, const Notification& n, const NotificationData& d, void* context) {
    auto* m = static_cast<QJFenceMonitor*>(context);
    enterMonitor(m, "QJFenceMonitor::onWifiMonitorNotification",
                 [&] { m->onWifiMonitorNotification(n, d); });
}

// The timer takes a plain function and a context pointer, so the handler is bound as a template
// argument: each timer gets its own instance of this function.
template <void (QJFenceMonitor::*Handler)()> void onTimer(QJPersistentTimer*, void* context) {
    auto* m = static_cast<QJFenceMonitor*>(context);
    enterMonitor(m, "QJFenceMonitor::onPersistentTimer", [&] { (m->*Handler)(); });
}

} // namespace

// Holds the subscriptions to the two sub-monitors; resetting it ends both at once.
struct QJFenceMonitor::Clients {
    std::unique_ptr<QJFenceMonitor_Type::Client> cell, wifi;
};

// The cell and Wi-Fi monitors have to exist before the body creates clients on them. The settings
// are read before the timers are made, because fSettings.consolidate decides whether the
// consolidating timer exists. attach() comes earlier than the timers, one reason why the methods
// that arm or cancel a timer accept a null one.
QJFenceMonitor::QJFenceMonitor(std::shared_ptr<QJIntersiloUniverse> universe,
                               std::unique_ptr<External> external,
                               std::shared_ptr<QJIFenceAccessPoints> accessPoints)
    : QJFenceMonitor_Type::Notifier("FenceMonitor", std::move(universe)),
      fExternal(external ? std::move(external) : makeDaemonExternal(this->universe())),
      fCell(std::make_unique<QJFenceMonitorCell>(this->universe())),
      fWifi(std::make_unique<QJFenceMonitorWifi>(this->universe(), std::move(accessPoints))),
      fClients(std::make_unique<Clients>()),
      fPowerAssertion(std::make_unique<QJPowerAssertion>("FenceMonitorWatchdog", this, 90)),
      fShifter(std::make_unique<PVLocationShifter>()) {
    fClients->cell = QJFenceMonitorCell_Type::Client::create(*fCell, &onCell, this, this->universe());
    for (auto n :
         {kNotificationTriggerReceived, kNotificationDelayTriggerReceived, kNotificationMonitoringAvailable})
        fClients->cell->registerForNotification(n);
    fClients->wifi = QJFenceMonitorWifi_Type::Client::create(*fWifi, &onWifi, this, this->universe());
    for (auto n : {kNotificationTriggerReceived, kNotificationDelayTriggerReceived,
                   kNotificationMonitoringAvailable, kNotificationReCheckContinuousEngagement,
                   kNotificationNoLocationAfterScan, kNotificationFenceDownloadRequest})
        fClients->wifi->registerForNotification(n);
    fExternal->attach(*this);
    readSettings();
    auto silo = this->universe()->silo();
    auto make = [&](const char* name, QJPersistentTimer::Callback callback) {
        // Both times are kQJPersistentTimerNever, so a timer sits idle until some method sets its
        // fire date, and cancelling means setting that same value again. Nothing repeats by
        // itself: each handler decides whether to arm the next wake.
        return std::make_unique<QJPersistentTimer>(name, callback, this, kQJPersistentTimerNever,
                                                   kQJPersistentTimerNever, 0.9, silo, true);
    };
    fTriggerTimer = make("FenceTrigger", &onTimer<&QJFenceMonitor::onDelayedTriggerTimer>);
    fDeAssTimer = make("FenceTriggerDeAss", &onTimer<&QJFenceMonitor::onDeAssTriggerTimer>);
    fTrackingTimer = make("FenceContTrack", &onTimer<&QJFenceMonitor::onContinousTrackingTimer>);
    fWatchdogTimer = make("FenceLocWatchdog", &onTimer<&QJFenceMonitor::onLocationWatchdogExpired>);
    fSettledTimer = make("FenceSettledTimer", &onTimer<&QJFenceMonitor::onSettledTimerExpired>);
    if (fSettings.consolidate) {
        // A timer of the monitor's own silo: its handler runs serialised with all other monitor work.
        fConsolidatedTrigger = silo->newTimer();
        if (fConsolidatedTrigger)
            fConsolidatedTrigger->setHandler([this] { onConsolidatedTrigger(); });
        else
            QJ_FENCE_ERROR("Fence: failed to allocate, fConsolidatedTrigger");
    }
    // The starting value has to be asked for, since later notifications report changes. When it
    // cannot be read the mode counts as off, so that monitoring is not blocked by a failed query.
    bool airplane = false;
    if (fExternal->airplaneMode(airplane)) {
        fIsAirplaneMode = airplane;
    } else {
        QJ_FENCE_DEFAULT("Fence: can't check airplane mode");
        fIsAirplaneMode = false;
    }
}

QJFenceMonitor::~QJFenceMonitor() {
    // Harmless after an explicit shutdown, as fShutdown makes a second run return at once.
    shutdown();
}

// Runs once, from the constructor; a setting changed later is not picked up by a living monitor.
// An override is logged when its key is found.
void QJFenceMonitor::readSettings() {
    auto settings = QJDaemonSettings::instance();
    auto flag = [&](const char* key, bool& value, const char* message) {
        if (settings->getExact(key, value))
            QJ_COMMON_LOG(QJFenceLog(), kPVLogTypeDefault, 2, "%{public}s%{private}d", message, value);
    };
    auto number = [&](const char* key, double& value, const char* message) {
        if (settings->getExact(key, value))
            QJ_COMMON_LOG(QJFenceLog(), kPVLogTypeDefault, 2, "%{public}s%{private}.1lf", message, value);
    };
    flag("FenceUseCellPositioning", fSettings.useCell, "Fence: Overriding cell positioning usage to ");
    flag("FenceUseWifiPositioning", fSettings.useWifi, "Fence: Overriding WiFi positioning usage to ");
    flag("FenceUseGpsPositioning", fSettings.useGps, "Fence: Overriding GPS positioning usage to ");
    flag("FenceUsePipelinePositioning", fSettings.usePipeline,
         "Fence: Overriding Pipeline positioning usage to ");
    flag("FenceIssueDelayedTriggers", fSettings.issueDelayedTriggers,
         "Fence: Overriding FenceIssueDelayedTriggers to ");
    number("FenceContinousTrackingInterval", fSettings.trackingInterval,
           "Fence: Overriding fWakeIntervalSeconds, ");
    int count = fSettings.delayedTriggerCountMax;
    if (settings->getExact("FenceMonitorDelayedTriggerCountMax", count)) {
        fSettings.delayedTriggerCountMax = count;
        QJ_FENCE_DEFAULT("Fence: Overriding fDelayedTriggerCountMax, %{private}d", count);
    }
    number("FenceMonitorDelayedTriggerIntervalSeconds", fSettings.delayedTriggerInterval,
           "Fence: Overriding fDelayedTriggerIntervalSeconds, ");
    flag("FenceMonitorIsConsolidateTriggersEnabled", fSettings.consolidate,
         "Fence: Overriding fIsConsolidateTriggersEnabled, ");
    number("FenceMonitorConsolidatedTriggersTimeInterval", fSettings.consolidateInterval,
           "Fence: Overriding fConsolidatedTriggersTimeInterval, ");
    flag("FenceMonitorIsScheduleContTrackingWakes", fSettings.trackingWakes,
         "Fence: Overriding fIsScheduleContTrackingWakes, ");
    flag("FenceMonitorIsTriggerOnTether", fSettings.triggerOnTether,
         "Fence: Overriding fIsTriggerOnTether, ");
    const bool alarmAvailable = JXActivityAlarmLocal::activityAlarmAvailable();
    // The hardware's answer is the default. An override can switch the alarm off but not on: with
    // no alarm available and the setting true, the last lines put the value back to false.
    fSettings.useActivityAlarm = alarmAvailable;
    settings->getExact("FenceMonitorUseActivityAlarm", fSettings.useActivityAlarm);
    QJ_FENCE_DEFAULT("Fence: fIsUseActivityAlarm, %{private}d, activityAlarmAvailable, %{private}d",
                     fSettings.useActivityAlarm, alarmAvailable);
    if (fSettings.useActivityAlarm && !alarmAvailable)
        fSettings.useActivityAlarm = false;
}

std::string QJFenceMonitor::notificationName(QJFenceMonitor_Type::Notification n) {
    return std::to_string(static_cast<int>(n));
}

// For methods that work on the records without taking the lock themselves. The fault line is
// written first, so the log tells of the broken precondition before the assertion acts.
void QJFenceMonitor::assertOwned() {
    if (!mutex().__assertOwned()) {
        QJ_FENCE_FAULT("ZIV assertion failed");
        PV_ASSERT((mutex()).__assertOwned());
    }
}

// The order matters. GNSS, the alarm and the timers go first, so nothing new is started; the
// location registration is given back while fExternal is still attached; the clients are dropped
// before the sub-monitors shut down, so their last notifications do not come back here; the base
// notifier closes last.
void QJFenceMonitor::shutdown() {
    MutexLock lock(mutex());
    if (fShutdown)
        return;
    fShutdown = true;
    QJ_FENCE_DEFAULT("Fence: QJFenceMonitor, shutdown");
    stopGps();
    releaseActivityAlarm("~QJFenceMonitor");
    // The handler captures this, so the timer is invalidated and the change committed with
    // updateScheduler before the object is let go.
    if (fConsolidatedTrigger) {
        fConsolidatedTrigger->invalidate();
        fConsolidatedTrigger->updateScheduler();
        fConsolidatedTrigger.reset();
    }
    fTriggerTimer.reset();
    fTrackingTimer.reset();
    fDeAssTimer.reset();
    fWatchdogTimer.reset();
    fSettledTimer.reset();
    if (fPowerAssertion && fPowerAssertion->isHeld())
        fPowerAssertion->releasePowerAssertion();
    // The registration exists as long as the map is not empty (see adjustLocationRegistration), so
    // this test keeps it from being given back twice.
    if (!fMonitoredFences.empty())
        fExternal->setLocationRegistration(false);
    fExternal->detach();
    fClients.reset();
    fWifi->shutdown();
    fCell->shutdown();
    QJFenceMonitor_Type::Notifier::shutdown();
}

// ---------------------------------------------------------------- starting and stopping

void QJFenceMonitor::startMonitoringFences(const std::vector<Fence>& fences) {
    MutexLock lock(mutex());
    // Each new fence starts from a copy of this default record: not started, with no status judged
    // yet. Fences already in the map keep the record they have.
    Record defaults;
    QJ_FENCE_DEFAULT("Fence: startMonitoringFences, fences, %{public}lu, status, %{private}s",
                     static_cast<unsigned long>(fences.size()), defaults.description().c_str());
    for (const auto& fence : fences) {
        if (!fence.hasFenceKey()) {
            QJ_FENCE_FAULT("startMonitoringFences fence without key");
            PV_ASSERT(fence.hasFenceKey());
        }
        startMonitoring(fence, defaults);
    }
}

void QJFenceMonitor::startMonitoring(const Fence& inFence, const Record& record) {
    QJ_FENCE_DEFAULT("Fence: startMonitoring, fence, %{private}s", inFence.description().c_str());
    if (!inFence.hasFenceKey()) {
        QJ_FENCE_FAULT("Fence: startMonitoring fence without key");
        PV_ASSERT(inFence.hasFenceKey());
    }
    // The size is compared around the call because startMonitoringNow may find the fence already
    // present, and then the registration must not change.
    const size_t before = fMonitoredFences.size();
    startMonitoringNow(inFence, record);
    adjustLocationRegistration(before, fMonitoredFences.size());
}

// Adds the fence if it is new and starts it if it is not running. It may be called repeatedly for
// the same fence: the record passed in is used for a new entry and otherwise ignored, which is
// what restartMonitoringForAllFences relies on.
void QJFenceMonitor::startMonitoringNow(const Fence& cFence, const Record& record) {
    assertOwned();
    if (!cFence.hasFenceKey()) {
        QJ_FENCE_FAULT("startMonitoringNow fence without key");
        PV_ASSERT(cFence.hasFenceKey());
    }
    QJ_FENCE_DEFAULT("Fence: startMonitoringNow, fence, %{private}s, status, %{private}s",
                     fenceName(cFence).c_str(), record.description().c_str());
    if (fMonitoredFences.find(cFence) == fMonitoredFences.end()) {
        fMonitoredFences.emplace(cFence, record);
        // fNearbyAllowedFences mirrors the monitored fences that carry this flag, and the boolean
        // says whether there are any. Both are read when a companion is connected, so they must
        // follow every insertion and removal.
        if (cFence.monitorFlags & kFenceFlagNearbyAllowed) {
            fHasNearbyAllowedFences = true;
            fNearbyAllowedFences.insert(cFence);
        }
    } else {
        QJ_FENCE_DEFAULT("Fence: startMonitoringNow, fence, %{private}s, is already in fMonitoredFences",
                         cFence.description().c_str());
    }
    auto it = fMonitoredFences.find(cFence);
    if (it == fMonitoredFences.end()) {
        QJ_FENCE_FAULT("Fence: crirital error!");
        return;
    }
    const Fence& fence = it->first;
    Record& r = it->second;
    // The fence stays in the map with started false. handleLocation passes over such records, and
    // a later restart tries again to start them.
    if (fExternal->locationServicesState() != 1) {
        QJ_FENCE_DEFAULT(
            "Fence: Location services is disabled; not starting monitoring for %{private}s/%{private}s",
            fence.bundleId.c_str(), fence.identifier.c_str());
        return;
    }
    // A negative check time makes the next judgement choose the technologies anew. It is set
    // before the started test so that a restart has this effect on fences already running, too.
    r.lastTechCheckDis = 50000;
    r.lastTechCheckTime = -1;
    if (r.started) {
        QJ_FENCE_DEFAULT("Fence: fence is already monitored, %{private}s", fence.description().c_str());
        return;
    }
    // With Unknown as the last status, the first clear judgement counts as a change whichever way
    // it goes.
    r.lastStatus = FT::Unknown;
    r.started = true;
    r.settledInsideStatus = kSettledStateUnknown;
    const double now = PVAbsoluteTimeGetCurrent();
    QJDaemonLocation current;
    if (!fExternal->currentLocation(current))
        current = QJDaemonLocation();
    current.restoreRawCoordinate();
    fLastLocation = current;
    // The cached location is used if its accuracy is valid and its time lies within 300 seconds of
    // now, before or after. One 200 seconds old is judged at once; one 400 seconds old leads to a
    // scan instead.
    const bool fresh = current.horizontalAccuracy >= 0 && std::fabs(now - current.timestamp) <= 300;
    if (fresh) {
        QJ_FENCE_DEFAULT("Fence: filtered fLastLocation, %{private}s", locationText(current).c_str());
        // The technologies come before the judging: if the settled one is among them, starting its
        // watch sets fSettledState, which the judgement on the next line reads for conservative
        // entries.
        adjustTechLevel(fence, r, getRequiredTechLevel(fence, r, current), false);
        handleLocationMonitoredFence(current, fence, r);
    }
    // A cell position is good enough for a first guess but too coarse to settle it, so it is
    // followed by a scan just like a missing or stale location.
    if (!fresh || isCellType(current.type)) {
        QJ_FENCE_DEFAULT("Fence: request scan, current location, %{private}s", locationText(current).c_str());
        requestScan();
    }
    QJ_FENCE_DEFAULT("Fence: Started monitoring, %{private}s, monitoringStatus, %{private}s",
                     fence.description().c_str(), r.description().c_str());
    QJ_FENCE_DEFAULT(
        "Fence:Start Started monitoring fence %{public}s/%{private}s (<%{private}+.8f,%{private}+.8f>, "
        "radius %{public}.3f, active tech %{private}d), numFences, %{public}zu",
        fence.bundleId.c_str(), fence.identifier.c_str(), fence.latitude, fence.longitude, fence.distance,
        static_cast<int>(r.activeTech), fMonitoredFences.size());
}

// One registration serves all fences and changes at the edges alone: going from 0 to 3 fences
// turns it on, 3 to 2 does nothing, 1 to 0 turns it off.
void QJFenceMonitor::adjustLocationRegistration(size_t before, size_t after) {
    if (before == after)
        return;
    if (before == 0) {
        QJ_FENCE_DEFAULT(
            "Fence: registerForNotification, location, numOfFencesOld, %{private}lu, numOfFenceNew, "
            "%{private}lu",
            static_cast<unsigned long>(before), static_cast<unsigned long>(after));
        fExternal->setLocationRegistration(true);
    } else if (after == 0) {
        QJ_FENCE_DEFAULT("Fence: unregisterForNotification, location, numOfFencesOld, %{private}lu, "
                         "numOfFenceNew, %{private}lu",
                         static_cast<unsigned long>(before), static_cast<unsigned long>(after));
        fExternal->setLocationRegistration(false);
    }
}

void QJFenceMonitor::stopMonitoringFences(const std::vector<Fence>& fences) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: stopMonitoringFences, fences, %{public}lu",
                     static_cast<unsigned long>(fences.size()));
    for (const auto& fence : fences) {
        auto it = fMonitoredFences.find(fence);
        if (it != fMonitoredFences.end()) {
            // A copy, because the map's own key dies with the erase while the callee still uses
            // the fence. It is also the fence as it was stored, whose flags decide about the
            // nearby set, and not the one the caller passed.
            const Fence stored = it->first;
            stopMonitoringAFence(stored);
        }
    }
    // With the last fence gone the tracking wakes and the motion alarm may no longer be needed.
    if (!fences.empty())
        engageContinuousTrackingIfNeeded();
}

void QJFenceMonitor::stopMonitoringAllFences() {
    MutexLock lock(mutex());
    for (auto it = fMonitoredFences.begin(); it != fMonitoredFences.end();) {
        const Fence stored = it->first;
        // Stepped on before the stop, which erases the entry the iterator stood on.
        ++it;
        stopMonitoringAFence(stored);
    }
    engageContinuousTrackingIfNeeded();
}

void QJFenceMonitor::stopMonitoringAFence(const Fence& fence) {
    assertOwned();
    const size_t before = fMonitoredFences.size();
    stopMonitoringAFenceNow(fence);
    adjustLocationRegistration(before, fMonitoredFences.size());
}

void QJFenceMonitor::stopMonitoringAFenceNow(const Fence& fence) {
    assertOwned();
    QJ_FENCE_DEFAULT("Fence:Stop stopMonitoringNow, fence, %{public}s/%{private}s", fence.bundleId.c_str(),
                     fence.identifier.c_str());
    auto it = fMonitoredFences.find(fence);
    if (it == fMonitoredFences.end()) {
        QJ_FENCE_DEFAULT("Fence: stopMonitoringNow, no such fence, %{private}s", fence.description().c_str());
        return;
    }
    const Fence stored = it->first;
    // An empty set stops whatever is active, including the settled need. This has to happen before
    // the erase, as the record knows which technologies are running and clearSettledNeed looks the
    // fence up in the map.
    adjustTechLevel(stored, it->second, 0, false);
    if (stored.monitorFlags & kFenceFlagNearbyAllowed) {
        auto iter2 = fNearbyAllowedFences.find(stored);
        // A flagged fence missing from the mirror set means the two collections have drifted
        // apart, which is treated as a broken invariant.
        if (iter2 == fNearbyAllowedFences.end()) {
            QJ_FENCE_FAULT("Where did this fence go");
            PV_ASSERT(iter2 != fNearbyAllowedFences.end());
        }
        fNearbyAllowedFences.erase(iter2);
    }
    if (fNearbyAllowedFences.empty())
        fHasNearbyAllowedFences = false;
    fMonitoredFences.erase(stored);
}

void QJFenceMonitor::restartMonitoringForAllFences() {
    assertOwned();
    QJ_FENCE_DEFAULT("Fence: restartMonitoringForAllFences");
    // Works from a copy, since starting a fence can judge it and notify clients while the map is
    // being walked. Fences not yet started are started; running ones merely have their technology
    // choice reopened.
    std::vector<std::pair<Fence, Record>> all(fMonitoredFences.begin(), fMonitoredFences.end());
    for (const auto& [fence, record] : all)
        startMonitoring(fence, record);
}

// The suggestion is written in two cases: with false, when the radius exceeds kMaxRadius and is
// cut down to it, and with true for a fine fence, whose radius becomes kFineFenceRadius. For other
// fences it is left untouched, so a caller must not read it on true alone.
bool QJFenceMonitor::canPerformMonitoringForFence(const Fence& fence, Fence& suggested) {
    if (fence.distance > kMaxRadius) {
        suggested = fence;
        suggested.distance = kMaxRadius;
        QJ_FENCE_ERROR(
            "Fence: Cannot monitor %{public}s/%{private}s because the radius is too large, suggesting, "
            "%{private}.1lf",
            fence.bundleId.c_str(), fence.identifier.c_str(), kMaxRadius);
        return false;
    }
    if (fence.isFine()) {
        suggested = fence;
        suggested.distance = FT::kFineFenceRadius;
    }
    return true;
}

// Answers from the last judgement and asks for no new location. Invalid means that the fence is
// not monitored, Unknown that it is but has not been judged clearly yet.
int32_t QJFenceMonitor::requestRegionState(const Fence& fence) {
    MutexLock lock(mutex());
    auto it = fMonitoredFences.find(fence);
    return it == fMonitoredFences.end() ? FT::Invalid : it->second.lastStatus;
}

void QJFenceMonitor::handleMonitoringDataChanged(const Fence& fence) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: Got monitoring data changed for %{private}s/%{private}s", fence.bundleId.c_str(),
                     fence.identifier.c_str());
    fCell->handleMonitoringDataChanged(fence);
    fWifi->handleMonitoringDataChanged(fence);
}

// ---------------------------------------------------------------- technologies and the settled state

QJFenceMonitor::Tech QJFenceMonitor::getAvailableTech() {
    assertOwned();
    if (fExternal->locationServicesState() != 1) {
        QJ_FENCE_DEFAULT("Fence: location services is disabled, no tech available");
        return 0;
    }
    Tech tech = kMonitoringTechPipeline | kMonitoringTechSettled;
    const uint32_t providers = fExternal->providers();
    if ((providers & QJPlatformInfo::kProviderLocationCell) &&
        (providers & QJPlatformInfo::kProviderCellTracking))
        tech |= kMonitoringTechLac | kMonitoringTechCell;
    if ((providers & QJPlatformInfo::kProviderLocationWifi) && fExternal->isWifiTrackingAvailable())
        tech |= kMonitoringTechWifi;
    return tech;
}

// Picks a set but applies nothing; the result has to go through adjustTechLevel. The three lambdas
// let chooseTechLevel ask the sub-monitors whether they can cover this fence from this location.
QJFenceMonitor::Tech QJFenceMonitor::getRequiredTechLevel(const Fence& fence, const Record& record,
                                                          const QJDaemonLocation& location) {
    const Tech available = getAvailableTech();
    auto lac = [this](const Fence& f, const QJDaemonLocation& l) {
        return fCell->lacMonitoringSufficient(f, l);
    };
    auto cell = [this](const Fence& f, const QJDaemonLocation& l) {
        return fCell->cellMonitoringSufficient(f, l);
    };
    auto wifi = [this](const Fence& f, const QJDaemonLocation& l) { return fWifi->canMonitorFence(f, l); };
    const Tech required = chooseTechLevel(fence, record, location, available, lac, cell, wifi);
    QJ_FENCE_DEFAULT(
        "Fence: fence, %{private}s, requiredTech, %{private}s, fine, %{private}d, large, %{private}d",
        fenceName(fence).c_str(), monitoringTechToString(required).c_str(), fence.isFine(), fence.isLarge());
    return required;
}

// Moves a fence from its active set to newSet by stopping and starting the differences. With cell
// and Wi-Fi active and Wi-Fi and settled wanted, cell is stopped, settled is started and Wi-Fi
// runs on. What is not available is dropped from the wanted set first, so activeTech does not name
// a technology that could not be started.
void QJFenceMonitor::adjustTechLevel(const Fence& fence, Record& record, Tech newSet, bool statusChanged) {
    assertOwned();
    const Tech available = getAvailableTech();
    newSet &= available;
    QJ_FENCE_DEFAULT("Fence: adjustTechLevel, fence, %{private}s, newOptions, %{private}s, availableTech, "
                     "%{private}s, statusChanged, %{private}d",
                     fenceName(fence).c_str(), monitoringTechToString(newSet).c_str(),
                     monitoringTechToString(available).c_str(), statusChanged);
    const Tech toStop = record.activeTech & ~newSet;
    if (toStop) {
        QJ_FENCE_DEFAULT(
            "Fence: Stopping tech 0x%{private}x (active is 0x%{private}x) for %{public}s/%{private}s", toStop,
            record.activeTech, fence.bundleId.c_str(), fence.identifier.c_str());
        if (toStop & kMonitoringTechWifi)
            fWifi->stopMonitoring(fence);
        if (toStop & kMonitoringTechCell)
            fCell->stopMonitoring(fence);
        if (toStop & kMonitoringTechLac)
            fCell->stopMonitoring(fence);
        if (toStop & kMonitoringTechSettled)
            clearSettledNeed(fence);
    }
    Tech toStart = newSet & ~record.activeTech;
    // Wi-Fi is started again after a status change even if it is active: startMonitoring is told
    // whether the device is outside the fence, and that has just turned round.
    if ((newSet & kMonitoringTechWifi) && statusChanged)
        toStart |= kMonitoringTechWifi;
    if (toStart) {
        QJ_FENCE_DEFAULT(
            "Fence: Starting tech 0x%{private}x (active is 0x%{private}x) for %{public}s/%{private}s",
            toStart, record.activeTech, fence.bundleId.c_str(), fence.identifier.c_str());
        if (toStart & kMonitoringTechLac)
            fCell->startMonitoring(fence);
        if (toStart & kMonitoringTechCell)
            fCell->startMonitoring(fence);
        if (toStart & kMonitoringTechWifi)
            fWifi->startMonitoring(fence, record.lastStatus != FT::Inside);
        if (toStart & kMonitoringTechSettled)
            setSettledNeed(fence);
    }
    QJ_FENCE_DEFAULT("Fence: fence, %{private}s, newTech, %{private}s, status, %{private}s",
                     fenceName(fence).c_str(), monitoringTechToString(newSet).c_str(),
                     record.description().c_str());
    record.activeTech = newSet;
}

// Turns the device-wide watch on and marks the fence as one that needs it. The marks on the
// records are what clearSettledNeed goes by when it decides whether the watch may end.
bool QJFenceMonitor::setSettledNeed(const Fence& fence) {
    MutexLock lock(mutex());
    auto it = fMonitoredFences.find(fence);
    if (it == fMonitoredFences.end())
        return false;
    setSettledWatching(true);
    it->second.monitoringSettled = true;
    return true;
}

bool QJFenceMonitor::clearSettledNeed(const Fence& fence) {
    MutexLock lock(mutex());
    auto it = fMonitoredFences.find(fence);
    const bool monitored = it != fMonitoredFences.end();
    if (monitored)
        it->second.monitoringSettled = false;
    // The watch is shared, so it goes on while another fence still needs it: with two marked
    // fences, clearing one leaves it running and clearing the second ends it. The check is made
    // even for a fence that is no longer in the map.
    const bool any = std::any_of(fMonitoredFences.begin(), fMonitoredFences.end(),
                                 [](const auto& entry) { return entry.second.monitoringSettled; });
    setSettledWatching(any);
    return monitored;
}

void QJFenceMonitor::setSettledWatching(bool on) {
    MutexLock lock(mutex());
    // Without this early return, a second fence joining the watch would set a device already known
    // to be settled back to not settled and restart the fallback timer.
    if (on == fIsSettledWatching)
        return;
    fIsSettledWatching = on;
    if (on) {
        QJ_FENCE_DEFAULT("Fence: start monitoring scenario trigger settled");
        fExternal->setSettledTriggerMonitoring(true);
        scheduleSettledTimer();
        // While the watch runs the state is No until the routine trigger or the fallback timer
        // reports; with no watch it is Unknown, which the judging also treats as not settled.
        fSettledState = kSettledStateNo;
    } else {
        QJ_FENCE_DEFAULT("Fence: stop monitoring scenario trigger settled");
        fExternal->setSettledTriggerMonitoring(false);
        cancelSettledTimer();
        fSettledState = kSettledStateUnknown;
    }
}

// The fallback for a trigger that does not come: after kSettledFallback seconds
// onSettledTimerExpired takes the device as settled in the same way.
void QJFenceMonitor::scheduleSettledTimer() {
    QJ_FENCE_DEFAULT("Fence: scheduleNextSettledTimer in, %{private}.1lf", kSettledFallback);
    if (fSettledTimer)
        fSettledTimer->setNextFireDate(PVAbsoluteTimeGetCurrent() + kSettledFallback);
}

void QJFenceMonitor::cancelSettledTimer() {
    QJ_FENCE_DEFAULT("Fence: cancelSettledTimer");
    if (fSettledTimer)
        fSettledTimer->setNextFireDate(kQJPersistentTimerNever);
}

void QJFenceMonitor::onScenarioTrigger(const std::string& triggerClass) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: received scenario trigger, %{private}s", triggerClass.c_str());
    if (triggerClass != "YKScenarioTriggerSettled")
        return;
    // The routine monitor may have sent this one before our stop reached it: taken now, it would mark the
    // device settled with no watch running, and the next conservative entry would pass unchecked.
    if (!fIsSettledWatching) {
        QJ_FENCE_DEFAULT("Fence: settled trigger while not watching the settled state, ignored");
        return;
    }
    handleSettled();
}

void QJFenceMonitor::onSettledTimerExpired() {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: settled timer expired");
    handleSettled();
}

// Marks the device settled and judges the waiting fences again, so that entries held back until
// now can be announced. No new location is needed for this.
void QJFenceMonitor::handleSettled() {
    MutexLock lock(mutex());
    fSettledState = kSettledStateYes;
    // Collected first and judged afterwards, because judging changes records and notifies clients,
    // which must not happen while the map is being walked.
    std::vector<Fence> due;
    for (const auto& [fence, record] : fMonitoredFences)
        if (record.monitoringSettled && mayMonitorFence(fence)) {
            QJ_FENCE_DEFAULT(
                "Fence: dispatch, handleSettled, fence, %{private}s, monitoringStarted, %{public}d, "
                "monitoringSettled, %{public}d",
                fence.description().c_str(), record.started, record.monitoringSettled);
            due.push_back(fence);
        }
    // The last handled location gives the same status as before; what is different this time is
    // fSettledState, and that is what releases a held conservative entry.
    for (const auto& fence : due)
        handleLocationFence(fLastHandledLocation, fence);
}

// ---------------------------------------------------------------- location judging

bool QJFenceMonitor::mayMonitor() {
    return fExternal->locationServicesState() == 1 && !fIsAirplaneMode &&
           (!fIsCompanionConnected || fHasNearbyAllowedFences);
}

// With a companion connected, a fence without the nearby flag is passed over even though
// monitoring as a whole continues for the others.
bool QJFenceMonitor::mayMonitorFence(const Fence& fence) const {
    return !fIsCompanionConnected || (fence.monitorFlags & kFenceFlagNearbyAllowed);
}

void QJFenceMonitor::onLocationNotification(int32_t notification, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    if (notification > 4) {
        QJ_FENCE_DEFAULT("#Warning Fence: Got unknown location notification %{public}d", notification);
        return;
    }
    // The retired server-location type is no fix any provider of ours makes, but a simulated location
    // (a client's or a scenario file's record) may carry it: dropped here, before the judging that
    // treats it as a broken invariant.
    if (location.type == kQJLocationTypeWifiLegacy) {
        QJ_FENCE_DEFAULT("#Warning Fence: Ignoring location of the retired type %{public}d", location.type);
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    // A negative lifespan means no expiry. With timestamp 1000 and lifespan 60, the location is
    // still used at 1060 and dropped at 1061.
    if (location.lifespan >= 0 && now > location.timestamp + location.lifespan) {
        QJ_FENCE_DEFAULT(
            "Fence: Ignoring expired location <%{private}+.8f, %{private}.8f>, acc %{public}.2f, "
            "timestamp %{public}.2f, lifespan %{public}.2f",
            location.coordinate.latitude, location.coordinate.longitude, location.horizontalAccuracy,
            location.timestamp, location.lifespan);
        return;
    }
    handleLocation(location);
}

// Takes one location through the general checks, finds the distance to every fence in play, judges
// those for which it can matter, and then decides about a confirming scan and the next tracking
// wake.
void QJFenceMonitor::handleLocation(const QJDaemonLocation& inLocation) {
    MutexLock lock(mutex());
    const int services = fExternal->locationServicesState();
    QJDaemonLocation location = inLocation;
    location.restoreRawCoordinate();
    const double now = PVAbsoluteTimeGetCurrent();
    // The lines of every location are debug lines, or written when they change (docs/Logging.md).
    QJ_FENCE_DEBUG(
        "Fence: handleLocation, location, %{private}s, services, %{private}d, airplane, %{private}d, "
        "connected, %{private}d",
        locationText(location).c_str(), services, fIsAirplaneMode, fIsCompanionConnected);
    // No location will be used in this state, so the wait for one ends as well, and with it a
    // running GNSS session.
    if (services != 1 || fIsAirplaneMode || (fIsCompanionConnected && !fHasNearbyAllowedFences)) {
        cancelLocationWatchdog();
        return;
    }
    // Kept before the type filters below, so it may hold a location that was not judged.
    // fLastHandledLocation, in contrast, is the last one that was passed to a fence.
    if (location.horizontalAccuracy >= 0)
        fLastLocation = location;
    const int32_t type = location.type;
    // The type filters return before the watchdog is cancelled: a type that is switched off does
    // not count as the location being waited for.
    if (isCellType(type) && !fSettings.useCell) {
        QJ_FENCE_DEFAULT("Fence: handleLocation, Ignoring cell or LAC position as per defaults");
        return;
    }
    if (isWifiType(type) && !fSettings.useWifi) {
        QJ_FENCE_DEFAULT("Fence: handleLocation, Ignoring WiFi position as per defaults");
        return;
    }
    if ((type == kQJLocationTypeGPS || type == kQJLocationTypeGPSCoarse) && !fSettings.useGps) {
        QJ_FENCE_DEFAULT("Fence: handleLocation, Ignoring GPS position as per defaults");
        return;
    }
    if (type == kQJLocationTypePipelined && !fSettings.usePipeline) {
        QJ_FENCE_DEFAULT("Fence: handleLocation, Ignoring Pipeline position as per defaults");
        return;
    }
    const bool fineType = type == kQJLocationTypeGPS || type == kQJLocationTypeNMEA ||
                          type == kQJLocationTypeAccessory || type == kQJLocationTypeWifi ||
                          type == kQJLocationTypePipelined || type == kQJLocationTypeWifi2;
    // A precise location ends the wait, so the watchdog and both counters go back to idle. Cell
    // and coarse GPS positions are not in the list and leave the watchdog running, since a better
    // location is still wanted.
    if (fMonitoredFences.empty() || fineType) {
        QJ_FENCE_ON_CHANGE(
            fCancelForLocationLog,
            "Fence: cancelLocationWatchdog, num fences, %{public}lu, location type, %{private}s",
            static_cast<unsigned long>(fMonitoredFences.size()), QJLocationTypeToString(type));
        cancelLocationWatchdog();
        fIsWaitingForLocationCount = 0;
        fScanRetryCounter = 0;
    }
    QJ_FENCE_DEBUG("Fence: Handling location, %{private}+.8f, %{private}+.8f, acc, %{private}.2f, timestamp, "
                   "%{private}.1lf",
                   location.coordinate.latitude, location.coordinate.longitude, location.horizontalAccuracy,
                   location.timestamp);
    // Read before the fences are judged, so a change made during the judging counts from the next
    // location on.
    const bool trackingEngaged = fContinuousTrackingEngaged;
    // These times become bits in getRecentEvents, which go out with a status change to show what
    // led up to it.
    if (isCellType(type))
        fEventTimes[kEventCellLocation] = now;
    else if (isWifiType(type))
        fEventTimes[kEventWifiLocation] = now;
    else if (isSatelliteOrAccessory(type))
        fEventTimes[kEventGpsLocation] = now;
    const double moved = QJDistanceCalc::distanceBetween(
        fLastHandledLocation.coordinate.latitude, fLastHandledLocation.coordinate.longitude,
        location.coordinate.latitude, location.coordinate.longitude);
    // Tells whether the location adds something to the last handled one: 25 metres moved, 10
    // seconds passed, or an accuracy that has come below 50 metres. A location 3 seconds later, 8
    // metres away and about as accurate is not significant. It is worked out before the loop
    // because the loop overwrites fLastHandledLocation.
    const bool significant =
        moved >= 25 || std::fabs(fLastHandledLocation.timestamp - location.timestamp) >= 10 ||
        (location.horizontalAccuracy < 50 && fLastHandledLocation.horizontalAccuracy >= 50);
    // Stands for no fence nearby. If no fence is looked at, the value remains and pushes the next
    // tracking wake far out.
    double minDistanceToFence = 5000000, minDistanceToOutside = 5000000;
    int dispatched = 0, needScan = 0;
    // A copy of the keys, as judging a fence notifies clients, and these may remove fences during
    // the loop. For the same reason each fence is looked up again before use.
    std::vector<Fence> fences;
    for (const auto& [fence, record] : fMonitoredFences)
        if (record.started && mayMonitorFence(fence))
            fences.push_back(fence);
    for (const auto& fence : fences) {
        auto it = fMonitoredFences.find(fence);
        if (it == fMonitoredFences.end())
            continue;
        const int32_t lastStatus = it->second.lastStatus;
        // The distance is measured in the fence's own frame.
        QJDaemonLocation copy = location;
        if (fence.referenceFrame == kQJLocationReferenceFrameChinaShifted)
            shiftLocationForFence(fence, copy);
        // The distance to the fence's edge in the best case for being near: distance to the centre
        // minus radius minus accuracy. At 1,500 metres from the centre, with radius 200 and
        // accuracy 65, it is 1,235 metres; at 50 metres it is -215, so a negative value means that
        // the device may be inside.
        const double b =
            QJDistanceCalc::distanceBetween(fence.latitude, fence.longitude, copy.coordinate.latitude,
                                            copy.coordinate.longitude) -
            fence.effectiveDistance - copy.horizontalAccuracy;
        minDistanceToFence = std::min(minDistanceToFence, b);
        // Leaves out the fences the device is inside of. It answers whether a new entry is near,
        // which decides below whether GNSS is worth starting while Wi-Fi is off.
        if (lastStatus != FT::Inside)
            minDistanceToOutside = std::min(minDistanceToOutside, b);
        // The status cannot have changed when a precise location puts the edge 50 kilometres or
        // more away. The distance has already gone into the minima by then, so the wakes are still
        // planned with this fence.
        if (lastStatus == FT::Outside && isFineOrSatellite(type) && b >= 50000)
            continue;
        // Judged if the fence has no status yet, if the last handled location was coarse, if this
        // one is not of the satellite kind, if it is significant, or if a location is being waited
        // for. What remains is a dense satellite stream with nothing new, which would just repeat
        // the last result.
        const bool dispatch = lastStatus == FT::Unknown || !isFineOrSatellite(fLastHandledLocation.type) ||
                              !isSatelliteOrAccessory(type) || significant || fIsWaitingForLocationCount != 0;
        if (!dispatch)
            continue;
        fLastHandledLocation = location;
        // The fence is judged from the unshifted location: the judging shifts it into the fence's frame
        // itself, and a location already shifted would count as one it cannot shift.
        handleLocationFence(location, fence);
        ++dispatched;
        // A confirming scan is worth its power for a fence within 25 kilometres or one without a
        // status.
        if (b <= 25000 || lastStatus == FT::Unknown)
            ++needScan;
    }
    bool scanWanted = false;
    // Wi-Fi works again, so requestScan goes back from its short watchdog interval to the long
    // one.
    if (isWifiType(type))
        fLastWatchdogExpiry = 0;
    // A cell position wants confirmation. With Wi-Fi on, a scan is requested. With Wi-Fi off and
    // every fence the device is outside of beyond 25 kilometres, the wait is dropped. Otherwise,
    // at most once in 600 seconds, the watchdog is armed directly.
    if (isCellType(type) && !fMonitoredFences.empty()) {
        if (fIsWifiPowered) {
            QJ_FENCE_DEFAULT("Fence: request a scan to comfirm cell location, fences, %{public}lu",
                             static_cast<unsigned long>(fMonitoredFences.size()));
            scanWanted = true;
        } else if (minDistanceToOutside > 25000) {
            QJ_FENCE_DEFAULT("Fence: cancelLocationWatchdog, wifi off, minDistance, %{private}lf",
                             minDistanceToOutside);
            cancelLocationWatchdog();
            fIsWaitingForLocationCount = 0;
            fScanRetryCounter = 0;
        } else if (std::fabs(now - fLastCellConfirmation) > 600 && !fGnssRunning) {
            fLastCellConfirmation = now;
            // Stage 1 with a wait of 5 seconds takes the usual watchdog path, which may start
            // GNSS. The retry counter of 3 lies past both steps of onWifiNotificationScan, so no
            // scan is tried on the way.
            fIsWaitingForLocationCount = 1;
            fScanRetryCounter = 3;
            scheduleLocationWatchdog(5);
        }
    }
    if (scanWanted && needScan > 0) {
        QJ_FENCE_DEFAULT(
            "Fence: requesting a scan, numOfFencesNeedScan, %{public}d, minDistanceToFence, %{private}.1lf",
            needScan, minDistanceToFence);
        // Goes through triggerReceived instead of straight to requestScan, so it merges with other
        // triggers and meets the distance check there. It does not ask for a watchdog itself, but
        // one asked for by an earlier trigger stays due.
        triggerReceived("handleLocation.cell2wifi", false);
    } else {
        QJ_FENCE_DEBUG(
            "Fence: avoid a scan, numOfFencesNeedScan, %{public}d, minDistanceToFence, %{private}.1lf",
            needScan, minDistanceToFence);
    }
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"fenceUpdate", PVNumber::createSInt64(int64_t(fMonitoredFences.size()))},
                                  {"numOfDispatchedChecks", PVNumber::createSInt64(dispatched)},
                                  {"horizontalAccuracy", PVNumber::createDouble(location.horizontalAccuracy)},
                                  {"minDistanceToFence", PVNumber::createDouble(minDistanceToFence)}}),
            "vantaged");
    if (trackingEngaged) {
        QJ_FENCE_DEBUG("Fence: Dispatch continuous engagement");
        // The accuracy comes off once more, with 0 as the floor: from the 1,235 metres above and
        // an accuracy of 65, 1,170 are stored. The time stored is the location's own, so
        // projectedDistance also accounts for its age on arrival. Both must be set before the call
        // below, which plans the next wake from them.
        fMinDistanceToFence = std::max(0.0, minDistanceToFence - location.horizontalAccuracy);
        fMinDistanceToFenceTimestamp = location.timestamp;
        engageContinuousTrackingIfNeeded();
        QJDaemonCache::instance()->set("LastFenceActivityTimestamp", now);
    }
    // Judging a fence ends with this recalculation. Here it is made up for when a location was
    // awaited but every fence was too far away or not eligible.
    if (dispatched == 0 && fIsWaitingForLocationCount != 0)
        fWifi->recalculateIfNeeded();
}

// The way in for callers that hold a copied key instead of a record. A fence removed since the
// copy was made is logged and skipped.
void QJFenceMonitor::handleLocationFence(const QJDaemonLocation& location, const Fence& fence) {
    MutexLock lock(mutex());
    auto it = fMonitoredFences.find(fence);
    if (it == fMonitoredFences.end()) {
        QJ_FENCE_DEFAULT(
            "#Warning Fence: Attempt to handle location <%{private}+.8f,%+.8f> acc %{public}.2f for "
            "non-present fence %{public}s/%{private}s",
            location.coordinate.latitude, location.coordinate.longitude, location.horizontalAccuracy,
            fence.bundleId.c_str(), fence.identifier.c_str());
        return;
    }
    if (fIsCompanionConnected && !(fence.monitorFlags & kFenceFlagNearbyAllowed))
        QJ_FENCE_ERROR("Processing location when not supposed to");
    const Fence stored = it->first;
    handleLocationMonitoredFence(location, stored, it->second);
}

// Brings the location into the fence's frame. True means it can be compared with the fence; false
// means that the coordinate needs no shift, is shifted already or could not be shifted. The
// results go through local variables, so on false the location is unchanged.
bool QJFenceMonitor::shiftLocationForFence(const Fence& fence, QJDaemonLocation& location) {
    if (fence.referenceFrame != kQJLocationReferenceFrameChinaShifted)
        return true;
    if (!fShifter->needsShifting(location.coordinate.latitude, location.coordinate.longitude) ||
        location.referenceFrame == kQJLocationReferenceFrameChinaShifted)
        return false;
    double lat = location.coordinate.latitude, lon = location.coordinate.longitude,
           acc = location.horizontalAccuracy;
    if (!fShifter->shiftCoordinate(lat, lon, acc))
        return false;
    location.coordinate.latitude = lat;
    location.coordinate.longitude = lon;
    location.horizontalAccuracy = acc;
    location.referenceFrame = kQJLocationReferenceFrameChinaShifted;
    return true;
}

// Judges one fence: t is its last status, d the new one, m the settled state recorded for the
// fence and o that of the device. From these it decides whether to notify, updates the record,
// sends the change and chooses the technologies anew where needed.
void QJFenceMonitor::handleLocationMonitoredFence(const QJDaemonLocation& inLocation, const Fence& fence,
                                                  Record& record) {
    assertOwned();
    const int32_t t = record.lastStatus;
    const int32_t m = record.settledInsideStatus;
    const int32_t o = fSettledState;
    QJDaemonLocation location = inLocation;
    const double now = PVAbsoluteTimeGetCurrent();
    const bool cantShift = fence.referenceFrame == kQJLocationReferenceFrameChinaShifted &&
                           !shiftLocationForFence(fence, location);
    const double h = QJDistanceCalc::distanceBetween(
        location.coordinate.latitude, location.coordinate.longitude, fence.latitude, fence.longitude);
    // A precise location has done what the next tracking wake would do, so that wake is moved
    // back.
    checkPostponeContinuousTracking(location.type, false);
    const int32_t s = getStatusFromLocation(location, fence, record, h, fIsWifiPowered);
    int32_t d = s;
    // The distance means nothing when the two frames differ. A location that cannot be brought
    // into the shifted frame therefore counts as outside for a fence the device was in, and so
    // yields an exit; for a fence with any other status it is ignored.
    if (cantShift) {
        if (t != FT::Inside)
            return;
        d = FT::Outside;
    }
    const bool wantsEntry = fence.monitorFlags & kFenceFlagEntry;
    const bool wantsExit = fence.monitorFlags & kFenceFlagExit;
    const bool conservative = wantsEntry && (fence.monitorFlags & kFenceFlagConservativeEntry);
    auto filtered = [&](const char* why) {
        QJ_FENCE_DEFAULT("Fence: %{private}s, filtering unwanted, %{private}s, nofitication, %{public}s",
                         fence.identifier.c_str(), statusText(d), why);
    };
    bool notify = false;
    if (d == t || d == FT::Unknown) {
        // The one case that notifies without a change of status: an entry held back earlier. The
        // device came in while not settled, so the record says Inside and No; now the device is
        // settled, this judgement says Inside again, the entry goes out, and the record moves to
        // Yes so that it does not go out a second time.
        if (o == kSettledStateYes && m == kSettledStateNo && t == FT::Inside && d == FT::Inside) {
            if (conservative)
                notify = true;
            else
                filtered("not interested in conservative entry");
        }
    } else {
        if (d == FT::Inside) {
            notify = wantsEntry;
            if (!notify)
                filtered("not interested in entry");
        } else if (d == FT::Outside) {
            notify = wantsExit;
            if (!notify)
                filtered("not interested in exit");
        } else {
            notify = true;
        }
        // A fence with conservative entry announces an entry once the device has settled, and an
        // exit if the settled state was reached inside. Driving through such a fence gives
        // neither: the entry is held back for lack of settling, and the exit is dropped because no
        // entry was announced for it.
        if (conservative) {
            if (d == FT::Inside && o != kSettledStateYes) {
                filtered("has not achieved settled state yet");
                notify = false;
            } else if (d == FT::Outside && m != kSettledStateYes && wantsExit) {
                filtered("never achieved settled state for entry notification");
                notify = false;
            }
        }
    }
    const uint32_t events = getRecentEvents();
    QJ_FENCE_DEFAULT(
        "Fence: fenceUpdate, %{private}s, bundle, %{private}s, type, %{private}-16s, loc, %{private}12.7lf, "
        "%{private}12.7lf, acc, %{public}4.0lf, distance, %{private}9.0lf, tech, %{private}4s%{private}s, "
        "change, %{private}d, cont, %{private}d, fence, %{private}12.8lf, %{private}12.8lf, "
        "%{private}.1lf, %{private}.1lf, sCount, %{private}d, %{private}d, trig, %{private}d, "
        "%{private}d, sinceLastLoc, %{private}.1lf, events, 0x%{private}08x, status, %{private}-10s => "
        "%{private}-10s, settled state, %{private}s ==> %{private}s, cantShiftButNeedTo, %{private}d",
        fence.identifier.c_str(), fence.bundleId.c_str(), QJLocationTypeToString(location.type),
        location.coordinate.latitude, location.coordinate.longitude, location.horizontalAccuracy, h,
        monitoringTechToString(record.activeTech).c_str(), fIsWifiPowered ? "+" : "-", notify,
        fContinuousTrackingEngaged, fence.latitude, fence.longitude, fence.effectiveDistance, fence.timestamp,
        fDelayedTriggerCount, fSettings.delayedTriggerCountMax, fIsWaitingForLocationCount, fScanRetryCounter,
        now - record.lastLocCheck, events, statusText(t), statusText(d), settledStateToString(m),
        settledStateToString(o), cantShift);
    // Unknown leaves the record alone, so a vague location between two that say Inside does not
    // cause a second entry. The record is updated before clients are notified; one that asks for
    // the region state while handling the notification gets the new status.
    if (d != FT::Unknown) {
        record.lastStatus = d;
        if (t == FT::Outside && d == FT::Inside)
            record.settledInsideStatus = kSettledStateNo;
        else if (o == kSettledStateYes && m != kSettledStateYes && d == FT::Inside)
            record.settledInsideStatus = kSettledStateYes;
    }
    if (notify && (m != o || d != t)) {
        // The fence in the notification is a copy carrying the old status, the time of the last
        // check that could be relied on and the bits of recent events. The new status stands in
        // data.status.
        NotificationData data;
        data.fence = fence;
        data.fence.lastStatus = t;
        data.fence.changeTime = record.lastLocCheck;
        data.fence.monitorContext = static_cast<int32_t>(events);
        data.status = d;
        data.location = location;
        notifyClientsWithData(kNotificationFenceStatusChanged, data, false);
    }
    // Choosing technologies asks the sub-monitors, so it is not done for every location. It is due
    // the first time, after a change of status or settled state, and when the distance has moved
    // by 100 metres since the last choice: chosen at 900 metres, it stands at 850 and is made
    // again at 790.
    if (record.lastTechCheckTime < 0 || d != t || std::fabs(record.lastTechCheckDis - h) >= 100 ||
        record.settledInsideStatus != m) {
        adjustTechLevel(fence, record, getRequiredTechLevel(fence, record, location), d != t);
        record.lastTechCheckDis = h;
        record.lastTechCheckTime = now;
    }
    record.lastDistance = h;
    if (isFineOrSatellite(location.type)) {
        record.lastLocCheck = now;
    } else if (location.type == kQJLocationTypeWifiLegacy) {
        PV_ASSERT(false);
    }
    // A coarse judgement leaves the last check time alone: it was not a check the fence can rely on, and
    // moving it (least of all past now) would give the next change a wrong change time.
    fWifi->recalculateIfNeeded();
}

// Precise types move the tracking wake. Cell and coarse GPS do so when force is set, as they do
// not replace the precise location that the wake is meant to obtain. The retired type is a broken
// invariant here, since onLocationNotification drops it.
void QJFenceMonitor::checkPostponeContinuousTracking(int32_t type, bool force) {
    switch (type) {
    case kQJLocationTypeGPS:
    case kQJLocationTypeNMEA:
    case kQJLocationTypeAccessory:
    case kQJLocationTypeWifi:
    case kQJLocationTypePipelined:
    case kQJLocationTypeWifi2:
        scheduleNextTrackingWake();
        break;
    case kQJLocationTypeCell:
    case kQJLocationTypeGPSCoarse:
        if (force)
            scheduleNextTrackingWake();
        break;
    case kQJLocationTypeWifiLegacy:
        QJ_FENCE_FAULT("checkPostponeContinuousTracking");
        PV_ASSERT(false);
        break;
    default:
        break;
    }
}

uint32_t QJFenceMonitor::getRecentEvents() {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    // Spans a full series of delayed triggers and one interval more, so the event that began a
    // series is still reported when its last trigger brings the change. A maximum of 3 and an
    // interval of 60 seconds would give 240 seconds.
    const double window = (fSettings.delayedTriggerCountMax + 1) * fSettings.delayedTriggerInterval;
    uint32_t bits = 0;
    // The bits recorded by this class, where a time of 0 means that the event has not happened.
    // The Wi-Fi monitor adds its own bits for the same window on return.
    for (int bit : {0, 1, 5, 6, 9, 10, 11, 12})
        if (fEventTimes[bit] != 0 && std::fabs(now - fEventTimes[bit]) <= window)
            bits |= 1u << bit;
    return bits | fWifi->getRecentTriggerEvents(now, window);
}

// ---------------------------------------------------------------- triggers, scans, watchdog, GNSS

double QJFenceMonitor::projectedDistance(double t, double horizon) const {
    const double age = std::fabs(t - fMinDistanceToFenceTimestamp);
    if (age >= horizon)
        return 0;
    return std::max(0.0, fMinDistanceToFence - kMaxSpeed * age);
}

// The common way in for everything that hints at movement. The request for a watchdog is
// remembered until a scan uses it, so a trigger without one cannot cancel the wish of an earlier
// trigger it is merged with.
void QJFenceMonitor::triggerReceived(const char* reason, bool watchdogNeeded) {
    MutexLock lock(mutex());
    fNeedWatchdog = fNeedWatchdog || watchdogNeeded;
    fLastTriggerTime = PVAbsoluteTimeGetCurrent();
    if (!fSettings.consolidate) {
        triggerReceivedNow();
        return;
    }
    QJ_FENCE_DEFAULT(
        "Fence: triggerReceived, reason, %{private}s, schedule a consolidated trigger, %{private}p, "
        "fIsConsolidatedTriggerPending, %{private}d, fConsolidatedTriggersTimeInterval, %{private}.2lf, "
        "isLocationWatchdogNeeded, %{private}d, %{private}d",
        reason, static_cast<void*>(fConsolidatedTrigger.get()), fIsConsolidatedTriggerPending,
        fSettings.consolidateInterval, watchdogNeeded, fNeedWatchdog);
    // Triggers that come while one is pending join it. The timer is not pushed back by them, so a
    // steady run of triggers cannot put the scan off for ever.
    if (fConsolidatedTrigger && !fIsConsolidatedTriggerPending) {
        fConsolidatedTrigger->setNextFireAfterDelay(fSettings.consolidateInterval);
        fConsolidatedTrigger->updateScheduler();
        fIsConsolidatedTriggerPending = true;
    }
}

void QJFenceMonitor::onConsolidatedTrigger() {
    MutexLock lock(mutex());
    // The firing may already be queued when shutdown() lets the timer go.
    if (!fConsolidatedTrigger) {
        QJ_FENCE_DEFAULT("Fence: ignore, onConsolidatedTrigger, shutdown?");
        return;
    }
    QJ_FENCE_DEFAULT("Fence: onConsolidatedTrigger, calling triggerReceivedNow");
    triggerReceivedNow();
}

void QJFenceMonitor::triggerReceivedNow() {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    const double projected = projectedDistance(now, kTriggerHorizon);
    const int services = fExternal->locationServicesState();
    QJ_FENCE_DEFAULT(
        "Fence: triggerReceivedNow, isWifiPowered, %{public}d, isLocationEnabled, %{public}d, "
        "numOfFences, %{public}lu, airplane, %{public}d, connected, %{private}d, watchdogNeeded, "
        "%{private}d, minDist, %{private}.1lf, %{private}.1lf, minDistNextWake, %{private}.1lf",
        fIsWifiPowered, services, static_cast<unsigned long>(fMonitoredFences.size()), fIsAirplaneMode,
        fIsCompanionConnected, fNeedWatchdog, fMinDistanceToFence, projected,
        projected - kMaxSpeed * fSettings.trackingInterval);
    // Scans if a fence could be reached before the next tracking wake. With a top speed of 50
    // metres a second and an interval of 900 seconds, that is 45 kilometres: a projected distance
    // of 30 leads to a scan, one of 60 does not, because the tracking wake will look again in
    // time.
    if (services == 1 && projected - kMaxSpeed * fSettings.trackingInterval <= 0 && fIsWifiPowered &&
        !fIsAirplaneMode && !fMonitoredFences.empty() &&
        (!fIsCompanionConnected || fHasNearbyAllowedFences)) {
        QJ_FENCE_DEFAULT("Fence: Trigger received; performing WiFi scan, minDistanceToFence, %{private}.1lf",
                         projected);
        requestScan();
    } else {
        QJ_FENCE_DEFAULT("Fence: ignoring trigger event");
        fWifi->recalculateIfNeeded();
    }
    // Cleared last and on both paths. A trigger raised from within this run still finds the flag
    // set and arms no further timer.
    fIsConsolidatedTriggerPending = false;
}

// Asks for a Wi-Fi location and, if a trigger wanted it, arms the watchdog that acts when none
// arrives.
void QJFenceMonitor::requestScan() {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    const bool eligible =
        !fMonitoredFences.empty() && !fIsAirplaneMode && (!fIsCompanionConnected || fHasNearbyAllowedFences);
    // The watchdog normally waits 30 seconds. If it ran out recently, within one and a half
    // tracking intervals, Wi-Fi is probably of little use here, so the step to GNSS comes after
    // 20.
    double interval = 30;
    if (std::fabs(now - fLastWatchdogExpiry) <= 1.5 * fSettings.trackingInterval) {
        QJ_FENCE_DEFAULT("Fence: last watchdog fired, %{private}.1lf, ago, watchdogInterval, %{private}1lf",
                         now - fLastWatchdogExpiry, 20.0);
        interval = 20;
    }
    const double dtScan = now - fLastScanTime;
    QJ_FENCE_DEFAULT(
        "Fence: need a scan, count, %{public}d, %{public}d, dt_scan, %{private}.1lf, dt_watchdog, "
        "%{private}.1lf, interval, %{private}.1lf, needWatchdog, %{public}d",
        fIsWaitingForLocationCount, fScanRetryCounter, dtScan, now - fLastWatchdogExpiry, interval,
        fNeedWatchdog);
    if (!eligible)
        return;
    // A scan is requested when no location is awaited. If one is, a further request waits until
    // 180 seconds have passed since the last scan, so that triggers do not pile up scans.
    if (fIsWifiPowered && (dtScan >= 180 || fIsWaitingForLocationCount <= 0)) {
        requestWifiLocationUpdate("requestScan");
        fLastScanTime = now;
        // Stage 1 starts here: the wait begins with no retries used. With GNSS already running
        // there is nothing for the watchdog to step up to, and its running stage is left as it is.
        if (fNeedWatchdog && !fGnssRunning) {
            scheduleLocationWatchdog(interval);
            fIsWaitingForLocationCount = 1;
            fScanRetryCounter = 0;
        }
        fNeedWatchdog = false;
    } else if (dtScan >= 10 && fIsWaitingForLocationCount >= 1 && fScanRetryCounter >= 2) {
        QJ_FENCE_DEFAULT("Fence: startScan, requesting a receovery scan");
        fLastScanTime = now;
        requestWifiLocationUpdate("requestScan.recovery");
    }
}

void QJFenceMonitor::requestWifiLocationUpdate(const char* reason) {
    QJ_FENCE_DEFAULT("Fence: request update, reason, %{private}s", reason);
    fExternal->requestWifiLocationUpdate(QJWifiLocationUpdateRequest(
        QJWifiLocationUpdateRequest::kTypeClientUpdate, false, PVAbsoluteTimeGetCurrent()));
}

// There is one watchdog timer, so a new call replaces the earlier date. That is how the expedited
// 5-second wait overrides a longer one.
void QJFenceMonitor::scheduleLocationWatchdog(double dt) {
    if (!fWatchdogTimer) {
        QJ_FENCE_DEFAULT("Fence: scheduleLocationWatchdog, ignore, shutdown?");
        return;
    }
    const double at = PVAbsoluteTimeGetCurrent() + dt;
    fWatchdogTimer->setNextFireDate(at);
    QJ_FENCE_DEFAULT("Fence: scheduleLocationWatchdog, at %{private}.1lf, in, %{private}.1lf, seconds", at,
                     dt);
}

// Also ends a running GNSS session and releases the power assertion, both of which belong to the
// wait. It does not touch the stage and the retry counter; callers that end the wait for good
// reset those as well.
void QJFenceMonitor::cancelLocationWatchdog() {
    if (fWatchdogTimer) {
        if (fIsWaitingForLocationCount != 0)
            QJ_FENCE_DEFAULT("Fence: loc watchdog cancel, count, %{public}d, %{public}d, client, %{public}d",
                             fIsWaitingForLocationCount, fScanRetryCounter, fGnssRunning);
        QJ_FENCE_ON_CHANGE(fCancelWatchdogLog, "Fence: cancelLocationWatchdog");
        fWatchdogTimer->setNextFireDate(kQJPersistentTimerNever);
    } else {
        QJ_FENCE_DEFAULT("Fence: cancelLocationWatchdog, ignore, shutdown?");
    }
    if (fGnssRunning)
        stopGps();
    if (fPowerAssertion->isHeld())
        fPowerAssertion->releasePowerAssertion();
}

// The wait has two stages. The first expiry asks Wi-Fi again, may start GNSS and waits 30 seconds
// more; the second stops GNSS and gives up. With a scan at 0 and an interval of 30, that is at 30
// and 60 seconds, unless a precise location cancels the wait before.
void QJFenceMonitor::onLocationWatchdogExpired() {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    const double previous = fPreviousWatchdogCall == 0 ? now : fPreviousWatchdogCall;
    fEventTimes[kEventWatchdog] = now;
    const int services = fExternal->locationServicesState();
    const double sinceLastGps = now - fLastGnssSessionStart;
    const double sinceLastContTimer = now - fEventTimes[kEventTrackingWake];
    QJ_FENCE_DEFAULT("loc watchdog expired, count, %{public}d, %{public}d", fIsWaitingForLocationCount,
                     fScanRetryCounter);
    QJ_FENCE_DEFAULT(
        "Fence: onLocationWatchdogExpired, since last, %{private}.1lf, isLocationEnabled, %{public}d, "
        "last scan, %{private}.1lf, fIsWaitingForLocationCount, %{public}d, sinceLastGpsSession, "
        "%{private}.1lf, %{private}.1lf, sinceLastContTimer, %{private}.1lf, %{private}.1lf, "
        "fScanRetryCounter, %{public}d",
        now - previous, services, now - fLastScanTime, fIsWaitingForLocationCount, sinceLastGps,
        kSecondsBetweenGPSSessions, sinceLastContTimer, fSettings.trackingInterval, fScanRetryCounter);
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(
            PVDictionary::create(
                {{"onLocationWatchdogExpired", PVNumber::createSInt64(fIsWaitingForLocationCount)},
                 {"sinceLastGpsSession", PVNumber::createDouble(sinceLastGps)},
                 {"kSecondsBetweenGPSSessions", PVNumber::createDouble(kSecondsBetweenGPSSessions)},
                 {"sinceLastContTimer", PVNumber::createDouble(sinceLastContTimer)}}),
            "vantaged");
    if (services == 1 && fIsWaitingForLocationCount == 1) {
        fLastWatchdogExpiry = now;
        // Armed before GNSS is started, so there is a further expiry to stop the session and
        // release the power assertion, even if the session fails to start.
        scheduleLocationWatchdog(30);
        requestWifiLocationUpdate("onLocationWatchdogExpired");
        // GNSS is costly, so sessions keep a distance of kSecondsBetweenGPSSessions. Except on a
        // watch, a tracking wake in the last 60 seconds lifts this limit, as such a wake needs an
        // answer.
        const bool gpsDue =
            sinceLastGps >= kSecondsBetweenGPSSessions || (!fExternal->isWatch() && sinceLastContTimer <= 60);
        if (!fGnssRunning && gpsDue)
            startGps(now);
        else
            QJ_FENCE_DEFAULT("Fence: onLocationWatchdogExpired, not starting GPS, sinceLastGpsSession, "
                             "%{private}.1lf, %{private}.1lf",
                             sinceLastGps, kSecondsBetweenGPSSessions);
    } else {
        cancelLocationWatchdog();
    }
    // The else matters: a wait that moves from stage 1 to 2 in this call must not also be closed
    // by it. Closing stage 2 is the point at which the area counts as one without a Wi-Fi
    // location.
    if (fIsWaitingForLocationCount == 1) {
        fIsWaitingForLocationCount = 2;
        fScanRetryCounter = 0;
    } else if (services == 1 && fIsWaitingForLocationCount == 2) {
        fIsWaitingForLocationCount = 0;
        fScanRetryCounter = 0;
        handleNoWifiVuvArea();
    }
    fPreviousWatchdogCall = now;
}

// The power assertion is taken first, to keep the device awake for the session, and is released by
// cancelLocationWatchdog. The session time is recorded after a successful start, so a failed one
// does not use up the pause between sessions.
void QJFenceMonitor::startGps(double now) {
    if (!fExternal->isGnssSupported())
        return;
    if (!fPowerAssertion->isHeld())
        fPowerAssertion->takePowerAssertion("onLocationWatchdogExpire");
    QJ_FENCE_DEFAULT("Fence: onLocationWatchdogExpired, start gps");
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(
            PVDictionary::create(
                {{"WatchdogExpiredStartGps", PVNumber::createSInt64(fIsWaitingForLocationCount)}}),
            "vantaged");
    if (fGnssRunning)
        fExternal->stopGnssSession();
    fGnssRunning = fExternal->startGnssSession();
    if (!fGnssRunning) {
        QJ_FENCE_ERROR("Fence: failed to start GPS, client, %{public}p", nullptr);
        return;
    }
    fLastGnssSessionStart = now;
    fEventTimes[kEventGnss] = now;
    QJ_FENCE_DEFAULT("Fence: register gps client, %{private}d", fGnssRunning);
    QJ_FENCE_DEFAULT("#Notice loc watchdog expired, count, %{public}d, %{public}d, client, %{public}d",
                     fIsWaitingForLocationCount, fScanRetryCounter, fGnssRunning);
}

void QJFenceMonitor::stopGps() {
    if (!fGnssRunning)
        return;
    QJ_FENCE_DEFAULT("Fence: unregister gps client, %{private}d", fGnssRunning);
    fExternal->stopGnssSession();
    fGnssRunning = false;
}

// No location could be had, so the stored distance is worth nothing. Setting it to 0 makes
// projectedDistance answer 0: tracking wakes come at their shortest interval and triggers are no
// longer discarded as too far away.
void QJFenceMonitor::handleNoWifiVuvArea() {
    MutexLock lock(mutex());
    const bool recalculated = fWifi->recalculateIfNeeded();
    QJ_FENCE_DEFAULT(
        "Fence: handleNoWifiVuvArea, recalculated, %{public}d, fMinDistanceToFence, %{private}.1lf, "
        "fMinDistanceToFenceTimestamp, %{private}.1lf",
        recalculated, fMinDistanceToFence, fMinDistanceToFenceTimestamp);
    fMinDistanceToFence = 0;
    fMinDistanceToFenceTimestamp = 0;
    engageContinuousTrackingIfNeeded();
}

void QJFenceMonitor::onWifiNotificationState(int32_t notification, bool power) {
    MutexLock lock(mutex());
    if (notification != 1) {
        QJ_FENCE_DEFAULT("#Warning Fence: monitor, got unhandled, %{public}d", notification);
        return;
    }
    fIsWifiPowered = power;
    QJ_FENCE_DEFAULT("Fence: Got kNotificationPower, isWifiPowered, %{public}d", power);
    // Without Wi-Fi the awaited location will not come, so the wait ends, GNSS included. A later
    // cell position can begin a new one through the branch for Wi-Fi off in handleLocation.
    if (!power) {
        fIsWaitingForLocationCount = 0;
        fScanRetryCounter = 0;
        cancelLocationWatchdog();
    }
}

// Looks for scans that bring nothing while a location is awaited, and shortens the wait
// accordingly. Notification 3 is a scan result and 4 a scan error.
void QJFenceMonitor::onWifiNotificationScan(int32_t n) {
    MutexLock lock(mutex());
    if (fExternal->locationServicesState() != 1 || fMonitoredFences.empty())
        return;
    const bool reachable = fExternal->reachable();
    bool retry = false;
    if (n == 3) {
        double time = 0;
        size_t count = 0;
        fExternal->scanResult(time, count);
        const double age = PVAbsoluteTimeGetCurrent() - time;
        // Every scan: a debug line.
        QJ_FENCE_DEBUG(
            "Fence: monitor, got kNotificationScan, result, %{private}lu, time, %{private}.1lf, age, "
            "%{private}.1lf, numFences, %{public}lu, locationCount, %{public}d, %{public}d, "
            "reachability, %{public}d",
            static_cast<unsigned long>(count), time, age, static_cast<unsigned long>(fMonitoredFences.size()),
            fIsWaitingForLocationCount, fScanRetryCounter, reachable);
        // A result with entries that is less than 15 seconds old is what was wanted, and the
        // location is left to follow. An empty or old one is handled like an error.
        if (count > 0 && age < 15)
            return;
        retry = fIsWifiPowered && fIsWaitingForLocationCount >= 1;
    } else if (n == 4) {
        QJ_FENCE_DEFAULT("scan result, count, wait, %{public}d, retry, %{public}d, error",
                         fIsWaitingForLocationCount, fScanRetryCounter);
        retry = fIsWifiPowered && fIsWaitingForLocationCount > 0;
    } else {
        QJ_FENCE_DEFAULT("#Warning Fence: monitor, got unhandled, %{public}d", n);
    }
    if (!retry)
        return;
    // Without the network another scan is not tried. The watchdog is brought forward to 5 seconds,
    // and the counter ends at 3, past the steps below, so they do not run for this wait if the
    // network returns.
    if (!reachable) {
        QJ_FENCE_DEFAULT("Fence: no reachability, expedite watchdog, %{public}.1lf", 0.0);
        fScanRetryCounter = 2;
        if (fGnssRunning)
            QJ_FENCE_DEFAULT("Fence: no urgent watchdog, GPS client, %{private}d", fGnssRunning);
        else
            scheduleLocationWatchdog(5);
        ++fScanRetryCounter;
    } else if (fIsWifiPowered) {
        // The counter leads through the failures of one wait. At 0 and 1 a failed scan is
        // repeated, at 2 the watchdog is brought forward to 5 seconds, and at 3 nothing more is
        // done until the watchdog decides.
        if (fScanRetryCounter <= 1) {
            QJ_FENCE_DEFAULT(
                "Fence: startScan, requesting a scan due to an error / empty scan, fScanRetryCounter, "
                "%{public}d",
                fScanRetryCounter);
            requestWifiLocationUpdate("onWifiNotification");
            ++fScanRetryCounter;
        } else if (fScanRetryCounter == 2 && !fGnssRunning) {
            QJ_FENCE_DEFAULT(
                "Fence: expedite location watchdog due to empty / error scan , %{public}d, %{public}d, "
                "urgentWatchdogActivation, %{public}.1lf",
                fIsWaitingForLocationCount, fScanRetryCounter, 5.0);
            scheduleLocationWatchdog(5);
            ++fScanRetryCounter;
        }
    }
}

// ---------------------------------------------------------------- wakes and outside events

void QJFenceMonitor::engageContinuousTrackingIfNeeded() {
    MutexLock lock(mutex());
    if (!mayMonitor()) {
        QJ_FENCE_DEFAULT(
            "Fence: location services disabled, no continous tracking, %{public}d, isAirplaneMode, "
            "%{public}d, cConnected, %{public}d",
            fExternal->locationServicesState(), fIsAirplaneMode, fIsCompanionConnected);
        fContinuousTrackingEngaged = false;
        cancelTrackingWake();
        return;
    }
    bool engage = false;
    if (fWifi->isContinuousMonitoringNeeded()) {
        QJ_FENCE_DEFAULT("Fence: FenceMonitorWifi needs tracking");
        engage = true;
    } else if (!copyRegistrationsFor(kNotificationContinuousTrackingRequest).empty()) {
        QJ_FENCE_DEFAULT("Fence: SLC wants to track the current location");
        engage = true;
    }
    engage = engage || !fMonitoredFences.empty();
    QJ_FENCE_DEBUG("Fence: engageContinuousTrackingIfNeeded, isEngageContinousTracking, %{public}d, "
                   "numOfMonitoredFences, %{public}d",
                   engage, static_cast<int>(fMonitoredFences.size()));
    // Stored before the wake is planned, because scheduleNextTrackingWake reads it and would
    // cancel the wake otherwise.
    fContinuousTrackingEngaged = engage;
    if (engage) {
        const double timeToNextTimer = fNextTrackingWake - PVAbsoluteTimeGetCurrent();
        QJ_FENCE_DEBUG("Fence: engageContinuousTrackingIfNeeded, timeToNextTimer, %{public}lf",
                       timeToNextTimer);
        // A wake that lies ahead by less than 1.2 intervals is kept. For an interval of 900
        // seconds, one 500 seconds away stays and one 2,000 away is planned again, since the
        // device may have come closer. With none armed the stored time is 0, so the difference is
        // negative and a wake is planned.
        if (timeToNextTimer <= 0 || timeToNextTimer >= 1.2 * fSettings.trackingInterval)
            scheduleNextTrackingWake();
        createActivityAlarm("engageContinuousTrackingIfNeeded");
    } else {
        cancelTrackingWake();
        releaseActivityAlarm("engageContinuousTrackingIfNeeded");
    }
}

// Plans the next wake from the distance to the nearest fence. When monitoring or tracking is off
// it cancels the armed wake, so a caller need not check first.
void QJFenceMonitor::scheduleNextTrackingWake() {
    MutexLock lock(mutex());
    if (!fTrackingTimer) {
        QJ_FENCE_DEFAULT("Fence: ignoring, scheduleNextTrackingWake, shutdown?");
        return;
    }
    if (!fSettings.trackingWakes) {
        QJ_FENCE_DEFAULT("Fence: scheduleNextTrackingWake - disabled");
        return;
    }
    if (!mayMonitor()) {
        cancelTrackingWake();
        QJ_FENCE_DEFAULT(
            "Fence: scheduleNextTrackingWake, location services not enabled, airplane, %{public}d, "
            "cConnected, %{public}d",
            fIsAirplaneMode, fIsCompanionConnected);
        return;
    }
    if (!fContinuousTrackingEngaged) {
        cancelTrackingWake();
        QJ_FENCE_ON_CHANGE(fTrackingDisabledLog,
                           "Fence: scheduleNextTrackingWake, continous tracking is disabled");
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    const double d = projectedDistance(now, kTrackingHorizon);
    // Half the time needed to reach the nearest fence at top speed, but at least the tracking
    // interval, and an hour at most. At 50 metres a second and an interval of 900 seconds, 10
    // kilometres give 900 seconds, 120 give 1,200 and 600 are held at 3,600.
    const double interval = std::min(std::max(d / kMaxSpeed * 0.5, fSettings.trackingInterval), 3600.0);
    QJ_FENCE_DEFAULT(
        "Fence: scheduleNextTrackingWake, next wake in, %{private}.1lf, seconds, fMinDistanceToFence, "
        "%{private}.1lf, minDistanceToFence, %{private}.1lf",
        interval, fMinDistanceToFence, d);
    // This runs for each precise location judged, so the timer is left alone when the time would
    // move by less than 30 seconds.
    if (std::fabs(now + interval - fNextTrackingWake) >= 30) {
        fNextTrackingWake = now + interval;
        fTrackingTimer->setNextFireDate(fNextTrackingWake);
    } else {
        QJ_FENCE_DEFAULT("Fence: scheduleNextTrackingWake, intervalSinceLastDate is too low, %{private}.1lf",
                         now + interval - fNextTrackingWake);
    }
}

void QJFenceMonitor::cancelTrackingWake() {
    if (!fTrackingTimer) {
        QJ_FENCE_DEFAULT("Fence: ignoring, cancelTrackingWake, shutdown?");
        return;
    }
    if (!fSettings.trackingWakes) {
        QJ_FENCE_DEFAULT("Fence: cancelTrackingWake - disabled");
        return;
    }
    QJ_FENCE_ON_CHANGE(fCancelTrackingLog, "Fence: cancelTrackingWake");
    fTrackingTimer->setNextFireDate(kQJPersistentTimerNever);
    // Zero marks that no wake is armed; without it the next planning could find the old time close
    // enough and leave the timer idle.
    fNextTrackingWake = 0;
}

void QJFenceMonitor::onContinousTrackingTimer() {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    // Set before anything is triggered: onLocationWatchdogExpired looks at this time when it
    // decides whether GNSS may start early.
    fEventTimes[kEventTrackingWake] = now;
    const int services = fExternal->locationServicesState();
    QJ_FENCE_DEFAULT(
        "Fence: onContinousTrackingTimer, sleep period, %{private}.1lf, isLocationEnabled, %{public}d, "
        "sinceLastTrigger, %{private}.1lf",
        now - fPreviousTrackingCall, services, now - fLastTriggerTime);
    fPreviousTrackingCall = now;
    // The armed time has passed; the next arming must not be measured against it.
    fNextTrackingWake = 0;
    if (services != 1)
        return;
    // A trigger within the last 20 seconds has already led to a scan or a decision against one, so
    // this wake adds none.
    if (now - fLastTriggerTime >= 20)
        triggerReceived("onContinousTrackingTimer", true);
    scheduleNextTrackingWake();
}

// Arms the next of a limited series of delayed triggers, which look again some time after an event
// that hints at movement. An event passes resetCount to begin a new series. With a maximum of 3
// the timer fires three times: the count goes to 1, 2 and 3, and at 3 it is not armed again.
void QJFenceMonitor::scheduleNextTriggerWake(const char* reason, bool resetCount, double t) {
    MutexLock lock(mutex());
    if (!fSettings.issueDelayedTriggers) {
        QJ_FENCE_DEFAULT("Fence: avoid scheduleNextTriggerWake, reason, %{private}s", reason);
        return;
    }
    const double d = projectedDistance(t, kTriggerHorizon);
    // A series is worthwhile when a fence may be within 13,500 metres at time t. An old or missing
    // distance projects to 0 and so passes.
    if (d - 13500 <= 0 && !fMonitoredFences.empty() && mayMonitor()) {
        if (!fTriggerTimer)
            return;
        if (resetCount)
            fDelayedTriggerCount = 0;
        QJ_FENCE_DEFAULT(
            "Fence: scheduleNextTriggerWake in, %{private}.1lf, reason, %{private}s, count, %{public}d, "
            "%{public}d, minDistanceToFence, %{private}.1lf, minDistanceToFencesOnNextWake, "
            "%{private}.1lf",
            fSettings.delayedTriggerInterval, reason, fDelayedTriggerCount, fSettings.delayedTriggerCountMax,
            fMinDistanceToFence, d);
        if (fDelayedTriggerCount < fSettings.delayedTriggerCountMax)
            fTriggerTimer->setNextFireDate(PVAbsoluteTimeGetCurrent() + fSettings.delayedTriggerInterval);
        else
            QJ_FENCE_DEFAULT("Fence: scheduleNextTriggerWake, no more delayed triggers");
    } else {
        QJ_FENCE_DEFAULT(
            "Fence: ignore delayed trigger, numOfFences, %{public}zu, airplane, %{public}d, cConnected, "
            "%{public}d, location services, %{public}d, minDistanceToFence, %{private}.1lf",
            fMonitoredFences.size(), fIsAirplaneMode, fIsCompanionConnected,
            fExternal->locationServicesState(), d);
    }
}

void QJFenceMonitor::cancelTriggerWake() {
    QJ_FENCE_DEFAULT("Fence: cancelTriggerWake");
    if (fTriggerTimer)
        fTriggerTimer->setNextFireDate(kQJPersistentTimerNever);
}

void QJFenceMonitor::onDelayedTriggerTimer() {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    const int services = fExternal->locationServicesState();
    // Returning here ends the series, as nothing is armed again.
    if (services != 1)
        return;
    QJ_FENCE_DEFAULT(
        "Fence: onDelayedTriggerTimer, sleep period, %{private}.1lf, isLocationEnabled, %{public}d, "
        "count, %{public}d, %{public}d, sinceLastTrigger, %{private}.1lf",
        now - fPreviousDelayedCall, services, fDelayedTriggerCount, fSettings.delayedTriggerCountMax,
        now - fLastTriggerTime);
    fPreviousDelayedCall = now;
    if (now - fLastTriggerTime >= 20)
        triggerReceived("onDelayedTriggerTimer", true);
    // Counted before the next wake is planned, so that the maximum applies to the firings that
    // have happened.
    ++fDelayedTriggerCount;
    scheduleNextTriggerWake("onDelayedTriggerTimer", false, now);
}

// Arms the first look after Wi-Fi was left. It has a timer of its own, so it can be cancelled
// without touching a running series of delayed triggers; its handler then begins such a series.
void QJFenceMonitor::scheduleNextDeassociationDelayedTrigger(double t) {
    MutexLock lock(mutex());
    if (!fSettings.issueDelayedTriggers) {
        QJ_FENCE_DEFAULT("Fence: avoid scheduleNextDeassociationDelayedTrigger");
        return;
    }
    const double d = projectedDistance(t, kTriggerHorizon);
    if (d - 13500 <= 0 && !fMonitoredFences.empty() && mayMonitor()) {
        QJ_FENCE_DEFAULT(
            "Fence: scheduleNextDeassociationDelayedTrigger in, %{private}.1lf, count, %{public}d, "
            "%{public}d, airplane, %{public}d, cConnected, %{public}d",
            fSettings.delayedTriggerInterval, fDelayedTriggerCount, fSettings.delayedTriggerCountMax,
            fIsAirplaneMode, fIsCompanionConnected);
        if (fDeAssTimer && !fIsAirplaneMode && (!fIsCompanionConnected || fHasNearbyAllowedFences))
            fDeAssTimer->setNextFireDate(t + fSettings.delayedTriggerInterval);
    } else {
        QJ_FENCE_DEFAULT(
            "Fence: ignore de association trigger, numOfFences, %{public}zu, airplane, %{public}d, "
            "cConnected, %{public}d, location services, %{public}d, minDistanceToFence, %{private}.1lf",
            fMonitoredFences.size(), fIsAirplaneMode, fIsCompanionConnected,
            fExternal->locationServicesState(), d);
    }
}

void QJFenceMonitor::cancelDeassociationDelayedTrigger() {
    QJ_FENCE_DEFAULT("Fence: cancelDeassociationDelayedTrigger");
    if (fDeAssTimer)
        fDeAssTimer->setNextFireDate(kQJPersistentTimerNever);
}

void QJFenceMonitor::onDeAssTriggerTimer() {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    const int services = fExternal->locationServicesState();
    if (services != 1)
        return;
    QJ_FENCE_DEFAULT(
        "Fence: onDeAssTriggerTimer, sleep period, %{private}.1lf, isLocationEnabled, %{public}d, count, "
        "%{public}d, %{public}d, sinceLastTrigger, %{private}.1lf",
        now - fPreviousDelayedCall, services, fDelayedTriggerCount, fSettings.delayedTriggerCountMax,
        now - fLastTriggerTime);
    if (now - fLastTriggerTime >= 20)
        triggerReceived("onDeAssTriggerTimer", true);
    // The count is set to 0 and then raised, so this firing is the first of the series. With a
    // maximum of 3, two firings of the other timer follow.
    scheduleNextTriggerWake("onDeAssTriggerTimer", true, now);
    ++fDelayedTriggerCount;
}

// For the states in which nothing may be monitored. A consolidated trigger still pending is not
// cancelled here, but triggerReceivedNow checks the same states and drops it.
void QJFenceMonitor::cancelAll() {
    cancelLocationWatchdog();
    cancelTrackingWake();
    cancelTriggerWake();
    cancelDeassociationDelayedTrigger();
    cancelSettledTimer();
}

void QJFenceMonitor::createActivityAlarm(const char* reason) {
    QJ_FENCE_DEBUG("Fence: createActivityAlarm, %{private}s, %{private}p, fIsUseActivityAlarm, %{private}d",
                   reason, static_cast<void*>(fActivityAlarm.get()), fSettings.useActivityAlarm);
    // One alarm at a time: an armed one is kept, so repeated calls from
    // engageContinuousTrackingIfNeeded do not restart its waiting time.
    if (!fSettings.useActivityAlarm || fActivityAlarm)
        return;
    // The handler may run after the monitor is gone. This weak pointer is tested before anything
    // else, since even the mutex belongs to the monitor.
    std::weak_ptr<int> alive = fAlive;
    fActivityAlarm = JXActivityAlarmLocal::initWithTrigger(
        kActivityAlarmTrigger, kActivityAlarmDuration, universe()->silo(),
        [this, alive](const std::shared_ptr<JXActivityAlarmLocal>& alarm, int32_t) {
            if (!alive.lock())
                return;
            MutexLock lock(mutex());
            // The concentrator queues a firing on our silo; an alarm released before its firing ran
            // is not ours any more, and releasing "the" alarm now would drop the one armed since.
            if (fShutdown || alarm != fActivityAlarm)
                return;
            QJ_FENCE_DEFAULT("Fence: activityAlarmHandler, %{private}p, %{private}s, trigger, %{private}d",
                             static_cast<void*>(alarm.get()), "activityAlarmHandler",
                             alarm ? int(alarm->trigger()) : -1);
            triggerReceived("activityAlarmHandler", true);
            // The count is not reset, so motion continues a series but does not renew one that is
            // used up.
            scheduleNextTriggerWake("kNotificationDelayTriggerReceived", false, PVAbsoluteTimeGetCurrent());
            // One alarm fires once; continuous tracking makes the next.
            releaseActivityAlarm("createActivityAlarm-cleanup");
        });
}

void QJFenceMonitor::releaseActivityAlarm(const char* reason) {
    QJ_FENCE_DEFAULT("Fence: releaseActivityAlarm, %{private}s, %{private}p", reason,
                     static_cast<void*>(fActivityAlarm.get()));
    // Invalidated first and then let go. A firing already queued no longer matches fActivityAlarm
    // and is ignored by the handler.
    if (fActivityAlarm)
        fActivityAlarm->invalidate();
    fActivityAlarm.reset();
}

void QJFenceMonitor::onBluetoothNotification(int32_t notification,
                                             const QJBluetoothService_Type::Device& device) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: Got bluetooth notification, %{private}d", notification);
    // Connecting and disconnecting both count; other Bluetooth notifications say nothing about
    // movement.
    if (notification != 4 && notification != 5)
        return;
    const int32_t type = int32_t(device.deviceType);
    if (type == 22 || type == 17) {
        fEventTimes[kEventCarBluetooth] = PVAbsoluteTimeGetCurrent();
        QJ_FENCE_DEFAULT("Fence: Got kNotificationTriggerReceived from Bluetooth");
        // No scan is made at once. A fresh series of delayed triggers looks at the location after
        // the event, when the device may have moved.
        scheduleNextTriggerWake("kNotificationConnect / kNotificationDisconnect", true,
                                PVAbsoluteTimeGetCurrent());
    } else {
        QJ_FENCE_DEFAULT("not a car bluetooth device (%d)", type);
    }
}

void QJFenceMonitor::onStatusNotification(int32_t notification, const QJDaemonStatus_Type::NotificationData& d) {
    MutexLock lock(mutex());
    if (notification == QJDaemonStatus_Type::kNotificationBattery)
        onBatteryNotification(d.battery.level, d.battery.charged, d.battery.connected, d.battery.wasConnected);
    else if (notification == QJDaemonStatus_Type::kNotificationAirplaneMode)
        onAirplaneModeNotification(d.flag);
    else
        QJ_FENCE_DEFAULT("#Warning Fence: unknown notification, %{public}d", notification);
}

void QJFenceMonitor::onBatteryNotification(double level, bool charged, bool connected, bool wasConnected) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: Got kNotificationBattery, level, %{private}lf, charged, %{private}d, connected, "
                     "%{private}d, wasConnected, %{private}d",
                     level, charged, connected, wasConnected);
    if (!fSettings.triggerOnTether) {
        QJ_FENCE_DEFAULT("Fence: tether triggers are disabled");
        return;
    }
    // Plugging in or out is the event, and mere changes of the level are passed over. It causes a
    // look at once and a new series of later ones.
    if (connected != wasConnected) {
        const double now = PVAbsoluteTimeGetCurrent();
        fEventTimes[kEventTether] = now;
        triggerReceived("kNotificationBattery", true);
        scheduleNextTriggerWake("kNotificationBattery", true, now);
    }
}

void QJFenceMonitor::onAirplaneModeNotification(bool airplane) {
    MutexLock lock(mutex());
    bool queried = false;
    const bool known = fExternal->airplaneMode(queried);
    QJ_FENCE_DEFAULT("Fence: Got kNotificationAirplaneMode, airplaneMode, %{public}d, %{public}d, %{public}d",
                     airplane, queried, known);
    // The value in the notification is the one used; the queried one is there for the log. The
    // flag has to be set before the calls below, because mayMonitor reads it: with airplane mode
    // on, the engagement is withdrawn and everything armed is cancelled, with it off, a trigger
    // fetches a new location.
    fIsAirplaneMode = airplane;
    fWifi->updateAirplaneAndCompanionState(fIsAirplaneMode, fIsCompanionConnected);
    engageContinuousTrackingIfNeeded();
    if (airplane)
        cancelAll();
    else
        triggerReceived("kNotificationAirplaneMode", true);
}

void QJFenceMonitor::onCompanionNotification(int32_t notification, bool connected) {
    MutexLock lock(mutex());
    if (notification != 5) {
        QJ_FENCE_DEFAULT("#Warning Unhandled notification %{public}d", notification);
        return;
    }
    QJ_FENCE_DEFAULT("Connected state changed from %{private}s to %{private}s",
                     fIsCompanionConnected ? "Yes" : "No", connected ? "Yes" : "No");
    // The connection matters on a watch alone. On other devices the flag stays false, so the
    // companion checks do not restrict them.
    if (!fExternal->isWatch())
        return;
    fIsCompanionConnected = connected;
    fWifi->updateAirplaneAndCompanionState(fIsAirplaneMode, fIsCompanionConnected);
    // A lost connection gives all fences back to this device, and a new one leaves it those with
    // the nearby flag. In both cases the location is checked again; with no such fence everything
    // armed is cancelled.
    if (!connected || fHasNearbyAllowedFences) {
        triggerReceived("kNotificationCompanionConnectionUpdate", true);
    } else {
        QJ_FENCE_DEFAULT("Stop monitoring, nearby");
        cancelAll();
    }
}

void QJFenceMonitor::onCellMonitorNotification(QJFenceMonitor_Type::Notification n,
                                               const QJFenceMonitor_Type::NotificationData& d) {
    MutexLock lock(mutex());
    // Switching cell positioning off drops all of the cell monitor's notifications, those about
    // availability as well.
    if (!fSettings.useCell) {
        QJ_FENCE_DEFAULT(
            "#Warning Fence: Cell monitoring is disabled; ignoring cell monitor notification %{public}d",
            static_cast<int>(n));
        return;
    }
    switch (n) {
    case kNotificationMonitoringAvailable:
        QJ_FENCE_DEFAULT("Fence: Got cell kNotificationMonitoringAvailable, available, %{public}d",
                         d.available);
        // Availability changes what getAvailableTech offers. The restart reopens the technology
        // choice of each fence, and the trigger asks for the location with which that choice is
        // made.
        restartMonitoringForAllFences();
        triggerReceived("cell.kNotificationMonitoringAvailable", true);
        break;
    case kNotificationDelayTriggerReceived:
        QJ_FENCE_DEFAULT("Fence: Got kNotificationDelayTriggerReceived from cell");
        scheduleNextTriggerWake("kNotificationDelayTriggerReceived", true, PVAbsoluteTimeGetCurrent());
        break;
    case kNotificationTriggerReceived:
        QJ_FENCE_DEFAULT("Fence: Got kNotificationTriggerReceived from cell");
        triggerReceived("cell.kNotificationTriggerReceived", true);
        break;
    default:
        QJ_FENCE_DEFAULT("#Warning Got unknown cell monitor notification %{public}d", static_cast<int>(n));
    }
}

// Like the cell handler, with further requests that come from the Wi-Fi monitor alone: to check
// the tracking again, to give up on an area and to download fence data.
void QJFenceMonitor::onWifiMonitorNotification(QJFenceMonitor_Type::Notification n,
                                               const QJFenceMonitor_Type::NotificationData& d) {
    MutexLock lock(mutex());
    if (!fSettings.useWifi) {
        QJ_FENCE_DEFAULT(
            "#Warning WiFi monitoring is disabled; ignoring cell monitor notification %{public}d",
            static_cast<int>(n));
        return;
    }
    switch (n) {
    case kNotificationTriggerReceived:
        QJ_FENCE_DEFAULT(
            "Fence: Got kNotificationTriggerReceived from WIFI, cancelDelayedDeAssociationTrigger, "
            "%{public}d",
            d.cancelDelayedDeAssociationTrigger);
        // The trigger itself says when the delayed look after leaving a network is no longer
        // needed; the immediate one below takes its place.
        if (d.cancelDelayedDeAssociationTrigger)
            cancelDeassociationDelayedTrigger();
        triggerReceived("wifi.kNotificationTriggerReceived", true);
        break;
    case kNotificationDelayTriggerReceived:
        QJ_FENCE_DEFAULT("Fence: Got kNotificationDelayTriggerReceived from WIFI");
        scheduleNextDeassociationDelayedTrigger(PVAbsoluteTimeGetCurrent());
        break;
    case kNotificationMonitoringAvailable:
        QJ_FENCE_DEFAULT("Fence: Got WiFi kNotificationMonitoringAvailable, available, %{public}d",
                         d.available);
        restartMonitoringForAllFences();
        triggerReceived("wifi.kNotificationMonitoringAvailable", true);
        break;
    case kNotificationReCheckContinuousEngagement:
        QJ_FENCE_DEFAULT("Fence: Got kNotificationReCheckContinuousEngagement");
        engageContinuousTrackingIfNeeded();
        break;
    case kNotificationNoLocationAfterScan:
        QJ_FENCE_DEFAULT("Fence: Got kNotificationNoLocationAfterScan");
        handleNoWifiVuvArea();
        break;
    case kNotificationFenceDownloadRequest:
        QJ_FENCE_DEFAULT("Fence: Got kNotificationFenceDownloadRequest");
        // Passed on unchanged to this monitor's own clients, as nothing here does the download.
        notifyClientsWithData(kNotificationFenceDownloadRequest, d, false);
        break;
    default:
        QJ_FENCE_DEFAULT("#Warning Fence: Got unknown WiFi monitor notification %{public}d",
                         static_cast<int>(n));
    }
}

// ---------------------------------------------------------------- diagnostics

bool QJFenceMonitor::getRecord(const Fence& fence, Record& out) {
    MutexLock lock(mutex());
    auto it = fMonitoredFences.find(fence);
    if (it == fMonitoredFences.end())
        return false;
    out = it->second;
    return true;
}
// This getter and those below lock for a single value each, so two calls in a row can show states
// from before and after a change.
size_t QJFenceMonitor::monitoredFenceCount() {
    MutexLock lock(mutex());
    return fMonitoredFences.size();
}
int32_t QJFenceMonitor::settledState() {
    MutexLock lock(mutex());
    return fSettledState;
}
bool QJFenceMonitor::isSettledWatching() {
    MutexLock lock(mutex());
    return fIsSettledWatching;
}
// 0 means that no location is awaited, 1 that the first watchdog period is running, and 2 the
// second.
int32_t QJFenceMonitor::watchdogStage() {
    MutexLock lock(mutex());
    return fIsWaitingForLocationCount;
}
int32_t QJFenceMonitor::scanRetryCounter() {
    MutexLock lock(mutex());
    return fScanRetryCounter;
}
bool QJFenceMonitor::isConsolidatedTriggerPending() {
    MutexLock lock(mutex());
    return fIsConsolidatedTriggerPending;
}
bool QJFenceMonitor::isContinuousTrackingEngaged() {
    MutexLock lock(mutex());
    return fContinuousTrackingEngaged;
}
// 0 when no wake is armed.
double QJFenceMonitor::nextTrackingWake() {
    MutexLock lock(mutex());
    return fNextTrackingWake;
}
int32_t QJFenceMonitor::delayedTriggerCount() {
    MutexLock lock(mutex());
    return fDelayedTriggerCount;
}
bool QJFenceMonitor::isGnssSessionRunning() {
    MutexLock lock(mutex());
    return fGnssRunning;
}
// Replaces what the last judged location stored. Nothing is armed anew; the values count from the
// next time a wake or a trigger is weighed.
void QJFenceMonitor::setMinDistanceToFence(double distance, double timestamp) {
    MutexLock lock(mutex());
    fMinDistanceToFence = distance;
    fMinDistanceToFenceTimestamp = timestamp;
}
