#pragma once
// The harvest controller's road to the rest of the daemon: daemon settings, questions to other services
// through their proxies, notifier clients kept only while the controller is registered for something of
// their service, and the timers. Every notification comes back to the controller on the harvester's silo.
// A service this daemon does not run has no proxy: its questions answer the empty value and its clients
// hear nothing.
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJSilo;
class QJHarvestControllerExternal;
namespace qjp {
class QJPMeta;
}

// The request metadata every upload attaches: this device's hardware model and system version, made
// once per process.
namespace QJPMetaInitializers {
const qjp::QJPMeta& meta();
}
class QJServiceLocationProvider;
class QJPersistentTimer;

// Observes a system-wide notification on the harvester's silo queue for owner (PVNotify::cancelAll(owner)
// ends it); the handler runs only while alive lives.
void QJHarvestObserveSystemNotification(const std::shared_ptr<QJIntersiloUniverse>& universe, const std::string& name,
                                        std::weak_ptr<bool> alive, const void* owner, std::function<void()> handler);

// The delegate the routine monitor calls with leeched visits; cleared when the External goes, so a late
// visit is dropped.
class QJHarvestRoutineAdapter : public QJIntersiloProxyDelegateProtocol,
                                public virtual QJRoutineMonitorClientProtocol {
public:
    static std::shared_ptr<QJHarvestRoutineAdapter> initWithHarvesterExternal(QJHarvestControllerExternal* external);
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    void onVisit(QJSignificantVisit visit) override;

private:
    explicit QJHarvestRoutineAdapter(QJHarvestControllerExternal* external) : fExternal(external), fValid(true) {}
    QJHarvestControllerExternal* fExternal;
    std::atomic<bool> fValid;
};

// A persistent timer behind the controller's timer interface; destroying the wrapper destroys the timer.
class QJPersistentTimerWrapper : public QJHarvestSystemInterface::Timer {
public:
    // context: what the timer's callback needs, kept until the timer is gone.
    explicit QJPersistentTimerWrapper(std::unique_ptr<QJPersistentTimer> timer, std::shared_ptr<void> context = nullptr);
    ~QJPersistentTimerWrapper() override;
    void invalidate() override;
    void setNextFireDate(double absoluteTime) override;

private:
    std::shared_ptr<void> fContext; // declared first: destroyed after the timer
    std::unique_ptr<QJPersistentTimer> fTimer;
};

