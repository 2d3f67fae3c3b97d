#pragma once
// QJSignificantChangeManager: the significant-change service's working object ("QJSignificantChangeManager"
// on "QJSignificantChangeManagerSilo", provider name "FenceManager"). A location provider that runs no
// positioning of its own: while it has clients it takes the awareness provider's occasional fixes and
// publishes one as notification 0 only when the device moved at least 500 m from the last reported fix,
// at most once every 300 s, and launches the applications that monitor persistently (kept by client key
// in the store "significant", so they survive restarts).
//
// Everything runs on the manager's silo under the notifier's recursive mutex; the _nl operations expect
// it held. The outside services it talks to are behind External, so tests run it with doubles.
#include "Daemon/Core/Awareness/QJLocationAwarenessProviderTypes.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class PVRunLoopTimer;
class QJPersistentStore;
class QJWifiLocationUpdateRequest;

class QJSignificantChangeManager : public QJLocationProvider {
public:
    static constexpr double kMinimumDistance = 500;
    static constexpr double kMinimumInterval = 300;
    static constexpr double kFreshness = 10;
    static constexpr double kFastestSpeed = 340;
    static constexpr double kStoreInterval = 600;
    static constexpr int32_t kServiceMask = 8;

    // What the manager asks of other services; the daemon's own is made when none is given.
    class External {
    public:
        virtual ~External() = default;
        // Makes the notifier clients of the client manager, daemon status and settings (callbacks into
        // the manager); detach destroys them.
        virtual void attach(QJSignificantChangeManager& manager) = 0;
        virtual void detach() = 0;
        virtual int locationServicesState() = 0;
        // The authorization cache's registration result for the key and service mask (0 allowed always,
        // 4 unknown to the cache).
        virtual int32_t authorizationOf(const std::string& key, int32_t mask) = 0;
        // Runs work on the manager's silo once the authorization cache is populated.
        virtual void whenAuthorizationCachePopulated(std::function<void()> work) = 0;
        virtual void launchApplication(const std::string& key) = 0;
        virtual void setClientRunning(const QJClientManager_Type::Name& client, bool running) = 0;
        virtual void requestWifiLocationUpdate(const QJWifiLocationUpdateRequest& request) = 0;
        // Registers (or unregisters) for the awareness provider's notification 0.
        virtual void setAwarenessRegistration(bool registered,
                                              const QJLocationAwarenessProvider_Type::RegInfo& info) = 0;
    };

    explicit QJSignificantChangeManager(std::shared_ptr<QJIntersiloUniverse> universe,
                                        std::unique_ptr<External> external = nullptr);
    ~QJSignificantChangeManager() override;

    void shutdown() override;

    // ---- the service's operations ----
    void addSignificantLocationChangeClient(const std::string& key, double distanceThreshold,
                                            int32_t powerBudget);
    void removeSignificantLocationChangeClient(const std::string& key);
    bool isClientMonitoringPersistently(const std::string& key);
    void simulateSignificantLocationChange(const QJDaemonLocation* location);
    // Read under their own small lock: the reply may be asked for from any silo.
    void fetchLastSignificantDistanceAndLatency(double& distance, double& latency);

    // ---- notifier ----
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    using QJLocationProvider::registerForNotification;
    bool unregisterForNotification(int client, Notification n) override;

    // ---- callbacks (on the silo) ----
    void onStartSLC();
    void onClientNotification(int32_t notification, const QJClientManager_Type::NotificationData& data);
    void onStatusNotification(int32_t notification);
    void onSettingsNotification();
    void onAwarenessLocation(const QJDaemonLocation& location);
    void onConsolidatedTrigger();
    void onStoreTimer();
    void reconsiderAllPersistenMonitoringClients();

    // ---- for tests and diagnostics ----
    bool isActive();
    bool isSpoofing();
    bool isConsolidatedTriggerPending();
    const QJDaemonLocation& lastSignificantLocation() const { return fLastSignificantLocation; }
    std::set<std::string> persistentClients();
    const QJLocationAwarenessProvider_Type::RegInfo& awarenessParameters() const {
        return fAwarenessParameters;
    }
    QJPersistentStore& clientStore() { return *fClientStore; }

private:
    void migrateData();
    void checkMonitoring();
    void startSignificantLocationChangeMonitoring();
    void stopSignificantLocationChangeMonitoring();
    void enableBackgroundWakeServices_nl();
    void requestLocationUpdate();
    void handleSignificantLocationChange(QJDaemonLocation location);
    void notifySignificantLocationChange();
    bool shouldClientMonitorPersistently(const std::string& key);
    void reconsiderPersistentClient(const std::string& key, bool recheck);
    void updateClientRunningState(const std::string& key, bool running);
    void removePersistentClient(const std::string& key, bool recheck);
    void removeAllSignificantChangeClients();
    void setLastValues(double distance, double latency);
    void assertOwned();

    std::unique_ptr<External> fExternal;
    QJDistanceCalc fDistanceCalc;
    bool fIsBooted = false;
    std::unique_ptr<QJPersistentStore> fClientStore;
    std::set<std::string> fPersistentClients;
    // Whether the authorization cache has reported itself populated, so fPersistentClients is complete.
    bool fPersistentClientsKnown = false;
    double fLastDistance = -1;
    double fLastLatency = -1;
    std::mutex fLastValuesLock;
    QJDaemonLocation fLastSignificantLocation;
    bool fIsActive = false;
    bool fIsSpoofing = false;
    bool fBigSwitchIsOn = false;
    QJLocationAwarenessProvider_Type::RegInfo fAwarenessParameters;
    double fLastNotificationTime = 0;
    bool fIsConsolidateTriggersEnabled = true;
    double fConsolidatedTriggersTimeInterval = 2.0;
    std::shared_ptr<PVRunLoopTimer> fConsolidatedTrigger;
    bool fIsConsolidatedTriggerPending = false;
    int fShowUI = 0;
    bool fShutdownDone = false;
    // Held weakly by work queued for later, so that work finds the manager gone after shutdown.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
