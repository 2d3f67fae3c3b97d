#pragma once
// The daemon status service's notifications, their data and its client. Notifications are plain numbers:
//   2   the device is going to sleep
//   3   the device woke
//   4   the linger state changed: posted when the first registration for 17 is made and when the last
//       one is withdrawn
//   6   the data reachability changed; the data carries the new value
//   8   airplane mode changed; the data carries the flag
//   14  the thermal level changed; the data carries it
//   16  battery saver mode changed; the data carries the flag
//   17  the linger registration: a client registered for it keeps the daemon up
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>

struct QJDaemonStatus_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationSleep = 2;
    static constexpr Notification kNotificationWake = 3;
    static constexpr Notification kNotificationLingerChanged = 4;
    static constexpr Notification kNotificationReachabilityChanged = 6;
    static constexpr Notification kNotificationAirplaneMode = 8;
    static constexpr Notification kNotificationThermalLevel = 14;
    static constexpr Notification kNotificationBatterySaver = 16;
    static constexpr Notification kNotificationLinger = 17;

    // 0 no data reachability, 1 reachable over the cellular radio only, 2 reachable over Wi-Fi; clients
    // take any other non-zero value as reachable.
    using Reachability = int32_t;
    static constexpr Reachability kReachabilityNone = 0;
    static constexpr Reachability kReachabilityCellular = 1;
    static constexpr Reachability kReachabilityWifi = 2;

    struct NotificationData {
        Reachability reachability = kReachabilityNone;
        int32_t thermalLevel = 0;      // 14
        bool batterySaverMode = false; // 16
        bool airplaneMode = false;     // 8
    };

    using Notifier = QJNotifier<Notification, NotificationData>;

    // A client of the service "QJDaemonStatus", called back on its universe's silo.
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        // entityName: the client's own name, by which recording and replay know it (none: never recorded).
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe,
                                              const char* entityName = nullptr) {
            return std::make_unique<Client>("QJDaemonStatus", entityName, callback, context, universe);
        }
    };
};
