/*
 * Keeps a map of the fences to watch over Wi-Fi and turns Wi-Fi and device status notifications
 * into triggers for its own clients. Requests to reprogram the networks meet in recalculate(),
 * which arms a short timer; the handler recalculateNow() then works out entry and exit access
 * points and hands them to the Wi-Fi service. Events that may need new networks only leave a note
 * through takePowerAssertionIfNeeded_nl(), and a later recalculateIfNeeded() acts on it. One mutex
 * guards this state; recalculate() and calculateVUvForFences() expect it to be held already.
 */
#include "Daemon/Core/Fence/QJFenceMonitorWifi.h"

#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Fence/QJFenceMonitorWifiLogic.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cmath>

using QJFenceManager_Type::Fence;
using WifiType = QJWifiService_Type;
using namespace QJFenceMonitor_Type;

// Shares ownership of the service, so it lives at least as long as this adapter. The methods use
// it without a null test, so it must not be null.
QJFenceAccessPointsOverService::QJFenceAccessPointsOverService(
    std::shared_ptr<QJWifiAccessPointLocationService> s)
    : fService(std::move(s)) {}

std::vector<QJWifiAPLocation>
QJFenceAccessPointsOverService::getNearbyWifisForFence(int32_t key, int32_t filter, double lat, double lon,
                                                       double radius, double limit, bool flag) {
    return fService->getNearbyWifisForFence(key, filter, lat, lon, radius, limit, flag);
}

QJWifiAPLocationMap
QJFenceAccessPointsOverService::findLocationsOfAccessPoints(const std::vector<WifiType::AccessPoint>& aps,
                                                            const QJDaemonLocation& hint, double now) {
    // The service maps each address to a pair; only the second half, the location, is kept, so the
    // caller gets the same map type as from findLocationsOfMacAddresses().
    QJWifiAPLocationMap out;
    for (auto& [mac, found] : fService->findLocationsOfAccessPoints(aps, hint, now))
        out.emplace(mac, std::move(found.second));
    return out;
}

QJWifiAPLocationMap
QJFenceAccessPointsOverService::findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                            const QJDaemonLocation& hint, double now) {
    return fService->findLocationsOfMacAddresses(macs, hint, now);
}

void QJFenceAccessPointsOverService::halveScore(const QJMacAddress& mac) {
    fService->halveScoreInPXRDatabase(mac);
}

// The three notifier clients; their callbacks enter the monitor on its silo.
struct QJFenceMonitorWifi::Clients {
    // Two Wi-Fi clients because each is bound to one callback: state notifications go to onState,
    // scan ones to onScan. Destroying this struct drops all three clients at once, and a null
    // fClients marks the monitor as shut down.
    std::unique_ptr<WifiType::Client> fWifiStateClient, fWifiScanClient;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
};

namespace {
// Names the handler to the profiling hook, checks the silo and, with the notifier's debug lines on,
// opens the activity "QJ: <name>" for the handler's run.
template <class F> void enter(QJFenceMonitorWifi* monitor, const char* name, F&& body) {
    QJNotificationEntry entry(name, *monitor->universe()->silo(), monitor);
    PVLOG_DEBUG(QJFenceLog(), "%{public}s, %p", name, static_cast<void*>(monitor));
    body();
}
void onState(int, const WifiType::Notification& n, const WifiType::NotificationData& d, void* context) {
    // The context is the monitor pointer that the constructor gave to Client::create().
    auto* m = static_cast<QJFenceMonitorWifi*>(context);
    enter(m, "QJFenceMonitorWifi::onWifiNotificationState", [&] { m->onWifiNotificationState(n, d); });
}
void onScan(int, const WifiType::Notification& n, const WifiType::NotificationData& d, void* context) {
    auto* m = static_cast<QJFenceMonitorWifi*>(context);
    enter(m, "QJFenceMonitorWifi::onWifiNotificationScan", [&] { m->onWifiNotificationScan(n, d); });
}
void onStatus(int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData& d,
              void* context) {
    auto* m = static_cast<QJFenceMonitorWifi*>(context);
    enter(m, "QJFenceMonitorWifi::onStatusNotification", [&] {
        // The reachability fields are read for this notification alone. Others pass zeros, which
        // onStatusNotification() does not look at when the device woke.
        if (n == QJDaemonStatus_Type::kNotificationReachability)
            m->onStatusNotification(n, d.reachability.from, d.reachability.to, d.reachability.aboutToSleep,
                                    d.reachability.recentlyWoke);
        else
            m->onStatusNotification(n, 0, 0, false, false);
    });
}
} // namespace

