#pragma once
// QJEmergencyController: the daemon's one authority on whether the device is in an emergency (a
// cellular or Wi-Fi emergency call on either SIM instance, an emergency mode of unknown kind, or an
// emergency enablement assertion held by an entitled client). It turns the telephony framework's
// emergency-mode reports, the call centre's call status and the client manager's first and last
// enablement transitions into one EmergencyState, keeps each SIM instance's emergency location settings
// (read from the carrier and operator bundles), and publishes the state, the settings, the
// network-initiated-location lockout and the local-clients switch to its observers
// (QJEmergencyClientProtocol, QJEmergencyController.silo) and to its actor. An emergency holds the
// "QJEmergency" keep-alive transaction, forces cellular data on, takes a best-accuracy assertion and
// shows the status bar's emergency indication.
//
// The service "QJEmergencyController" (QJEmergencyControllerAdapter) owns one controller for its life on
// the silo "QJEmergencyControllerAdapterSilo"; every operation runs there and takes no lock. The types
// above the operations are plain values, used on any thread by the controller's clients (the GNSS and
// Wi-Fi providers, the baseband GPS controllers, network-initiated location).
//
// Faults mended here (docs/Emergency.md): the Vesper answer without an assertion reads instance 0, and
// instance 1 only where it exists, without making a settings entry; the connection retries wait at
// most 60 s; telephony dictionaries are outside input (slots, lengths, identities private in logs).
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyActorConfig.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class QJIntersiloUniverse;
class QJEmergencyClientProtocol;
class QJEmergencyActor;
class QJStatusBarIconManagerProtocol;
class QJStreamingAwareLocationProviderProtocol;
class QJClientManagerPublicProtocol;
class QJTelephonyServiceProtocol;
class QJTimer;
class PVTransaction;
namespace QJDaemonStats_Type {
struct LocationPhoneNumberAvailability;
}
class YVServerConnection;
namespace QJTelephonyService_Type {
class Client;
class Notification;
struct NotificationData;
} // namespace QJTelephonyService_Type

class QJEmergencyController {
public:
    enum EmergencyState : int32_t {
        kNone = 0,
        kCellular = 1,
        kEcbm = 2,
        kLteEcbm = 3,
        kWifi = 4,
        kQJEmergencyEnablementAssertion = 5,
        kCellularS = 6,
        kEcbmS = 7,
        kLteEcbmS = 8,
        kWifiS = 9,
        kPresumedCellularEmergency = 10,
    };

    enum SettingsChangedReason : int32_t {
        kClientRegistration = 0,
        kYVConnectionEstablished = 1,
        kCarrierChanged = 2,
        kOperatorChanged = 3,
        kVoiceCarrierChanged = 4,
    };

    enum SimInstance : uint32_t {
        kEmgSim1 = 0,
        kEmgSim2 = 1,
        kEmgSimUnknown = 255,
    };

    // 1, 2, 3, 6, 7, 8 and 10 (the bit set 0x5CE); Wi-Fi emergencies, the enablement assertion, kNone and
    // anything above 10 are not a cellular emergency.
    static bool isCellularEmergency(int32_t state) {
        return state >= 0 && state <= 10 && ((0x5CEu >> state) & 1u);
    }
    // Every state but kNone and kQJEmergencyEnablementAssertion.
    static bool isActiveEmergency(int32_t state) {
        return state != kNone && state != kQJEmergencyEnablementAssertion;
    }

    // The names of the states ("UnknownState" otherwise) and of the reasons ("UnhandledReason", with a
    // fault line, otherwise).
    static const char* toString(EmergencyState state);
    static const char* toString(SettingsChangedReason reason);
    // The telephony framework's emergency-mode types 0 to 4 ("UnknownMode" otherwise).
    static const char* emergencyModeToString(int32_t type);
    // A subscription slot as a SIM instance: slot 1 is instance 0; slot 2 is instance 1 where the platform
    // has a paired cellular device, else unknown; every other slot is unknown.
    static SimInstance simInstanceForSlot(uint32_t slot);
    static SimInstance otherSimInstance(uint32_t instance);

    // One SIM instance's SUPL home-platform settings.
    struct SuplSettings {
        // The bits of suplFlags (the others are passed on unchanged).
        static constexpr uint32_t kAllowNonEmergencySupl = 1u << 0;
        static constexpr uint32_t kAllowSuplWithoutEmergencyNotification = 1u << 1;
        static constexpr uint32_t kAllowHslpMismatch = 1u << 2;
        static constexpr uint32_t kAllowHslpWildCard = 1u << 3;
        static constexpr uint32_t kAllowNonConformingEslpAddress = 1u << 4;

