/*
 * Answers metric queries by building a record on demand from replaceable source functions.
 * registerQueriedMetrics asks registrationTable which identifiers fit this device and registers
 * one callback for each; the callback leads to the static submitMetric, which gathers the data and
 * passes a typed record to the hub. The sources are shared state behind a mutex, and both paths
 * work on a copy of them. When a source is missing, some metrics go out with defaults and others
 * are not sent, case by case.
 */
#include "Daemon/Analytics/QJQueriedMetricDispatcher.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace {

using namespace QJDaemonStats_Type;
using Universe = std::shared_ptr<QJIntersiloUniverse>;

// Guards gSources. It is held just long enough to copy or replace the set, not while a source
// function runs.
std::mutex gSourcesMutex;
QJQueriedMetricSources gSources;

// A source function, when set, takes the place of the platform's own capability word.
uint64_t capabilities(const QJQueriedMetricSources& s) {
    return s.motionCapabilities ? s.motionCapabilities() : QJPlatformInfo::motionCaps().word;
}

// An unset function counts as false, so a missing source leaves its metric unregistered.
bool has(const std::function<bool()>& f) {
    return f && f();
}

bool serviceEnabled(const QJQueriedMetricSources& s, const Universe& universe, const char* name) {
    return s.serviceEnabled && s.serviceEnabled(universe, name);
}

// The header every queried record gets before its overload.
template <class R> void stamp(R& record) {
    // Call this after a record has been copied from a source, because the copy would overwrite the
    // header fields.
    record.valid = true;
    record.timestamp = PVAbsoluteTimeGetCurrent();
}

// Sends a record even when no statistics are available; its counts then come from a default
// WifiScanStats.
void submitWifiUsage(const QJQueriedMetricSources& s, const Universe& universe, const std::string& text) {
    QJQueriedMetricSources::WifiScanStats stats;
    if (s.wifiScanStats) {
        if (auto got = s.wifiScanStats(universe))
            stats = *got;
    }
    QJ_LEGACY_DEBUG("stats: %{public}s", stats.text.c_str());
    uint64_t sum = 0;
    for (size_t i = 0; i < stats.byType.size(); ++i) {
        // typeNames is read with the index of byType, so it must have at least as many entries.
        QJ_LEGACY_DEBUG("stats: type, %d, %{public}s, count, %d", int(i), stats.typeNames[i].c_str(),
                        int(stats.byType[i]));
        sum += stats.byType[i];
    }
    // An index outside the table means that there is no such type, and it counts as zero.
    const uint64_t cached = stats.cachedType < stats.byType.size() ? stats.byType[stats.cachedType] : 0;
    LocationWifiUsage record;
    stamp(record);
    record.bundleId = text;
    // Sums past the 32-bit range are held to it.
    const auto clamp = [](uint64_t v) { return int32_t(std::min<uint64_t>(v, INT32_MAX)); };
    record.totalScans = clamp(stats.receivedScans);
    // Triggered scans are those not served from the cache: counts 5, 3 and 2 with cachedType 1
    // give 10 - 3 = 7.
    record.triggeredScans = clamp(sum > cached ? sum - cached : sum);
    record.totalScansS2 = clamp(stats.s2Type < stats.byType.size() ? stats.byType[stats.s2Type] : 0);
    record.scanFailures = clamp(stats.scanErrors);
    record.scanBusies = clamp(stats.scanBusies);
    QJDaemonStats::instance().submitMetric(record);
}

// Whole hours since the given time, cut toward zero: 9000 seconds ago gives 2, and a time 5400
// seconds ahead gives -1. The largest int32 stands for "never", which covers a missing, zero,
// unset or non-finite time.
int32_t hoursSince(std::optional<double> last) {
    if (!last || *last == 0 || *last == std::numeric_limits<double>::max() || !std::isfinite(*last))
        return std::numeric_limits<int32_t>::max();
    const double hours = std::trunc((PVAbsoluteTimeGetCurrent() - *last) / 3600.0);
    // Both limits are tested before the cast, because converting a double outside the int32 range
    // is undefined.
    if (!(hours > double(std::numeric_limits<int32_t>::min())))
        return std::numeric_limits<int32_t>::min();
    if (!(hours < double(std::numeric_limits<int32_t>::max())))
        return std::numeric_limits<int32_t>::max();
    return int32_t(hours);
}

} // namespace