// The base is built first and takes over the universe pointer, so all later code must read
// this->universe() and not the parameter of the same name. A null accessPoints selects the adapter
// over the shared access point service; a caller may pass its own source instead.
QJFenceMonitorWifi::QJFenceMonitorWifi(std::shared_ptr<QJIntersiloUniverse> universe,
                                       std::shared_ptr<QJIFenceAccessPoints> accessPoints)
    : QJFenceMonitor_Type::Notifier("QJFenceMonitorWifi", std::move(universe)),
      fClients(std::make_unique<Clients>()),
      fPowerAssertion(std::make_unique<QJPowerAssertion>("QJFenceMonitorWifi", this, 300)),
      fAccessPoints(accessPoints ? std::move(accessPoints)
                                 : std::make_shared<QJFenceAccessPointsOverService>(
                                       QJWifiAccessPointLocationService::instance(this->universe()))) {
    fRecalculateTimer = this->universe()->silo()->newTimer();
    // This default has to stand before the setting is looked up, since the setting may override
    // it, and both must be done before the test that decides whether to register for notification
    // 3.
    fPerformScanOnWake = !QJPlatformInfo::isWatch();
    fClients->fDaemonStatusClient = QJDaemonStatus_Type::Client::create(&onStatus, this, this->universe());
    fClients->fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationReachability);
    if (QJDaemonSettings::instance()->getExact("FenceWiFiScanOnWake", fPerformScanOnWake))
        QJ_FENCE_DEFAULT("WIFI_LOC: Overriding fPerformScanOnWake = %{private}d", fPerformScanOnWake);
    if (fPerformScanOnWake)
        fClients->fDaemonStatusClient->registerForNotification(3);
    fClients->fWifiStateClient = WifiType::Client::create(&onState, this, this->universe());
    for (auto n :
         {WifiType::kNotificationRoam, WifiType::kNotificationLinkStatus,
          WifiType::kNotificationTrackingAvailable, WifiType::kNotificationWow, WifiType::kNotificationPower})
        fClients->fWifiStateClient->registerForNotification(n);
    fClients->fWifiScanClient = WifiType::Client::create(&onScan, this, this->universe());
    for (auto n : {WifiType::kNotificationBackgroundEntry, WifiType::kNotificationBackgroundExit,
                   WifiType::kNotificationScan, WifiType::kNotificationScanError})
        fClients->fWifiScanClient->registerForNotification(n);
    // The service may be absent. trackingAvailable() then answers false, which keeps
    // recalculateNow() away from the null pointer, and the other uses test it themselves.
    fWifiService = this->universe()->vendor()->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    if (fWifiService)
        fAssociationState = fWifiService->syncgetAssociatedNetwork();
    else
        QJ_FENCE_DEFAULT("#Warning Fence: failed to getAssociatedNetwork");
    {
        // Neither reset method locks by itself; like their other callers, the constructor holds
        // the mutex around them.
        MutexLock lock(mutex());
        resetScanResult();
        resetConsecutiveExits();
    }
    // The handler keeps a bare pointer to this object, so the timer must be invalidated before the
    // object goes away; shutdown() does that.
    fRecalculateTimer->setHandler([this] { recalculateNow(); });
    auto status = this->universe()->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    if (status) {
        fIsAirplaneMode = status->syncgetAirplaneMode();
    } else {
        QJ_FENCE_FAULT("Fence: failed to determine airplane mode");
        // Without the status service airplane mode counts as off, until
        // updateAirplaneAndCompanionState() brings a real value.
        fIsAirplaneMode = false;
    }
}

// Harmless after an earlier explicit shutdown(): the second call finds fClients null and returns
// at once.
QJFenceMonitorWifi::~QJFenceMonitorWifi() {
    shutdown();
}

// Gives the bare number, so kNotificationTriggerReceived becomes "1".
std::string QJFenceMonitorWifi::notificationName(QJFenceMonitor_Type::Notification n) {
    return std::to_string(static_cast<int>(n));
}

