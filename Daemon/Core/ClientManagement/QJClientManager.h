#pragma once
// QJClientManager: the one object behind the service "QJClientManager". It keeps the clients store (one
// record per client key, "clients.plist" in the daemon's cache directory), owns every client object of
// the registration listener ("com.veltrix.vantaged.registration"), derives each client's registration
// result, authorization status and authorization context from its record, the location-services switch
// and the restrictions, records when clients start and stop using each kind of service, and publishes
// its changes as notifier notifications (QJClientManager_Type::Notification).
//
// Everything runs on "QJClientManagerSilo" under the recursive client manager lock (the notifier's
// mutex), so operations call each other freely. Other silos reach it through its service,
// QJClientManagerAdapter, only. The client sessions call it directly through QJClientManagerForSessions.
//
// Location clients are made through a factory (setLocationClientFactory; the daemon installs the session
// factory) and generic clients through another (by default QJDaemonGenericClient::create), so that the
// intake is the same for sessions and for test doubles.
#include "Daemon/Core/ClientManagement/QJClientAuthorization.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAuthorizationContext.h"
#include "Daemon/Core/ClientManagement/QJClientManagerForSessions.h"
#include "Daemon/Core/ClientManagement/QJClientManagerStateTracker.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/ClientManagement/QJClientServiceType.h"
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QJClientManager;
namespace PVAlerts {
struct Alert;
}
class QJConnectionServer;
class QJDaemonGenericClient;
class QJPersistentStore;
class QJStatusBarIconManagerProtocol;
class QJPairsyncAuthObject;
class QJTimer;
class PVDispatchTimerSource;

// Where the client manager publishes contexts: the authorization cache service (the default), or a
// test's recorder. Calls return at once.
class QJClientManagerAuthorizationPublisher {
public:
    virtual ~QJClientManagerAuthorizationPublisher() = default;
    virtual void setAllClients(const QJClientAuthorizationContextMapRef& all) = 0;
    virtual void setClient(const std::string& key, const QJClientManagerAuthorizationContextRef& context) = 0;
    virtual void clearAuthorizationOfClient(const std::string& key) = 0;
    virtual void clearAuthorizationOfClients() = 0;
};

// What the client manager asks of a connected location client (a session). Made on the silo, owned by
// the client manager, destroyed there (which tears its connection down).
class QJClientManagerLocationClient {
public:
    virtual ~QJClientManagerLocationClient() = default;
    virtual const QJClientManager_Type::Name& getClientName() const = 0;
    virtual pid_t getPid() const = 0;
    // The connection's own entitlement, as captured at accept.
    virtual bool isEntitled(const std::string& entitlement) = 0;
    virtual void setAuthorizationContext(const QJClientManagerAuthorizationContextRef& context) = 0;
    virtual void setBackgroundIndicatorEnabled(bool enabled) = 0;
    virtual void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) = 0;
    // Whether the client showed life since the last check (the check clears the mark).
    virtual bool checkWatchdog() = 0;
    // The hourly re-check of its location subscription's visibility assertion; nothing without one.
    virtual void checkVisibilityAssertion() {}

    // What the connection's subscriptions do with location and ranging, which the client manager combines
    // per application. A session's entry answers from its subscriptions; test doubles set it.
    struct LocationUse {
        bool locationRegistered = false; // registered for "kQJConnectionMessageLocation"
        double desiredAccuracy = 0;      // "kQJConnectionMessageDesiredAccuracyKey"
        double distanceFilter = 0;       // "kQJConnectionMessageDistanceFilterKey"
        bool batching = false;
        bool backgroundAssertion = false;            // holds a background-location process assertion
        bool nonPersistentSignificantChange = false; // holds a non-persistent significant-change session
        bool rangingRegistered = false;              // registered for "kQJConnectionMessageRanging"
    };
    virtual LocationUse locationUse() { return fLocationUse; }
    void setLocationUse(const LocationUse& use) { fLocationUse = use; }
    virtual bool isServiceAllowed(int32_t /*serviceType*/) { return true; }
    // The application's process went to the background (or was obscured) or came to the front.
    virtual void enteredBackground() {}
    virtual void enteredForeground() {}

    // Prompt state of the connection (the client manager's lock is held around these).
    using RequestType = QJClientManager_Type::AuthorizationRequestType;
    virtual bool allowsLocationPrompts() { return fAllowsLocationPrompts; }
    virtual bool getAndClearShowLocationPrompt() { return std::exchange(fShowLocationPrompt, false); }
    virtual bool getAndClearEnablePromptAllowed() { return std::exchange(fEnablePromptAllowed, false); }
    virtual void setAuthorizationRequested(RequestType type);
    virtual RequestType getAndClearAuthorizationRequested();
    void setAllowsLocationPrompts(bool allowed) { fAllowsLocationPrompts = allowed; }
    void setShowLocationPrompt(bool show) { fShowLocationPrompt = show; }

