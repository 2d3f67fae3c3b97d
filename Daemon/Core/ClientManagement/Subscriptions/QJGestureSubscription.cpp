#include "Daemon/Core/ClientManagement/Subscriptions/QJGestureSubscription.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Gesture/QJEarGestureClientManager.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorProtocol.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstring>
#include <mutex>

namespace {

constexpr const char* kGesture = "kQJConnectionMessageGesture";
constexpr const char* kPhoneApp = "com.veltrix.mobilephone";

std::mutex gEnvironmentLock;
QJGestureSubscription::Environment& environment() {
    static auto* e = new QJGestureSubscription::Environment(QJGestureSubscription::defaultEnvironment());
    return *e;
}
QJGestureSubscription::Environment currentEnvironment() {
    std::lock_guard<std::mutex> lock(gEnvironmentLock);
    return environment();
}

std::string prototypeOf(const QJEarGestureNotifier::NotificationData& data) {
    return std::string(data.prototypeName, strnlen(data.prototypeName, QJEarGestureNotifier::kNameLength));
}

} // namespace

QJGestureSubscription::Environment QJGestureSubscription::defaultEnvironment() {
    Environment e;
    e.setClient = [](const void* instance, int32_t priority,
                     std::function<void(const QJEarGestureNotifier::NotificationData&)> handler) {
        QJEarGestureClientManager::instance()->setClient(instance, priority, std::move(handler));
    };
    // The application monitor follows the shell's states; an empty bundle identifier is none.
    e.foregroundApp = [](const std::shared_ptr<QJIntersiloUniverse>& universe, std::string& bundleIdentifier) {
        if (!universe || !universe->vendor() || !universe->vendor()->isServiceEnabled(QJAppMonitor_Type::kServiceName))
            return false;
        auto monitor = universe->vendor()->proxyForService<QJAppMonitorProtocol>(QJAppMonitor_Type::kServiceName);
        if (!monitor)
            return false;
        bundleIdentifier = monitor->syncgetForegroundApp().bundleId;
        return !bundleIdentifier.empty();
    };
    e.activeCall = [](const std::shared_ptr<QJIntersiloUniverse>& universe, bool& active) {
        if (!universe || !universe->vendor() || !universe->vendor()->isServiceEnabled("QJTelephonyService"))
            return false;
        auto telephony =
            universe->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
        if (!telephony)
            return false;
        const QJTelephonyBoolResult result = telephony->syncgetActiveCall();
        active = result.value;
        return result.ok;
    };
    return e;
}

QJGestureSubscription::Environment QJGestureSubscription::setEnvironment(Environment e) {
    const Environment defaults = defaultEnvironment();
    if (!e.setClient)
        e.setClient = defaults.setClient;
    if (!e.foregroundApp)
        e.foregroundApp = defaults.foregroundApp;
    if (!e.activeCall)
        e.activeCall = defaults.activeCall;
    std::lock_guard<std::mutex> lock(gEnvironmentLock);
    Environment previous = environment();
    environment() = std::move(e);
    return previous;
}

QJTransientSubscriptionBase::HandlerMap QJGestureSubscription::handlerMap() {
    return {{kGesture, subscriptionHandler(&QJGestureSubscription::handleRequestGesture)}};
}

QJGestureSubscription::QJGestureSubscription(Delegate* delegate,
                                             std::shared_ptr<QJIntersiloUniverse> universe,
                                             QJClientManagerAuthorizationContextRef context,
                                             QJClientManager_Type::Name name)
    : QJMotionSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {}

QJGestureSubscription::~QJGestureSubscription() {
    currentEnvironment().setClient(this, 0, nullptr);
    endMetricSession();
}

void QJGestureSubscription::endMetricSession() {
    if (fMetric.active && fMetric.gestureCount > 0) {
        fMetric.sessionEnd = PVAbsoluteTimeGetCurrent();
        PVLOG_DEFAULT(QJConnectionLogHandle(), "ending metric session (MotionTrigger) for %s",
                      clientName().displayName().c_str());
        QJDaemonStats::instance().submitMetric(fMetric);
    }
    fMetric = QJDaemonStats_Type::MotionTrigger();
}