void QJFenceMonitorWifi::post(QJFenceMonitor_Type::Notification n, const NotificationData& data) {
    // Callers such as recalculateNow() already own this mutex, so it has to allow the same thread
    // to lock it again.
    MutexLock lock(mutex());
    notifyClientsWithData(n, data, false);
}

// Asked afresh on each call and not cached, so two calls within one method may differ.
bool QJFenceMonitorWifi::trackingAvailable() {
    return fWifiService && fWifiService->syncgetIsWifiTrackingAvailable();
}

bool QJFenceMonitorWifi::locationServicesOnAndNotAirplane() {
    // Only the value 1 counts as enabled; any other result is treated as location services being
    // off.
    return QJCommonGetLocationServicesEnabled() == 1 && !fIsAirplaneMode;
}

// Order matters: the clients go first so that no further notifications are taken in, then the
// timer, and the programmed networks are cleared while the Wi-Fi service is still held. The base
// is shut down last.
void QJFenceMonitorWifi::shutdown() {
    MutexLock lock(mutex());
    if (!fClients)
        return;
    QJ_FENCE_INFO("Fence: QJFenceMonitorWifi, shutdown");
    fClients.reset();
    if (fRecalculateTimer) {
        fRecalculateTimer->invalidate();
        fRecalculateTimer->updateScheduler();
        // A null timer is what recalculate() and recalculateNow() test to ignore requests that
        // come after shutdown.
        fRecalculateTimer.reset();
        if (fWifiService)
            fWifiService->clearExitAndEntryScanNetworks(true);
    }
    fWifiService.reset();
    QJFenceMonitor_Type::Notifier::shutdown();
}

void QJFenceMonitorWifi::recalculate() {
    if (!mutex().__assertOwned()) {
        QJ_FENCE_FAULT("ZIV assertion failed");
        PV_ASSERT((mutex()).__assertOwned());
    }
    QJ_FENCE_DEBUG("Fence: recalculate, take power assertion");
    // Taken before the pending test, so the device is held awake from the request until
    // recalculateNow() has finished, even if the timer was armed earlier.
    if (!fPowerAssertion->isHeld())
        fPowerAssertion->takePowerAssertion("recalculate");
    // Requests are merged: three startMonitoring() calls in quick succession arm the timer once
    // and lead to one calculation over all three fences. Later calls do not push the fire time
    // back, so a steady stream of requests cannot starve the calculation.
    if (fIsRecalculationPending)
        return;
    if (!fRecalculateTimer) {
        QJ_FENCE_DEFAULT("Fence: ignore recalculation, shut down?");
        return;
    }
    fIsRecalculationPending = true;
    fRecalculateTimer->setNextFireAfterDelay(kRecalculateDelay);
    fRecalculateTimer->updateScheduler();
}

