#include "Daemon/Shared/Harvester/Subharvesters/Pressure/QJSubHarvesterPressure.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"
#include "Platform/LocationMessages/QJPPressure.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

} // namespace

bool QJSubHarvesterPressureExternal::getMaxHarvestPressures(int& out) {
    return QJDaemonSettings::instance()->getExact("MaxHarvestPressures", out);
}

const QJHarvestRule& QJSubHarvesterPressure::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kPressure);
}

QJSubHarvesterPressure::QJSubHarvesterPressure(
    std::shared_ptr<QJIntersiloUniverse> universe, std::shared_ptr<QJPressureHarvestInterface::External> external,
    std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
    std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
    std::shared_ptr<QJHarvestSystemInterface::Controller> controller, QJHNetworkController* networkController,
    QJHRequestStore* requestStore)
    : QJSubHarvester(std::move(universe), kQJSubHarvesterIdentifierPressure, std::move(configuration),
                     std::move(statusMonitor), std::move(controller), requestStore, networkController,
                     defaultRule()),
      fExternal(std::move(external)) {
    int max = 0;
    if (fExternal && fExternal->getMaxHarvestPressures(max))
        fMaxHarvestPointCount = max;
    QJDaemonSettings::instance()->getExact("StationaryLocationHarvest", fAllowStationaryHarvest);
    PVLOG_DEFAULT(harvesterLog(),
                  "{\"msg%{public}.0s\":\"construction\", \"maxHarvestPointCount\":%{public}d, "
                  "\"allowStationaryHarvest\":%{public}d, \"curHarvestPointCount\":%{public}u, "
                  "\"timeSinceLastUpload_s\":%{public}.3f}",
                  "", fMaxHarvestPointCount, int(fAllowStationaryHarvest), getPointCount(),
                  fController->getCurrentTime() - fLastUploadTime);
}

QJSubHarvesterPressure::~QJSubHarvesterPressure() = default;

void QJSubHarvesterPressure::applyHarvestRules(const QJNameValuePair& rules) {
    applyHarvestRulesWithKey(rules, QJHarvestRuleKey::kPressure, defaultRule());
}

bool QJSubHarvesterPressure::isSupported() {
    return (fController->getProviders() & (1 << 24)) != 0;
}

bool QJSubHarvesterPressure::registerForNotifications() {
    fController->registerForNotification(fIdentifier, kQJHarvestLocation);
    fController->registerForNotification(fIdentifier, kQJHarvestMotionState);
    return true;
}

void QJSubHarvesterPressure::unregisterForNotifications() {
    fController->unregisterForNotification(fIdentifier, kQJHarvestLocation);
    fController->unregisterForNotification(fIdentifier, kQJHarvestMotionState);
}

uint32_t QJSubHarvesterPressure::getPointCount() {
    // The archives that hold a sample: an uploaded or cleared one keeps its directory, not its sample.
    uint32_t count = 0;
    if (fRequestStore)
        for (const auto& archive : fRequestStore->requestArchivesForHarvester(kQJSubHarvesterIdentifierPressure))
            if (archive->primaryFileURL())
                ++count;
    return count;
}

void QJSubHarvesterPressure::prunePoints() {
    if (fRequestStore)
        fRequestStore->pruneSecondaryDataSinceForHarvester(fController->getCurrentTime() - getMaxHarvestAge(),
                                                           kQJSubHarvesterIdentifierPressure);
}

void QJSubHarvesterPressure::clearPoints() {
    if (fRequestStore)
        fRequestStore->clearDataForHarvester(kQJSubHarvesterIdentifierPressure);
}

void QJSubHarvesterPressure::onMotionStateNotification(int, int, const void* data) {
    if (!data)
        return;
    const bool old = fIsDriving;
    fIsDriving = QJMotionActivity::isTypeInVehicle(static_cast<const QJMotionActivity*>(data)->type);
    PVLOG_DEBUG(harvesterLog(),
                "{\"msg%{public}.0s\":\"received motion state notif\", \"oldIsDriving\":%{public}d, "
                "\"newIsDriving\":%{public}d}",
                "", int(old), int(fIsDriving));
}

void QJSubHarvesterPressure::onLocationNotification(int, int notification, const void* data) {
    ++fMetrics.pointsReceived;
    if ((notification != 0 && notification != 5) || !data) {
        PVLOG_DEBUG(harvesterLog(), "Received non-location locationProvider notification, not harvesting");
        return;
    }
    const auto& delivered = *static_cast<const QJLocationProvider_Type::NotificationData*>(data);
    const QJDaemonLocation location = delivered.location;
    const double pressure = delivered.locationPrivate.pressure.value;
    const double pressureStd = delivered.locationPrivate.pressure.std;
    const double now = fController->getCurrentTime();
    const double sinceLast = now - fLastSampleTime;
    const double speed = location.speed;
    const bool validSpeed = speed >= 0 && speed < kMaxSpeed;
    const int32_t type = location.type;
    // A pressure that is no finite number is no reading: harvested, it would go to the server as one.
    const bool willHarvest = location.horizontalAccuracy >= 0 && type == kQJLocationTypeGPS && pressure != 0 &&
                             std::isfinite(pressure) &&
                             sinceLast > kSampleSpacing && ((fIsDriving && validSpeed) || fAllowStationaryHarvest);
    PVLOG_DEBUG(harvesterLog(),
                "{\"msg%{public}.0s\":\"onLocation\", \"locationType\":%{public}d, "
                "\"allowingStationaryHarvest\":%{public}d, \"pressureValue\":%{private}.3f, "
                "\"pressureStd\":%{private}.3f, \"timeSinceLastSample_s\":%{public}.3f, \"isDriving\":%{public}d, "
                "\"isValidSpeed\":%{public}d, \"willHarvest\":%{public}d}",
                "", type, int(fAllowStationaryHarvest), pressure, pressureStd, sinceLast, int(fIsDriving),
                int(validSpeed), int(willHarvest));
    if (!willHarvest)
        return;
    // A refused sample still starts a new gap.
    fLastSampleTime = now;
    if (!fController->isHarvestingAllowed()) {
        PVLOG_DEBUG(harvesterLog(), "harvesting is not allowed, not harvesting");
        return;
    }
    if (fMaxHarvestPointCount >= 0 && getPointCount() >= uint32_t(fMaxHarvestPointCount)) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg%{public}.0s\":\"max scans exceeded, not submitting\", "
                                      "\"maxHarvestPointCount\":%{public}d}",
                      "", fMaxHarvestPointCount);
        return;
    }
    auto sample = QJPPressure::initWithPressure(pressure, pressureStd, now);
    if (!sample) {
        PVLOG_ERROR(harvesterLog(), "pressure record could not be made, not submitting");
        return;
    }
    qjp::QJPPressureCollectionRequest request;
    *request.mutable_meta() = QJPMetaInitializers::meta();
    QJPLocationToMessage(QJPLocationFromDaemonLocation(location), *request.mutable_pressurelocation());
    auto* p = request.add_pressure();
    p->set_value(sample->value());
    p->set_std(sample->std());
    p->set_timestamp(sample->timestamp());
    if (!fRequestStore)
        return;
    auto archive = fRequestStore->archiveForHarvester(kQJSubHarvesterIdentifierPressure);
    if (!archive || !archive->writePrimaryObject(request))
        return;
    ++fMetrics.pointsSaved;
    updateUploadTimer();
}

void QJSubHarvesterPressure::uploadHarvestData() {
    if (!fRequestStore || !fNetworkController)
        return;
    for (auto& archive : fRequestStore->requestArchivesForHarvester(kQJSubHarvesterIdentifierPressure)) {
        if (!archive->primaryFileURL())
            continue;
        auto shared = std::shared_ptr<QJHRequestArchive>(std::move(archive));
        QJHUploadRequest upload(shared);
        upload.setEndpoint(fNetworkController->endpointSelector()->pressureEndpoint());
        // The request took a copy of the sample: posted, it leaves the archive, or every later pass would
        // post it again (the primary object stays until the next sample replaces it). One that could not
        // be posted waits for the next pass.
        if (fNetworkController->submitRequest(upload))
            shared->eraseAllData();
    }
}
