#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"

#include "Platform/Alerts/PVAlertResponders.h"

#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The running client manager, touched only on the adapter's silo. A manager is never destroyed while the
// process runs (other silos hold it by raw pointer): a service started again after its retirement (by
// another vendor) gets a new one, since retirement shut the old one down for good, and the old one is
// kept here.
std::once_flag gAgentOnce;
QJClientManager* gManager = nullptr;
std::vector<QJClientManager*>* gRetiredManagers = new std::vector<QJClientManager*>;

PVArrayRef arrayOf(const std::set<std::string>& keys) {
    std::vector<PVTypeRef> values;
    for (const std::string& key : keys)
        values.push_back(PVString::create(key));
    return PVArray::create(std::move(values));
}

} // namespace

QJClientManagerAdapter::QJClientManagerAdapter()
    : QJNotifierServiceAdapter(&QJClientManagerProtocol::protocolDescriptor(),
                               &QJClientManagerClientProtocol::protocolDescriptor()) {}

QJClientManagerAdapter::~QJClientManagerAdapter() = default;

QJSiloRef QJClientManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJClientManagerSilo");
    return sSilo;
}

void QJClientManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJClientManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJClientManagerAdapter>("QJClientManagerAdapter");
}

void QJClientManagerAdapter::beginService() {
    std::call_once(gAgentOnce, [] {
        // The prompt agent's socket answers the client manager's alerts; kept for the process's life.
        static std::shared_ptr<PVAlertAgentServer> agent = PVAlertAgentServer::start();
    });
    if (gManager && gManager->isShutdown()) {
        gRetiredManagers->push_back(gManager);
        gManager = nullptr;
    }
    if (!gManager)
        gManager = new QJClientManager(universe());
    setAdaptedNotifier(gManager);
    PV_ASSERT(nullptr != notifier());
}

void QJClientManagerAdapter::endService() {
    if (QJClientManager* manager = adaptee())
        manager->shutdown();
}

QJClientManager* QJClientManagerAdapter::adaptee() const {
    return dynamic_cast<QJClientManager*>(notifier());
}

void QJClientManagerAdapter::takeInUseAssertionForClientKeyWithReply(std::string clientKey,
                                                                     std::string reason,
                                                                     int32_t assertionLevel,
                                                                     QJReply<void(QJNotifierDataRef)> reply) {
    QJClientManager* manager = adaptee();
    if (!manager)
        return;
    auto assertion = manager->takeInUseAssertion(clientKey, reason,
                                                 QJClientManager_Type::ClientInUseLevel(assertionLevel));
    auto* held = assertion.release();
    if (reply)
        reply(std::make_shared<QJNotifierData>(held, [held] { delete held; }));
    else
        delete held;
}

void QJClientManagerAdapter::setServiceActive(const QJNotifierDataRef& clients, int32_t service,
                                              bool active) {
    QJClientManager* manager = adaptee();
    const auto* identity = clients ? clients->dataAs<QJClientManager_Type::Name>() : nullptr;
    if (!manager || !identity)
        return;
    manager->setClientServiceActiveAtTime(*identity, QJClientServiceType(service), active, false,
                                          PVAbsoluteTimeGetCurrent(), QJClientManager::kDeviceLocal);
}

void QJClientManagerAdapter::setClientsRegionOfTypeTo(QJNotifierDataRef clients, int32_t regionType,
                                                      bool active) {
    const int32_t service = regionType == 0   ? kQJClientServiceTypeBeaconRegion
                            : regionType == 1 ? kQJClientServiceTypeFence
                                              : kQJClientServiceMax;
    PV_ASSERT(kQJClientServiceMax != service);
    setServiceActive(clients, service, active);
}

void QJClientManagerAdapter::setClientsSignificantLocationChangeTo(QJNotifierDataRef clients, bool active) {
    setServiceActive(clients, kQJClientServiceTypeSignificantLocationChange, active);
}

void QJClientManagerAdapter::setClientsSignificantLocationVisitTo(QJNotifierDataRef clients, bool active) {
    setServiceActive(clients, kQJClientServiceTypeVisit, active);
}

void QJClientManagerAdapter::setClientsSignificantLocationVisitStoppedWithReply(QJNotifierDataRef clients,
                                                                                QJReply<void()> reply) {
    setServiceActive(clients, kQJClientServiceTypeVisit, false);
    reply();
}

void QJClientManagerAdapter::markClientEmergencyEnablementTransitionHolder(bool coming, std::string holder) {
    if (QJClientManager* manager = adaptee())
        manager->markClientEmergencyEnablementTransition(coming, holder);
}

void QJClientManagerAdapter::markReceivingLocationInformation(QJClientManager_Type::Name identity) {
    if (QJClientManager* manager = adaptee())
        manager->markReceivingLocationInformation(identity);
}

void QJClientManagerAdapter::onCapabilityChange() {
    PVLOG_DEBUG(QJClientManagerLog(), "capabilities changed");
    if (QJClientManager* manager = adaptee())
        manager->markSystemServicesAsAuthorized();
}

bool QJClientManagerAdapter::syncgetResetClients() {
    QJClientManager* manager = adaptee();
    return manager && manager->resetClients();
}

