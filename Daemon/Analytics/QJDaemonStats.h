#pragma once
// QJDaemonStats: the one hub through which the daemon reports metrics. It is the small persistent store
// "stats" (kept across restarts, written every 600 seconds and at shutdown) and it owns the connection to
// the metrics service (component 10): each submitMetric overload turns its record into the record's
// metrics message and submits it at once; nothing is queued, a failed submission is logged and dropped.
// Made once, over a shared-vendor universe of the main silo; any thread may submit (overloads take no
// lock), and every store operation holds the hub's recursive mutex (QJLockedPersistentStore).
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/Stores/QJLockedPersistentStore.h"

#include <functional>
#include <memory>
#include <string>

namespace mtx {
class MTXServerConnection;
}
class QJIntersiloUniverse;
namespace QJDaemonStats_Type {
struct LocationGPSSessionStatistics;
struct LocationGpsPersistentStatistics;
struct MotionFitnessSession;
} // namespace QJDaemonStats_Type

class QJDaemonStats : public QJLockedPersistentStore {
public:
    static constexpr double kStoreInterval = 600;
    static constexpr uint32_t kComponent = 10;

    // The hub, made on first use (the daemon core asks for it while it is built) with periodic storing on.
    static QJDaemonStats& instance();
    // Stops periodic storing and stores; nothing when the hub was never made. Called once by the teardown.
    static void shutdownInstance();
    static bool instanceExists();
    // Tests: the process-wide hub is gone, its timer stopped, and the next instance() makes a new one.
    static void resetInstanceForTesting();
    // The store timer's callback (context: the hub); runs on the main silo.
    static void onStoreTimer(void* context);

    using QJLockedPersistentStore::setStoreInterval;
    // With onStoreTimer as the callback and the hub as the context; 0 stops periodic storing.
    virtual void setStoreInterval(double interval);
    // The stored pairs as text, shown to the user in the notice "Location Stats".
    void displayStatistics();

    // The hub's universe (the main silo, the shared vendor): the dispatcher's for callers that ask for
    // one metric.
    using QJLockedPersistentStore::universe;

    // Absent when the metrics service could not be reached: then nothing is ever submitted.
    mtx::MTXServerConnection* connection() const { return fConnection.get(); }

