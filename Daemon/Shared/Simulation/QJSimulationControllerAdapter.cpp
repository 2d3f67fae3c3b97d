#include "Daemon/Shared/Simulation/QJSimulationControllerAdapter.h"

#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/WiFi/PVWiFiSim.h"

#include "Daemon/Core/Fence/QJFenceManager.h"
#include "Daemon/Core/Fence/QJFenceManagerProtocol.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeManagerProtocol.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisitManagerProtocol.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Simulation/QJSimulationScenario.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace {

PVLogRef serviceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Simulation");
    return log;
}

#define SIM_ADAPTER_LOG(type, level, format, ...)                                                            \
    QJ_COMMON_LOG(serviceLog(), (type), (level), format __VA_OPT__(, ) __VA_ARGS__)

std::mutex gFactoryMutex;
QJSimulationControllerAdapter::LinksFactory gLinksFactory;

// An unsigned 8-bit value as the service's setters take it; nullopt for a missing or unusable number.
std::optional<uint8_t> byteValue(const PVTypeRef& payload) {
    std::optional<double> value = QJSimulationDecodeValue(payload);
    // Beyond the range of a 64-bit integer the conversion is undefined (on this hardware it gave 0).
    if (!value || !std::isfinite(*value) || std::fabs(*value) >= 9.2e18)
        return std::nullopt;
    return static_cast<uint8_t>(static_cast<long long>(*value) & 0xFF);
}

} // namespace

QJSimulationControllerAdapter::QJSimulationControllerAdapter()
    : QJIntersiloService(&QJSimulationControllerProtocol::protocolDescriptor(),
                         &QJSimulationControllerClientProtocol::protocolDescriptor()) {}

QJSimulationControllerAdapter::~QJSimulationControllerAdapter() = default;

QJSiloRef QJSimulationControllerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJSimulationControllerSilo");
    return sSilo;
}

void QJSimulationControllerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSimulationControllerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJSimulationControllerAdapter>("QJSimulationControllerAdapter");
}

void QJSimulationControllerAdapter::setLinksFactoryForTesting(LinksFactory factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    gLinksFactory = std::move(factory);
}

void QJSimulationControllerAdapter::beginService() {
    SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "Beginning Simulation Service");
    LinksFactory factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        factory = gLinksFactory;
    }
    auto u = universe();
    fController = std::make_unique<QJSimulationController>(
        u, factory ? factory(u) : QJSimulationController::vendorLinks(u));
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(getSilo());
    std::weak_ptr<bool> alive = fAlive;
    fListener = std::make_unique<QJConnectionServer>(
        kQJSimulationServiceName, silo->queue(),
        [this, alive](QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first) {
            if (alive.lock())
                acceptConnection(connection, first);
        });
    SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "Do we have a listener?, listtner, %d",
                    fListener->isListening() ? 1 : 0);
}

void QJSimulationControllerAdapter::endService() {
    fConnections.clear();
    fLatest = nullptr;
    fListener.reset();
    fController.reset();
}

void QJSimulationControllerAdapter::acceptConnection(QJConnectionPtr& connection,
                                                     const std::shared_ptr<QJConnectionMessage>& first) {
    SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "Should accept incoming connection?");
    if (!connection)
        return;
    // Only a boolean true grants; the listener tears a refused connection down without a word to it.
    if (!connection->isEntitled(kQJSimulationServiceName)) {
        SIM_ADAPTER_LOG(kPVLogTypeFault, 0,
                        "unentitled client attempting to simulate location, pid, %{public}d",
                        int(connection->getPid()));
        return;
    }
    QJConnection* raw = connection.get();
    std::weak_ptr<bool> alive = fAlive;
    raw->setDefaultMessageHandler([this, alive](const QJConnectionMessageRef& message) {
        if (alive.lock())
            handleMessage(message);
    });
    auto drop = [this, alive, raw] {
        if (alive.lock())
            dropConnection(raw);
    };
    raw->setInterruptionHandler(drop);
    raw->setDisconnectionHandler(drop);
    fConnections.push_back(std::move(connection));
    fLatest = raw;
    raw->start();
    if (first)
        handleMessage(first);
}

void QJSimulationControllerAdapter::dropConnection(QJConnection* connection) {
    if (fLatest == connection)
        fLatest = nullptr;
    fConnections.erase(
        std::remove_if(fConnections.begin(), fConnections.end(),
                       [connection](const QJConnectionPtr& c) { return c.get() == connection; }),
        fConnections.end());
}

