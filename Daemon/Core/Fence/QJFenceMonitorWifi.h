#pragma once
// The Wi-Fi sub-monitor of the region monitor: keeps the regions to watch by Wi-Fi (each for entry or
// exit), programs their access points into the background scan (recalculations coalesced on a 5-second
// one-shot timer), and turns Wi-Fi events (background entry and exit, roam, Wi-Fi lost or joined, power,
// wake) into triggers for the region monitor. A notifier of the region monitor family; it lives on the
// region monitor's silo, where every entry point runs, each holding the notifier's mutex.
#include "Daemon/Core/Fence/QJFenceMonitorTypes.h"
#include "Daemon/Core/Fence/QJIFenceAccessPoints.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QJPowerAssertion;
class QJTimer;
class QJWifiServiceProtocol;
class QJWifiAccessPointLocationService;

// The process-wide access-point location service as the calculator asks it.
class QJFenceAccessPointsOverService : public QJIFenceAccessPoints {
public:
    explicit QJFenceAccessPointsOverService(std::shared_ptr<QJWifiAccessPointLocationService> service);
    std::vector<QJWifiAPLocation> getNearbyWifisForFence(int32_t fenceKey, int32_t scoreFilter,
                                                         double latitude, double longitude, double radius,
                                                         double accuracyLimit, bool flag) override;
    QJWifiAPLocationMap findLocationsOfAccessPoints(const std::vector<QJWifiService_Type::AccessPoint>& aps,
                                                    const QJDaemonLocation& location, double now) override;
    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                    const QJDaemonLocation& location, double now) override;
    void halveScore(const QJMacAddress& mac) override;

private:
    std::shared_ptr<QJWifiAccessPointLocationService> fService;
};

// Its clients are the family's clients, bound to the sub-monitor object.
namespace QJFenceMonitorWifi_Type {
using Client = QJFenceMonitor_Type::Client;
}

class QJFenceMonitorWifi : public QJFenceMonitor_Type::Notifier {
public:
    using Fence = QJFenceManager_Type::Fence;
    static constexpr double kRecalculateDelay = 5;
    static constexpr double kStaleScan = 120;
    static constexpr double kExitSequenceLimit = 3600;
    static constexpr double kDelayTriggerInterval = 900;
    static constexpr int kBudget = 180;

    // accessPoints: the stored access points (none: the process-wide access-point location service).
    explicit QJFenceMonitorWifi(std::shared_ptr<QJIntersiloUniverse> universe,
                                std::shared_ptr<QJIFenceAccessPoints> accessPoints = nullptr);
    ~QJFenceMonitorWifi() override;

    bool startMonitoring(const Fence& fence, bool forEntry);
    bool stopMonitoring(const Fence& fence);
    void handleMonitoringDataChanged(const Fence& fence);
    bool recalculateIfNeeded();
    void updateAirplaneAndCompanionState(bool airplane, bool companion);
    bool isContinuousMonitoringNeeded();
    uint32_t getRecentTriggerEvents(double time, double window);
    bool canMonitorFence(const Fence&, const QJDaemonLocation&) { return true; }
    void shutdown() override;

    // The notification handlers (their callbacks enter them on the silo).
    void onWifiNotificationState(QJWifiService_Type::Notification n,
                                 const QJWifiService_Type::NotificationData& d);
    void onWifiNotificationScan(QJWifiService_Type::Notification n,
                                const QJWifiService_Type::NotificationData& d);
    void onStatusNotification(int32_t notification, int32_t from, int32_t to, bool aboutToSleep,
                              bool recentlyWoke);

    std::string notificationName(QJFenceMonitor_Type::Notification n) override;
    bool registerForNotificationInternal(QJFenceMonitor_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJFenceMonitor_Type::Notification) override { return true; }

    // Diagnostics and tests.
    bool isRecalculationPending();
    bool isPowerAssertionHeld();
    size_t monitoredFenceCount();

private:
    struct Clients;
    void recalculate();
    void recalculateNow();
    void calculateVUvForFences(const std::map<Fence, bool>& fences,
                               std::vector<QJWifiService_Type::AccessPoint>& entry,
                               std::vector<QJWifiService_Type::AccessPoint>& exit,
                               const std::vector<QJWifiService_Type::AccessPoint>& visible, int budget,
                               bool& continuous);
    void resetConsecutiveExits();
    void resetScanResult();
    void takePowerAssertionIfNeeded_nl(bool isRecalculate, const char* reason);
    void post(QJFenceMonitor_Type::Notification n, const QJFenceMonitor_Type::NotificationData& data = {});
    bool trackingAvailable();
    bool locationServicesOnAndNotAirplane();

    std::map<Fence, bool> fMonitoredFences;
    bool fPerformScanOnWake = false;
    std::shared_ptr<QJTimer> fRecalculateTimer;
    std::unique_ptr<Clients> fClients;
    std::shared_ptr<QJWifiServiceProtocol> fWifiService;
    bool fIsContinuousMonitoringNeeded = false;
    bool fIsRecalculate = false;
    bool fIsRecalculationPending = false;
    double fLastRecalculationTrigger = 0;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    double fExitSequenceStart = 0;
    int fConsecutiveExits = 0;
    bool fIsInExitSequence = false;
    std::vector<QJWifiService_Type::AccessPoint> fLastScanResult;
    double fLastScanResultTime = -1.0;
    bool fIsAirplaneMode = false;
    bool fIsCompanionConnected = false;
    QJWifiService_Type::AssociationState fAssociationState;
    bool fIsWoW = false;
    double fLastDelayTriggerTime = -1.0;
    double fLastReachabilityChangeTime = -1.0;
    double fLastBackgroundExitTime = -1.0;
    double fLastBackgroundEntryTime = -1.0;
    double fLastRoamTime = -1.0;
    double fLastFreshScanTime = -1.0;
    std::shared_ptr<QJIFenceAccessPoints> fAccessPoints;
};
