#include "Daemon/Core/ClientManagement/QJDaemonClient.h"

#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/ClientManagement/QJDaemonClientAdapter.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

namespace {

constexpr double kVisibilityGracePeriod = 10.0;
constexpr const char* kInUseHaloReason = "In-use halo-effect";
constexpr int32_t kClientManagerNotificationAuthorization = 5;

void logTransition(const void* session, const char* property, const std::string& oldValue,
                   const std::string& newValue) {
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                  "\"state\":\"DaemonClient\", \"id\":\"%{public}p\", \"property\":%{public, "
                  "location:escape_only}s, \"old\":%{public, location:escape_only}s, \"new\":%{public, "
                  "location:escape_only}s}",
                  "", session, property, oldValue.c_str(), newValue.c_str());
}

std::string pointerText(const void* pointer) {
    char text[32];
    snprintf(text, sizeof text, "%p", pointer);
    return text;
}

} // namespace

QJDaemonClient::QJDaemonClient(QJConnectionPtr& connection, QJClientManagerForSessions* manager,
                               BasicMutex& managerMutex, std::shared_ptr<QJIntersiloUniverse> universe)
    : fClientManager(manager), fMutex(managerMutex), fUniverse(std::move(universe)), fSilo(fUniverse->silo()),
      fConnection(std::move(connection)) {
    PVTraceActivity activity("QJ: QJDaemonClient(ctor)");
    PVLOG_DEBUG(
        QJConnectionLogHandle(),
        "{\"msg%{public}.0s\":\"QJDaemonClient(ctor)\", \"event\":\"activity\", \"this\":\"%{public}p\"}", "",
        static_cast<void*>(this));
    logTransition(this, "lifecycle", pointerText(nullptr), pointerText(this));
    MutexLock lock(fMutex);
    fPid = fConnection ? fConnection->getPid() : -1;
    QJClientManager_Type::Name name;
    if (!fClientManager->getClientNameFromPid(fPid, name))
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeError, 2,
                      "Couldn't get information from PID %{public}u", unsigned(fPid));
    setClientName(name);
    populateHandlerMap();
    if (fConnection) {
        fConnection->setDefaultMessageHandler([this](const MessageRef& message) { handleMessage(message); });
        fConnection->start();
    }
    init();
}

QJDaemonClient::~QJDaemonClient() {
    {
        MutexLock lock(fMutex);
        fMutex.invalidate();
        shutdown();
    }
    logTransition(this, "lifecycle", pointerText(this), pointerText(nullptr));
    fCompanionClient.reset();
}

bool QJDaemonClient::init() {
    MutexLock lock(fMutex);
    fAdapter = std::make_shared<QJDaemonClientAdapter>(this);
    fAdapter->setValid(true);
    std::weak_ptr<QJDaemonClientAdapter> adapter = fAdapter;
    fClientManagerClient =
        fClientManager->createClient([this, adapter](int32_t notification, const void* data) {
            auto live = adapter.lock();
            if (!live || !live->valid())
                return;
            std::optional<PVTraceActivity> activity;
            enterCallback("QJDaemonClient::onManagerNotification", activity);
            onManagerNotification(notification, data);
        });
    if (!fClientManagerClient) {
        // Everything else of the session rests on this client: refuse the session rather than leave it
        // half built.
        QJ_LEGACY_FAULT("Failed to become client of QJClientManager");
        PVLOG_ERROR(QJConnectionLogHandle(),
                    "Refusing client %{public}s (pid %{public}d): no client manager client",
                    fName.displayName().c_str(), int(fPid));
        fRefused = true;
        shutdown();
        return false;
    }
    fClientManagerClient->registerForNotification(kClientManagerNotificationAuthorization);
    fCompanionClient =
        QJCompanionNotifier_Type::Client::create(onCompanionNotificationTrampoline, this, fUniverse);
    if (fCompanionClient)
        fCompanionClient->registerForNotification(
            QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);

    int burstSize = fRttBurstSize;
    if (QJDaemonSettings::instance()->getExact("RttBurstSize", burstSize)) {
        PVLOG_INFO(QJConnectionLogHandle(), "WRTT: overriding burst size to %{public}d", burstSize);
        // More measurements than a burst can hold is a configuration error: use the most there can be.
        if (burstSize > kQJMaxNumberOfMeasurementsInBurst) {
            PVLOG_ERROR(QJConnectionLogHandle(),
                        "WRTT: burst size %{public}d is above %{public}d, using %{public}d", burstSize,
                        kQJMaxNumberOfMeasurementsInBurst, kQJMaxNumberOfMeasurementsInBurst);
            burstSize = kQJMaxNumberOfMeasurementsInBurst;
        }
        fRttBurstSize = burstSize;
    }
    PV_ASSERT(fRttBurstSize <= kQJMaxNumberOfMeasurementsInBurst);

    const int32_t state = PVAppState::mostElevatedStateForPid(fPid);
    const std::string display = fName.displayName();
    switch (state) {
    case kPVApplicationStateUnknown:
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "PAUSE: BATCH: '%s' (%d, %p) started in the unknown state. Daemon?", display.c_str(),
                      int(fPid), static_cast<void*>(this));
        break;
    case kPVApplicationStateBackgroundSuspended:
    case kPVApplicationStateBackgroundRunning:
        enteredBackground();
        break;
    case kPVApplicationStateForegroundRunning:
        enteredForeground();
        break;
    default:
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#Warning PAUSE: BATCH: '%s' (%d, %p) started in unexpected state: %s", display.c_str(),
                      int(fPid), static_cast<void*>(this), PVAppState::description(state).c_str());
        break;
    }
    return true;
}

