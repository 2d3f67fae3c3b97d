#pragma once
// The motion-state observer ("QJMotionStateObserver") as its clients reach it: notification 0 the
// workout session (QJWorkoutUpdate), 1 the vehicular state (QJMotionStateUpdate). The observer itself:
// QJMotionStateObserver.h.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cfloat>
#include <cstdint>
#include <limits>
#include <memory>

// A workout session; start time the largest double and both types 0: no session. The last two words
// identify the session.
struct QJWorkoutUpdate {
    double startTime = std::numeric_limits<double>::max();
    int32_t userType = 0;      // a motion-activity type
    int32_t predictedType = 0; // a motion-activity type
    bool isSession() const { return userType != 0 || predictedType != 0; }
};
static_assert(sizeof(QJWorkoutUpdate) == 16, "the companion's session update carries it as 16 bytes");

// The vehicular state, as the coprocessor is told it.
struct QJMotionStateUpdate {
    double startTime = DBL_MIN;
    int32_t activityType = 0;
    int32_t vehicularConfidence = 0; // positive while in a vehicle
};

struct QJMotionStateObserver_Type {
    enum Notification : int32_t { kNotificationSession = 0, kNotificationVehicularState = 1 };
    struct NotificationData {
        QJWorkoutUpdate session;
        QJMotionStateUpdate motionStateUpdate;
    };
    static constexpr const char* kServiceName = "QJMotionStateObserver";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJMotionStateObserver_Type>;
};
