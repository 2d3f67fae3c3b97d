#pragma once
// The fall notifier ("QJFallNotifier") as its clients reach it: notification 1 carries one impact event
// (QJFall_Types::ImpactEvent), a fall that may be shown to the user or a stored fall re-sent at a client's
// request. Nothing else is published. Blocks run on the notifier's silo with its working notifier.
#include "Daemon/Motion/Fall/QJFall_Types.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <functional>

class QJFallNotifier;

struct QJFallNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationImpactEvent = 1;
    using NotificationData = QJFall_Types::ImpactEvent;
    static constexpr const char* kServiceName = "QJFallNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJFallNotifier_Type>;
    // Null when the service holds no notifier.
    using Block = std::function<void(QJFallNotifier* notifier)>;
};
