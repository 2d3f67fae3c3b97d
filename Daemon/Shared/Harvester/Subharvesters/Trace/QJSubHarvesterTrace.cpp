#include "Daemon/Shared/Harvester/Subharvesters/Trace/QJSubHarvesterTrace.h"

#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

PVLogRef notifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}

// The callbacks run on the harvester's silo (the dispatchers and the notifier client post there).
void enter(const void* context, const std::shared_ptr<QJIntersiloUniverse>& universe, const char* name) {
    if (universe && universe->silo())
        universe->silo()->assertInside();
    PVLOG_DEBUG(notifierLog(),
                "{\"msg%{public}.0s\":\"%{public}s\", \"event\":%{public}s, \"this\":\"%{public}p\"}", "", name,
                "activity", context);
}

} // namespace

// --- the External -----------------------------------------------------------------------------------------

QJSubHarvesterTraceExternal::QJSubHarvesterTraceExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

QJSubHarvesterTraceExternal::~QJSubHarvesterTraceExternal() {
    teardownClients();
}

void QJSubHarvesterTraceExternal::setupClients(QJTraceHarvestInterface::Receiver* receiver) {
    fReceiver = receiver;
    fStepCountClient = QJStepCountNotifier_Type::Client::create(&onStepCountNotification, this, fUniverse);
    if (QJFilteredPressure::instance())
        fPressureDispatcher =
            std::make_unique<SiloDispatcher<QJPressure::Sample>>(fUniverse->silo(), &onPressure, this);
    else
        QJ_COMMON_LOG(harvesterLog(), kPVLogTypeDefault, 2,
                      "QJSubHarvesterIndoorExternal: no pressure sensor available");
    if (QJCompass::instance())
        fCompassDispatcher =
            std::make_unique<SiloDispatcher<QJCompass_Type::Sample>>(fUniverse->silo(), &onCompass, this);
    else
        QJ_COMMON_LOG(harvesterLog(), kPVLogTypeDefault, 2,
                      "QJSubHarvesterIndoorExternal: no compass sensor available");
}

void QJSubHarvesterTraceExternal::teardownClients() {
    fStepCountClient.reset();
    if (fPressureDispatcher && QJFilteredPressure::instance())
        QJFilteredPressure::instance()->removeDispatcher(0, fPressureDispatcher.get());
    fPressureDispatcher.reset();
    if (fCompassDispatcher && QJCompass::instance())
        QJCompass::instance()->removeDispatcher(0, fCompassDispatcher.get());
    fCompassDispatcher.reset();
}

void QJSubHarvesterTraceExternal::loadSettings(QJTraceHarvestInterface::Settings& settings) {
    settings.loadFromDaemonSettings(*QJDaemonSettings::instance());
}

std::vector<std::string> QJSubHarvesterTraceExternal::getLocationClientKeys() {
    std::vector<std::string> out;
    auto manager = fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
    if (!manager)
        return out;
    PVArrayRef keys = manager->syncgetLocationClientKeys();
    if (!keys)
        return out;
    for (size_t i = 0; i < keys->count(); ++i)
        if (auto key = PVCast<PVString>(keys->valueAt(i)))
            out.push_back(key->str());
    return out;
}

void QJSubHarvesterTraceExternal::registerForStepCountNotification(int notification) {
    if (fStepCountClient)
        fStepCountClient->registerForNotification(static_cast<QJStepCountNotifier_Type::Notification>(notification));
}

void QJSubHarvesterTraceExternal::unregisterForStepCountNotification(int notification) {
    if (fStepCountClient)
        fStepCountClient->unregisterForNotification(
            static_cast<QJStepCountNotifier_Type::Notification>(notification));
}

// Interval -1: a spectator, fed by the samples others ask for; the trace never drives a sensor's rate.
void QJSubHarvesterTraceExternal::startPressureUpdates(int notification) {
    if (fPressureDispatcher)
        if (auto* pressure = QJFilteredPressure::instance())
            pressure->addDispatcher(notification, fPressureDispatcher.get(), -1);
}

void QJSubHarvesterTraceExternal::stopPressureUpdates(int notification) {
    if (fPressureDispatcher)
        if (auto* pressure = QJFilteredPressure::instance())
            pressure->removeDispatcher(notification, fPressureDispatcher.get());
}

void QJSubHarvesterTraceExternal::startCompassUpdates(int notification) {
    if (fCompassDispatcher)
        if (auto* compass = QJCompass::instance())
            compass->addDispatcher(notification, fCompassDispatcher.get(), -1);
}

void QJSubHarvesterTraceExternal::stopCompassUpdates(int notification) {
    if (fCompassDispatcher)
        if (auto* compass = QJCompass::instance())
            compass->removeDispatcher(notification, fCompassDispatcher.get());
}

double QJSubHarvesterTraceExternal::convertMachTimeToAbsoluteTime(double machTime) {
    const PVTimebaseInfo base = PVMachTimebase();
    const double mach = static_cast<double>(PVMachAbsoluteTime()) * base.numer / base.denom / 1e9;
    return PVAbsoluteTimeGetCurrent() - mach + machTime;
}