// The timer's handler. It picks a usable scan, computes the networks, programs them and finally
// clears the pending state, all under one hold of the mutex, so the fence map cannot be changed by
// another thread halfway.
void QJFenceMonitorWifi::recalculateNow() {
    MutexLock lock(mutex());
    if (!fRecalculateTimer) {
        QJ_FENCE_DEFAULT("Fence: ignoring recalculateNow, shut down?");
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    size_t numFences = fMonitoredFences.size();
    bool continuous = false;
    std::vector<WifiType::AccessPoint> entry, exit, visible;
    if (!trackingAvailable()) {
        QJ_FENCE_DEFAULT("Fence: isWifiTrackingAvailable is false");
    } else {
        fWifiService->clearExitAndEntryScanNetworks(false);
        QJ_FENCE_DEFAULT(
            "Fence: Recalculating monitored WiFis for %{private}ld monitored fences, %{public}d,%{public}d",
            long(numFences), fIsAirplaneMode, fIsCompanionConnected);
        WifiType::ScanResult scan = fWifiService->syncgetScanResult();
        double time = scan.time;
        visible = scan.accessPoints;
        // The absolute difference also rejects a scan time that lies in the future, as after a
        // clock change. The choice falls in three steps: the service's current result, then the
        // copy kept by onWifiNotificationScan(), then no access points at all.
        if (std::fabs(now - time) > kStaleScan) {
            QJ_FENCE_DEFAULT(
                "Fence: Visible VUv are stale (from %{private}.2f), not using for fence calculation", time);
            visible = fLastScanResult;
            time = fLastScanResultTime;
            if (std::fabs(now - time) > kStaleScan) {
                visible.clear();
                QJ_FENCE_DEFAULT(
                    "Fence: Last visible VUv are stale (from %{private}.2f), not using for fence "
                    "calculation",
                    time);
                // With no fresh scan from either source, clients get a trigger, and the
                // calculation still goes on with an empty visible list.
                post(kNotificationTriggerReceived);
            }
        }
        QJ_FENCE_DEFAULT(
            "Fence: Including %{private}ld visible VUv in fence calculation (from %{private}.2f)",
            long(visible.size()), time);
        if (numFences == 0 || fIsAirplaneMode) {
            QJ_FENCE_DEFAULT(
                "Fence: avoid fence calculateVUvForFences, numOfFences, %{private}lu, airplane, %{public}d",
                (unsigned long)numFences, fIsAirplaneMode);
        } else {
            std::map<Fence, bool> regions;
            // A watch with its companion connected watches only fences flagged
            // kFenceFlagNearbyAllowed. numFences follows the filter: with 5 fences of which 2
            // carry the flag it becomes 2, and with none it becomes 0, which later sets the exit
            // scan count to 0.
            if (fIsCompanionConnected && QJPlatformInfo::isWatch()) {
                for (const auto& [fence, forEntry] : fMonitoredFences)
                    if (fence.monitorFlags & kFenceFlagNearbyAllowed)
                        regions.emplace(fence, forEntry);
                numFences = regions.size();
            } else {
                regions = fMonitoredFences;
            }
            if (!regions.empty())
                calculateVUvForFences(regions, entry, exit, visible, kBudget, continuous);
        }
    }
    // Fences without any visible access point give Wi-Fi nothing to compare, so continuous
    // monitoring is asked for. This also covers unavailable tracking, where visible was never
    // filled. It overrides whatever calculateVUvForFences() put into continuous.
    if (numFences > 0 && visible.empty() && !fIsAirplaneMode)
        continuous = true;
    fIsContinuousMonitoringNeeded = continuous;
    QJ_FENCE_DEFAULT("Fence: fIsContinuousMonitoringNeeded, %{private}d", continuous);
    if (trackingAvailable()) {
        // Exit networks to watch while nothing is visible start from a higher scan count, 6
        // instead of 3.
        int base = (!exit.empty() && visible.empty() && !fIsAirplaneMode) ? 6 : 3;
        if (fIsInExitSequence) {
            const double elapsed = now - fExitSequenceStart;
            if (elapsed >= kExitSequenceLimit) {
                QJ_FENCE_DEFAULT(
                    "Fence: exit sequence is too long, reset, sinceSequenceStart, %{private}.1lf, "
                    "%{private}.1lf",
                    elapsed, kExitSequenceLimit);
                // Clears the exit count as well, so an overlong sequence falls back to the plain
                // base.
                resetConsecutiveExits();
            } else if (elapsed >= 45.0 * (base + fConsecutiveExits - 1) - 10) {
                base += fConsecutiveExits;
            }
        }
        int exitScanCount = std::min(base, 10);
        // Zero in airplane mode, or when no fence is left to watch while the companion is
        // connected.
        if (fIsAirplaneMode || (numFences == 0 && fIsCompanionConnected))
            exitScanCount = 0;
        // The flag only says that a background exit came since the last programming.
        // fConsecutiveExits and fExitSequenceStart are kept, so the next exit continues the same
        // sequence.
        fIsInExitSequence = false;
        QJ_FENCE_DEFAULT("Fence: Setting %{private}ld background scan entry networks", long(entry.size()));
        QJ_FENCE_DEFAULT("Fence: Setting %{private}ld background scan exit networks", long(exit.size()));
        fWifiService->setBackgroundExitScanCount(exitScanCount);
        // Called with empty lists too: in airplane mode or without fences nothing was computed,
        // and no networks are to be watched.
        fWifiService->programEntryScanNetworksAndExitScanNetworks(entry, exit);
    }
    // This run answers both the note left by an event and the armed timer. Clearing the pending
    // flag lets the next recalculate() arm the timer again.
    fIsRecalculate = false;
    fIsRecalculationPending = false;
    if (fPowerAssertion->isHeld()) {
        QJ_FENCE_DEFAULT("Fence: recalculate, release power assertion");
        fPowerAssertion->releasePowerAssertion();
    }
    // Posted last, so a client that reacts by calling isContinuousMonitoringNeeded() reads the
    // value of this run.
    post(kNotificationReCheckContinuousEngagement);
}

// Supplies what the stateless calculation needs from the running daemon: the current location, the
// association state and a way to ask for missing fence data. The results come back through entry,
// exit and continuous.
void QJFenceMonitorWifi::calculateVUvForFences(const std::map<Fence, bool>& regions,
                                               std::vector<WifiType::AccessPoint>& entry,
                                               std::vector<WifiType::AccessPoint>& exit,
                                               const std::vector<WifiType::AccessPoint>& visible, int budget,
                                               bool& continuous) {
    if (!mutex().__assertOwned()) {
        QJ_FENCE_FAULT("ZIV assertion failed");
        PV_ASSERT((mutex()).__assertOwned());
    }
    // Stays a default location if there is no location controller or it has no current location;
    // the calculation runs all the same.
    QJDaemonLocation location;
    if (auto controller =
            universe()->vendor()->proxyForService<QJLocationProviderProtocol>("QJLocationController"))
        if (auto current = controller->syncgetLocation()) {
            // The calculation works in the coordinates the access points are stored in: the raw ones.
            location = *current;
            location.restoreRawCoordinate();
        }
    QJFenceMonitorWifiLogic::calculateVUvForFences(*fAccessPoints, regions, fAssociationState, location,
                                                   entry, exit, visible, budget, continuous,
                                                   [this](const Fence& fence) {
                                                       // Runs within the calculation, so with the mutex
                                                       // held, and passes the fence on to clients as a
                                                       // download request.
                                                       NotificationData data;
                                                       data.fence = fence;
                                                       post(kNotificationFenceDownloadRequest, data);
                                                   });
}

// Call with the mutex held. Without tracking or without fences there is nothing to reprogram, so
// neither the assertion nor the note is touched.
void QJFenceMonitorWifi::takePowerAssertionIfNeeded_nl(bool isRecalculate, const char* reason) {
    if (trackingAvailable() && !fMonitoredFences.empty()) {
        QJ_FENCE_DEFAULT("Fence: take power assertion, reason, %{private}s, airplane, %{private}d", reason,
                         fIsAirplaneMode);
        // Airplane mode skips the assertion but not the note below, so recalculateIfNeeded() still
        // sees that an event asked for a calculation.
        if (!fIsAirplaneMode && !fPowerAssertion->isHeld())
            fPowerAssertion->takePowerAssertion(reason);
        fIsRecalculate = isRecalculate;
    } else {
        QJ_FENCE_DEFAULT("Fence: power assertion not needed, reason, %{private}s, airplane, %{private}d, "
                         "isMonitoringFences, %{private}d",
                         reason, fIsAirplaneMode, !fMonitoredFences.empty());
    }
}

// Second half of the work begun by takePowerAssertionIfNeeded_nl(): starts the noted calculation,
// or gives back an assertion that nothing needs. Returns whether a calculation was noted.
bool QJFenceMonitorWifi::recalculateIfNeeded() {
    MutexLock lock(mutex());
    const bool noted = fIsRecalculate;
    const double now = PVAbsoluteTimeGetCurrent();
    QJ_FENCE_DEBUG("Fence: isRecalculate, %{private}d, fIsRecalculationPending, %{private}d, "
                   "sinceLastRecalculationTrigger, %{private}.1lf",
                   noted, fIsRecalculationPending, now - fLastRecalculationTrigger);
    // The note itself is cleared by recalculateNow(), not here. A second call before the timer
    // fires gets here again, and recalculate() then returns early because a run is pending.
    if (noted) {
        recalculate();
        // An assertion with a run pending belongs to that run, which releases it at its end;
        // releasing it here could let the device sleep before the timer fires.
        fLastRecalculationTrigger = now;
    } else if (!fIsRecalculationPending && fPowerAssertion->isHeld()) {
        QJ_FENCE_DEFAULT("Fence: power assertion no longer needed");
        fPowerAssertion->releasePowerAssertion();
    }
    return noted;
}

bool QJFenceMonitorWifi::startMonitoring(const Fence& fence, bool forEntry) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: Starting to monitor %{private}s/%{private}s for %{private}s",
                     fence.bundleId.c_str(), fence.identifier.c_str(), forEntry ? "entry" : "exit");
    if (!fence.hasFenceKey()) {
        QJ_FENCE_FAULT("Wifi startMonitoring fence without key");
        PV_ASSERT(fence.hasFenceKey());
    }
    // emplace() leaves an existing entry untouched. Erasing first lets a repeated call switch a
    // fence from entry to exit, and also replaces the stored fence, which is the map's key and
    // cannot be changed in place.
    fMonitoredFences.erase(fence);
    fMonitoredFences.emplace(fence, forEntry);
    // Exits counted for the previous set of fences say nothing about the new one.
    resetConsecutiveExits();
    recalculate();
    return true;
}

