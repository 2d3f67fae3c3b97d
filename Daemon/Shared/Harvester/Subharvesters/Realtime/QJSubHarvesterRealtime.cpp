#include "Daemon/Shared/Harvester/Subharvesters/Realtime/QJSubHarvesterRealtime.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/Harvester/Subharvesters/Records/QJPMessageInitializers.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tracks/QJSubHarvesterTracks.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Env/PVMapsService.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Log/PVLog.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

constexpr double kTrafficTimerLead = 30 + 1; // s
constexpr int kProviderWifi = 1 << 1;
constexpr int kProviderGps = 1 << 3;

// A quotient as an unsigned count: truncated, negative or not a number gives 0, beyond the range the
// largest value.
size_t countOf(double quotient) {
    if (!(quotient > 0))
        return 0;
    if (quotient >= double(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<size_t>(quotient);
}

// A timer on the main run loop behind the harvest timer interface.
class RunLoopTimerWrapper : public QJHarvestSystemInterface::Timer {
public:
    explicit RunLoopTimerWrapper(PVRunLoopTimerRef timer) : fTimer(std::move(timer)) {}
    ~RunLoopTimerWrapper() override { fTimer->invalidate(); }
    void invalidate() override { fTimer->invalidate(); }
    void setNextFireDate(double absoluteTime) override { fTimer->setNextFireDate(absoluteTime); }

private:
    PVRunLoopTimerRef fTimer;
};

} // namespace

// --- the ring ---------------------------------------------------------------------------------------------

void QJRealtimeHarvestRing::setCapacity(size_t capacity) {
    fStorage.assign(capacity, QJRealtimeHarvestPoint{});
    clear();
}

void QJRealtimeHarvestRing::push(const QJRealtimeHarvestPoint& point) {
    const size_t capacity = fStorage.size();
    if (capacity == 0)
        return;
    fStorage[(fStart + fCount) % capacity] = point;
    if (fCount == capacity)
        fStart = (fStart + 1) % capacity;
    else
        ++fCount;
}

QJRealtimeHarvestPoint QJRealtimeHarvestRing::pop() {
    QJRealtimeHarvestPoint point = fStorage[fStart];
    fStart = (fStart + 1) % fStorage.size();
    --fCount;
    return point;
}

// --- the External -----------------------------------------------------------------------------------------

void QJSubHarvesterRealtimeExternal::submitRealtimeRequest(const qjp::QJPLocationCollectionRequest& request) {
    PVMapsService::reportRealtimeLocationCollection(request);
}

bool QJSubHarvesterRealtimeExternal::isNavigationAppLocationClient() {
    auto manager = fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
    return manager && manager->syncgetZadivudEvIvovAZivIviverAzoderizOrodod();
}

bool QJSubHarvesterRealtimeExternal::getMinRealtimeHarvestDuration(int32_t& out) {
    int value = 0;
    if (!QJDaemonSettings::instance()->get("MinRealtimeHarvestDuration", value))
        return false;
    out = value;
    return true;
}

bool QJSubHarvesterRealtimeExternal::getRealtimeHarvestingSetting(bool& out) {
    return QJDaemonSettings::instance()->getExact("RealtimeHarvesting", out);
}

void QJSubHarvesterRealtimeExternal::getPushServiceConnectionState(bool& out) {
    auto status = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    out = status && status->syncgetPushServiceConnectionState();
}

std::shared_ptr<QJHarvestSystemInterface::Timer>
QJSubHarvesterRealtimeExternal::createTimer(const char*, std::function<void()> callback, double firstFireTime,
                                            double interval) {
    auto timer =
        PVRunLoopTimer::create(firstFireTime, interval, 0, [callback = std::move(callback)](PVRunLoopTimer&) {
            if (callback)
                callback();
        });
    PVRunLoop::main()->addTimer(timer, kPVRunLoopCommonModes);
    return std::make_shared<RunLoopTimerWrapper>(std::move(timer));
}

void QJSubHarvesterRealtimeExternal::markReceivingLocationInformation(
    const QJClientManager_Type::Name& client) {
    if (auto manager = fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager"))
        manager->markReceivingLocationInformation(client);
}

bool QJSubHarvesterRealtimeExternal::isPhone() {
    return QJPlatformInfo::isPhone();
}

// --- the collector ----------------------------------------------------------------------------------------

const QJHarvestRule& QJSubHarvesterRealtime::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kRealtime);
}

