/*
 * Turns one client's fall messages into work on the fall notifier, and the notifier's impact
 * events into messages for the client. The message handlers pass sanityCheckForFall first, while
 * the subscription handler checks only the entitlement. Payloads are decoded by static helpers
 * before any work is handed on. Statistics and configuration work is queued through the proxy from
 * fallProxy(), and the queued block sends the reply, holding the message by shared pointer and not
 * touching the subscription object. Events come back through fFallClient, whose callback gets a
 * raw pointer to this object, so the destructor drops that client first.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/QJFallSubscription.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSubscriptionServiceProxy.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Fall/QJFallNotifier.h"
#include "Daemon/Motion/Fall/QJFallNotifierProtocol.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/MotionFramework/JXAnomalyEvent.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJSilo.h"

#include <unistd.h>

using namespace QJMotionPayload;

namespace {
using Type = QJFallNotifier_Type;
constexpr const char* kAnomalyEvent = "kQJConnectionMessageAnomalyEvent";
constexpr const char* kEntitlement = "com.veltrix.vantaged.activity";

// Decodes strictly, so that client input is refused rather than converted. A null dictionary, a
// missing key, a value that is not a number, a floating-point number and a value above UINT32_MAX
// all give nullopt. For example 4294967295 is accepted, but 4294967296 is refused, where a plain
// cast would have wrapped it to 0.
std::optional<uint32_t> flagsUnder(const PVDictionaryRef& d, const char* key) {
    auto n = d ? PVCast<PVNumber>(d->valueForKey(key)) : nullptr;
    uint64_t v = 0;
    if (!n || n->isFloatType() || !n->getUInt64(v) || v > UINT32_MAX)
        return std::nullopt;
    return uint32_t(v);
}

// The small configuration fields go out as signed 32-bit numbers. The whole uint8_t range, 0 to
// 255, fits, so the widening cannot change a value or its sign.
PVNumberRef byte(uint8_t v) {
    return PVNumber::createSInt32(v);
}
} // namespace

// A delegate object separate from the subscription, held by shared pointer. Another holder can
// therefore keep it after the subscription is gone, which is why the destructor marks it invalid
// instead of relying on its release.
class QJFallSubscriptionAdapter : public QJSubscriptionProxyDelegate<QJNotifierServiceClientProtocol> {};

// Entries made with messageHandler receive the whole message and can reply to it. The one made
// with subscriptionHandler receives only the subscribe flag and the payload, so
// handleRequestAnomalyEvent has no message to answer an error on.
QJTransientSubscriptionBase::HandlerMap QJFallSubscription::handlerMap() {
    using S = QJFallSubscription;
    return {{"kQJConnectionMessageFallStatsAvailable", messageHandler(&S::handleFallStatsAvailable)},
            {"kQJConnectionMessageFallStatsSetEnabled", messageHandler(&S::handleFallStatsSetEnabled)},
            {"kQJConnectionMessageFallStatsGetConfig", messageHandler(&S::handleFallStatsGetConfig)},
            {"kQJConnectionMessageFallStatsSendStats", messageHandler(&S::handleFallStatsSendStats)},
            {"kQJConnectionMessageAnomalyDetectionSimulateEvent",
             messageHandler(&S::handleAnomalyDetectionSimulateEvent)},
            {kAnomalyEvent, subscriptionHandler(&S::handleRequestAnomalyEvent)}};
}

QJFallSubscription::QJFallSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                       QJClientManagerAuthorizationContextRef context,
                                       QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // The callback has no captures and gets this object back through the void pointer, so the
    // client must not outlive the subscription. Creating it does not yet ask for any event;
    // registration waits for a subscribe request.
    fFallClient = Type::Client::create(
        [](int, const Type::Notification& n, const Type::NotificationData& e, void* self) {
            static_cast<QJFallSubscription*>(self)->onFallNotification(n, e);
        },
        this, this->universe());
    fAdapter = std::make_shared<QJFallSubscriptionAdapter>();
    fAdapter->setValid(true);
}

QJFallSubscription::~QJFallSubscription() {
    // The client goes first because its callback dereferences the raw pointer to this object. The
    // adapter is invalidated last, after the proxy that was created with it has been let go.
    fFallClient.reset();
    fProxy.reset();
    fAdapter->setValid(false);
}

QJConnectionMessageClassSet QJFallSubscription::additionalPayloadClasses() const {
    return {kJXAnomalyEventClass};
}

// Hands over the stored fProxy together with the service name and the adapter. The result can be
// null, and the handlers test it before use.
std::shared_ptr<QJFallNotifierProtocol> QJFallSubscription::fallProxy() {
    return QJSubscriptionServiceProxy(fProxy, universe(), Type::kServiceName, fAdapter);
}

// Gate for the message handlers: on false the error reply has already been sent, so the caller
// must return without replying again. The entitlement is tested before the capability, so a client
// without it gets the entitlement error even on a device that cannot detect falls.
bool QJFallSubscription::sanityCheckForFall(QJConnectionMessage& m) {
    if (!isEntitled(kEntitlement)) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 0,
                      "#Warning Client %{public}s does not have appropriate motion entitlement.",
                      clientName().displayName().c_str());
        replyError(m, kJXErrorNotEntitled);
        return false;
    }
    if (!QJFallNotifier::isFallCapable()) {
        replyError(m, kJXErrorNotAvailable);
        return false;
    }
    return true;
}

void QJFallSubscription::handleFallStatsAvailable(const std::shared_ptr<QJConnectionMessage>& m) {
    if (sanityCheckForFall(*m))
        replyResult(*m, one(kJXAvailable, PVBoolean::create(true)));
}

// The configuration key wins whenever it holds a usable number, even 0. With configuration 3 and
// enabled 1 the result is 3. If the configuration is a string or too large, it counts as absent
// and the enabled value 1 is used.
uint32_t QJFallSubscription::collectionFlagsFromPayload(const PVTypeRef& payload) {
    auto d = dictionary(payload);
    if (auto flags = flagsUnder(d, kJXFallDataCollectionConfigurationKey))
        return *flags;
    return flagsUnder(d, kJXFallSetStatsEnabled).value_or(0);
}

uint32_t QJFallSubscription::simulateTypeFromPayload(const PVTypeRef& payload) {
    return flagsUnder(dictionary(payload), kJXAnomalyEventType).value_or(0);
}

std::optional<JXAnomalyEvent> QJFallSubscription::eventFromPayload(const PVTypeRef& event) {
    return JXAnomalyEvent::fromArchiveObject(event);
}

std::string QJFallSubscription::statsRequestor(const QJClientManager_Type::Name& client) {
    // Not the display name: an extension's carries its own identifier too, which no uninstall names.
    QJClientManager_Type::Name name = client;
    return name.clientIdentifier();
}

void QJFallSubscription::handleFallStatsSetEnabled(const std::shared_ptr<QJConnectionMessage>& m) {
    if (!sanityCheckForFall(*m))
        return;
    // The flags and the requestor are worked out here, before queuing, because the block below
    // runs on the notifier's silo and should not reach back into this subscription.
    const uint32_t flags = collectionFlagsFromPayload(m->getObjectOfAdditionalClasses({}));
    const std::string requestor = statsRequestor(clientName());
    auto proxy = fallProxy();
    if (!proxy)
        return replyError(*m, kJXErrorNotAvailable);
    // The captures are copies and do not include this object, so the block can still answer if the
    // client's subscription is destroyed while it waits. The shared pointer keeps the message
    // alive until then.
    proxy->doAsyncOnFallNotifier([m, flags, requestor](QJFallNotifier* notifier) {
        if (!notifier)
            return replyError(*m, kJXErrorNotAvailable);
        std::pair<bool, bool> state;
        {
            // The lock covers only the state change; the reply is built and sent after it is
            // released, so the notifier's mutex is not held during messaging.
            MutexLock lock(notifier->mutex());
            state = notifier->setFallStatsEnabled(requestor, flags);
        }
        // Packs the returned pair into two bits: the first gives 1 and the second gives 2. So
        // {true, false} becomes 1, {false, true} becomes 2 and {true, true} becomes 3, while the
        // return code repeats only the first.
        const uint32_t configuration = (state.first ? 1u : 0u) + (state.second ? 2u : 0u);
        replyResult(*m, PVDictionary::create({{kJXReturnCode, PVBoolean::create(state.first)},
                                              {kJXFallDataCollectionConfigurationKey,
                                               PVNumber::createUInt64(configuration)}}));
    });
}

void QJFallSubscription::handleFallStatsGetConfig(const std::shared_ptr<QJConnectionMessage>& m) {
    if (!sanityCheckForFall(*m))
        return;
    auto proxy = fallProxy();
    if (!proxy)
        return replyError(*m, kJXErrorNotAvailable);
    proxy->doAsyncOnFallNotifier([m](QJFallNotifier* notifier) {
        if (!notifier)
            return replyError(*m, kJXErrorNotAvailable);
        const QJFallNotifier::Config c = notifier->config();
        const auto& t = notifier->thresholds();
        replyResult(
            *m, PVDictionary::create(
                    {{kJXReturnCode, PVBoolean::create(true)},
                     {kJXFallStatsMode, byte(c.mode)},
                     {kJXFallStatsSensorRecordingActive, byte(c.sensorRecordingActive)},
                     {kJXFallStatsSimulateFall, byte(c.simulateEvent)},
                     {kJXFallStatsUserStudyPressureDataCollection, byte(c.userStudyPressureDataCollection)},
                     {kJXAnomalyDetectorEnabled, byte(c.detectorEnabled)},
                     {kJXFallLastReplyAopTimestamp, PVNumber::createUInt64(c.lastReplyAopTimestamp)},
                     {kJXAnomalySensorTestModeEnabled, byte(c.sensorTestModeEnabled)},
                     {kJXFallConfigUserAge, PVNumber::createDouble(notifier->bodyMetrics().age)},
                     {kJXFallConfigUserMets, PVNumber::createDouble(notifier->userMets())},
                     {kJXFallImpactAlertThreshold, PVNumber::createDouble(t.fImpactMaxAccelNormAlertThreshold)},
                     {kJXFallImpactLoggingStatsThreshold,
                      PVNumber::createDouble(t.fImpactMaxAccelNormLoggingStatsThreshold)},
                     {kJXFallImpactLoggingHeartRateThreshold,
                      PVNumber::createDouble(t.fImpactMaxAccelNormLoggingHeartRateThreshold)},
                     {kJXFallImpactLoggingHighResolutionSensorDataThreshold,
                      PVNumber::createDouble(t.fImpactMaxAccelNormLoggingHighResolutionSensorDataThreshold)}}));
    });
}

void QJFallSubscription::handleFallStatsSendStats(const std::shared_ptr<QJConnectionMessage>& m) {
    if (!sanityCheckForFall(*m))
        return;
    // A negative value means that the message brought no descriptor. From here on this handler is
    // responsible for a valid one and closes it itself on the paths where the notifier is not
    // reached.
    const int fd = m->getFileDescriptor(0);
    auto proxy = fallProxy();
    if (!proxy) {
        if (fd >= 0)
            ::close(fd);
        return replyError(*m, kJXErrorNotAvailable);
    }
    proxy->doAsyncOnFallNotifier([m, fd](QJFallNotifier* notifier) {
        PVDictionaryRef reply;
        // The reply is produced under the notifier's mutex but sent after the block has released
        // it. An empty reply stands for both a missing notifier and a failed move, and both are
        // answered as not available.
        if (notifier) {
            MutexLock lock(notifier->mutex());
            reply = notifier->moveFallStatsToFile(fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
        if (!reply)
            return replyError(*m, kJXErrorNotAvailable);
        replyResult(*m, reply);
    });
}

void QJFallSubscription::handleAnomalyDetectionSimulateEvent(const std::shared_ptr<QJConnectionMessage>& m) {
    if (!sanityCheckForFall(*m))
        return;
    // A missing or unusable type decodes to 0 and is still passed on, so 0 has to remain a value
    // that simulateEvent can take.
    const uint32_t type = simulateTypeFromPayload(m->getObjectOfAdditionalClasses({}));
    if (auto proxy = fallProxy())
        proxy->simulateEvent(type);
}

// The entitlement is checked directly and not through sanityCheckForFall, since that function
// replies to a message and there is none here.
void QJFallSubscription::handleRequestAnomalyEvent(bool subscribe, const QJNameValuePair& payload) {
    if (!isEntitled(kEntitlement))
        return;
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Anomaly Detection subscription changed, %{public}s, %{private}p, %{public}d",
                  clientName().displayName().c_str(), static_cast<void*>(this), int(subscribe));
    modifySubscription(kAnomalyEvent, subscribe);
    if (!subscribe) {
        fFallClient->unregisterForNotification(Type::kNotificationImpactEvent);
        return;
    }
    // Registration comes before the payload is examined, so a subscribe request without an event,
    // or with a refused one, still leaves the client subscribed. Only the hand-over of the event
    // to the notifier is skipped.
    fFallClient->registerForNotification(Type::kNotificationImpactEvent);
    PVTypeRef object;
    if (!payload.get(kJXAnomalyDetectorEvent, object) || !object)
        return;
    const std::optional<JXAnomalyEvent> event = eventFromPayload(object);
    if (!event) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning Subscription - anomaly event refused");
        return;
    }
    // Identifier 0 means that the request carries no event. It changes only the log line: such a
    // request still goes on to the notifier below.
    if (event->identifier != 0)
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Subscription - Received anomaly detection subscription request with event,direction,upstream,"
                      "identifier,%llu,absolute timestamp,%f,state,%d,response,%d,resolution,%d,acknowledgement,%d",
                      static_cast<unsigned long long>(event->identifier), event->timestamp, int(event->state),
                      int(event->response), int(event->resolution), int(event->acknowledgement));
    else
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Subscription - Received anomaly detection subscription request with no event");
    if (event->acknowledgement)
        return;
    // The event is archived again from the decoded structure, so what reaches the notifier is what
    // passed eventFromPayload and not the client's own object.
    if (auto proxy = fallProxy())
        proxy->onClientAnomalyEventSubscriptionRequest(event->toArchiveObject());
}

void QJFallSubscription::onFallNotification(Type::Notification notification, const QJFall_Types::ImpactEvent& e) {
    universe()->silo()->assertInside();
    PVTraceActivity activity("QJFallSubscription::onFallNotification");
    // aopTsSensor doubles as the event's identifier, and 0 marks a notification without an event,
    // as on a reconnection. That case is logged differently but is still forwarded, so the client
    // can receive an event with identifier 0.
    if (e.aopTsSensor != 0)
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Subscription - Received anomaly event notification,direction,downstream,identifier,%llu,"
                      "absolute timestamp,%f,state,%d,response,%d,resolution,%d",
                      static_cast<unsigned long long>(e.aopTsSensor), e.absoluteTime, int(e.state),
                      int(e.response), int(e.resolution));
    else
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Subscription - Received anomaly event notification with no event (reconnection)");
    if (notification != Type::kNotificationImpactEvent)
        return;
    JXAnomalyEvent event;
    event.identifier = e.aopTsSensor;
    event.timestamp = e.absoluteTime;
    event.state = e.state;
    event.response = e.response;
    event.resolution = e.resolution;
    sendMessage(message(kAnomalyEvent, one(kJXAnomalyDetectorEvent, event.toArchiveObject())), false);
}
