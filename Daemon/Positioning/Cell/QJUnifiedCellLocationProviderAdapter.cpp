/*
 * Puts the service protocol in front of one provider object shared by the whole process.
 * beginService makes that provider when there is none or the last one was shut down, and hands it
 * to the base class as the notifier; endService gets it back through adaptee() and shuts it down.
 * The holder keeps the owning pointer, so an adapter has only a plain pointer to the provider.
 */
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Cell/QJNetworkCellLocationSource.h"
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProvider.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

namespace {

struct WorkingObject {
    std::shared_ptr<QJUnifiedCellLocationProvider> provider;
};
// Allocated once and never deleted, so no static destructor ends the provider at process exit.
WorkingObject& workingObject() {
    static auto* object = new WorkingObject();
    return *object;
}

} // namespace

QJSiloRef QJUnifiedCellLocationProviderAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJUnifiedCellLocationProviderSilo");
    return sSilo;
}

void QJUnifiedCellLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

bool QJUnifiedCellLocationProviderAdapter::isSupported() {
    // Bit 0 of the mask decides (5 gives true, 6 false). The answer is read once per process, but
    // logged on each call.
    static const bool supported = (QJPlatformInfo::getProviders() & 1u) != 0;
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Cell");
    PVLOG_DEFAULT(log, "@QjxCell, supported, %{public}d", supported);
    return supported;
}

void QJUnifiedCellLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJUnifiedCellLocationProviderAdapter>("QJUnifiedCellLocationProviderAdapter");
}

void QJUnifiedCellLocationProviderAdapter::beginService() {
    WorkingObject& object = workingObject();
    // A provider ended with its vendor (a test's) is replaced; the daemon begins it once.
    if (!object.provider || object.provider->isShutdown()) {
        QJSqliteDatabase::SqliteProperties cache;
        cache.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
        cache.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        // The network location provider's caches and queries, its local tables while it is not vended.
        object.provider = std::make_shared<QJUnifiedCellLocationProvider>(
            universe(), std::make_shared<QJNetworkCellLocationSource>(
                            universe(), std::make_shared<QJCellDatabaseLocationSource>(cache)));
    }
    // Set on each begin, also when a running provider is reused.
    setAdaptedNotifier(object.provider.get());
    PV_ASSERT(nullptr != notifier());
}

void QJUnifiedCellLocationProviderAdapter::endService() {
    // The ended provider stays in the holder until the next beginService replaces it.
    if (QJUnifiedCellLocationProvider* provider = adaptee())
        provider->shutdown();
}

// The cast is unchecked: it relies on beginService setting no other notifier type.
QJUnifiedCellLocationProvider* QJUnifiedCellLocationProviderAdapter::adaptee() const {
    return static_cast<QJUnifiedCellLocationProvider*>(notifier());
}
