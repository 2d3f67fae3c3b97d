#include "Daemon/Shared/Streaming/QJLocationStreamer.h"

#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformAnswerOverride.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProvider.h"
#include "Daemon/Shared/Streaming/QJStreamingLog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

namespace LP = QJLocationProvider_Type;

constexpr LP::Notification kLocationKinds[] = {LP::kNotificationLocation, LP::kNotificationLocationFine,
                                               LP::kNotificationLocationCoarse};

QJPlatformAnswerOverride& supported() {
    static QJPlatformAnswerOverride sSupported(
        [] { return QJPlatformInfo::isRunningInDaemon() && QJPlatformInfo::isWatchCompanion(); });
    return sSupported;
}

void onLocation(int, const LP::Notification& n, const LP::NotificationData& data, void* context) {
    static_cast<QJLocationStreamer*>(context)->onLocationNotification(n, data);
}
void onMotion(int, const int32_t& n, const QJMotionActivity& activity, void* context) {
    static_cast<QJLocationStreamer*>(context)->onMotionStateNotification(n, activity);
}

// A boolean value of the payload; an absent key, or one that is not a boolean, reads as false.
bool boolValue(const PVDictionaryRef& payload, const char* key) {
    auto value = payload ? payload->valueForKeyAs<PVBoolean>(key) : nullptr;
    return value && value->value();
}

PVDataRef dataOf(const std::vector<uint8_t>& bytes) {
    return PVData::create(bytes.data(), bytes.size());
}

} // namespace

// ---- rolling power assertion ----

QJLocationStreamerRollingPowerAssertion::QJLocationStreamerRollingPowerAssertion(
    std::string reason, const std::shared_ptr<QJSilo>& silo, std::function<void()> onFire, double duration)
    : fReason(std::move(reason)), fTimer(silo->newTimer()), fDuration(duration) {
    fTimer->setHandler(std::move(onFire));
}

QJLocationStreamerRollingPowerAssertion::~QJLocationStreamerRollingPowerAssertion() {
    fTimer->invalidate();
}

void QJLocationStreamerRollingPowerAssertion::refresh() {
    fTimer->setNextFireAfterDelay(fDuration);
    auto assertion =
        std::make_unique<QJPowerAssertion>("QJLocationStreamer::RollingPowerAssertion", this, fDuration + 5);
    assertion->takePowerAssertion(fReason.c_str());
    // The new one is held before the old one goes.
    fAssertion = std::move(assertion);
}

void QJLocationStreamerRollingPowerAssertion::release() {
    fTimer->setNextFireTime(kQJTimerNever);
    fAssertion.reset();
}

bool QJLocationStreamerRollingPowerAssertion::isHeld() const {
    return fAssertion && fAssertion->isHeld();
}

double QJLocationStreamerRollingPowerAssertion::fireTime() const {
    return fTimer->nextFireTime();
}

// ---- service ----

QJLocationStreamer::QJLocationStreamer()
    : QJIntersiloService(&QJLocationStreamerProtocol::protocolDescriptor(),
                         &QJLocationStreamingConnectionManagerClientProtocol::protocolDescriptor()) {}

QJLocationStreamer::~QJLocationStreamer() = default;

QJSiloRef QJLocationStreamer::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJLocationStreamerSilo");
    return sSilo;
}

void QJLocationStreamer::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

bool QJLocationStreamer::isSupported() {
    return supported()();
}

void QJLocationStreamer::setSupportedForTesting(std::function<bool()> answer) {
    supported().set(std::move(answer));
}

void QJLocationStreamer::registerServiceClass() {
    QJRegisterServiceClass<QJLocationStreamer>("QJLocationStreamer");
}

double QJLocationStreamer::resendMotionFireTime() const {
    return fResendMotionStateTimer ? fResendMotionStateTimer->nextFireTime() : kQJTimerNever;
}