bool QJFenceMonitorWifi::stopMonitoring(const Fence& fence) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: Stopping monitoring for %{private}s/%{private}s", fence.bundleId.c_str(),
                     fence.identifier.c_str());
    // Erasing an unknown fence does nothing, yet the recalculation is still requested and the
    // result is still true.
    fMonitoredFences.erase(fence);
    resetConsecutiveExits();
    recalculate();
    return true;
}

// The map is left as it is; only the networks are worked out again, so that changed access point
// data takes effect.
void QJFenceMonitorWifi::handleMonitoringDataChanged(const Fence& fence) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: Got monitoring data changed for %{private}s/%{private}s; recalculating",
                     fence.bundleId.c_str(), fence.identifier.c_str());
    recalculate();
}

void QJFenceMonitorWifi::updateAirplaneAndCompanionState(bool airplane, bool companion) {
    MutexLock lock(mutex());
    const bool airplaneChanged = airplane != fIsAirplaneMode;
    if (airplaneChanged)
        QJ_FENCE_DEFAULT("Fence: airplane mode is now, %{public}d, was, %{public}d", airplane,
                         fIsAirplaneMode);
    fIsAirplaneMode = airplane;
    // One recalculation is enough when both values change at once, hence the else branch. If
    // neither changed, nothing is requested.
    if (companion != fIsCompanionConnected) {
        QJ_FENCE_DEFAULT("Fence: companion connected is now, %{public}d, was, %{public}d", companion,
                         fIsCompanionConnected);
        fIsCompanionConnected = companion;
        recalculate();
    } else if (airplaneChanged) {
        recalculate();
    }
}

