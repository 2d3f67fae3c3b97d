#pragma once
// QJFenceManager: the region manager service's working object, on "QJFenceManagerSilo". It adds,
// removes and answers the state of every client's circular regions, with the per-client limits, a
// fine-region rate limiter and a start delay, and announces entries and exits to its clients (the region
// subscriptions): a first determination stays silent unless it can be trusted, the owning application is
// launched, and an announced event is replayed to a client of the same application registering within
// 10 seconds. It owns the authorization manager (the store), the region monitor and the data download
// manager, all on its silo, and reacts to their notifications and to the client manager's.
//
// Every operation takes the notifier's recursive mutex; the _nl operations, fenceStatusChanged and
// notifyFenceStatusChanged expect it held. QJFenceManagerAdapter is the service object in front of it.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Fence/QJFence.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PVTransaction;
class QJFenceAuthorizationManager;
class QJFenceDataDownloadManager;
class QJFenceMonitor;
class QJNameValuePair;
class QJPersistentTimer;
class QJTimer;
namespace QJFenceMonitor_Type {
struct NotificationData;
}
namespace QJFenceDataDownloadManager_Type {
struct NotificationData;
}
namespace QJFenceAuthorizationManager_Type {
struct NotificationData;
}

class QJFenceManager : public QJFenceManager_Type::Notifier {
public:
    using Fence = QJFenceManager_Type::Fence;
    static constexpr int kMaxFencesPerClient = 20;
    static constexpr double kPendingLifetime = 10;

    // The members and outside services; what is left empty is the daemon's.
    struct Parts {
        std::unique_ptr<QJFenceAuthorizationManager> authorization;
        std::unique_ptr<QJFenceMonitor> monitor;
        std::unique_ptr<QJFenceDataDownloadManager> download;
        // Launches an application in the background for an entry or exit.
        std::function<void(const std::string& bundleId)> launchApplication;
    };

    struct Bucket {
        int32_t tokens = 40;
        double lastRefill = 0;
        int32_t capacity = 40;
        int32_t tokensPerRefill = 1;
        double interval = 360;
        void refill(double now);
    };

    explicit QJFenceManager(std::shared_ptr<QJIntersiloUniverse> universe, Parts parts = {});
    ~QJFenceManager() override;

    void start();
    void shutdown() override;
    bool addFence(const Fence& fence);
    bool removeFence(const Fence& fence);
    void requestRegionState(const Fence& fence);
    bool hasMonitoredFences(const std::string& bundleId);
    void getFencesForBundle(const std::string& key, std::vector<Fence>& out);
    void getAllFencesForBundle(const std::string& bundleId, std::vector<Fence>& out);
    bool isAuthorized(const std::string& bundleId, const std::string& onBehalfBundleId);

    void startMonitoringAllFences_nl();
    void resetFenceMonitoring_nl();
    void startMonitoringFences_nl(const std::vector<Fence>& fences);
    void stopMonitoringFences_nl(const std::vector<Fence>& fences);
    void maintenanceActiveRateLimiters();

    // Entries and exits.
    void fenceStatusChanged(const Fence& fence, int32_t status, const QJDaemonLocation& location);
    void notifyFenceStatusChanged(const Fence& fence, int32_t status, const QJDaemonLocation& location);
    bool sendFenceStatusNotification(const Fence& fence, int32_t status, const QJDaemonLocation& location,
                                     int client);
    bool registerForNotification(int client, QJFenceManager_Type::Notification n,
                                 const std::string& info) override;
    using QJFenceManager_Type::Notifier::registerForNotification;

    void onClientNotification(int32_t notification, const QJClientManager_Type::NotificationData& data);
    void onMonitorNotification(int32_t notification, const QJFenceMonitor_Type::NotificationData& data);
    void onDataDownloadNotification(int32_t notification,
                                    const QJFenceDataDownloadManager_Type::NotificationData& d);
    void onAuthorizationNotification(int32_t notification,
                                     const QJFenceAuthorizationManager_Type::NotificationData& d);
    void onStartTimer();

    std::string notificationName(QJFenceManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJFenceManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJFenceManager_Type::Notification) override { return true; }
    bool shouldNotifyClient(int client, QJFenceManager_Type::Notification n,
                            const QJFenceManager_Type::NotificationData& data, char& info,
                            std::string& registration) override;

    // The exempt client keys (no limit on the number of fences).
    static bool isExemptClientKey(const std::string& key);
    // The simulation service's description of a fence.
    static void fenceToSimulationNvp(QJNameValuePair& out, const Fence& fence);

    // Diagnostics and tests.
    bool isStarted();
    size_t pendingNotificationCount();
    bool bucketFor(const std::string& key, Bucket& out);
    double startTime();
    double stopTime();
    QJFenceAuthorizationManager& authorization() { return *fAuthorization; }
    QJFenceMonitor& monitor() { return *fMonitor; }
    QJFenceDataDownloadManager& download() { return *fDownload; }

private:
    struct Pending {
        int32_t status = QJFenceManager_Type::Unknown;
        double time = 0;
        QJDaemonLocation location;
        std::shared_ptr<PVTransaction> transaction;
    };
    struct Clients;
    void init();
    void assertOwned();
    void sendToAll(QJFenceManager_Type::Notification n, const QJFenceManager_Type::NotificationData& data);
    void showTriggerNotice(const Fence& fence, int32_t status, const QJDaemonLocation& location);
    void erasePendingOlderThan(double now);
    void schedulePendingSweep();

    std::unique_ptr<QJFenceAuthorizationManager> fAuthorization;
    std::unique_ptr<QJFenceMonitor> fMonitor;
    std::unique_ptr<QJFenceDataDownloadManager> fDownload;
    std::function<void(const std::string&)> fLaunchApplication;
    QJDistanceCalc fDistanceCalc;
    bool fStarted = false;
    std::unique_ptr<QJPersistentTimer> fStartTimer;
    double fStartTime = 0;
    double fStopTime = 0;
    double fStartDelay = 180;
    std::map<Fence, Pending> fPendingNotifications;
    std::shared_ptr<QJTimer> fPendingTimer;
    std::map<std::string, Bucket> fBuckets;
    std::unique_ptr<Clients> fClients;
    bool fShutdown = false;
};
