// Elevation: the odometer notifier's significant-elevation (6) and filtered-elevation (3, 7)
// notifications for one client, and the significant elevation change between two dates.
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifierProtocol.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/MotionFramework/JXSignificantElevationSample.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

using namespace QJMotionPayload;

namespace {
using OdometerType = QJOdometerNotifier_Type;
// Relays odometer notifications to one client as two streams, significant and filtered elevation,
// and answers queries for the change between two dates. Requests first pass checkElevation, then
// register or unregister fOdometerClient for the matching notification numbers. What the notifier
// posts arrives in the static onOdometerUpdate, which picks the stream by number and sends a
// sample. The proxy fOdometer serves the direct queries; it is obtained only if the service is
// enabled at construction, so its users test it for null.
constexpr const char* kSignificant = "kQJConnectionMessageSignificantElevationUpdate";
constexpr const char* kFiltered = "kQJConnectionMessageFilteredElevationUpdate";
constexpr const char* kDelta = "kQJConnectionMessageSignificantElevationDeltaQuery";
// Codes the client receives, in an error payload for a stream or as the error reply to a query.
constexpr uint32_t kElevationInvalidArgument = 107, kElevationUnavailable = 109, kElevationNotEntitled = 110,
                   kElevationNotAuthorized = 111;

// Tests bit 4 of the provider mask: 0x10 gives true, 0x0F gives false whatever its lower bits say.
bool hasBarometer() {
    return (QJPlatformInfo::motionProviders() >> 4) & 1u;
}

} // namespace

QJTransientSubscriptionBase::HandlerMap QJElevationSubscription::handlerMap() {
    using S = QJElevationSubscription;
    // The two streams go through subscriptionHandler, which hands over an on/off flag; the query
    // goes through messageHandler, which hands over the message itself so that it can be answered.
    return {{kSignificant, subscriptionHandler(&S::handleRequestSignificantElevationUpdate)},
            {kFiltered, subscriptionHandler(&S::handleRequestFilteredElevationUpdate)},
            {kDelta, messageHandler(&S::handleMessageSignificantElevationDeltaQuery)}};
}

QJElevationSubscription::QJElevationSubscription(Delegate* delegate,
                                                 std::shared_ptr<QJIntersiloUniverse> universe,
                                                 QJClientManagerAuthorizationContextRef context,
                                                 QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // This object travels as the untyped context and is cast back in onOdometerUpdate, so the
    // pointer passed here must stay a QJElevationSubscription.
    fOdometerClient = OdometerType::Client::create(&onOdometerUpdate, this, this->universe());
    if (QJOdometerNotifier::isServiceEnabled(this->universe()))
        fOdometer = this->universe()->vendor()->proxyForService<QJOdometerNotifierProtocol>(
            OdometerType::kServiceName);
    // Replies come back through the odometer client's own delegate, on this silo.
    if (fOdometer)
        fOdometer->registerDelegate(fOdometerClient->adapter(), this->universe()->silo());
}

// The odometer client, whose callback context is this object, is released ahead of the proxy that
// was given its adapter.
QJElevationSubscription::~QJElevationSubscription() {
    fOdometerClient.reset();
    fOdometer.reset();
}

// Returns 0 if the client may have elevation data, otherwise the code to send. The order decides
// which code wins: a client without motion authorization gets 111 even on a device that has no
// barometer.
uint32_t QJElevationSubscription::checkElevation() {
    if (!isAuthorizedForMotionActivity())
        return kElevationNotAuthorized;
    // A watch is judged by the client's entitlement and its barometer is not looked at here; any
    // other device is judged by the barometer and needs no entitlement.
    if (QJPlatformInfo::isWatch()) {
        if (!isEntitled("com.veltrix.vantaged.verbenametry"))
            return kElevationNotEntitled;
    } else if (!hasBarometer()) {
        return kElevationUnavailable;
    }
    if (!QJOdometerNotifier::isServiceEnabled(universe()))
        return kElevationUnavailable;
    return 0;
}

void QJElevationSubscription::handleRequestSignificantElevationUpdate(bool on, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "SignificantElevation subscription changed, %s, %p, %d",
                  clientName().displayName().c_str(), static_cast<void*>(this), on);
    // Runs for on and off requests alike. A nonzero code ends the request before the subscription
    // or the registration is touched.
    if (uint32_t code = checkElevation()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#Warning Failed to subscribe to significant elevation updates.");
        return delegate()->sendMessageOnce(message(kSignificant, errorPayload(code)), kSignificant, false);
    }
    modifySubscription(kSignificant, on);
    if (on)
        fOdometerClient->registerForNotification(OdometerType::kNotificationSignificantElevation);
    else
        fOdometerClient->unregisterForNotification(OdometerType::kNotificationSignificantElevation);
}

