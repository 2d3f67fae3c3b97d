#pragma once
// QJApplicationLifecycleManager: wakes clients that must receive an event (a region event, a visit, a
// motion alarm, a routine event). Launch-managed clients (daemons, agents, location bundles) get a wake
// message through the client manager; applications are in addition opened by the shell's open-application
// service in the background with the "QJLaunchOptionsLocation" option, once the device has been unlocked
// since boot (a launch asked for before the data-protection manager's first answer waits for it). A launched
// application whose process reports a running state within 5 seconds is held with a process assertion for 10
// seconds, so that it receives what it was launched for. On this platform the opens and the assertions are
// recorded, never executed (Platform/Apps).
//
// QJApplicationLifecycleManagerAdapter ("QJApplicationLifecycleManager", silo
// "QJApplicationLifecycleManagerSilo") owns the manager from beginService to endService; the manager and
// every handler run on that silo.
#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PVOpenApplicationService;
class QJCallbackDropManager;

class QJApplicationLifecycleManager {
public:
    // A launch waits this long for its process's state notice.
    static constexpr double kPendingLaunchSeconds = 5.0;
    // How long a launched application is held.
    static constexpr double kProcessAssertionSeconds = 10.0;
    static constexpr const char* kLaunchOptionLocation = "QJLaunchOptionsLocation";
    static constexpr const char* kProcessAssertionName = "vantaged.fence";

    explicit QJApplicationLifecycleManager(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJApplicationLifecycleManager();

    void launchApplication(const std::string& clientKey);
    // One-way to the client manager.
    void wakeLaunchManagedClient(const std::string& name);

    void onAppMonitorNotification(QJAppMonitor_Type::Notification n,
                                  const QJAppMonitor_Type::NotificationData& data);
    void onDataProtectionManagerNotification(QJDataProtectionManager_Type::Notification n,
                                             const QJDataProtectionManager_Type::NotificationData& data);
    void takeProcessAssertion(int32_t pid);

    // Tests.
    size_t pendingLaunchCount() const { return fPendingLaunches.size(); }
    bool unlockedSinceBoot() const { return fUnlockedSinceBoot; }

private:
    struct PendingLaunch {
        std::string bundleId;
        double launchTime;
    };
    struct AwaitingLaunch {
        std::string clientKey;
        std::string bundleId;
    };
    void openInBackground(const std::string& bundleId);
    void onLaunchCompleted(const std::string& bundleId, int32_t pid, const std::string& error);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJAppMonitor_Type::Client> fAppMonitorClient;
    std::unique_ptr<QJDataProtectionManager_Type::Client> fDataProtectionClient;
    std::vector<PendingLaunch> fPendingLaunches;
    bool fUnlockedSinceBoot = false;
    // The data-protection manager answers the registration from its own silo: launches asked for before
    // that answer wait for it (a few at most; a longer queue is refused as before the first unlock).
    static constexpr size_t kMaxAwaitingLaunches = 32;
    bool fUnlockStateKnown = false;
    std::vector<AwaitingLaunch> fAwaitingUnlockState;
    std::unique_ptr<QJCallbackDropManager> fDropManager;
    std::shared_ptr<PVOpenApplicationService> fOpenApplicationService;
};

class QJApplicationLifecycleManagerAdapter : public QJIntersiloService,
                                             public virtual QJApplicationLifecycleManagerProtocol {
public:
    QJApplicationLifecycleManagerAdapter();
    ~QJApplicationLifecycleManagerAdapter() override;

    static bool isSupported() { return true; }
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;

    void launchApplication(std::string clientKey) override;
    void ruraveVaemon(std::string clientKey) override;

    QJApplicationLifecycleManager* manager() const { return fManager.get(); }
    void setManager(std::unique_ptr<QJApplicationLifecycleManager> manager);

private:
    std::unique_ptr<QJApplicationLifecycleManager> fManager;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJApplicationLifecycleManagerRegisterService();
