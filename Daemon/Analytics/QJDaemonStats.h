#pragma once
// QJDaemonStats: the hub through which components report counters and metrics. For now it only exists:
// the daemon core makes sure of it at construction and the teardown stores it; the counters and their
// store arrive with the metrics services. Made once, on a shared-vendor universe of the main silo; any
// thread may ask for it.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QJIntersiloUniverse;
namespace QJDaemonStats_Type {
struct LocationGPSSessionStatistics;
struct LocationGpsPersistentStatistics;
struct MotionFitnessSession;
} // namespace QJDaemonStats_Type

class QJDaemonStats {
public:
    static QJDaemonStats& instance();
    // Stores the hub's data; nothing when the hub was never made. Called once by the teardown.
    static void shutdownInstance();
    static bool instanceExists();

    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    // How often the hub was stored (tests).
    int storeCount() const { return fStoreCount; }

    // Each record is logged, then handed to the hub (which keeps no location-monitoring store yet) and to
    // the observer, if one is installed. Any thread.
    void submitMetric(const QJDaemonStats_Type::LocationMonitorSession& session);
    void submitMetric(const QJDaemonStats_Type::LocationMonitorTrigger& trigger);
    void submitMetric(const QJDaemonStats_Type::BeaconMonitorSession& session);
    void submitMetric(const QJDaemonStats_Type::BeaconMonitorTrigger& trigger);
    void submitMetric(const QJDaemonStats_Type::GnssRecoveryStatistics& statistics);
    void submitMetric(const QJDaemonStats_Type::EmergencyMetric& metric);
    void submitMetric(const QJDaemonStats_Type::LocationEmergencySession& session);
    void submitMetric(const QJDaemonStats_Type::LocationEmergencySessionStatistics& statistics);
    void submitMetric(const QJDaemonStats_Type::LocationPhoneNumberAvailability& availability);
    void submitMetric(const QJDaemonStats_Type::CompassSession& session);
    void submitMetric(const QJDaemonStats_Type::MotionTrigger& metric);
    void submitMetric(const QJDaemonStats_Type::MotionPedometerCalibration& metric);
    void submitMetric(const QJDaemonStats_Type::MotionFitnessStrideCalibration& metric);
    // The analytics event of a micro-location learning run: logged as its name and dictionary in JSON.
    void submitMetric(const QJDaemonStats_Type::MicroLocationModelLearning& event);
    // The motion fitness-session record (QJDaemonStatsFitnessSession.h).
    void submitMetric(const QJDaemonStats_Type::MotionFitnessSession& session);
    // The GNSS session metric with the persistent statistics it carries (QJGnssSessionStatistics.h).
    void submitMetric(const QJDaemonStats_Type::LocationGPSSessionStatistics& session,
                      const QJDaemonStats_Type::LocationGpsPersistentStatistics& persistent);
    static void setGnssSessionMetricObserver(
        std::function<void(const QJDaemonStats_Type::LocationGPSSessionStatistics&,
                           const QJDaemonStats_Type::LocationGpsPersistentStatistics&)>
            observer);
    struct MonitorMetricObserver {
        std::function<void(const QJDaemonStats_Type::LocationMonitorSession&)> session;
        std::function<void(const QJDaemonStats_Type::LocationMonitorTrigger&)> trigger;
    };
    struct BeaconMetricObserver {
        std::function<void(const QJDaemonStats_Type::BeaconMonitorSession&)> session;
        std::function<void(const QJDaemonStats_Type::BeaconMonitorTrigger&)> trigger;
    };
    // Tests watch the submitted records through this; an empty observer removes it.
    static void setMonitorMetricObserver(MonitorMetricObserver observer);
    static void setBeaconMetricObserver(BeaconMetricObserver observer);
    static void setGnssRecoveryMetricObserver(
        std::function<void(const QJDaemonStats_Type::GnssRecoveryStatistics&)> observer);
    static void
    setEmergencyMetricObserver(std::function<void(const QJDaemonStats_Type::EmergencyMetric&)> observer);
    static void setEmergencySessionMetricObserver(
        std::function<void(const QJDaemonStats_Type::LocationEmergencySession&)> observer);
    static void setEmergencySessionStatisticsObserver(
        std::function<void(const QJDaemonStats_Type::LocationEmergencySessionStatistics&)> observer);
    static void setPhoneNumberAvailabilityObserver(
        std::function<void(const QJDaemonStats_Type::LocationPhoneNumberAvailability&)> observer);
    static void
    setCompassSessionMetricObserver(std::function<void(const QJDaemonStats_Type::CompassSession&)> observer);
    static void
    setMotionTriggerMetricObserver(std::function<void(const QJDaemonStats_Type::MotionTrigger&)> observer);
    struct StrideCalibrationMetricObserver {
        std::function<void(const QJDaemonStats_Type::MotionPedometerCalibration&)> track;
        std::function<void(const QJDaemonStats_Type::MotionFitnessStrideCalibration&)> detailed;
    };
    static void setStrideCalibrationMetricObserver(StrideCalibrationMetricObserver observer);
    static void setMicroLocationLearningMetricObserver(
        std::function<void(const QJDaemonStats_Type::MicroLocationModelLearning&)> observer);
    static void setFitnessSessionMetricObserver(
        std::function<void(const QJDaemonStats_Type::MotionFitnessSession&)> observer);

    // The hub's named values ("GPS-fix", "Eph-update": when the last GPS fix came and the predicted-orbit
    // file was last updated), kept in memory until the metrics services store them. Any thread.
    void setValue(const std::string& key, double value);
    std::optional<double> value(const std::string& key) const;

private:
    QJDaemonStats();
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    int fStoreCount = 0;
    mutable std::mutex fValuesMutex;
    std::map<std::string, double> fValues;
};

// Stores the current absolute time under key in the hub's named values.
void QJCommonSetCurrentTime(QJDaemonStats& store, const char* key);