void QJLocationStreamer::beginService() {
    fCurrentGranularity = 0;
    const auto u = universe();
    fLocationAssertion = std::make_unique<QJLocationStreamerRollingPowerAssertion>(
        "Active location client on remote device", silo(),
        [this] {
            PVLOG_DEFAULT(QJStreamingLog(), "#Stream Stop timer fired");
            stopLocation();
        },
        kRequestLifetime);
    fMotionAlarmAssertion = std::make_unique<QJLocationStreamerRollingPowerAssertion>(
        "Remote device is considering this device as a location source", silo(),
        [this] {
            PVLOG_DEFAULT(QJStreamingLog(), "#Stream Motion alarm stop timer fired");
            stopMotionAlarm();
        },
        kRequestLifetime);
    fLocationClient =
        std::make_unique<LP::Client>("QJLocationStreamer", "QJLocationController", u, &onLocation, this);
    if (vendor()->isServiceEnabled("QJMotionState"))
        fMotionStateClient = QJMotionState_Type::Client::create(&onMotion, this, u);
    if (vendor()->isServiceEnabled("QJClientManager"))
        fClientManager = vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
    fResendMotionStateTimer = silo()->newTimer();
    fResendMotionStateTimer->setHandler([this] {
        PVLOG_DEFAULT(QJStreamingLog(), "#Stream Repeating motion state");
        sendMotionState();
    });

    fStreamingConnection = vendor()->proxyForService<QJLocationStreamingConnectionManagerServiceProtocol>(
        "QJLocationStreamingConnectionManager");
    if (fStreamingConnection) {
        fStreamingConnection->setDelegateEntityName("QJLocationStreamer");
        fStreamingConnection->registerDelegate(
            std::static_pointer_cast<QJIntersiloProxyDelegateProtocol>(shared_from_this()), silo());
        fStreamingConnection->addClient(nullptr);
    } else {
        PVLOG_FAULT(QJStreamingLog(), "#Stream No streaming connection");
    }

    double last = 0;
    QJDaemonCache::instance()->get(kLastAliveAgainKey, last);
    const double now = PVAbsoluteTimeGetCurrent();
    if (now - last <= kAliveAgainThrottle) {
        PVLOG_DEFAULT(QJStreamingLog(), "#Stream Sending alive again after a delay, last timestamp, %.3f",
                      last);
        fAliveAgainThrottleTimer = silo()->newTimer();
        fAliveAgainThrottleTimer->setHandler([this] {
            sendAliveAgainMessage();
            if (fAliveAgainThrottleTimer)
                fAliveAgainThrottleTimer->invalidate();
            fAliveAgainThrottleTimer.reset();
        });
        fAliveAgainThrottleTimer->setNextFireAfterDelay(kAliveAgainThrottle);
    } else {
        PVLOG_DEFAULT(QJStreamingLog(), "#Stream Sending alive again");
        sendAliveAgainMessage();
    }
}

void QJLocationStreamer::endService() {
    fLocationClient.reset();
    fLocationAssertion.reset();
    fMotionAlarmAssertion.reset();
    fMotionStateClient.reset();
    fLastMotionActivity.reset();
    if (fResendMotionStateTimer)
        fResendMotionStateTimer->invalidate();
    fResendMotionStateTimer.reset();
    if (fStreamingConnection)
        fStreamingConnection->retireClient(nullptr);
    fStreamingConnection.reset();
    if (fAliveAgainThrottleTimer)
        fAliveAgainThrottleTimer->invalidate();
    fAliveAgainThrottleTimer.reset();
    fClientManager.reset();
}

// ---- messages ----

void QJLocationStreamer::sendMessage(const char* type, PVDictionaryRef payload, double timeout,
                                     bool queueOne) {
    if (!fStreamingConnection)
        return;
    QJLocationStreamingMessage message;
    message.messageType = type;
    message.payload = std::move(payload);
    message.priority = kQJLocationStreamingMessagePriority;
    message.paircastOptions = QJLocationStreamingMessage::sendOptions(timeout, queueOne, message.messageType);
    fStreamingConnection->sendMessage(std::move(message));
}

