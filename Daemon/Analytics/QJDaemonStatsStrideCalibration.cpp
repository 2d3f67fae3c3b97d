#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJDaemonStatsSubmit.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <limits>

namespace {
// A count or length of the record as the message's unsigned 32-bit field, held to its range.
uint32_t unsigned32(int64_t value) {
    return uint32_t(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}
int32_t signed32(int64_t value) {
    return int32_t(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}
} // namespace

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionPedometerCalibration& m) {
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,step,%{public}d,distance,%{public}.2f,"
        "timeLength,%{public}.2f,score,%{public}.2f,trackdistance,%{public}.2f,kfactor,%{public}.2f,"
        "kfactorupdated,%{public}.2f",
        int(m.valid), m.timestamp, m.step, double(m.distance), double(m.timeLength), double(m.score),
        double(m.trackdistance), double(m.kfactor), double(m.kfactorupdated));
    mtx::metrics::MotionPedometerCalibration message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(m.timestamp));
    message.set_step(m.step);
    message.set_distance(m.distance);
    message.set_timelength(m.timeLength);
    message.set_score(m.score);
    message.set_trackdistance(m.trackdistance);
    message.set_kfactor(m.kfactor);
    message.set_kfactorupdated(m.kfactorupdated);
    QJDaemonStatsSubmit::submit(connection(), 0xa000f, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionFitnessStrideCalibration& m) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,rawPedTrackDistance,%{public}u,"
                    "gpsTrackDistance,%{public}u,calibrationStatus,%{public}lld,timeSpanTrack,%{public}u,"
                    "numStepsTrack,%{public}u,trackGradient,%{public}d,height,%{public}u",
                    int(m.valid), m.timestamp, unsigned32(m.rawPedTrackDistance),
                    unsigned32(m.gpsTrackDistance), (long long)m.calibrationStatus,
                    unsigned32(m.timeSpanTrack), unsigned32(m.numStepsTrack), signed32(m.trackGradient),
                    unsigned32(m.height));
    mtx::metrics::MotionFitnessStrideCalibration message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(m.timestamp));
    message.set_rawpedtrackdistance(unsigned32(m.rawPedTrackDistance));
    message.set_gpstrackdistance(unsigned32(m.gpsTrackDistance));
    message.set_calibrationstatus(m.calibrationStatus);
    message.set_timespantrack(unsigned32(m.timeSpanTrack));
    message.set_numstepstrack(unsigned32(m.numStepsTrack));
    message.set_trackgradient(signed32(m.trackGradient));
    message.set_height(unsigned32(m.height));
    QJDaemonStatsSubmit::submit(connection(), 0xa0020, message);
}
