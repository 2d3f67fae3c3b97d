#include "Daemon/Shared/MotionSyncStore/QJMotionSyncStore.h"

#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>

namespace {
const PVLogRef& syncLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "MotionSyncStore");
    return log;
}
} // namespace

QJMotionSyncStore::QJMotionSyncStore()
    : QJIntersiloService(&QJMotionSyncStoreProtocol::protocolDescriptor(),
                         &QJMotionSyncStoreClientProtocol::protocolDescriptor()) {}

QJMotionSyncStore::~QJMotionSyncStore() = default;

QJSiloRef QJMotionSyncStore::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJMotionSyncStoreSilo");
    return silo;
}

void QJMotionSyncStore::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJMotionSyncStore::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJMotionSyncStore>(kServiceName); });
}

void QJMotionSyncStore::rawSpeedToKValueBinsHaveChanged() {
    PVLOG_DEFAULT(syncLog(), "raw speed to k value bins updated");
}

void QJMotionSyncStore::stepCadenceToStrideLengthBinsHaveChanged() {
    PVLOG_DEFAULT(syncLog(), "step cadence to stride length bins updated");
}

void QJMotionSyncStore::resetStoredCalibrations() {
    PVLOG_DEFAULT(syncLog(), "reset stored calibrations: none stored");
}

void QJMotionSyncStore::copyRemotePedometerCalibrationWithReply(
    int32_t, QJReply<void(QJRemotePedometerCalibration)> reply) {
    reply(QJRemotePedometerCalibration{}); // no copy from the paired device
}

void QJMotionSyncStore::announceBinsChanged(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                            int32_t type) {
    auto vendor = universe ? universe->vendor() : nullptr;
    if (!vendor || !vendor->isServiceEnabled(kServiceName))
        return;
    auto store = vendor->proxyForService<QJMotionSyncStoreProtocol>(kServiceName);
    if (!store)
        return;
    if (type == 0)
        store->rawSpeedToKValueBinsHaveChanged();
    else
        store->stepCadenceToStrideLengthBinsHaveChanged();
}
