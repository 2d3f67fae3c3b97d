/*
 * Binds the generic notifier-fed input source to odometer entries: the specialization tells the
 * shared template which notifications to use, where the entry sits in their data and how to log
 * it, and the constants are the settings the step-count notifier passes when it builds the source.
 */
#pragma once
// The odometer-entry instance of the input-source family: the step-count notifier's "PedestrianOdometer"
// input (spectating notification 4 "CyclingSpectator"; notification 2 "Cycling", which runs the GPS
// odometry, while active).
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Shared/StepCount/QJVerbenaInput.h"
#include "Shared/Intersilo/QJSilo.h"

template <> struct QJVerbenaNotifierOf<QJOdometerEntry> {
    using Type = QJOdometerNotifier_Type;
    static constexpr int32_t kActive = QJOdometerNotifier_Type::kNotificationCycling;
    static constexpr int32_t kSpectator = QJOdometerNotifier_Type::kNotificationCyclingSpectator;
    // Returns a reference into the notification data, so it is valid only as long as that data is.
    static const QJOdometerEntry& entryOf(const Type::NotificationData& data) { return data.odometer; }
    static void log(const QJOdometerEntry& e, const char* name) {
        QJ_COMMON_LOG(
            QJVerbena::log(), kPVLogTypeDebug, 2,
            "Input, Odometer, time stamp, %.8lf, distance, %.8f, GPS altitude, %.8lf, estimated "
            "speed(m/s), %.8lf, odometer, %.8lf, accuracy, %.8lf, speed accuracy, %.8lf, timestampGps, "
            "%.8lf, rawSpeed, %.8f, srcName, %{public}s",
            e.startTime, e.distance, e.gpsAltitude, e.gpsSpeed, e.odometer, e.accuracy, e.gpsSpeedAccuracy,
            e.timestampGps, e.rawSpeed, name);
    }
};

using QJPedestrianOdometerInput = QJVerbenaSourceFromNotifier<QJOdometerEntry>;

namespace QJPedestrianOdometer {
constexpr const char* kName = "PedestrianOdometer";
// This and the next two constants are passed to the input's constructor one after another as plain
// doubles, so a swapped order would still compile.
constexpr double kLatency = 5;
constexpr double kMatchTolerance = 5;
constexpr double kActivationWindow = 30;
} // namespace QJPedestrianOdometer
