#pragma once
// QJZephyrControlPlane: follows the control-plane positioning sessions (RRC or LPP) that the baseband runs
// on its own in a cellular emergency or in conformance-test mode, from what the baseband-integrated GNSS
// controller passes on: the communication events, the position reports' session statuses and the
// emergency state. It times each session (120 s without an outcome; 3 s between in-progress statuses)
// and hands its emergency report (session type control plane) to the controller's metrics callback on
// every arrival in Idle or Ready that has an outcome recorded. It sends nothing to the baseband.
//
// States: Idle (no emergency, not conformance), Ready, Session, LingeringSession (the emergency ended
// before the outcome was known). Runs on the controller's serial queue, timers included; no locks
// (docs/QMI.md, "The SUPL and control-plane machines").
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrDeviceExecutor.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>

namespace GNSS {
struct PerEpochData;
}
namespace QJZephyrNilrTypes {
struct CommEvent;
}

class QJZephyrControlPlane {
public:
    enum State : int { kIdle = 0, kReady = 1, kSession = 2, kLingeringSession = 3 };
    enum Event : int {
        kEnter = 0,
        kExit = 1,
        kEmergencyEnter = 2,
        kEmergencyExit = 3,
        kNIAssistanceReceived = 4,
        kNILRReceived = 5,
        kNITimeout = 6,
        kNIFailure = 7,
        kNISuccess = 8,
        kNIAbort = 9,
        kNIInProgress = 10,
        kNINoProgressTimeout = 11,
        kNINoEventTimeOut = 12,
    };
    static constexpr double kNoProgressTimeoutSeconds = 3.0;
    static constexpr double kNoEventTimeoutSeconds = 120.0;

    // The same arguments as the SUPL machine's; the execute wrapper is not used (nothing is sent).
    QJZephyrControlPlane(PVDispatchQueueRef queue, bool isConformance,
                         QJZephyr::DeviceExecuteWrapper executeWrapper,
                         QJZephyr::EmergencyMTXCallback mtxCallback);
    ~QJZephyrControlPlane() = default;
    QJZephyrControlPlane(const QJZephyrControlPlane&) = delete;
    QJZephyrControlPlane& operator=(const QJZephyrControlPlane&) = delete;

    // state: a QJEmergencyController::EmergencyState.
    void process_EmergencyStateChange(int32_t state);
    void handleCommEvent(const QJZephyrNilrTypes::CommEvent& commEvent);
    // status: the position report's session status (0 success, 1 and 8 in progress, 2 general failure,
    // 3 timeout, 4 to 7 and 9 other endings); method: 0 standalone, 1 MS-based, 2 MS-assisted.
    void handleSessionStatus(const GNSS::PerEpochData& fix, uint32_t status, uint32_t method);
    // Logs the summary and the report and hands a copy to the callback; the report is kept.
    void printSessionStatus();

    int state() const { return fMachine.state(); }
    const Emergency::QJEmergencySessionReport& sessionReport() const { return fSessionReport; }

    static const char* stateToString(int state);
    static const char* eventToString(int event);

private:
    int idle(int event);
    int ready(int event);
    int session(int event);
    int lingeringSession(int event);

    void closeOut(const char* stateName);
    void stop();
    void successStamp();
    void unexpected(const char* line, int event) const;
    int restingState() const { return fIsConformance ? kReady : kIdle; }
    // Where a lingering session ends: Idle, or Ready in conformance-test mode, which rests there.
    int lingerEnd() const { return restingState(); }

    QJStateMachine<QJZephyrControlPlane> fMachine;
    const bool fIsConformance;
    bool fInEmergency = false;
    Emergency::QJEmergencySessionReport fSessionReport;
    QJZephyr::EmergencyMTXCallback fMTXCallback;
};
