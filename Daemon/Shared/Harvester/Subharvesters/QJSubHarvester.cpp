#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Platform/Log/PVLog.h"

#include <cstring>

namespace {
PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}
} // namespace

std::string subHarvesterIdentifierToString(int32_t identifier) {
    if (identifier == kQJSubHarvesterIdentifierUnknown)
        QJ_COMMON_LOG(harvesterLog(), kPVLogTypeFault, 0,
                      "{\"msg\":\"Unknown SubHarvester requesting description string\"}");
    return QJSubHarvesterIdentifierName(identifier);
}

QJSubHarvester::QJSubHarvester(std::shared_ptr<QJIntersiloUniverse> universe, QJSubHarvesterIdentifier identifier,
                               std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                               std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                               std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                               QJHRequestStore* requestStore, QJHNetworkController* networkController,
                               const QJHarvestRule& defaultRule)
    : fUniverse(std::move(universe)), fIdentifier(identifier), fConfiguration(std::move(configuration)),
      fStatusMonitor(std::move(statusMonitor)), fController(std::move(controller)), fRequestStore(requestStore),
      fNetworkController(networkController), fHarvestRule(defaultRule) {
    std::memset(static_cast<void*>(&fBattery), 0, sizeof(fBattery));
    resetMetrics();
    // The last upload survives restarts; a collector new to this device waits one interval first.
    const std::string key = lastUploadTimeKey();
    QJDaemonCache* cache = QJDaemonCache::instance();
    double stored = 0;
    if (cache && cache->get(key.c_str(), stored)) {
        fLastUploadTime = stored;
    } else {
        fLastUploadTime = fController->getCurrentTime();
        if (cache)
            cache->set(key.c_str(), fLastUploadTime);
    }
    fLastDurationUpdateTime = fController->getCurrentTime();
}

QJSubHarvester::~QJSubHarvester() = default;

std::string QJSubHarvester::lastUploadTimeKey() const {
    return std::string("LastUploadTime") + QJSubHarvesterIdentifierName(fIdentifier);
}

void QJSubHarvester::setLastUploadTime(double time) {
    fLastUploadTime = time;
    if (QJDaemonCache* cache = QJDaemonCache::instance())
        cache->set(lastUploadTimeKey().c_str(), time);
}

void QJSubHarvester::resetMetrics() {
    fMetrics = {};
    fMetrics.valid = true;
    fMetrics.timestamp = -1;
    fMetrics.metricsIdentifier = fController->getMetricsIdentifier();
    fMetrics.subHarvesterIdentifier = fIdentifier;
}

void QJSubHarvester::applyHarvestRulesWithKey(const QJNameValuePair& rules, const char* key,
                                              const QJHarvestRule& defaultRule) {
    fHarvestRule = defaultRule;
    QJNameValuePair mine;
    if (rules.get(key, mine))
        fHarvestRule.applyRules(mine);
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"harvest-apply-rules\", \"subHarvester\":\"%{public}s\", \"rules\":\"%{public}s\"}",
                  getIdentifierString().c_str(), fHarvestRule.toString().c_str());
}

double QJSubHarvester::getMaxHarvestAge() {
    return fConfiguration->getMaxHarvestAge();
}

void QJSubHarvester::enable() {
    if (fEnabled)
        return;
    const std::string name = getIdentifierString();
    if (!fHarvestRule.fHarvesterEnabled) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"cannot be enabled: disabled by harvest rule\", \"subHarvester\":\"%{public}s\"}",
                      name.c_str());
        return;
    }
    if (!isSupported()) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"cannot be enabled: not supported\", \"subHarvester\":\"%{public}s\"}",
                      name.c_str());
        return;
    }
    if (!registerForNotifications())
        return;
    fController->registerForNotification(fIdentifier, kQJHarvestStatus);
    fEnabled = true;
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"harvesting enabled\", \"subHarvester\":\"%{public}s\"}", name.c_str());
    onReachabilityChanged(fStatusMonitor->getReachability());
    updateUploadTimer();
}

