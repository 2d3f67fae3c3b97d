#include "Daemon/Analytics/QJDaemonStatsFitnessSession.h"
#include "Daemon/Analytics/QJDaemonStats.h"

#include "Platform/Log/PVLog.h"

#include <mutex>

namespace {
std::mutex gFitnessMutex;
std::function<void(const QJDaemonStats_Type::MotionFitnessSession&)>& fitnessObserver() {
    static auto* observer = new std::function<void(const QJDaemonStats_Type::MotionFitnessSession&)>;
    return *observer;
}
PVLogRef fitnessStatsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Metrics");
    return log;
}
} // namespace

void QJDaemonStats::setFitnessSessionMetricObserver(
    std::function<void(const QJDaemonStats_Type::MotionFitnessSession&)> observer) {
    std::lock_guard<std::mutex> lock(gFitnessMutex);
    fitnessObserver() = std::move(observer);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionFitnessSession& m) {
    // The coarse location stays out of this line: the collector's own description logs it privately.
    PVLOG_DEFAULT(fitnessStatsLog(),
                  "{\"msg%{public}.0s\":\"MotionFitnessSession\", \"timestamp\":%{public}.3f, "
                  "\"workout\":%{public}d, \"SeshDuration\":%{public}d, \"WillPause\":%{public}d, "
                  "\"WillResume\":%{public}d, \"ResumeFalse\":%{public}d, \"isLongSession\":%{public}d}",
                  "", m.timestamp, m.workout, m.SeshDuration, m.WillPause, m.WillResume, m.ResumeFalse,
                  int(m.isLongSession));
    std::function<void(const QJDaemonStats_Type::MotionFitnessSession&)> observer;
    {
        std::lock_guard<std::mutex> lock(gFitnessMutex);
        observer = fitnessObserver();
    }
    if (observer)
        observer(m);
}