        std::string hslpAddress;    // the host name, without port
        std::string hslpCARootCert; // opaque text
        uint16_t port = 7275;
        uint32_t udpPortConfig = 0; // passed on unchanged
        uint32_t suplFlags = 0;

        bool allowNonEmergencySupl() const { return suplFlags & kAllowNonEmergencySupl; }
        bool allowSuplWithoutEmergencyNotification() const {
            return suplFlags & kAllowSuplWithoutEmergencyNotification;
        }
        bool allowHslpMismatch() const { return suplFlags & kAllowHslpMismatch; }
        bool allowHslpWildCard() const { return suplFlags & kAllowHslpWildCard; }
        bool allowNonConformingEslpAddress() const { return suplFlags & kAllowNonConformingEslpAddress; }
        void setFlag(uint32_t bit, bool on) { suplFlags = on ? (suplFlags | bit) : (suplFlags & ~bit); }
        // "HslpAddress,...,allowNonConformingEslpAddress,<bit 4>".
        std::string toString() const;
    };

    // How one SIM instance's carrier wants positioning to behave during an emergency call.
    struct LocationSettings {
        struct Emergency {
            struct Settings {
                enum ConstellationUsage : int32_t {
                    kDisabled = 0,
                    kDeviceBased = 1,
                    kNetworkAssisted = 2,
                };
                uint32_t enableMSAssisted = 0;
                ConstellationUsage glonass = kDeviceBased;
                ConstellationUsage galileo = kDeviceBased;
                ConstellationUsage qzss = kDeviceBased;
                ConstellationUsage sbas = kDeviceBased;
                ConstellationUsage beidou = kDisabled;

                // "disabled", "device-based", "network-assisted"; "undefined" (with a fault line) otherwise.
                static std::string toString(ConstellationUsage usage);
                // The exact text of 0, 1 or 2; anything else is disabled, with a fault line.
                static ConstellationUsage constellationUsagefromString(const std::string& text);
                // "enableMSAssisted,..,glonass,..,beidou,..,galileo,..,qzss,.." (no SBAS).
                std::string toString() const;
            };
            Settings controlPlane;
            Settings userPlane;
            QJEmergencyActorConfig::AugmentedAction action;

            // "#AML,<AML>,#S911,<S911>".
            static std::string toString(const QJEmergencyActorConfig::AugmentedAction& action);
            // "ControlPlane,<settings>,UserPlane,<settings>,Action,<action>".
            std::string toString() const;
        };

        SimInstance simInstance = kEmgSimUnknown;
        bool enableCpiDuringEmergencyMode = true; // the Vesper permission
        bool enableEarlyReturnDuringEmergencyMode = false;
        bool allowOTDOADuringEmergencyMode = false;
        bool suplSupported = false;
        bool delayEmergencyUntilCallConnect = false;
        Emergency emergency;
        SuplSettings supl;

        // "ins,<instance>,Location,enableCpiDuringEmergencyMode,..,EmergencyLocation,..,SUPL,.."; neither
        // suplSupported nor delayEmergencyUntilCallConnect is printed.
        std::string toString() const;
    };

    // The five dictionaries one SIM instance's settings are assembled from (a missing one is empty).
    struct QJLocationSettingsNvPairs {
        QJNameValuePair carrierLocation;
        QJNameValuePair carrierSupl;
        QJNameValuePair carrierLocationSecondaryOverlay;
        QJNameValuePair operatorLocation;
        QJNameValuePair operatorSupl;
    };

    // The older input of the diagnostic settings computation: five platform values, any of them null.
    struct BundleLists {
        PVTypeRef carrierLocation;
        PVTypeRef carrierSupl;
        PVTypeRef operatorLocation;
        PVTypeRef operatorSupl;
        PVTypeRef voiceCarrierLocation;
    };

    // What an observer's settings publication carries: a copy of the settings, callable on any silo.
    using SettingsBlock = std::function<LocationSettings()>;
    // What the controller gives its actor.
    using SendNilrLockoutCallback = std::function<void(bool)>;
    using SendAllowLocalClientsCallback = std::function<void(bool)>;
    using GetVesperEnabledCallback = std::function<bool()>;

    // The wait before the first, second, ... reconnection to the telephony server: 2 s times the
    // failures, at most kMaxConnectionRetryDelay.
    static constexpr double kConnectionRetryStep = 2;
    static constexpr double kMaxConnectionRetryDelay = 60;
    static constexpr double kQjeeaReleaseDelay = 30;
    static constexpr double kCallConnectTimeout = 20;
    static constexpr double kLteEcbmRecheckInterval = 5;
    static constexpr double kPhoneNumberStatsFirstDelay = 86400;
    static constexpr double kPhoneNumberStatsChangeDelay = 600;
    static constexpr const char* kServerIdentifier = "com.veltrix.vantaged.emergency";