void QJSubHarvesterTraceExternal::onStepCountNotification(int, const QJStepCountNotifier_Type::Notification& n,
                                                          const QJStepCountNotifier_Type::NotificationData& data,
                                                          void* context) {
    auto* self = static_cast<QJSubHarvesterTraceExternal*>(context);
    enter(self->fReceiver, self->fUniverse, "QJSubHarvesterTraceExternal::onStepCountNotification");
    if (self->fReceiver)
        self->fReceiver->onStepCountNotification(n, data);
}

void QJSubHarvesterTraceExternal::onPressure(const QJPressure::Sample* sample, void* context) {
    auto* self = static_cast<QJSubHarvesterTraceExternal*>(context);
    enter(self->fReceiver, self->fUniverse, "QJSubHarvesterTraceExternal::onPressure");
    if (self->fReceiver && sample)
        self->fReceiver->onPressure(*sample);
}

void QJSubHarvesterTraceExternal::onCompass(const QJCompass_Type::Sample* sample, void* context) {
    auto* self = static_cast<QJSubHarvesterTraceExternal*>(context);
    enter(self->fReceiver, self->fUniverse, "QJSubHarvesterTraceExternal::onCompass");
    if (self->fReceiver && sample)
        self->fReceiver->onCompass(*sample);
}

// --- the collector ----------------------------------------------------------------------------------------

QJSubHarvesterTrace::Settings::Settings()
    : QJTraceHarvestSettings({"HarvestTraceMaxCacheCount", "HarvestTraceEvents", "HarvestTraceMinGapTime",
                              "HarvestTraceMaxGapTime", "HarvestTraceMinWifiTimespan", "HarvestTraceTraceDuration",
                              "HarvestTraceTargetCompassUpdateInterval", "HarvestTraceTraceFuzzInterval"},
                             86400) {}

const QJHarvestRule& QJSubHarvesterTrace::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kTrace);
}

QJSubHarvesterTrace::QJSubHarvesterTrace(std::shared_ptr<QJIntersiloUniverse> universe,
                                         std::shared_ptr<QJTraceHarvestInterface::External> external,
                                         std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                                         std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                                         std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                                         QJHNetworkController* networkController, QJHRequestStore* requestStore,
                                         RandomGenerator random)
    : QJTraceSubHarvester(std::move(universe), kQJSubHarvesterIdentifierTrace, std::move(external),
                          std::make_unique<Settings>(), std::move(configuration), std::move(statusMonitor),
                          std::move(controller), networkController, requestStore, defaultRule(),
                          std::move(random)) {
    loadSettings();
    setupClients();
    openArchive();
}

QJSubHarvesterTrace::~QJSubHarvesterTrace() = default;

void QJSubHarvesterTrace::applyHarvestRules(const QJNameValuePair& rules) {
    applyRulesUnderKey(rules, QJHarvestRuleKey::kTrace, defaultRule());
}

void QJSubHarvesterTrace::onLocationNotification(int, int notification, const void* data) {
    ++fMetrics.pointsReceived;
    const QJDaemonLocation* location = nullptr;
    const QJDaemonLocationPrivate* locationPrivate = nullptr;
    if (!fEnabled || (notification != 0 && notification != 5) ||
        !locationFromNotification(data, location, locationPrivate))
        return;
    const double accuracy = location->horizontalAccuracy;
    if (accuracy > 0 && accuracy < 200 && !isTraceActive()) {
        const double now = fController->getCurrentTime();
        if (fNextTraceTime == QJHarvestDataTrace::kNotStarted || now >= fNextTraceTime)
            startNewTrace();
    }
    if (isTraceActive())
        fCache.saveLocationInCache(notification, *location, locationPrivate, false);
    if (isTraceReadyForHarvest())
        harvest();
}

bool QJSubHarvesterTrace::isTraceReadyForHarvest() {
    if (fCache.countWifiLocations() > 0 && fCache.countGpsLocations() > 0)
        return true;
    return fCache.getWifiLocationTimespan() > fSettings->getMinWifiTimespan();
}

bool QJSubHarvesterTrace::writeEvent(const qjp::QJPIndoorEvent& event) {
    return fArchive && fArchive->writeSecondaryObject(event, 2);
}

// What one harvest brings is one batch (one append, one rename, all or none counted), as the Wi-Fi
// collector stores a scan: a rename per event would dominate the trace's cost.
size_t QJSubHarvesterTrace::writeEvents(const std::vector<qjp::QJPIndoorEvent>& events) {
    if (!fArchive)
        return 0;
    std::vector<std::string> payloads;
    payloads.reserve(events.size());
    for (const auto& event : events)
        payloads.push_back(event.SerializeAsString());
    return fArchive->writeSecondaryDataBatch(payloads, 2) ? events.size() : 0;
}

void QJSubHarvesterTrace::submitUpload() {
    qjp::QJPTraceCollectionRequest request;
    *request.mutable_meta() = QJPMetaInitializers::meta();
    fArchive->writePrimaryObject(request);
    QJHUploadRequest upload(fArchive);
    upload.setEndpoint(fNetworkController->endpointSelector()->traceEndpoint());
    fNetworkController->submitRequest(upload);
}
