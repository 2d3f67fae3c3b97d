#pragma once
// QJZephyrGpsDeviceShim: hands the pedometer speed, the pedometer speed constraint and the scheduled-dwell
// command of a GPS controller to the baseband GNSS engine through the QMI position-service manager
// ("QJQmiPdsManager"). Each function checks its command (a value must be a finite number; a time or a
// duration too large for the request's field is refused too), converts its times and units and sends one
// request; a refused command writes one warning and sends nothing. No state: any silo; the requests are
// queued to the manager's silo.
#include <memory>

class QJQmiPdsManagerProtocol;
struct QJGNSSPedometerAssistanceCommand;
struct QJGNSSPedometerConstraintAssistanceCommand;
struct QJScheduledDwellCommand;

class QJZephyrGpsDeviceShim {
public:
    // To the manager of the process-wide vendor.
    static void injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& command);
    static void injectAssistancePedometerSpeedConstraint(const QJGNSSPedometerConstraintAssistanceCommand& command);
    static void injectAssistanceScheduledDwell(const QJScheduledDwellCommand& command);

    // The same to a manager the caller holds (the baseband controller's own proxy); null sends nothing.
    static void injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& command,
                                               const std::shared_ptr<QJQmiPdsManagerProtocol>& manager);
    static void injectAssistancePedometerSpeedConstraint(const QJGNSSPedometerConstraintAssistanceCommand& command,
                                                         const std::shared_ptr<QJQmiPdsManagerProtocol>& manager);
    static void injectAssistanceScheduledDwell(const QJScheduledDwellCommand& command,
                                               const std::shared_ptr<QJQmiPdsManagerProtocol>& manager);

    static constexpr double kAbsoluteToUnixSeconds = 978307200.0;
    static constexpr double kSigmaTo95Percent = 1.95996398454005;
    static constexpr double kMinimumSpeedUncertainty = 0.001;
    static constexpr double kMinimumDwellPeriod = 600.0, kMaximumDwellPeriod = 1500.0;
};
