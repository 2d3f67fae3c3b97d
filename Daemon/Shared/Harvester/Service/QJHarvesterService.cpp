#include "Daemon/Shared/Harvester/Service/QJHarvesterService.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJQuinceSigner.h"
#include "Daemon/Positioning/GPS/Baseband/QJMonitorGps.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Bindings/QJMonitorGpsExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactive.h"
#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactiveExternal.h"
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTrip.h"
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTripExternal.h"
#include "Daemon/Shared/Harvester/QJHarvestController.h"
#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCell.h"
#include "Daemon/Shared/Harvester/Subharvesters/App/QJSubHarvesterApp.h"
#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCellExternal.h"
#include "Daemon/Shared/Harvester/Subharvesters/Indoor/QJSubHarvesterIndoor.h"
#include "Daemon/Shared/Harvester/Subharvesters/Pass/QJSubHarvesterPass.h"
#include "Daemon/Shared/Harvester/Subharvesters/Poi/QJSubHarvesterPoi.h"
#include "Daemon/Shared/Harvester/Subharvesters/Pressure/QJSubHarvesterPressure.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"
#include "Daemon/Shared/Harvester/Subharvesters/Trace/QJSubHarvesterTrace.h"
#include "Daemon/Shared/Harvester/Subharvesters/Realtime/QJSubHarvesterRealtime.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tracks/QJSubHarvesterTracks.h"
#include "Daemon/Shared/Harvester/Subharvesters/Wifi/QJSubHarvesterWifi.h"
#include "Daemon/Shared/Harvester/Subharvesters/Wifi/QJSubHarvesterWifiExternal.h"
#include "Daemon/Shared/Harvester/Service/QJHarvesterSample.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Net/PVPBRequester.h"
#include "Platform/Net/PVURLSession.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <filesystem>
#include <mutex>
#include <utility>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

constexpr const char* kHarvestDirectory = "/var/root/Library/Caches/vantaged/harvest/";
constexpr const char* kObsoleteDirectory = "/var/root/Library/Caches/vantaged/streaming_archives/";
constexpr const char* kChina = "CN";

// The controller as the pieces it owns see it: the controller holds the monitor, the policies and the
// collectors, so their pointers to it must not own it (they go with it).
std::shared_ptr<QJHarvestController> unownedController(const std::shared_ptr<QJHarvestController>& controller) {
    return std::shared_ptr<QJHarvestController>(std::shared_ptr<void>(), controller.get());
}

std::mutex& multiUserLock() {
    static std::mutex m;
    return m;
}
std::optional<bool>& multiUserOverride() {
    static std::optional<bool> value;
    return value;
}

} // namespace

QJHarvesterService::QJHarvesterService()
    : QJIntersiloService(&QJHarvesterProtocol::protocolDescriptor(),
                         &QJHarvesterClientProtocol::protocolDescriptor()) {}

QJHarvesterService::~QJHarvesterService() = default;

QJSiloRef QJHarvesterService::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJHarvestControllerSilo");
    return sSilo;
}

void QJHarvesterService::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJHarvesterService::registerServiceClass() {
    QJRegisterServiceClass<QJHarvesterService>("QJHarvesterServiceAdapter");
}

bool QJHarvesterService::isSupported() {
    {
        std::lock_guard lock(multiUserLock());
        if (multiUserOverride())
            return !*multiUserOverride();
    }
    static const bool supported = !QJPlatformInfo::supportsMultiUser();
    return supported;
}

void QJHarvesterService::setMultiUserForTesting(std::optional<bool> multiUser) {
    std::lock_guard lock(multiUserLock());
    multiUserOverride() = multiUser;
}

