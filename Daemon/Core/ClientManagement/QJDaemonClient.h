#pragma once
// QJDaemonClient: the daemon's session for one location client's connection. The client manager makes
// one for each connection whose first message is not of another client kind, hands it the first
// message and deletes it when the connection goes away. The session owns the connection, knows who
// the client is, follows its application between foreground and background (visible while in front
// and for a 10-second grace period after) with the matching in-use halo assertion, and dispatches every
// message by name through the process-wide handler table.
//
// Everything runs on the client manager's silo. The session lock fMutex is the client manager's own
// recursive mutex seen through a DestructionAwareMutex; construction, init, setClientName's callers,
// shutdown and the visibility steps run under it; handleMessage itself does not lock.
//
// A session whose client-manager client cannot be made is refused: its connection is torn down at once
// (isRefused()), and the client manager deletes it without handing it any message.
#include "Daemon/Core/ClientManagement/QJClientManagerForSessions.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/IPC/QJConnection.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

class PVTransaction;
class QJDaemonClientAdapter;
struct QJMicroLocationMeasurementInternal;
struct QJMotionTypeGyroBiasAndVariance;
struct QJPeerRangingError;
struct QJPeerRangingResult;
class QJRangingPeerInternal;
struct QJDaemonClientMotionState;
class QJSensorRecorderNotifierProtocol;
class QJIntersiloUniverse;
class QJSilo;
class QJTimer;

// The largest number of measurements of one Wi-Fi round-trip-time burst.
constexpr int32_t kQJMaxNumberOfMeasurementsInBurst = 8;

// The held-back outbound list keeps at most this many messages; past it the oldest goes.
constexpr size_t kQJMaxPendingMessages = 128;
// Registration messages a session accepts; later ones are refused.
constexpr int kQJMaxRegistrations = 8;
// Seconds the location system snapshot waits for its answers before it answers with what it has.
constexpr double kQJLocationSystemStateTimeout = 3.0;

// A connection callback's entry, shared by the session and its subscriptions: names the callback to the
// profiling hook, checks that it runs on silo and, with debug logging on, opens its activity with its log
// line (self: the object the line names).
void QJEnterConnectionCallback(const char* name, const QJSilo& silo, const void* self,
                               std::optional<PVTraceActivity>& activity);

class QJDaemonClient : public QJTransientSubscriptionBase::Delegate {
public:
    using MessageRef = std::shared_ptr<QJConnectionMessage>;
    using MessageHandler = std::function<void(QJDaemonClient*, MessageRef)>;
    using HandlerMap = std::unordered_map<std::string, MessageHandler>;
    using HandlerMethod = void (QJDaemonClient::*)(const MessageRef&);
    // One outgoing message and whether it carries location information to the client.
    struct OutgoingMessage {
        MessageRef message;
        bool isLocationInformation = false;
    };

    // A subscription class as the routes know it: made on demand, one per session.
    struct SubscriptionClass {
        std::type_index type = typeid(void);
        std::function<std::unique_ptr<QJTransientSubscriptionBase>(QJDaemonClient&)> make;
        QJTransientSubscriptionBase::HandlerMap handlers;
        bool allowBeforeRegistration = false;
    };
    // Enters a subscription class T (with T::kClassName, T::handlerMap() and the four-value constructor)
    // under the routes of its name. Its subsystem calls it at start, before the first session.
    template <class T> static void addSubscription(bool allowBeforeRegistration) {
        SubscriptionClass c;
        c.type = typeid(T);
        c.make = [](QJDaemonClient& s) -> std::unique_ptr<QJTransientSubscriptionBase> {
            return std::make_unique<T>(&s, s.fUniverse, s.fAuthorizationContext, s.fName);
        };
        c.handlers = T::handlerMap();
        c.allowBeforeRegistration = allowBeforeRegistration;
        addSubscriptionClass(T::kClassName, std::move(c));
    }
    static void addSubscriptionClass(const std::string& className, SubscriptionClass subscriptionClass);
    static bool findSubscriptionClass(const std::string& className, SubscriptionClass& out);
    // Removes every entered class (tests).
    static void removeSubscriptionClassesForTesting();