QJSubHarvesterRealtime::QJSubHarvesterRealtime(
    std::shared_ptr<QJIntersiloUniverse> universe,
    std::shared_ptr<QJRealtimeHarvestInterface::External> external,
    std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
    std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
    std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
    std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
    std::shared_ptr<QJHarvestPolicyInterface::Proactive> proactivePolicy,
    std::shared_ptr<QJHarvestPolicyInterface::Trip> tripPolicy, QJHNetworkController* networkController,
    QJHRequestStore* requestStore)
    : QJSubHarvester(std::move(universe), kQJSubHarvesterIdentifierRealtime, std::move(configuration),
                     std::move(statusMonitor), std::move(controller), requestStore, networkController,
                     defaultRule()),
      fExternal(std::move(external)), fGpsMonitor(std::move(gpsMonitor)),
      fProactivePolicy(std::move(proactivePolicy)), fTripPolicy(std::move(tripPolicy)) {
    resetRealtimeMetrics();
    int32_t duration = 0;
    if (fExternal->getMinRealtimeHarvestDuration(duration)) {
        fMinRealtimeHarvestDuration = duration;
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg%{public}.0s\":\"harvest duration overwritten by local default\", "
                    "\"minRealtimeHarvestDuration\":%{public}d}",
                    "", duration);
    }
    bool enabled = true;
    if (fExternal->getRealtimeHarvestingSetting(enabled)) {
        fRealtimeEnabled = enabled;
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg%{public}.0s\":\"realtime enabled overwritten by local default\", "
                    "\"realtime\":%{public}d}",
                    "", int(enabled));
    }
    std::weak_ptr<bool> alive = fAlive;
    fTrafficServiceTimer = fExternal->createTimer(
        "TrafficServiceTimer",
        [this, alive] {
            if (!alive.expired())
                onTrafficServiceTimer();
        },
        DBL_MAX, DBL_MAX);
    // Keyed as the client manager keys platform bundles (resolved below the root), so the marks reach
    // the client it knows.
    fTrafficClientName =
        QJClientManager_Type::Name::fromGivenBundlePath("/System/Library/LocationBundles/Traffic.bundle");
}

QJSubHarvesterRealtime::~QJSubHarvesterRealtime() {
    *fAlive = false;
    if (fTrafficServiceTimer)
        fTrafficServiceTimer->invalidate();
}

void QJSubHarvesterRealtime::resetRealtimeMetrics() {
    fRealtimeMetrics = {};
    fRealtimeMetrics.valid = false;
    fRealtimeMetrics.timestamp = -1;
    fRealtimeMetrics.remainingBudget = std::numeric_limits<int64_t>::max();
    fRealtimeMetrics.remainingInterval = DBL_MAX;
}

void QJSubHarvesterRealtime::shutdown() {
    if (fTrafficServiceTimer) {
        fTrafficServiceTimer->invalidate();
        fTrafficServiceTimer.reset();
    }
}

void QJSubHarvesterRealtime::applyHarvestRules(const QJNameValuePair& rules) {
    fHarvestRule = defaultRule();
    PVTypeRef value;
    if (rules.get(QJHarvestRuleKey::kRealtime, value)) {
        // The key carries either a rule or an on/off switch.
        if (auto dictionary = PVCast<PVDictionary>(value))
            fHarvestRule.applyRules(QJNameValuePair(dictionary));
        else if (auto flag = PVCast<PVBoolean>(value))
            fRealtimeEnabled = flag->value();
    }
    if (fRealtimeEnabled && !isSupported()) {
        PVLOG_DEFAULT(harvesterLog(),
                      "{\"msg%{public}.0s\":\"Device platform not eligible for real-time harvesting\"}", "");
        fRealtimeEnabled = false;
    }
    const double quotient =
        fHarvestRule.getUploadInterval(fStatusMonitor->getBatteryStatus()) / fHarvestRule.fHarvestInterval;
    const size_t capacity = std::min(countOf(quotient), kMaxCapacity);
    if (capacity != fPoints.capacity()) {
        PVLOG_DEFAULT(
            harvesterLog(),
            "{\"msg%{public}.0s\":\"Setting real-time capacity\", \"realtimeCapacity\":%{public}zu}", "",
            capacity);
        fPoints.setCapacity(capacity);
    }
    PVLOG_DEBUG(harvesterLog(),
                "{\"msg%{public}.0s\":\"harvest-apply-rules\", \"subHarvester\":\"%{public}s\", "
                "\"rules\":\"%{public}s\"}",
                "", getIdentifierString().c_str(), fHarvestRule.toString().c_str());
    updateUploadTimer();
}

