#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJGnssSessionStatistics.h"

#include "Platform/Log/PVLog.h"

#include <mutex>
#include <sstream>

namespace {
std::mutex gGnssSessionMutex;
std::function<void(const QJDaemonStats_Type::LocationGPSSessionStatistics&,
                   const QJDaemonStats_Type::LocationGpsPersistentStatistics&)>&
gnssSessionObserver() {
    static auto* observer =
        new std::function<void(const QJDaemonStats_Type::LocationGPSSessionStatistics&,
                               const QJDaemonStats_Type::LocationGpsPersistentStatistics&)>;
    return *observer;
}
PVLogRef gnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}
} // namespace

std::string QJDaemonStats_Type::metricHeaderToString(const MetricHeader& metric) {
    std::ostringstream text;
    text << "valid," << (metric.valid ? 1 : 0) << ",timestamp," << metric.timestamp << ",bundleId,"
         << metric.bundleId;
    return text.str();
}

void QJDaemonStats::setGnssSessionMetricObserver(
    std::function<void(const QJDaemonStats_Type::LocationGPSSessionStatistics&,
                       const QJDaemonStats_Type::LocationGpsPersistentStatistics&)>
        observer) {
    std::lock_guard<std::mutex> lock(gGnssSessionMutex);
    gnssSessionObserver() = std::move(observer);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationGPSSessionStatistics& session,
                                 const QJDaemonStats_Type::LocationGpsPersistentStatistics& persistent) {
    // No diagnostics metrics service exists on this platform: the record is logged and observed.
    PVLOG_DEFAULT(gnssLog(),
                  "{\"msg%{public}.0s\":\"LocationGPSSessionStatistics\", \"sessionDuration\":%{public}llu, "
                  "\"yieldCount\":%{public}llu, \"epochCount\":%{public}llu, \"numSessions\":%{public}d, "
                  "\"numCrash\":%{public}d}",
                  "", (unsigned long long)session.sessionDuration, (unsigned long long)session.yieldCount,
                  (unsigned long long)session.epochCount, persistent.numSessions, persistent.numCrash);
    std::function<void(const QJDaemonStats_Type::LocationGPSSessionStatistics&,
                       const QJDaemonStats_Type::LocationGpsPersistentStatistics&)>
        observer;
    {
        std::lock_guard<std::mutex> lock(gGnssSessionMutex);
        observer = gnssSessionObserver();
    }
    if (observer)
        observer(session, persistent);
}