void QJDaemonClient::setClientName(const QJClientManager_Type::Name& name) {
    if (!fMutex.__assertOwned()) {
        PVLOG_FAULT(QJConnectionLogHandle(), "ZIV assertion failed: %{public}s", "(fMutex).__assertOwned()");
        PV_ASSERT((fMutex).__assertOwned());
    }
    logTransition(this, "clientName", fName.displayName(), name.displayName());
    fName = name;
    if (!fName.bundlePath.empty()) {
        auto value = PVCast<PVBoolean>(
            QJCommonCopyTrustedBundleInfoValue(fName.bundlePath, "QJDisableAuthorizationRequests"));
        if (value)
            fDisableAuthorizationRequests = value->value();
    }
    dropAndReevaluateInUseHalo();
}

void QJDaemonClient::shutdown() {
    MutexLock lock(fMutex);
    fInUseHaloAssertion.reset();
    if (fAdapter) {
        fAdapter->setValid(false);
        fAdapter.reset();
    }
    if (fConnection)
        fConnection.reset(); // deferredDelete
    releaseFeatureClients();
    fClientManagerClient.reset();
    // The motion proxies (the fitness machine notifier among them) go with the session's other ties.
    fMotionState.reset();
    if (fVisibilityTimer) {
        if (fVisibilityTimer->nextFireTime() != kQJTimerNever)
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "Client %s disconnected before delayed unvisibility transition",
                          fName.displayName().c_str());
        fVisibilityTimer->invalidate();
        fVisibilityTimer.reset();
    }
    fStateProxies.reset();
    fAuthorizationContext.reset();
}

void QJDaemonClient::enteredBackground() {
    MutexLock lock(fMutex);
    if (fBackgroundTime == -1) {
        const double old = fBackgroundTime;
        fBackgroundTime = QJCommonGetKernelMonotonicClock();
        if ((old == -1) != (fBackgroundTime == -1))
            reevaluateInUseHalo();
    }
    const std::string display = fName.displayName();
    PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: Client %s entered background at %.1f", display.c_str(),
                  fBackgroundTime);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Client %s will transition to unvisible after grace period",
                  display.c_str());
    if (!fVisibilityTimer) {
        fVisibilityTimer = fSilo->newTimer();
        std::weak_ptr<QJDaemonClientAdapter> adapter = fAdapter;
        fVisibilityTimer->setHandler([this, adapter] {
            auto live = adapter.lock();
            if (live && live->valid())
                setVisible(false);
        });
    }
    fVisibilityTimer->setNextFireAfterDelay(kVisibilityGracePeriod);
}

void QJDaemonClient::enteredForeground() {
    MutexLock lock(fMutex);
    const std::string display = fName.displayName();
    const bool armed = fVisibilityTimer && fVisibilityTimer->nextFireTime() != kQJTimerNever;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Client %s now visible, was %svisible%s", display.c_str(),
                  fIsVisible ? "" : "un", armed ? " (belayed outstanding transition to invisible)" : "");
    setVisible(true);
    if (fVisibilityTimer)
        fVisibilityTimer->setNextFireTime(kQJTimerNever);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: Client %s entered foreground (from %.1f)", display.c_str(),
                  fBackgroundTime);
    if (fBackgroundTime != -1) {
        fBackgroundTime = -1;
        reevaluateInUseHalo();
        for (auto& [type, subscription] : fSubscriptions)
            subscription->checkPauseState();
    }
}