bool QJFenceMonitorWifi::isContinuousMonitoringNeeded() {
    MutexLock lock(mutex());
    return fIsContinuousMonitoringNeeded;
}

// Builds a bit mask of the events whose last time lies within the window on either side of the
// given time, limits included. With time 1000 and window 30, a roam at 990 and a fresh scan at 960
// give 0x8 alone.
uint32_t QJFenceMonitorWifi::getRecentTriggerEvents(double time, double window) {
    MutexLock lock(mutex());
    auto within = [&](double t) { return std::fabs(time - t) <= window; };
    uint32_t mask = 0;
    mask |= within(fLastReachabilityChangeTime) ? 0x4 : 0;
    mask |= within(fLastRoamTime) ? 0x8 : 0;
    mask |= within(fLastFreshScanTime) ? 0x10 : 0;
    mask |= within(fLastBackgroundExitTime) ? 0x80 : 0;
    mask |= within(fLastBackgroundEntryTime) ? 0x100 : 0;
    return mask;
}

void QJFenceMonitorWifi::resetConsecutiveExits() {
    QJ_FENCE_DEFAULT("Fence: resetConsecutiveExits start, %{public}.1lf, count, %{public}d",
                     fExitSequenceStart, fConsecutiveExits);
    // Only a starting value: the first background exit after a reset sets the start to its own
    // time.
    fExitSequenceStart = PVAbsoluteTimeGetCurrent();
    fConsecutiveExits = 0;
    fIsInExitSequence = false;
}

// The time of -1 goes with the empty list, so recalculateNow() sees the cached copy as stale
// rather than as a recent scan that found nothing.
void QJFenceMonitorWifi::resetScanResult() {
    fLastScanResult.clear();
    fLastScanResultTime = -1.0;
}

