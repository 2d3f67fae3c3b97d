// The motion-sensor records the metrics service asks for (motion state, gyro mini calibration, gyro bias
// estimation, compass saturations, barometer calibration, daily gyro) and the navigation session record.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJDaemonStatsSubmit.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace {
using QJDaemonStatsSubmit::msTime;
using QJDaemonStatsSubmit::truncated;

using ull = unsigned long long;
using ll = long long;
} // namespace

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionState& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,"
                    "motionType,%{public}d,enabled,%{public}d,",
                    int(r.valid), r.timestamp, r.bundleId.c_str(), r.motionType, int(r.enabled));
    if (!fConnection)
        return;
    mtx::metrics::MotionState message;
    message.set_timestamp(msTime(r.timestamp));
    message.set_bundleid(r.bundleId);
    message.set_motiontype(r.motionType);
    message.set_enabled(r.enabled);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0007, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionGyroMiniCal& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,hoursElapsed,%{public}d",
                    int(r.valid), r.timestamp, r.hoursElapsed);
    if (!fConnection)
        return;
    mtx::metrics::MotionGyroMiniCal message;
    message.set_timestamp(msTime(r.timestamp));
    message.set_hourselapsed(r.hoursElapsed);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa000d, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionGyroBias& r) {
    const int32_t* c = r.imageCaptures;
    const int32_t* e = r.endConditions;
    const int32_t* b = r.biasChanges;
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,imageCaptures,[%{public}d,%{public}d,"
        "%{public}d,%{public}d,%{public}d,%{public}d],endConditions,[%{public}d,%{public}d,%{public}d,"
        "%{public}d,%{public}d,%{public}d],biasChanges,[%{public}d,%{public}d,%{public}d,%{public}d,"
        "%{public}d,%{public}d,%{public}d,%{public}d],minDuration,%{public}llu,maxDuration,%{public}llu,"
        "meanDuration,%{public}llu,minTemperature,%{public}5.2f,maxTemperature,%{public}5.2f",
        int(r.valid), r.timestamp, c[0], c[1], c[2], c[3], c[4], c[5], e[0], e[1], e[2], e[3], e[4], e[5],
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], ull(r.minDuration), ull(r.maxDuration),
        ull(r.meanDuration), double(r.minTemperature), double(r.maxTemperature));
    if (!fConnection)
        return;
    mtx::metrics::MotionGyroBiasEstimation message;
    message.set_timestamp(msTime(r.timestamp));
    // End conditions first, then image captures.
    for (const int32_t* counts : {e, c}) {
        auto* entry = message.add_endcounts();
        entry->mutable_counts()->Add(counts, counts + 6);
    }
    message.mutable_biaschanges()->Add(b, b + 8);
    // The message's durations are 32 bits wide: the low 32 bits are sent.
    message.set_minduration(uint32_t(r.minDuration));
    message.set_maxduration(uint32_t(r.maxDuration));
    message.set_meanduration(uint32_t(r.meanDuration));
    message.set_mintemperature(truncated(r.minTemperature));
    message.set_maxtemperature(truncated(r.maxTemperature));
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0010, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::CompassSaturations& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,numSaturations,%{public}d,"
                    "meanDeltaTimeSaturationsMsec,%{public}d,magMagnitudeMin,%{public}d,magMagnitudeMax,"
                    "%{public}d,maxCalibrationQuality3D,%{public}f,deltaBiasHighQuality3D,%{public}d,"
                    "deltaRadiusHighQuality3D,%{public}d,numCoverAttachments,%{public}d",
                    int(r.valid), r.timestamp, r.numSaturations, r.meanDeltaTimeSaturationsMsec,
                    r.magMagnitudeMin, r.magMagnitudeMax, double(r.maxCalibrationQuality3D),
                    r.deltaBiasHighQuality3D, r.deltaRadiusHighQuality3D, r.numCoverAttachments);
    if (!fConnection)
        return;
    mtx::metrics::LocationCompassSaturations message;
    message.set_timestamp(msTime(r.timestamp));
    message.set_numsaturations(r.numSaturations);
    message.set_meandeltatimesaturationsmsec(r.meanDeltaTimeSaturationsMsec);
    message.set_magmagnitudemin(r.magMagnitudeMin);
    message.set_magmagnitudemax(r.magMagnitudeMax);
    message.set_maxcalibrationquality3d(r.maxCalibrationQuality3D);
    message.set_deltabiashighquality3d(r.deltaBiasHighQuality3D);
    message.set_deltaradiushighquality3d(r.deltaRadiusHighQuality3D);
    message.set_numcoverattachments(r.numCoverAttachments);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0016, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionBarometerCalibration& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,numCalibrations,%{public}d,"
                    "medianCalibrationValue,%{public}.3f,slope,%{public}.3f,residual,%{public}.3f",
                    int(r.valid), r.timestamp, r.numCalibrations, double(r.medianCalibrationValue),
                    double(r.slope), double(r.residual));
    if (!fConnection)
        return;
    mtx::metrics::MotionBarometerCalibration message;
    message.set_timestamp(msTime(r.timestamp));
    message.set_numcalibrations(r.numCalibrations);
    message.set_mediancalibrationvalue(r.medianCalibrationValue);
    message.set_slope(r.slope);
    message.set_residual(r.residual);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0022, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionGyroDaily& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,gyroMagMin,%{public}d,"
                    "gyroMagMax,%{public}d,minsGyroActive,%{public}d",
                    int(r.valid), r.timestamp, r.gyroMagMin, r.gyroMagMax, r.minsGyroActive);
    if (!fConnection)
        return;
    mtx::metrics::MotionGyroDaily message;
    message.set_timestamp(msTime(r.timestamp));
    message.set_gyromagmin(r.gyroMagMin);
    message.set_gyromagmax(r.gyroMagMax);
    message.set_minsgyroactive(r.minsGyroActive);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0023, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationNavigationSession& r) {
    // The first and the last battery reading; -1 for what is missing (one reading is only the first).
    ll beginLevel = -1, endLevel = -1;
    int beginCharging = -1, endCharging = -1;
    if (!r.batteryStates.empty()) {
        beginLevel = r.batteryStates.front().level;
        beginCharging = int(r.batteryStates.front().charging);
    }
    if (r.batteryStates.size() > 1) {
        endLevel = r.batteryStates.back().level;
        endCharging = int(r.batteryStates.back().charging);
    }
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,identifier,%{public}s,duration,"
                    "%{public}.3llu,automotiveActivityDuration,%{public}.3llu,isVehicleConnectedDuration,"
                    "%{public}.3llu,gpsDuration,%{public}.3llu,proactiveGpsDuration,%{public}.3llu,mapsUsed,"
                    "%{public}d,batteryStates,%{public}lu,beginning,level,%{public}lld,charging,%{public}d,"
                    "ending,level,%{public}lld,charging,%{public}d",
                    int(r.valid), r.timestamp, r.identifier.c_str(), ull(r.duration),
                    ull(r.automotiveActivityDuration), ull(r.isVehicleConnectedDuration), ull(r.gpsDuration),
                    ull(r.proactiveGpsDuration), int(r.mapsUsed), (unsigned long)r.batteryStates.size(),
                    beginLevel, beginCharging, endLevel, endCharging);
    if (!fConnection)
        return;
    mtx::metrics::LocationNavigationSession message;
    message.set_timestamp(msTime(r.timestamp));
    message.set_identifier(r.identifier);
    message.set_duration(r.duration);
    message.set_automotiveactivityduration(r.automotiveActivityDuration);
    message.set_isvehicleconnectedduration(r.isVehicleConnectedDuration);
    message.set_gpsduration(r.gpsDuration);
    message.set_proactivegpsduration(r.proactiveGpsDuration);
    message.set_mapsused(r.mapsUsed);
    message.clear_batterystates();
    for (const auto& state : r.batteryStates) {
        auto* sent = message.add_batterystates();
        sent->set_timestamp(msTime(state.timestamp));
        sent->set_level(state.level);
        sent->set_charging(state.charging);
    }
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0015, message);
}
