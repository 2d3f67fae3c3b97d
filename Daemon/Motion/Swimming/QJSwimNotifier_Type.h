#pragma once
// The swim notifier ("QJSwimNotifier") as its clients reach it; notification 0 carries a swim entry.
#include "Daemon/Motion/Swimming/QJSwimEntry.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <memory>

struct QJSwimNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationSwimEntry = 0;
    struct NotificationData {
        QJSwimEntry entry;
    };
    static constexpr const char* kServiceName = "QJSwimNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJSwimNotifier_Type>;
};
