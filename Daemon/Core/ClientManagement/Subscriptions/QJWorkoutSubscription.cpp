// Workouts: a fitness client starts, stops and times out a workout, held as the motion-state mediator's
// activity override (one client at a time), and hears the mediator's workout events.
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstring>
#include <limits>

using namespace QJMotionPayload;

namespace {
constexpr const char* kWorkoutEvent = "kQJConnectionMessageWorkoutEvent";
constexpr uint64_t kCapabilityWorkout = 0x8000000;
constexpr int32_t kWorkoutTypeTracked = 23;
constexpr int32_t kWorkoutStarted = 7;
// The date that stands for "none" (a largest-double time).
constexpr double kDistantFuture = 63113904000.0;

PVDateRef dateOf(double time) {
    return PVDate::create(time == std::numeric_limits<double>::max() ? kDistantFuture : time);
}

// The workout of a start or stop request; null without one.
PVDictionaryRef workoutOf(const QJConnectionMessage& m) {
    auto payload = dictionary(m.getObject());
    return payload ? dictionary(payload->valueForKey(kJXWorkoutAttributes)) : nullptr;
}

std::string describe(const PVDictionaryRef& workout) {
    return "workout(type " + std::to_string(integer(workout, kJXWorkoutType).value_or(0)) + ")";
}
} // namespace

QJTransientSubscriptionBase::HandlerMap QJWorkoutSubscription::handlerMap() {
    using S = QJWorkoutSubscription;
    return {{kWorkoutEvent, subscriptionHandler(&S::handleRequestWorkoutEvent)},
            {"kQJConnectionMessageWorkoutStart", messageHandler(&S::handleMessageWorkoutStart)},
            {"kQJConnectionMessageWorkoutStop", messageHandler(&S::handleMessageWorkoutStop)},
            {"kQJConnectionMessageSetWorkoutTimeout", messageHandler(&S::handleMessageSetWorkoutTimeout)},
            {"kQJConnectionMessageUserDismissedWorkoutAlert",
             messageHandler(&S::handleMessageUserDismissedWorkoutAlert)}};
}

QJWorkoutSubscription::QJWorkoutSubscription(Delegate* delegate,
                                             std::shared_ptr<QJIntersiloUniverse> universe,
                                             QJClientManagerAuthorizationContextRef context,
                                             QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    fMediatorClient = std::make_unique<QJMotionStateMediator_Type::Client>(
        QJMotionStateMediator_Type::kServiceName, QJMotionStateMediator_Type::kServiceName,
        &onMotionStateMediatorNotification, this, this->universe());
}

QJWorkoutSubscription::~QJWorkoutSubscription() {
    // Registrations end first, then the override.
    fMediatorClient.reset();
    fActiveWorkout.reset();
}

uint32_t QJWorkoutSubscription::checkAccess() {
    if (!isEntitled("com.veltrix.vantaged.verbenametry"))
        return kJXErrorNotAuthorized;
    if (!universe()->vendor()->isServiceEnabled("QJVerbenametryNotifier"))
        return kJXErrorServiceUnavailable;
    if (!isAuthorizedForMotionActivity())
        return kJXErrorNotAuthorized;
    return 0;
}

void QJWorkoutSubscription::handleRequestWorkoutEvent(bool subscribe, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Workout, event subscription changed, %d, %s, %p", subscribe,
                  clientName().displayName().c_str(), static_cast<void*>(this));
    if (!isAuthorizedForMotionActivity())
        return delegate()->sendMessageOnce(message(kWorkoutEvent, errorPayload(kJXErrorNotAuthorized)),
                                           kWorkoutEvent, false);
    if (!(QJPlatformInfo::motionCaps().word & kCapabilityWorkout))
        return delegate()->sendMessageOnce(message(kWorkoutEvent, errorPayload(kJXErrorNotAvailable)),
                                           kWorkoutEvent, false);
    modifySubscription(kWorkoutEvent, subscribe);
    updateEventRegistration();
}

// The mediator's workout events are needed by two parties: the client, while it subscribes to them, and
// a tracked workout, which follows its pauses and resumes. Neither may end the other's registration.
void QJWorkoutSubscription::updateEventRegistration() {
    const bool wanted = isSubscribed(kWorkoutEvent) || (fActiveWorkout && fActiveWorkoutTracked);
    if (wanted == fEventsRegistered)
        return;
    fEventsRegistered = wanted;
    if (wanted)
        fMediatorClient->registerForNotification(QJMotionStateMediator_Type::kNotificationWorkoutEvent);
    else
        fMediatorClient->unregisterForNotification(QJMotionStateMediator_Type::kNotificationWorkoutEvent);
}