void QJHarvesterService::beginService() {
    PVLOG_DEFAULT(harvesterLog(), "beginService");
    auto universe = this->universe();
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(getSilo());

    std::weak_ptr<bool> alive = fAlive;
    // 1. The controller over its bindings.
    fExternal = std::make_shared<QJHarvestControllerExternal>(universe);
    fHarvestController = std::make_shared<QJHarvestController>(fExternal);

    // 2. The GPS monitor over its provider bindings.
    const std::shared_ptr<QJHarvestController> controller = unownedController(fHarvestController);
    if (!controller) {
        PVLOG_FAULT(harvesterLog(), "Service attempting to construct monitors without controller");
    } else {
        fMonitorGps = std::make_shared<QJMonitorGps>(universe, std::make_shared<QJMonitorGpsExternal>(universe),
                                                     controller, controller);
    }
    // 3. Endpoints and uploads.
    fEndpointSelector = std::make_shared<QJHEndpointSelector>();
    // The authorities to trust instead of the system's: a development or test collection server's own.
    PVURLSessionConfiguration configuration;
    std::string trusted;
    if (QJDaemonSettings::instance()->getExact(kQJHarvesterTrustedCertificatesSetting, trusted) &&
        !trusted.empty()) {
        if (PVPBRequester::isAcceptableLogPath(trusted))
            configuration.trustedCertificatesFile = trusted;
        else
            PVLOG_ERROR(harvesterLog(), "#network %{public}s refused: not a file below the root",
                        kQJHarvesterTrustedCertificatesSetting);
    }
    fNetworkController = QJHNetworkController::initWithQueue(silo->queue(), configuration);
    fNetworkController->setEndpointSelector(fEndpointSelector);
    // 4. The classifier.
    fClassifier = QJHLocationClassifier::initInUniverse(universe);
    fClassifier->setupWithCompletionHandler([] { PVLOG_DEFAULT(harvesterLog(), "Classifier has been set up"); });
    // 5. The request store.
    fRequestStore = std::make_shared<QJHRequestStore>(PVRoot::path(kHarvestDirectory), fClassifier);
    // 6. The request signer of the collectors whose uploads are signed (app and pass); it runs on this
    // silo. Without one (the device's information unavailable) their uploads go unsigned.
    fSigner = QJQuinceSigner::initInSilo(getSilo());
    // 7. The policies.
    if (!controller) {
        PVLOG_FAULT(harvesterLog(), "Service attempting to construct policies without controller");
    } else if (!fMonitorGps) {
        PVLOG_FAULT(harvesterLog(), "Service attempting to construct policies without gps monitor");
    } else {
        fPolicyProactive = std::make_shared<QJPolicyProactive>(
            universe, std::make_shared<QJPolicyProactiveExternal>(universe), controller, controller, fMonitorGps,
            controller);
        fPolicyTrip = std::make_shared<QJPolicyTrip>(std::make_shared<QJPolicyTripExternal>(universe), controller,
                                                     fMonitorGps, fPolicyProactive);
    }
    // 8. The collectors, each appended in this order (app, cell, indoor, trace, tracks, pass, point of
    // interest, pressure, realtime, Wi-Fi); each takes the universe, its External made with the universe,
    // the controller as Configuration, StatusMonitor and Controller, what its kind needs of the monitor and
    // the policies, then the network controller and the request store.
    if (!controller) {
        PVLOG_FAULT(harvesterLog(), "Service attempting to construct subharvesters without controller");
    } else if (!fMonitorGps) {
        PVLOG_FAULT(harvesterLog(), "Service attempting to construct subharvesters without gps monitor");
    } else if (!fPolicyProactive || !fPolicyTrip) {
        PVLOG_FAULT(harvesterLog(), "Service attempting to construct subharvesters without policies");
    } else {
        QJHNetworkController* network = fNetworkController.get();
        QJHRequestStore* store = fRequestStore.get();
        auto app = std::make_shared<QJSubHarvesterApp>(universe, std::make_shared<QJSubHarvesterAppExternal>(universe, shared_from_this()),
                                                       controller, controller, controller, network, store);
        app->setSigner(fSigner);
        fSubHarvesters.push_back(app);
        fSubHarvesters.push_back(std::make_shared<QJSubHarvesterCell>(
            universe, std::make_shared<QJSubHarvesterCellExternal>(universe), controller, controller, controller,
            fMonitorGps, network, store));
        fSubHarvesters.push_back(std::make_shared<QJSubHarvesterIndoor>(
            universe, std::make_shared<QJSubHarvesterTraceExternal>(universe), controller, controller, controller,
            network, store));
        fSubHarvesters.push_back(std::make_shared<QJSubHarvesterTrace>(
            universe, std::make_shared<QJSubHarvesterTraceExternal>(universe), controller, controller, controller,
            network, store));
        fSubHarvesters.push_back(std::make_shared<QJSubHarvesterTracks>(
            universe, std::make_shared<QJSubHarvesterTracksExternal>(universe), controller, controller, controller,
            fMonitorGps, fPolicyTrip, network, store));
        auto pass = std::make_shared<QJSubHarvesterPass>(universe, std::make_shared<QJSubHarvesterPassExternal>(),
                                                         controller, controller, controller, network, store);
        pass->setSigner(fSigner);
        fSubHarvesters.push_back(pass);
        fSubHarvesters.push_back(std::make_shared<QJSubHarvesterPoi>(
            universe, std::make_shared<QJSubHarvesterPoiExternal>(universe), controller, controller, controller,
            network, store));
        fSubHarvesters.push_back(std::make_shared<QJSubHarvesterPressure>(
            universe, std::make_shared<QJSubHarvesterPressureExternal>(), controller, controller, controller,
            network, store));
        fSubHarvesters.push_back(std::make_shared<QJSubHarvesterRealtime>(
            universe, std::make_shared<QJSubHarvesterRealtimeExternal>(universe), controller, controller, controller,
            fMonitorGps, fPolicyProactive, fPolicyTrip, network, store));
        fSubHarvesters.push_back(std::make_shared<QJSubHarvesterWifi>(
            universe, std::make_shared<QJSubHarvesterWifiExternal>(universe), controller, controller, controller,
            fMonitorGps, network, store));
    }

    // 9. Internal builds: the debugging request to persist, which has nothing to flush (every record is
    // on disk once written).
    if (QJPlatformInfo::isInternalBuild())
        fPersistNotificationToken = PVNotify::observe("persistHarvestData", silo->queue(), [alive](PVNotifyToken) {
            if (alive.lock())
                PVLOG_DEFAULT(harvesterLog(), "flushing archivemanager to disk as result of a basalt notification.");
        });

    // 10. Setup.
    fHarvestController->setup(fMonitorGps, fPolicyProactive, fPolicyTrip, fSubHarvesters);

    // 11. The IPC service.
    fListener = std::make_unique<QJConnectionServer>(
        kQJHarvesterServiceName, silo->queue(),
        [this, alive](QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first) {
            if (alive.lock())
                acceptConnection(connection, first);
        },
        kQJHarvesterSocketMode);

    // 12. Country changes.
    fCountryCodeNotificationToken = PVNotify::observe(
        PVCountryConfiguration::kCountryCodeChangedNotification, silo->queue(), [this, alive](PVNotifyToken) {
            if (alive.lock())
                onCountryCodeChanged();
        });

    // 13. What an older daemon left.
    std::error_code ignored;
    std::filesystem::remove_all(PVRoot::path(kObsoleteDirectory), ignored);

    // The documented switch for tests and demos; nothing else turns harvesting on.
    bool enabled = false;
    if (QJDaemonSettings::instance()->getExact(kQJHarvesterEnabledSetting, enabled) && enabled) {
        PVLOG_DEFAULT(harvesterLog(), "harvesting enabled by %{public}s", kQJHarvesterEnabledSetting);
        fHarvestController->setHarvestingEnabled(true);
    }
}

