/*
 * Connects the service object to the process's one beacon provider. beginService picks the
 * provider, a test's one first, and sets it as the adapted notifier; from then on the service
 * calls look it up with adaptee() and forward to it. endService shuts the provider down, and the
 * next beginService then makes another. With no adapted provider, calls do nothing or return
 * false.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderAdapter.h"

#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProvider.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

namespace {
// One provider for the process, never destroyed at exit: its timers belong to its silo.
QJBTLEBeaconProvider*& workingObject() {
    // Returned by reference, so that beginService can replace the pointer in place.
    static QJBTLEBeaconProvider* sProvider = nullptr;
    return sProvider;
}
QJBTLEBeaconProvider*& installedForTesting() {
    static QJBTLEBeaconProvider* sProvider = nullptr;
    return sProvider;
}
} // namespace

QJBTLEBeaconProviderAdapter::QJBTLEBeaconProviderAdapter()
    : QJNotifierServiceAdapter(&QJBTLEBeaconProviderProtocol::protocolDescriptor(),
                               &QJBTLEBeaconProviderClientProtocol::protocolDescriptor()) {}

QJBTLEBeaconProviderAdapter::QJBTLEBeaconProviderAdapter(const QJIntersiloProtocolDescriptor* inbound,
                                                         const QJIntersiloProtocolDescriptor* outbound)
    : QJNotifierServiceAdapter(inbound, outbound) {}

QJSiloRef QJBTLEBeaconProviderAdapter::getSilo() {
    // Created at the first call and shared by all later ones, so that each service object runs on
    // the same silo.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJBTLEBeaconProviderSilo");
    return sSilo;
}

bool QJBTLEBeaconProviderAdapter::isSupported() { return true; }

void QJBTLEBeaconProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJBTLEBeaconProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJBTLEBeaconProviderAdapter>("QJBTLEBeaconProviderAdapter");
}

void QJBTLEBeaconProviderAdapter::setProviderForTesting(QJBTLEBeaconProvider* provider) {
    installedForTesting() = provider;
}

void QJBTLEBeaconProviderAdapter::beginService() {
    // A test's provider is used as it is, without the shutdown check made below.
    QJBTLEBeaconProvider* provider = installedForTesting();
    if (!provider) {
        QJBTLEBeaconProvider*& object = workingObject();
        // A provider that was shut down has given up its timers and bridge, so it can't be adapted
        // again and a new one takes its place.
        if (!object || object->isShutdown())
            object = QJBTLEBeaconProviderCreateConcrete(universe());
        provider = object;
    }
    // The cast goes through the notifier type that adaptee() casts back from; the two must name
    // the same type, or the pointer that comes back would be wrong.
    setAdaptedNotifier(static_cast<QJBTLEBeaconProvider_Type::Notifier*>(provider));
    PV_ASSERT(nullptr != notifier());
}

void QJBTLEBeaconProviderAdapter::endService() {
    // The pointer in workingObject() stays set; isShutdown() is what tells the next beginService
    // to replace it.
    if (auto* provider = adaptee())
        provider->shutdown();
}

QJBTLEBeaconProvider* QJBTLEBeaconProviderAdapter::adaptee() const {
    return static_cast<QJBTLEBeaconProvider*>(static_cast<QJBTLEBeaconProvider_Type::Notifier*>(notifier()));
}

void QJBTLEBeaconProviderAdapter::doAsyncOnBTLEBeaconProvider(QJBTLEBeaconProviderBlock block) {
    // The block runs before this returns, on the caller's thread; an empty block or a missing
    // provider makes the call do nothing.
    if (block && adaptee())
        block(*adaptee());
}

void QJBTLEBeaconProviderAdapter::doAsyncOnBTLEBeaconProviderWithReply(QJBTLEBeaconProviderBlock block,
                                                                       QJReply<void()> reply) {
    // The reply comes after the block has finished, and it is also sent when there was no provider
    // to run the block on.
    doAsyncOnBTLEBeaconProvider(std::move(block));
    if (reply)
        reply();
}

void QJBTLEBeaconProviderAdapter::startScan() {
    if (auto* provider = adaptee())
        provider->startScan();
}

void QJBTLEBeaconProviderAdapter::stopScan() {
    if (auto* provider = adaptee())
        provider->stopScan();
}

bool QJBTLEBeaconProviderAdapter::syncgetAddProximityZone(QJBTLEBeaconProvider_Type::ProximityZone zone) {
    auto* provider = adaptee();
    // False stands both for a missing provider and for a zone that the provider refused.
    return provider && provider->addProximityZone(zone);
}

bool QJBTLEBeaconProviderAdapter::syncgetRemoveProximityZone(QJBTLEBeaconProvider_Type::ProximityZone zone) {
    auto* provider = adaptee();
    return provider && provider->removeProximityZone(zone);
}

bool QJBTLEBeaconProviderAdapter::syncgetadvertiseSelfAsBeaconForRegion(std::shared_ptr<QJBeaconRegion> region,
                                                                        int32_t power) {
    auto* provider = adaptee();
    return provider && provider->advertiseSelfAsBeaconForRegion(region, power);
}
