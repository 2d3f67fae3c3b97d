/*
 * Connects the service runtime to the shared monitor: it binds the monitor at the start of
 * service, shuts it down at the end, and forwards client calls to it. Calls that need the monitor
 * do nothing or give a default when none is bound.
 */
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"

#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJAppMonitorAdapter::QJAppMonitorAdapter()
    : QJNotifierServiceAdapter(&QJAppMonitorProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJAppMonitorAdapter::~QJAppMonitorAdapter() {
    // The monitor's mutex is bound to its silo: it is released there.
    if (fMonitor)
        getSilo()->async([monitor = std::move(fMonitor)] {});
}

QJSiloRef QJAppMonitorAdapter::getSilo() {
    // Created on the first call and then the same for the whole process.
    static QJSiloRef silo = QJDispatchSilo::create("QJAppMonitorSilo");
    return silo;
}

void QJAppMonitorAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJAppMonitorAdapter::beginService() {
    fMonitor = QJAppMonitor::sharedMonitor(universe());
    // The notifier is passed as a plain pointer; fMonitor is what keeps it alive.
    setAdaptedNotifier(fMonitor.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

// The reference stays after shutdown. A later beginService() replaces it, since sharedMonitor()
// does not hand out a monitor that was shut down.
void QJAppMonitorAdapter::endService() {
    if (fMonitor)
        fMonitor->shutdown();
}

// The result of the copy is dropped, so a caller recognises "none" by the empty bundle ID.
QJAppMonitor_Type::NotificationData QJAppMonitorAdapter::syncgetForegroundApp() {
    QJAppMonitor_Type::NotificationData app;
    if (fMonitor)
        fMonitor->copyForegroundApp(app);
    return app;
}

// A static lookup, so it answers even when no monitor is bound.
bool QJAppMonitorAdapter::syncgetIsApplicationInstalled(std::string bundleId) {
    return QJAppMonitor::isApplicationInstalled(bundleId);
}

int32_t QJAppMonitorAdapter::syncgetAppType(std::string bundleId) {
    return QJAppMonitor::getAppType(bundleId);
}

void QJAppMonitorAdapter::doAsyncOnAppMonitor(QJAppMonitorBlock block) {
    if (block && fMonitor)
        block(*fMonitor);
}

void QJAppMonitorAdapter::doAsyncOnAppMonitorWithReply(QJAppMonitorBlock block, QJReply<void()> reply) {
    if (block && fMonitor)
        block(*fMonitor);
    // The reply is sent even if there was no block or no monitor, so the caller is not left
    // waiting.
    if (reply)
        reply();
}

// The block ran; the answer says nothing about it.
bool QJAppMonitorAdapter::syncgetDoSyncOnAppMonitor(QJAppMonitorBlock block) {
    if (block && fMonitor)
        block(*fMonitor);
    return false;
}

void QJAppMonitorRegisterService() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJAppMonitorAdapter>("QJAppMonitorAdapter"); });
}
