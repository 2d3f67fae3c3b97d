#pragma once
// What the mediator reads of the ski notifier ("QJSkiNotifier", notification 1 begins with the ski
// state), which is not built yet; until it comes the vendor has no such service and the client hears
// nothing.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>

struct QJSkiNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationSkiState = 1;
    struct NotificationData {
        uint8_t skiState = 0;
    };
    static constexpr const char* kServiceName = "QJSkiNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJSkiNotifier_Type>;
};
