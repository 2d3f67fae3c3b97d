#pragma once
// The real-time collector: while the trip policy sees the user moving or in a vehicle with traffic use
// authorized, one GNSS (or accessory) fix per harvest interval goes into a small ring in memory; a batch
// of at least the minimum duration's points is handed to the maps service when the push service is
// connected or the navigation application is a location client. Nothing goes to the request store or the
// harvest network. It also owns the traffic-service timer: every fix pushes it 31 s ahead; when it fires
// the GPS monitor hears that vehicular speed is gone (fixes older than 30 s) and the proactive policy
// weighs GNSS again. Runs on the harvester's silo; the timer fires on the main run loop and hops onto it.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Shared/Harvester/Common/QJTracksHarvestDataType.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qjp {
class QJPLocationCollectionRequest;
}

class QJRealtimeHarvestInterface {
public:
    class External {
    public:
        virtual ~External() = default;
        // One batch to the maps service's reporter; nothing comes back.
        virtual void submitRealtimeRequest(const qjp::QJPLocationCollectionRequest& request) = 0;
        virtual bool isNavigationAppLocationClient() = 0;
        // Daemon settings "MinRealtimeHarvestDuration" and "RealtimeHarvesting"; false, out untouched,
        // when absent.
        virtual bool getMinRealtimeHarvestDuration(int32_t& out) = 0;
        virtual bool getRealtimeHarvestingSetting(bool& out) = 0;
        virtual void getPushServiceConnectionState(bool& out) = 0;
        // A timer on the main run loop (common modes) calling callback; DBL_MAX: never.
        virtual std::shared_ptr<QJHarvestSystemInterface::Timer> createTimer(const char* name,
                                                                             std::function<void()> callback,
                                                                             double firstFireTime,
                                                                             double interval) = 0;
        // The client manager marks the client as receiving location.
        virtual void markReceivingLocationInformation(const QJClientManager_Type::Name& client) = 0;
        virtual bool isPhone() = 0;
    };
};

class QJSubHarvesterRealtimeExternal : public QJRealtimeHarvestInterface::External {
public:
    explicit QJSubHarvesterRealtimeExternal(std::shared_ptr<QJIntersiloUniverse> universe)
        : fUniverse(std::move(universe)) {}
    void submitRealtimeRequest(const qjp::QJPLocationCollectionRequest& request) override;
    bool isNavigationAppLocationClient() override;
    bool getMinRealtimeHarvestDuration(int32_t& out) override;
    bool getRealtimeHarvestingSetting(bool& out) override;
    void getPushServiceConnectionState(bool& out) override;
    std::shared_ptr<QJHarvestSystemInterface::Timer> createTimer(const char* name,
                                                                 std::function<void()> callback,
                                                                 double firstFireTime,
                                                                 double interval) override;
    void markReceivingLocationInformation(const QJClientManager_Type::Name& client) override;
    bool isPhone() override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

// One kept fix: the fix, the mode indicator of its notification and the trip record at that moment.
struct QJRealtimeHarvestPoint {
    QJDaemonLocation location{};
    int32_t modeIndicator = 78;
    QJTracksHarvestDataType::HarvestData tracksData;
};

// A ring of a fixed capacity: a push into a full ring overwrites the oldest; with capacity 0 nothing is
// kept. Storage is sized when the capacity changes (which empties the ring), never by a push.
class QJRealtimeHarvestRing {
public:
    void setCapacity(size_t capacity);
    size_t capacity() const { return fStorage.size(); }
    size_t count() const { return fCount; }
    bool empty() const { return fCount == 0; }
    void push(const QJRealtimeHarvestPoint& point);
    QJRealtimeHarvestPoint pop(); // the oldest; the ring must not be empty
    const QJRealtimeHarvestPoint& oldest() const { return fStorage[fStart]; }
    const QJRealtimeHarvestPoint& newest() const { return fStorage[(fStart + fCount - 1) % fStorage.size()]; }
    void clear() { fStart = fCount = 0; }

private:
    std::vector<QJRealtimeHarvestPoint> fStorage;
    size_t fStart = 0;
    size_t fCount = 0;
};

class QJSubHarvesterRealtime : public QJSubHarvester {
public:
    static constexpr size_t kMaxCapacity = 500;
    static constexpr double kMinMaxHarvestAge = 900;                  // s
    static constexpr double kTrafficServiceDisableGap = 30;           // s
    static constexpr int32_t kDefaultMinRealtimeHarvestDuration = 30; // s
    static const QJHarvestRule& defaultRule();

    QJSubHarvesterRealtime(std::shared_ptr<QJIntersiloUniverse> universe,
                           std::shared_ptr<QJRealtimeHarvestInterface::External> external,
                           std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                           std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                           std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                           std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
                           std::shared_ptr<QJHarvestPolicyInterface::Proactive> proactivePolicy,
                           std::shared_ptr<QJHarvestPolicyInterface::Trip> tripPolicy,
                           QJHNetworkController* networkController, QJHRequestStore* requestStore);
    ~QJSubHarvesterRealtime() override;

    // data: the validated fix (QJDaemonLocation).
    void onGpsLocationNotification(int context, int notification, const void* data) override;
    void shutdown() override;
    void applyHarvestRules(const QJNameValuePair& rules) override;
    bool isSupported() override;
    void onDaemonStatusNotification(QJDaemonStatus_Type::Notification notification,
                                    const QJDaemonStatus_Type::NotificationData& data) override;
    bool uploadRequirementsMet() override;
    void uploadHarvestData() override;
    bool registerForNotifications() override;
    void unregisterForNotifications() override;
    uint32_t getPointCount() override;
    void prunePoints() override;
    void clearPoints() override;
    // The larger of 900 s and twice the upload interval, held below the controller's maximum age.
    double getMaxHarvestAge() override;
    void onSubmitMetrics() override;

    // The traffic-service timer's work; called on the main run loop, it runs on the harvester's silo.
    void onTrafficServiceTimer();

    bool realtimeEnabled() const { return fRealtimeEnabled; }
    int32_t minRealtimeHarvestDuration() const { return fMinRealtimeHarvestDuration; }
    size_t capacity() const { return fPoints.capacity(); }
    bool pushConnected() const { return fPushConnected; }
    const QJDaemonStats_Type::LocationRealtimeHarvest& realtimeMetrics() const { return fRealtimeMetrics; }
    const QJClientManager_Type::Name& trafficClientName() const { return fTrafficClientName; }

private:
    void startNewBatch();
    void resetRealtimeMetrics();
    void trafficServiceTimerFired();
    bool isBudgetAvailable();

    std::shared_ptr<QJRealtimeHarvestInterface::External> fExternal;
    std::shared_ptr<QJHarvestMonitorInterface::Gps> fGpsMonitor;
    std::shared_ptr<QJHarvestPolicyInterface::Proactive> fProactivePolicy;
    std::shared_ptr<QJHarvestPolicyInterface::Trip> fTripPolicy;
    bool fRealtimeEnabled = true;
    int32_t fMinRealtimeHarvestDuration = kDefaultMinRealtimeHarvestDuration;
    QJDaemonStats_Type::LocationRealtimeHarvest fRealtimeMetrics;
    QJRealtimeHarvestRing fPoints;
    double fLastRealtimeHarvestTime = 0;
    std::shared_ptr<QJHarvestSystemInterface::Timer> fTrafficServiceTimer;
    QJClientManager_Type::Name fTrafficClientName;
    std::string fLastTripId;
    bool fPushConnected = false;
    // Cleared on the silo when the collector goes: a timer callback already on its way does nothing.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