    template <class T> T* getOrCreateSubscription() {
        auto& entry = fSubscriptions[std::type_index(typeid(T))];
        if (!entry) {
            logCreatingSubscription(typeid(T).name());
            entry = std::make_unique<T>(this, fUniverse, fAuthorizationContext, fName);
        }
        return checkedSubscription<T>(entry.get(), "getOrCreateSubscription");
    }
    template <class T> T* getSubscriptionIfExists_internal() {
        auto it = fSubscriptions.find(std::type_index(typeid(T)));
        if (it == fSubscriptions.end())
            return nullptr;
        return checkedSubscription<T>(it->second.get(), "getSubscriptionIfExists_internal");
    }
    size_t subscriptionCount() const { return fSubscriptions.size(); }

    // Takes the connection out of the pointer and starts it; the manager's mutex is the session lock.
    QJDaemonClient(QJConnectionPtr& connection, QJClientManagerForSessions* manager, BasicMutex& managerMutex,
                   std::shared_ptr<QJIntersiloUniverse> universe);
    virtual ~QJDaemonClient();
    QJDaemonClient(const QJDaemonClient&) = delete;
    QJDaemonClient& operator=(const QJDaemonClient&) = delete;

    // Made by the constructor: the adapter state, the two notifier clients, the settings and the first
    // visibility. False (and the session refused) when the client-manager client cannot be made.
    bool init();
    bool isRefused() const { return fRefused; }
    // The caller holds fMutex.
    void setClientName(const QJClientManager_Type::Name& name);
    void shutdown();

    void enteredBackground();
    void enteredForeground();

    void handleMessage(const MessageRef& message);
    void handleMessageUnknown(const MessageRef& message);

    const QJClientManager_Type::Name& getClientName() const { return fName; }
    pid_t getPid() const { return fPid; }
    // The client manager's watchdog check: whether a watchdog message came since the last check.
    bool consumeWatchdog();

    QJConnection* connection() const { return fConnection.get(); }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    bool backgroundIndicatorEnabled() const { return fBackgroundIndicatorEnabled; }
    // The client manager's periodic check of every session's location visibility assertion.
    void recheckLocationVisibilityAssertion();
    Mutex& mutex() { return fMutex; }
    bool isVisible() const { return fIsVisible; }
    double backgroundTime() const { return fBackgroundTime; }
    int32_t rttBurstSize() const { return fRttBurstSize; }
    bool registrationReceived() const { return fRegistrationReceived; }
    bool disableAuthorizationRequests() const { return fDisableAuthorizationRequests; }

    // The process-wide table, built once by the first session (populateHandlerMap).
    static void populateHandlerMap();
    static const HandlerMap& handlerMap();
    // The handler method of a handler name of the table's data file; null for an unknown name.
    static HandlerMethod handlerMethodNamed(const std::string& handler);

    // ---- client payloads (outside input) ----
    struct RegistrationPayload {
        bool hasBundleIdentifier = false;
        bool hasBundlePath = false;
        std::string bundleIdentifier;
        std::string bundlePath;
        uint32_t sdkVersion = 0; // absent reads as 0
    };
    static RegistrationPayload readRegistrationPayload(const QJConnectionMessage& message);
    // The requested status of an authorization request; false when it is not an integer.
    static bool readRequestedStatus(const QJConnectionMessage& message, int64_t& status);

    // ---- outbound messages ----
    void sendMessage(const OutgoingMessage& message);
    static uint32_t serviceMaskForMessage(const std::string& name,
                                          const QJClientManagerAuthorizationContextRef& context);
    size_t pendingMessageCount() const { return fPendingMessages.size(); }

