#include "Daemon/Shared/Harvester/QJNavigationSession.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVLog.h"

#include <cmath>
#include <cstdint>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

// Whole seconds for the metric; a negative or non-finite span (a clock step) counts as none.
uint64_t wholeSeconds(double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

} // namespace

void QJNavigationSession::appendKnownBatteryState(double now) {
    if (batteryStateTime > 0)
        batteryStates.push_back({now, batteryLevel, charging});
}

void QJNavigationSession::start() {
    if (!isActive()) {
        const double now = owner.getCurrentTime();
        startTime = now;
        appendKnownBatteryState(now);
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"HARVEST NAVIGATION SESSION: start navigation session\"}");
    }
}

void QJNavigationSession::startAutomotiveActivity() {
    if (automotiveActivityStartTime >= 0)
        return;
    automotiveActivityStartTime = owner.getCurrentTime();
    QJ_COMMON_LOG(harvesterLog(), kPVLogTypeInfo, 2,
                  "{\"msg\":\"HARVEST NAVIGATION SESSION: start automotive activity\"}");
    start();
}

void QJNavigationSession::stopAutomotiveActivity() {
    if (automotiveActivityStartTime < 0)
        return;
    automotiveActivityDuration += owner.getCurrentTime() - automotiveActivityStartTime;
    automotiveActivityStartTime = -1;
    QJ_COMMON_LOG(harvesterLog(), kPVLogTypeInfo, 2,
                  "{\"msg\":\"HARVEST NAVIGATION SESSION: stop automotive activity\"}");
    stop();
}

void QJNavigationSession::startVehicleConnected() {
    if (vehicleConnectedStartTime >= 0)
        return;
    vehicleConnectedStartTime = owner.getCurrentTime();
    QJ_COMMON_LOG(harvesterLog(), kPVLogTypeInfo, 2,
                  "{\"msg\":\"HARVEST NAVIGATION SESSION: start vehicle connected\"}");
    start();
}

void QJNavigationSession::stopVehicleConnected() {
    if (vehicleConnectedStartTime < 0)
        return;
    isVehicleConnectedDuration += owner.getCurrentTime() - vehicleConnectedStartTime;
    vehicleConnectedStartTime = -1;
    QJ_COMMON_LOG(harvesterLog(), kPVLogTypeInfo, 2,
                  "{\"msg\":\"HARVEST NAVIGATION SESSION: stop vehicle connected\"}");
    stop();
}

void QJNavigationSession::stop() {
    if (!isActive() || automotiveActivityStartTime >= 0 || vehicleConnectedStartTime >= 0)
        return;
    const double now = owner.getCurrentTime();
    duration = now - startTime;
    startTime = -1;
    appendKnownBatteryState(now);
    const std::string identifier = owner.getMetricsIdentifier();
    const bool hasFirst = !batteryStates.empty();
    const bool hasLast = batteryStates.size() >= 2;
    PVLOG_DEFAULT(harvesterLog(),
                  "HARVEST NAVIGATION SESSION: stop navigation session, identifier, %{private}s, duration, %.3f, "
                  "automtiveActivityDuration, %.3f, isVehicleConnectedDuration, %.3f, gpsDuration, %.3f, "
                  "proactiveGpsDuration, %.3f, mapsUsed, %d, batteryStates, %lu, beggining, level, %f, charging, "
                  "%d, end, level, %f, charging, %d",
                  identifier.c_str(), duration, automotiveActivityDuration, isVehicleConnectedDuration, gpsDuration,
                  proactiveGpsDuration, int(mapsUsed), static_cast<unsigned long>(batteryStates.size()),
                  hasFirst ? double(batteryStates.front().level) : -1.0, hasFirst ? int(batteryStates.front().charging) : -1,
                  hasLast ? double(batteryStates.back().level) : -1.0, hasLast ? int(batteryStates.back().charging) : -1);

    QJDaemonStats_Type::LocationNavigationSession metric;
    metric.valid = true;
    metric.timestamp = now;
    metric.identifier = identifier;
    metric.duration = wholeSeconds(duration);
    metric.automotiveActivityDuration = wholeSeconds(automotiveActivityDuration);
    metric.isVehicleConnectedDuration = wholeSeconds(isVehicleConnectedDuration);
    metric.gpsDuration = wholeSeconds(gpsDuration);
    metric.proactiveGpsDuration = wholeSeconds(proactiveGpsDuration);
    metric.mapsUsed = mapsUsed;
    for (const BatteryState& state : batteryStates) {
        QJDaemonStats_Type::LocationNavigationSession::BatteryState entry;
        entry.valid = true;
        entry.timestamp = state.time;
        entry.level = PVSaturateToInteger<int64_t>(double(state.level) * 10000); // the platform's level
        entry.charging = state.charging;
        metric.batteryStates.push_back(entry);
    }
    QJDaemonStats::instance().submitMetric(metric);

    duration = 0;
    automotiveActivityDuration = 0;
    isVehicleConnectedDuration = 0;
    gpsDuration = 0;
    proactiveGpsStartTime = -1;
    proactiveGpsDuration = 0;
    mapsUsed = false;
    batteryStates.clear();
}

void QJNavigationSession::addGpsDuration(double seconds) {
    if (isActive())
        gpsDuration += seconds;
}

void QJNavigationSession::onGpsRegistered() {
    if (isActive() && proactiveGpsStartTime < 0)
        proactiveGpsStartTime = owner.getCurrentTime();
}

void QJNavigationSession::onGpsUnregistered() {
    if (isActive() && proactiveGpsStartTime >= 0) {
        proactiveGpsDuration += owner.getCurrentTime() - proactiveGpsStartTime;
        proactiveGpsStartTime = -1;
    }
}

void QJNavigationSession::addBatteryState(bool isCharging, float level) {
    const double now = owner.getCurrentTime();
    batteryStateTime = now;
    batteryLevel = level;
    charging = isCharging;
    if (!isActive())
        return;
    if (!batteryStates.empty() && batteryStates.back().charging == isCharging &&
        now - batteryStates.back().time < kBatteryStateInterval)
        return;
    batteryStates.push_back({now, level, isCharging});
}
