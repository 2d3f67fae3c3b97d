#pragma once
// The fitness-machine notifier ("QJFitnessMachineNotifier") as its clients see it: notification 0 is a
// new merged datum.
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineData.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>

struct QJFitnessMachineNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationData = 0;
    struct NotificationData {
        _QJFitnessMachineData data;
    };
    static constexpr const char* kServiceName = "QJFitnessMachineNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJFitnessMachineNotifier_Type>;
};