void QJDaemonClient::setVisible(bool visible) {
    if (visible == fIsVisible)
        return;
    fIsVisible = visible;
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"Client visibility changed\", \"client\":%{public, "
                  "location:escape_only}s, \"is visible\":%{public}hhd}",
                  "", fName.displayName().c_str(), visible);
    reevaluateInUseHalo();
}

void QJDaemonClient::reevaluateInUseHalo() {
    QJClientManager_Type::ClientInUseLevel wanted;
    if (fBackgroundTime == -1) {
        wanted = QJClientManager_Type::InUseLevel4;
    } else if (!fIsVisible) {
        fInUseHaloAssertion.reset();
        return;
    } else {
        wanted = QJClientManager_Type::InUseLevel3;
    }
    if (fInUseHaloAssertion && fInUseHaloAssertion->level() == wanted)
        return;
    auto replacement =
        fClientManager->takeInUseAssertion(QJClientKey::keyString(fName), kInUseHaloReason, wanted);
    // The new assertion counts before the old one is released, so the level never dips in between.
    std::swap(fInUseHaloAssertion, replacement);
    replacement.reset();
}

void QJDaemonClient::dropAndReevaluateInUseHalo() {
    fInUseHaloAssertion.reset();
    reevaluateInUseHalo();
}

void QJDaemonClient::handleMessage(const MessageRef& message) {
    const HandlerMap& map = handlerMap();
    auto it = map.find(message->name());
    if (it != map.end()) {
        it->second(this, message);
        return;
    }
    PVTraceActivity activity("QJ: kQJConnectionMessageUnknown");
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"kQJConnectionMessageUnknown\", \"event\":\"activity\", "
                  "\"this\":\"%{public}p\"}",
                  "", static_cast<void*>(this));
    handleMessageUnknown(message);
}

void QJDaemonClient::handleMessageUnknown(const MessageRef& message) {
    if (fConnection && !fConnection->takePeerFaultBudget())
        return;
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0, "Got unhandled mesage of type %{public}s",
                  PVLogBoundedText(message->name()).c_str());
}

bool QJDaemonClient::consumeWatchdog() {
    MutexLock lock(fMutex);
    bool paused = false;
    for (auto& [type, subscription] : fSubscriptions) {
        subscription->checkPauseState();
        paused = paused || subscription->isPaused();
    }
    // A client whose location updates are paused passes, and a watchdog it sent stays for later.
    if (paused)
        return true;
    const bool received = fWatchdogReceived;
    fWatchdogReceived = false;
    return received;
}

void QJDaemonClient::recheckLocationVisibilityAssertion() {
    MutexLock lock(fMutex);
    for (auto& [type, subscription] : fSubscriptions)
        subscription->checkVisibilityAssertion();
}

void QJDaemonClient::handleMessageWatchdog(const MessageRef&) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "received watchdog from client '%s'", fName.displayName().c_str());
    fWatchdogReceived = true;
}

void QJDaemonClient::onCompanionNotificationTrampoline(int, const QJCompanionNotifier_Type::Notification& n,
                                                       const QJCompanionNotifier_Type::NotificationData& data,
                                                       void* context) {
    auto* session = static_cast<QJDaemonClient*>(context);
    std::optional<PVTraceActivity> activity;
    session->enterCallback("QJDaemonClient::onCompanionNotification", activity);
    session->onCompanionNotification(n, data);
}

void QJEnterConnectionCallback(const char* name, const QJSilo& silo, const void* self,
                               std::optional<PVTraceActivity>& activity) {
    QJCallbackProfilerSetName(name);
    silo.assertInside();
    if (!PVLogTypeEnabled(QJConnectionLogHandle(), kPVLogTypeDebug))
        return;
    activity.emplace(std::string("QJ: ") + name);
    PVLOG_DEBUG(QJConnectionLogHandle(),
                "{\"msg%{public}.0s\":%{public, location:escape_only}s, \"event\":\"activity\", "
                "\"this\":\"%{public}p\"}",
                "", name, self);
}

void QJDaemonClient::enterCallback(const char* name, std::optional<PVTraceActivity>& activity) const {
    QJEnterConnectionCallback(name, *fSilo, this, activity);
}

void QJDaemonClient::onCompanionNotification(const QJCompanionNotifier_Type::Notification& notification,
                                             const QJCompanionNotifier_Type::NotificationData& data) {
    if (notification == QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate) {
        MutexLock lock(fMutex);
        fConnectedToCompanion = data.connected != 0;
    }
}