bool QJSubHarvesterRealtime::isSupported() {
    const int providers = fController->getProviders();
    return fExternal->isPhone() && (providers & (kProviderWifi | kProviderGps)) != 0;
}

void QJSubHarvesterRealtime::onDaemonStatusNotification(QJDaemonStatus_Type::Notification notification,
                                                        const QJDaemonStatus_Type::NotificationData& data) {
    if (notification != QJDaemonStatus_Type::kNotificationPushService)
        return;
    fPushConnected = data.flag;
    // A disconnection waits for the next reason to look at the timer.
    if (fPushConnected)
        updateUploadTimer();
}

bool QJSubHarvesterRealtime::registerForNotifications() {
    bool connected = false;
    fExternal->getPushServiceConnectionState(connected);
    fPushConnected = connected;
    fController->registerForNotification(fIdentifier, kQJHarvestGpsLocation);
    return true;
}

void QJSubHarvesterRealtime::unregisterForNotifications() {
    fPushConnected = false;
    fController->unregisterForNotification(fIdentifier, kQJHarvestGpsLocation);
}

uint32_t QJSubHarvesterRealtime::getPointCount() {
    return static_cast<uint32_t>(fPoints.count());
}

double QJSubHarvesterRealtime::getMaxHarvestAge() {
    const double age =
        std::max(kMinMaxHarvestAge, 2 * fHarvestRule.getUploadInterval(fStatusMonitor->getBatteryStatus()));
    const double limit = fConfiguration->getMaxHarvestAge();
    if (age < limit)
        return age;
    PVLOG_FAULT(harvesterLog(), "maxHarvestAge is too high (maxHarvestAge < fConfig->getMaxHarvestAge())");
    // Points are never older than the controller keeps anything.
    return limit;
}

bool QJSubHarvesterRealtime::isBudgetAvailable() {
    return fPushConnected || fExternal->isNavigationAppLocationClient();
}

void QJSubHarvesterRealtime::startNewBatch() {
    PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"starting new batch\"}", "");
    fRealtimeMetrics.pointsLostByBatchRestart += getPointCount();
    clearPoints();
    updateUploadTimer();
}

