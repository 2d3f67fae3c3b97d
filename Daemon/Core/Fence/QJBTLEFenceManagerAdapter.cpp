/*
 * Connects the service's calls to one beacon region manager. beginService picks or creates the
 * manager and stores it as the adapted notifier; the forwarding calls fetch it through adaptee()
 * and run directly on it, doing nothing or giving an empty result when there is none. endService
 * shuts the manager down without freeing it, and a later beginService replaces the process's
 * manager once it is shut down.
 */
#include "Daemon/Core/Fence/QJBTLEFenceManagerAdapter.h"

#include "Daemon/Core/Fence/QJBTLEFenceManagerConcrete.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <vector>

namespace {
// One manager for the process, never destroyed at exit: its timers belong to its silo.
QJBTLEFenceManagerConcrete*& workingObject() {
    // Handed out by reference, so that beginService can put a new manager in the same slot.
    static QJBTLEFenceManagerConcrete* sManager = nullptr;
    return sManager;
}
// A shut-down manager that a later service replaces stays here, never freed: service objects that adopted
// it may still point to it, and it holds its universe, whose vendor may in turn hold it.
std::vector<QJBTLEFenceManagerConcrete*>& retiredManagers() {
    // The vector is itself allocated and never deleted, so static destruction at exit does not
    // touch it.
    static auto* sRetired = new std::vector<QJBTLEFenceManagerConcrete*>;
    return *sRetired;
}
QJBTLEFenceManagerConcrete*& installedForTesting() {
    static QJBTLEFenceManagerConcrete* sManager = nullptr;
    return sManager;
}
} // namespace

QJBTLEFenceManagerAdapter::QJBTLEFenceManagerAdapter()
    : QJNotifierServiceAdapter(&QJBTLEFenceManagerProtocol::protocolDescriptor(),
                               &QJBTLEFenceManagerClientProtocol::protocolDescriptor()) {}

QJSiloRef QJBTLEFenceManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJBTLEFenceManagerSilo");
    return sSilo;
}

bool QJBTLEFenceManagerAdapter::isSupported() {
    return (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderBeaconFence) != 0;
}

void QJBTLEFenceManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJBTLEFenceManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJBTLEFenceManagerAdapter>("QJBTLEFenceManagerAdapter");
}

void QJBTLEFenceManagerAdapter::setWorkingObjectForTesting(QJBTLEFenceManagerConcrete* manager) {
    installedForTesting() = manager;
}

void QJBTLEFenceManagerAdapter::beginService() {
    // An installed manager wins over the process's own, which is left as it is, and is adapted
    // without asking isShutdown().
    QJBTLEFenceManagerConcrete* manager = installedForTesting();
    if (!manager) {
        QJBTLEFenceManagerConcrete*& object = workingObject();
        if (!object || object->isShutdown()) {
            if (object)
                retiredManagers().push_back(object);
            object = new QJBTLEFenceManagerConcrete(universe());
        }
        manager = object;
    }
    setAdaptedNotifier(static_cast<QJBTLEFenceManager_Type::Notifier*>(manager));
    // A service object without its manager is our own broken invariant; the location line is the one
    // the crash reports of this service have always carried.
    if (!notifier())
        PVAssertFail("Daemon/Core/Fence/QJBTLEFenceManager", 18, "-[QJBTLEFenceManagerAdapter beginService]",
                     "__null != self.notifier");
}

void QJBTLEFenceManagerAdapter::endService() {
    if (auto* manager = adaptee())
        manager->shutdown();
}

QJBTLEFenceManager* QJBTLEFenceManagerAdapter::adaptee() const {
    // beginService stored the manager as this Notifier type, so the way back goes through the same
    // type and then down. The cast is unchecked: it holds only while the notifier adapted here is
    // a QJBTLEFenceManager.
    return static_cast<QJBTLEFenceManager*>(static_cast<QJBTLEFenceManager_Type::Notifier*>(notifier()));
}

void QJBTLEFenceManagerAdapter::doAsyncOnBTLEFenceManager(QJBTLEFenceManagerBlock block) {
    // The block runs before this method returns, on the calling thread; without a manager it is
    // dropped.
    if (block && adaptee())
        block(*adaptee());
}

void QJBTLEFenceManagerAdapter::doAsyncOnBTLEFenceManagerWithReply(QJBTLEFenceManagerBlock block,
                                                                   QJReply<void()> reply) {
    doAsyncOnBTLEFenceManager(std::move(block));
    // Sent once the block has returned, and also when there was no manager to run it, so that the
    // caller still gets its answer.
    if (reply)
        reply();
}

bool QJBTLEFenceManagerAdapter::syncgetDoSyncOnBTLEFenceManager(QJBTLEFenceManagerBlock block) {
    doAsyncOnBTLEFenceManager(std::move(block));
    return true;
}

void QJBTLEFenceManagerAdapter::addBeaconRegion(QJMonitoredBeaconRegion region) {
    if (auto* m = adaptee())
        m->addMonitoredRegion(region);
}

void QJBTLEFenceManagerAdapter::removeBeaconRegion(QJMonitoredBeaconRegion region) {
    if (auto* m = adaptee())
        m->removeMonitoredRegion(region);
}

void QJBTLEFenceManagerAdapter::requestBeaconRegionState(QJMonitoredBeaconRegion region) {
    if (auto* m = adaptee())
        m->requestRegionState(region);
}

bool QJBTLEFenceManagerAdapter::syncgetHasMonitoredRegions(std::string bundleId) {
    auto* m = adaptee();
    return m && m->hasMonitoredRegions(bundleId);
}

QJBeaconRegionList QJBTLEFenceManagerAdapter::syncgetMonitoredRegionsForClient(std::string bundleId) {
    QJBeaconRegionList out;
    if (auto* m = adaptee())
        m->getMonitoredRegions(bundleId, out);
    return out;
}

void QJBTLEFenceManagerAdapter::queryBundleIdentifiersWithEnteredRegionsWithReply(
    QJReply<void(QJBundleIdentifierSet)> reply) {
    auto* m = adaptee();
    if (!m) {
        if (reply)
            reply({});
        return;
    }
    // The lambda holds reply by reference. That works because QJBTLEFenceManagerConcrete calls it
    // before returning; a manager that kept the callback for later would need its own copy.
    m->queryBundleIdentifiersWithEnteredRegions([&](std::set<std::string> bundles) {
        if (reply)
            reply(std::move(bundles));
    });
}