void QJLocationStreamer::sendAliveAgainMessage() {
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->set(kLastAliveAgainKey, static_cast<double>(PVAbsoluteTimeGetCurrent()));
    cache->store();
    sendMessage(kQJLocationStreamingMessageTypeAliveAgain, nullptr, 30, true);
}

std::optional<QJLocationStreamerLocationRequest>
QJLocationStreamerLocationRequest::decode(const PVDictionaryRef& payload) {
    auto granularity =
        payload ? payload->valueForKeyAs<PVNumber>(kQJLocationStreamingMessageGranularityKey) : nullptr;
    QJLocationStreamerLocationRequest request;
    if (!granularity || !granularity->getSInt64(request.granularity))
        return std::nullopt;
    request.includeMotion = boolValue(payload, kQJLocationStreamingMessageIncludeMotionKey);
    request.inFitnessSession = boolValue(payload, kQJLocationStreamingMessageInFitnessSessionKey);
    request.inAirborneSession = boolValue(payload, kQJLocationStreamingMessageActivityTypeAirborneKey);
    request.emergencyEnablementAssertionActive =
        boolValue(payload, kQJLocationStreamingMessageEmergencyEnablementKey);
    return request;
}

bool QJLocationStreamerMotionAlarmState(const PVDictionaryRef& payload) {
    return boolValue(payload, kQJLocationStreamingMessageMotionAlarmStateKey);
}

void QJLocationStreamer::receivedMessageOfTypeWithPayload(std::string type, PVDictionaryRef payload) {
    if (type == kQJLocationStreamingMessageTypeRequestLocation) {
        auto request = QJLocationStreamerLocationRequest::decode(payload);
        if (!request) {
            PVLOG_FAULT(QJStreamingLog(), "#Stream Missing data, key, %{public}s",
                        kQJLocationStreamingMessageGranularityKey);
            return;
        }
        startUpdatingLocation(request->granularity, request->includeMotion, request->inFitnessSession,
                              request->inAirborneSession, request->emergencyEnablementAssertionActive);
    } else if (type == kQJLocationStreamingMessageTypeSetMotionAlarm) {
        if (QJLocationStreamerMotionAlarmState(payload))
            startMotionAlarm();
        else
            stopMotionAlarm();
    } else {
        PVLOG_INFO(QJStreamingLog(), "#Stream Unrecognized message type, type, %{public}s", type.c_str());
    }
}

void QJLocationStreamer::pairedDeviceIsNearby(bool nearby) {
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Nearby status change, is nearby, %d", nearby);
    if (!nearby) {
        PVLOG_DEFAULT(QJStreamingLog(), "#Stream Paired device has left us, stopping location");
        stopLocation();
    }
}

void QJLocationStreamer::failedToSendMessageWithErrorIsFatal(QJLocationStreamingMessage message,
                                                             PVError error, bool isFatal) {
    PVLOG_DEFAULT(QJStreamingLog(),
                  "#warning #Stream Message failed to send, type, %{public}s, error, %{public}s, fatal, %d",
                  message.messageType.c_str(), error.description.c_str(), isFatal);
}

void QJLocationStreamer::successfullySentMessage(QJLocationStreamingMessage message) {
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Message sent, type, %{public}s", message.messageType.c_str());
}

// ---- location ----

void QJLocationStreamer::unregisterLocationNotifications() {
    for (LP::Notification n : kLocationKinds)
        fLocationClient->unregisterForNotification(n);
}

