#pragma once
// QJNilrSupl: the SUPL (user-plane) session of network-initiated location for one SIM instance. A SUPL
// INIT reaches it as raw bytes, pushed over UDP on the emergency packet data network (QJUdpListener) or
// inside an SMS (the telephony notification "kSuplInitPayloadNotification"). The machine has the GNSS
// daemon decode the bytes, validates the decoded message against the carrier's SUPL settings, and when it
// is acceptable hands the raw SUPL INIT with the connection and session context to the GNSS daemon, which
// runs the SUPL exchange with the SLP itself. During the session the machine answers the daemon's
// location-identity requests (a fresh single-shot LTE report of the baseband, else the telephony cells)
// and follows the daemon's session-status reports. Start, end and every rejection reach the owner
// through the status callback.
//
// Two states (Idle, Session) on QJStateMachine; the session (128 s) and ECID (1.5 s) timers fire on the
// queue.
//
// Threads: everything runs on the owner's serial queue, except dispatch_decodedSuplInit,
// dispatch_requestLocationId and the UDP payload handler, which only post their work there (work posted
// for a machine that is gone is dropped), and setServingIsOnLte, which writes under a lock.
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrTypes.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QJUdpListener;
namespace QJTelephonyService_Type {
class Notification;
struct NotificationData;
} // namespace QJTelephonyService_Type

class QJNilrSupl {
public:
    enum State : int { Idle = 0, Session = 1 };
    enum Event : int {
        Enter = 0,
        Exit = 1,
        EmergencyModeStart = 2,
        EmergencyModeEnd = 3,
        SuplInit = 4,
        Abort = 5,
        NewCarrier = 6,
        NewOperator = 7,
        ConnSuccess = 8,
        ConnClose = 9,
        ConnSSLFail = 10,
        ConnGenericFail = 11,
        ConnReadFail = 12,
        ConnGetFdFail = 13,
        ConnWriteFail = 14,
        SessionResponseTimeout = 15,
        EcidRequestStart = 16,
        EcidResponse = 17,
        EcidRequestTimeout = 18,
    };
    static const char* stateToString(int state); // "Idle", "Session"; "StateUnknown" otherwise
    static const char* eventToString(int event); // any unknown value prints as "Enter"

    // What the machine asks of the GNSS daemon device and of the baseband positioning interface. The
    // owner's form runs each through the two execute wrappers; tests give their own. No answer is awaited.
    class Links {
    public:
        virtual ~Links() = default;
        virtual void decodeSuplInit(QJEmergencyController::SimInstance instance,
                                    gnss::Emergency::Supl::SuplInitIndex index,
                                    const std::vector<uint8_t>& payload) = 0;
        virtual void setSuplInit(const std::vector<uint8_t>& payload,
                                 const gnss::Emergency::Supl::ConnectionContext& connection,
                                 const gnss::Emergency::Supl::Context& context, const std::string& uuid) = 0;
        virtual void setSuplLocationId(const gnss::Emergency::Supl::LocationId& id) = 0;
        virtual void abortSuplSession() = 0;
        virtual void deleteGnssData(uint64_t flags) = 0;
        // One single-shot LTE radio-signal report; the interface calls back on the machine's queue.
        virtual void setSingleShotRadioSignalReportingCb(uint32_t instance,
                                                         QJTesselController::RadioSignalCb callback) = 0;
    };
    static std::unique_ptr<Links> makeLinks(QJGnssDaemonDevice::ExecuteWrapper device,
                                            QJTesselController::ExecuteWrapper tessel);

    static constexpr double kSessionTimeout = 128.0;   // s, from entering Session
    static constexpr double kEcidRequestTimeout = 1.5; // s, per ECID request on LTE
    static constexpr int kSuplInitUdpPort = 7275;
    // Undecoded SUPL INITs kept for their decoding; a further one drops the oldest (with a log line).
    static constexpr size_t kMaxPendingSuplInits = 16;

    // The UUID text of a subscription slot's context (1 first slot, 2 second), sent with each session and
    // naming the emergency network path the UDP listener follows.
    static std::string subscriptionUuidForSlot(uint32_t slot);

    QJNilrSupl(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue, bool conformanceMode,
               QJGnssDaemonDevice::ExecuteWrapper device, QJTesselController::ExecuteWrapper tessel,
               QJNilrTypes::StatusCb statusCb);
    QJNilrSupl(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue, bool conformanceMode,
               std::unique_ptr<Links> links, QJNilrTypes::StatusCb statusCb);
    ~QJNilrSupl();
    QJNilrSupl(const QJNilrSupl&) = delete;
    QJNilrSupl& operator=(const QJNilrSupl&) = delete;

