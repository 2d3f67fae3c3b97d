#pragma once
// The ski notifier ("QJSkiNotifier") as its clients see it: notification 0 is a stored ski entry,
// notification 1 says whether ski tracking is on (the record's first byte). The notifier itself belongs
// to the ski service; a vendor without it gives clients no proxy, so they hear nothing.
#include "Platform/MotionFramework/QJSkiEntry.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>

struct QJSkiNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationSkiEntry = 0;
    static constexpr Notification kNotificationTracking = 1;
    using NotificationData = QJSkiEntry;
    static constexpr const char* kServiceName = "QJSkiNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJSkiNotifier_Type>;
};
