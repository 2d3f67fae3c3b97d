#pragma once
// The application monitor ("QJAppMonitor") as its clients see it: the notification kinds (the
// application states 0 to 6, the registry events 7 and 8, the foreground dwell 9), the payload of every
// kind and the typed client. The monitor comes with the context monitors; until then the vendor has no
// class for the name and a client hears nothing.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <string>

struct QJAppMonitor_Type {
    static constexpr const char* kServiceName = "QJAppMonitor";

    using Notification = int32_t;
    static constexpr Notification kNotificationUnknown = 0;
    static constexpr Notification kNotificationTerminated = 1;
    static constexpr Notification kNotificationBackgroundTaskSuspended = 2;
    static constexpr Notification kNotificationBackgroundRunning = 3;
    static constexpr Notification kNotificationForegroundRunning = 4;
    static constexpr Notification kNotificationProcessServer = 5;
    static constexpr Notification kNotificationForegroundRunningObscured = 6;
    static constexpr Notification kNotificationRegistered = 7;
    static constexpr Notification kNotificationUnregistered = 8;
    static constexpr Notification kNotificationForegroundRunningForSomeTime = 9;

    struct NotificationData {
        int32_t pid = -1;     // none given: -1 (always so for kinds 7 and 8)
        std::string bundleId; // none given: empty
    };

    // 0 when the registry gives no type or an unrecognised one.
    using AppType = int32_t;

    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJAppMonitor_Type>;
};