    // The owner's switches and changes, on the queue.
    void setSuplEnable(bool enable); // false aborts a session
    void setLockOutNILR(bool lock);  // true aborts a session and stops the intake (docs)
    void process_EmergencyMode(bool inEmergency);
    void setInCellularEmergency(bool inEmergency) { process_EmergencyMode(inEmergency); }
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       QJEmergencyController::SettingsChangedReason reason);
    void process_SessionAbort(); // a control-plane session starts
    void requestAbort() { process_SessionAbort(); }
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data);
    void updateCellData(std::vector<QJCell>&& cells);
    // Any thread.
    void setServingIsOnLte(bool isOnLte);

    // A raw SUPL INIT (UDP or SMS), on the queue: stored under the next index and sent for decoding.
    void process_RawSuplInit(const std::vector<uint8_t>& payload);
    // The UDP listener's payload handler, any thread: posts the bytes to the queue.
    void handleUdpPayload(std::vector<uint8_t>&& payload);

    // What the GNSS daemon produces. The dispatch_ entry points may be called from any thread;
    // updateSessionStatus runs on the queue.
    void dispatch_decodedSuplInit(gnss::Emergency::Supl::SuplInitIndex index,
                                  const gnss::Emergency::Supl::Init& init);
    void dispatch_requestLocationId();
    void updateSessionStatus(const gnss::Emergency::Supl::SessionStatus& report);
    // The IMSI (else the IMEI) for the GNSS daemon's configuration; unchanged when both are empty.
    void getImsi(gnss::Emergency::Config& config) const;

    // Whether the decoded SUPL INIT may open a session (QJSuplInitValidation with this machine's
    // switches); a refusal is reported through the status callback.
    bool isSUPLInitValid(const gnss::Emergency::Supl::Init& init, std::string& acceptedAddress);

    // For the owner's log and the tests.
    int state() const { return fMachine.state(); }
    QJNilrTypes::SessionStatus getSessionStatus() const { return fSessionStatus; }
    gnss::Emergency::Supl::SuplInitIndex nextSuplInitIndex() const { return fNextSuplInitIndex; }
    size_t pendingSuplInitCount() const { return fRawSuplInits.size(); }
    bool udpListenerIsRunning() const { return fUdpListenerIsRunning; }
    QJUdpListener& udpListener() { return *fUdpListener; }
    const std::string& subscriptionUuid() const { return fSubscriptionUuid; }

    // The state handlers (run by the machine only).
    int handler_Idle(int event);
    int handler_Session(int event);

private:
    int simFlag() const { return fSimInstance != 0 ? 1 : 0; }
    int raise(Event event) { return fMachine.handleEvent(event); }
    // Stores the result for the end report and names Idle.
    int toIdle(QJNilrTypes::Result result);
    int abortTo(QJNilrTypes::Result result);
    bool isServingCellOnLte() const;
    void onUdpPayload(std::vector<uint8_t>&& payload);
    static void postUdpPayload(QJNilrSupl* supl, std::weak_ptr<int> alive, const PVDispatchQueueRef& queue,
                               int ins, std::vector<uint8_t>&& payload);
    void readCarrierSettings();
    void startUdpListener();
    void retryUdpListener(); // during the emergency, while the listener is off
    void resetStateData();
    void enterSession();
    void exitSession();
    void reportRejectedSession(QJNilrTypes::SessionStatus status);
    void handleLocationIdRequest();
    void issueEcidRequest();
    void reportCellMeasurements();
    void sendCellMeasurements(const std::vector<gnss::Emergency::Supl::LteCellInfo>& lteCells,
                              const std::vector<QJCell>& cells);
    void post(std::function<void()> fn);

    PVDispatchQueueRef fQueue;
    std::unique_ptr<Links> fLinks;
    QJNilrTypes::StatusCb fStatusCb;
    QJStateMachine<QJNilrSupl> fMachine;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    bool fSuplEnable = false;
    bool fLockOutNILR = false;
    std::vector<uint8_t> fCertificate;
    std::unique_ptr<QJUdpListener> fUdpListener;
    bool fUdpListenerIsRunning = false;
    bool fSupportsEmergencySupl = false;
    bool fAllowNonEmergencySupl = false;
    bool fAllowSuplWithoutEmergencyNotification = false;
    bool fAllowHslpMismatch = false;
    bool fAllowHslpWildcard = false;
    bool fInCellularEmergency = false;
    std::string fHslpAddress;
    uint16_t fHslpPort = uint16_t(kSuplInitUdpPort);
    double fSessionTimeout = 0;
    bool fEnableMsa = false;
    bool fVesperEnabled = true;
    bool fEarlyReturnEnabled = false;
    mutable std::mutex fStateMutex;
    bool fIsServingCellOnLte = false; // under fStateMutex
    std::string fImsi;
    std::string fSubscriptionUuid;
    std::string fImei;
    bool fConformanceMode;
    std::optional<QJEmergencyController::SuplSettings> fSuplSettings;
    QJEmergencyController::LocationSettings fEmergencySettings;
    QJNilrTypes::SessionStatus fSessionStatus;
    std::vector<gnss::Emergency::Supl::LteCellInfo> fLteCellList;
    std::vector<QJCell> fCellData;
    std::vector<uint8_t> fRawSuplInit;
    std::unique_ptr<gnss::Emergency::Supl::Init> fDecodedSuplInit;
    std::map<gnss::Emergency::Supl::SuplInitIndex, std::vector<uint8_t>> fRawSuplInits;
    std::deque<gnss::Emergency::Supl::SuplInitIndex> fRawSuplInitOrder; // oldest first
    gnss::Emergency::Supl::SuplInitIndex fNextSuplInitIndex = 0;
    QJEmergencyController::SimInstance fSimInstance;
    std::string fValidatedSlpAddress;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
