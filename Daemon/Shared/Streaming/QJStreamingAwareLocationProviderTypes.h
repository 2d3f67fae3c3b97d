#pragma once
// What the streaming-aware provider reads of two motion services: the motion state mediator's motion
// override (notification 1, QJMotionStateMediator_Type.h) and the step-count notifier's entries. Until the
// step-count notifier comes the vendor has no class for its name and its client hears nothing.
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderStateMachine.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <array>
#include <cstdint>
#include <limits>

struct QJStepCountNotifier_Type {
    enum Notification : int32_t { kNotificationStepCountEntry = 1 };
    using NotificationData = QJStepCountEntry;
    using Notifier = QJNotifier<Notification, NotificationData>;
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJStepCountNotifier", nullptr, callback, context, universe);
        }
    };
};
