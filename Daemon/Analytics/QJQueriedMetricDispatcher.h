#pragma once
// The queried metrics: identifiers the metrics service asks the daemon for instead of being sent them.
// The hub registers a callback for each identifier of its registration table at construction (those
// whose condition holds); the callback and the internal service's gesture switch call the dispatcher,
// QJDaemonStats::submitMetric(universe, identifier, requester), which fills the identifier's record
// from the component that owns the figures and submits it through the record's overload.
//
// The owners sit above the hub in the build (the tiles managers, the Wi-Fi service, the calibration
// databases, the coprocessor, the aggregators), so the hub reaches them through QJQueriedMetricSources,
// which the daemon installs before it makes the hub (Daemon/Analytics/QueriedMetrics). A source left
// empty answers nothing: its condition is false and its record is not submitted. The location-services
// state and the gesture switch are read here.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJIntersiloUniverse;

struct QJQueriedMetricSources {
    using Universe = std::shared_ptr<QJIntersiloUniverse>;

    // The Wi-Fi service's scan statistics as the dispatcher logs and counts them.
    struct WifiScanStats {
        uint32_t receivedScans = 0, scanErrors = 0, scanBusies = 0;
        std::array<uint32_t, 13> byType{};
        std::array<std::string, 13> typeNames; // the scan types' names, for the log
        std::string text;                      // the statistics' text form
        size_t cachedType = 5, s2Type = 10;
    };

    // ---- registration conditions ----
    std::function<bool(const Universe&)> supportsMiniCalibration;
    std::function<bool()> hasCoprocessor;
    std::function<bool(const Universe&, const std::string&)> serviceEnabled;
    std::function<bool()> hasFilteredPressure;

    // ---- figures (nullopt or false: nothing to submit) ----
    std::function<std::optional<QJDaemonStats_Type::LocationNetworkQueries>(const Universe&)> networkQueries;
    std::function<std::optional<WifiScanStats>(const Universe&)> wifiScanStats;
    std::function<std::optional<QJDaemonStats_Type::LocationMapMatching>(const Universe&)> mapMatching;
    // The last mini calibration's absolute time (0 or the largest double: none).
    std::function<std::optional<double>(const Universe&)> lastMiniCalibration;
    std::function<bool(QJDaemonStats_Type::MotionGyroBias&)> gyroBias;
    std::function<std::optional<QJDaemonStats_Type::MotionFitnessAllDay>()> fitnessAllDay;
    std::function<bool(QJDaemonStats_Type::CompassSaturations&)> compassSaturations;
    std::function<void()> compassStatisticsFollowUp;
    std::function<std::optional<bool>(const Universe&)> companionOnlyNoGPSRun;
    std::function<std::optional<QJDaemonStats_Type::MotionFitnessDaily>(const Universe&)> fitnessDaily;
    std::function<std::optional<QJDaemonStats_Type::LocationWifiTileSync>(const Universe&)> wifiTileSync;
    std::function<std::optional<QJDaemonStats_Type::MotionBarometerCalibration>(const Universe&)> barometer;
    std::function<bool(QJDaemonStats_Type::MotionGyroDaily&)> gyroDaily;
    std::function<void()> gyroDailyFollowUp;
    std::function<std::optional<QJDaemonStats_Type::LocationCellTowerSources>(const Universe&)>
        cellTowerSources;

    // The motion capabilities (bits 3 and 13 gate the compass and gyro records); null: the platform's.
    std::function<uint64_t()> motionCapabilities;
};

namespace QJQueriedMetrics {
// The requester of the registered callbacks.
inline constexpr const char* kQueriedRequester = "com.veltrix.vantaged-queried";

// Installed before the hub is made (the daemon's start; tests). Any thread.
void setSources(QJQueriedMetricSources sources);
QJQueriedMetricSources sources();

// The identifiers the hub registers, in registration order, under the sources' conditions.
std::vector<QJDaemonStats_Type::MetricId>
registrationTable(const std::shared_ptr<QJIntersiloUniverse>& universe);
} // namespace QJQueriedMetrics