void QJFenceMonitorWifi::onWifiNotificationScan(WifiType::Notification n, const WifiType::NotificationData&) {
    MutexLock lock(mutex());
    // With location services off or in airplane mode the whole notification is dropped, and the
    // times behind getRecentTriggerEvents() stay as they were.
    if (!locationServicesOnAndNotAirplane())
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    switch (n) {
    case WifiType::kNotificationBackgroundEntry:
    case WifiType::kNotificationBackgroundExit: {
        const bool isExit = n == WifiType::kNotificationBackgroundExit;
        const char* name = isExit ? "kNotificationBackgroundExit" : "kNotificationBackgroundEntry";
        // Assertion and note are in place before the trigger is posted, so they are there for a
        // client that answers it with recalculateIfNeeded().
        takePowerAssertionIfNeeded_nl(true, name);
        QJ_FENCE_DEFAULT("Fence: Got WiFi %{private}s", name);
        if (isExit) {
            fLastBackgroundExitTime = now;
            fIsInExitSequence = true;
            // The old count is tested: the first exit moves it from 0 to 1 and sets the start,
            // while the second only makes it 2, so elapsed time is measured from the first.
            if (fConsecutiveExits++ == 0)
                fExitSequenceStart = now;
        } else {
            fLastBackgroundEntryTime = now;
            // Seeing an entry network ends a run of exits.
            resetConsecutiveExits();
        }
        post(kNotificationTriggerReceived);
        break;
    }
    case WifiType::kNotificationScan: {
        fLastScanResult.clear();
        if (fWifiService) {
            WifiType::ScanResult scan = fWifiService->syncgetScanResult();
            // This copy is the fallback of recalculateNow() when the service's own result has
            // become stale.
            fLastScanResult = scan.accessPoints;
            fLastScanResultTime = scan.time;
        }
        const double age = now - fLastScanResultTime;
        // Every scan: a debug line.
        QJ_FENCE_DEBUG("Fence: fLastScanResult, %{private}lu, age, %{private}.1lf",
                       (unsigned long)fLastScanResult.size(), age);
        if (age >= kStaleScan)
            QJ_FENCE_DEFAULT(
                "#Warning Fence: scan result is too old, request one more scan, age, %{private}.1lf ", age);
        else if (!fLastScanResult.empty())
            fLastFreshScanTime = now;
        break;
    }
    case WifiType::kNotificationScanError:
        QJ_FENCE_DEFAULT("Fence: kNotificationScanError");
        break;
    default:
        QJ_FENCE_DEFAULT("#Warning Fence: Got unknown notification %{public}d from WiFi service", int(n));
        break;
    }
}

// Unlike the scan handler, this one records state even with location services off or in airplane
// mode, so the association is right when they come back. Only the posts and the power assertion
// depend on that test.
void QJFenceMonitorWifi::onWifiNotificationState(WifiType::Notification n,
                                                 const WifiType::NotificationData& d) {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    switch (n) {
    case WifiType::kNotificationPower:
        QJ_FENCE_DEFAULT("Fence: Got kNotificationPower, isWifiPowered, %{public}d", d.power);
        // Wi-Fi off leaves no network. Wi-Fi on says nothing of one: the service also tells its power
        // after the link (to a new registrant, in registration order, and after a restart), and the
        // link status it told stays true.
        if (!d.power)
            fAssociationState = WifiType::kNotAssociated;
        if (locationServicesOnAndNotAirplane()) {
            QJ_FENCE_DEFAULT("Sending kNotificationTriggerReceived");
            post(kNotificationTriggerReceived);
        }
        break;
    case WifiType::kNotificationLinkStatus:
        QJ_FENCE_DEFAULT("Fence: kNotificationLinkStatus, assocationState, %{private}s",
                         WifiType::linkStatusToString(d.associatedState).c_str());
        fAssociationState = d.associatedState;
        break;
    case WifiType::kNotificationRoam:
        fLastRoamTime = now;
        QJ_FENCE_DEFAULT("Fence: kNotificationRoam, assocationState, %{private}s",
                         WifiType::linkStatusToString(d.associatedState).c_str());
        fAssociationState = d.associatedState;
        // A move to another access point shows that Wi-Fi is in reach, so the exit count starts
        // over.
        resetConsecutiveExits();
        if (locationServicesOnAndNotAirplane()) {
            takePowerAssertionIfNeeded_nl(true, "kNotificationRoam");
            post(kNotificationTriggerReceived);
        }
        break;
    case WifiType::kNotificationTrackingAvailable: {
        QJ_FENCE_DEFAULT("Fence: Got kNotificationTrackingAvailable, available, %{private}d", d.isEnabled);
        if (!d.isEnabled) {
            // Scans and exits gathered before tracking went away must not influence the
            // calculation once it returns.
            resetScanResult();
            resetConsecutiveExits();
        }
        if (locationServicesOnAndNotAirplane()) {
            NotificationData data;
            data.available = d.isEnabled;
            post(kNotificationMonitoringAvailable, data);
        }
        break;
    }
    case WifiType::kNotificationWow:
        QJ_FENCE_DEFAULT("Fence: Got kNotificationWow, WoW, %{private}d", d.isEnabled);
        // Read by onStatusNotification() to judge a link loss right after waking.
        fIsWoW = d.isEnabled;
        break;
    default:
        QJ_FENCE_DEFAULT("#Warning Fence: Got unknown notification %{public}d from WiFi service", int(n));
        break;
    }
}

