/*
 * Bridges the service protocol to one process-wide QJWifiService. beginService makes that object,
 * or picks up the existing one, and sets it as the adapted notifier; the protocol methods then
 * reach it through adaptee() and call it inline before they return. The fetch methods hand their
 * value to a reply block, the syncget ones return it. Without an adapted object the setters do
 * nothing and the queries give a neutral answer such as false, an empty list or nullopt, apart
 * from the two ranging calls, which answer true.
 */
#include "Daemon/Shared/WifiService/QJWifiServiceAdapter.h"

#include "Daemon/Shared/WifiService/QJWifiServiceLog.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <mutex>

namespace {

// The process-wide working object; made on the service's silo by the first beginService.
std::shared_ptr<QJWifiService>& workingObject() {
    // The holder is allocated once and never deleted, so no static destructor tears the Wi-Fi
    // object down at process exit. Callers get a reference to the holder itself, which is how
    // beginService stores a new object and the test hook empties it.
    static auto* object = new std::shared_ptr<QJWifiService>();
    return *object;
}

} // namespace

QJWifiServiceAdapter::QJWifiServiceAdapter()
    : QJNotifierServiceAdapter(&QJWifiServiceProtocol::protocolDescriptor(),
                               &QJWifiServiceClientProtocol::protocolDescriptor()) {}

QJSiloRef QJWifiServiceAdapter::getSilo() {
    // A function-local static is initialised once even when threads race here, so all callers
    // share one silo.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJWifiServiceSilo");
    return sSilo;
}

void QJWifiServiceAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJWifiServiceAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJWifiServiceAdapter>("QJWifiServiceAdapter");
}

void QJWifiServiceAdapter::forgetWorkingObjectForTesting() {
    // The object leaves the holder first, so a later beginService finds it empty; the reference
    // taken here is then dropped on the silo, where the destructor runs if nobody else owns the
    // object. Adapters were given only a raw pointer, so none may still use the old object
    // afterwards.
    std::shared_ptr<QJWifiService> old = std::move(workingObject());
    workingObject().reset();
    if (old)
        getSilo()->sync([&old] { old.reset(); });
}

void QJWifiServiceAdapter::beginService() {
    auto& object = workingObject();
    if (!object) {
        // The service owns the external object, which in turn points back to the service. So the
        // external one starts with a null service, its raw pointer is taken before the move
        // empties the unique_ptr, and the back pointer is filled in once the service exists.
        auto external = std::make_unique<QJWifiServiceExternal>(nullptr);
        QJWifiServiceExternal* raw = external.get();
        object = std::make_shared<QJWifiService>(universe(), std::move(external));
        raw->setService(object.get());
    }
    // Only a raw pointer is passed on; the holder behind workingObject() is what keeps the object
    // alive.
    setAdaptedNotifier(object.get());
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
}

void QJWifiServiceAdapter::endService() {
    if (QJWifiService* service = adaptee())
        service->shutdown();
}

QJWifiService* QJWifiServiceAdapter::adaptee() const {
    // The downcast holds because beginService adapts nothing but a QJWifiService. A null notifier
    // stays null through the cast, which the callers' checks rely on.
    return static_cast<QJWifiService*>(notifier());
}

bool QJWifiServiceAdapter::syncgetIsWifiPoweredWithStatus(bool& status) {
    bool power = false;
    QJWifiService* service = adaptee();
    // Separates "off" from "unknown": with Wi-Fi off, status is true and the result false; when
    // getPower fails or there is no service, both are false.
    status = service && service->getPower(power);
    return status && power;
}

void QJWifiServiceAdapter::doAsync(QJWifiServiceBlock block) {
    if (block && adaptee())
        block(*adaptee());
}

void QJWifiServiceAdapter::doAsyncWithReply(QJWifiServiceBlock block, QJReply<void()> reply) {
    if (block && adaptee())
        block(*adaptee());
    // The reply is sent even when the block was empty or there was no service to run it on, so a
    // caller waiting for it is not left hanging.
    if (reply)
        reply();
}