    // Each record is logged, converted to its message and submitted; tests read the submitted messages
    // from the metrics service's journal. Any thread.
    void submitMetric(const QJDaemonStats_Type::LocationUpdateSession& session);
    void submitMetric(const QJDaemonStats_Type::LocationVisibilityAssertion& assertion);
    void submitMetric(const QJDaemonStats_Type::LocationMonitorSession& session);
    void submitMetric(const QJDaemonStats_Type::LocationMonitorTrigger& trigger);
    void submitMetric(const QJDaemonStats_Type::BeaconMonitorSession& session);
    void submitMetric(const QJDaemonStats_Type::BeaconMonitorTrigger& trigger);
    // Dropped on a watch, as the other beacon records.
    void submitMetric(const QJDaemonStats_Type::BeaconRangingSession& session);
    void submitMetric(const QJDaemonStats_Type::LocationServicesState& state);
    void submitMetric(const QJDaemonStats_Type::LocationServicesApproval& approval);
    // The queried usage figures.
    void submitMetric(const QJDaemonStats_Type::LocationNetworkQueries& queries);
    void submitMetric(const QJDaemonStats_Type::LocationWifiUsage& usage);
    void submitMetric(const QJDaemonStats_Type::LocationWifiTileSync& sync);
    void submitMetric(const QJDaemonStats_Type::LocationMapMatching& matching);
    void submitMetric(const QJDaemonStats_Type::LocationCellTowerSources& sources);
    // The harvesters' records.
    void submitMetric(const QJDaemonStats_Type::LocationRealtimeHarvest& harvest);
    void submitMetric(const QJDaemonStats_Type::MainHarvesterMetrics& metrics);
    void submitMetric(const QJDaemonStats_Type::SubHarvesterMetrics& metrics);
    void submitMetric(const QJDaemonStats_Type::LocationGnssSWRecoveryStatistics& statistics);
    void submitMetric(const QJDaemonStats_Type::LocationEmergencySession& session);
    void submitMetric(const QJDaemonStats_Type::LocationEmergencySessionStatistics& statistics);
    // The two-part log of the statistics record (category "Emergency"; coordinates private).
    static void
    logEmergencySessionStatistics(const QJDaemonStats_Type::LocationEmergencySessionStatistics& s);
    void submitMetric(const QJDaemonStats_Type::LocationPhoneNumberAvailability& availability);
    void submitMetric(const QJDaemonStats_Type::CompassSession& session);
    void submitMetric(const QJDaemonStats_Type::MotionTrigger& metric);
    // Sent from watches only; elsewhere only logged.
    void submitMetric(const QJDaemonStats_Type::MotionElevationAllDay& elevation);
    void submitMetric(const QJDaemonStats_Type::MotionDropDetection& drop);
    void submitMetric(const QJDaemonStats_Type::MotionPressureTemperatureAllDay& temperatures);
    // The records the metrics service asks for (QJDaemonStatsSensor.cpp).
    void submitMetric(const QJDaemonStats_Type::MotionState& state);
    void submitMetric(const QJDaemonStats_Type::MotionGyroMiniCal& calibration);
    void submitMetric(const QJDaemonStats_Type::MotionGyroBias& bias);
    void submitMetric(const QJDaemonStats_Type::CompassSaturations& saturations);
    void submitMetric(const QJDaemonStats_Type::MotionBarometerCalibration& calibration);
    void submitMetric(const QJDaemonStats_Type::MotionGyroDaily& daily);
    void submitMetric(const QJDaemonStats_Type::LocationNavigationSession& session);
    // The queried fitness records (QJDaemonStatsFitness.cpp). The all-day record's fall figures go out
    // only when fall detection may call for help on a fall-capable device and health data may be
    // submitted.
    void submitMetric(const QJDaemonStats_Type::MotionFitnessAllDay& allDay);
    void submitMetric(const QJDaemonStats_Type::MotionNoGPSRunAllDay& runs);
    void submitMetric(const QJDaemonStats_Type::MotionFitnessDaily& daily);
    void submitMetric(const QJDaemonStats_Type::MotionPedometerCalibration& metric);
    void submitMetric(const QJDaemonStats_Type::MotionFitnessStrideCalibration& metric);
    // The analytics event of a micro-location learning run: sent to the platform's analytics-event
    // service and logged as its name and dictionary in JSON.
    void submitMetric(const QJDaemonStats_Type::MicroLocationModelLearning& event);
    // The motion fitness-session record (QJDaemonStatsFitnessSession.h).
    void submitMetric(const QJDaemonStats_Type::MotionFitnessSession& session);
    // The GNSS session metric with the persistent statistics it carries (QJGnssSessionStatistics.h).
    void submitMetric(const QJDaemonStats_Type::LocationGPSSessionStatistics& session,
                      const QJDaemonStats_Type::LocationGpsPersistentStatistics& persistent);
    // The queried-metric dispatcher (QJQueriedMetricDispatcher.h): fills identifier's record from its
    // owner and submits it; requester becomes the record's bundle identifier where it has one. Never
    // called on the silo of a service it asks. Any other identifier is logged and submits nothing.
    static void submitMetric(const std::shared_ptr<QJIntersiloUniverse>& universe,
                             QJDaemonStats_Type::MetricId identifier, const std::string& requester);

    // Tests watch the learning events through this (they are logged, not submitted); an empty observer
    // removes it.
    static void setMicroLocationLearningMetricObserver(
        std::function<void(const QJDaemonStats_Type::MicroLocationModelLearning&)> observer);

protected:
    // The shared one is made by instance(); tests make their own.
    explicit QJDaemonStats(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDaemonStats() override;

private:
    // The queried-metric callbacks of the registration table, at the end of construction.
    void registerQueriedMetrics();

    std::unique_ptr<mtx::MTXServerConnection> fConnection;
};

// Stores the current platform absolute time as a date under key ("GPS-fix", "Eph-update" in the hub).
void QJCommonSetCurrentTime(QJNameValuePair& store, const char* key);
