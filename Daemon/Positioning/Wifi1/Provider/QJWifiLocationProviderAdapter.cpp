#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Daemon/Positioning/Emergency/QJEmergencyMonitoring.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProvider.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderExternal.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
std::shared_ptr<QJWifiLocationProvider>& workingProvider() {
    static auto* provider = new std::shared_ptr<QJWifiLocationProvider>();
    return *provider;
}
} // namespace

QJWifiLocationProviderAdapter::QJWifiLocationProviderAdapter()
    : QJLocationProviderAdapter(&QJWifiLocationProviderProtocol::protocolDescriptor(),
                                &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJSiloRef QJWifiLocationProviderAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJWifiLocationProviderSilo");
    return sSilo;
}

void QJWifiLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

bool QJWifiLocationProviderAdapter::isSupported() {
    static const bool supported = (QJPlatformInfo::getProviders() & 2u) != 0;
    return supported;
}

void QJWifiLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJWifiLocationProviderAdapter>("QJWifiLocationProviderAdapter");
}

void QJWifiLocationProviderAdapter::beginService() {
    auto& provider = workingProvider();
    // A provider ended with its vendor (a test's) is replaced; the daemon begins it once.
    if (!provider || provider->isShutdown()) {
        auto u = universe();
        provider = std::make_shared<QJWifiLocationProvider>(
            u,
            [u](QJWifiLocationProvider& p) { return std::make_shared<QJWifiLocationProviderExternal>(p, u); },
            QJWifiAccessPointLocationService::instance(u));
    }
    setAdaptedNotifier(provider.get());
    PV_ASSERT(nullptr != notifier());
    // The controller's state comes back to emergencyStateChange; the return address (null) becomes the
    // proxy's peer half.
    fEmergencyController = QJEmergencyMonitoring::controllerForClient(universe(), "QJWifiLocationProvider");
    if (fEmergencyController)
        fEmergencyController->startMonitoringEmergencyState(nullptr);
}

void QJWifiLocationProviderAdapter::endService() {
    if (fEmergencyController) {
        fEmergencyController->stopMonitoringEmergencyState(nullptr);
        fEmergencyController.reset();
    }
    if (QJWifiLocationProvider* provider = adaptee())
        provider->shutdown();
}

QJWifiLocationProvider* QJWifiLocationProviderAdapter::adaptee() const {
    return dynamic_cast<QJWifiLocationProvider*>(notifier());
}

void QJWifiLocationProviderAdapter::emergencyStateChange(int32_t state) {
    QJWifiLocationProvider* provider = adaptee();
    PV_ASSERT(provider != nullptr);
    provider->handleEmergencyStateChange(state);
}

void QJWifiLocationProviderAdapter::requestLocationUpdateWithParameters(QJWifiLocationUpdateRequest request) {
    if (QJWifiLocationProvider* provider = adaptee())
        provider->requestLocationUpdateInternal(request, 1);
}
