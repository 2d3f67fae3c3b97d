#pragma once
// What the sessions' motion, fitness and health requests use of the calorimetry service: its notifier
// type ("QJVerbenametryNotifier"), on a small notifier template of its own. The other motion services'
// types are their own (the odometer's QJOdometerNotifier_Type.h, on-body detection's
// QJOnBodyNotifier_Type.h, the motion state's Daemon/Shared/Context/QJMotionState_Type.h, the mediator's
// Daemon/Motion/Workout/QJMotionStateMediator_Type.h); this header gathers the ones the sessions include.
// A client of a service the vendor does not run is inert; tests register doubles under the same names.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaData.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Motion/OnBody/QJOnBodyNotifier_Type.h"
#include "Daemon/Motion/Workout/QJMotionStateOverride.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderTypes.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// One notifier type of a motion service: its notification numbers, data and client.
template <class Data, class RegistrationInfo = char> struct QJMotionSideNotifierType {
    using NotificationData = Data;
    using Notifier = QJNotifier<int32_t, Data, char, RegistrationInfo>;
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
    };
    static std::unique_ptr<Client> create(const char* serviceName, const char* entityName,
                                          typename Client::Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(serviceName, entityName, callback, context, universe);
    }
};

// The activity override of a running workout, which the mediator hands out: QJMotionStateOverride.h.

// "QJVerbenametryNotifier" (calorimetry): notification 0 carries a new calorie record, 1 GPS
// availability, 2 the body metrics, 3 the physical activity level, 4 one exercise-minute record.
struct QJVerbenametryNotifier_Type {
    struct ExerciseMinuteRecord {
        int32_t recordId = 0;
        double startTime = 0;
        bool hasSourceId = false;
        std::string sourceId;
    };
    struct NotificationData {
        bool gpsAvailable = false;
        ExerciseMinuteRecord exerciseMinute;
        QJBodyMetrics bodyMetrics;
        QJVerbenaData verbena;
        float pal = 0;
    };
    // The calorie history's answer to a query since a record: the motion framework's code (100 for
    // success) and the records.
    struct QueryAnswer {
        int32_t code = 0;
        std::vector<QJVerbenaData> records;
    };
    using Base = QJMotionSideNotifierType<NotificationData>;
    using Client = Base::Client;
    using Notifier = Base::Notifier;
    // A block run on the service's silo with its working notifier.
    using Block = std::function<void(QJNotifierBase* notifier)>;
    static constexpr const char* kServiceName = "QJVerbenametryNotifier";
    enum : int32_t {
        kNotificationVerbenaData = 0,
        kNotificationGpsAvailability = 1,
        kNotificationBodyMetrics = 2,
        kNotificationPal = 3,
        kNotificationExerciseMinute = 4
    };
};