void QJHarvesterService::endService() {
    PVLOG_DEFAULT(harvesterLog(), "endService");
    *fAlive = false;
    fAlive = std::make_shared<bool>(true);
    if (fCountryCodeNotificationToken)
        PVNotify::cancel(fCountryCodeNotificationToken);
    fCountryCodeNotificationToken = 0;
    if (fPersistNotificationToken)
        PVNotify::cancel(fPersistNotificationToken);
    fPersistNotificationToken = 0;
    fConnections.clear();
    fListener.reset();
    fClassifier.reset();
    fRequestStore.reset();
    fSigner.reset();
    fEndpointSelector.reset();
    fNetworkController.reset();
    fLastCountryCode.reset();
    if (fHarvestController)
        fHarvestController->shutdown();
    // The controller holds these too; they go with it.
    fPolicyTrip.reset();
    fPolicyProactive.reset();
    fMonitorGps.reset();
    fSubHarvesters.clear();
    fHarvestController.reset();
    fExternal.reset();
}

void QJHarvesterService::setHarvesterPrivateMode(bool privateMode) {
    if (fHarvestController)
        fHarvestController->setPrivateMode(privateMode);
}

void QJHarvesterService::setHarvestingEnabled(bool enabled) {
    if (fHarvestController)
        fHarvestController->setHarvestingEnabled(enabled);
}

void QJHarvesterService::shutdownHarvester() {
    if (fHarvestController)
        fHarvestController->shutdown();
}

void QJHarvesterService::doAsync(std::function<void(QJHarvestController*)> block) {
    std::weak_ptr<bool> alive = fAlive;
    getSilo()->async([this, alive, block = std::move(block)] {
        if (alive.lock() && block)
            block(fHarvestController.get());
    });
}

PVDictionaryRef QJHarvesterService::jsonObject() const {
    PVDictionary::Map entries;
    if (fEndpointSelector)
        entries.emplace("endpointSelector", fEndpointSelector->jsonObject());
    if (fClassifier)
        entries.emplace("locationClassifier", fClassifier->jsonObject());
    return PVDictionary::create(std::move(entries));
}

PVDictionaryRef QJHarvesterService::stateDictionary() const {
    PVDictionary::Map entries;
    if (fEndpointSelector)
        entries.emplace("endpointSelector", fEndpointSelector->jsonObject());
    if (fClassifier)
        entries.emplace("classifier", fClassifier->jsonObject());
    if (fRequestStore)
        entries.emplace("requestStore", fRequestStore->jsonObject());
    return PVDictionary::create(std::move(entries));
}

void QJHarvesterService::onCountryCodeChanged() {
    std::optional<std::string> code = PVCountryConfiguration::currentCountryCode();
    if (fLastCountryCode == kChina && code != kChina && fHarvestController) {
        PVLOG_DEFAULT(harvesterLog(), "left the country of the collected points, clearing them");
        fHarvestController->clearAllHarvestPoints();
    }
    fLastCountryCode = code;
    if (fEndpointSelector)
        fEndpointSelector->refresh();
    if (fHarvestController)
        fHarvestController->applyOverrides();
}

// --- IPC -----------------------------------------------------------------------------------------------

namespace {
// Both entitlements are booleans; anything else (absent, false, another type) refuses.
bool entitled(QJConnection* connection, const char* entitlement) {
    if (connection->isEntitled(entitlement))
        return true;
    QJ_COMMON_LOG(harvesterLog(), kPVLogTypeDefault, 2,
                  "connecting process isn't entitled, they shall not pass %{public}s, pid, %d", entitlement,
                  int(connection->getPid()));
    return false;
}
} // namespace

