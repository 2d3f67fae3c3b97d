/*
 * Forwards the service calls of clients to one process-wide mock provider. beginService finds or
 * makes the mock and sets it as the adapted notifier; the injected events and scan requests then
 * reach it through adaptee() and are dropped while that is null. endService shuts the mock down
 * but leaves the pointer in place, so the next beginService sees isShutdown() and replaces it.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderMockAdapter.h"

#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderMock.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

namespace {
// One mock for the process, like the provider it stands in for. One shut down with its vendor (a test's)
// is replaced and deleted: its timer and event source go with it.
QJBTLEBeaconProviderMock*& mockWorkingObject() {
    static QJBTLEBeaconProviderMock* sMock = nullptr;
    return sMock;
}
} // namespace

QJBTLEBeaconProviderMockAdapter::QJBTLEBeaconProviderMockAdapter()
    : QJBTLEBeaconProviderAdapter(&QJBTLEBeaconProviderMockProtocol::protocolDescriptor(),
                                  &QJBTLEBeaconProviderMockClientProtocol::protocolDescriptor()) {}

QJSiloRef QJBTLEBeaconProviderMockAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJBTLEBeaconProviderMockSilo");
    return sSilo;
}

void QJBTLEBeaconProviderMockAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJBTLEBeaconProviderMockAdapter>("QJBTLEBeaconProviderMockAdapter");
}

void QJBTLEBeaconProviderMockAdapter::beginService() {
    // A reference to the static pointer, so the assignment below also changes what later service
    // objects find.
    QJBTLEBeaconProviderMock*& mock = mockWorkingObject();
    if (!mock || mock->isShutdown()) {
        // On the first call the pointer is null and the delete does nothing.
        delete mock;
        mock = new QJBTLEBeaconProviderMock(universe());
    }
    setAdaptedNotifier(static_cast<QJBTLEBeaconProvider_Type::Notifier*>(mock));
    PV_ASSERT(nullptr != notifier());
}

void QJBTLEBeaconProviderMockAdapter::endService() {
    if (auto* mock = adaptee())
        mock->shutdown();
}

QJBTLEBeaconProviderMock* QJBTLEBeaconProviderMockAdapter::adaptee() const {
    // The cast is unchecked; it relies on beginService setting nothing but a
    // QJBTLEBeaconProviderMock as the notifier.
    return static_cast<QJBTLEBeaconProviderMock*>(QJBTLEBeaconProviderAdapter::adaptee());
}

void QJBTLEBeaconProviderMockAdapter::addProximityZoneEvent(QJBTLEBeaconProvider_Type::ZoneEvent event) {
    if (auto* mock = adaptee())
        mock->addProximityZoneEvent(event);
}

void QJBTLEBeaconProviderMockAdapter::addProximityScanEvent(
    QJBTLEBeaconProvider_Type::ProximityDevices devices) {
    if (auto* mock = adaptee())
        mock->addProximityScanEvent(devices);
}

void QJBTLEBeaconProviderMockAdapter::requestScan(double seconds) {
    if (auto* mock = adaptee())
        mock->requestScan(seconds);
}
