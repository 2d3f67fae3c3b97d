/*
 * Puts the process's beacon region authorization manager behind a service interface. beginService
 * chooses the manager and hands it to the notifier adapter base; the service calls fetch it back
 * through adaptee() and forward to it. With no manager adapted, they fall back to false, an empty
 * list or code 1 instead of failing. endService shuts the manager down but leaves the pointer in
 * place, and the next beginService uses the shutdown state to decide whether a fresh one is
 * needed.
 */
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManagerAdapter.h"

#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManager.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

namespace {
// One working object for the process, never destroyed at exit: it is torn down only on its silo.
QJBeaconFenceAuthorizationManager*& workingObject() {
    static QJBeaconFenceAuthorizationManager* sManager = nullptr;
    return sManager;
}
// Null by default, which makes beginService use the process's own object.
QJBeaconFenceAuthorizationManager*& installedForTesting() {
    static QJBeaconFenceAuthorizationManager* sManager = nullptr;
    return sManager;
}
} // namespace

QJBeaconFenceAuthorizationManagerAdapter::QJBeaconFenceAuthorizationManagerAdapter()
    : QJNotifierServiceAdapter(&QJBeaconFenceAuthorizationManagerProtocol::protocolDescriptor(),
                               &QJBeaconFenceAuthorizationManagerClientProtocol::protocolDescriptor()) {}

QJSiloRef QJBeaconFenceAuthorizationManagerAdapter::getSilo() {
    // The function-local static is initialized once, on the first call, so all service objects
    // share the same silo.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJBeaconFenceAuthorizationManagerSilo");
    return sSilo;
}

bool QJBeaconFenceAuthorizationManagerAdapter::isSupported() {
    return (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderBeaconFence) != 0;
}

void QJBeaconFenceAuthorizationManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJBeaconFenceAuthorizationManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJBeaconFenceAuthorizationManagerAdapter>(
        "QJBeaconFenceAuthorizationManagerAdapter");
}

void QJBeaconFenceAuthorizationManagerAdapter::setWorkingObjectForTesting(
    QJBeaconFenceAuthorizationManager* manager) {
    installedForTesting() = manager;
}

void QJBeaconFenceAuthorizationManagerAdapter::beginService() {
    QJBeaconFenceAuthorizationManager* manager = installedForTesting();
    if (!manager) {
        // A reference to the static pointer, so that the assignment below also replaces the object
        // later service objects will find. An installed test object bypasses this branch and is
        // adapted without the shutdown check.
        QJBeaconFenceAuthorizationManager*& object = workingObject();
        if (!object || object->isShutdown())
            object = new QJBeaconFenceAuthorizationManager(universe());
        manager = object;
    }
    // The cast to Notifier fixes the pointer type that adaptee() casts back through; the two must
    // stay in step.
    setAdaptedNotifier(static_cast<QJBeaconFenceAuthorizationManager_Type::Notifier*>(manager));
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJBeaconFenceAuthorizationManagerAdapter::endService() {
    if (auto* manager = adaptee())
        manager->shutdown();
}

QJBeaconFenceAuthorizationManager* QJBeaconFenceAuthorizationManagerAdapter::adaptee() const {
    return static_cast<QJBeaconFenceAuthorizationManager*>(
        static_cast<QJBeaconFenceAuthorizationManager_Type::Notifier*>(notifier()));
}

// Runs the block on the spot, before returning. An empty block or a missing manager makes it a
// no-op.
void QJBeaconFenceAuthorizationManagerAdapter::doAsyncOnBeaconFenceAuthorizationManager(
    QJBeaconFenceAuthorizationManagerBlock block) {
    if (block && adaptee())
        block(*adaptee());
}

void QJBeaconFenceAuthorizationManagerAdapter::doAsyncOnBeaconFenceAuthorizationManagerWithReply(
    QJBeaconFenceAuthorizationManagerBlock block, QJReply<void()> reply) {
    // The block has returned before the reply is sent. The reply goes out even if the block was
    // skipped, so the caller is not left waiting.
    doAsyncOnBeaconFenceAuthorizationManager(std::move(block));
    if (reply)
        reply();
}

bool QJBeaconFenceAuthorizationManagerAdapter::syncgetDoSyncOnBeaconFenceAuthorizationManager(
    QJBeaconFenceAuthorizationManagerBlock block) {
    doAsyncOnBeaconFenceAuthorizationManager(std::move(block));
    // True means only that the call was handled; it does not tell whether the block ran.
    return true;
}

bool QJBeaconFenceAuthorizationManagerAdapter::syncgetAddFence(QJMonitoredBeaconRegion region) {
    auto* m = adaptee();
    return m && m->addFence(region);
}

bool QJBeaconFenceAuthorizationManagerAdapter::syncgetRemoveFence(QJMonitoredBeaconRegion region) {
    auto* m = adaptee();
    return m && m->removeFence(region);
}

QJBeaconRegionList QJBeaconFenceAuthorizationManagerAdapter::syncgetFencesForBundle(std::string bundleId) {
    QJBeaconRegionList out;
    if (auto* m = adaptee())
        m->getFencesForBundle(bundleId, out);
    return out;
}

QJBeaconRegionList
QJBeaconFenceAuthorizationManagerAdapter::syncgetFencesForBundleOnBehalfOf(std::string bundleId,
                                                                           std::string onBehalfBundleId) {
    QJBeaconRegionList out;
    if (auto* m = adaptee())
        m->getFencesForBundleAndOnBehalf(bundleId, onBehalfBundleId, out);
    return out;
}

int32_t QJBeaconFenceAuthorizationManagerAdapter::syncgetCanBundlePerformFenceOperationFor(
    std::string bundleId, std::string onBehalfBundleId) {
    auto* m = adaptee();
    // Without a manager the answer is 1, the "not authorized" code, since 0 would allow the
    // operation.
    return m ? m->canBundlePerformFenceOperation(bundleId, onBehalfBundleId) : 1;
}