void QJHarvesterService::acceptConnection(QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first) {
    PVLOG_DEFAULT(harvesterLog(), "received connection request");
    if (!connection)
        return;
    if (!connection->isEntitled(kQJHarvesterIntrospectionEntitlement) &&
        !connection->isEntitled(kQJHarvesterContributeEntitlement)) {
        QJ_COMMON_LOG(harvesterLog(), kPVLogTypeDefault, 2,
                      "connecting process isn't entitled, they shall not pass %{public}s, pid, %d",
                      "either harvester entitlement", int(connection->getPid()));
        return; // the listener tears a refused connection down
    }
    QJConnection* raw = connection.get();
    std::weak_ptr<bool> alive = fAlive;
    raw->setDefaultMessageHandler([this, alive, raw](const QJConnectionMessageRef& message) {
        if (alive.lock())
            handleMessage(raw, message);
    });
    raw->setInterruptionHandler([this, alive, raw] {
        if (alive.lock())
            dropConnection(raw);
    });
    raw->setDisconnectionHandler([this, alive, raw] {
        if (alive.lock())
            dropConnection(raw);
    });
    fConnections[raw] = std::move(connection);
    raw->start();
    if (first)
        handleMessage(raw, first);
}

void QJHarvesterService::dropConnection(QJConnection* connection) {
    fConnections.erase(connection);
}

void QJHarvesterService::handleMessage(QJConnection* connection, const std::shared_ptr<QJConnectionMessage>& message) {
    if (!fConnections.count(connection))
        return;
    if (message->name() == kQJHarvesterMessageSubmitSample)
        submitSample(connection, message);
    else if (message->name() == kQJHarvesterMessageFetchState)
        fetchState(connection, message);
    else
        PVLOG_DEFAULT(harvesterLog(), "#Warning harvester message not handled, %{public}s", message->name().c_str());
}

void QJHarvesterService::submitSample(QJConnection* connection, const std::shared_ptr<QJConnectionMessage>& message) {
    PVLOG_DEFAULT(harvesterLog(), "-submitSample: called");
    // Refused before anything of the sample is read.
    if (!entitled(connection, kQJHarvesterContributeEntitlement))
        return;
    auto body = PVCast<PVDictionary>(message->getObjectOfClasses(QJConnectionMessage::defaultClasses()));
    auto className = body ? body->valueForKeyAs<PVString>(kQJHarvesterSampleClassKey) : nullptr;
    if (!className || className->str() != kQJHarvesterSampleClassPoi) {
        PVLOG_DEFAULT(harvesterLog(), "received sample of unrecognized type, %{public}s",
                      className ? className->str().c_str() : "none");
        return;
    }
    auto data = body->valueForKeyAs<PVData>(kQJHarvesterSampleDataKey);
    std::string reason;
    std::optional<qjp::QJPPoiHarvest> sample =
        QJHarvesterDecodeSample(data ? data->bytes() : nullptr, data ? data->length() : 0, reason);
    if (!sample) {
        PVLOG_DEFAULT(harvesterLog(), "#Warning sample refused, %{public}s", reason.c_str());
        return;
    }
    // The first point-of-interest collector takes it; without one nothing happens.
    QJHarvesterSampleReceiver* receiver = nullptr;
    for (const auto& harvester : fSubHarvesters) {
        if (harvester && harvester->getIdentifier() == kQJSubHarvesterIdentifierPoi) {
            receiver = dynamic_cast<QJHarvesterSampleReceiver*>(harvester.get());
            break;
        }
    }
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"sample accepted\", \"locations\":%d, \"accessPoints\":%d, \"poiCollector\":%d}",
                  sample->locations_size(), sample->accesspoints_size(), receiver != nullptr);
    if (receiver)
        receiver->submitSample(*sample);
}

void QJHarvesterService::fetchState(QJConnection* connection, const std::shared_ptr<QJConnectionMessage>& message) {
    PVLOG_DEFAULT(harvesterLog(), "-fetchStateWithReply: called");
    if (!entitled(connection, kQJHarvesterIntrospectionEntitlement))
        return; // ignored: the reply never comes
    if (message->hasReply())
        message->sendReplyWithInfo(stateDictionary());
}