void QJLocationStreamer::startUpdatingLocation(int64_t granularity, bool includeMotion, bool inFitnessSession,
                                               bool inAirborneSession,
                                               bool emergencyEnablementAssertionActive) {
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Starting, new granularity, %lld, current granularity, %d",
                  static_cast<long long>(granularity), fCurrentGranularity);
    if (granularity == kQJLocationStreamingGranularityStop) {
        stopLocation();
        return;
    }
    fLocationUpdatesIncludeMotionState = includeMotion;
    reevaluateMotionSubscription();
    setClientActivityTypeFitnessActive(inFitnessSession);
    setClientActivityTypeAirborneActive(inAirborneSession);
    setEmergencyEnablementAssertionActive(emergencyEnablementAssertionActive);
    if (granularity != fCurrentGranularity) {
        unregisterLocationNotifications();
        LP::Notification kind;
        switch (granularity) {
        case kQJLocationStreamingGranularityCoarse:
            kind = LP::kNotificationLocationCoarse;
            break;
        case kQJLocationStreamingGranularityFine:
            kind = LP::kNotificationLocationFine;
            break;
        case kQJLocationStreamingGranularityFull:
            kind = LP::kNotificationLocation;
            break;
        default:
            PVLOG_FAULT(QJStreamingLog(), "#Stream Unexpected granularity, granularity, %lld",
                        static_cast<long long>(granularity));
            // Nothing is registered any more: asking again for the earlier granularity must register.
            fCurrentGranularity = 0;
            return;
        }
        fLocationClient->registerForNotification(kind);
        fCurrentGranularity = static_cast<int32_t>(granularity);
    }
    fLocationAssertion->refresh();
}

void QJLocationStreamer::stopLocation() {
    unregisterLocationNotifications();
    setEmergencyEnablementAssertionActive(false);
    fCurrentGranularity = 0;
    fLocationUpdatesIncludeMotionState = false;
    reevaluateMotionSubscription();
    setClientActivityTypeFitnessActive(false);
    setClientActivityTypeAirborneActive(false);
    fLocationAssertion->release();
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Shut down location");
}

void QJLocationStreamer::setEmergencyEnablementAssertionActive(bool active) {
    if (active == fEmergencyEnablementAssertionActive)
        return;
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream #QJEEA change, needed, %d", active);
    if (fClientManager)
        fClientManager->markClientEmergencyEnablementTransitionHolder(active, "QJLocationStreamer");
    fEmergencyEnablementAssertionActive = active;
}

void QJLocationStreamer::setClientActivityTypeFitnessActive(bool active) {
    if (active == fClientActivityTypeFitnessActive)
        return;
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Setting fitness activity type, state, %d", active);
    fClientActivityTypeFitnessActive = active;
    if (active)
        fLocationClient->registerForNotification(LP::kNotificationInFitnessSession);
    else
        fLocationClient->unregisterForNotification(LP::kNotificationInFitnessSession);
}

void QJLocationStreamer::setClientActivityTypeAirborneActive(bool active) {
    if (active == fClientActivityTypeAirborneActive)
        return;
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Setting airborne activity type, state, %d", active);
    fClientActivityTypeAirborneActive = active;
    if (active)
        fLocationClient->registerForNotification(LP::kNotificationActivityTypeAirborne);
    else
        fLocationClient->unregisterForNotification(LP::kNotificationActivityTypeAirborne);
}

void QJLocationStreamer::onLocationNotification(LP::Notification n, const LP::NotificationData& data) {
    if (n != LP::kNotificationLocation && n != LP::kNotificationLocationFine &&
        n != LP::kNotificationLocationCoarse) {
        PVLOG_FAULT(QJStreamingLog(), "#Stream Unexpected notification, notification, %d",
                    static_cast<int>(n));
        return;
    }
    // A fix already on its way when streaming stopped is not for a watch that no longer asks.
    if (fCurrentGranularity == 0)
        return;
    const QJDaemonLocation& location = data.location;
    const double remaining = location.lifespan > 0
                                 ? location.lifespan + location.timestamp - PVAbsoluteTimeGetCurrent()
                                 : kDefaultLocationLifetime;
    // A lifetime that is not a number is no lifetime left either.
    if (!(remaining > 0)) {
        PVLOG_DEFAULT(QJStreamingLog(),
                      "#Stream Dropping location due to expiration, timestamp, %.3f, lifespan, %.3f",
                      location.timestamp, location.lifespan);
        return;
    }
    PVDictionary::Map payload{{kQJLocationStreamingMessageLocationKey, QJStreamedLocationArchive(location)}};
    if (fLocationUpdatesIncludeMotionState && fLastMotionActivity)
        payload.emplace(kQJLocationStreamingMessageInMotionKey,
                        PVBoolean::create(fLastMotionActivity->isMoving()));
    payload.emplace(kQJLocationStreamingMessageLocationPrivateKey,
                    dataOf(QJStreamedLocationPrivate(data.locationPrivate).data()));
    payload.emplace(kQJLocationStreamingMessageLocationInternalKey,
                    dataOf(QJStreamedLocationInternal(location).data()));
    sendMessage(kQJLocationStreamingMessageTypeLocation, PVDictionary::create(std::move(payload)), remaining,
                false);
}