void QJSubHarvester::disable() {
    if (!fEnabled)
        return;
    unregisterForNotifications();
    fEnabled = false;
    fController->unregisterForNotification(fIdentifier, kQJHarvestStatus);
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"harvesting disabled\", \"subHarvester\":\"%{public}s\"}",
                  getIdentifierString().c_str());
    updateUploadTimer();
}

void QJSubHarvester::onStatusNotification(QJDaemonStatus_Type::Notification notification,
                                          const QJDaemonStatus_Type::NotificationData& data) {
    if (notification == QJDaemonStatus_Type::kNotificationBattery)
        onBatteryChanged(data.battery);
    else if (notification == QJDaemonStatus_Type::kNotificationReachability)
        onReachabilityChanged(data.reachability.to);
    onDaemonStatusNotification(notification, data);
}

void QJSubHarvester::onBatteryChanged(const QJDaemonStatus_Type::Battery& battery) {
    // Copies first: the record may be packed into the notification's bytes.
    const double level = battery.level;
    const bool charged = battery.charged, connected = battery.connected;
    const int32_t chargerType = battery.chargerType;
    if (level == fBattery.level && charged == fBattery.charged && connected == fBattery.connected &&
        chargerType == fBattery.chargerType)
        return;
    fBattery = battery;
    updateUploadTimer();
}

void QJSubHarvester::onReachabilityChanged(QJDaemonStatus_Type::Reachability reachability) {
    if (reachability == fReachability)
        return;
    fReachability = reachability;
    updateUploadTimer();
}

bool QJSubHarvester::baseUploadRequirementsMet() {
    const std::string name = getIdentifierString();
    if (!fEnabled) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"not ready to upload: turned off\", \"subHarvester\":\"%{public}s\"}", name.c_str());
        return false;
    }
    if (getPointCount() == 0) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"not ready to upload: no locations\", \"subHarvester\":\"%{public}s\"}", name.c_str());
        return false;
    }
    const auto needed = fHarvestRule.getUploadReachability(fBattery);
    if (fReachability >= needed)
        return true;
    QJ_COMMON_LOG(harvesterLog(), kPVLogTypeDefault, 2,
                  "%{public}s not ready to upload: invalid reachability. Have %{public}d and need %{public}d",
                  name.c_str(), fReachability, needed);
    return false;
}

void QJSubHarvester::updateUploadTimer() {
    const bool capable = baseUploadRequirementsMet() && uploadRequirementsMet();
    if (!fUploadCapable && !capable)
        return;
    const double now = fController->getCurrentTime();
    (fUploadCapable ? fMetrics.durationUploadCapable : fMetrics.durationUploadIncapable) += now - fLastDurationUpdateTime;
    fLastDurationUpdateTime = now;
    const double t = fController->getCurrentTime();
    const double due = fLastUploadTime + fHarvestRule.getUploadInterval(fBattery);
    PVLOG_DEBUG(harvesterLog(),
                "{\"msg\":\"#uploadTimer ATU\", \"subHarvester\":\"%{public}s\", \"fLastUploadTime_s\":%{public}.3f, "
                "\"fNextUploadTime_s\":%{public}.3f, \"sinceLU_s\":%{public}.3f, \"tillNU_s\":%{public}.3f}",
                getIdentifierString().c_str(), fLastUploadTime, fNextUploadTime, t - fLastUploadTime, fNextUploadTime - t);
    double next = kNoUpload;
    if (capable) {
        if (t < fNextUploadTime && fNextUploadTime < due) {
            PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"#uploadTimer option A\"}");
            return;
        }
        if (due >= t) {
            next = due;
            PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"#uploadTimer option B\"}");
        } else {
            next = t;
            PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"#uploadTimer option C\"}");
        }
    }
    fNextUploadTime = next;
    fUploadCapable = capable;
    fController->setUploadTime(fIdentifier, next);
}

