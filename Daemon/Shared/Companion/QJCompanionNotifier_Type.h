#pragma once
// The companion notifier ("QJCompanionNotifier") as the daemon's other components use it: its
// notification numbers and their data, its registration information, the message types exchanged with
// the paired device, and its clients (QJCompanionNotifier_Type::Client::create(callback, context,
// universe)). The notifier itself: QJCompanionNotifier.h.
//
// Notifications: 5 the paired device's connection (`connected`) and 6 the same with the device's details
// (`connectionInfo`), both published at construction and on every connection update and kept for later
// clients; on the watch 3, 4 and 8 carry the phone's odometer entries, elevation and coarse elevation
// changes (not kept) and 10 the phone's motion state (kept); registering for 0 with a session carries a
// stride-calibration session to the phone. A client is made, registered and destroyed on its universe's
// silo, where its callback runs.
#include "Daemon/Motion/Odometer/QJCoarseElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <cstring>
#include <memory>

struct QJCompanionNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationSessionOverride = 0;
    static constexpr Notification kNotificationOdometerCycling = 3;
    static constexpr Notification kNotificationOdometerElevation = 4;
    static constexpr Notification kNotificationConnectionStatus = 5;
    // The name the location and motion components have always used for 5.
    static constexpr Notification kNotificationCompanionConnectionUpdate = kNotificationConnectionStatus;
    static constexpr Notification kNotificationDetailedConnectionStatus = 6;
    static constexpr Notification kNotificationCoarseElevation = 8;
    static constexpr Notification kNotificationRemoteMotionState = 10;

    struct DetailedConnectionInfo {
        bool connected;
        int32_t osMajorVersion, osMinorVersion, osPatchVersion; // 0 without a known paired device
        bool elevationCapable;
    };

    // Exactly one member is meaningful for a notification; the producer clears the whole record first.
    union NotificationData {
        QJOdometerEntry odometer;
        QJElevationChangeEntry elevation;
        QJCoarseElevationChangeEntry coarseElevation;
        bool connected;
        const void* object;
        DetailedConnectionInfo connectionInfo;
        QJMotionStateUpdate motionState;
        NotificationData() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
    };

    // The stride-calibration session a client of notification 0 wants the phone to use.
    struct RegistrationInfo {
        int64_t overriddenSession = 0;
    };

    // The message types, sent as 16-bit numbers; the type alone decides the payload.
    enum Type : uint16_t {
        kOdometerCyclingSubscribe = 0,
        kOdometerCyclingUnsubscribe = 1,
        kOdometerCyclingData = 2,
        kOdometerElevationSubscribe = 4,
        kOdometerElevationUnsubscribe = 5,
        kOdometerElevationData = 6,
        kStrideCalDataSubscribe = 7,
        kStrideCalDataUnsubscribe = 8,
        kOdometerCoarseElevationSubscribe = 11,
        kOdometerCoarseElevationUnsubscribe = 12,
        kOdometerCoarseElevationData = 13,
        kMotionCalsUpdate = 14,
        kCompanionPingData = 15,
        kMotionStateUpdate = 18,
        kRemoteAppLaunch = 19,
    };
    static constexpr int32_t kMessagePriority = 300;
    static constexpr double kMessageTimeout = 120;
    static constexpr double kCoarseElevationTimeout = 180;

    using Notifier = QJNotifier<Notification, NotificationData, char, RegistrationInfo>;
    static constexpr const char* kServiceName = "QJCompanionNotifier";

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe);
        // With the delegate entity name the caller answers to (the location controller's).
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe,
                                              const char* delegateEntityName);
        // Registration for 0 carrying the session.
        void registerForNotification(Notification n, const RegistrationInfo& info);
        using Notifier::Client::registerForNotification;
    };

    // The companion notification that carries an odometer notification of the phone to the watch: 2 gives
    // 3, 3 gives 4, 5 gives 8, anything else -1.
    static Notification notificationForOdometerNotification(int32_t odometerNotification);
};