// The region manager, when this daemon runs it.
std::shared_ptr<QJFenceManagerProtocol> QJSimulationControllerAdapter::fenceManager() {
    auto vendor = universe()->vendor();
    if (!vendor->isServiceEnabled("QJFenceManager"))
        return nullptr;
    return vendor->proxyForService<QJFenceManagerProtocol>("QJFenceManager");
}

void QJSimulationControllerAdapter::handleMessage(const std::shared_ptr<QJConnectionMessage>& message) {
    if (!fController)
        return;
    const std::string& name = message->name();
    const PVTypeRef payload = message->getObjectOfClasses(QJSimulationPayloadClasses());
    auto refused = [&] {
        SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "#Warning simulation message %{public}s refused, malformed",
                        name.c_str());
    };
    if (name == kQJSimulationMessageStart) {
        SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "received daemon-side request to start location simulation");
        fController->startSimulation();
    } else if (name == kQJSimulationMessageStop) {
        SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "received daemon-side request to stop location simulation");
        fController->stopSimulation();
    } else if (name == kQJSimulationMessageSetScenario) {
        fController->setSimulationScenario(QJSimulationDecodeString(payload, kQJSimulationUrlKey));
    } else if (name == kQJSimulationMessageAppend) {
        if (auto locations = QJSimulationDecodeLocations(payload))
            fController->appendSimulatedLocations(*locations);
        else
            refused();
    } else if (name == kQJSimulationMessageClear) {
        fController->clearSimulatedLocations();
    } else if (name == kQJSimulationMessageDelivery || name == kQJSimulationMessageRepeat) {
        auto value = byteValue(payload);
        if (!value)
            refused();
        else if (name == kQJSimulationMessageDelivery)
            fController->setDeliveryBehavior(*value);
        else
            fController->setRepeatBehavior(*value);
    } else if (name == kQJSimulationMessageIntermediate || name == kQJSimulationMessageInterval ||
               name == kQJSimulationMessageSpeed) {
        auto value = QJSimulationDecodeValue(payload);
        if (!value || !std::isfinite(*value))
            refused();
        else if (name == kQJSimulationMessageIntermediate)
            fController->setIntermediateDistance(*value);
        else if (name == kQJSimulationMessageInterval)
            fController->setLocationInterval(*value);
        else
            fController->setTravellingSpeed(*value);
    } else if (name == kQJSimulationMessageVisit) {
        SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "#slv Simulating a visit event");
        auto dictionary = PVCast<PVDictionary>(payload);
        auto visit = dictionary
                         ? QJSignificantVisit::fromDictionary(dictionary->valueForKey(kQJSimulationVisitKey))
                         : std::nullopt;
        auto vendor = universe()->vendor();
        if (!visit)
            refused();
        else if (vendor->isServiceEnabled("QJSignificantVisitManager"))
            if (auto visits =
                    vendor->proxyForService<QJSignificantVisitManagerProtocol>("QJSignificantVisitManager"))
                visits->simulateVisit(*visit);
    } else if (name == kQJSimulationMessageSignificantChange) {
        auto dictionary = PVCast<PVDictionary>(payload);
        std::optional<QJDaemonLocation> location;
        if (auto object = dictionary ? dictionary->valueForKey(kQJSimulationLocationKey) : nullptr) {
            auto decoded = QJSimulationDecodeLocations(
                PVDictionary::create({{kQJSimulationLocationsKey, PVArray::create({object})}}));
            if (decoded && decoded->size() == 1)
                location = decoded->front();
        }
        std::string text = "nil";
        if (location)
            QJDaemonLocationToString(text, *location);
        SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "#slc Simulating an SLC event, %{private}s", text.c_str());
        auto vendor = universe()->vendor();
        if (vendor->isServiceEnabled("QJSignificantChangeManager"))
            if (auto changes =
                    vendor->proxyForService<QJSignificantChangeManagerProtocol>("QJSignificantChangeManager"))
                changes->simulateSignificantLocationChange(location);
    } else if (name == kQJSimulationMessagePostNotification) {
        // Only the daemon's own names, checked before use: a tool stands in for a system-wide post.
        if (auto notification = QJSimulationDecodeNotificationName(payload)) {
            SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "posting named notification %{public}s",
                            notification->c_str());
            PVNotify::post(*notification);
        } else {
            refused();
        }
    } else if (name == kQJSimulationMessageRunActivity) {
        if (auto identifier = QJSimulationDecodeActivityIdentifier(payload)) {
            const bool ran = PVBackgroundActivityScheduler::runNow(*identifier);
            SIM_ADAPTER_LOG(kPVLogTypeDefault, 2,
                            "running background activity %{public}s, checked in, %{public}d",
                            identifier->c_str(), int(ran));
        } else {
            refused();
        }
    } else if (name == kQJSimulationMessageDeferActivities) {
        auto value = QJSimulationDecodeValue(payload);
        if (!value || !std::isfinite(*value))
            refused();
        else
            PVBackgroundActivityScheduler::setShouldDefer(*value != 0);
    } else if (name == kQJSimulationMessageWifiFixture) {
        const auto url = QJSimulationDecodeString(payload, kQJSimulationUrlKey);
        const auto data = url ? QJSimulationReadScenarioFile(*url) : std::nullopt;
        auto parsed = data ? pvsim::WiFi::parseScanFixture(
                                 std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))
                           : pvsim::WiFi::FixtureParseResult{{}, "unreadable", 0};
        if (!parsed.ok()) {
            SIM_ADAPTER_LOG(kPVLogTypeDefault, 2,
                            "#Warning Wi-Fi scan fixture refused, line %{public}zu: %{public}s",
                            parsed.errorLine, parsed.error.c_str());
        } else {
            SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "playing Wi-Fi scan fixture, %{public}zu scans",
                            parsed.scans.size());
            pvsim::WiFi::playFixture(std::move(parsed.scans), false);
        }
    } else if (name == kQJSimulationMessageGetFences) {
        SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "Returning fences for bundleID");
        // The fences of the bundle (own and on its behalf), each described under its identifier.
        auto regions = PVMutableDictionary::create();
        auto bundle = QJSimulationDecodeString(payload, kQJSimulationBundleKey);
        if (auto fences = fenceManager(); fences && bundle)
            fences->syncgetDoSyncOnFenceManager([&](QJFenceManager& manager) {
                QJFenceList list;
                manager.getAllFencesForBundle(*bundle, list);
                for (const auto& fence : list) {
                    QJNameValuePair nvp;
                    QJFenceManager::fenceToSimulationNvp(nvp, fence);
                    regions->setValue(fence.identifier, PVDictionary::createCopy(*nvp.getDictionary()));
                }
            });
        if (message->hasReply())
            message->sendReplyWithInfo(PVDictionary::create({{kQJSimulationCircularRegionKey, regions}}));
    } else if (name == kQJSimulationMessageSimulateFence) {
        auto bundle = QJSimulationDecodeString(payload, kQJSimulationBundleKey);
        auto fenceId = QJSimulationDecodeString(payload, kQJSimulationFenceKey);
        SIM_ADAPTER_LOG(kPVLogTypeDefault, 2,
                        "Simulating a fence entry/exit for fence, bundleID, %{public}s, fenceID, %{private}s",
                        bundle ? bundle->c_str() : "nil", fenceId ? fenceId->c_str() : "nil");
        auto dictionary = PVCast<PVDictionary>(payload);
        auto eventNumber =
            dictionary ? dictionary->valueForKeyAs<PVNumber>(kQJSimulationEventTypeKey) : nullptr;
        uint64_t eventType = 0;
        const bool hasEventType = eventNumber && eventNumber->getUInt64(eventType);
        QJOptionalDaemonLocation location;
        if (auto object = dictionary ? dictionary->valueForKey(kQJSimulationLocationKey) : nullptr) {
            auto decoded = QJSimulationDecodeLocations(
                PVDictionary::create({{kQJSimulationLocationsKey, PVArray::create({object})}}));
            if (decoded && decoded->size() == 1)
                location = decoded->front();
        }
        if (!bundle || !fenceId || !hasEventType) {
            refused();
        } else if (auto fences = fenceManager()) {
            fences->simulateFenceWithBundleIDAndFenceIDEventTypeAtLocation(
                *bundle, *fenceId, static_cast<uint32_t>(std::min<uint64_t>(eventType, UINT32_MAX)),
                location);
        } else {
            SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "#Warning no QJFenceManager; fence event dropped");
        }
    } else {
        SIM_ADAPTER_LOG(kPVLogTypeDefault, 2, "#Warning simulation message not handled, %{public}s",
                        name.c_str());
    }
}
