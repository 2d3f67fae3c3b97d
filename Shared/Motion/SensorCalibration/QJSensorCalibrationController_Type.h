#pragma once
// The sensor calibration controller ("QJSensorCalibrationController") as its notifier clients hear it:
// the phases of a gyro mini calibration and the time of the last one. Every notification is kept, so a
// client that registers later hears the last of each.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>

struct QJSensorCalibrationController_Type {
    static constexpr const char* kServiceName = "QJSensorCalibrationController";
    enum Notification : int32_t {
        StartCalibration = 0,    // flag: user initiated
        Teardown = 1,            // flag: user initiated; last of every teardown
        BeginRun = 2,            // flag: urgent; the databases collect samples from here
        AbortRun = 3,            // flag: user initiated
        EndRun = 4,              // flag: user initiated
        LastMiniCalibration = 5, // time: the last calibration, absolute seconds
    };
    union NotificationData {
        bool flag;
        double time;
    };
    enum AbortReason : int32_t {
        BatteryDisconnected = 1,
        Movement = 2,
        Thermal = 3,
        Shutdown = 4,
        Uncloaked = 5,
    };
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJSensorCalibrationController_Type>;
};