    // ---- authorization ----
    void setAuthorizationContext(const QJClientManagerAuthorizationContextRef& context);
    const QJClientManagerAuthorizationContextRef& authorizationContext() const {
        return fAuthorizationContext;
    }
    // The caller holds fMutex.
    void handleAuthorizationStatusChange();
    void requestAuthorization(int64_t status);
    void sendDeniedErrorMessage();
    bool isServiceAllowed(int32_t serviceType) const;
    bool isEntitledForPeerRanging();
    bool hasActivityEntitlement();
    bool allowsLocationPrompts();
    bool getAndClearShowLocationPrompt();
    bool getAndClearNeedsAuthorizationRecheck();
    void setAuthorizationRequested(QJClientManager_Type::AuthorizationRequestType requestType);
    QJClientManager_Type::AuthorizationRequestType getAndClearAuthorizationRequested();
    uint32_t allowableAuthorizationMask() const { return fAllowableAuthorizationMask; }
    bool usesFallbackPrompting() const { return fUsesFallbackPrompting; }
    uint32_t clientSdkVersion() const { return fClientSdkVersion; }
    bool hasBackgroundLocationMode() const { return fHasBackgroundLocationMode; }
    void setBackgroundIndicatorEnabled(bool enabled);
    bool isBezelwareExtension() const;

    // ---- subscription changes ----
    static bool isAlwaysDelivered(const std::string& name);
    static bool subscriptionHoldsTransaction(const std::string& name);
    static bool countsAsLocationUse(const std::string& name);
    uint32_t subscribedServiceMask() const { return fSubscribedServiceMask; }
    // The transaction held for a subscribed name; null for none (or the null marker).
    const PVTransaction* subscriptionTransaction(const std::string& name) const;

    // ---- QJTransientSubscriptionBase::Delegate ----
    void sendMessage(const std::shared_ptr<QJConnectionMessage>& message,
                     bool isLocationInformation) override;
    void sendMessageOnce(const std::shared_ptr<QJConnectionMessage>& message, const std::string& name,
                         bool isLocationInformation) override;
    bool modifySubscription(const char* name, bool subscribe) override;
    bool isEntitled(const std::string& entitlement) override;
    bool isSubscribed(const std::string& name) override;
    void fetchLocationSystemStateWithReply(
        std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) override;
    int davezadaZataToNvp(const QJLocationProvider_Type::NotificationData& data,
                          QJNameValuePair& payload) override;
    void markClientServiceUsed(int32_t serviceType) override;
    void ensureTechnologyEnabled(int32_t technology) override;
    bool mayTakeProcessAssertion() override;
    int32_t refreshClientState() override;
    void noteAuthorizationUse(const QJClientManager_Type::Name& name, uint32_t serviceMask,
                              const QJClientManagerAuthorizationContextRef& context) override;
    std::unique_ptr<QJInUseAssertionLogic::Assertion>
    takeInUseAssertion(std::string clientKey, std::string reason,
                       QJClientManager_Type::ClientInUseLevel level) override;
    bool isConnectedToCompanion() override { return fConnectedToCompanion; }
    bool isAuthorizedForMotionActivity() override;
    bool isAuthorizedForSensorRecorder();

    // The handlers of the table.
    void handleMessageWatchdog(const MessageRef& message);
    void handleMessageRegistration(const MessageRef& message);
    void handleMessagePurpose(const MessageRef& message);
    void handleMessageIsActuallyABezelwareExtension(const MessageRef& message);
    void handleMessageProxyForRemoteClient(const MessageRef& message);
    void handleMessageRegisterAsLocationClient(const MessageRef& message);
    void handleMessageRequestAuthorization(const MessageRef& message);
    void handleMessageAllowsLocationPrompts(const MessageRef& message);
    void handleMessageShowLocationPrompt(const MessageRef& message);
    void handleMessageMarkAsHavingReceivedLocation(const MessageRef& message);
    void handleMessageMatchInfoEnabled(const MessageRef& message);
    bool matchInfoEnabled() const { return fMatchInfoEnabled; }
    // A routed name: to the session's subscription of the route's class.
    void routeToSubscription(const std::string& className, bool allowBeforeRegistration,
                             const MessageRef& message);

