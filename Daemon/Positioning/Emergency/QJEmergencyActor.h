#pragma once
// QJEmergencyActor: what delivers the device's position to the emergency services during an emergency
// call (Supplemented 911 over HTTPS every 10 s, or one Advanced Mobile Location SMS, as the active SIM's
// carrier configures). The emergency controller makes exactly one, owns it and calls every operation on
// its own silo.
//
// A four-state machine (Disabled, Idle, Ready, Session): Disabled while the configuration gives no mode;
// Idle without an emergency; Ready in an emergency that is not an active call (fixes are cached); Session
// during an active call (or any emergency with "ActorSessionForNonActiveEmergencies"), when it holds an
// emergency enablement assertion at the client manager, hands the best usable fix to the sender at the
// mode's times and fills the session report, which goes to the emergency metrics at the end. The user's
// S911 switch is the "Emergency SOS" bundle's authorization. The state machine's timers and the S911
// answers run on the controller's silo; an answer after the actor is gone is only logged.
#include "Daemon/Positioning/Emergency/QJEmergencyActorConfig.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

class QJCell;
class QJIntersiloUniverse;
class QJEmergencyMTX;
class QJClientManagerProtocol;
class QJServiceLocationProvider;
class PVURLSession;
template <class T> class QJStateMachine;
namespace QJLocationProvider_Type {
class Client;
struct NotificationData;
} // namespace QJLocationProvider_Type

class QJEmergencyActor {
public:
    // One SIM instance's network and SIM facts, as the senders report them. The blanked identities keep
    // the country and network code of the IMSI (5 characters while the subscriber MNC is below 100, else
    // 6) and the type allocation code of the IMEI (8), every further character '0'; the setters keep them
    // in step with their sources.
    struct NetworkAndSimInfo {
        int32_t rat = 10;
        int32_t mcc = -1;
        int32_t mnc = -1;
        int32_t sid = -1;
        int32_t nid = -1;
        int32_t cellId = -1;
        int32_t subscriberMcc = -1;
        int32_t subscriberMnc = -1;
        std::string imsi;
        std::string blankedImsi;
        std::string imei;
        std::string blankedImei;
        std::string phoneNumber;

        void setImsi(const std::string& value);
        void setImei(const std::string& value);
        void setSubscriberMccAndMnc(int32_t mccValue, int32_t mncValue);
        static std::string blankImsi(const std::string& imsi, int32_t subscriberMnc);
        static std::string blankImei(const std::string& imei);
    };

    enum State : int32_t { kDisabled = 0, kIdle = 1, kReady = 2, kSession = 3 };
    enum Event : int32_t {
        kEnter = 0,
        kExit = 1,
        kActorConfigChange = 2,
        kEmergencyStateChange = 3,
        kLocationServicesStatusChanged = 4,
        kSendFixTimeout = 5,
        kSessionAssertReleased = 6,
    };
    static const char* stateToString(int state);
    static const char* eventToString(int event);

    // The daemon settings the actor reads at construction.
    static constexpr const char* kSessionForNonActiveEmergenciesSetting = "ActorSessionForNonActiveEmergencies";
    // Tests only: plain http to a loopback address for the S911 posts.
    static constexpr const char* kAllowLoopbackHTTPSetting = "ActorS911AllowLoopbackHTTP";
    // A PEM file below the root of the authorities the S911 posts trust instead of the system's (a test or
    // development server); verification stays on.
    static constexpr const char* kTrustedCertificatesSetting = "ActorS911TrustedCertificates";
    static constexpr double kS911InitialFixTimeout = 1;
    static constexpr double kS911PeriodicFixTimeout = 10;
    static constexpr double kS911SessionAssertTimeout = 60;
    static constexpr double kAmlInitialFixTimeout = 15;
    static constexpr double kMaxFixAge = 20;
    static constexpr double kMaxHorizontalAccuracy = 150;

    QJEmergencyActor(std::shared_ptr<QJIntersiloUniverse> universe,
                     QJEmergencyController::SendNilrLockoutCallback sendNilrLockout,
                     QJEmergencyController::SendAllowLocalClientsCallback sendAllowLocalClients,
                     QJEmergencyController::GetVesperEnabledCallback getVesperEnabled);
    ~QJEmergencyActor();