void QJClientManagerAdapter::performMigration() {
    if (QJClientManager* manager = adaptee())
        manager->performMigration();
}

void QJClientManagerAdapter::reduceAccuracyWithReply(QJNotifierDataRef location,
                                                     QJReply<void(QJNotifierDataRef)> reply) {
    QJClientManager* manager = adaptee();
    if (!manager)
        return;
    // No location reads as the all-zero record: the caller still gets its reply, never a silent drop.
    const auto* given = location ? location->dataAs<QJClientLocation>() : nullptr;
    QJClientLocation zero;
    std::memset(static_cast<void*>(&zero), 0, sizeof zero);
    const QJClientLocation* fix = given ? given : &zero;
    // The reply runs once, at once or after the tile query.
    auto held = std::make_shared<QJReply<void(QJNotifierDataRef)>>(std::move(reply));
    manager->reduceAccuracy(*fix, [held](const QJClientLocation& reduced) {
        if (*held)
            (*held)(QJNotifierData::copyOf(reduced));
    });
}

void QJClientManagerAdapter::wakeUpIgnitorManagedClient(std::string clientName) {
    if (QJClientManager* manager = adaptee())
        manager->wakeupIgnitorManagedClient(clientName);
}

bool QJClientManagerAdapter::syncgetSetClientBackgroundIndicatorEnabledEntity(
    QJClientManager_Type::Name identity, bool enabled, std::string entity) {
    QJClientManager* manager = adaptee();
    return manager && manager->setClientBackgroundIndicator(identity, enabled, entity.c_str());
}

bool QJClientManagerAdapter::syncgetSetClientAuthorizationStatusEntity(QJClientManager_Type::Name identity,
                                                                       int32_t status, std::string entity) {
    QJClientManager* manager = adaptee();
    return manager && manager->setClientAuthorization(identity, QJClientAuthorizationStatus(status),
                                                      entity.c_str(), true);
}

void QJClientManagerAdapter::setLastLocationSettingsEventSource(std::string source) {
    if (QJClientManager* manager = adaptee())
        manager->setLastLocationSettingsEventSource(source);
}

void QJClientManagerAdapter::setClient(QJClientManager_Type::Name identity) {
    if (QJClientManager* manager = adaptee())
        manager->setClient(identity);
}

void QJClientManagerAdapter::setPurposeForClient(PVStringRef purpose, QJClientManager_Type::Name identity) {
    QJClientManager* manager = adaptee();
    if (!manager)
        return;
    std::string text = purpose ? purpose->str() : std::string();
    manager->setPurpose(identity, purpose ? &text : nullptr);
}

PVDictionaryRef QJClientManagerAdapter::syncgetCopyClients() {
    QJClientManager* manager = adaptee();
    return manager ? manager->copyClients() : nullptr;
}

PVArrayRef QJClientManagerAdapter::syncgetLocationClientKeys() {
    QJClientManager* manager = adaptee();
    return arrayOf(manager ? manager->locationClientKeys() : std::set<std::string>());
}

PVArrayRef QJClientManagerAdapter::syncgetNonSystemLocationClientKeys() {
    QJClientManager* manager = adaptee();
    return arrayOf(manager ? manager->nonSystemLocationClientKeys() : std::set<std::string>());
}

PVStringRef QJClientManagerAdapter::syncgetNonSystemLocationClientKey() {
    QJClientManager* manager = adaptee();
    std::string key;
    if (!manager || !manager->getNonSystemLocationClientKey(key))
        return nullptr;
    return PVString::create(key);
}

int32_t QJClientManagerAdapter::syncgetClientStaticRegistrationResult(QJClientManager_Type::Name identity) {
    QJClientManager* manager = adaptee();
    return manager ? manager->getClientStaticRegistrationResult(identity)
                   : kQJClientRegistrationResultFailedUnavailable;
}

int32_t
QJClientManagerAdapter::syncgetClientEffectiveRegistrationResult(QJClientManager_Type::Name identity) {
    QJClientManager* manager = adaptee();
    return manager ? manager->getClientEffectiveRegistrationResult(identity)
                   : kQJClientRegistrationResultFailedUnavailable;
}

int32_t QJClientManagerAdapter::syncgetRegistrationResultToAuthorizationStatus(int32_t registrationResult) {
    QJClientManager* manager = adaptee();
    return manager ? manager->registrationResultToAuthorizationStatus(
                         QJClientRegistrationResult(registrationResult))
                   : kQJClientAuthorizationStatusNotDetermined;
}

bool QJClientManagerAdapter::syncgetHasClientByNamePid(QJClientManager_Type::Name identity, int32_t pid) {
    QJClientManager* manager = adaptee();
    return manager && manager->getClientByName(identity, pid) != nullptr;
}

bool QJClientManagerAdapter::syncgetHasAuthorizedClients() {
    QJClientManager* manager = adaptee();
    return manager && manager->hasAuthorizedClients();
}

bool QJClientManagerAdapter::syncgetZadivudEvIvovAZivIviverAzoderizOrodod() {
    QJClientManager* manager = adaptee();
    return manager && manager->nonSystemLocationClientKeys().count("com.veltrix.Vire") != 0;
}