class QJHarvestControllerExternal : public QJHarvestControllerInterface::External,
                                    public QJWifiServiceClient::IReceiver {
public:
    // On the harvester's silo.
    explicit QJHarvestControllerExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJHarvestControllerExternal() override;

    double getCurrentTime() override;
    int getProviders() override;
    void setController(QJHarvestController* controller) override { fController = controller; }
    void clearController() override { fController = nullptr; }
    bool hasAuthorizedClients() override;
    void registerForManagerNotification(int n) override;
    void unregisterForManagerNotification(int n) override;
    bool isNavigationAppLocationClient() override;
    bool isLocationServicesEnabled() override;
    bool getHarvestRuleOverrides(QJNameValuePair& out) override;
    bool getThermalLevelHighThreshold(int& out) override;
    bool getThermalLevelLowThreshold(int& out) override;
    bool getIsHarvestAllLocations(bool& out) override;
    bool getMaxHarvestAge(double& out) override;
    bool getMaxHarvestPointsPer(int& out) override;
    bool getMaxHarvestPointsPerUpload(int& out) override;
    bool getDefaultHarvestUploadInterval(double& out) override;
    int getReachability() override;
    void registerForStatusNotification(int n) override;
    void unregisterForStatusNotification(int n) override;
    void registerForDataProtectionNotification(int n) override;
    void unregisterForDataProtectionNotification(int n) override;
    bool isGpsSimulationEnabled() override { return fGpsSimulation; }
    bool isLocationSimulationEnabled() override { return fLocationSimulation; }
    void registerForLocationNotification(int n) override;
    void unregisterForLocationNotification(int n) override;
    void registerForMotionStateNotification(int n) override;
    void unregisterForMotionStateNotification(int n) override;
    std::shared_ptr<QJHarvestSystemInterface::Timer> createPersistentTimer(const char* name,
                                                                          const char* entryName,
                                                                          std::function<void()> callback,
                                                                          double firstFireTime,
                                                                          double interval) override;
    void registerForTelephonyNotification(QJHarvestControllerInterface::TelephonyNotification n) override;
    void unregisterForTelephonyNotification(QJHarvestControllerInterface::TelephonyNotification n) override;
    bool getActiveCall(bool& out) override;
    int getRegistrationStatus() override;
    bool isWifiPowerOn() override;
    void registerForWifiNotification(int n) override;
    void unregisterForWifiNotification(int n) override;
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& accessPoints, double& scanTime) override;
    void fetchMostRecentVehicleConnection(std::function<void(double start, double end)> reply) override;
    bool getNetworkHarvestRuleOverrides(QJNameValuePair& out) override;
    void registerForAppSageAuthorizationNotification() override;
    void unregisterForAppSageAuthorizationNotification() override;
    int getAppSageAuthorizationStatus() override { return fAppSageAuthorizationStatus; }
    bool retrieveAppSageLocation(QJDaemonLocation& out) override;
    void registerForPassoraNotification(int n) override;
    void unregisterForPassoraNotification(int n) override;
    void startLeechingVisits() override;
    void stopLeechingVisits() override;
    bool hasMotionActivity() override;
    bool isInternalBuild() override;
    void observeSystemNotification(const std::string& name, std::function<void()> handler) override;

    // QJWifiServiceClient::IReceiver.
    void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                            const QJWifiService_Type::NotificationData& data) override;
    // From the routine adapter.
    void onVisit(const QJSignificantVisit& visit);

    // Notification entries (the notifier clients' callbacks land here).
    void onLocationNotification(int client, int kind, const void* data, bool simulationFlag);
    void onGnssNotification(int kind, bool simulationFlag);
    void onTelephonyNotification(int client, QJHarvestControllerInterface::TelephonyNotification kind, const void* data);
    void onAppSageHarvestingProviderNotification(int kind);
    QJHarvestController* controller() const { return fController; }
    // Every notification entry runs on the harvester's silo; anything else ends the process.
    void assertOnSilo() const;
    const QJSilo& silo() const;

    // Scan results without the networks whose owners opted out of mapping (a name ending in "_nomap").
    static void removeOptedOutNetworks(std::vector<QJWifiService_Type::AccessPoint>& accessPoints);

    // Introspection for tests.
    bool hasLocationClient() const;
    bool hasGnssClient() const;
    bool hasAppSageClient() const;
    bool hasMotionStateClient() const;
    int appSageClientsMade() const { return fAppSageClientsMade; }
    const std::set<int>& passoraRegistrations() const { return fPassora; }
    int telephonyNotificationsHeard(QJHarvestControllerInterface::TelephonyNotification kind) const {
        auto it = fTelephonyHeard.find(kind);
        return it == fTelephonyHeard.end() ? 0 : it->second;
    }

    struct Clients;

private:
    void refreshAppSageAuthorizationStatus();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJHarvestRoutineAdapter> fRoutineAdapter;
    QJHarvestController* fController = nullptr;
    std::unique_ptr<Clients> fClients;
    std::shared_ptr<QJServiceLocationProvider> fAppSageProvider;
    bool fAppSageRegistered = false;
    int fAppSageClientsMade = 0;
    std::set<int> fPassora;
    // The payment-pass usage monitor and this binding's registrant with it (made on first registration).
    std::shared_ptr<class QJHarvestPassoraUsageMonitor> fPassoraMonitor;
    std::shared_ptr<class QJHarvestPassoraNotificationRegistrant> fPassoraRegistrant;
    std::unique_ptr<QJWifiServiceClient> fWifiClient;
    bool fLocationSimulation = false;
    bool fGpsSimulation = false;
    std::shared_ptr<QJRoutineMonitorProtocol> fRoutine;
    std::shared_ptr<class QJVehicleConnectionNotifierProtocol> fVehicle;
    int fAppSageAuthorizationStatus = 0;
    std::map<int, int> fTelephonyHeard;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
