#include "Daemon/Motion/SensorCalibration/QJCompassSessionStatsCollector.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <atomic>

namespace {
std::atomic<int> gSubmitted{0};
std::atomic<int> gStarted{0};

PVLogRef compassLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Compass");
    return log;
}
} // namespace

QJCompassSessionStatsCollector::QJCompassSessionStatsCollector() = default;
QJCompassSessionStatsCollector::~QJCompassSessionStatsCollector() = default;

void QJCompassSessionStatsCollector::start(const std::string& clientIdentifier) {
    QJMotionCore::runSync([this, clientIdentifier] {
        fClient = clientIdentifier;
        fStart = PVAbsoluteTimeGetCurrent();
        fEnd = -1;
        fRunning = true;
        ++gStarted;
    });
}

void QJCompassSessionStatsCollector::stop() {
    QJMotionCore::runSync([this] {
        if (!fRunning)
            return;
        fEnd = PVAbsoluteTimeGetCurrent();
        fRunning = false;
    });
}

void QJCompassSessionStatsCollector::submit() {
    QJMotionCore::runSync([this] {
        PVLOG_DEFAULT(
            compassLog(),
            "{\"msg%{public}.0s\":\"compass session\", \"client\":%{public, location:escape_only}s, "
            "\"duration\":%{public}.1f}",
            "", fClient.c_str(), fEnd >= fStart && fStart >= 0 ? fEnd - fStart : -1.0);
        ++gSubmitted;
    });
}

int QJCompassSessionStatsCollector::submittedCount() {
    return gSubmitted.load();
}

int QJCompassSessionStatsCollector::startedCount() {
    return gStarted.load();
}
