#pragma once
// QJLocationAwarenessProvider ("Awareness"): a coarse awareness of where the device is, for background
// services that need a fix every so often without keeping positioning on. Clients register for
// notification 0 with a latency budget, a retry interval and a server-query switch, settled and
// unsettled (QJLocationAwarenessProviderTypes.h). The provider
//   - listens to the filtered location controller as a spectator (some client wants server queries) or a
//     bystander, so that any fix someone else causes refreshes it, and forwards every fix to its clients;
//   - when the last fix is older than the smallest budget (less the early-fire slop), starts an active
//     request of at most 10 s under a 15 s power assertion, at most once per smallest retry interval;
//   - wakes the device with the persistent timer "Awareness" when the next fix or retry is due;
//   - picks the settled or unsettled half from the routine monitor's triggers, makes no active request
//     while Wi-Fi is off once a fix exists, and shuts down while location services are off.
// Everything runs on "QJLocationAwarenessProviderSilo" under the notifier mutex; the service object is
// QJLocationAwarenessProviderAdapter.
#include "Daemon/Core/Awareness/QJLocationAwarenessProviderProtocol.h"
#include "Daemon/Core/Awareness/QJLocationAwarenessProviderTypes.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <functional>
#include <limits>
#include <memory>
#include <string>

class QJPersistentTimer;
class QJPowerAssertion;
class QJTimer;
class QJIntersiloProxyDelegateProtocol;

class QJLocationAwarenessProvider : public QJLocationAwarenessProvider_Type::Notifier {
public:
    using Type = QJLocationAwarenessProvider_Type;
    using Notifier = Type::Notifier;
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();
    static constexpr double kActiveRequestDuration = 10;  // s
    static constexpr double kActiveAssertionTimeout = 15; // s
    static constexpr int32_t kPassiveKindNone = 31;
    // The routine monitor's trigger types the provider watches.
    static constexpr int32_t kTriggerTypes[] = {128, 4096};
    // The daemon's identifier of itself as a routine client.
    static constexpr const char* kRoutineClientIdentifier = "com.veltrix.vantaged";

    explicit QJLocationAwarenessProvider(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJLocationAwarenessProvider() override;

    // Routine triggers come back to this object (the service object).
    void setRoutineDelegate(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& serviceObject);

    void shutdown() override;
    bool registerForNotification(int client, Type::Notification n, const Type::RegInfo& info) override;
    bool unregisterForNotification(int client, Type::Notification n) override;
    std::string notificationName(Type::Notification n) override { return std::to_string(n); }
    bool registerForNotificationInternal(Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(Type::Notification) override { return true; }

    // Callbacks, on the silo.
    void onScenarioTrigger(const std::string& triggerClass);
    void onLocationNotification(QJLocationProvider_Type::Notification n,
                                const QJLocationProvider_Type::NotificationData& data);
    void onClientManagerNotification(QJClientManager_Type::Notification n,
                                     const QJClientManager_Type::NotificationData& data);
    void onWifiNotification(QJWifiService_Type::Notification n,
                            const QJWifiService_Type::NotificationData& data);
    void onWakeTimer();
    void onRequestTimer();

    // Evaluates the state; run after every change.
    void updateState();

    // What tests look at (on the silo).
    bool running() const { return fRunning; }
    bool activeRequest() const { return fActiveRequest; }
    bool settled() const { return fSettled; }
    bool monitoringTriggers() const { return fMonitoringTriggers; }
    int32_t passiveKind() const { return fPassiveKind; }
    double scheduledWake() const { return fScheduledWake; }
    double lastFixTime() const { return fLastFixTime; }
    double lastAttemptTime() const { return fLastAttemptTime; }
    double effectiveBudget() const { return fEffectiveBudget; }
    double effectiveRetry() const { return fEffectiveRetry; }
    bool effectiveQuery() const { return fEffectiveQuery; }
    bool holdsPowerAssertion() const;
    double requestTimerFireTime() const;
    // The hardware code test of the routine triggers (code 1 never monitors them); tests replace it.
    static void setHardwareIsCode1ForTesting(std::function<bool()> answer);

private:
    void computeEffectiveParameters();
    void startActiveRequest();
    void endActiveRequest();
    void scheduleWake(double time);
    void setPassiveKind(int32_t kind);
    void startMonitoringTriggers();
    void stopMonitoringTriggers();
    void stopEverything();

    double fMinimumTimerChange = 120;
    double fEarlyFireSlop = 120;
    double fEffectiveBudget = kInfinity;
    double fEffectiveRetry = kInfinity;
    bool fEffectiveQuery = false;
    bool fSettled = false;
    bool fMonitoringTriggers = false;
    double fLastFixTime = -kInfinity;
    double fLastAttemptTime = -kInfinity;
    double fScheduledWake = kInfinity;
    double fEvaluationTime = -kInfinity;
    std::unique_ptr<QJPersistentTimer> fWakeTimer;
    bool fLocationServicesEnabled = false;
    bool fWifiPowered = false;
    std::unique_ptr<QJWifiService_Type::Client> fWifiClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fPassiveClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fActiveClient;
    int32_t fPassiveKind = kPassiveKindNone;
    std::unique_ptr<QJClientManager_Type::Client> fManagerClient;
    bool fRunning = false;
    bool fActiveRequest = false;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    std::shared_ptr<QJTimer> fRequestTimer;
    std::shared_ptr<QJIntersiloProxyToRecipient> fWifiLocationProvider;
    std::shared_ptr<QJRoutineMonitorProtocol> fRoutineMonitor;
};

class QJLocationAwarenessProviderAdapter : public QJNotifierServiceAdapter,
                                           public virtual QJLocationAwarenessProviderProtocol {
public:
    QJLocationAwarenessProviderAdapter();
    ~QJLocationAwarenessProviderAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJLocationAwarenessProviderAdapter".
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJLocationAwarenessProvider* adaptee() const { return fProvider.get(); }

    void onScenarioTrigger(std::string triggerClass) override;
    // The provider asks for triggers only; visits go to the visit manager.
    void onVisit(QJSignificantVisit) override {}

private:
    std::shared_ptr<QJLocationAwarenessProvider> fProvider;
};