    explicit QJEmergencyController(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJEmergencyController();
    QJEmergencyController(const QJEmergencyController&) = delete;
    QJEmergencyController& operator=(const QJEmergencyController&) = delete;

    // Unregisters the server notifications; then the block runs after every server callback queued.
    void shutdown(std::function<void()> completion);

    // Observers (QJEmergencyController.silo's startMonitoringEmergencyState and its twin).
    void registerObserver(const std::shared_ptr<QJEmergencyClientProtocol>& observer);
    void unregisterObserver(const std::shared_ptr<QJEmergencyClientProtocol>& observer);

    // The client manager's first (true) and last (false) emergency enablement transition.
    void onQJEmergencyEnablementAssertion(bool asserted);
    void updateEmergencyState(EmergencyState state);
    void newState(EmergencyState state);
    void handleEmergencyEnablementAssertion(bool asserted);
    void cancelQjeeaReleaseTimer();
    void setQJEEA(bool hold);
    void enterEmergency();
    void exitEmergency();
    void createTransaction();
    void releaseTransaction();
    void enableCellularData(bool enable);
    void setAccuracyEnablementAssertion(bool take);
    void initCallConnectTimeout();
    void clearCallConnectTimeout();
    void onCallConnectTimeout();
    // The call centre's answer: whether an emergency call is connected.
    void updateCallConnected(bool emergencyCall, bool connected);
    bool getVesperEnabled();
    void sendObserversNilrLockoutStatus(bool lock);
    void sendObserversAllowLocalClientsInEmergency(bool allow);
    void onClientNotification(int32_t notification, int32_t status);
    static SettingsBlock makeSettingsBlock(const LocationSettings& settings);

    // The telephony side (QJEmergencyControllerTelephony.cpp).
    void connectToYV();
    // A server notification's handler block (run on the silo while the controller lives).
    bool registerForNotification(const char* name, std::function<void(const PVDictionaryRef& info)> handler);
    void unregisterForNotification(const char* name);
    void updateEmergencyStateLegacy();
    void updateEmergencySettingsLegacy();
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data);
    void onEmergencyModeChanged(uint32_t slot, bool enabled, int32_t type);
    void updateEmergencySettings(const QJNameValuePair& dictionary);
    void queryForCompanionNumber();
    void updateWatchCellularPlanStatus(const QJNameValuePair& dictionary);
    void createPhoneNumberStatsTimer();
    void resetPhoneNumberStatsTimer(double seconds);
    void onPhoneNumberStatsTimer();
    // The phone-number statistics (QJEmergencyPhoneNumberStats.cpp).
    void submitPhoneNumberStats();
    bool isEEDEnabledCarrier();
    // Updates the daemon cache's entry of the record's instance and the record's durations; true: submit.
    bool checkCachedPhoneNumberStats(QJDaemonStats_Type::LocationPhoneNumberAvailability& record);
    void createCachedPhoneNumberStatsForInstance(QJDaemonStats_Type::LocationPhoneNumberAvailability& record,
                                                 QJNameValuePair& entry);
    static PVStringRef mapToPhoneNumberStatsKey(SimInstance instance);
    // What the phone-number statistics read of the telephony inputs (tests set them directly).
    void setPhoneNumberStatsInputsForTesting(bool activePlan, bool phoneNumber, bool companionNumber,
                                             const std::string& imsi) {
        fActiveCellularPlan = activePlan;
        fHasPhoneNumber = phoneNumber;
        fHasCompanionNumber = companionNumber;
        fImsi[kEmgSim1] = imsi;
    }
    // The wait before the next connection attempt after failures failed attempts in a row.
    static double connectionRetryDelay(int64_t failures);

    // The readers of the carrier configuration (QJEmergencyControllerSettings.cpp).
    LocationSettings getLocationSettingsFromNvPairs(const QJLocationSettingsNvPairs& pairs) const;
    LocationSettings getLocationSettingsFromBundlesLegacy(const BundleLists& lists) const;
    void readLocationKeys(const QJNameValuePair& carrierLocation, const QJNameValuePair& operatorLocation,
                          const QJNameValuePair& cpiSource, LocationSettings& out) const;
    void readEmergencyLocationKeys(const QJNameValuePair& carrierLocation,
                                   const QJNameValuePair& operatorLocation,
                                   LocationSettings::Emergency& out) const;
    void readPlaneKeys(const std::string& planeName, const QJNameValuePair& planeDictionary,
                       LocationSettings::Emergency::Settings& out) const;
    bool readSuplKeys(const QJNameValuePair& carrierSupl, const QJNameValuePair& operatorSupl,
                      SuplSettings& out) const;
    void sendObserversEmergencySettings(SettingsChangedReason reason, const LocationSettings& settings);

