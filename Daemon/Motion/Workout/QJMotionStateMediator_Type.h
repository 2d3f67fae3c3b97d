#pragma once
// The motion-state mediator ("QJMotionStateMediator") as its clients reach it: notification 1 the
// mediated activity, 2 a workout event. Until the mediator itself comes, the daemon runs the stand-in of
// Daemon/Core/StandIns (QJMotionStateMediator.h), which publishes only what it is handed.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

struct QJMotionStateMediator_Type {
    enum Notification : int32_t { kNotificationMediatedActivity = 1, kNotificationWorkoutEvent = 2 };
    // A workout's settings, as the override of a running workout applies them.
    struct WorkoutSettings {
        std::array<uint8_t, 16> sessionId{};
        int32_t workoutType = 0;
        int32_t locationType = 0;
        int32_t location = 0;
        double poolLength = 0;
    };
    // A workout event (notification 2); times are absolute, the largest double for none. Event type 1 is
    // a stop.
    struct WorkoutEvent {
        std::array<uint8_t, 16> sessionId{};
        int32_t workoutType = 0;
        int32_t locationType = 0;
        double startTime = std::numeric_limits<double>::max();
        double endTime = std::numeric_limits<double>::max();
        int32_t eventType = 0;
        double eventTime = 0;
    };
    struct NotificationData {
        int32_t kind = 0;        // 1: a workout in progress
        int32_t workoutType = 0; // the motion framework's workout numbering; 0 and 26 mean none
        WorkoutEvent workoutEvent;
    };
    static constexpr const char* kServiceName = "QJMotionStateMediator";
    using Notifier = QJNotifier<Notification, NotificationData>;
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
        }
    };
};