// ---- motion ----

void QJLocationStreamer::reevaluateMotionSubscription() {
    const bool needed = fMotionAlarmActive || fLocationUpdatesIncludeMotionState;
    if (needed && !fIsSubscribedForMotion) {
        if (fMotionStateClient)
            fMotionStateClient->registerForNotification(QJMotionState_Type::kNotificationMovementCoarse);
        fIsSubscribedForMotion = true;
    } else if (!needed && fIsSubscribedForMotion) {
        if (fMotionStateClient)
            fMotionStateClient->unregisterForNotification(QJMotionState_Type::kNotificationMovementCoarse);
        fLastMotionActivity.reset();
        fIsSubscribedForMotion = false;
        fResendMotionStateTimer->setNextFireTime(kQJTimerNever);
    }
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Motion state subscription, is subscribed, %d",
                  fIsSubscribedForMotion);
}

void QJLocationStreamer::startMotionAlarm() {
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Start motion alarm, currently active, %d", fMotionAlarmActive);
    const bool wasActive = fMotionAlarmActive;
    fMotionAlarmAssertion->refresh();
    fMotionAlarmActive = true;
    reevaluateMotionSubscription();
    // Already subscribed for motion with locations, the state is known and no change may come for long:
    // the new alarm hears it now, and repeated, as it would have heard the first activity.
    if (!wasActive && fLastMotionActivity) {
        sendMotionState();
        fResendMotionStateTimer->setNextFireAfterDelay(kResendMotionInterval, kResendMotionInterval);
    }
}

void QJLocationStreamer::stopMotionAlarm() {
    PVLOG_DEFAULT(QJStreamingLog(), "#Stream Stop motion alarm, currently active, %d", fMotionAlarmActive);
    fMotionAlarmActive = false;
    reevaluateMotionSubscription();
    // The repeats are the alarm's: a subscription kept for motion with locations does not keep them going.
    fResendMotionStateTimer->setNextFireTime(kQJTimerNever);
    fMotionAlarmAssertion->release();
}

void QJLocationStreamer::onMotionStateNotification(int32_t n, const QJMotionActivity& activity) {
    if (n != QJMotionState_Type::kNotificationMovementCoarse) {
        PVLOG_FAULT(QJStreamingLog(), "#Stream Unexpected motion notification, notification, %d", n);
        return;
    }
    // A delivery already on its way when the subscription ended would leave a stale activity behind,
    // taken later for the known state of a new alarm.
    if (!fIsSubscribedForMotion)
        return;
    const std::optional<bool> wasMoving =
        fLastMotionActivity ? std::optional<bool>(fLastMotionActivity->isMoving()) : std::nullopt;
    fLastMotionActivity = activity;
    bool override = false;
    if (QJDaemonSettings::instance()->getExact("LocationStreamerMotionOverride", override))
        fLastMotionActivity->type = override ? QJMotionActivity::kTypeCycling : QJMotionActivity::kTypeStatic;
    if (fMotionAlarmActive && (!wasMoving || *wasMoving != fLastMotionActivity->isMoving())) {
        sendMotionState();
        fResendMotionStateTimer->setNextFireAfterDelay(kResendMotionInterval, kResendMotionInterval);
    }
}

void QJLocationStreamer::sendMotionState() {
    if (!fLastMotionActivity)
        return;
    sendMessage(kQJLocationStreamingMessageTypeMotionAlarmUpdate,
                PVDictionary::create({{kQJLocationStreamingMessageInMotionKey,
                                       PVBoolean::create(fLastMotionActivity->isMoving())}}),
                60, false);
}
