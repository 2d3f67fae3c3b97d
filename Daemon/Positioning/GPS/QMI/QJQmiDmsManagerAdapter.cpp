/*
 * Connects the service runtime to the DMS manager: beginService creates the manager, and client
 * calls are forwarded to it while it exists. Calls made before beginService or after endService
 * find fManager null and do nothing.
 */
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerAdapter.h"

#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManager.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

QJQmiDmsManagerAdapter::QJQmiDmsManagerAdapter()
    : QJIntersiloService(&QJQmiDmsManagerProtocol::protocolDescriptor(),
                         &QJQmiDmsManagerClientProtocol::protocolDescriptor()) {}

QJQmiDmsManagerAdapter::~QJQmiDmsManagerAdapter() = default;

// The silo is created on first use and shared by all callers from then on.
QJSiloRef QJQmiDmsManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJQmiDmsManagerSilo");
    return sSilo;
}

void QJQmiDmsManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJQmiDmsManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJQmiDmsManagerAdapter>("QJQmiDmsManagerAdapter");
}

void QJQmiDmsManagerAdapter::beginService() {
    fManager = new QJQmiDmsManager(universe());
}

void QJQmiDmsManagerAdapter::endService() {
    if (!fManager)
        return;
    fManager->stop();
    fManager->releaseClient();
    QJQmiDmsManager* manager = fManager;
    // fManager is cleared before the deletion is queued, so no later call can reach a manager
    // about to be destroyed. The block captures the pointer itself and not this adapter, and the
    // manager is already stopped and disconnected when it is deleted.
    fManager = nullptr;
    getSilo()->async([manager] { delete manager; });
}

void QJQmiDmsManagerAdapter::startClient() {
    if (fManager)
        fManager->start();
}

void QJQmiDmsManagerAdapter::stop() {
    if (fManager)
        fManager->stop();
}

void QJQmiDmsManagerAdapter::enablePingTimer(bool enable) {
    if (!fManager)
        return;
    if (enable)
        fManager->client()->startPing(4);
    else
        fManager->client()->stopPing();
}

void QJQmiDmsManagerAdapter::releaseClient() {
    if (fManager)
        fManager->releaseClient();
}
