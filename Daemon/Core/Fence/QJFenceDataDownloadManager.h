#pragma once
// QJFenceDataDownloadManager: keeps the monitored fences supplied with the access points around them.
// For each group of nearby fences (a combined fence) it asks the network location provider for a nearby
// query tagged with the members' keys, and the Wi-Fi tiles manager for the tile around the centre; large,
// throttled and shifted-frame groups get tiles only. It decides when a download may happen (location
// services on, reachability or the paired phone, no failure in the last 900 s, at most five queries in
// flight, data old enough for the connection, the background-transfer conditions) and re-evaluates on a
// 12-hour wake timer. Reports each fence's download, failure, and the invalidation of all data.
//
// Not a service: a member of the region manager on its silo; every operation holds the notifier's
// recursive mutex. What it asks of other services goes through External.
#include "Daemon/Core/Fence/QJFence.h"
#include "Daemon/Core/Fence/QJObjectNotifierClient.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

class QJPersistentTimer;

namespace QJFenceDataDownloadManager_Type {
enum Notification : int32_t {
    kNotificationDataDownloaded = 0,
    kNotificationDataDownloadFailure = 1,
    kNotificationDataDownloadInvalidated = 2,
};
struct NotificationData {
    QJFenceManager_Type::Fence fence;
    bool isFirstDownload = false;
};
using Notifier = QJNotifier<Notification, NotificationData, char, std::string>;
using Client = QJObjectNotifierClient<Notifier>;
} // namespace QJFenceDataDownloadManager_Type

class QJFenceDataDownloadManager : public QJFenceDataDownloadManager_Type::Notifier {
public:
    using Fence = QJFenceManager_Type::Fence;
    using CombinedFence = QJFenceManager_Type::CombinedFence;
    static constexpr int kMaxQueries = 5;
    static constexpr double kErrorBackoff = 900;
    static constexpr double kTimerPeriod = 43200;
    static constexpr double kLargeAge = 172800;
    static constexpr double kSmallAge = 345600;

    class External {
    public:
        virtual ~External() = default;
        // Subscribes the manager to the network location provider (2, 3), the daemon status (6, 9) and
        // the companion link (5); the background-transfer conditions are followed on demand.
        virtual void attach(QJFenceDataDownloadManager& manager) = 0;
        virtual void detach() = 0;
        virtual int locationServicesState() = 0;
        virtual int32_t reachability() = 0;
        // The tag of the nearby query started (0 or more), or negative.
        virtual int32_t queryNearbys(const QJDaemonLocation& location, const std::vector<int32_t>& keys) = 0;
        virtual void requestTile(double latitude, double longitude) = 0;
        virtual void setConditionMonitoring(bool on) = 0;
        virtual bool isWatch() = 0;
    };
    static std::unique_ptr<External> makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJFenceDataDownloadManager(std::shared_ptr<QJIntersiloUniverse> universe,
                                        std::unique_ptr<External> external = nullptr);
    ~QJFenceDataDownloadManager() override;

    void addFencesForDataDownload(const std::vector<Fence>& fences);
    void removeFencesForDataDownload(const std::vector<Fence>& fences);
    void removeAllFencesForDataDownload();
    void refreshDataForFence(const Fence& fence);
    void checkDownloadState();
    void rescheduleDownloadTimer();
    void networkQueryDone(int32_t tag, bool isSuccess, int32_t numOfVuv, int32_t numOfCells);

    void onNetworkLocationNotification(int32_t notification, int32_t tag, int32_t wifis, int32_t cells);
    void onStatusNotification(int32_t notification, int32_t from, int32_t to);
    void onCompanionNotification(int32_t notification, bool wasNearby, bool isNearby);
    void onBTANotification(int32_t notification, bool realtimeFrom, bool realtimeTo, bool largeFrom,
                           bool largeTo);
    void onFenceDownloadTimer();

    void shutdown() override;
    std::string notificationName(QJFenceDataDownloadManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJFenceDataDownloadManager_Type::Notification) override {
        return true;
    }
    bool unregisterForNotificationInternal(QJFenceDataDownloadManager_Type::Notification) override {
        return true;
    }

    // Diagnostics and tests.
    int getNumOfQueries();

private:
    int32_t startQuery(const CombinedFence& combined);
    void startMonitoringDownloadConditions();
    void stopMonitoringDownloadConditions();

    std::unique_ptr<External> fExternal;
    std::unique_ptr<QJPersistentTimer> fFenceDownloadTimer;
    std::list<CombinedFence> fCombinedFences;
    double fLastQueryErrorTime = 0;
    bool fIsRealtime = false;
    bool fIsLarge = false;
    bool fIsMonitoringConditions = false;
    Fence fRefreshFence;
    bool fIsCompanionNearby = false;
    double fLastTimerFire = -1;
};
