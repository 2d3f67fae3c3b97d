#include "Daemon/Shared/Harvester/Subharvesters/Indoor/QJSubHarvesterIndoor.h"

#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Log/PVLog.h"

namespace {
PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}
} // namespace

QJSubHarvesterIndoor::Settings::Settings()
    : QJTraceHarvestSettings({"HarvestIndoorMaxCacheCount", "HarvestIndoorMaxEvents", "HarvestIndoorMinGapTime",
                              "HarvestIndoorMaxGapTime", "HarvestIndoorMinWifiTimespan", "HarvestIndoorTraceDuration",
                              "HarvestIndoorTargetCompassUpdateInterval", "HarvestIndoorTraceFuzzInterval"},
                             900) {}

const QJHarvestRule& QJSubHarvesterIndoor::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kIndoor);
}

uint32_t QJSubHarvesterIndoor::fieldForEventType(int32_t type) {
    switch (type) {
    case QJHarvestDataTrace::kWifiScan: return 2;
    case QJHarvestDataTrace::kLocation: return 3;
    case QJHarvestDataTrace::kAttitude: return 4;
    case QJHarvestDataTrace::kPedometer: return 5;
    case QJHarvestDataTrace::kMotionActivity: return 6;
    case QJHarvestDataTrace::kPressure: return 7;
    case QJHarvestDataTrace::kBundleId: return 8;
    default: return 0;
    }
}

QJSubHarvesterIndoor::QJSubHarvesterIndoor(std::shared_ptr<QJIntersiloUniverse> universe,
                                           std::shared_ptr<QJTraceHarvestInterface::External> external,
                                           std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                                           std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                                           std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                                           QJHNetworkController* networkController, QJHRequestStore* requestStore,
                                           RandomGenerator random)
    : QJTraceSubHarvester(std::move(universe), kQJSubHarvesterIdentifierIndoor, std::move(external),
                          std::make_unique<Settings>(), std::move(configuration), std::move(statusMonitor),
                          std::move(controller), networkController, requestStore, defaultRule(),
                          std::move(random)) {
    loadSettings();
    openArchive();
    setupClients();
}

QJSubHarvesterIndoor::~QJSubHarvesterIndoor() = default;

void QJSubHarvesterIndoor::applyHarvestRules(const QJNameValuePair& rules) {
    applyRulesUnderKey(rules, QJHarvestRuleKey::kIndoor, defaultRule());
}

void QJSubHarvesterIndoor::onLocationNotification(int, int notification, const void* data) {
    ++fMetrics.pointsReceived;
    const QJDaemonLocation* location = nullptr;
    const QJDaemonLocationPrivate* locationPrivate = nullptr;
    if (!fEnabled || (notification != 0 && notification != 5) ||
        !locationFromNotification(data, location, locationPrivate))
        return;
    const bool pipelined = location->type == kQJLocationTypePipelined;
    bool started = false;
    if (pipelined && !isTraceActive()) {
        const double now = fController->getCurrentTime();
        if (fNextTraceTime == QJHarvestDataTrace::kNotStarted || now >= fNextTraceTime) {
            startNewTrace();
            fCache.saveLocationInCache(notification, *location, locationPrivate, false);
            started = true;
        }
    }
    if (!started && isTraceActive())
        fCache.saveLocationInCache(notification, *location, locationPrivate, false);
    if (!started && pipelined)
        harvest();
}

bool QJSubHarvesterIndoor::writeEvent(const qjp::QJPIndoorEvent& event) {
    if (!fArchive)
        return false;
    const uint32_t field = fieldForEventType(event.type());
    switch (field) {
    case 2: return fArchive->writeSecondaryObject(event.wifiscan(), field);
    case 3: return fArchive->writeSecondaryObject(event.location(), field);
    case 4: return fArchive->writeSecondaryObject(event.jxattitude(), field);
    case 5: return fArchive->writeSecondaryObject(event.jxpedometer(), field);
    case 6: return fArchive->writeSecondaryObject(event.motionactivity(), field);
    case 7: return fArchive->writeSecondaryObject(event.pressure(), field);
    case 8: return fArchive->writeSecondaryObject(event.bundleid(), field);
    default:
        PVLOG_FAULT(harvesterLog(), "Attempting to write unknown event with type %{public}d, consider updating this switch statement",
                    event.type());
        return false;
    }
}

void QJSubHarvesterIndoor::submitUpload() {
    qjp::QJPIndoorCollectionRequest request;
    *request.mutable_meta() = QJPMetaInitializers::meta();
    fArchive->writePrimaryObject(request);
    QJHUploadRequest upload(fArchive);
    upload.setEndpoint(fNetworkController->endpointSelector()->indoorEndpoint());
    fNetworkController->submitRequest(upload);
}