void QJSubHarvesterRealtime::onGpsLocationNotification(int, int, const void* data) {
    if (!data)
        return;
    const auto& delivered = *static_cast<const QJLocationProvider_Type::NotificationData*>(data);
    const QJDaemonLocation fix = delivered.location;
    // The accessory's NMEA mode indicator ('N' from every provider that sets none).
    const int32_t mode = delivered.auxiliaryTag;
    ++fMetrics.pointsReceived;
    if (fTrafficServiceTimer)
        fTrafficServiceTimer->setNextFireDate(fController->getCurrentTime() + kTrafficTimerLead);
    if (!fTripPolicy->shouldHarvestRealtimeLocation(fix)) {
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg%{public}.0s\":\"Dropping location, not candidate for realtime harvest\"}", "");
        return;
    }
    fExternal->markReceivingLocationInformation(fTrafficClientName);

    const std::string tripId = fTripPolicy->getTripId();
    bool newBatch = tripId != fLastTripId;
    if (newBatch)
        fLastTripId = tripId;
    const double timestamp = fix.timestamp;
    const double gap = timestamp - fLastRealtimeHarvestTime;
    const bool timeToHarvest = gap >= fHarvestRule.fHarvestInterval - 0.1;
    // A gap longer than the controller keeps anything ends the batch (not this collector's own age).
    if (timeToHarvest && gap > fConfiguration->getMaxHarvestAge())
        newBatch = true;
    if (newBatch) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"need to start a new batch\"}", "");
        startNewBatch();
    }
    PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"should we harvest\", \"timeToharvest\":%{public}d}",
                "", int(timeToHarvest));
    if (!timeToHarvest)
        return;
    const auto& tracks = fTripPolicy->getTracksData();
    fPoints.push(QJRealtimeHarvestPoint{fix, mode, tracks});
    fLastRealtimeHarvestTime = timestamp;
    fTripPolicy->setLastRealtimeHarvestTime(timestamp);
    ++fMetrics.pointsSaved;
    const QJClientLocationCoordinate c = fix.coordinate;
    PVLOG_DEBUG(harvesterLog(),
                "{\"msg%{public}.0s\":\"Harvest-Collect\", \"location\":\"<%{private}+.8f,%{private}+.8f>\", "
                "\"tripId\":\"%{private}s\", \"rat\":%{private}d, \"mcc\":%{private}d, \"mnc\":%{private}d, "
                "\"motionVehicleConnectedStateChanged\":%{public}d, \"motionVehicleConnected\":%{public}d, "
                "\"rawMotionActivity\":%{public}d, \"motionActivity\":%{public}d, "
                "\"dominantMotionActivity\":%{public}d}",
                "", c.latitude, c.longitude, tracks.tripId.c_str(), tracks.rat, tracks.mcc, tracks.mnc,
                int(tracks.vehicleConnectionStateChanged), int(tracks.vehicleConnected),
                int(tracks.rawMotionActivity.type), int(tracks.motionActivity.type),
                int(tracks.dominantMotionActivity.type));
    updateUploadTimer();
}

void QJSubHarvesterRealtime::onTrafficServiceTimer() {
    const auto& silo = fUniverse ? fUniverse->silo() : nullptr;
    if (!silo) {
        trafficServiceTimerFired();
        return;
    }
    silo->assertOutside();
    std::weak_ptr<bool> alive = fAlive;
    silo->sync([this, alive] {
        auto flag = alive.lock();
        if (flag && *flag)
            trafficServiceTimerFired();
    });
}

void QJSubHarvesterRealtime::trafficServiceTimerFired() {
    const double last = fGpsMonitor->getLastLocation().timestamp;
    const double elapsed = std::fabs(fController->getCurrentTime() - last);
    PVLOG_DEBUG(harvesterLog(),
                "{\"msg%{public}.0s\":\"Traffic service timer fired has elapsed since last GPS location\", "
                "\"timeElapsedSinceLast_s\":%{public}.3f}",
                "", elapsed);
    if (elapsed > kTrafficServiceDisableGap) {
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg%{public}.0s\":\"Time elapsed exceeds maximum time; disabling traffic service\", "
                    "\"trafficServiceDisableGap_s\":%{public}.0f}",
                    "", kTrafficServiceDisableGap);
        fGpsMonitor->setVehicularSpeedAchieved(false);
    }
    fProactivePolicy->updatePolicyFromTrafficTimer();
}

bool QJSubHarvesterRealtime::uploadRequirementsMet() {
    if (!fRealtimeEnabled) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"not ready to upload: turned off\"}", "");
        return false;
    }
    if (!fTripPolicy->isMovingOrInVehicle()) {
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg%{public}.0s\":\"not ready to upload: motion requirements not met\"}", "");
        return false;
    }
    // A ring smaller than the minimum duration could never upload: a full ring is enough then.
    const size_t needed = std::min(
        countOf(double(fMinRealtimeHarvestDuration) / fHarvestRule.fHarvestInterval), fPoints.capacity());
    if (getPointCount() < needed) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"not ready to upload: not enough locations\"}",
                    "");
        return false;
    }
    if (fPushConnected)
        return true;
    if (fExternal->isNavigationAppLocationClient())
        return true;
    PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"not ready to upload: budget requirements not met\"}",
                "");
    return false;
}

