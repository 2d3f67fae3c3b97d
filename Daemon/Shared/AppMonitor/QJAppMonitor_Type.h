#pragma once
// The application monitor ("QJAppMonitor", Daemon/Shared/AppMonitor/QJAppMonitor.h) as its clients see
// it: the notification kinds (the application states 0 to 6, the registry events 7 and 8, the foreground
// dwell 9), the payload of every kind, the application types and the typed client. Header only, so that
// a client needs no more than the runtime to hear the monitor.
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

    // The kind's name in log lines; "?" past the last kind.
    static const char* notificationName(Notification n) {
        static constexpr const char* kNames[] = {"Unknown",
                                                 "Terminated",
                                                 "BackgroundTaskSuspended",
                                                 "BackgroundRunning",
                                                 "ForegroundRunning",
                                                 "ProcessServer",
                                                 "ForegroundRunningObscured",
                                                 "Registered",
                                                 "Unregistered",
                                                 "ForegroundRunningForSomeTime"};
        return n >= 0 && n <= kNotificationForegroundRunningForSomeTime ? kNames[n] : "?";
    }

    struct NotificationData {
        int32_t pid = -1;     // none given: -1 (always so for kinds 7 and 8)
        std::string bundleId; // none given: empty
    };

    // 0 when the registry gives no type or an unrecognised one.
    using AppType = int32_t;
    static constexpr AppType kAppTypeUnknown = 0;
    static constexpr AppType kAppTypeSystem = 1;
    static constexpr AppType kAppTypeUser = 2;
    static constexpr AppType kAppTypeInternal = 3;

    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJAppMonitor_Type>;
};
