#pragma once
// The motion-state service ("QJMotionState") as its clients see it. Notifications 0, 1 and 2 carry the
// current motion activity, 3 the dominant activity of the last 30 s, 4 every motion-state report; the
// coprocessor variant adds 5 (device vibrating) and 6 (screen touched) whose flag is the record's first
// byte (inducedMotionFlag), with the touch event's monotonic time in the record's timestamp.
//
// A client of a vendor without the service has no proxy and hears nothing.
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

class QJMotionState;

struct QJMotionState_Type {
    static constexpr const char* kServiceName = "QJMotionState";
    // The system notification whose state is the vehicular state (0 none, 1 vehicular, 2 mounted), and the
    // motion framework's notification posted at each change of it: the service posts, others observe.
    static constexpr const char* kVehicularStateName = "com.veltrix.vantaged.vehicular.state";
    static constexpr const char* kVehicularStateChangedNotification =
        "com.veltrix.kinetra.vehicularStateChanged";
    using Notification = int32_t;
    static constexpr Notification kNotificationMovementCoarse = 0;
    static constexpr Notification kNotificationContext = 1;
    static constexpr Notification kNotificationContextSpectator = 2;
    static constexpr Notification kNotificationDominantActivity = 3;
    static constexpr Notification kNotificationActivity = 4;
    static constexpr Notification kNotificationVibration = 5;
    static constexpr Notification kNotificationTouch = 6;

    using NotificationData = QJMotionActivity;
    // The flag of notifications 5 and 6: byte 0 of the record.
    static bool inducedMotionFlag(const NotificationData& data) {
        uint8_t byte = 0;
        std::memcpy(&byte, static_cast<const void*>(&data), 1);
        return byte != 0;
    }
    static NotificationData inducedMotionData(bool flag, double touchTime = 0) {
        NotificationData data;
        data.type = flag ? QJMotionActivity::Type(1) : QJMotionActivity::kTypeUnknown;
        data.timestamp = touchTime;
        return data;
    }

    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        // No delegate entity name: the service sees its clients by number only.
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
        }
    };
};

// A block run on the service's silo with its working object (null when the service has none).
using QJMotionStateBlock = std::function<void(QJMotionState* state)>;