namespace QJQueriedMetrics {

// Replaces the whole set, so a function left empty in the new set is gone afterwards.
void setSources(QJQueriedMetricSources sources) {
    std::lock_guard<std::mutex> lock(gSourcesMutex);
    gSources = std::move(sources);
}

// Returns a copy, so callers run the functions without the lock, and a function may itself call
// setSources without a deadlock.
QJQueriedMetricSources sources() {
    std::lock_guard<std::mutex> lock(gSourcesMutex);
    return gSources;
}

// The first six identifiers and 0xa0013 apply to every device; the others depend on capabilities,
// services or the kind of device.
std::vector<MetricId> registrationTable(const Universe& universe) {
    const QJQueriedMetricSources s = sources();
    std::vector<MetricId> ids = {0xa0001, 0xa0009, 0xa000a, 0xa000c, 0xa002a, 0xa0007};
    if (s.supportsMiniCalibration && s.supportsMiniCalibration(universe))
        ids.push_back(0xa000d);
    if (has(s.hasCoprocessor))
        ids.push_back(0xa0010);
    const uint64_t caps = capabilities(s);
    // Bits 3 and 13 are tested again in submitMetric, so the two places must stay in step. A word
    // of 0x2008 has both and adds both metrics.
    if (caps & (1u << 3))
        ids.push_back(0xa0016);
    if (caps & (1u << 13))
        ids.push_back(0xa0023);
    if (serviceEnabled(s, universe, "QJCompanionActivityMTXAggregator"))
        ids.push_back(0xa0019);
    ids.push_back(0xa0013);
    if (QJPlatformInfo::isWatchCompanion() && serviceEnabled(s, universe, "QJStepCountNotifier"))
        ids.push_back(0xa0017);
    if (!QJPlatformInfo::isWatch() && has(s.hasFilteredPressure))
        ids.push_back(0xa0022);
    return ids;
}

} // namespace QJQueriedMetrics

void QJDaemonStats::registerQueriedMetrics() {
    // Without a connection there is nothing to register with, and the call has no effect.
    if (!fConnection)
        return;
    const Universe hub = universe();
    for (MetricId id : QJQueriedMetrics::registrationTable(hub)) {
        // The hub lives with the process; the universe is what the dispatcher needs of it.
        fConnection->RegisterQueriableMetricCallbackForIdentifier(
            [hub](MetricId identifier) {
                // The callback holds its own shared_ptr to the universe, which keeps it alive as
                // long as the callback exists. The fixed requester name becomes the bundle id in
                // the records that carry one.
                QJDaemonStats::submitMetric(hub, identifier, QJQueriedMetrics::kQueriedRequester);
            },
            id);
    }
}

