#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerAdapter.h"

#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJQmiPdsManagerAdapter::QJQmiPdsManagerAdapter()
    : QJNotifierServiceAdapter(&QJQmiPdsManagerProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJQmiPdsManagerAdapter::~QJQmiPdsManagerAdapter() {
    if (fManager)
        getSilo()->async([manager = std::move(fManager)] {});
}

QJSiloRef QJQmiPdsManagerAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJQmiPdsManagerSilo");
    return silo;
}

void QJQmiPdsManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJQmiPdsManagerAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJQmiPdsManagerAdapter>("QJQmiPdsManagerAdapter"); });
}

void QJQmiPdsManagerAdapter::beginService() {
    if (!fManager)
        fManager = std::make_shared<QJQmiPdsManager>("QmiPds", universe());
    setAdaptedNotifier(fManager.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJQmiPdsManagerAdapter::endService() {
    if (!fManager)
        return;
    fManager->stop();
    fManager->releaseClient();
    fManager->shutdown();
}

QJQmiPdsManager* QJQmiPdsManagerAdapter::adaptee() const {
    return dynamic_cast<QJQmiPdsManager*>(notifier());
}

void QJQmiPdsManagerAdapter::start() {
    if (auto* m = adaptee())
        m->start();
}
void QJQmiPdsManagerAdapter::stop() {
    if (auto* m = adaptee())
        m->stop();
}
void QJQmiPdsManagerAdapter::releaseClient() {
    if (auto* m = adaptee())
        m->releaseClient();
}
void QJQmiPdsManagerAdapter::setOkToSleep(bool okToSleep) {
    if (auto* m = adaptee())
        m->okToSleep(okToSleep);
}
void QJQmiPdsManagerAdapter::enablePingTimer(bool enable) {
    if (auto* m = adaptee())
        m->enablePingTimer(enable);
}
void QJQmiPdsManagerAdapter::sendSetEventReport(uint32_t mask) {
    if (auto* m = adaptee())
        m->sendSetEventReport(mask);
}
void QJQmiPdsManagerAdapter::sendSetGpsServiceState(bool enable) {
    if (auto* m = adaptee())
        m->sendSetGpsServiceState(enable);
}
void QJQmiPdsManagerAdapter::sendCancelOngoingSession() {
    if (auto* m = adaptee())
        m->sendCancelOngoingSession();
}
void QJQmiPdsManagerAdapter::sendGetGpsServiceVersion() {
    if (auto* m = adaptee())
        m->sendGetGpsServiceVersion();
}
void QJQmiPdsManagerAdapter::setGnssDeleteMask(uint32_t data, uint32_t cell) {
    if (auto* m = adaptee())
        m->setGnssDeleteMask(data, cell);
}
void QJQmiPdsManagerAdapter::clearGnssData() {
    if (auto* m = adaptee())
        m->clearGnssData();
}
void QJQmiPdsManagerAdapter::startTrackingSessionWithTimeout(int32_t timeout, int32_t period,
                                                             int32_t accuracy, uint8_t operatingMode) {
    if (auto* m = adaptee())
        m->startTrackingSession(timeout, period, accuracy, operatingMode);
}
void QJQmiPdsManagerAdapter::setLowPowerMode(bool enable) {
    if (auto* m = adaptee())
        m->setLowPowerMode(enable);
}
void QJQmiPdsManagerAdapter::setDpoStatusReport(bool enable) {
    if (auto* m = adaptee())
        m->setDpoStatusReport(enable);
}
void QJQmiPdsManagerAdapter::allowApBbTimeSync(bool allow) {
    if (auto* m = adaptee())
        m->allowApBbTimeSync(allow);
}
void QJQmiPdsManagerAdapter::enableCellDbControl(bool enable) {
    if (auto* m = adaptee())
        m->enableCellDbControl(enable);
}
void QJQmiPdsManagerAdapter::sendSetForceReceiverOff(bool off) {
    if (auto* m = adaptee())
        m->sendSetForceReceiverOff(off);
}
void QJQmiPdsManagerAdapter::sendSetTimeTransferConfig(uint8_t config) {
    if (auto* m = adaptee())
        m->sendSetTimeTransferConfig(config);
}
void QJQmiPdsManagerAdapter::sendSetSpoofingReportConfig(uint8_t config) {
    if (auto* m = adaptee())
        m->sendSetSpoofingReportConfig(config);
}
void QJQmiPdsManagerAdapter::sendSetGnssEngineMonitorConfig(bool enable) {
    if (auto* m = adaptee())
        m->sendSetGnssEngineMonitorConfig(enable);
}
void QJQmiPdsManagerAdapter::setUseEnhancedNavConfig(bool enable) {
    if (auto* m = adaptee())
        m->setUseEnhancedNavConfig(enable);
}
void QJQmiPdsManagerAdapter::sendInjectSignalEnvironment(int32_t type) {
    if (auto* m = adaptee())
        m->sendInjectSignalEnvironment(type);
}
void QJQmiPdsManagerAdapter::sendInjectAbsoluteTimeRef(uint64_t utcMs, uint32_t uncertaintyMs,
                                                       int32_t timeBase, bool force) {
    if (auto* m = adaptee())
        m->sendInjectAbsoluteTimeRef(utcMs, uncertaintyMs, timeBase, force);
}
void QJQmiPdsManagerAdapter::pushDownloadedXtra(std::string path, bool isForceInjection) {
    if (auto* m = adaptee())
        m->pushDownloadedXtra(path, isForceInjection);
}
void QJQmiPdsManagerAdapter::initializeSupl() {
    if (auto* m = adaptee())
        m->initializeSupl();
}
void QJQmiPdsManagerAdapter::sendGetSuplHslpAddress() {
    if (auto* m = adaptee())
        m->sendGetSuplHslpAddress();
}
void QJQmiPdsManagerAdapter::sendSetSuplUdpConfig(uint32_t config) {
    if (auto* m = adaptee())
        m->sendSetSuplUdpConfig(config);
}
bool QJQmiPdsManagerAdapter::syncgetIsClientRunning() {
    auto* m = adaptee();
    return m && m->state() == QJQmiPdsManager::Running;
}
uint8_t QJQmiPdsManagerAdapter::syncgetAutoTrackingSessionState() {
    auto* m = adaptee();
    return m ? m->reportedTrackingState() : 0;
}
