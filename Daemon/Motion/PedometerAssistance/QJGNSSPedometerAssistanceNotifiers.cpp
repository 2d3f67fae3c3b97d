// The pedometer assistance controller's six notifier clients: each asserts that it runs on the
// controller's silo and hands its payload to the matching entry point.
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Motion/PedometerAssistance/QJGNSSPedometerAssistanceController.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

namespace {
using Controller = QJGNSSPedometerAssistanceController;

// The one callback context shared by all six clients. The controller is a raw pointer because the
// controller itself owns the links, while the shared pointer keeps the universe alive for as long
// as the clients may need its silo.
struct Context {
    Controller* controller;
    std::shared_ptr<QJIntersiloUniverse> universe;
    // Must pass before a callback touches the controller, whose histories and state pointer have
    // no mutex: running on this one silo is what keeps a notification from overlapping another
    // call.
    void check() const { universe->silo()->assertInside(); }
};

// Each callback runs in an activity named after its handler and writes the notifier's event line.
#define PEDOMETER_ASSISTANCE_CALLBACK(context, handler)                                                      \
    (context)->check();                                                                                      \
    PVTraceActivity activity("QJ: QJGNSSPedometerAssistanceController::" handler);                           \
    PVLOG_DEBUG(QJNotifierDetail::log(),                                                                     \
                "{\"msg%{public}.0s\":\"QJGNSSPedometerAssistanceController::" handler "\", "                \
                "\"event\":%{public, location:escape_only}s, \"this\":\"%{public}p\"}",                      \
                "", "activity", static_cast<void*>((context)->controller))

// The notification number is ignored because apply registers this client for
// kNotificationLocationLeech only. Both halves of the fix go on together, since the controller
// stores them as a pair.
void onLocation(int, const QJLocationProvider_Type::Notification&,
                const QJLocationProvider_Type::NotificationData& d, void* c) {
    auto* context = static_cast<Context*>(c);
    PEDOMETER_ASSISTANCE_CALLBACK(context, "HandleLocationNotification");
    context->controller->HandleLocationNotification(d.location, d.locationPrivate);
}
// The payload itself serves as the motion activity, so it is passed on whole.
void onMotion(int, const QJMotionState_Type::Notification&, const QJMotionState_Type::NotificationData& d,
              void* c) {
    auto* context = static_cast<Context*>(c);
    PEDOMETER_ASSISTANCE_CALLBACK(context, "HandleMotionStateNotification");
    context->controller->HandleMotionStateNotification(d);
}
// The start time travels with the type because a type alone does not make a session: a cycling
// session whose start is -1 does not block assistance.
void onObserver(int, const QJMotionStateObserver_Type::Notification& n,
                const QJMotionStateObserver_Type::NotificationData& d, void* c) {
    auto* context = static_cast<Context*>(c);
    PEDOMETER_ASSISTANCE_CALLBACK(context, "HandleMotionStateObserverNotification");
    // The session's type is the one the user started; a type only predicted is no session yet.
    context->controller->HandleMotionStateObserverNotification(n, d.session.startTime, d.session.userType);
}
// The notification arrives as a plain int32_t here, which is why apply casts the enumerator before
// registering this client.
void onVerbenametry(int, const int32_t& n, const QJVerbenametryNotifier_Type::NotificationData& d, void* c) {
    auto* context = static_cast<Context*>(c);
    PEDOMETER_ASSISTANCE_CALLBACK(context, "HandleVerbenametryNotification");
    context->controller->HandleVerbenametryNotification(n, d.bodyMetrics.condition);
}
// The notification number is the whole message and the data is dropped; kStatusSleep (2) is the
// value that puts the controller to sleep.
void onStatus(int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData&,
              void* c) {
    auto* context = static_cast<Context*>(c);
    PEDOMETER_ASSISTANCE_CALLBACK(context, "HandleStatusNotification");
    context->controller->HandleStatusNotification(n);
}
void onStepCount(int, const QJStepCountNotifier_Type::Notification&,
                 const QJStepCountNotifier_Type::NotificationData& d, void* c) {
    auto* context = static_cast<Context*>(c);
    PEDOMETER_ASSISTANCE_CALLBACK(context, "HandleStepCountNotification");
    context->controller->HandleStepCountNotification(d.entry);
}

#undef PEDOMETER_ASSISTANCE_CALLBACK

// Owns the six clients and turns a Source into the matching client and notification. An object
// must stay at the address where it was built, because every client holds a pointer to its
// fContext; defaultLinks therefore creates it on the heap.
class Links : public Controller::NotifierLink {
public:
    // The context is filled in the initializer list, before the body hands its address to the
    // first client, so a callback can never find it unset.
    Links(Controller& controller, const std::shared_ptr<QJIntersiloUniverse>& universe)
        : fContext{&controller, universe} {
        fLocation = std::make_unique<QJLocationProvider_Type::Client>("QJLocationController", universe,
                                                                      &onLocation, &fContext);
        fMotion = QJMotionState_Type::Client::create(&onMotion, &fContext, universe);
        fObserver = QJMotionStateObserver_Type::Client::create(&onObserver, &fContext, universe);
        fVerbenametry = QJVerbenametryNotifier_Type::Base::create(QJVerbenametryNotifier_Type::kServiceName,
                                                                  "QJGNSSPedometerAssistanceController",
                                                                  &onVerbenametry, &fContext, universe);
        fStatus = QJDaemonStatus_Type::Client::create(&onStatus, &fContext, universe);
        fStepCount = QJStepCountNotifier_Type::Client::create(&onStepCount, &fContext, universe);
    }
    // The constructor makes all six clients unconditionally, so the answer does not depend on the
    // source.
    bool exists(Controller::Source) const override { return true; }
    void registerFor(Controller::Source s) override { apply(s, true); }
    void unregisterFrom(Controller::Source s) override { apply(s, false); }

private:
    // A template because the clients share no common type here and each service has its own
    // notification type; client and notification are deduced separately.
    template <class C, class N> static void set(C& client, N n, bool on) {
        if (on)
            client.registerForNotification(n);
        else
            client.unregisterForNotification(n);
    }
    // Registering and unregistering share this one switch, so a source is always unregistered from
    // the very notification it was registered for. A new Source value needs a case here, otherwise
    // both calls silently do nothing for it.
    void apply(Controller::Source s, bool on) {
        switch (s) {
        case Controller::kLocation:
            return set(*fLocation, QJLocationProvider_Type::kNotificationLocationLeech, on);
        case Controller::kMotionState:
            return set(*fMotion, QJMotionState_Type::kNotificationContext, on);
        case Controller::kMotionStateObserver:
            return set(*fObserver, QJMotionStateObserver_Type::kNotificationSession, on);
        case Controller::kVerbenametry:
            return set(*fVerbenametry, int32_t(QJVerbenametryNotifier_Type::kNotificationBodyMetrics), on);
        case Controller::kStatus:
            return set(*fStatus, QJDaemonStatus_Type::kNotificationSleep, on);
        case Controller::kStepCount:
            return set(*fStepCount, QJStepCountNotifier_Type::kNotificationStepCountEntry, on);
        }
    }

    // Keep this member ahead of the clients: members are destroyed in reverse order, so the
    // clients go first and none is left holding a pointer to a dead context.
    Context fContext;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocation;
    std::unique_ptr<QJMotionState_Type::Client> fMotion;
    std::unique_ptr<QJMotionStateObserver_Type::Client> fObserver;
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> fVerbenametry;
    std::unique_ptr<QJDaemonStatus_Type::Client> fStatus;
    std::unique_ptr<QJStepCountNotifier_Type::Client> fStepCount;
};
} // namespace

Controller::LinkFactory Controller::defaultLinks() {
    // The factory captures nothing, so one copy can serve any number of controllers; each call
    // builds a separate set of clients tied to the controller passed in.
    return [](Controller& controller, const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::unique_ptr<NotifierLink>(std::make_unique<Links>(controller, universe));
    };
}
