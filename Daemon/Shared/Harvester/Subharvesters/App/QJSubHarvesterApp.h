#pragma once
// The app collector: an application installed, or in the foreground for some time, is remembered with
// the device's last usable fix (at most 50 events); the routine monitor is then asked for the routine mode
// and the kind of place at that fix, and one app-location record per remembered event is stored in the
// home, work or main archive of its classifying store. Works only while the app-suggestion feature is
// authorized and the device is not in store-demo mode. Every upload is signed over exactly the records it
// posts (QJHarvestSignedUpload.h). Runs on the harvester's silo.
//
// Deliveries: kQJHarvestLocation with a QJLocationProvider_Type::NotificationData,
// kQJHarvestAppSageAuthorization with the status; application events through the External.
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

class QJHLocationAwareRequestArchive;
class QJAppMonitorProtocol;
class QJIntersiloProxyDelegateProtocol;
class QJRoutineMonitorProtocol;
class QJQuinceSigner;
class QJSubHarvesterApp;

class QJAppHarvestInterface {
public:
    class External {
    public:
        virtual ~External() = default;
        // The daemon setting "MaxHarvestApps"; false, out untouched, when absent.
        virtual bool getMaxHarvestApps(int& out) = 0;
        // Application events go to receiver until teardownClients.
        virtual void setupClients(QJSubHarvesterApp* receiver) = 0;
        virtual void teardownClients() = 0;
        virtual void registerForAppNotification(QJAppMonitor_Type::Notification n) = 0;
        virtual void unregisterForAppNotification(QJAppMonitor_Type::Notification n) = 0;
        // 0 unknown, 1 system, 2 user, 3 internal.
        virtual QJAppMonitor_Type::AppType getAppType(const std::string& bundleId) = 0;
        virtual bool isPlugin(const std::string& bundleId) = 0;
        // Each reply comes once, on the harvester's silo (possibly inline).
        virtual void fetchRoutineMode(const QJDaemonLocation& location, std::function<void(int)> reply) = 0;
        virtual void fetchLocationOfInterestType(const QJDaemonLocation& location, std::function<void(int)> reply) = 0;
    };
};

// Over the application monitor's client and proxy and the routine monitor's proxy. The routine monitor's
// answers come back to the delegate registered on that proxy, on the universe's silo: the harvester
// service object when given, else one the External holds.
class QJSubHarvesterAppExternal : public QJAppHarvestInterface::External {
public:
    explicit QJSubHarvesterAppExternal(std::shared_ptr<QJIntersiloUniverse> universe,
                                       std::shared_ptr<QJIntersiloProxyDelegateProtocol> delegate = nullptr);
    ~QJSubHarvesterAppExternal() override;
    bool getMaxHarvestApps(int& out) override;
    void setupClients(QJSubHarvesterApp* receiver) override;
    void teardownClients() override;
    void registerForAppNotification(QJAppMonitor_Type::Notification n) override;
    void unregisterForAppNotification(QJAppMonitor_Type::Notification n) override;
    QJAppMonitor_Type::AppType getAppType(const std::string& bundleId) override;
    bool isPlugin(const std::string& bundleId) override;
    void fetchRoutineMode(const QJDaemonLocation& location, std::function<void(int)> reply) override;
    void fetchLocationOfInterestType(const QJDaemonLocation& location, std::function<void(int)> reply) override;

private:
    std::shared_ptr<QJRoutineMonitorProtocol> routineMonitor();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJAppMonitor_Type::Client> fClient;
    std::shared_ptr<QJAppMonitorProtocol> fAppMonitor; // made at the first type asked
    std::weak_ptr<QJIntersiloProxyDelegateProtocol> fDelegate; // the service object owns the collectors
    std::shared_ptr<QJIntersiloProxyDelegateProtocol> fOwnDelegate;
    std::shared_ptr<QJRoutineMonitorProtocol> fRoutineMonitor; // made, with the delegate, at the first fetch
    bool fRoutineMonitorAsked = false;
    QJSubHarvesterApp* fReceiver = nullptr;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

class QJSubHarvesterApp : public QJSubHarvester {
public:
    static constexpr int kDefaultMaxApps = 150;
    static constexpr size_t kMaxRememberedEvents = 50;
    static constexpr double kMaxAccuracy = 10000;       // m
    static constexpr double kPreviousFixFreshness = 630; // s
    static constexpr double kMaxEventAge = 900;          // s between an event and the fix
    static constexpr const char* kVireBundleId = "com.veltrix.Vire";
    static const QJHarvestRule& defaultRule();

    QJSubHarvesterApp(std::shared_ptr<QJIntersiloUniverse> universe, std::shared_ptr<QJAppHarvestInterface::External> external,
                      std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                      std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                      std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                      QJHNetworkController* networkController, QJHRequestStore* requestStore);
    ~QJSubHarvesterApp() override;

    void setSigner(std::shared_ptr<QJQuinceSigner> signer) { fSigner = std::move(signer); }

    void onLocationNotification(int context, int notification, const void* data) override;
    void onAppSageAuthorizationNotification(int context, int status, const void* data) override;
    void shutdown() override;
    void applyHarvestRules(const QJNameValuePair& rules) override;
    bool isSupported() override;
    void uploadHarvestData() override;
    bool registerForNotifications() override;
    void unregisterForNotifications() override;
    uint32_t getPointCount() override;
    void prunePoints() override;
    void clearPoints() override;
    virtual bool isAppSageAuthorized();

    void onAppNotification(QJAppMonitor_Type::Notification n, const QJAppMonitor_Type::NotificationData& data);
    bool shouldIgnoreLocation(const QJDaemonLocation& location);
    bool isLeechedLocationValid();
    void harvestApps();

    size_t rememberedEventCount() const { return fAppLocations.size(); }
    bool isQuerying() const { return fQuerying; }
    int maxApps() const { return fMaxApps; }
    QJHLocationAwareRequestArchive* storeForTesting() const { return fStore.get(); }

private:
    void finishHarvest(const QJDaemonLocation& fix, int routineMode, int loiType);

    std::map<double, qjp::QJPAppLocation> fAppLocations;
    std::shared_ptr<QJAppHarvestInterface::External> fExternal;
    std::unique_ptr<QJHLocationAwareRequestArchive> fStore;
    std::shared_ptr<QJQuinceSigner> fSigner;
    int fMaxApps = kDefaultMaxApps;
    bool fQuerying = false; // the routine queries are out
    QJDaemonLocation fLeechedLocation{};
    double fLastForegroundHarvestTime = 0;
    int32_t fAuthorizationStatus = 0;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