bool QJWifiServiceAdapter::syncgetDoSync(QJWifiServiceBlock block) {
    if (block && adaptee())
        block(*adaptee());
    // The answer is false whether or not the block ran, so it carries no result; what a caller
    // gains is that the block has finished by the time it returns.
    return false;
}

void QJWifiServiceAdapter::fetchIsAssociatedWithReply(QJReply<void(bool)> reply) {
    const bool associated = adaptee() && adaptee()->isAssociated();
    if (reply)
        reply(associated);
}

bool QJWifiServiceAdapter::syncgetIsAssociated() {
    return adaptee() && adaptee()->isAssociated();
}

void QJWifiServiceAdapter::fetchIsWifiAvailableWithReply(QJReply<void(bool)> reply) {
    // Available means powered here, unlike syncgetIsAvailable, which asks whether a device is
    // attached.
    const bool available = syncgetIsWifiPowered();
    if (reply)
        reply(available);
}

bool QJWifiServiceAdapter::syncgetIsWifiTrackingAvailable() {
    return adaptee() && adaptee()->isWifiTrackingAvailable();
}

bool QJWifiServiceAdapter::syncgetIsWifiPowered() {
    bool status = false;
    return syncgetIsWifiPoweredWithStatus(status);
}

bool QJWifiServiceAdapter::syncgetIsAvailable() {
    return adaptee() && adaptee()->hasDevice();
}

bool QJWifiServiceAdapter::syncgetIsSimulationEnabled() {
    return adaptee() && adaptee()->isSimulationEnabled();
}

void QJWifiServiceAdapter::programEntryScanNetworksAndExitScanNetworks(QJWifiServiceAccessPointList entry,
                                                                       QJWifiServiceAccessPointList exit) {
    if (adaptee())
        adaptee()->programEntryScanNetworks(entry, exit);
}

void QJWifiServiceAdapter::setEntryScanNetworksAndExitScanNetworks(QJWifiServiceAccessPointList entry,
                                                                   QJWifiServiceAccessPointList exit) {
    if (!adaptee())
        return;
    // Each call replaces one list and hands over the merged set, so the first hand-over pairs the
    // new exit networks with the old entry ones. Unlike programEntryScanNetworks, this path
    // changes neither gfNetworks nor the dummy networks.
    adaptee()->setExitScanNetworks(exit);
    adaptee()->setEntryScanNetworks(entry);
}

void QJWifiServiceAdapter::setScannerEntryScanNetworks(QJWifiServiceAccessPointList networks) {
    if (adaptee())
        adaptee()->setEntryScanNetworks(networks);
}

void QJWifiServiceAdapter::setScannerExitScanNetworks(QJWifiServiceAccessPointList networks) {
    if (adaptee())
        adaptee()->setExitScanNetworks(networks);
}

QJWifiService_Type::ScanStats QJWifiServiceAdapter::syncgetScanStats() {
    return adaptee() ? adaptee()->takeScanStats() : QJWifiService_Type::ScanStats{};
}

QJWifiService_Type::ScanResult QJWifiServiceAdapter::syncgetScanResult() {
    QJWifiService_Type::ScanResult result;
    if (adaptee())
        adaptee()->getScanResult(result.accessPoints, result.time);
    return result;
}

QJWifiService_Type::ScanResult QJWifiServiceAdapter::syncgetBackgroundScanCacheResult() {
    QJWifiService_Type::ScanResult result;
    if (adaptee())
        adaptee()->getBackgroundScanCacheResult(result.accessPoints, result.time);
    return result;
}

void QJWifiServiceAdapter::fetchScanResultWithReply(QJReply<void(QJWifiService_Type::ScanResult)> reply) {
    QJWifiService_Type::ScanResult result = syncgetScanResult();
    if (reply)
        reply(std::move(result));
}

