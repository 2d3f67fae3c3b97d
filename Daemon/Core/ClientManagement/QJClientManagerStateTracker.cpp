#include "Daemon/Core/ClientManagement/QJClientManagerStateTracker.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJSilo.h"

#include <cstring>
#include <string>

namespace {

PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

std::string hexOf(const _QJClientManagerStateTrackerState& state) {
    static const char* digits = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(&state);
    std::string out;
    for (size_t i = 0; i < sizeof(state); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

} // namespace

QJClientManagerStateTracker::QJClientManagerStateTracker(const QJSilo& silo, const void* identifier,
                                                         const StateBlock& initial)
    : fIdentifier(identifier) {
    silo.assertInside();
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                  "\"state\":\"ClientManager\", \"id\":\"%{public}p\", \"property\":\"lifecycle\", "
                  "\"old\":\"%{public}p\", \"new\":\"%{public}p\"}",
                  "", fIdentifier, nullptr, static_cast<const void*>(this));
    if (initial)
        transaction("init", initial, false);
}

QJClientManagerStateTracker::~QJClientManagerStateTracker() {
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                  "\"state\":\"ClientManager\", \"id\":\"%{public}p\", \"property\":\"lifecycle\", "
                  "\"old\":\"%{public}p\", \"new\":\"%{public}p\"}",
                  "", fIdentifier, static_cast<const void*>(this), nullptr);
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
    if (logOld)
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                      "\"state\":\"ClientManager\", \"id\":\"%{public}p\", \"property\":\"%{public}s\", "
                      "\"old\":{\"%{public}s\":\"%{public}s\"}, \"new\":{\"%{public}s\":\"%{public}s\"}}",
                      "", fIdentifier, property, trackerStateTypeName(), hexOf(old).c_str(),
                      trackerStateTypeName(), hexOf(fState).c_str());
    else
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                      "\"state\":\"ClientManager\", \"id\":\"%{public}p\", \"property\":\"%{public}s\", "
                      "\"new\":{\"%{public}s\":\"%{public}s\"}}",
                      "", fIdentifier, property, trackerStateTypeName(), hexOf(fState).c_str());
}

bool QJClientManagerStateTracker::dumpState(void* buffer, size_t size) const {
    if (!buffer || size < sizeof(fState)) {
        PVLOG_FAULT(coreLog(),
                    "{\"msg%{public}.0s\":\"state dump failure\", \"expected_size\":%{public}zu, "
                    "\"provided_size\":%{public}zu}",
                    "", sizeof(fState), size);
        return false;
    }
    std::memcpy(buffer, &fState, sizeof(fState));
    return true;
}