protected:
    bool fAllowsLocationPrompts = true;
    bool fShowLocationPrompt = false;
    bool fEnablePromptAllowed = true;
    bool fAuthorizationRequested = false;
    RequestType fRequestTypeInFlight = QJClientManager_Type::AuthorizationRequestTypeInvalid;
    LocationUse fLocationUse;
};

// The location client of a connection as a client session (QJDaemonClient); null when it is refused.
std::unique_ptr<QJClientManagerLocationClient> QJClientManagerMakeDaemonClient(QJConnectionPtr& connection,
                                                                               QJClientManager& manager);
// The record keys of a service kind: its name in log lines, its start and stop keys.
void QJClientManagerServiceKeys(QJClientServiceType type, const char*& name, const char*& start,
                                const char*& stop);
// A property list the daemon ships (Resources/<name>); null, with "could not read the <what> from <path>"
// logged as a fault, when it is missing or unreadable.
PVTypeRef QJClientManagerReadResource(const char* name, const char* what);
// Whether a clients store file's bytes hold a property-list dictionary (the store's own reader).
bool QJClientManagerIsReadableClientsStore(const std::shared_ptr<const class PVData>& data);

class QJClientManager : public QJNotifier<QJClientManager_Type::Notification,
                                          QJClientManager_Type::NotificationData, char, char>,
                        public QJInUseAssertionLogic::Delegate,
                        public QJClientManagerForSessions {
public:
    using Name = QJClientManager_Type::Name;
    enum Device : int32_t { kDeviceLocal = 0, kDevicePaired = 1 };

    // Makes the location client of a connection (taking it out of the pointer); null refuses it.
    using LocationClientFactory = std::function<std::unique_ptr<QJClientManagerLocationClient>(
        QJConnectionPtr& connection, QJClientManager& manager)>;
    using GenericClientFactory = std::function<std::unique_ptr<QJDaemonGenericClient>(
        const std::string& kind, QJConnectionPtr& connection,
        const std::shared_ptr<QJIntersiloUniverse>& universe)>;

    // Installed before the service starts (the daemon's entry, tests).
    static void setLocationClientFactory(LocationClientFactory factory);
    static void setGenericClientFactory(GenericClientFactory factory);
    static void setAuthorizationPublisherFactory(
        std::function<std::unique_ptr<QJClientManagerAuthorizationPublisher>(QJClientManager&)> factory);
    // Whether the bundle's required capabilities are present (default: always).
    static void setCapabilityCheck(QJClientCapabilityCheck check);

    // On the silo, once per process (the adapter's beginService).
    explicit QJClientManager(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJClientManager() override;

    // The process's client manager, null before it is made.
    static QJClientManager* instance();
    // Daemon shutdown, outside the silo: stops periodic writing and writes the store once.
    static void shutdownInstance();
    // The same work on the client manager's silo (the daemon's teardown runs it there).
    static void storeAtShutdown();
    // Service end: stops the listener and the timers, disconnects every client, refuses notifications.
    void shutdown() override;

    // ---- notifier ----
    std::string notificationName(QJClientManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJClientManager_Type::Notification n) override;
    bool unregisterForNotificationInternal(QJClientManager_Type::Notification n) override;

    // ---- store ----
    void setStoreInterval(double interval);
    static void onStoreTimer(void* context);
    QJPersistentStore& clientsStore() { return *fClients; }
    QJClientManagerStateTracker& stateTracker() { return *fStateTracker; }
    // Whether the record of key exists; out is filled when it does.
    bool getClientRecord(const std::string& key, QJNameValuePair& out) const;
    void setClientRecord(const std::string& key, const QJNameValuePair& record);

    // ---- authorization (the asking session, when given, decides preauthorization by its own entitlement)
    bool isClientWhitelisted(const Name& name, QJClientManagerLocationClient* asking = nullptr);
    bool getClientMissingTime(const std::string& key, double& time);
    QJClientRegistrationResult
    getClientStaticRegistrationResult(const Name& name, QJClientManagerLocationClient* asking = nullptr);
    QJClientRegistrationResult
    getClientEffectiveRegistrationResult(const Name& name, QJClientManagerLocationClient* asking = nullptr);
    QJClientAuthorizationStatus
    registrationResultToAuthorizationStatus(const QJClientRegistrationResult& result);
    // False when the decision was not stored: the record is then as it was before the call, so that
    // nothing in memory claims a decision the file does not hold (restrictions and refused identities,
    // which store nothing by rule, answer false too: no caller hears of a decision never recorded).
    bool setClientAuthorization(const Name& name, QJClientAuthorizationStatus status, const char* entity,
                                bool localAuthorizationChange);
    // False also when the record could not be stored (restored as it was, nothing sent to the phone).
    bool updateStaticAuthorizationMaskForClient(const Name& name,
                                                QJDavezadaZictionaryUtilitiesAuthorizationMask mask,
                                                bool createIfMissing, bool localAuthorizationChange);
    void updateClientAllowableAuthorizationMask(const Name& name,
                                                QJDavezadaZictionaryUtilitiesAuthorizationMask mask) override;
    void removeClient(const std::string& key);
    // Puts back what getClientRecord gave before a change whose write failed (none: no record).
    void restoreClientRecord(const std::string& key, bool existed, const QJNameValuePair& record);
    // Writes the store after a change of the record under key; on failure restores it (logged) and
    // answers false.
    bool storeClientRecordOrRestore(const std::string& key, bool existed, const QJNameValuePair& before,
                                    const char* what, const Name& name);
    // ---- authorization sync with the paired phone (QJClientManagerAuthSync.cpp) ----
    // What the authorization sync manager takes from the client manager (it installs the sink when it
    // starts); without one outgoing records are only logged and stay marked as not delivered.
    struct AuthSyncSink {
        std::function<void(std::shared_ptr<QJPairsyncAuthObject> record, const std::string& reason)>
            addObject;
        std::function<void()> considerPerformingAForcedFullSync;
        // A notification of this device (1: location services toggled).
        std::function<void(int32_t kind)> sendNotification;
    };
    static void setAuthSyncSink(AuthSyncSink sink);
    static void sendAuthSyncNotification(int32_t kind);
    // ---- usage sync with the paired phone (QJClientManagerUsageSync.cpp) ----
    struct UsageSyncSink {
        std::function<void(const std::string& key, const PVDictionaryRef& usage)> didChangeUsageData;
        std::function<void(const std::string& key, int32_t authorizationStatus, bool force)> promptForClient;
    };
    static void setUsageSyncSink(UsageSyncSink sink);
    // The synced kinds' start and stop times of this device's usage (none for an unknown key).
    PVDictionaryRef copyUsageOfClient(const std::string& key);
    // Every stored client with a non-empty usage dictionary.
    PVDictionaryRef copyUsageOfAllClients();
    void updateRemoteClientUsage(const std::string& key, const PVDictionaryRef& usage);
    void updateRemoteUsageOfAllClients(const PVDictionaryRef& usageByKey);
    static bool isUsageActive(const PVDictionaryRef& usage);
    void publishClientUsageChange(const Name& name);
    // requestType 1 when in use, 2 always. A session's request takes its one-time show-prompt flag
    // (reading clears it) as the phone's force flag; a request by key alone never forces.
    void requestRemotePromptForClient(const std::string& key, int32_t requestType);
    void requestRemotePromptForClient(QJDaemonClient* client, int32_t requestType) override;
    static std::shared_ptr<QJPairsyncAuthObject> newPairsyncAuthObject(const std::string& key, uint32_t mask,
                                                                       bool clear, int32_t operationType);
    // Sends one ADD record of a local decision to the paired phone.
    void synchronizeAuthorizationChangeTypeAdd(const std::string& key,
                                               QJDavezadaZictionaryUtilitiesAuthorizationMask mask,
                                               bool clear, const char* reason);
    std::vector<std::shared_ptr<QJPairsyncAuthObject>>
    getDeltaSyncObjectsForClientsWithFirstAuthorizationDecisionOnWristara();
    void setSyncedAuthorizationDecisionOnWristara(const std::string& key, bool delivered);
    // Keys exactly as received from the phone; an empty key is refused.
    void applyAuthorizationSyncMessageTypeAdd(const std::string& key, uint32_t mask, bool clear);
    void applyAuthorizationSyncMessageTypeUpdate(const std::string& key, uint32_t mask, bool clear);
    void applyAuthorizationSyncMessageTypeDelete(const std::string& key);
    // A reset session's records; stored clients it does not name go, except this device's location bundles.
    void applyFullSyncMessages(const std::vector<std::shared_ptr<QJPairsyncAuthObject>>& records);
    // "authmap.plist" of the support directory (the phone's keys to this device's), read once, and its
    // inverse.
    static const PVDictionaryRef& authMap();
    static const PVDictionaryRef& reverseAuthMap();

    // ---- usage ----
    bool setClientServiceActiveAtTime(const Name& name, QJClientServiceType type, bool active, bool force,
                                      double time, Device device);
    bool isClientServiceActiveWithin(const Name& name, QJClientServiceType type, double seconds);
    void scheduleAppStatusEvent();
    void sendAppStatusNotification();
    // The active services of an entity class (status-bar counts of both devices).
    uint32_t activeServicesOfEntityClass(QJDavezadaZictionaryUtilitiesEntityClass entityClass) const;

    // ---- contexts ----
    QJClientManagerAuthorizationContextRef
    authorizationContextForClient(const std::string& key, bool pluginContext,
                                  QJClientManagerLocationClient* asking = nullptr);
    void cacheStatusOfClients();
    void updateAuthorizationCacheForClient(const std::string& key);
    void updateAuthorizationContextsForClient(const Name& name);
    std::unique_ptr<QJInUseAssertionLogic::Assertion>
    takeInUseAssertion(const std::string& clientKey, const std::string& reason,
                       QJClientManager_Type::ClientInUseLevel level) override;
    void onClientInUseLevelChanged(const std::string& clientKey,
                                   QJClientManager_Type::ClientInUseLevel level) override;
    void inUseLevelChanged(const std::string& key, QJClientManager_Type::ClientInUseLevel level);
    void checkAlwaysAuthorizationUse(const Name& name, uint32_t activeServices,
                                     const QJClientManagerAuthorizationContextRef& context);
    void markAlwaysAuthorizationUsedForClient(const Name& name);
    bool mayTakeProcessAssertion(QJClientManagerLocationClient* client);
    void ensureTechnologyEnabled(int32_t technology, QJClientManagerLocationClient* client);
    void checkVisibilityAssertions();

    // ---- intake ----
    void handleNewConnectionWithFirstMsg(QJConnectionPtr& connection,
                                         const std::shared_ptr<QJConnectionMessage>& first);
    bool getClientBackgroundIndicatorEnabled(const Name& name);
    void handleDisconnection(QJConnection* connection);
    void destroyGenericClient(QJConnection* connection);
    void disconnectAllClients();
    void onWatchdogTimer();
    bool wakeupIgnitorManagedClient(const std::string& clientName);
    size_t daemonClientCount() const { return fDaemonClients.size(); }
    size_t genericClientCount() const { return fGenericClients.size(); }
    bool hasAgentConnection() const { return fAgentConnection != nullptr; }
    bool isListening() const;

    // ---- service interface ----
    bool markReceivingLocationInformation(const Name& name) override;
    void markClientEmergencyEnablementTransition(bool coming);
    // The same, counted once per holder (the service interface's form).
    void markClientEmergencyEnablementTransition(bool coming, const std::string& holder);
    int32_t emergencyClientCount() const { return fEmergencyClientCount; }
    void setClient(const Name& name, QJClientManagerLocationClient* asking = nullptr);
    void setPurpose(const Name& name, const std::string* purpose) override;
    // False when the change could not be stored (the record restored).
    bool setClientBackgroundIndicator(const Name& name, bool enabled, const char* entity);
    void setLastLocationSettingsEventSource(const std::string& source);
    bool getNonSystemLocationClientKey(std::string& key);
    std::set<std::string> locationClientKeys();
    std::set<std::string> nonSystemLocationClientKeys();
    bool hasAuthorizedClients();
    QJClientManagerLocationClient* getClientByName(const Name& name, pid_t pid);
    PVDictionaryRef copyClients();

    // ---- prompts (QJClientManagerPrompts.cpp) ----
    using RequestType = QJClientManager_Type::AuthorizationRequestType;
    using NotificationHandler = void (QJClientManager::*)(uint64_t notification, uint32_t flags);
    QJClientRegistrationResult requestClientAuthorization(QJClientManagerLocationClient* client,
                                                          RequestType type);
    uint64_t createAndPostClientUserNotification(const Name& name, RequestType type,
                                                 NotificationHandler handler);
    uint64_t createAndPostClientPrefsNotification(const Name& name);
    void onClientUserNotification(uint64_t notification, uint32_t flags);
    void onClientPrefsNotification(uint64_t notification, uint32_t flags);
    bool copyClientPurpose(const Name& name, QJClientRegistrationResult result, bool alwaysAndWhenInUse,
                           std::string& out);
    bool copyClientPromptMessage(const Name& name, std::string& out);
    bool copyClientLocalizedDisplayName(const Name& name, std::string& out);
    bool hasClientUserNotification(const Name& name);
    QJClientManagerLocationClient* findClientForUserNotification(uint64_t notification);
    // Cancels and forgets the open alert of a departing client.
    void cancelClientNotification(QJClientManagerLocationClient* client);
    int32_t getPromptedSettingsCount(const Name& name);
    void incrementPromptedSettingsCount(const Name& name);
    bool consumeAuthorizationUpgradeAvailable(const std::string& key);
    // The settings page is logged and recorded; this device has no settings application to open.
    static void openPreferences(const std::string& url);
    static std::vector<std::string> openedPreferences();
    // Purpose texts shown in an alert are cut to this many bytes.
    static constexpr size_t kMaxPurposeBytes = 1024;

    // ---- switch, reset, restrictions, bundles (QJClientManagerRestrictions.cpp) ----
    void checkLocationServicesEnabledState(bool sendToPairedDevice);
    void submitLocationServicesStateMetric(bool enabled, int32_t event) const;
    void setLocationServicesEnabledFromSync(uint32_t state);
    // False when the emptied store could not be written.
    bool resetClients();
    void receiveResetNotification();
    void enumerateBundles();
    void registerBundlesInDirectory(const std::string& directory);
    void markSystemServicesAsAuthorized();
    void checkRestrictions(bool refresh);
    bool areParentalControlsEnabled(bool reload);
    // The location-services state, read only from a preference file owned by root or the daemon's user.
    int readLocationServicesState() const;

    // ---- reduced accuracy (QJClientManagerRestrictions.cpp) ----
    using ReduceAccuracyReply = std::function<void(const QJClientLocation&)>;
    // Answers the access-point count of the Wi-Fi tile at a coordinate (-1: no tile), on the silo.
    using TileCountQuery =
        std::function<void(double latitude, double longitude, std::function<void(int)> reply)>;
    static void setTileCountQuery(TileCountQuery query);
    void reduceAccuracy(const QJClientLocation& location, ReduceAccuracyReply reply);
    static QJClientLocation reduceLocation(const QJClientLocation& location, double quantization);

    // ---- QJClientManagerForSessions ----
    BasicMutex& mutex() override;
    const std::shared_ptr<QJIntersiloUniverse>& universe() const override;
    bool getClientNameFromPid(pid_t pid, Name& name) override;
    std::unique_ptr<QJClientManagerForSessions::Client> createClient(ClientCallback callback) override;
    int32_t getClientEffectiveRegistrationResult(QJDaemonClient* session, const Name& name) override;
    int32_t registrationResultToAuthorizationStatus(int32_t result) override;
    void updateAuthorizationContextForClient(const Name& name) override;
    void updateBackgroundIndicatorForClient(const Name& name) override;
    bool mayTakeProcessAssertion(QJDaemonClient* session) override;
    void ensureTechnologyEnabled(int32_t technology, QJDaemonClient* session) override;
    // The session's request runs the prompt logic on its connection's entry.
    int32_t requestClientAuthorization(QJDaemonClient* session, int32_t requestType) override;
    bool consumeAuthorizationUpgradeAvailable(const Name& name) override;
    void noteAuthorizationUse(const Name& name, uint32_t serviceMask,
                              const QJClientManagerAuthorizationContextRef& context) override;
    // Records a first use of the service (the used marker as its stop time) when it has no times yet.
    void markClientServiceUsed(const Name& name, int32_t serviceType) override;
    // Records the client's identity keys (setClient).
    void updateClientDictionary(QJDaemonClient* session, const Name& name) override;

    // ---- client state and service use (QJClientManagerClientState.cpp) ----
    // The combined location use of every connection of the application (the caller holds the lock).
    void getAggregateLocationAppInfo(QJClientManagerLocationClient* client, bool includeClient,
                                     QJClientManager_Type::ClientState& state);
    void getAggregateRangeAppInfo(QJClientManagerLocationClient* client, bool includeClient, bool& ranging);
    void setClientState(const Name& name, const QJClientManager_Type::ClientState& state);
    static std::vector<int32_t> copyLocationTechnologiesForAccuracy(double accuracy);
    bool updateClientBackgroundIndicatorEnabled(const Name& name, bool enabled, bool create);
    void markClientsBackgroundIndicatorEnabled(const Name& name);
    void clearAllClientsRemoteLocation();
    void clearClientRegions(const std::string& key);
    void clearClientSignificantLocationChange(const std::string& key);
    bool checkServiceStopped(const std::string& key, QJClientServiceType type);
    // Whether a record says the service still runs: a start and no stop, or a stop before the start.
    static bool isServiceRunningInRecord(const QJNameValuePair& record, QJClientServiceType type,
                                         double* start = nullptr, double* stop = nullptr);

    // ---- departure and teardown (QJClientManagerDeparture.cpp) ----
    void handleDaemonClientDisconnection(QJConnection* connection);
    void refreshClientState(QJClientManagerLocationClient* client, bool includeClient);
    void refreshClientRangeState(QJClientManagerLocationClient* client, bool includeClient);
    int32_t refreshClientState(QJDaemonClient* session, bool includeClient) override;
    void refreshClientRangingState(QJDaemonClient* session, bool includeClient) override;
    void holdUnsubscribeGrace() override;

    // ---- resuming clients after a restart (QJClientManagerResume.cpp) ----
    void runStartupChecks();
    void checkLocationStopped(bool resume);
    void checkRegionsStopped();
    void checkSignificantLocationChangeStopped();
    void checkRangeStopped();
    void removeObsoleteClientRecordKeys();
    // ---- migration of stored clients (QJClientManagerMigration.cpp) ----
    void performMigration();
    // The rename rows alone (also run at every start).
    void renameMigratedClients();
    // Asks the authorization sync manager for a full sync when one is due.
    void considerPerformingAForcedFullSync();
    size_t crashGraceAssertionCount() const { return fCrashGraceAssertions.size(); }
    // The neighbours the restart checks ask (tests install answers; default: their proxies).
    struct RestartQueries {
        std::function<bool(const std::string& key)> hasMonitoredFences;
        std::function<bool(const std::string& key)> hasMonitoredBeaconRegions;
        std::function<bool(const std::string& key)> isMonitoringSignificantChangePersistently;
    };
    static void setRestartQueries(RestartQueries queries);

    // ---- events from other services (QJClientManagerEvents.cpp) ----
    void onBasaltNotification(int32_t kind);
    // A new carrier bundle may change whether location services are allowed.
    void onCarrierNotification(int32_t kind);
    void onFenceNotification(int32_t kind, const std::string& clientKey, const std::string& region);
    void onBTLEFenceNotification(int32_t kind, const std::string& clientKey, const std::string& region,
                                 int32_t error);
    void onAppMonitorNotification(int32_t kind, int32_t pid, const std::string& bundleIdentifier);
    void onDaemonStatusNotification(int32_t kind, bool value);
    void onWifiServiceNotification(int32_t kind, bool powered);
    void onBluetoothServiceNotification(int32_t kind, bool powered);
    bool wifiOff() const { return fWifiOff; }
    bool bluetoothOff() const { return fBluetoothOff; }
    static std::string appMonitorKindName(int32_t kind);

    // The improve-accuracy prompt records (Wi-Fi, Bluetooth). No such prompt is posted on this device
    // class, so a record keeps only its last time (in the daemon cache) and its retry interval.
    struct ImproveAccuracyNotification {
        explicit ImproveAccuracyNotification(int32_t technology);
        void setLastNotificationTime(double time);
        void clear() {}
        int32_t technology;
        double lastNotificationTime = -1;
        double retryInterval = 604800;
    };

    // Tests: the settings read at construction.
    bool hasAppInstallationTimer() const { return fAppUninstallationTimer != nullptr; }
    int32_t enablePromptsPerApplication() const { return fNumEnablePromptsPerApplication; }
    double unsubscribeGraceDuration() const { return fUnsubscribeGraceDuration; }
    bool airplaneMode() const { return fAirplaneMode; }

private:
    // The client manager's entry of a session (its connection is the key); null when none.
    QJClientManagerLocationClient* entryOf(QJDaemonClient* session);
    void createDaemonClient(QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first);
    void createGenericClient(const std::string& kind, QJConnectionPtr& connection,
                             const std::shared_ptr<QJConnectionMessage>& first);
    void updateStatusBarServiceUsage(const std::string& key, const QJNameValuePair& record,
                                     QJClientServiceType type, bool active, Device device);
    void migrateEntityClassUsage(int32_t previous, int32_t next, uint32_t mask);
    void tellStatusBar(int32_t entityClass, uint32_t active, bool dueToDeauthorization);
    void removeRetiredBundles();
    // Removes the record of a platform bundle: under its key below the root, as this daemon registers it,
    // and under the bare platform path, as a record of an older release may hold it.
    void removePlatformBundleClient(const std::string& platformPath);
    void migrateMissingBundles(const std::vector<std::string>& keys);
    static std::string translateSyncedKey(const std::string& key);
    static bool refuseSyncedKey(const std::string& key, const char* operation);
    bool receivedKey(const char* operation, const std::string& received, uint32_t mask,
                     std::string& key);
    bool hasUnsyncedConflictingDecision(const std::string& key, uint32_t mask, uint32_t& stored);
    void requestRemotePrompt(const std::string& key, const Name& name, int32_t requestType,
                             const std::function<bool()>& takeForce);
    // Whether the key is of a bundle of this device's location bundle directories.
    static bool isLocationBundleKey(const std::string& key);
    void migrateAuthorizationForm(const std::vector<std::string>& keys);
    void migrateRemoteUsage(const std::vector<std::string>& keys);
    void prepareForReconnectionOfClients();
    void postNamedNotification(const char* name);
    void checkAppInstallationStatus();
    void startListening();
    void registerNotifierClients();
    void receivingLocationTimerFired(const std::string& key, const Name& name);
    void stopReceivingLocationInformation(const std::string& key, const Name& name);
    bool isRefusedIdentity(const Name& name) const;

    std::unique_ptr<QJClientManagerStateTracker> fStateTracker;
    std::unique_ptr<QJPersistentStore> fClients;
    std::vector<std::shared_ptr<void>> fNotifierClients;
    std::shared_ptr<QJTimer> fAppUninstallationTimer;
    QJInUseAssertionLogic fInUseAssertionLogic;
    // A client receiving locations until a date, which every delivery moves on: the timer stays armed for
    // an earlier date and, firing before the client's date, is armed again for it.
    struct ReceivingLocation {
        std::shared_ptr<PVDispatchTimerSource> timer;
        PVDispatchTime until = 0;
    };
    std::map<std::string, ReceivingLocation> fReceivingLocationTimers;
    double fUnsubscribeGraceDuration = 30;
    int32_t fEmergencyClientCount = 0;
    // The manager's recursive lock (its notifier's), by the name its lock assertions give it.
    Mutex& fMutex = QJNotifier::mutex();
    std::set<std::string> fLocationClientKeys;
    std::set<std::string> fNonSystemLocationClientKeys;
    bool fGpsNetworkControlled = false;
    std::unique_ptr<QJConnectionServer> fListener;
    std::map<QJConnection*, std::unique_ptr<QJClientManagerLocationClient>> fDaemonClients;
    std::map<QJConnection*, std::unique_ptr<QJDaemonGenericClient>> fGenericClients;
    QJConnectionPtr fAgentConnection;
    std::shared_ptr<QJTimer> fWatchdogTimer;
    int32_t fNumEnablePromptsPerApplication = 2;
    std::string fLastLocationSettingsEventSource;
    void postAlert(QJClientManagerLocationClient* client, RequestType type, uint64_t notification);
    uint64_t postNotification(PVAlerts::Alert& alert, NotificationHandler handler, bool prefs,
                              const Name& name);
    void applyReducedAccuracy(const QJClientLocation& location, double quantization,
                              const ReduceAccuracyReply& reply);
    std::map<QJClientManagerLocationClient*, uint64_t> fUserNotifications;
    std::vector<std::pair<int64_t, double>> fDARKeys; // access-point count, quantization; ascending
    QJClientLocation fDARCachedLocation;              // horizontal accuracy -1: nothing cached
    double fDARCachedQuantization = 0;
    bool fAirplaneMode = false;
    std::unique_ptr<QJClientManagerAuthorizationPublisher> fAuthorizationCache;
    // Told each entity class's active services (null when the vendor has no icon manager).
    std::shared_ptr<QJStatusBarIconManagerProtocol> fStatusBarIconManager;
    bool fAppStatusNotificationPending = false;
    // Status-bar tables: per device, key to active-service mask and key to entity class.
    std::array<std::map<std::string, uint32_t>, 2> fActiveServices;
    std::array<std::map<std::string, int32_t>, 2> fEntityClasses;
    std::array<std::array<int32_t, 12>, kQJEntityClassCount> fServiceCounts{};
    std::shared_ptr<PVDispatchTimerSource> fHourlyTimer;
    // The lingering registration of the first daemon-status client.
    std::shared_ptr<void> fStatusClient;
    bool fLingerRegistered = false;
    // Set for good by shutdown: the sessions it closes are not clients leaving.
    bool fShuttingDown = false;
    uint64_t fRestrictionsToken = 0;
    uint64_t fPrefsToken = 0;
    int fCapabilityToken = -1; // the interest in the capability monitor's changes; -1: none
    void stopMonitoringCapabilityChange();
    std::set<std::string> fEmergencyHolders;
    QJConnection* fConnectionBeingMade = nullptr;
    std::vector<std::unique_ptr<QJInUseAssertionLogic::Assertion>> fCrashGraceAssertions;
    std::shared_ptr<QJTimer> fCrashGraceAssertionTimer;
    std::unique_ptr<class PVTransaction> fUnsubscribeGraceTransaction;
    std::shared_ptr<QJTimer> fUnsubscribeGraceTimer;
    bool fWifiOff = false;
    bool fBluetoothOff = false;
    std::vector<ImproveAccuracyNotification> fImproveAccuracyNotifications;
    // Liveness of delayed blocks queued on the silo.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
