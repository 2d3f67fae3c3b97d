#pragma once
// The compass's client notifier ("QJCompassDaemonClientNotifier") as its clients see it: notification 0
// carries the 88-byte heading record that travels unchanged to location clients; the first registration
// of notification 0 starts the compass. syncgetDoSyncOnCompassClientNotifier runs a block with the service's
// working notifier (null when the service has none). The service is QJCompassDaemonClientNotifierAdapter
// (QJCompassDaemonClientNotifier.h), supported where the platform has the compass heading provider.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJNotifierBase;

struct QJCompassDaemonClientNotifier_Type {
    static constexpr const char* kServiceName = "QJCompassDaemonClientNotifier";

    enum Notification : int32_t {
        kNotificationHeading = 0,
        kNotificationFailure = 1,
    };

    // Native byte order, fixed offsets: what the client library reads.
    struct NotificationData {
        double x = 0;
        double y = 0;
        double z = 0;
        double magneticHeading = -1; // degrees
        double trueHeading = -1;     // degrees
        double accuracy = -1;        // degrees
        double timestamp = -1;       // absolute time the notifier published the sample
        double reserved = 0;
        double magnitude = 0;
        double inclination = 0;
        int32_t calibrationLevel = 0;
        int32_t padding = 0;
    };

    using Notifier = QJNotifier<Notification, NotificationData>;

    using Client = QJNamedNotifierClient<QJCompassDaemonClientNotifier_Type>;
};
static_assert(sizeof(QJCompassDaemonClientNotifier_Type::NotificationData) == 88);

using QJCompassDaemonClientNotifierBlock = std::function<void(QJNotifierBase* notifier)>;
