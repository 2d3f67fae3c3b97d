/*
 * Keeps the latest device values in one plain record, logs changes to it and offers its bytes to
 * system state dumps. A setter called on its own logs the old and new value before it writes,
 * while the old one can still be read. It does not compare them, so setting an equal value is
 * logged too. Inside a transaction the setters only write, and the whole record is logged once at
 * the end.
 */
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusStateTracker.h"

#include "Platform/LocationFramework/PVStateTracker.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <cstring>

namespace {

// The thermal level line spells this name out in its format string, so a rename has to change
// both.
constexpr const char* kState = "DaemonStatus";

PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

} // namespace

QJDaemonStatusStateTracker::QJDaemonStatusStateTracker(const QJSilo& silo, const void* identifier,
                                                       const StateBlock& initial)
    : fIdentifier(identifier) {
    silo.assertInside();
    // The record is logged and dumped as raw bytes, padding included. Its fields end at 24 + 4 + 4
    // + 4 = 36 of 40 bytes, and zeroing keeps leftover memory out of the last four. It has to come
    // before the battery default, which it would otherwise wipe.
    std::memset(static_cast<void*>(&fState), 0, sizeof(fState));
    fState.batteryData = QJDaemonStatus_Type::kInitialBattery;
    // Runs before the dump handler is added, so the first dump already sees the initial values.
    if (initial)
        transaction("init", initial, false);
    // The system's state dump asks on the silo's queue, where the state is written, so the copy is whole.
    if (const auto* dispatchSilo = dynamic_cast<const QJDispatchSilo*>(&silo))
        fDumpToken = PVStateTracker::addDumpHandler(
            dispatchSilo->queue(), trackerStateTypeName(), trackerStateSize(),
            [this](void* buffer, size_t size) { return dumpState(buffer, size); });
    // Null as the old object and this as the new one marks creation; the destructor logs the
    // reverse.
    PVStateTracker::logLifecycle(kState, fIdentifier, nullptr, this);
}

QJDaemonStatusStateTracker::~QJDaemonStatusStateTracker() {
    // The handler captures a bare this, so it must be gone before the object is. A zero token
    // means none was added, as on a silo without a dispatch queue.
    if (fDumpToken)
        PVStateTracker::removeDumpHandler(fDumpToken);
    PVStateTracker::logLifecycle(kState, fIdentifier, this, nullptr);
}

void QJDaemonStatusStateTracker::logChange(const char* property, const char* type, const void* oldValue,
                                           const void* newValue, size_t size) const {
    PVStateTracker::logTransition(kState, fIdentifier, property, type, oldValue, newValue, size);
}

void QJDaemonStatusStateTracker::setBatteryData(const QJDaemonStatus_Type::Battery& battery) {
    set("batteryData", "QJDaemonStatus_Type::Battery", fState.batteryData, battery);
}

void QJDaemonStatusStateTracker::setReachability(QJDaemonStatus_Type::Reachability reachability) {
    if (!fInTransaction) {
        // Widened for the log only: the field takes four bytes, so logging eight from its own
        // address would run into thermalLevel.
        const int64_t oldValue = fState.reachability, newValue = reachability;
        logChange("reachability", "QJDaemonStatus_Type::Reachability", &oldValue, &newValue, sizeof(int64_t));
    }
    fState.reachability = reachability;
}

// The thermal level is logged as an integer, the other fields as their bytes.
void QJDaemonStatusStateTracker::setThermalLevel(int32_t level) {
    if (!fInTransaction)
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                      "\"state\":\"DaemonStatus\", \"id\":\"%{public}p\", \"property\":\"thermalLevel\", "
                      "\"old\":%{public}d, \"new\":%{public}d}",
                      "", fIdentifier, fState.thermalLevel, level);
    fState.thermalLevel = level;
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

// For a block that sets thermal level and airplane mode, this logs one entry with the full record
// before and after, and no entry per property. The "init" transaction passes no old record, since
// no earlier state exists.
void QJDaemonStatusStateTracker::transaction(const char* property, const StateBlock& block, bool logOld) {
    if (fInTransaction)
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!_inTransaction",
                     "Already in a transaction. DaemonStatus threading bug?");
    const _QJDaemonStatusStateTrackerState old = fState;
    // Silences the setters until the block returns. The block must not throw, because the flag
    // would stay set and the next transaction would fail the check above.
    fInTransaction = true;
    block(*this);
    fInTransaction = false;
    logChange(property, trackerStateTypeName(), logOld ? &old : nullptr, &fState, sizeof(fState));
}

bool QJDaemonStatusStateTracker::dumpState(void* buffer, size_t size) const {
    return PVStateTracker::dump(&fState, sizeof(fState), buffer, size);
}
