#pragma once
// The vehicle connection notifier ("QJVehicleConnectionNotifier") as client sessions ask it (the most
// recent vehicle connection and the most recent stretch in a vehicle) and as its notifier clients hear
// it (notification 0: a connection's start and end). It comes with the context monitors; until then the
// daemon runs the stand-in of Daemon/Core/StandIns (QJVehicleConnectionNotifier.h).
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <string>

struct QJVehicleConnectionRecord {
    double startTime = 0; // absolute time; 0 or less: none seen
    double endTime = 0;
    std::string deviceId;
};

struct QJVehicleInterval {
    double startTime = 0; // 0 or less: none seen
    double endTime = 0;
};

constexpr const char* kQJVehicleConnectionNotifierServiceName = "QJVehicleConnectionNotifier";

struct QJVehicleConnectionNotifier_Type {
    static constexpr const char* kServiceName = kQJVehicleConnectionNotifierServiceName;
    enum Notification : int32_t { kNotificationVehicleConnection = 0 };
    // A positive start and a negative end: connected.
    struct NotificationData {
        double startTime = 0;
        double endTime = 0;
    };
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJVehicleConnectionNotifier_Type>;
};
