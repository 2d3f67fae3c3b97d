#pragma once
// The motion hint logger ("QJMotionHintLogger") as its clients reach it. It publishes no notifications:
// it is a notifier only to have a service's shape.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <functional>

class QJMotionHintLogger;

struct QJMotionHintLogger_Type {
    using Notification = int32_t;
    using NotificationData = char;
    static constexpr const char* kServiceName = "QJMotionHintLogger";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJMotionHintLogger_Type>;
};

using QJMotionHintLoggerBlock = std::function<void(QJMotionHintLogger* logger)>;
