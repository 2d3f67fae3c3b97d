// On-body detection (whether the watch is worn, with the daemon setting that can force the result) and
// the odometer's cycling updates with the calorimetry service's GPS availability.
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

using namespace QJMotionPayload;

namespace {
// Each of these names is used in both directions: it routes the client's request to its handler,
// and it names the subscription and the messages sent back. Using one constant for both keeps the
// reply matched to the request.
constexpr const char* kOnBody = "kQJConnectionMessageOnBodyDetection";
constexpr const char* kGpsAvailability = "kQJConnectionMessageOdometerGpsAvailability";
constexpr const char* kOdometerUpdate = "kQJConnectionMessageStartOdometerUpdate";
} // namespace

// ---- on-body detection ----

QJTransientSubscriptionBase::HandlerMap QJOnBodyDetectionSubscription::handlerMap() {
    using S = QJOnBodyDetectionSubscription;
    return {{kOnBody, subscriptionHandler(&S::handleRequestOnBodyDetection)},
            {"kQJConnectionMessageOnBodyDetectionParams",
             messageHandler(&S::handleMessageOnBodyDetectionParams)}};
}

QJOnBodyDetectionSubscription::QJOnBodyDetectionSubscription(Delegate* delegate,
                                                             std::shared_ptr<QJIntersiloUniverse> universe,
                                                             QJClientManagerAuthorizationContextRef context,
                                                             QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // The setting is read once per session, so a change to it reaches only sessions created
    // afterwards. When getExact does not find it, fResultOverridden stays false and the notifier's
    // own status is sent.
    int value = 0;
    if (QJDaemonSettings::instance()->getExact("OnBodyStatusOverride", value)) {
        fResultOverridden = true;
        fOverrideResult = value;
    }
}

QJOnBodyDetectionSubscription::~QJOnBodyDetectionSubscription() = default;

// The refusal is only logged here. Both handlers return at once when this is false, so the client
// gets no message and neither the subscription nor the notifier is touched.
bool QJOnBodyDetectionSubscription::isEntitledForOnBodyDetection() {
    if (isEntitled("com.veltrix.vantaged.on_body_detection"))
        return true;
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 1,
                  "#Warning Client %s does not have appropriate entitlement to access on body detection SPI",
                  clientName().displayName().c_str());
    return false;
}

void QJOnBodyDetectionSubscription::handleRequestOnBodyDetection(bool subscribe, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Received OnBodyDetection request,client,%s,subscribe,%d",
                  clientName().displayName().c_str(), subscribe);
    if (!isEntitledForOnBodyDetection())
        return;
    // The subscription is recorded before the notifier client exists, so a notification that
    // follows the registration finds the session already subscribed.
    modifySubscription(kOnBody, subscribe);
    if (subscribe) {
        // A repeated subscribe keeps the running client, so there is at most one registration per
        // session and no status is delivered twice.
        if (fOnBodyClient)
            return;
        fOnBodyClient = QJOnBodyNotifier_Type::Client::create(universe(), &onOnBodyNotification, this);
        fOnBodyClient->registerForNotification(0);
    } else {
        // Dropping the client ends the registration. With no client held this does nothing, so an
        // unsubscribe without an earlier subscribe is harmless.
        fOnBodyClient.reset();
    }
}

void QJOnBodyDetectionSubscription::handleMessageOnBodyDetectionParams(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (!isEntitledForOnBodyDetection())
        return;
    // The object is passed on as it came. Only its presence is checked here, not its type or
    // contents.
    PVTypeRef params = m->getObject();
    if (!params) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0, "Wrong parameters were passed!");
        return;
    }
    // The proxy can be null, in which case the parameters are dropped without a log or a reply.
    if (auto notifier = universe()->vendor()->proxyForService<QJOnBodyNotifierProtocol>(
            QJOnBodyNotifier_Type::kServiceName))
        notifier->syncgetFeedParams(params);
}

void QJOnBodyDetectionSubscription::onOnBodyNotification(int, const int32_t&,
                                                         const QJOnBodyNotifier_Type::NotificationData& data,
                                                         void* context) {
    // The context is the raw pointer given to Client::create in handleRequestOnBodyDetection. The
    // assertion holds the callback to the session's silo, which is why the fields are read without
    // a lock.
    auto* self = static_cast<QJOnBodyDetectionSubscription*>(context);
    self->universe()->silo()->assertInside();
    // An override replaces the result and fixes the confidence at 1, but not the moment of
    // sending: a real notification still has to arrive, and its timestamp is still used.
    const int32_t result = self->fResultOverridden ? self->fOverrideResult : data.onBodyStatus;
    const int32_t confidence = self->fResultOverridden ? 1 : data.confidence;
    // The detector stamps a status with its sample's or coprocessor record's machine-clock time; the
    // client's status carries a date, so the time is moved onto absolute time here.
    const double timestamp =
        data.timestamp + (PVAbsoluteTimeGetCurrent() - QJCommonGetMachAbsoluteTimeSeconds());
    auto status = PVDictionary::create({{"onBodyResult", PVNumber::createSInt32(result)},
                                        {"confidence", PVNumber::createSInt32(confidence)},
                                        {"timestamp", PVDate::create(timestamp)}});
    self->sendMessage(message(kOnBody, one(kJXOnBodyStatusData, status)), false);
    const std::string description =
        "result " + std::to_string(result) + ", confidence " + std::to_string(confidence);
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2, "Sent%s onBodyDetection message to %s, %s",
                  self->fResultOverridden ? " overridden" : "", self->clientName().displayName().c_str(),
                  description.c_str());
}

// ---- odometer ----

