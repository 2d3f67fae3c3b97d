#pragma once
// The motion-state mediator ("QJMotionStateMediator") as its clients reach it: notification 0 the
// mediated motion activity (every coprocessor motion state), 1 the motion override (a workout session
// started, changed or ended), 2 a workout event. The mediator itself: QJMotionStateMediator.h.
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

struct QJMotionStateMediator_Type {
    enum Notification : int32_t {
        kNotificationMediatedActivity = 0,
        kNotificationMotionOverride = 1,
        kNotificationWorkoutEvent = 2,
    };
    // Workout event types the mediator tells apart (others pass as any other event).
    enum : int32_t {
        kEventStart = 0,
        kEventStop = 1,
        kEventPause = 2,
        kEventResume = 3,
        kEventSuggestedStop = 4,
        kEventUpdate = 5,
        kEventNone = 7, // no workout event yet
    };
    // Workout types with a meaning here.
    enum : int32_t {
        kWorkoutWalking = 1,
        kWorkoutRunning = 2,
        kWorkoutOther = 14,
        kWorkoutSwimming = 19,
        kWorkoutSkiing = 23,
        kWorkoutUnknown = 25,
        kWorkoutNone = 26,
    };
    // A workout's settings, handed in when a user starts one.
    struct WorkoutSettings {
        std::array<uint8_t, 16> sessionId{};
        int32_t workoutType = 0;
        int32_t locationType = 0; // indoor/outdoor class
        int32_t location = 0;     // location kind of a swimming workout
        double poolLength = 0;    // metres
    };
    // A workout event (notification 2); times are absolute, the end time the largest double for none.
    struct WorkoutEvent {
        std::array<uint8_t, 16> sessionId{};
        int32_t workoutType = 0;
        int32_t locationType = 0;
        double startTime = 0;
        double endTime = std::numeric_limits<double>::max();
        int32_t eventType = 0;
        double eventTime = 0;
    };
    // The coprocessor's motion details of a state, copied unchanged.
    struct CoprocessorExtras {
        float meanAngleX = 0, vectorMagnitude = 0, pushVectorMagnitude = 0, machineFrequency = 0;
        float strokeFrequency = 0, strokeAmplitude = 0, strokePower = 0;
        uint32_t calibrationType = 0;
        bool standing = false;
    };
    // Notification 0.
    struct MediatedMotionActivity {
        double startTime = 0;
        QJMotionActivity activity;
        CoprocessorExtras extras;
        bool isOverridden = false;
        bool isOld = false; // from the coprocessor's replay of older states
    };
    // Notification 1: state 1 while a workout overrides the activity, 0 without.
    struct MotionOverride {
        int32_t state = 0;
        QJMotionActivity activity;
        int32_t workoutType = 0;
        WorkoutSettings settings;
    };
    // One of the three records, by notification.
    struct NotificationData {
        MediatedMotionActivity mediatedActivity;
        MotionOverride motionOverride;
        WorkoutEvent workoutEvent;
    };
    static constexpr const char* kServiceName = "QJMotionStateMediator";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
        }
    };
};