void QJGestureSubscription::handleRequestGesture(bool subscribe, const QJNameValuePair& payload) {
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDebug, 2,
                  "Received Gesture request,client,%{public}s,subscribe,%{public}d",
                  clientName().displayName().c_str(), int(subscribe));
    if (subscribe) {
        if (uint32_t refusal = motionStreamRefusal(kGesture))
            return delegate()->sendMessageOnce(
                QJMotionPayload::message(kGesture, QJMotionPayload::errorPayload(refusal)), kGesture, false);
    }
    int priority = 0;
    if (subscribe && !payload.get("kQJConnectionMessagePriorityKey", priority)) {
        PVLOG_ERROR(QJConnectionLogHandle(), "Priority not set");
        priority = 0;
    }
    if (subscribe && (priority < 0 || priority > kMaxPriority)) {
        PVLOG_ERROR(QJConnectionLogHandle(),
                    "#Warning Gesture priority %d outside 0 to %d refused, Client = %s", priority,
                    kMaxPriority, clientName().displayName().c_str());
        return;
    }
    modifySubscription(kGesture, subscribe);
    const Environment env = currentEnvironment();
    if (!subscribe) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Got gesture unsubscription request, Client = %s",
                      clientName().displayName().c_str());
        env.setClient(this, 0, nullptr);
        if (fMetric.active)
            endMetricSession(); // a session without counted gestures is not submitted
        return;
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Got gesture subscription request, priority = %d, Client = %s",
                  priority, clientName().displayName().c_str());
    std::weak_ptr<int32_t> alive = fAliveToken;
    std::weak_ptr<QJSilo> silo = universe()->silo();
    env.setClient(this, priority, [this, alive, silo](const QJEarGestureNotifier::NotificationData& data) {
        auto target = silo.lock();
        if (!target)
            return;
        const QJEarGestureNotifier::NotificationData copy = data;
        target->async([this, alive, copy] {
            if (alive.lock())
                onEarGestureNotification(copy);
            else
                PVLOG_DEFAULT(
                    QJConnectionLogHandle(),
                    "#Warning QJDaemonClient got ear gesture callback after destruction... ignoring");
        });
    });
    if (!fMetric.active) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "starting metric session (MotionTrigger) for %s",
                      clientName().displayName().c_str());
        fMetric.active = true;
        fMetric.sessionStart = PVAbsoluteTimeGetCurrent();
        fMetric.clientIdentifier = getClientIdentifier();
        fMetric.field32 = 0;
    }
}

void QJGestureSubscription::onEarGestureNotification(const QJEarGestureNotifier::JXEarGestureData& data) {
    PVDictionary::Map payload;
    if (data.kind == 0)
        payload["kQJConnectionMessageNameKey"] = PVString::create("GestureDetected");
    else if (data.kind == 1)
        payload["kQJConnectionMessageNameKey"] = PVString::create("GestureCanceled");
    sendMessage(QJMotionPayload::message(kGesture, PVDictionary::create(payload)), false);
    const std::string prototype = prototypeOf(data);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Sent ear gesture message (prototype %s)", prototype.c_str());
    if (!fMetric.active)
        return;
    const Environment env = currentEnvironment();
    std::string foreground;
    const bool haveForeground = env.foregroundApp(universe(), foreground);
    bool activeCall = false;
    const bool haveCall = env.activeCall(universe(), activeCall);
    if ((haveForeground && foreground == kPhoneApp) || (haveCall && activeCall)) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "ignoring metric for phone pick-up");
    } else {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "counting metric for non-phone pick-up");
        ++fMetric.gestureCount;
        ++fMetric.prototypeCounts[prototype];
    }
    const double now = PVAbsoluteTimeGetCurrent();
    if (now - fMetric.sessionStart > kMetricSessionSeconds) {
        fMetric.sessionEnd = now;
        PVLOG_DEFAULT(QJConnectionLogHandle(), "ending metric session (MotionTrigger) for %s",
                      clientName().displayName().c_str());
        QJDaemonStats::instance().submitMetric(fMetric);
        PVLOG_DEFAULT(QJConnectionLogHandle(), "starting metric session (MotionTrigger) for %s",
                      clientName().displayName().c_str());
        fMetric.gestureCount = 0;
        fMetric.sessionStart = now;
    }
}