QJTransientSubscriptionBase::HandlerMap QJOdometerSubscription::handlerMap() {
    using S = QJOdometerSubscription;
    return {{kGpsAvailability, subscriptionHandler(&S::handleRequestOdometerGpsAvailability)},
            {kOdometerUpdate, subscriptionHandler(&S::handleRequestOdometerUpdate)}};
}

QJOdometerSubscription::QJOdometerSubscription(Delegate* delegate,
                                               std::shared_ptr<QJIntersiloUniverse> universe,
                                               QJClientManagerAuthorizationContextRef context,
                                               QJClientManager_Type::Name name)
    : QJMotionSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // Both clients are created up front but registered for nothing; the request handlers add and
    // remove the notifications. Those handlers use the pointers without a null check, so the
    // creation must stay in the constructor.
    fOdometerClient = QJOdometerNotifier_Type::Client::create(&onOdometerUpdate, this, this->universe());
    fVerbenametryClient = QJVerbenametryNotifier_Type::Base::create(
        QJVerbenametryNotifier_Type::kServiceName, "QJVerbenametryNotifier", &onVerbenametryUpdate, this,
        this->universe());
}

// Both clients hold a raw pointer to this object as their callback context. They are released
// here, in the reverse order of creation, while the rest of the object is still whole.
QJOdometerSubscription::~QJOdometerSubscription() {
    fVerbenametryClient.reset();
    fOdometerClient.reset();
}

void QJOdometerSubscription::handleRequestOdometerGpsAvailability(bool subscribe, const QJNameValuePair&) {
    // With the service disabled the request ends before any other step, for subscribe and
    // unsubscribe alike: no reply is sent and the subscription state stays as it was.
    if (!universe()->vendor()->isServiceEnabled(QJVerbenametryNotifier_Type::kServiceName))
        return;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "OdometerGpsAvailability subscription changed, %d, %s, %p",
                  subscribe, clientName().displayName().c_str(), static_cast<void*>(this));
    // Only a subscribe passes the gate. A client that has lost its registration, entitlement or
    // authorization can still unsubscribe, and so can always give up a stream it started earlier.
    if (subscribe) {
        if (uint32_t refusal = motionStreamRefusal(kGpsAvailability))
            return delegate()->sendMessageOnce(message(kGpsAvailability, errorPayload(refusal)),
                                               kGpsAvailability, false);
    }
    // This comes after the gate, so a refused client is left neither subscribed nor registered
    // with the notifier.
    modifySubscription(kGpsAvailability, subscribe);
    if (subscribe)
        fVerbenametryClient->registerForNotification(
            QJVerbenametryNotifier_Type::kNotificationGpsAvailability);
    else
        fVerbenametryClient->unregisterForNotification(
            QJVerbenametryNotifier_Type::kNotificationGpsAvailability);
}

void QJOdometerSubscription::handleRequestOdometerUpdate(bool subscribe, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Odometer subscription changed, %s, %p, %d",
                  clientName().displayName().c_str(), static_cast<void*>(this), subscribe);
    if (subscribe) {
        // A refusal is answered under the name of the request itself, with the error payload in
        // place of odometer data, and the handler returns before the subscription changes.
        if (uint32_t refusal = motionStreamRefusal(kOdometerUpdate))
            return delegate()->sendMessageOnce(message(kOdometerUpdate, errorPayload(refusal)),
                                               kOdometerUpdate, false);
    }
    modifySubscription(kOdometerUpdate, subscribe);
    // The two cycling notifications are switched together, so an unsubscribe leaves neither of
    // them registered on the client.
    for (int32_t n : {QJOdometerNotifier_Type::kNotificationCycling,
                      QJOdometerNotifier_Type::kNotificationCyclingSpectator}) {
        if (subscribe)
            fOdometerClient->registerForNotification(n);
        else
            fOdometerClient->unregisterForNotification(n);
    }
}

void QJOdometerSubscription::onOdometerUpdate(int, const int32_t& notification,
                                              const QJOdometerNotifier_Type::NotificationData& data,
                                              void* context) {
    // The context is the pointer handed over in the constructor, so it is valid only while
    // fOdometerClient lives, which the destructor ends first.
    auto* self = static_cast<QJOdometerSubscription*>(context);
    self->universe()->silo()->assertInside();
    if (notification != QJOdometerNotifier_Type::kNotificationCyclingSpectator)
        return;
    const QJOdometerEntry& entry = data.odometer;
    auto odometer = PVDictionary::create({{"distance", PVNumber::createDouble(entry.distance)},
                                          {"endDate", PVDate::create(entry.startTime)},
                                          {"currentSpeed", PVNumber::createDouble(entry.gpsSpeed)}});
    const std::string description = "JXOdometerData distance " + std::to_string(entry.distance) +
                                    ", endDate " + std::to_string(entry.startTime) + ", currentSpeed " +
                                    std::to_string(entry.gpsSpeed);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "%@, %s, %p", description.c_str(),
                  self->clientName().displayName().c_str(), static_cast<void*>(self));
    self->sendMessage(message(kOdometerUpdate, one(kJXOdometerDataObject, odometer)), false);
}

void QJOdometerSubscription::onVerbenametryUpdate(int, const int32_t& notification,
                                                  const QJVerbenametryNotifier_Type::NotificationData& data,
                                                  void* context) {
    auto* self = static_cast<QJOdometerSubscription*>(context);
    self->universe()->silo()->assertInside();
    // The client is registered for this notification only, and the check keeps gpsAvailable from
    // being read out of data posted for another kind.
    if (notification != QJVerbenametryNotifier_Type::kNotificationGpsAvailability)
        return;
    self->sendMessage(
        message(kGpsAvailability, one(kJXOdometerGpsAvailability, PVBoolean::create(data.gpsAvailable))),
        false);
}
