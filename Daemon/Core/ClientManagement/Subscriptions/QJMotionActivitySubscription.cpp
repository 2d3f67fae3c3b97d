/*
 * Serves a client's motion activity along two separate paths. Live updates come from the
 * motion-state client, through a static callback that turns its context back into the object and
 * sends the activity on. History queries go to the service proxy, whose reply is trimmed to the
 * newest records and sent as the answer to the request. Both ends are set up in the constructor,
 * and the proxy delivers its replies through the client's adapter, so the client has to be created
 * first. Updates and queries check availability before authorization, so a device without motion
 * activity reports that, whatever the client's rights.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionActivitySubscription.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/Context/QJMotionState.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

using namespace QJMotionPayload;

namespace {
constexpr const char* kUpdate = "kQJConnectionMessageMotionActivityUpdate";
constexpr const char* kQuery = "kQJConnectionMessageMotionActivityQuery";
constexpr const char* kAvailable = "kQJConnectionMessageMotionActivityAvailable";
// A reply must fit one packet of the client protocol (128 KiB): a history longer than this keeps its
// newest records (the service answers oldest first). An activity takes well under 200 bytes.
constexpr size_t kMaxHistoryRecords = 400;

// Returns an array in every case, so the reply has its list even when the service hands over null.
// The limit leaves room in the packet: 400 records of 200 bytes are 80,000 bytes, against 131,072
// for 128 KiB.
PVArrayRef newestHistory(const PVArrayRef& activities) {
    if (!activities)
        return PVMutableArray::create();
    const auto& all = activities->values();
    if (all.size() <= kMaxHistoryRecords)
        return PVArray::createCopy(*activities);
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "#Warning motion activity history of %zu records, sending the newest %zu", all.size(),
                  kMaxHistoryRecords);
    // The size test above keeps this start from falling before the beginning. Of 1000 records,
    // those at index 600 to 999 are kept, still oldest first.
    return PVArray::create(std::vector<PVTypeRef>(all.end() - kMaxHistoryRecords, all.end()));
}
} // namespace

QJTransientSubscriptionBase::HandlerMap QJMotionActivitySubscription::handlerMap() {
    using S = QJMotionActivitySubscription;
    // The update handler is told whether to subscribe or unsubscribe; the other two get the whole
    // message, because they need it to reply to.
    return {{kUpdate, subscriptionHandler(&S::handleRequestMotionActivityUpdate)},
            {kQuery, messageHandler(&S::handleMessageMotionActivityQuery)},
            {kAvailable, messageHandler(&S::handleMessageMotionActivityAvailable)}};
}

QJMotionActivitySubscription::QJMotionActivitySubscription(Delegate* delegate,
                                                           std::shared_ptr<QJIntersiloUniverse> universe,
                                                           QJClientManagerAuthorizationContextRef context,
                                                           QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // Created here but not registered for anything yet: notifications start with the first
    // accepted update request. The callback gets this object as a raw pointer.
    fMotionStateClient =
        QJMotionState_Type::Client::create(&onMotionActivityNotification, this, this->universe());
    // With no vendor, or with the service disabled, fService stays null and queries are answered
    // with an empty history; live updates do not depend on it.
    const auto& vendor = this->universe()->vendor();
    if (vendor && vendor->isServiceEnabled(QJMotionState_Type::kServiceName))
        fService = vendor->proxyForService<QJMotionStateProtocol>(QJMotionState_Type::kServiceName);
    // Replies come back through the motion-state client's own delegate, on this silo.
    if (fService)
        fService->registerDelegate(fMotionStateClient->adapter(), this->universe()->silo());
}

QJMotionActivitySubscription::~QJMotionActivitySubscription() {
    // The client goes first because its callback reaches this object through a raw pointer.
    fMotionStateClient.reset();
    fService.reset();
}

void QJMotionActivitySubscription::sendUpdateError(uint32_t code) {
    // Subscribed to the name, so that the refusal reaches the client as an update.
    modifySubscription(kUpdate, true);
    sendMessage(message(kUpdate, errorPayload(code)), false);
}

void QJMotionActivitySubscription::handleRequestMotionActivityUpdate(bool subscribe, const QJNameValuePair&) {
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Received MotionActivityUpdate request,client,%s,subscribe,%d",
                  clientName().displayName().c_str(), subscribe);
    if (!QJMotionState::isAvailable()) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Cannot subscribe to motion activity updates, motion activity is not available");
        return sendUpdateError(kJXErrorServiceUnavailable);
    }
    if (!isAuthorizedForMotionActivity())
        return sendUpdateError(kJXErrorNotAuthorized);
    // The name is subscribed before the notifier is registered, so an activity that arrives at
    // once already finds the client subscribed.
    modifySubscription(kUpdate, subscribe);
    if (subscribe)
        fMotionStateClient->registerForNotification(QJMotionState_Type::kNotificationContext);
    else
        fMotionStateClient->unregisterForNotification(QJMotionState_Type::kNotificationContext);
}

void QJMotionActivitySubscription::onMotionActivityNotification(int,
                                                                const QJMotionState_Type::Notification& n,
                                                                const QJMotionActivity& activity,
                                                                void* context) {
    auto* self = static_cast<QJMotionActivitySubscription*>(context);
    // A named local on purpose: the entry has to last until the send below is done, and an unnamed
    // temporary would end on its own line.
    const QJNotificationEntry entry("QJMotionActivitySubscription::onMotionActivityNotification",
                                    *self->universe()->silo(), self);
    self->sendMotionActivity(n, activity);
}

void QJMotionActivitySubscription::sendMotionActivity(QJMotionState_Type::Notification n,
                                                      const QJMotionActivity& activity) {
    // The callback receives the notification's number with the activity; anything but the context
    // notification is dropped, so it cannot reach the client as an update.
    if (n != QJMotionState_Type::kNotificationContext)
        return;
    sendMessage(message(kUpdate, one(kJXMotionActivityData, QJMotionActivityDictionary(activity))), false);
}

void QJMotionActivitySubscription::handleMessageMotionActivityQuery(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (!QJMotionState::isAvailable()) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "query for motion activity was received but motion activity is not available");
        return replyError(*m, kJXErrorServiceUnavailable);
    }
    if (!isAuthorizedForMotionActivity())
        return replyError(*m, kJXErrorNotAuthorized);
    auto payload = dictionary(m->getObject());
    // Both ends of the range are required. A payload with a start time but no stop time is
    // answered with the query error, and the service is not asked.
    auto start = number(payload, kJXMotionActivityStartTime);
    auto stop = number(payload, kJXMotionActivityStopTime);
    if (!start || !stop) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "Programmer error: Wrong parameters were passed!");
        return replyError(*m, kJXErrorQueryFailed);
    }
    PVTransaction transaction("QJDaemonClient.MotionActivityQuery");
    // The entitlement does not decide whether the query is allowed; it is passed to the service as
    // the flag for an internal client.
    const bool internal = isEntitled("com.veltrix.vantaged.activity");
    if (!fService) {
        // No service: an empty history, as the base service would answer.
        return replyResult(*m, one(kJXMotionActivityDataArray, PVMutableArray::create()));
    }
    // The reply holds the message by shared pointer and does not touch this object, so it can
    // still be answered if the subscription is gone by then.
    fService->queryMotionStatesWithStartTimeEndTimeIsFromInternalClientWithReply(
        *start, *stop, internal, QJReply<void(PVArrayRef)>([m](PVArrayRef activities) {
            replyResult(*m, one(kJXMotionActivityDataArray, newestHistory(activities)));
        }));
}

// Answered without an authorization check, since the reply tells something about the device and
// nothing about the user's activity.
void QJMotionActivitySubscription::handleMessageMotionActivityAvailable(
    const std::shared_ptr<QJConnectionMessage>& m) {
    replyResult(*m, one(kJXAvailable, PVBoolean::create(QJMotionState::isAvailable())));
}