void QJSubHarvesterRealtime::uploadHarvestData() {
    PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"derivedUploadArchivedHarvest\"}", "");
    const auto& tracks = fTripPolicy->getTracksData();
    qjp::QJPLocationCollectionRequest request;
    QJHarvestFillCollectionRequest(request, tracks, tracks.tripId, true);
    if (auto meta = QJHarvestAccessoryMeta(fGpsMonitor->getActiveAccessory()))
        *request.mutable_accessorymeta() = *meta;
    while (!fPoints.empty()) {
        const QJRealtimeHarvestPoint point = fPoints.pop();
        if (!isLocationWithinMaxAge(point.location)) {
            PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"validateLocationForUpload failed\"}", "");
            continue;
        }
        const QJClientLocationCoordinate c = point.location.coordinate;
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg%{public}.0s\":\"Harvest-Database-Collect\", "
                    "\"location\":\"<%{private}+.8f,%{private}+.8f>\"}",
                    "", c.latitude, c.longitude);
        const QJPLocation plain = QJPLocationFromDaemonLocation(point.location);
        if (!plain.latitude || !plain.longitude) {
            PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"skipping invalid location\"}", "");
            continue;
        }
        qjp::QJPLocation location;
        QJPLocationToMessage(plain, location);
        *location.mutable_rawmotionactivity() =
            QJPMotionActivityInitializers::initWithQJMotionActivity(point.tracksData.rawMotionActivity);
        *location.mutable_motionactivity() =
            QJPMotionActivityInitializers::initWithQJMotionActivity(point.tracksData.motionActivity);
        *location.mutable_dominantmotionactivity() =
            QJPMotionActivityInitializers::initWithQJMotionActivity(point.tracksData.dominantMotionActivity);
        location.set_motionvehicleconnectedstatechanged(point.tracksData.vehicleConnectionStateChanged);
        location.set_motionvehicleconnected(point.tracksData.vehicleConnected);
        const int32_t type = point.location.type;
        if (type == kQJLocationTypeGPS || type == kQJLocationTypeGPSCoarse) {
            *request.add_location() = location;
        } else if (type == kQJLocationTypeAccessory) {
            if (auto indicator = QJHarvestModeIndicatorForAccessory(point.modeIndicator))
                location.set_modeindicator(*indicator);
            *request.add_accessorylocation() = location;
        } else {
            PVLOG_ERROR(harvesterLog(),
                        "{\"msg%{public}.0s\":\"throwing out non-gps, non-accessory location\", "
                        "\"locationType\":%{public}d}",
                        "", type);
            continue;
        }
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg%{public}.0s\":\"accessory-meta\", \"accessoryMeta\":%{public}d, "
                    "\"modeIndicator\":\"%{public}s\"}",
                    "", int(request.has_accessorymeta()),
                    location.has_modeindicator() ? std::to_string(location.modeindicator()).c_str() : "none");
    }
    fController->takePowerAssertion("Submit");
    fExternal->submitRealtimeRequest(request);
    startNewBatch();
}

void QJSubHarvesterRealtime::prunePoints() {
    const size_t before = fPoints.count();
    if (!fPoints.empty()) {
        const double cutoff = fController->getCurrentTime() - fConfiguration->getMaxHarvestAge();
        if (double(fPoints.newest().location.timestamp) < cutoff) {
            fPoints.clear();
        } else {
            while (!fPoints.empty() && double(fPoints.oldest().location.timestamp) < cutoff)
                fPoints.pop();
        }
    }
    if (!isBudgetAvailable())
        fRealtimeMetrics.pointsLostByBudget += static_cast<uint32_t>(before - fPoints.count());
}

void QJSubHarvesterRealtime::clearPoints() {
    if (!isBudgetAvailable())
        fRealtimeMetrics.pointsLostByBudget += getPointCount();
    fPoints.clear();
}

void QJSubHarvesterRealtime::onSubmitMetrics() {
    fRealtimeMetrics.valid = true;
    fRealtimeMetrics.timestamp = PVAbsoluteTimeGetCurrent();
    PVLOG_DEFAULT(harvesterLog(),
                  "{\"msg%{public}.0s\":\"LocationRealtimeHarvest\", \"remainingBudget\":%{public}lld, "
                  "\"remainingInterval\":%{public}g, "
                  "\"pointsLostByBudget\":%{public}u}",
                  "", static_cast<long long>(fRealtimeMetrics.remainingBudget),
                  fRealtimeMetrics.remainingInterval, fRealtimeMetrics.pointsLostByBudget);
    QJDaemonStats::instance().submitMetric(fRealtimeMetrics);
    resetRealtimeMetrics();
}