    // Whether the client has a significant-change registration: its significant-change subscription
    // exists and is registered with the service (a subscribed but unauthorized client has none).
    bool isSignificantLocationChangeSubscribed();
    // The request of the session's location subscription while it is subscribed to locations (what the
    // client manager combines per application); false without one.
    bool getLocationRequestParameters(double& desiredAccuracy, double& distanceFilter);
    // Whether the session's location subscription has deferred updates on, and whether it holds its
    // background process assertion; false without one.
    bool isLocationBatchingEnabled();
    bool holdsLocationProcessAssertion();

    // ---- services the session runs itself (QJDaemonClientRanging.cpp and the files beside it) ----
    // The notifier clients of those services, made on first use and released at shutdown.
    struct FeatureClients;
    FeatureClients& featureClients();
    void releaseFeatureClients();

    // Peer ranging and micro-location.
    void handleMessagePeerRanging(const MessageRef& message);
    void handleMessageMicroLocation(const MessageRef& message);
    void handleRequestPeerRanging(bool subscribe, const QJNameValuePair& payload);
    // The peers array of a client's ranging request (outside input): each element a _QJRangingPeer with a
    // whole-number address and, if any, data as its key identifier; the others go to bad as they came.
    static void readRangingPeers(const PVArray& peers, int32_t burstSize,
                                 std::vector<QJRangingPeerInternal>& good, std::vector<PVTypeRef>& bad);
    void handleRequestMicroLocation(bool subscribe);
    void onPeerRangeNotification(int32_t notification, const std::vector<QJPeerRangingResult>& results,
                                 const std::vector<QJPeerRangingError>& errors);
    void onMicroLocationNotification(int32_t notification,
                                     const QJMicroLocationMeasurementInternal& measurement);
    void sendPeerRangesAndErrors(const std::vector<QJPeerRangingResult>& results,
                                 const std::vector<QJPeerRangingError>& errors);
    void sendPeerRangeResults(const std::vector<QJPeerRangingResult>& results);
    void sendPeerRangingErrors(const std::vector<QJPeerRangingError>& errors);
    void sendPeerRangingErrors(const PVArrayRef& errors, const PVArrayRef& peers);
    void sendPeerRangingErrors(const std::string& domain, int64_t code, const PVArrayRef& peers);
    void sendPeerRangingRequestProcessed(bool subscribe, const PVArrayRef& peers);
    void sendMicroLocation(const QJMicroLocationMeasurementInternal& measurement);
    bool isEntitledForMicroLocations();
    void startMicroLocationMode();
    void stopMicroLocationMode();

