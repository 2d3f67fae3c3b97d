/*
 * Puts the service protocol's calls through to one QJFenceManager shared by the whole process.
 * beginService chooses the manager, an installed test object first and else the shared one, and
 * stores it as the adapted notifier; the other calls fetch it back through adaptee() and skip
 * their work when it is null. endService shuts the manager down but leaves the pointer in place,
 * which is how the following beginService notices that it must build a new one. The simulation
 * call looks up a stored fence and feeds a made-up entry or exit into the manager's announcement
 * path, past the monitor.
 */
#include "Daemon/Core/Fence/QJFenceManagerAdapter.h"

#include "Daemon/Core/Fence/QJFenceAuthorizationManager.h"
#include "Daemon/Core/Fence/QJFenceDataDownloadManager.h"
#include "Daemon/Core/Fence/QJFenceManager.h"
#include "Daemon/Core/Fence/QJFenceMonitor.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <cstring>
#include <mutex>

namespace {

PVLogRef simulationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Simulation");
    return log;
}

// One manager for the process, never destroyed at exit: its members own timers of its silo, which only
// that silo may tear down.
QJFenceManager*& workingObject() {
    static QJFenceManager* sManager = nullptr;
    return sManager;
}
QJFenceManager*& installedForTesting() {
    static QJFenceManager* sManager = nullptr;
    return sManager;
}

} // namespace

QJFenceManagerAdapter::QJFenceManagerAdapter()
    : QJNotifierServiceAdapter(&QJFenceManagerProtocol::protocolDescriptor(),
                               &QJFenceManagerClientProtocol::protocolDescriptor()) {}

QJSiloRef QJFenceManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJFenceManagerSilo");
    return sSilo;
}

bool QJFenceManagerAdapter::isSupported() {
    // The provider bits are read on the first call and kept for the life of the process.
    static const bool sSupported = (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderFence) != 0;
    return sSupported;
}

void QJFenceManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJFenceManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJFenceManagerAdapter>("QJFenceManagerAdapter");
}

void QJFenceManagerAdapter::forgetWorkingObjectForTesting() {
    QJFenceManager* old = workingObject();
    // Both pointers are cleared before the delete. An object set by setWorkingObjectForTesting is
    // merely forgotten, not deleted: it stays with whoever installed it.
    workingObject() = nullptr;
    installedForTesting() = nullptr;
    if (old)
        getSilo()->sync([old] { delete old; });
}

void QJFenceManagerAdapter::setWorkingObjectForTesting(QJFenceManager* manager) {
    installedForTesting() = manager;
}

void QJFenceManagerAdapter::beginService() {
    QJFenceManager* manager = installedForTesting();
    if (!manager) {
        // A reference, so the assignment below replaces the process's pointer itself.
        QJFenceManager*& object = workingObject();
        // One ended with its vendor (a test's) is replaced; the old one stays, silent, for the deliveries
        // that may still name it.
        if (!object || object->isShutdown())
            object = new QJFenceManager(universe());
        manager = object;
    }
    // The cast names the same base class that adaptee() casts back through; the two must be
    // changed together.
    setAdaptedNotifier(static_cast<QJFenceManager_Type::Notifier*>(manager));
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJFenceManagerAdapter::endService() {
    if (QJFenceManager* manager = adaptee())
        manager->shutdown();
}

QJFenceManager* QJFenceManagerAdapter::adaptee() const {
    return static_cast<QJFenceManager*>(static_cast<QJFenceManager_Type::Notifier*>(notifier()));
}

void QJFenceManagerAdapter::doAsyncOnFenceManager(QJFenceManagerBlock block) {
    if (block && adaptee())
        block(*adaptee());
}

void QJFenceManagerAdapter::doAsyncOnFenceManagerWithReply(QJFenceManagerBlock block, QJReply<void()> reply) {
    // The block has run by the time this returns, so the reply means it is finished. The reply is
    // also sent when there is no manager, so that a caller does not wait for nothing.
    doAsyncOnFenceManager(std::move(block));
    if (reply)
        reply();
}

bool QJFenceManagerAdapter::syncgetDoSyncOnFenceManager(QJFenceManagerBlock block) {
    doAsyncOnFenceManager(std::move(block));
    return true;
}

void QJFenceManagerAdapter::addFence(QJFenceManager_Type::Fence fence) {
    if (auto* m = adaptee())
        m->addFence(fence);
}

void QJFenceManagerAdapter::removeFence(QJFenceManager_Type::Fence fence) {
    if (auto* m = adaptee())
        m->removeFence(fence);
}

void QJFenceManagerAdapter::requestRegionState(QJFenceManager_Type::Fence fence) {
    if (auto* m = adaptee())
        m->requestRegionState(fence);
}

bool QJFenceManagerAdapter::syncgetHasMonitoredFences(std::string bundleId) {
    auto* m = adaptee();
    return m && m->hasMonitoredFences(bundleId);
}

QJFenceList QJFenceManagerAdapter::syncgetFencesForKey(std::string key) {
    QJFenceList out;
    if (auto* m = adaptee())
        m->getFencesForBundle(key, out);
    return out;
}

void QJFenceManagerAdapter::getFencesForBundleIDWithReply(std::string bundleId,
                                                          QJReply<void(QJFenceList)> reply) {
    QJFenceList out;
    if (auto* m = adaptee())
        m->getAllFencesForBundle(bundleId, out);
    if (reply)
        reply(std::move(out));
}

void QJFenceManagerAdapter::simulateFenceWithBundleIDAndFenceIDEventTypeAtLocation(
    std::string bundleId, std::string fenceId, uint32_t eventType, QJOptionalDaemonLocation location) {
    QJFenceManager* m = adaptee();
    if (!m)
        return;
    // Without a location, coordinate, accuracy and timestamp all read 0.
    const QJDaemonLocation where = location ? *location : [] {
        QJDaemonLocation zero;
        std::memset(static_cast<void*>(&zero), 0, sizeof zero);
        return zero;
    }();
    const int32_t status = eventType == 0   ? QJFenceManager_Type::Inside
                           : eventType == 1 ? QJFenceManager_Type::Outside
                                            : QJFenceManager_Type::Unknown;
    // Held from the lookup to the announcement, because notifyFenceStatusChanged expects it and
    // the fence must not be removed in between. The mutex is recursive, so the manager's own
    // methods may take it again.
    MutexLock lock(m->mutex());
    QJFenceList fences;
    m->getAllFencesForBundle(bundleId, fences);
    for (const auto& fence : fences) {
        if (fence.identifier != fenceId)
            continue;
        if (m->isAuthorized(fence.bundleId, fence.onBehalfBundleId))
            m->notifyFenceStatusChanged(fence, status, where);
        else
            QJ_COMMON_LOG(simulationLog(), kPVLogTypeDefault, 2,
                          "{\"msg\":\"You're not authorized for fence.\", \"bundleID\":\"%{public}s\", "
                          "\"fenceId\":\"%{private}s\"}",
                          bundleId.c_str(), fenceId.c_str());
        // The first fence with the identifier ends the search, authorized or not; the log line
        // below is reached when none matched.
        return;
    }
    QJ_COMMON_LOG(simulationLog(), kPVLogTypeDefault, 2,
                  "{\"msg\":\"Found the bundleID but it contained no fences with fenceID\", "
                  "\"fenceID\":\"%{private}s\"}",
                  fenceId.c_str());
}