QJWifiService_Type::AssociationState QJWifiServiceAdapter::syncgetAssociatedNetwork() {
    QJWifiService* service = adaptee();
    if (!service)
        return std::nullopt;
    // Notifier mutex first, then the internal one, as in the service's own methods; taking them
    // the other way round could deadlock against those.
    MutexLock lock(service->mutex());
    MutexLock internal(service->internalStateMutex());
    QJWifiService_Type::AccessPoint ap = QJWifiService_Type::AccessPoint::Uninitialized;
    if (service->getAssociatedNetwork(ap))
        return ap;
    return std::nullopt;
}

QJWifiService_Type::OptionalHostedNetwork QJWifiServiceAdapter::syncgetHostedNetwork() {
    QJWifiService* service = adaptee();
    if (!service)
        return std::nullopt;
    MutexLock lock(service->mutex());
    MutexLock internal(service->internalStateMutex());
    QJWifiService_Type::AccessPoint ap = QJWifiService_Type::AccessPoint::Uninitialized;
    if (!service->getHostedNetwork(ap))
        return std::nullopt;
    // The platform's record may lack a name: such a network cannot be handed out as hosted.
    if (ap.fSsid.empty() || ap.fChannel == QJWifiService_Type::UNINITIALIZED_CHANNEL) {
        WIFI_WARNING("#Warning WIFI: hosted network without SSID or channel, not reported");
        return std::nullopt;
    }
    return ap.toHostedNetwork();
}

void QJWifiServiceAdapter::clearExitAndEntryScanNetworks(bool reset) {
    if (adaptee())
        adaptee()->clearExitAndEntryScanNetworks(reset);
}

bool QJWifiServiceAdapter::syncgetStartScanWithTypeLowPriorityPassive(QJWifiService_Type::ScanType type,
                                                                      bool lowPriority, bool passive) {
    return adaptee() && adaptee()->startScan(type, lowPriority, passive);
}

bool QJWifiServiceAdapter::syncgetStartScanWithParameters(QJWifiService_Type::ScanParameters parameters) {
    return adaptee() && adaptee()->startScan(std::move(parameters));
}

bool QJWifiServiceAdapter::syncgetStartRangingWithPeersAndTimeout(QJRangingPeerList peers, double timeout) {
    // With no service the right side is not evaluated and the answer is true, so true alone does
    // not prove that ranging began.
    return !adaptee() || adaptee()->startRanging(peers, timeout);
}

bool QJWifiServiceAdapter::syncgetSetAllowBeingRangedEnable(QJRangingPeerList peers, bool enable) {
    return !adaptee() || adaptee()->allowBeingRanged(peers, enable);
}

void QJWifiServiceAdapter::setWifiPower(bool on) {
    // The bool from setPower is dropped; a sender that needs the outcome has to query the power
    // state afterwards.
    if (adaptee())
        adaptee()->setPower(on);
}

void QJWifiServiceAdapter::setBackgroundExitScanCount(int32_t count) {
    if (adaptee())
        adaptee()->setBackgroundExitScanCount(count);
}

bool QJWifiServiceAdapter::syncgetSetAutoJoin(bool enable) {
    return adaptee() && adaptee()->setAutoJoin(enable);
}

void QJWifiServiceAdapter::startScanWithTypeLowPriorityPassive(QJWifiService_Type::ScanType type,
                                                               bool lowPriority, bool passive) {
    if (adaptee())
        adaptee()->startScan(type, lowPriority, passive);
}

void QJWifiServiceAdapter::setQuiesceWifi(bool quiesce) {
    if (adaptee())
        adaptee()->quiesceWifi(quiesce);
}

QJWifiService_Type::ChannelList
QJWifiServiceAdapter::syncgetSupportedChannelsAdd2GhzChannelsAndAdd5GhzChannels(bool add2Ghz, bool add5Ghz) {
    QJWifiService_Type::ChannelList channels;
    if (adaptee())
        adaptee()->getSupportedChannels(channels, add2Ghz, add5Ghz);
    return channels;
}
