#pragma once
// The swim notifier ("QJSwimNotifier") as its clients reach it; notification 0 carries a swim entry.
#include "Platform/MotionFramework/QJSwimEntry.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJSwimNotifier;

struct QJSwimNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationSwimEntry = 0;
    struct NotificationData {
        QJSwimEntry entry;
    };
    static constexpr const char* kServiceName = "QJSwimNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJSwimNotifier_Type>;
    // A block run on the service's silo with its working notifier (null when there is none).
    using Block = std::function<void(QJSwimNotifier* notifier)>;
};
