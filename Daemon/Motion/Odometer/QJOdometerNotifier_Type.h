#pragma once
// The odometer notifier ("QJOdometerNotifier") as its clients reach it: the notification numbers and
// the fixed-size record every notification carries. The number says which form is meaningful: the
// odometer entry for 2 "Cycling" and 4 "CyclingSpectator", the elevation entry for 3 "Elevation" and 7
// "ElevationSpectator".
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <memory>

struct QJOdometerNotifier_Type {
    using Notification = int32_t;
    enum : int32_t {
        kNotificationCycling = 2,
        kNotificationElevation = 3,
        kNotificationCyclingSpectator = 4,
        kNotificationCoarseElevation = 5,
        kNotificationSignificantElevation = 6,
        kNotificationElevationSpectator = 7,
    };
    struct NotificationData {
        QJOdometerEntry odometer;
        QJElevationChangeEntry elevation;
    };
    static constexpr const char* kServiceName = "QJOdometerNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJOdometerNotifier_Type>;
};
