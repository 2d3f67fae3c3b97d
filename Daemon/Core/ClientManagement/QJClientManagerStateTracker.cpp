#include "Daemon/Core/ClientManagement/QJClientManagerStateTracker.h"

#include "Platform/LocationFramework/PVStateTracker.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

namespace {

constexpr const char* kState = "ClientManager";

PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

} // namespace

QJClientManagerStateTracker::QJClientManagerStateTracker(const QJSilo& silo, const void* identifier,
                                                         const StateBlock& initial)
    : fIdentifier(identifier) {
    silo.assertInside();
    PVStateTracker::logLifecycle(kState, fIdentifier, nullptr, this);
    if (initial)
        transaction("init", initial, false);
    // The system's state dump asks on the silo's queue, where the state is written.
    if (const auto* dispatchSilo = dynamic_cast<const QJDispatchSilo*>(&silo))
        fDumpToken = PVStateTracker::addDumpHandler(
            dispatchSilo->queue(), trackerStateTypeName(), trackerStateSize(),
            [this](void* buffer, size_t size) { return dumpState(buffer, size); });
}

QJClientManagerStateTracker::~QJClientManagerStateTracker() {
    if (fDumpToken)
        PVStateTracker::removeDumpHandler(fDumpToken);
    PVStateTracker::logLifecycle(kState, fIdentifier, this, nullptr);
}

void QJClientManagerStateTracker::setLocationServicesEnabledStatus(int32_t status) {
    if (!fInTransaction)
        PVLOG_DEFAULT(
            coreLog(),
            "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
            "\"state\":\"ClientManager\", \"id\":\"%{public}p\", "
            "\"property\":\"locationServicesEnabledStatus\", \"old\":%{public}d, \"new\":%{public}d}",
            "", fIdentifier, fState.locationServicesEnabledStatus, status);
    fState.locationServicesEnabledStatus = status;
}

void QJClientManagerStateTracker::setLocationRestricted(bool restricted) {
    if (!fInTransaction)
        PVLOG_DEFAULT(
            coreLog(),
            "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
            "\"state\":\"ClientManager\", \"id\":\"%{public}p\", \"property\":\"locationRestricted\", "
            "\"old\":%{public}hhd, \"new\":%{public}hhd}",
            "", fIdentifier, static_cast<char>(fState.locationRestricted), static_cast<char>(restricted));
    fState.locationRestricted = restricted;
}

void QJClientManagerStateTracker::updateState(const StateBlock& block) {
    transaction("allStates", block, true);
}

void QJClientManagerStateTracker::transaction(const char* property, const StateBlock& block, bool logOld) {
    PV_ASSERT_MSG(!fInTransaction, "Already in a transaction. ClientManager threading bug?");
    const _QJClientManagerStateTrackerState old = fState;
    fInTransaction = true;
    block(fState);
    fInTransaction = false;
    PVStateTracker::logTransition(kState, fIdentifier, property, trackerStateTypeName(),
                                  logOld ? &old : nullptr, &fState, sizeof(fState));
}

bool QJClientManagerStateTracker::dumpState(void* buffer, size_t size) const {
    return PVStateTracker::dump(&fState, sizeof(fState), buffer, size);
}