void QJSubHarvester::upload() {
    if (!baseUploadRequirementsMet() || !uploadRequirementsMet())
        return;
    const double now = fController->getCurrentTime();
    PVLOG_DEFAULT(harvesterLog(),
                  "{\"msg\":\"Harvest-Upload\", \"subHarvester\":\"%{public}s\", \"numPoints\":%{public}u, "
                  "\"secondsSinceLastUpload\":%{public}.3f}",
                  getIdentifierString().c_str(), getPointCount(), now - fLastUploadTime);
    uploadHarvestData();
    setLastUploadTime(now);
}

void QJSubHarvester::prune() {
    const uint32_t before = getPointCount();
    prunePoints();
    const uint32_t after = getPointCount();
    const uint32_t pruned = before > after ? before - after : 0;
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"pruned harvest points\", \"subHarvester\":\"%{public}s\", \"prunedPointsCount\":%{public}u}",
                  getIdentifierString().c_str(), pruned);
    fMetrics.pointsPruned += pruned;
    updateUploadTimer();
}

void QJSubHarvester::clear() {
    const uint32_t n = getPointCount();
    clearPoints();
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"cleared harvest points\", \"subHarvester\":\"%{public}s\", \"clearedPointsCount\":%{public}u}",
                  getIdentifierString().c_str(), n);
    fMetrics.pointsCleared += n;
    updateUploadTimer();
}

void QJSubHarvester::submitMetrics() {
    const double now = fController->getCurrentTime();
    (fUploadCapable ? fMetrics.durationUploadCapable : fMetrics.durationUploadIncapable) += now - fLastDurationUpdateTime;
    fLastDurationUpdateTime = now;
    fMetrics.timestamp = fController->getCurrentTime();
    onSubmitMetrics();
    PVLOG_DEFAULT(harvesterLog(),
                  "{\"msg\":\"SubHarvesterMetrics\", \"subHarvesterIdentifier\":\"%{public}s\", \"pointsReceived\":%{public}u, "
                  "\"pointsSaved\":%{public}u, \"pointsPruned\":%{public}u, \"pointsCleared\":%{public}u, "
                  "\"durationUploadCapable\":%{public}.3f, \"durationUploadIncapable\":%{public}.3f}",
                  getIdentifierString().c_str(), fMetrics.pointsReceived, fMetrics.pointsSaved, fMetrics.pointsPruned,
                  fMetrics.pointsCleared, fMetrics.durationUploadCapable, fMetrics.durationUploadIncapable);
    for (const auto& attempt : fMetrics.uploadAttempts)
        PVLOG_DEFAULT(harvesterLog(),
                      "{\"msg\":\"SubHarvesterUploadAttempt\", \"uploadSucceeded\":%{public}d, \"errorCode\":%{public}d, "
                      "\"pointsAttached\":%{public}d}",
                      int(attempt.uploadSucceeded), attempt.errorCode, attempt.pointsAttached);
    QJDaemonStats::instance().submitMetric(fMetrics);
    resetMetrics();
}

bool QJSubHarvester::isTimestampWithinMaxAge(double timestamp) {
    if (timestamp < fController->getCurrentTime() - getMaxHarvestAge()) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"contains invalid harvest point that exceeds maximum age\", \"subHarvester\":\"%{public}s\"}",
                      getIdentifierString().c_str());
        return false;
    }
    return true;
}

bool QJSubHarvester::isLocationWithinMaxAge(const QJDaemonLocation& location) {
    const double timestamp = location.timestamp;
    return isTimestampWithinMaxAge(timestamp);
}

int QJSubHarvester::cachedProviders() {
    if (fProviders < 0)
        fProviders = fController->getProviders();
    return fProviders;
}

void QJSubHarvester::submitArchives(QJHLocationAwareRequestArchive& archives, const std::string& request,
                                    const std::optional<PVURL>& endpoint) {
    for (const auto& archive : archives.archives()) {
        if (archive->count() == 0)
            continue;
        archive->writePrimaryData(request.data(), request.size());
        QJHUploadRequest upload(archive);
        upload.setEndpoint(endpoint);
        fNetworkController->submitRequest(upload);
    }
}
