#pragma once
// The heart-rate notifier ("QJMarigoldNotifier") as its clients reach it; notification 4 carries the
// sample of the raw active stream, notification 6 the workout record (a status word and two times).
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <memory>

struct QJMarigoldNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationRawActive = 4;
    static constexpr Notification kNotificationWorkout = 6;
    struct WorkoutRecord {
        int32_t status = 0;
        double first = 0;
        double second = 0;
    };
    struct NotificationData {
        QJMarigoldData marigold;
        WorkoutRecord workout;
    };
    static constexpr const char* kServiceName = "QJMarigoldNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJMarigoldNotifier_Type>;
};