    // The controller's inputs.
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state);
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       QJEmergencyController::SettingsChangedReason reason);
    void handleLocationServicesStatusChange(bool enabled);
    void handleInHomeCountryStatus(uint32_t instance, bool inHomeCountry);
    void handleInHomeCountryStatusLegacy(bool inHomeCountry);
    void handleSimStatusChange(uint32_t instance, const std::string& imsi, const std::string& imei);
    void handleCellInfo(uint32_t instance, const std::optional<QJCell>& cell);
    void handleSubscriberMccAndMncNotification(uint32_t instance, int32_t mcc, int32_t mnc);
    void handlePhoneNumberChange(uint32_t instance, const std::string& number);
    void handleCompanionNumberChange(const std::string& number);
    void handleUplinkFreqBwChange(float frequency, float bandwidth);
    void handleSmsSendNotification(uint32_t instance, bool success, uint32_t messageID, int32_t sendError,
                                   int32_t modemError);
    void handleLegacySmsSendNotification(bool success, uint32_t messageID, int32_t sendError,
                                         int32_t modemError);
    void forwardTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                      const QJTelephonyService_Type::NotificationData& data);

    // The two provider callbacks (public for the tests, which deliver fixes and the SOS trigger).
    void onLocationNotification(int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    void onSosProviderNotification(int32_t notification);

    // What the tests read.
    QJEmergencyActorConfig& config() { return fConfig; }
    State state() const;
    bool sessionAssertion() const { return fSessionAssertion; }
    bool registeredForLocations() const { return fRegisteredForLocations; }
    const GNSS::DaemonLocation& cachedFix() const { return fCachedFix; }
    const Emergency::QJEmergencySessionReport& sessionData() const { return fSessionData; }
    uint32_t lastSmsMessageId() const { return fLastSmsMessageId; }
    const NetworkAndSimInfo& networkAndSimInfo(uint32_t instance) { return fNetworkAndSimInfo[instance]; }
    bool isLocationUsable(const char* name, const GNSS::DaemonLocation& fix) const;

private:
    int handler_Disabled(int event);
    int handler_Idle(int event);
    int handler_Ready(int event);
    int handler_Session(int event);
    // The events Disabled, Idle and Ready treat alike (location services off, a timer out of place).
    void handleOutsideSession(int event, State state);
    State ruleA() const;
    State ruleB() const;
    State ruleC() const;
    bool isActiveEmergency() const;
    void sessionEntry();
    void sessionExit();
    void sendFixTimeout();
    void clearCachedFix();
    void registerAsLocationClient();
    void registerForLocations();
    void unregisterForLocations();
    void checkS911UIToggle();
    void modifyNilrHandlingFlags();
    void assertSession(bool enable);
    void setSessionInfoForSessionData();
    void sendLocation(const GNSS::DaemonLocation& fix);
    void updatePositionFromFix(const GNSS::DaemonLocation& fix);
    void updateErrorCodeForSessionData(Emergency::SessionErrorCode code);
    double getInitialFixTimeout() const;
    double getPeriodicFixTimeout() const;
    void postEvent(Event event);
    void raise(Event event);
    // Logs an unknown instance (what) and makes its entries, as every per-instance input does.
    void checkInstance(uint32_t instance, const char* what, const char* noun = "inst instance");
    void logModeTransition(const char* why, uint32_t oldInstance, int32_t oldMode) const;

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJClientManagerProtocol> fClientManager;
    std::shared_ptr<PVURLSession> fUrlSession;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fSosProviderClient;
    std::shared_ptr<QJServiceLocationProvider> fSosProvider;
    bool fRegisteredForLocations = false;
    bool fLocationServicesEnabled = false;
    bool fSessionDataActive = false;
    bool fSessionAssertion = false;
    QJEmergencyController::EmergencyState fEmergencyState = QJEmergencyController::kNone;
    QJEmergencyActorConfig fConfig;
    uint32_t fLastSmsMessageId = 0;
    // Counts the sessions begun: an HTTPS answer counts only in the session whose post it answers.
    uint64_t fSessionNumber = 0;
    GNSS::DaemonLocation fCachedFix;
    std::unordered_map<uint32_t, bool> fInHomeCountry;
    std::unordered_map<uint32_t, NetworkAndSimInfo> fNetworkAndSimInfo;
    std::string fCompanionNumber;
    std::unique_ptr<QJEmergencyMTX> fMetrics;
    Emergency::QJEmergencySessionReport fSessionData;
    QJEmergencyController::SendNilrLockoutCallback fSendNilrLockout;
    QJEmergencyController::SendAllowLocalClientsCallback fSendAllowLocalClients;
    QJEmergencyController::GetVesperEnabledCallback fGetVesperEnabled;
    float fUplinkFreq = -1;
    float fUplinkBw = -1;
    double fCallStartTime = 0;
    std::unique_ptr<QJStateMachine<QJEmergencyActor>> fStateMachine;
    // False once the actor is gone: posted events and S911 answers queued before do nothing.
    std::shared_ptr<bool> fAlive;
};
