#pragma once
// QJDaemonStatusStateTracker: the latest device values the daemon status service keeps (battery record,
// reachability, thermal level, airplane mode, battery saver mode, push service, restricted power mode),
// every change logged as a "state transition" on the Core log, and the 40-byte state record handed to
// state dumps. Made and used on the service's silo under its mutex; it has no lock of its own.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>

class QJSilo;

// The state-dump format, byte for byte (little-endian, natural alignment).
struct _QJDaemonStatusStateTrackerState {
    QJDaemonStatus_Type::Battery batteryData;
    QJDaemonStatus_Type::Reachability reachability;
    int32_t thermalLevel;
    bool airplaneMode;
    bool batterySaverModeEnabled;
    bool pushServiceConnected;
    bool restrictedMode;
};
static_assert(sizeof(QJDaemonStatus_Type::Battery) == 24, "the battery record is 24 bytes");
static_assert(sizeof(_QJDaemonStatusStateTrackerState) == 40, "the state dump format is 40 bytes");
static_assert(offsetof(_QJDaemonStatusStateTrackerState, reachability) == 24);
static_assert(offsetof(_QJDaemonStatusStateTrackerState, airplaneMode) == 32);

class QJDaemonStatusStateTracker {
public:
    using StateBlock = std::function<void(QJDaemonStatusStateTracker&)>;

    // Asserts it runs inside the silo; runs the initial block as the "init" transaction; offers the state
    // to the system's state dumps until it goes (made and destroyed on the silo).
    QJDaemonStatusStateTracker(const QJSilo& silo, const void* identifier,
                               const StateBlock& initial = nullptr);
    ~QJDaemonStatusStateTracker();
    QJDaemonStatusStateTracker(const QJDaemonStatusStateTracker&) = delete;
    QJDaemonStatusStateTracker& operator=(const QJDaemonStatusStateTracker&) = delete;

    const QJDaemonStatus_Type::Battery& batteryData() const { return fState.batteryData; }
    void setBatteryData(const QJDaemonStatus_Type::Battery& battery);
    QJDaemonStatus_Type::Reachability reachability() const { return fState.reachability; }
    void setReachability(QJDaemonStatus_Type::Reachability reachability);
    int32_t thermalLevel() const { return fState.thermalLevel; }
    void setThermalLevel(int32_t level);
    bool airplaneMode() const { return fState.airplaneMode; }
    void setAirplaneMode(bool on);
    bool batterySaverModeEnabled() const { return fState.batterySaverModeEnabled; }
    void setBatterySaverModeEnabled(bool on);
    bool pushServiceConnected() const { return fState.pushServiceConnected; }
    void setPushServiceConnected(bool on);
    bool restrictedMode() const { return fState.restrictedMode; }
    void setRestrictedMode(bool on);

    // One transaction, logged once as "allStates": a transaction opened inside another is a broken
    // invariant.
    void updateState(const StateBlock& block);
    // Copies the 40-byte state when size allows (true); otherwise logs "state dump failure" (false).
    bool dumpState(void* buffer, size_t size) const;
    const void* identifier() const { return fIdentifier; }
    const _QJDaemonStatusStateTrackerState& state() const { return fState; }

    static constexpr size_t trackerStateSize() { return sizeof(_QJDaemonStatusStateTrackerState); }
    static constexpr const char* trackerStateTypeName() { return "_QJDaemonStatusStateTrackerState"; }

private:
    void transaction(const char* property, const StateBlock& block, bool logOld);
    void logChange(const char* property, const char* type, const void* oldValue, const void* newValue,
                   size_t size) const;
    template <class T> void set(const char* property, const char* type, T& field, const T& value) {
        if (!fInTransaction)
            logChange(property, type, &field, &value, sizeof(T));
        field = value;
    }

    _QJDaemonStatusStateTrackerState fState;
    const void* fIdentifier;
    bool fInTransaction = false;
    uint64_t fDumpToken = 0;
};
