#pragma once
// The notifications the location filter controller hears from services that do not exist yet, with
// their data and clients, until those services arrive: the application monitor ("QJAppMonitor"); the
// motion state's, telephony's and the signal environment's are those services' own. A client of a
// service that is not there has no proxy and hears nothing.
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// Defines <Service>_Type::Client with create(callback, context, universe) for the service name.
#define QJ_STAND_IN_NOTIFIER_CLIENT(serviceName)                                                             \
    using Notifier = QJNotifier<Notification, NotificationData>;                                             \
    class Client : public Notifier::Client {                                                                 \
    public:                                                                                                  \
        using Notifier::Client::Client;                                                                      \
        static std::unique_ptr<Client> create(Callback callback, void* context,                              \
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {        \
            return std::make_unique<Client>(serviceName, nullptr, callback, context, universe);              \
        }                                                                                                    \
    };

struct QJAppMonitor_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationTerminated = 1;
    static constexpr Notification kNotificationBackground = 3;
    static constexpr Notification kNotificationForegroundRunning = 4;
    static constexpr Notification kNotificationForeground = 9;
    struct NotificationData {
        std::string bundleIdentifier;
    };
    QJ_STAND_IN_NOTIFIER_CLIENT("QJAppMonitor")
};

#undef QJ_STAND_IN_NOTIFIER_CLIENT