void QJFenceMonitorWifi::onStatusNotification(int32_t notification, int32_t from, int32_t to,
                                              bool aboutToSleep, bool recentlyWoke) {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    // The wake notification, registered by the constructor under the same number, and only if
    // fPerformScanOnWake was set.
    if (notification == 3) {
        if (fPerformScanOnWake) {
            QJ_FENCE_DEFAULT("Fence: Device woke; sending trigger");
            post(kNotificationTriggerReceived);
        }
        return;
    }
    if (notification != QJDaemonStatus_Type::kNotificationReachability)
        return;
    // As the messages show, 2 stands for Wi-Fi: 2 to 0 is a loss and 0 to 2 a connection, while 0
    // to 1 or 2 to 2 falls through both branches.
    if (from == 2 && to != 2) {
        // Set before the sleep test, so getRecentTriggerEvents() reports even a loss that is
        // ignored below.
        fLastReachabilityChangeTime = now;
        QJ_FENCE_DEFAULT(
            "Fence: WiFi just lost (from %{private}d to %{private}d); sending trigger, aboutToSleep, "
            "%{private}d, recentlyWoke, %{private}d,",
            from, to, aboutToSleep, recentlyWoke);
        // A loss around sleep can come from the sleep itself and need not mean that the device
        // left the place, so it sends no trigger.
        if (aboutToSleep || (recentlyWoke && !fIsWoW)) {
            QJ_FENCE_DEFAULT(
                "Fence: about to sleep or recently woke without WoW, ignoring, kNotificationReachability");
            return;
        }
        takePowerAssertionIfNeeded_nl(true, "Disconnection");
        post(kNotificationTriggerReceived);
        // The delayed trigger is for the case that tracking cannot watch the networks, and is
        // posted at most once per kDelayTriggerInterval.
        if (now - fLastDelayTriggerTime >= kDelayTriggerInterval && !trackingAvailable()) {
            post(kNotificationDelayTriggerReceived);
            fLastDelayTriggerTime = now;
        }
    } else if (from != 2 && to == 2) {
        fLastReachabilityChangeTime = now;
        QJ_FENCE_DEFAULT(
            "Fence: WiFi just connected (from %{private}d to %{private}d); sending trigger, aboutToSleep, "
            "%{private}d, recentlyWoke, %{private}d,",
            from, to, aboutToSleep, recentlyWoke);
        // Just before sleep the device is not kept awake and no recalculation is noted, but
        // clients still get the trigger.
        if (!aboutToSleep)
            takePowerAssertionIfNeeded_nl(true, "Connection");
        NotificationData data;
        // Being connected again makes a delayed trigger from an earlier loss pointless, so clients
        // are told to cancel it.
        data.cancelDelayedDeAssociationTrigger = true;
        post(kNotificationTriggerReceived, data);
    }
}

// True from the moment recalculate() arms the timer until recalculateNow() has programmed the
// networks.
bool QJFenceMonitorWifi::isRecalculationPending() {
    MutexLock lock(mutex());
    return fIsRecalculationPending;
}

bool QJFenceMonitorWifi::isPowerAssertionHeld() {
    MutexLock lock(mutex());
    return fPowerAssertion->isHeld();
}

// Counts every fence started and not yet stopped, including those the companion filter of
// recalculateNow() leaves out.
size_t QJFenceMonitorWifi::monitoredFenceCount() {
    MutexLock lock(mutex());
    return fMonitoredFences.size();
}
