// The daemon status service object: the adapter in front of the working object, its silo and the
// service operations, each run on the silo.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"

#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

QJDaemonStatusAdapter::QJDaemonStatusAdapter()
    : QJNotifierServiceAdapter(&QJDaemonStatusProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The working object is torn down on its silo, wherever the adapter's last owner lets go.
QJDaemonStatusAdapter::~QJDaemonStatusAdapter() {
    if (fStatus)
        getSilo()->async([status = std::move(fStatus)] {});
}

QJSiloRef QJDaemonStatusAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJDaemonStatusSilo");
    return sSilo;
}

void QJDaemonStatusAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// One working object per service start: a service retired by one vendor and started by another (tests,
// a replay) begins from the platform's state again.
void QJDaemonStatusAdapter::beginService() {
    if (!fStatus) {
        fStatus = std::make_shared<QJDaemonStatus>(universe());
        setAdaptedNotifier(fStatus.get());
        fStatus->start();
    }
    PV_ASSERT_MSG(fStatus != nullptr, "no daemon status");
}

void QJDaemonStatusAdapter::endService() {
    if (fStatus)
        fStatus->shutdown();
}

void QJDaemonStatusAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJDaemonStatusAdapter>("QJDaemonStatusAdapter");
}

void QJDaemonStatusAdapter::fetchIsAirplaneModeEnabledWithReply(QJReply<void(bool)> reply) {
    bool on = syncgetAirplaneMode();
    if (reply)
        reply(on);
}

void QJDaemonStatusAdapter::fetchReachabilityWithReply(QJReply<void(int32_t)> reply) {
    int32_t reachability = syncgetReachability();
    if (reply)
        reply(reachability);
}

void QJDaemonStatusAdapter::fetchIsBatteryConnectedWithReply(QJReply<void(bool)> reply) {
    bool connected = fStatus && fStatus->batteryConnected();
    if (reply)
        reply(connected);
}

void QJDaemonStatusAdapter::fetchWirelessModemClientCountWithReply(QJReply<void(int32_t)> reply) {
    int32_t count = fStatus ? fStatus->wirelessModemClientCount() : 0;
    if (reply)
        reply(count);
}

bool QJDaemonStatusAdapter::syncgetAirplaneMode() {
    if (!fStatus)
        return false;
    MutexLock lock(fStatus->mutex());
    return fStatus->stateTracker().airplaneMode();
}

bool QJDaemonStatusAdapter::syncgetHasLingerClients() {
    return fStatus && fStatus->hasLingerClients();
}

int32_t QJDaemonStatusAdapter::syncgetReachability() {
    if (!fStatus)
        return QJDaemonStatus_Type::kReachabilityUnavailable;
    MutexLock lock(fStatus->mutex());
    return fStatus->stateTracker().reachability();
}

bool QJDaemonStatusAdapter::syncgetIsSleeping() {
    if (!fStatus)
        return false;
    MutexLock lock(fStatus->mutex());
    return fStatus->isSleeping();
}

bool QJDaemonStatusAdapter::syncgetPushServiceConnectionState() {
    if (!fStatus)
        return false;
    MutexLock lock(fStatus->mutex());
    return fStatus->stateTracker().pushServiceConnected();
}

void QJDaemonStatusAdapter::notifyMigrationPerformed() {
    if (fStatus)
        fStatus->notifyMigrationPerformed();
}

bool QJDaemonStatusAdapter::syncgetRegisterPowerKeepAliveClientDbgMessage(bool registering, uint64_t client,
                                                                          std::string dbgMessage) {
    return fStatus && fStatus->registerPowerKeepAlive(registering, client, dbgMessage);
}

void QJDaemonStatusAdapter::doAsyncOnDaemonStatus(QJDaemonStatusBlock block) {
    if (block && fStatus)
        block(*fStatus);
}

void QJDaemonStatusAdapter::doAsyncOnDaemonStatusWithReply(QJDaemonStatusValueBlock block,
                                                           QJReply<void(int64_t)> reply) {
    int64_t value = block && fStatus ? block(*fStatus) : 0;
    if (reply)
        reply(value);
}

// The block ran; the answer says nothing about it.
bool QJDaemonStatusAdapter::syncgetDoSyncOnDaemonStatus(QJDaemonStatusBlock block) {
    if (block && fStatus)
        block(*fStatus);
    return false;
}

void QJDaemonStatusAdapter::setReachability(int32_t reachability) {
    if (fStatus)
        fStatus->setReachability(reachability);
}

void QJDaemonStatusAdapter::setSleeping(bool sleeping) {
    if (fStatus)
        fStatus->setSleeping(sleeping);
}
