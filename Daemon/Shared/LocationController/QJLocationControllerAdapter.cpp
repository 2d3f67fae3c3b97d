#include "Daemon/Shared/LocationController/QJLocationControllerAdapter.h"

#include "Daemon/Shared/LocationController/QJLocationController.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

QJLocationControllerAdapter::QJLocationControllerAdapter()
    : QJLocationProviderAdapter(&QJLocationControllerProtocol::protocolDescriptor(),
                                &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The controller is torn down on its silo, wherever the adapter's last owner lets go.
QJLocationControllerAdapter::~QJLocationControllerAdapter() {
    if (fController)
        getSilo()->async([controller = std::move(fController)] {});
}

QJSiloRef QJLocationControllerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJLocationControllerSilo");
    return sSilo;
}

void QJLocationControllerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJLocationControllerAdapter::beginService() {
    if (!fController)
        fController = std::make_shared<QJLocationController>(universe());
    setAdaptedNotifier(fController.get());
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
}

void QJLocationControllerAdapter::endService() {
    if (fController)
        fController->shutdown();
}

QJLocationController* QJLocationControllerAdapter::adaptee() const {
    return fController.get();
}

std::vector<int32_t> QJLocationControllerAdapter::syncgetActiveTechs() {
    std::set<int> techs;
    if (fController)
        fController->getActiveTechs(techs);
    return std::vector<int32_t>(techs.begin(), techs.end());
}

void QJLocationControllerAdapter::setGpsAssistantHasClientsForNotification(bool hasClients,
                                                                           int32_t notification) {
    if (fController)
        fController->setGpsAssistantHasClients(hasClients, notification);
}

QJDaemonStats_Type::LocationMapMatching
QJLocationControllerAdapter::syncgetMetric(QJDaemonStats_Type::LocationMapMatching record) {
    if (fController)
        fController->getMapMatchingMetrics(record);
    return record;
}

void QJLocationControllerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJLocationControllerAdapter>("QJLocationControllerAdapter");
}
