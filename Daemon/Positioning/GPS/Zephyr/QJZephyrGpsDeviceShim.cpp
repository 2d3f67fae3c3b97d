#include "Daemon/Positioning/GPS/Zephyr/QJZephyrGpsDeviceShim.h"

#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace {

using Shim = QJZephyrGpsDeviceShim;

bool valid(double value) {
    return std::isfinite(value);
}

std::shared_ptr<QJQmiPdsManagerProtocol> sharedManager() {
    return QJServiceVendor::sharedInstance()->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager");
}

// Milliseconds since 1970 of an absolute time (not negative, finite), or none when they do not fit in 64
// bits: converting such a value would be undefined.
std::optional<uint64_t> unixMilliseconds(double absolute) {
    const double ms = std::round((absolute + Shim::kAbsoluteToUnixSeconds) * 1000.0);
    if (!(ms >= 0.0 && ms < 18446744073709551616.0))
        return std::nullopt;
    return uint64_t(ms);
}

} // namespace

void QJZephyrGpsDeviceShim::injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& command) {
    injectAssistancePedometerSpeed(command, sharedManager());
}

void QJZephyrGpsDeviceShim::injectAssistancePedometerSpeedConstraint(
    const QJGNSSPedometerConstraintAssistanceCommand& command) {
    injectAssistancePedometerSpeedConstraint(command, sharedManager());
}

void QJZephyrGpsDeviceShim::injectAssistanceScheduledDwell(const QJScheduledDwellCommand& command) {
    injectAssistanceScheduledDwell(command, sharedManager());
}

void QJZephyrGpsDeviceShim::injectAssistancePedometerSpeed(
    const QJGNSSPedometerAssistanceCommand& command, const std::shared_ptr<QJQmiPdsManagerProtocol>& manager) {
    std::optional<uint64_t> timestamp;
    if (valid(command.validityTime) && command.validityTime >= 0)
        timestamp = unixMilliseconds(command.validityTime);
    if (!timestamp) {
        QJ_QMI_DEFAULT("#Warning Pedometer Assistance: pedometer assistance command ignored due to invalid "
                       "validity time");
        return;
    }
    if (!valid(command.speed) || command.speed < 0) {
        QJ_QMI_DEFAULT(
            "#Warning Pedometer Assistance: pedometer assistance command ignored due to invalid speed");
        return;
    }
    if (!valid(command.uncertainty) || !(command.uncertainty > 0)) {
        QJ_QMI_DEFAULT("#Warning Pedometer Assistance: pedometer assistance command ignored due to invalid "
                       "estimated speed error");
        return;
    }
    double uncertainty = command.uncertainty * kSigmaTo95Percent;
    if (uncertainty < kMinimumSpeedUncertainty)
        uncertainty = kMinimumSpeedUncertainty;
    if (manager)
        manager->sendInjectSpeedData(0, *timestamp, float(command.speed), float(uncertainty));
}

void QJZephyrGpsDeviceShim::injectAssistancePedometerSpeedConstraint(
    const QJGNSSPedometerConstraintAssistanceCommand& command,
    const std::shared_ptr<QJQmiPdsManagerProtocol>& manager) {
    std::optional<uint64_t> timestamp;
    if (valid(command.validityTime) && command.validityTime >= 0)
        timestamp = unixMilliseconds(command.validityTime);
    if (!timestamp) {
        QJ_QMI_DEFAULT("#Warning Pedometer Assistance: pedometer constraint assistance command ignored due to "
                       "invalid validity time");
        return;
    }
    // The validity duration travels as 32-bit milliseconds: a longer one is refused, not wrapped.
    const double durationMs = valid(command.duration) ? std::round(command.duration * 1000.0) : -1.0;
    if (!valid(command.duration) || !(command.duration > 0) || !(durationMs < 4294967296.0)) {
        QJ_QMI_DEFAULT("#Warning Pedometer Assistance: pedometer constraint assistance command ignored due to "
                       "invalid duration");
        return;
    }
    if (!valid(command.minSpeed) || command.minSpeed < 0) {
        QJ_QMI_DEFAULT("#Warning Pedometer Assistance: pedometer constraint assistance command ignored due to "
                       "invalid minimum speed bound");
        return;
    }
    if (!valid(command.maxSpeed) || command.maxSpeed < command.minSpeed) {
        QJ_QMI_DEFAULT("#Warning Pedometer Assistance: pedometer constraint assistance command ignored due to "
                       "invalid maximum speed bound");
        return;
    }
    if (manager)
        manager->sendInjectSpeedInequalityConstraint(0, *timestamp, uint32_t(durationMs), float(command.minSpeed),
                                                     float(command.maxSpeed));
}

void QJZephyrGpsDeviceShim::injectAssistanceScheduledDwell(
    const QJScheduledDwellCommand& command, const std::shared_ptr<QJQmiPdsManagerProtocol>& manager) {
    if (!command.enable) {
        if (manager)
            manager->sendInjectGNSSMeasurementControl(false, 0);
        return;
    }
    if (!command.dwellPeriod) {
        QJ_QMI_DEFAULT("#Warning Scheduled Dwell: scheduled dwell enable commanded with missing dwell period");
        return;
    }
    double period = *command.dwellPeriod;
    if (!valid(period)) {
        QJ_QMI_DEFAULT("#Warning Scheduled Dwell: scheduled dwell enable commanded with invalid dwell period");
        return;
    }
    if (period < kMinimumDwellPeriod)
        period = kMinimumDwellPeriod;
    if (period > kMaximumDwellPeriod)
        period = kMaximumDwellPeriod;
    if (manager)
        manager->sendInjectGNSSMeasurementControl(true, uint32_t(std::round(period)));
}
