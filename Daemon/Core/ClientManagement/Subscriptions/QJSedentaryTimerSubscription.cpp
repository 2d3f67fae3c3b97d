/*
 * Carries one client's sedentary-timer requests to the timer service and the service's alarms back
 * to the client. Requests arrive through the handler map, and except for the availability question
 * they pass one common access check before anything else is done. Alarm notifications come through
 * a notifier client held for the life of the subscription, while armed, start, stop and query use
 * a service proxy fetched for the request. Live alarms and query results leave in the same
 * dictionary form under the same key, so the client has one format to decode.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/QJSedentaryTimerSubscription.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifierProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

using namespace QJMotionPayload;

namespace {
using SedentaryTimerType = QJSedentaryTimerNotifier_Type;
constexpr const char* kAlarm = "kQJConnectionMessageSedentaryTimerAlarm";
constexpr const char* kIsArmed = "JXSedentaryTimerIsArmedKey";
constexpr const char* kStartTime = "JXSedentaryTimerStartTimeKey";
constexpr const char* kAlarmData = "JXSedentaryTimerAlarmDataKey";

// A JXSedentaryTimerData in its dictionary form.
PVTypeRef timerData(double start, double fired, int32_t type, bool didWake) {
    // The live notification and the query both build their entries here, so a change to a key or a
    // number type reaches both at once.
    return PVDictionary::create({{"kJXSedentaryTimerDataCodingKeyStartDate", PVNumber::createDouble(start)},
                                 {"kJXSedentaryTimerDataCodingKeyFiredDate", PVNumber::createDouble(fired)},
                                 {"kJXSedentaryTimerDataCodingKeyAlarmType", PVNumber::createSInt32(type)},
                                 {"kJXSedentaryTimerDataCodingKeyDidWake", PVBoolean::create(didWake)}});
}
// On internal builds: the newest alarm handed to the client, with the client and the subscription.
void logLastAlarm(double start, double fired, int32_t type, bool didWake, const std::string& client,
                  const void* subscription) {
    // Returns before anything is formatted, so on other builds neither the client's name nor the
    // alarm times reach the log from here.
    if (!QJPlatformInfo::isInternalBuild())
        return;
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "SedentaryAlarm,last alarm,startDate,%f,firedDate,%f,alarmType,%d,didWake,%d,client,%s,%p",
                  start, fired, int(type), int(didWake), client.c_str(), subscription);
}
} // namespace

QJTransientSubscriptionBase::HandlerMap QJSedentaryTimerSubscription::handlerMap() {
    using S = QJSedentaryTimerSubscription;
    // The alarm name has a subscription handler, which receives an on/off flag and a payload; the
    // others are message handlers, which receive the message itself and answer it.
    return {
        {kAlarm, subscriptionHandler(&S::handleRequestSedentaryTimerAlarm)},
        {"kQJConnectionMessageSedentaryTimerIsAvailable",
         messageHandler(&S::handleMessageSedentaryTimerIsAvailable)},
        {"kQJConnectionMessageSedentaryTimerIsArmed", messageHandler(&S::handleMessageSedentaryTimerIsArmed)},
        {"kQJConnectionMessageSedentaryTimerStart", messageHandler(&S::handleMessageSedentaryTimerStart)},
        {"kQJConnectionMessageSedentaryTimerStop", messageHandler(&S::handleMessageSedentaryTimerStop)},
        {"kQJConnectionMessageSedentaryTimerQuery", messageHandler(&S::handleMessageSedentaryTimerQuery)}};
}

QJSedentaryTimerSubscription::QJSedentaryTimerSubscription(Delegate* delegate,
                                                           std::shared_ptr<QJIntersiloUniverse> universe,
                                                           QJClientManagerAuthorizationContextRef context,
                                                           QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // The notifier client is made only where the service is enabled. Elsewhere fClient stays null
    // and checkAccess() reports that as not available, which is why code behind that check may use
    // fClient without testing it.
    if (this->universe()->vendor()->isServiceEnabled(SedentaryTimerType::kServiceName))
        fClient = SedentaryTimerType::Client::create(&onSedentaryTimerAlarm, this, this->universe());
}

QJSedentaryTimerSubscription::~QJSedentaryTimerSubscription() {
    // The notifier client was given this object as a raw context pointer, so it is released here,
    // while the rest of the subscription is still whole.
    fClient.reset();
}

bool QJSedentaryTimerSubscription::isEntitledForSedentaryTimer() {
    if (isEntitled(kEntitlement))
        return true;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning SedentaryAlarm,Failed entitlement check,%{public}s",
                  clientName().displayName().c_str());
    return false;
}

// The order decides which code a client with several problems hears: entitlement first, then
// availability, then motion authorization. A client without the entitlement gets 110 even where
// the timer does not exist.
uint32_t QJSedentaryTimerSubscription::checkAccess() {
    if (!isEntitledForSedentaryTimer())
        return kJXErrorNotEntitled;
    if (!QJSedentaryTimerNotifier::isAvailable(universe()) || !fClient)
        return kJXErrorNotAvailable;
    if (!isAuthorizedForMotionActivity())
        return kJXErrorNotAuthorized;
    return 0;
}

void QJSedentaryTimerSubscription::handleRequestSedentaryTimerAlarm(bool on, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "SedentaryAlarm,subscription changed, %d, %s, %p", int(on),
                  clientName().displayName().c_str(), static_cast<void*>(this));
    // A refusal is any nonzero code. This handler is given no message to reply to, so the code
    // goes out under the alarm's own name, and the subscription is left as it was.
    if (uint32_t refusal = checkAccess())
        return delegate()->sendMessageOnce(message(kAlarm, errorPayload(refusal)), kAlarm, false);
    // Two states move together from here on: the subscription under the message name, and the
    // registration with the notifier that makes onSedentaryTimerAlarm() run.
    modifySubscription(kAlarm, on);
    if (on)
        fClient->registerForNotification(SedentaryTimerType::kNotificationAlarms);
    else
        fClient->unregisterForNotification(SedentaryTimerType::kNotificationAlarms);
}

void QJSedentaryTimerSubscription::handleMessageSedentaryTimerIsAvailable(
    const std::shared_ptr<QJConnectionMessage>& m) {
    // This question is not refused: a missing entitlement simply reads as false. Motion
    // authorization plays no part, so an entitled client can hear true here and still get the
    // not-authorized code when it tries to start the timer.
    const bool available = isEntitledForSedentaryTimer() && QJSedentaryTimerNotifier::isAvailable(universe());
    replyResult(*m, one(kJXAvailable, PVBoolean::create(available)));
}

void QJSedentaryTimerSubscription::handleMessageSedentaryTimerIsArmed(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t refusal = checkAccess())
        return replyError(*m, refusal);
    auto service = universe()->vendor()->proxyForService<QJSedentaryTimerNotifierProtocol>(
        SedentaryTimerType::kServiceName);
    // A null proxy answers false and not an error, since nothing can be armed without the service.
    replyResult(*m, one(kIsArmed, PVBoolean::create(service && service->syncgetIsTimerArmed())));
}

void QJSedentaryTimerSubscription::handleMessageSedentaryTimerStart(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t refusal = checkAccess())
        return replyError(*m, refusal);
    auto payload = dictionary(m->getObject());
    // A message whose object yields no dictionary stops here, so the service is not asked to start
    // a timer without options.
    if (!payload) {
        PVLOG_FAULT(QJConnectionLogHandle(), "SedentaryAlarm,Failed to start,nil dictionary");
        return replyError(*m, kJXErrorInvalidParameter);
    }
    auto service = universe()->vendor()->proxyForService<QJSedentaryTimerNotifierProtocol>(
        SedentaryTimerType::kServiceName);
    // Start and stop both identify the client by its display name. Change one alone and the stop
    // no longer names the client that started.
    const uint32_t code =
        service ? service->syncgetStartTimerForClientAndOptions(clientName().displayName(), payload)
                : uint32_t(kJXErrorNotAvailable);
    // The code goes through replyError() whatever it is, success included, so the client gets its
    // answer in one form either way.
    replyError(*m, code);
}

void QJSedentaryTimerSubscription::handleMessageSedentaryTimerStop(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t refusal = checkAccess())
        return replyError(*m, refusal);
    auto service = universe()->vendor()->proxyForService<QJSedentaryTimerNotifierProtocol>(
        SedentaryTimerType::kServiceName);
    // With no service there is no timer to stop, so that counts as success. A start in the same
    // situation reports not available.
    replyError(*m, service ? service->syncgetStopTimerForClient(clientName().displayName())
                           : uint32_t(kJXErrorSuccess));
}

void QJSedentaryTimerSubscription::handleMessageSedentaryTimerQuery(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t refusal = checkAccess())
        return replyError(*m, refusal);
    auto payload = dictionary(m->getObject());
    if (!payload) {
        PVLOG_FAULT(QJConnectionLogHandle(), "SedentaryAlarm,Failed to query,nil dictionary");
        return replyError(*m, kJXErrorInvalidParameter);
    }
    // A missing start time becomes 0, so the query then asks for the alarms since time 0 instead
    // of being refused.
    const double since = number(payload, kStartTime).value_or(0);
    auto service = universe()->vendor()->proxyForService<QJSedentaryTimerNotifierProtocol>(
        SedentaryTimerType::kServiceName);
    PVDictionaryRef answer = service ? service->syncgetSedentaryAlarmDataSince(since) : nullptr;
    // An answer without a code and no answer at all both count as not available. With a null
    // service, answer is null, integer() finds nothing, and code becomes 109, which the next test
    // sends as an error.
    const int64_t code = integer(answer, "Code").value_or(kJXErrorNotAvailable);
    if (code != kJXErrorSuccess)
        return replyError(*m, uint32_t(code));
    std::vector<PVTypeRef> alarms;
    // Success without a usable array of records is still a result; the client then gets an empty
    // list.
    if (auto list = answer ? PVCast<PVArray>(answer->valueForKey("Records")) : nullptr)
        for (const PVTypeRef& item : *list) {
            // Fields missing from a record fall back to 0 or false, so an incomplete record still
            // yields an entry and the reply holds as many alarms as the list has items.
            auto r = dictionary(item);
            const double start = number(r, "startTime").value_or(0), fired = number(r, "firedTime").value_or(0);
            const int32_t type = int32_t(integer(r, "alarmType").value_or(0));
            const bool didWake = boolean(r, "didWake").value_or(false);
            alarms.push_back(timerData(start, fired, type, didWake));
            // True only on the last pass, because each pass adds exactly one alarm: with three
            // records the sizes run 1, 2, 3 and just the third is logged. If an item were skipped
            // in this loop, the sizes would no longer meet and nothing would be logged.
            if (alarms.size() == list->count())
                logLastAlarm(start, fired, type, didWake, clientName().displayName(), this);
        }
    replyResult(*m, one(kAlarmData, PVArray::create(std::move(alarms))));
}

void QJSedentaryTimerSubscription::onSedentaryTimerAlarm(int, const int32_t& notification,
                                                         const SedentaryTimerType::NotificationData& data,
                                                         void* context) {
    // The callback is static, so the subscription comes back through the context pointer handed
    // over in the constructor.
    auto* self = static_cast<QJSedentaryTimerSubscription*>(context);
    const QJNotificationEntry entry("QJSedentaryTimerSubscription::onSedentaryTimerAlarm",
                                    *self->universe()->silo(), self);
    if (notification != SedentaryTimerType::kNotificationAlarms)
        return;
    std::vector<PVTypeRef> alarms;
    for (const QJSedentaryAlarmData& r : data.alarms)
        alarms.push_back(timerData(r.startTime, r.firedTime, r.alarmType, r.didWake));
    // Calling back() on an empty vector is undefined, hence the test. The message below goes out
    // even so, with an empty array.
    if (!data.alarms.empty()) {
        const QJSedentaryAlarmData& last = data.alarms.back();
        logLastAlarm(last.startTime, last.firedTime, last.alarmType, last.didWake,
                     self->clientName().displayName(), self);
    }
    self->sendMessage(message(kAlarm, one(kAlarmData, PVArray::create(std::move(alarms)))), false);
}
