#pragma once
// QJZephyrSupl: the SUPL (user-plane) machine of the baseband-integrated GNSS controller. It decides
// whether the baseband may run SUPL at all (the platform and the carrier's emergency location settings),
// configures the baseband's SUPL transport (UDP port configuration and APN profile) on every way out of
// Disabled, answers each network-initiated SUPL INIT with allow or deny, watches an accepted session until
// its SUPL END, the 180 s progress timeout or Disable, and hands the session's emergency report to the
// controller's metrics callback.
//
// Outside conformance-test mode SUPL INITs are accepted only in a cellular emergency (Ready); in
// conformance-test mode the machine rests in Ready. States: Disabled, Idle (usable, no emergency), Ready
// (accepting), Session. Every baseband request goes through the controller's execute wrapper
// (QJZephyrDeviceExecutor.h). Runs on the controller's serial queue, timers included; no locks
// (docs/QMI.md, "The SUPL and control-plane machines").
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrDeviceExecutor.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>

namespace GNSS {
struct PerEpochData;
}

class QJZephyrSupl {
public:
    enum State : int { kDisabled = 0, kIdle = 1, kReady = 2, kSession = 3 };
    enum Event : int {
        kEnter = 0,
        kExit = 1,
        kEnable = 2,
        kDisable = 3,
        kEmergencyEnter = 4,
        kEmergencyExit = 5,
        kPdsEvent = 6, // reserved; nothing raises it
        kSuplInit = 7,
        kSuplEnd = 8,
        kSessionProgressTimeout = 9,
    };
    static constexpr double kSessionProgressTimeoutSeconds = 180.0;

    using QJZephyrDeviceExecuteWrapper = QJZephyr::DeviceExecuteWrapper;

    // queue: the controller's serial queue (not null); mtxCallback may be empty.
    QJZephyrSupl(PVDispatchQueueRef queue, bool isConformance, QJZephyrDeviceExecuteWrapper executeWrapper,
                 QJZephyr::EmergencyMTXCallback mtxCallback);
    ~QJZephyrSupl();
    QJZephyrSupl(const QJZephyrSupl&) = delete;
    QJZephyrSupl& operator=(const QJZephyrSupl&) = delete;

    // The baseband connection is up again (after the controller's own configuration): applies the
    // settings kept so far.
    void start();
    // Enable when the platform has SUPL and the carrier's settings support it, else Disable.
    void updateSupport();
    // Keeps the whole record; pushed (updateSupport) only once started.
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       QJEmergencyController::SettingsChangedReason reason);
    // state: a QJEmergencyController::EmergencyState.
    void process_EmergencyStateChange(int32_t state);
    void handleSuplInit(const QJZephyrNilrTypes::SuplInit& suplInit);
    // reason: the SUPL END's reason, 0 for success.
    void handleSuplEnd(int32_t reason);
    // After every SUPL END: completes the session's report from the controller's last epoch, logs it and
    // hands it to the metrics callback.
    void printSessionStatus(const GNSS::PerEpochData& fix);

    int state() const { return fMachine.state(); }
    bool inEmergency() const { return fInEmergency; }
    const Emergency::QJEmergencySessionReport& sessionReport() const { return fSessionReport; }

    static const char* stateToString(int state);
    static const char* eventToString(int event);
    // The report's source bits of an epoch's position-source word: bit 0 gives 1 (GNSS), bit 1 gives 4
    // (cell), bit 4 gives 2 (Wi-Fi), bit 3 gives 32.
    static int32_t reportSource(uint32_t epochSourceBits);
    // The structured summary line of a finished session: status, position (private), source, method,
    // protocol and time to fix.
    static void logSummary(const char* message, const Emergency::QJEmergencySessionReport& report);

private:
    int disabled(int event);
    int idle(int event);
    int ready(int event);
    int session(int event);

    void resetStateData();
    void initializeSupl();
    bool isValidSupl(const QJZephyrNilrTypes::SuplInit& suplInit);
    void deny();
    void accept();
    void sessionTimedOut();
    void handOver(const Emergency::QJEmergencySessionReport& report) const;
    void resetReport();
    int restingState() const { return fIsConformance || fInEmergency ? kReady : kIdle; }
    void execute(const QJZephyr::DeviceRequest& request) const;

    QJStateMachine<QJZephyrSupl> fMachine;
    const bool fIsConformance;
    bool fInEmergency = false;
    QJEmergencyController::LocationSettings fLocationSettings;
    bool fStarted = false;
    const QJZephyrNilrTypes::SuplInit* fSuplInit = nullptr;
    const int32_t* fSuplEndReason = nullptr;
    QJZephyrDeviceExecuteWrapper fExecuteWrapper;
    Emergency::QJEmergencySessionReport fSessionReport;
    // The report belongs to an accepted session that has not been handed over yet: a SUPL END or a
    // print outside one reports nothing.
    bool fReportOpen = false;
    QJZephyr::EmergencyMTXCallback fMTXCallback;
};
