#pragma once
// The weather notifier ("QJWeatherNotifier") as its clients see it: notification 0 carries the local
// forecast's barometric pressure (pascals) with the time of its observation (seconds since 2001); the
// last one is kept for clients that register later. Clients attach with
// QJWeatherNotifier_Type::Client::create and hear it on their own silo.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <functional>

class QJNotifierBase;

struct QJWeatherNotifier_Type {
    static constexpr const char* kServiceName = "QJWeatherNotifier";

    enum Notification : int32_t {
        kNotificationWeatherUpdate = 0,
    };

    struct NotificationData {
        double timestamp = 0; // seconds since 2001, the forecast's observation
        float pressure = 0;   // pascals
    };

    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJWeatherNotifier_Type>;
};

using QJWeatherNotifierBlock = std::function<void(QJNotifierBase* notifier)>;