void QJElevationSubscription::handleRequestFilteredElevationUpdate(bool on, const QJNameValuePair&) {
    // Barometric elevation is as personal as the significant changes: the same checks come first (an
    // unchecked request would give any client the barometer's stream).
    uint32_t code = checkElevation();
    // Needed for the watch, where checkElevation skips the barometer: an entitled client on a
    // watch without bit 4 set gets 0 from that check and 109 from this one.
    if (!code && !hasBarometer())
        code = kElevationUnavailable;
    if (code) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning Failed to subscribe to filtered elevation updates.");
        return delegate()->sendMessageOnce(message(kFiltered, errorPayload(code)), kFiltered, false);
    }
    modifySubscription(kFiltered, on);
    // Both notifications feed the one kFiltered stream, so they are registered and unregistered as
    // a pair. Dropping only one would leave samples coming after the client has turned the stream
    // off.
    for (int32_t n : {OdometerType::kNotificationElevation, OdometerType::kNotificationElevationSpectator}) {
        if (on)
            fOdometerClient->registerForNotification(n);
        else
            fOdometerClient->unregisterForNotification(n);
    }
    // The counts that hold now, at once: the barometer may not change for minutes. Asked after the
    // registrations, on the notifier's silo, so the answer comes before any later change.
    if (on && fOdometer)
        fOdometer->queryCurrentElevationWithReply([this, alive = std::weak_ptr<int>(fAlive)](PVDictionaryRef sample) {
            // The reply may come after this object has ended or the client has unsubscribed. The
            // weak pointer must be tested first: isSubscribed reads members through this, and the
            // short circuit keeps it from running once fAlive is gone. A null sample sends
            // nothing.
            if (!alive.lock() || !sample || !isSubscribed(kFiltered))
                return;
            sendMessage(message(kFiltered, one(kJXFilteredElevationKeySample, sample)), false);
        });
}

void QJElevationSubscription::handleMessageSignificantElevationDeltaQuery(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t code = checkElevation())
        return replyError(*m, code);
    // A payload that is not a dictionary and a range that cannot be decoded both end as an empty
    // range, answered below with 107.
    auto payload = PVCast<PVDictionary>(m->getObjectOfAdditionalClasses({kJXMotionTimeRangeClass}));
    auto range = payload ? JXMotionTimeRange::fromArchiveObject(
                               payload->valueForKey(kJXSignificantElevationKeyQueryTimeRange))
                         : std::nullopt;
    if (!range) {
        PVLOG_FAULT(QJConnectionLogHandle(), "Programmer error: Wrong parameters were passed.");
        return replyError(*m, kElevationInvalidArgument);
    }
    PVTransaction transaction("QJDaemonClient.OdometerNotifier.SignificantElevationDeltaQuery");
    // Not covered by checkElevation, which asks whether the service is enabled now: the proxy was
    // obtained at construction and stays null if the service was disabled then.
    if (!fOdometer)
        return replyError(*m, kElevationUnavailable);
    // The callback captures the message and not this object, so the answer does not depend on the
    // subscription still existing. Each outcome replies: a sample with the result, null with 109.
    fOdometer->querySignificantElevationDeltaFromDateToDateWithReply(
        range->startDate, range->endDate, [m](PVDictionaryRef sample) {
            if (sample)
                replyResult(*m, one(kJXSignificantElevationKeySample, sample));
            else
                replyError(*m, kElevationUnavailable);
        });
}

// Static, so the subscription comes in through the context set in the constructor. A notification
// number that matches neither branch is ignored.
void QJElevationSubscription::onOdometerUpdate(int, const int32_t& notification,
                                               const OdometerType::NotificationData& data, void* context) {
    auto* self = static_cast<QJElevationSubscription*>(context);
    const QJNotificationEntry entry("QJElevationSubscription::onOdometerUpdate", *self->universe()->silo(),
                                    self);
    // The number decides which member of data may be read: elevation for this pair,
    // significantElevation for the other branch.
    if (notification == OdometerType::kNotificationElevation ||
        notification == OdometerType::kNotificationElevationSpectator) {
        const QJElevationChangeEntry& e = data.elevation;
        // This entry's timestamp closes the interval, in the place that endTime takes for a
        // significant change. An entry that starts at 100 with timestamp 160 becomes a sample from
        // 100 to 160.
        const JXSignificantElevationSample sample{e.startTime, e.timestamp, e.elevationAscended,
                                                  e.elevationDescended};
        self->sendMessage(message(kFiltered, one(kJXFilteredElevationKeySample, sample.toArchiveObject())),
                          false);
    } else if (notification == OdometerType::kNotificationSignificantElevation) {
        const QJSignificantElevation& r = data.significantElevation;
        const JXSignificantElevationSample sample{r.startTime, r.endTime, r.elevationAscended,
                                                  r.elevationDescended};
        self->sendMessage(
            message(kSignificant, one(kJXSignificantElevationKeySample, sample.toArchiveObject())), false);
    }
}
