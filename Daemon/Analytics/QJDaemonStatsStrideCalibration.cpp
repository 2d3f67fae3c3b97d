#include "Daemon/Analytics/QJDaemonStats.h"

#include "Platform/Log/PVLog.h"

#include <mutex>

namespace {
std::mutex gStrideMutex;
QJDaemonStats::StrideCalibrationMetricObserver& strideObserver() {
    static auto* observer = new QJDaemonStats::StrideCalibrationMetricObserver;
    return *observer;
}
PVLogRef strideStatsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Metrics");
    return log;
}
QJDaemonStats::StrideCalibrationMetricObserver currentObserver() {
    std::lock_guard<std::mutex> lock(gStrideMutex);
    return strideObserver();
}
} // namespace

void QJDaemonStats::setStrideCalibrationMetricObserver(StrideCalibrationMetricObserver observer) {
    std::lock_guard<std::mutex> lock(gStrideMutex);
    strideObserver() = std::move(observer);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionPedometerCalibration& m) {
    PVLOG_DEFAULT(strideStatsLog(),
                  "{\"msg%{public}.0s\":\"MotionPedometerCalibration\", \"valid\":%{public}d, "
                  "\"timestamp\":%{public}.3f, \"identifier\":%{public, location:escape_only}s, "
                  "\"step\":%{public}d, \"distance\":%{public}f, \"timeLength\":%{public}f, "
                  "\"score\":%{public}f, \"trackdistance\":%{public}f, \"kfactor\":%{public}f, "
                  "\"kfactorupdated\":%{public}f}",
                  "", int(m.valid), m.timestamp, m.identifier.c_str(), m.step, double(m.distance),
                  double(m.timeLength), double(m.score), double(m.trackdistance), double(m.kfactor),
                  double(m.kfactorupdated));
    if (auto observer = currentObserver(); observer.track)
        observer.track(m);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionFitnessStrideCalibration& m) {
    PVLOG_DEFAULT(strideStatsLog(),
                  "{\"msg%{public}.0s\":\"MotionFitnessStrideCalibration\", \"valid\":%{public}d, "
                  "\"timestamp\":%{public}.3f, \"identifier\":%{public, location:escape_only}s, "
                  "\"rawPedTrackDistance\":%{public}lld, \"gpsTrackDistance\":%{public}lld, "
                  "\"calibrationStatus\":%{public}d, \"timeSpanTrack\":%{public}lld, "
                  "\"numStepsTrack\":%{public}d, \"trackGradient\":%{public}lld, \"height\":%{public}d}",
                  "", int(m.valid), m.timestamp, m.identifier.c_str(), (long long)m.rawPedTrackDistance,
                  (long long)m.gpsTrackDistance, m.calibrationStatus, (long long)m.timeSpanTrack,
                  m.numStepsTrack, (long long)m.trackGradient, m.height);
    if (auto observer = currentObserver(); observer.detailed)
        observer.detailed(m);
}