void QJWorkoutSubscription::handleMessageWorkoutStart(const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t refusal = checkAccess())
        return replyError(*m, refusal);
    auto workout = workoutOf(*m);
    if (!workout)
        return replyError(*m, kJXErrorInvalidParameter);
    if (fActiveWorkout) {
        PVLOG_FAULT(QJConnectionLogHandle(), "Workout, Duplicate START, %s, %s, %p",
                    describe(workout).c_str(), clientName().displayName().c_str(), static_cast<void*>(this));
        return replyError(*m, kJXErrorBusy);
    }
    auto mediator = universe()->vendor()->proxyForService<QJMotionStateMediatorProtocol>(
        QJMotionStateMediator_Type::kServiceName);
    if (!mediator) {
        PVLOG_FAULT(QJConnectionLogHandle(),
                    "Unable to start workout, the motion state mediator is missing.");
        return replyError(*m, kJXErrorBusy);
    }
    fActiveWorkout = mediator->syncgetActivityOverride();
    if (!fActiveWorkout) {
        // Another client's workout holds the mediator: the client is told it is busy, nothing is broken.
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Unable to start workout, another client has an active workout.");
        return replyError(*m, kJXErrorBusy);
    }
    QJMotionStateMediator_Type::WorkoutSettings settings;
    auto session = PVCast<PVData>(workout->valueForKey(kJXWorkoutSessionId));
    if (session && session->length() == settings.sessionId.size())
        std::memcpy(settings.sessionId.data(), session->bytes(), settings.sessionId.size());
    settings.workoutType = int32_t(integer(workout, kJXWorkoutType).value_or(0));
    settings.locationType = int32_t(integer(workout, kJXWorkoutLocationType).value_or(0));
    if (auto pool = number(workout, kJXWorkoutPoolLength)) {
        settings.location = int32_t(integer(workout, kJXWorkoutSwimLocation).value_or(0));
        settings.poolLength = *pool;
    }
    fActiveWorkoutTracked = settings.workoutType == kWorkoutTypeTracked;
    updateEventRegistration();
    fActiveWorkout->overrideActivity(settings);
    replyResult(*m, one(kJXReturnCode, PVNumber::createSInt32(kWorkoutStarted)));
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Workout, STARTING, %s, %s, %p", describe(workout).c_str(),
                  clientName().displayName().c_str(), static_cast<void*>(this));
}

void QJWorkoutSubscription::handleMessageWorkoutStop(const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t refusal = checkAccess())
        return replyError(*m, refusal);
    auto workout = workoutOf(*m);
    if (!workout)
        return replyError(*m, kJXErrorInvalidParameter);
    if (!fActiveWorkout) {
        PVLOG_FAULT(QJConnectionLogHandle(), "No active workouts to stop, requested, %s, %p, %p",
                    describe(workout).c_str(), static_cast<void*>(this), static_cast<void*>(delegate()));
        return replyError(*m, kJXErrorBusy);
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Workout, STOPPING, %s, %p, %p", describe(workout).c_str(),
                  static_cast<void*>(this), static_cast<void*>(delegate()));
    fActiveWorkout.reset();
    fActiveWorkoutTracked = false;
    updateEventRegistration();
    replyResult(*m, one(kJXReturnCode, PVNumber::createSInt32(kWorkoutStarted)));
}

void QJWorkoutSubscription::handleMessageSetWorkoutTimeout(const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t refusal = checkAccess())
        return replyError(*m, refusal);
    auto timeout = number(dictionary(m->getObject()), kJXWorkoutTimeout);
    if (!timeout)
        return replyError(*m, kJXErrorInvalidParameter);
    if (!fActiveWorkout) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "No active workouts to set a timeout for!");
        return replyError(*m, kJXErrorBusy);
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Workout, setting workout timeout %f.", *timeout);
    fActiveWorkout->setWorkoutSuggestedStopTimeout(*timeout);
    replyResult(*m, one(kJXReturnCode, PVBoolean::create(true)));
}

void QJWorkoutSubscription::handleMessageUserDismissedWorkoutAlert(
    const std::shared_ptr<QJConnectionMessage>&) {
    if (!isAuthorizedForMotionActivity())
        return delegate()->sendMessageOnce(message(kWorkoutEvent, errorPayload(kJXErrorNotAuthorized)),
                                           kWorkoutEvent, false);
    if (auto mediator = universe()->vendor()->proxyForService<QJMotionStateMediatorProtocol>(
            QJMotionStateMediator_Type::kServiceName))
        mediator->userDismissedWorkoutAlert();
}

void QJWorkoutSubscription::onMotionStateMediatorNotification(
    int, const QJMotionStateMediator_Type::Notification& notification,
    const QJMotionStateMediator_Type::NotificationData& data, void* context) {
    if (notification == QJMotionStateMediator_Type::kNotificationWorkoutEvent)
        static_cast<QJWorkoutSubscription*>(context)->onWorkoutEvent(data.workoutEvent);
}

void QJWorkoutSubscription::onWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event) {
    universe()->silo()->assertInside();
    if (fActiveWorkout && event.workoutType == kWorkoutTypeTracked)
        fActiveWorkout->updateWorkout(event.eventType);
    if (!isSubscribed(kWorkoutEvent))
        return;
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "{\"msg%{public}.0s\":\"Event\", \"clientName\":%{public, location:escape_only}s, "
        "\"eventTime\":\"%{public}.3f\", \"eventType\":%{public}d, \"workoutType\":%{public}d, "
        "\"locationType\":%{public}d, \"startTime\":\"%{public}.3f\", \"endTime\":\"%{public}.3f\", "
        "\"sessionID\":%{public, location:escape_only}s}",
        "", clientName().displayName().c_str(), event.eventTime, event.eventType, event.workoutType,
        event.locationType, event.startTime, event.endTime, QJActivityDB::uuidText(event.sessionId).c_str());
    auto workout = PVDictionary::create(
        {{kJXWorkoutSessionId, PVData::create(event.sessionId.data(), event.sessionId.size())},
         {kJXWorkoutType, PVNumber::createSInt32(event.workoutType)},
         {kJXWorkoutLocationType, PVNumber::createSInt32(event.locationType)},
         {kJXWorkoutStartDate, dateOf(event.startTime)},
         {kJXWorkoutEndDate, dateOf(event.endTime)}});
    sendMessage(
        message(kWorkoutEvent, PVDictionary::create({{kJXReturnCode, PVNumber::createSInt32(event.eventType)},
                                                     {kJXWorkoutEventDate, dateOf(event.eventTime)},
                                                     {kJXWorkoutAttributes, workout}})),
        false);
}
