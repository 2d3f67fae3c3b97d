#include "Daemon/Shared/Simulation/QJSimulatedLocationProvider.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

using namespace QJLocationProvider_Type;

QJSimulatedLocationProvider::QJSimulatedLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJLocationProvider("simulated", std::move(universe)) {}

bool QJSimulatedLocationProvider::registerForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    QJLocationProvider::registerForNotificationInternal(n);
    if (n == kNotificationLocation && !isSimulationEnabled())
        notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
    return true;
}

void QJSimulatedLocationProvider::setSimulationEnabled(bool enabled) {
    MutexLock lock(mutex());
    QJLocationProvider::setSimulationEnabled(enabled);
    if (enabled)
        clearLastNotificationData(kNotificationLocationUnavailable);
    else
        notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
}

// ---- service ----

QJSimulatedLocationProviderAdapter::~QJSimulatedLocationProviderAdapter() {
    if (fProvider)
        getSilo()->async([provider = std::move(fProvider)] {});
}

QJSiloRef QJSimulatedLocationProviderAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJSimulatedLocationProviderSilo");
    return sSilo;
}

void QJSimulatedLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

bool QJSimulatedLocationProviderAdapter::isSupported() {
    return (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderLocationSimulated) != 0;
}

void QJSimulatedLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJSimulatedLocationProviderAdapter>("QJSimulatedLocationProviderAdapter");
}

void QJSimulatedLocationProviderAdapter::beginService() {
    if (!fProvider)
        fProvider = std::make_shared<QJSimulatedLocationProvider>(universe());
    setAdaptedNotifier(fProvider.get());
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
}

void QJSimulatedLocationProviderAdapter::endService() {
    if (fProvider)
        fProvider->shutdown();
}
