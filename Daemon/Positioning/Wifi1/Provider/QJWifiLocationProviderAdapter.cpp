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

#include <algorithm>
#include <iterator>
#include <vector>

namespace {
// The working providers, one per vendor (the daemon has one).
struct WorkingProvider {
    std::weak_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJWifiLocationProvider> provider;
};
std::vector<WorkingProvider>& workingProviders() {
    static auto* working = new std::vector<WorkingProvider>();
    return *working;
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
    // A provider ended with its vendor (a test's) is replaced; the daemon begins it once. Another
    // vendor's service (another test's, or the process's own reached by a service of a test's vendor)
    // gets one of its own: sharing one, it would call services of the vendor that made it after they
    // are gone, and its end would shut the other's down. Only this silo makes and drops them.
    auto& working = workingProviders();
    std::erase_if(working,
                  [](const WorkingProvider& w) { return w.vendor.expired() || w.provider->isShutdown(); });
    auto u = universe();
    const auto& vendor = u->vendor();
    auto it = std::find_if(working.begin(), working.end(), [&vendor](const WorkingProvider& w) {
        return !w.vendor.owner_before(vendor) && !vendor.owner_before(w.vendor);
    });
    if (it == working.end()) {
        working.push_back(WorkingProvider{
            vendor, std::make_shared<QJWifiLocationProvider>(
                        u,
                        [u](QJWifiLocationProvider& p) {
                            return std::make_shared<QJWifiLocationProviderExternal>(p, u);
                        },
                        QJWifiAccessPointLocationService::instance(u))});
        it = std::prev(working.end());
    }
    setAdaptedNotifier(it->provider.get());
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