// The type of the local record picks the hub's submitMetric overload, so each case must build the
// record type that belongs to its identifier.
void QJDaemonStats::submitMetric(const Universe& universe, MetricId identifier, const std::string& text) {
    QJ_LEGACY_DEBUG("submitting metric %x for %{public}s", identifier, text.c_str());
    const QJQueriedMetricSources s = QJQueriedMetrics::sources();
    QJDaemonStats& hub = QJDaemonStats::instance();
    switch (identifier) {
    case 0xa0001: {
        LocationServicesState record;
        stamp(record);
        record.bundleId = text;
        // Any result other than 1 is reported as disabled.
        record.enabled = QJCommonGetLocationServicesEnabled() == 1;
        record.event = -1;
        hub.submitMetric(record);
        return;
    }
    case 0xa0007: {
        MotionState record;
        stamp(record);
        record.bundleId = text;
        record.motionType = 0;
        bool enabled = true; // on while the switch was never set
        QJDaemonSettings::instance()->getExact("GestureServiceEnabled", enabled);
        record.enabled = enabled;
        hub.submitMetric(record);
        return;
    }
    case 0xa0009: {
        LocationNetworkQueries record;
        if (s.networkQueries) {
            if (auto got = s.networkQueries(universe))
                record = *got;
        }
        // Stamped after the copy above, and outside the check, so a record without source data
        // still goes out with a valid header.
        stamp(record);
        record.bundleId = text;
        hub.submitMetric(record);
        return;
    }
    case 0xa000a:
        submitWifiUsage(s, universe, text);
        return;
    case 0xa000c: {
        auto got = s.mapMatching ? s.mapMatching(universe) : std::nullopt;
        // With no data nothing is sent, unlike the network queries above.
        if (!got)
            return;
        LocationMapMatching record = *got;
        stamp(record);
        record.bundleId = text;
        hub.submitMetric(record);
        return;
    }
    case 0xa000d: {
        MotionGyroMiniCal record;
        stamp(record);
        // With no source or no calibration time the record is still sent, with the largest int32
        // as its hours.
        record.hoursElapsed =
            hoursSince(s.lastMiniCalibration ? s.lastMiniCalibration(universe) : std::nullopt);
        hub.submitMetric(record);
        return;
    }
    case 0xa0010: {
        MotionGyroBias record;
        // Minimums start at the largest value and the maximum at the lowest, so that a first real
        // sample can replace them. For floats the lowest is -max(), as min() is the smallest
        // positive normal number.
        record.minDuration = std::numeric_limits<uint64_t>::max();
        record.minTemperature = std::numeric_limits<float>::max();
        record.maxTemperature = -std::numeric_limits<float>::max();
        // The source fills the record in place, and returning false means there is nothing to
        // send.
        if (!s.gyroBias || !s.gyroBias(record))
            return;
        stamp(record);
        hub.submitMetric(record);
        return;
    }
    case 0xa0013: {
        auto got = s.fitnessAllDay ? s.fitnessAllDay() : std::nullopt;
        if (!got)
            return;
        stamp(*got);
        hub.submitMetric(*got);
        return;
    }
    case 0xa0016: {
        CompassSaturations record;
        record.magMagnitudeMin = std::numeric_limits<int32_t>::max();
        record.magMagnitudeMax = -1;
        record.maxCalibrationQuality3D = -1.0f;
        record.deltaBiasHighQuality3D = -1;
        record.deltaRadiusHighQuality3D = -1;
        // Tested here as well because this function can be called directly with any identifier,
        // not just through the registration table.
        if (!(capabilities(s) & (1u << 3)) || !s.compassSaturations)
            return;
        s.compassSaturations(record);
        stamp(record);
        hub.submitMetric(record);
        // Runs after the record has been submitted, and not at all when the case returned early.
        if (s.compassStatisticsFollowUp)
            s.compassStatisticsFollowUp();
        return;
    }
    case 0xa0017: {
        MotionNoGPSRunAllDay record;
        stamp(record);
        auto got = s.companionOnlyNoGPSRun ? s.companionOnlyNoGPSRun(universe) : std::nullopt;
        // A missing answer is reported as false, and the record is sent either way.
        record.companionOnlyNoGPSRun = got.value_or(false);
        hub.submitMetric(record);
        return;
    }
    case 0xa0019: {
        auto got = s.fitnessDaily ? s.fitnessDaily(universe) : std::nullopt;
        // The source decides whether the record is valid, so only the timestamp is renewed; stamp
        // would set valid itself.
        if (!got || !got->valid)
            return;
        got->timestamp = PVAbsoluteTimeGetCurrent();
        hub.submitMetric(*got);
        return;
    }
    case 0xa001e: {
        LocationWifiTileSync record;
        if (s.wifiTileSync) {
            if (auto got = s.wifiTileSync(universe))
                record = *got;
        }
        stamp(record);
        record.bundleIdentifier = text;
        hub.submitMetric(record);
        return;
    }
    case 0xa0022: {
        auto got = s.barometer ? s.barometer(universe) : std::nullopt;
        // Same rule as for the daily fitness record: an invalid one is dropped, a valid one just
        // gets a new time.
        if (!got || !got->valid)
            return;
        got->timestamp = PVAbsoluteTimeGetCurrent();
        hub.submitMetric(*got);
        return;
    }
    case 0xa0023: {
        MotionGyroDaily record;
        // The starting range is inverted, maximum below minimum, so a record left unfilled can be
        // told from a measured one.
        record.gyroMagMin = std::numeric_limits<int32_t>::max();
        record.gyroMagMax = -1;
        record.minsGyroActive = -1;
        if (!(capabilities(s) & (1u << 13)) || !s.gyroDaily)
            return;
        s.gyroDaily(record);
        stamp(record);
        hub.submitMetric(record);
        if (s.gyroDailyFollowUp)
            s.gyroDailyFollowUp();
        return;
    }
    case 0xa002a: {
        LocationCellTowerSources record;
        if (s.cellTowerSources) {
            if (auto got = s.cellTowerSources(universe))
                record = *got;
        }
        stamp(record);
        record.bundleIdentifier = text;
        hub.submitMetric(record);
        return;
    }
    default:
        // An unknown identifier is logged with its requester, and nothing is submitted.
        QJ_LEGACY_DEFAULT("#Warning unknown metric %x requested for %{public}s", identifier, text.c_str());
        return;
    }
}