    // What the tests and the adapter read.
    EmergencyState emergencyState() const { return fEmergencyState; }
    EmergencyState requestedState() const { return fRequestedState; }
    bool isQjeeaAsserted() const { return fIsQjeeaAsserted; }
    bool isQjeeaHeld() const { return fQjeeaHeld; }
    bool callConnected() const { return fCallConnected; }
    bool delayEmergencyUntilCallConnect() const { return fDelayEmergencyUntilCallConnect; }
    bool hasServerConnection() const { return fServerConnection != nullptr; }
    int64_t connectionFailures() const { return fConnectionFailures; }
    bool holdsTransaction() const { return fTransaction != nullptr; }
    bool cellularDataForced() const { return fCellularDataForced; }
    bool hasPhoneNumber() const { return fHasPhoneNumber; }
    bool hasCompanionNumber() const { return fHasCompanionNumber; }
    bool activeCellularPlan() const { return fActiveCellularPlan; }
    size_t observerCount() const { return fObservers.size(); }
    const LocationSettings* locationSettings(uint32_t instance) const;
    // Stores a record as a bundle change would (its simInstance says where), without publishing it.
    void setLocationSettingsForTesting(const LocationSettings& settings) {
        fLocationSettings[settings.simInstance] = settings;
    }
    QJEmergencyActor& actor() { return *fActor; }

    // The longest IMSI, IMEI or phone number taken from a telephony dictionary; a longer one is refused.
    static constexpr size_t kMaxIdentityLength = 64;

private:
    void publishState(EmergencyState state);
    // The six telephony notifications unregistered, when there is a connection; the second also without
    // one (shutdown's: each then logs that there is no connection).
    void releaseTelephonyHandlers();
    void unregisterTelephonyNotifications();
    void scheduleLegacyRecheck();

    bool fQjeeaHeld = false;
    bool fNilrLockedOut = false;
    bool fAllowLocalClients = false;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::set<std::shared_ptr<QJEmergencyClientProtocol>> fObservers;
    std::shared_ptr<QJStatusBarIconManagerProtocol> fStatusBarIconManager;
    int32_t fS1ModeFromYV = 0;
    int32_t fS2ModeFromYV = 0;
    bool fIsQjeeaAsserted = false;
    EmergencyState fEmergencyState = kNone;
    EmergencyState fRequestedState = kNone;
    bool fCallConnected = false;
    bool fDelayEmergencyUntilCallConnect = false;
    bool fDelayQjeeaRelease = false;
    std::shared_ptr<QJTimer> fQjeeaReleaseTimer;
    bool fSupportsSecondInstance = false;
    std::shared_ptr<QJTimer> fCallConnectTimer;
    bool fCallConnectTimeoutArmed = false;
    std::unordered_map<uint32_t, LocationSettings> fLocationSettings;
    std::unordered_map<uint32_t, QJLocationSettingsNvPairs> fBundleLists;
    std::unordered_map<uint32_t, std::string> fImsi;
    std::shared_ptr<YVServerConnection> fServerConnection;
    std::unique_ptr<QJTelephonyService_Type::Client> fTelephonyClient;
    bool fDaemonReady = false;
    bool fCellularDataForced = false;
    std::shared_ptr<QJTimer> fPhoneNumberStatsTimer;
    bool fActiveCellularPlan = false;
    bool fHasPhoneNumber = false;
    bool fHasCompanionNumber = false;
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::unique_ptr<PVTransaction> fTransaction;
    std::shared_ptr<QJStreamingAwareLocationProviderProtocol> fStreamingAwareProvider;
    std::unique_ptr<QJEmergencyActor> fActor;

    // Consecutive failed connection attempts (zero after a success).
    int64_t fConnectionFailures = 0;
    // One 5 s recheck of the legacy state at a time, however often it is computed meanwhile.
    bool fLegacyRecheckPending = false;
    std::vector<std::string> fServerNotifications; // the names registered on fServerConnection
    std::shared_ptr<QJClientManagerPublicProtocol> fClientManager;
    // False once the controller is gone: retries, rechecks and server callbacks scheduled before do
    // nothing.
    std::shared_ptr<bool> fAlive;
};
