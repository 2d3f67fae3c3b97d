#include "Daemon/Shared/DaemonStatus/QJDaemonStatusStateTracker.h"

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

std::string hexOf(const void* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

} // namespace

QJDaemonStatusStateTracker::QJDaemonStatusStateTracker(const QJSilo& silo, const void* identifier,
                                                       const StateBlock& initial)
    : fIdentifier(identifier) {
    silo.assertInside();
    std::memset(static_cast<void*>(&fState), 0, sizeof(fState));
    fState.batteryData = QJDaemonStatus_Type::kInitialBattery;
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                  "\"state\":\"DaemonStatus\", \"id\":\"%{public}p\", \"property\":\"lifecycle\", "
                  "\"old\":\"%{public}p\", \"new\":\"%{public}p\"}",
                  "", fIdentifier, nullptr, static_cast<const void*>(this));
    if (initial)
        transaction("init", initial, false);
}

QJDaemonStatusStateTracker::~QJDaemonStatusStateTracker() {
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                  "\"state\":\"DaemonStatus\", \"id\":\"%{public}p\", \"property\":\"lifecycle\", "
                  "\"old\":\"%{public}p\", \"new\":\"%{public}p\"}",
                  "", fIdentifier, static_cast<const void*>(this), nullptr);
}

void QJDaemonStatusStateTracker::logChange(const char* property, const char* type, const void* oldValue,
                                           const void* newValue, size_t size) const {
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                  "\"state\":\"DaemonStatus\", \"id\":\"%{public}p\", \"property\":\"%{public}s\", "
                  "\"old\":{\"%{public}s\":\"%{public}s\"}, \"new\":{\"%{public}s\":\"%{public}s\"}}",
                  "", fIdentifier, property, type, hexOf(oldValue, size).c_str(), type,
                  hexOf(newValue, size).c_str());
}

void QJDaemonStatusStateTracker::setBatteryData(const QJDaemonStatus_Type::Battery& battery) {
    set("batteryData", "QJDaemonStatus_Type::Battery", fState.batteryData, battery);
}

void QJDaemonStatusStateTracker::setReachability(QJDaemonStatus_Type::Reachability reachability) {
    if (!fInTransaction) {
        const int64_t oldValue = fState.reachability, newValue = reachability;
        logChange("reachability", "QJDaemonStatus_Type::Reachability", &oldValue, &newValue, sizeof(int64_t));
    }
    fState.reachability = reachability;
}

void QJDaemonStatusStateTracker::setThermalLevel(int32_t level) {
    set("thermalLevel", "int", fState.thermalLevel, level);
}

void QJDaemonStatusStateTracker::setAirplaneMode(bool on) {
    set("airplaneMode", "bool", fState.airplaneMode, on);
}

void QJDaemonStatusStateTracker::setBatterySaverModeEnabled(bool on) {
    set("batterySaverModeEnabled", "bool", fState.batterySaverModeEnabled, on);
}

void QJDaemonStatusStateTracker::setPushServiceConnected(bool on) {
    set("pushServiceConnected", "bool", fState.pushServiceConnected, on);
}

void QJDaemonStatusStateTracker::setRestrictedMode(bool on) {
    set("restrictedMode", "bool", fState.restrictedMode, on);
}

void QJDaemonStatusStateTracker::updateState(const StateBlock& block) {
    transaction("allStates", block, true);
}

void QJDaemonStatusStateTracker::transaction(const char* property, const StateBlock& block, bool logOld) {
    PV_ASSERT_MSG(!fInTransaction, "Already in a transaction. DaemonStatus threading bug?");
    const _QJDaemonStatusStateTrackerState old = fState;
    fInTransaction = true;
    block(*this);
    fInTransaction = false;
    if (logOld)
        logChange(property, trackerStateTypeName(), &old, &fState, sizeof(fState));
    else
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                      "\"state\":\"DaemonStatus\", \"id\":\"%{public}p\", \"property\":\"%{public}s\", "
                      "\"new\":{\"%{public}s\":\"%{public}s\"}}",
                      "", fIdentifier, property, trackerStateTypeName(),
                      hexOf(&fState, sizeof(fState)).c_str());
}

bool QJDaemonStatusStateTracker::dumpState(void* buffer, size_t size) const {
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
