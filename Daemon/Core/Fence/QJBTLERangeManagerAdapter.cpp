#include "Daemon/Core/Fence/QJBTLERangeManagerAdapter.h"

#include "Daemon/Core/Fence/QJBTLERangeManagerConcrete.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <mutex>

namespace {
// One manager for the process, never destroyed at exit: its clients belong to its silo.
QJBTLERangeManagerConcrete*& workingObject() {
    static QJBTLERangeManagerConcrete* sManager = nullptr;
    return sManager;
}
} // namespace

QJBTLERangeManagerAdapter::QJBTLERangeManagerAdapter()
    : QJNotifierServiceAdapter(&QJBTLERangeManagerProtocol::protocolDescriptor(),
                               &QJBTLERangeManagerClientProtocol::protocolDescriptor()) {}

QJSiloRef QJBTLERangeManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJBTLERangeManagerSilo");
    return sSilo;
}

bool QJBTLERangeManagerAdapter::isSupported() {
    // The platform description computes its provider set once per process.
    return (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderBeaconRanging) != 0;
}

void QJBTLERangeManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJBTLERangeManagerAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJBTLERangeManagerAdapter>("QJBTLERangeManagerAdapter"); });
}

QJBTLERangeManagerConcrete* QJBTLERangeManagerAdapter::workingObjectForTesting() {
    QJBTLERangeManagerConcrete* manager = workingObject();
    return manager && !manager->hasEnded() ? manager : nullptr;
}

void QJBTLERangeManagerAdapter::beginService() {
    QJBTLERangeManagerConcrete*& object = workingObject();
    if (!object || object->hasEnded()) {
        // A manager shut down with an earlier vendor is left to its silo's end; its clients are gone.
        object = new QJBTLERangeManagerConcrete(universe());
    }
    setAdaptedNotifier(static_cast<QJBTLERangeManager_Type::Notifier*>(object));
    PV_ASSERT(nullptr != notifier());
}

void QJBTLERangeManagerAdapter::endService() {
    if (auto* manager = adaptee())
        manager->shutdown();
}

QJBTLERangeManager* QJBTLERangeManagerAdapter::adaptee() const {
    return static_cast<QJBTLERangeManager*>(static_cast<QJBTLERangeManager_Type::Notifier*>(notifier()));
}