    // Vehicle, calibration and camera requests (QJDaemonClientVehicle.cpp).
    void handleMessageVehicleSpeed(const MessageRef& message);
    void handleMessageVehicleHeading(const MessageRef& message);
    void handleMessageVehicleConnectionMostRecent(const MessageRef& message);
    void handleMessageVehicleStateMostRecentInVehicle(const MessageRef& message);
    void handleMessageVehicularState(const MessageRef& message);
    void handleMessageVehicleStateIsAvailable(const MessageRef& message);
    void handleMessageGyroBiasEstimation(const MessageRef& message);
    void handleMessageGmm(const MessageRef& message);
    void handleMessagePressureBias(const MessageRef& message);
    void handleMessageDeviceHasOriginalCamera(const MessageRef& message);
    void handleMessageCameraVcmActuatorId(const MessageRef& message);
    void handleMessageCompassCalibrationData(const MessageRef& message);
    void handleRequestVehicleSpeed(bool subscribe);
    void handleRequestVehicleHeading(bool subscribe);
    void handleRequestGyroBiasEstimation(bool subscribe, const QJNameValuePair& payload);
    void handleRequestGmm(bool subscribe);
    void handleRequestPressureBias(bool subscribe);
    void onLocationNotification(int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    void onGyroBiasEstimatorNotification(const QJMotionTypeGyroBiasAndVariance& estimate);
    // data: the notifier's record of the notification.
    void onGmmNotification(int32_t notification, const void* data);
    void onPressureBias(int32_t notification, const void* data);
    void replyWithError(const MessageRef& message, unsigned code);
    void sendVehicleStateError(const char* name, unsigned code);
    bool isEntitledForVehicleData();
    // ---- motion, health and sensor-recorder requests (QJDaemonClientMotion.cpp) ----
    // The size of the memory file that carries sensor-recorder data by identifier.
    static constexpr size_t kSensorRecorderBufferSize = 147456;
    bool isEntitledToProvideMarigold();
    bool isEntitledForMiniCal();
    // error: the motion framework's code (100 when authorized).
    bool isAuthorizedForHealthAssessment(uint32_t& error);
    void handleMessageFitnessMachineData(const MessageRef& message);
    void handleMessageHasRunMiniCal(const MessageRef& message);
    void handleMessageStartMiniCal(const MessageRef& message);
    void handleMessageSetUrgentCalFlag(const MessageRef& message);
    void handleMessageMarigoldData(const MessageRef& message);
    void handleMessageHealthAssessmentRecordTypeForDurationKey(const MessageRef& message);
    void handleMessageHealthAssessmentParkinsonsResultQuery(const MessageRef& message);
    void handleMessageMovementDisorderLastProcessedDate(const MessageRef& message);
    void handleMessageMovementDisorderMonitorKinesiasExpirationDate(const MessageRef& message);
    void handleMessageSensorRecorderAuthorized(const MessageRef& message);
    void handleMessageSensorRecorderSensorAvailable(const MessageRef& message);
    void handleMessageSensorRecorderGetMetaByID(const MessageRef& message);
    void handleMessageSensorRecorderGetMetaSinceID(const MessageRef& message);
    void handleMessageSensorRecorderGetMetasByDateRange(const MessageRef& message);
    void handleMessageSensorRecorderGetDataByID(const MessageRef& message);
    void handleMessageSensorRecorderRecordFor(const MessageRef& message);
    void handleMessageSensorRecorderWriteSensorDataToFileByDateRange(const MessageRef& message);
    void handleMessageSensorRecorderSetSensorSampleRate(const MessageRef& message);
    void handleMessageWriteDbToFile(const MessageRef& message);
    void handleMessageRequestCurrentMicroLocation(const MessageRef& message);
    // The handler names of these requests, over the table's defaults.
    static void addMotionHandlerMethods(std::map<std::string, HandlerMethod>& methods);
    // A sealed memory file of kSensorRecorderBufferSize bytes beginning with samples, which nobody can
    // write or resize; -1 when it cannot be made (or samples do not fit).
    static int makeSealedSensorRecorderBuffer(const PVDataRef& samples);
    bool hasRegistered() override { return fRegistrationReceived; }

protected:
    // The registration handler sets it; tests of the gate set it directly.
    void setRegistrationReceived(bool received) { fRegistrationReceived = received; }

private:
    void logCreatingSubscription(const char* type);
    // Whether any of the session's subscriptions answers yes, asked under the session's mutex.
    bool anySubscription(const std::function<bool(QJTransientSubscriptionBase&)>& answers);
    [[noreturn]] static void subscriptionInvariantFailed(const char* condition, const char* function);
    template <class T>
    static T* checkedSubscription(QJTransientSubscriptionBase* base, const char* function) {
        if (!base)
            subscriptionInvariantFailed("subscriptionPtr", function);
        T* result = dynamic_cast<T*>(base);
        if (!result)
            subscriptionInvariantFailed("result", function);
        return result;
    }
    void cacheMessage(const OutgoingMessage& message);
    void setPromptBehaviour(const QJConnectionMessage& message, bool& field, const char* which);
    // "kQJConnectionMessageEnabledKey" of an entitled client's message; nothing (logged through denied,
    // or as a missing key) otherwise.
    std::optional<bool> enabledFlagOf(const QJConnectionMessage& message, const char* entitlement,
                                      void (*denied)(const std::string& client));
    void assessClientCapabilities();
    // Whether a usage-description key has a text in the bundle at path ("" for none).
    bool bundleHasUsageText(const std::string& bundlePath, const char* key) const;
    void setVisible(bool visible);
    void reevaluateInUseHalo();
    void dropAndReevaluateInUseHalo();
    static void onCompanionNotificationTrampoline(int client, const QJCompanionNotifier_Type::Notification& n,
                                                  const QJCompanionNotifier_Type::NotificationData& data,
                                                  void* context);
    // Names the callback to the profiling hook, checks that it runs on the session's silo and, with
    // debug logging on, opens its activity with its log line.
    void enterCallback(const char* name, std::optional<PVTraceActivity>& activity) const;
    void onManagerNotification(int32_t notification, const void* data);
    void onCompanionNotification(const QJCompanionNotifier_Type::Notification& notification,
                                 const QJCompanionNotifier_Type::NotificationData& data);

    QJClientManagerForSessions* fClientManager;
    DestructionAwareMutex fMutex;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJSilo> fSilo;
    // Null until init; callbacks hold it weakly and do nothing once it is invalid.
    std::shared_ptr<QJDaemonClientAdapter> fAdapter;
    QJClientManager_Type::Name fName;
    bool fWatchdogReceived = true;
    bool fRegistrationReceived = false;
    bool fAuthorizationRequested = false;
    bool fDisableAuthorizationRequests = false;
    uint32_t fAllowableAuthorizationMask = 0;
    QJClientManager_Type::AuthorizationRequestType fRequestTypeInFlight =
        QJClientManager_Type::AuthorizationRequestTypeInvalid;
    bool fIsVisible = false;
    std::unique_ptr<QJInUseAssertionLogic::Assertion> fInUseHaloAssertion;
    std::shared_ptr<QJTimer> fVisibilityTimer;
    bool fBackgroundIndicatorEnabled = true;
    uint32_t fClientSdkVersion = 0x20000;
    std::unique_ptr<QJClientManagerForSessions::Client> fClientManagerClient;
    std::unique_ptr<QJCompanionNotifier_Type::Client> fCompanionClient;
    QJConnectionPtr fConnection;
    pid_t fPid = -1;
    double fBackgroundTime = 0.0;
    bool fConnectedToCompanion = false;
    int32_t fRttBurstSize = 4;
    bool fRefused = false;

    QJClientManagerAuthorizationContextRef fAuthorizationContext;
    std::deque<OutgoingMessage> fPendingMessages;
    std::unordered_map<std::type_index, std::unique_ptr<QJTransientSubscriptionBase>> fSubscriptions;
    // Subscribed names; the transaction held for each (null: none taken).
    std::map<std::string, std::shared_ptr<PVTransaction>> fSubscriptionRecord;
    uint32_t fSubscribedServiceMask = 0;
    bool fAllowsLocationPrompts = true;
    bool fShowLocationPrompt = false;
    bool fNeedsAuthorizationRecheck = true;
    bool fUsesFallbackPrompting = false;
    bool fIsActuallyABezelwareExtension = false;
    bool fIsProxyForRemoteClient = false;
    bool fHasBackgroundLocationMode = false;
    int32_t fMotionActivityAuthorization = 0;
    int32_t fSensorRecorderAuthorization = 0;
    int fRegistrationCount = 0;
    bool fMatchInfoEnabled = false;
    // The location system snapshot's service proxies, made on first use.
    struct LocationSystemStateProxies;
    std::shared_ptr<LocationSystemStateProxies> fStateProxies;
    std::shared_ptr<FeatureClients> fFeatureClients;

    // ---- motion, health and sensor-recorder requests ----
    QJDaemonClientMotionState& motionState();
    template <class P> std::shared_ptr<P> motionProxy(const char* service);
    bool isServiceEnabledForMotion(const char* service);
    bool passSensorRecorderRules(const QJConnectionMessage& message, bool checkAuthorization,
                                 uint32_t entitlementCode, PVDictionaryRef& request, int32_t& dataType);
    bool passMotionEntitledRecorderRequest(const QJConnectionMessage& message, PVDictionaryRef& request,
                                           int32_t& dataType);
    std::shared_ptr<QJSensorRecorderNotifierProtocol> sensorRecorder(QJConnectionMessage& message);
    void handleSensorRecorderMeta(const MessageRef& message, bool since);
    void replyMovementDisorderDate(const MessageRef& message, bool kinesiasExpiration);
    std::shared_ptr<QJDaemonClientMotionState> fMotionState;
};
