#include "Daemon/Core/Awareness/QJLocationAwarenessProvider.h"

#include "Daemon/Core/PlatformInfo/QJPlatformAnswerOverride.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <cmath>

namespace {

using Type = QJLocationAwarenessProvider_Type;
namespace LP = QJLocationProvider_Type;

PVLogRef awarenessLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Awareness");
    return log;
}

QJPlatformAnswerOverride& hardwareIsCode1() {
    static QJPlatformAnswerOverride sAnswer([] { return QJPlatformInfo::getHardware() == 1; });
    return sAnswer;
}

void onPassive(int, const LP::Notification& n, const LP::NotificationData& data, void* context) {
    static_cast<QJLocationAwarenessProvider*>(context)->onLocationNotification(n, data);
}
void onActive(int, const LP::Notification&, const LP::NotificationData&, void*) {}
void onManager(int, const QJClientManager_Type::Notification& n,
               const QJClientManager_Type::NotificationData& data, void* context) {
    static_cast<QJLocationAwarenessProvider*>(context)->onClientManagerNotification(n, data);
}
void onWifi(int, const QJWifiService_Type::Notification& n, const QJWifiService_Type::NotificationData& data,
            void* context) {
    static_cast<QJLocationAwarenessProvider*>(context)->onWifiNotification(n, data);
}
void onWake(QJPersistentTimer*, void* context) {
    static_cast<QJLocationAwarenessProvider*>(context)->onWakeTimer();
}

// A timing setting is a finite span of zero or more seconds: a negative slop puts wakes in the past (the
// provider then never wakes again), one that is not finite makes every evaluation due or none.
void readTimingSetting(const char* key, double& out) {
    double value = out;
    if (!QJDaemonSettings::instance()->getExact(key, value))
        return;
    if (std::isfinite(value) && value >= 0) {
        out = value;
        return;
    }
    PVLOG_ERROR(awarenessLog(), "#Awareness Ignoring unusable setting, key, %{public}s, value, %f, default, %.1f",
                key, value, out);
}

} // namespace

bool QJLocationAwarenessProviderParams::load(Type::RegInfo& info, const QJNameValuePair& dictionary) {
    bool any = false;
    any |= dictionary.get("SettledLatencyBudget", info.settledLatencyBudget);
    any |= dictionary.get("UnsettledLatencyBudget", info.unsettledLatencyBudget);
    any |= dictionary.get("SettledRetryRate", info.settledRetryInterval);
    any |= dictionary.get("UnsettledRetryRate", info.unsettledRetryInterval);
    any |= dictionary.get("SettledQueryPXR", info.settledServerQuery);
    any |= dictionary.get("UnsettledQueryPXR", info.unsettledServerQuery);
    return any;
}

QJLocationAwarenessProvider::QJLocationAwarenessProvider(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNotifier("Awareness", std::move(universe)) {
    const auto& u = this->universe();
    fLocationServicesEnabled = QJCommonGetLocationServicesEnabled() == 1;
    fWakeTimer = std::make_unique<QJPersistentTimer>("Awareness", &onWake, this, kQJPersistentTimerNever,
                                                     kQJPersistentTimerNever, 0.9, u->silo(), true);
    fRequestTimer = u->silo()->newTimer();
    fRequestTimer->setHandler([this] { onRequestTimer(); });
    // Taking the proxies starts those services where they exist; clients are made only for services the
    // vendor has.
    const auto& vendor = u->vendor();
    if (vendor->isServiceEnabled("QJWifiLocationProvider"))
        fWifiLocationProvider =
            vendor->proxyForService("QJWifiLocationProvider", "QJLocationAwarenessProvider");
    if (vendor->isServiceEnabled("QJRoutineMonitor"))
        fRoutineMonitor = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
    if (fRoutineMonitor)
        fRoutineMonitor->setDelegateEntityName("QJLocationAwarenessProvider");
    if (vendor->isServiceEnabled("QJWifiService")) {
        fWifiClient = QJWifiService_Type::Client::create("QJLocationAwarenessProvider", &onWifi, this, u);
        fWifiClient->registerForNotification(QJWifiService_Type::kNotificationPower);
    }
    fPassiveClient = std::make_unique<LP::Client>("QJLocationAwarenessProvider",
                                                  "QJFilteredLocationController", u, &onPassive, this);
    fActiveClient = std::make_unique<LP::Client>("QJLocationAwarenessProvider",
                                                 "QJFilteredLocationController", u, &onActive, this);
    if (vendor->isServiceEnabled("QJClientManager")) {
        fManagerClient =
            QJClientManager_Type::Client::create("QJLocationAwarenessProvider", &onManager, this, u);
        fManagerClient->registerForNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    }
    readTimingSetting("AwarenessMinimumTimerChange", fMinimumTimerChange);
    readTimingSetting("AwarenessEarlyFireSlop", fEarlyFireSlop);
}

QJLocationAwarenessProvider::~QJLocationAwarenessProvider() {
    if (fRequestTimer)
        fRequestTimer->invalidate();
}

void QJLocationAwarenessProvider::setRoutineDelegate(
    const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& serviceObject) {
    if (fRoutineMonitor && serviceObject)
        fRoutineMonitor->registerDelegate(serviceObject, universe()->silo());
}

void QJLocationAwarenessProvider::setHardwareIsCode1ForTesting(std::function<bool()> answer) {
    hardwareIsCode1().set(std::move(answer));
}

bool QJLocationAwarenessProvider::holdsPowerAssertion() const {
    return fPowerAssertion && fPowerAssertion->isHeld();
}

double QJLocationAwarenessProvider::requestTimerFireTime() const {
    return fRequestTimer ? fRequestTimer->nextFireTime() : kQJTimerNever;
}

void QJLocationAwarenessProvider::shutdown() {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    stopEverything();
    fRunning = false;
    if (fWakeTimer)
        fWakeTimer->invalidate();
    if (fRequestTimer)
        fRequestTimer->invalidate();
    Notifier::shutdown();
}

bool QJLocationAwarenessProvider::registerForNotification(int client, Type::Notification n,
                                                          const Type::RegInfo& info) {
    MutexLock lock(mutex());
    // NaN counts as non-positive: it would never compare as due or not due.
    const double smallest = std::min(info.settledLatencyBudget, info.unsettledLatencyBudget);
    if (!(smallest > 0) || std::isnan(info.settledLatencyBudget) || std::isnan(info.unsettledLatencyBudget)) {
        PVLOG_ERROR(awarenessLog(),
                    "#Awareness Attempting to set a non-positive latency budget, budget, %.1f", smallest);
        return false;
    }
    if (!Notifier::registerForNotification(client, n, info)) {
        PVLOG_FAULT(awarenessLog(), "#Awareness failed to register, notification, %d", static_cast<int>(n));
        return false;
    }
    PVLOG_DEFAULT(awarenessLog(), "#Awareness New registration, client, %d", client);
    updateState();
    return true;
}

bool QJLocationAwarenessProvider::unregisterForNotification(int client, Type::Notification n) {
    MutexLock lock(mutex());
    if (!Notifier::unregisterForNotification(client, n)) {
        PVLOG_DEFAULT(awarenessLog(), "#Awareness failed to unregister, client, %d", client);
        return false;
    }
    PVLOG_DEFAULT(awarenessLog(), "#Awareness Removed registration, client, %d", client);
    updateState();
    return true;
}

void QJLocationAwarenessProvider::computeEffectiveParameters() {
    fEffectiveBudget = kInfinity;
    fEffectiveRetry = kInfinity;
    fEffectiveQuery = false;
    for (const auto& [client, info] : copyRegistrationsFor(Type::kNotificationLocation)) {
        (void)client;
        const double budget = fSettled ? info.settledLatencyBudget : info.unsettledLatencyBudget;
        const double retry = fSettled ? info.settledRetryInterval : info.unsettledRetryInterval;
        const bool query = fSettled ? info.settledServerQuery : info.unsettledServerQuery;
        fEffectiveBudget = std::min(fEffectiveBudget, budget);
        fEffectiveRetry = std::min(fEffectiveRetry, retry);
        fEffectiveQuery = fEffectiveQuery || query;
    }
}

void QJLocationAwarenessProvider::updateState() {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    computeEffectiveParameters();
    fEvaluationTime = PVAbsoluteTimeGetCurrent();
    const bool hasClients = !copyRegistrationsFor(Type::kNotificationLocation).empty();
    if (hasClients && fLocationServicesEnabled) {
        fRunning = true;
        setPassiveKind(fEffectiveQuery ? LP::kNotificationLocationSpectator
                                       : LP::kNotificationLocationBystander);
        startMonitoringTriggers();
        const double budget = fWifiPowered ? fEffectiveBudget : kInfinity;
        const double t = fEvaluationTime + fEarlyFireSlop;
        if (std::fabs(t - fLastFixTime) < budget) {
            endActiveRequest();
            scheduleWake(fLastFixTime + budget);
        } else if (std::fabs(t - fLastAttemptTime) < fEffectiveRetry) {
            endActiveRequest();
            scheduleWake(fLastAttemptTime + fEffectiveRetry);
        } else {
            startActiveRequest();
        }
    } else if (fRunning) {
        PVLOG_DEFAULT(awarenessLog(), "#Awareness Shutting down, hasClients, %d, bigSwitch, %d", hasClients,
                      fLocationServicesEnabled);
        stopEverything();
        fRunning = false;
    }
}

void QJLocationAwarenessProvider::setPassiveKind(int32_t kind) {
    if (kind == fPassiveKind)
        return;
    if (fPassiveKind != kPassiveKindNone)
        fPassiveClient->unregisterForNotification(static_cast<LP::Notification>(fPassiveKind));
    fPassiveKind = kind;
    if (kind != kPassiveKindNone)
        fPassiveClient->registerForNotification(static_cast<LP::Notification>(kind));
}

void QJLocationAwarenessProvider::startActiveRequest() {
    if (fActiveRequest)
        return;
    fActiveRequest = true;
    fActiveClient->registerForNotification(LP::kNotificationLocationFine);
    fRequestTimer->setNextFireAfterDelay(kActiveRequestDuration);
    auto assertion =
        std::make_unique<QJPowerAssertion>("QJLocationAwarenessProvider", this, kActiveAssertionTimeout);
    assertion->takePowerAssertion("Active location session has begun");
    fPowerAssertion = std::move(assertion);
}

void QJLocationAwarenessProvider::endActiveRequest() {
    if (!fActiveRequest)
        return;
    fActiveRequest = false;
    fActiveClient->unregisterForNotification(LP::kNotificationLocationFine);
    fRequestTimer->setNextFireTime(kQJTimerNever);
    fPowerAssertion.reset();
    fLastAttemptTime = fEvaluationTime;
}

void QJLocationAwarenessProvider::onRequestTimer() {
    QJCallbackProfilerSetName("QJLocationAwarenessProvider::onRequestTimer");
    MutexLock lock(mutex());
    PVLOG_DEFAULT(awarenessLog(), "#Awareness Active location request has timed out");
    // The attempt ends now, not at the evaluation that started it: the retry counts from here.
    fEvaluationTime = PVAbsoluteTimeGetCurrent();
    endActiveRequest();
    updateState();
}

void QJLocationAwarenessProvider::scheduleWake(double time) {
    if (time == kInfinity) {
        if (fScheduledWake != kInfinity) {
            PVLOG_DEFAULT(awarenessLog(), "#Awareness Disabling wakes");
            fScheduledWake = kInfinity;
            fWakeTimer->invalidate();
        }
        return;
    }
    if (time <= fEvaluationTime) {
        PVLOG_ERROR(awarenessLog(), "#Awareness Wake time is in the past, wakeTime_s, %.1f", time);
        return;
    }
    if (std::fabs(fScheduledWake - time) >= fMinimumTimerChange) {
        fWakeTimer->setNextFireDate(time);
        fScheduledWake = time;
    }
}

void QJLocationAwarenessProvider::onWakeTimer() {
    QJCallbackProfilerSetName("QJLocationAwarenessProvider::onWakeTimer");
    MutexLock lock(mutex());
    if (copyRegistrationsFor(Type::kNotificationLocation).empty()) {
        PVLOG_FAULT(awarenessLog(), "#Awareness #warning Awakened with no clients");
        return;
    }
    PVLOG_DEFAULT(awarenessLog(), "#Awareness Awakened");
    // The timer has fired: what it was set for is no longer scheduled.
    fScheduledWake = kInfinity;
    updateState();
}

void QJLocationAwarenessProvider::onLocationNotification(LP::Notification n,
                                                         const LP::NotificationData& data) {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    if (static_cast<int32_t>(n) != fPassiveKind) {
        PVLOG_DEFAULT(awarenessLog(), "#Awareness #warning Unexpected notification, notification, %d",
                      static_cast<int>(n));
        return;
    }
    if (copyRegistrationsFor(Type::kNotificationLocation).empty()) {
        PVLOG_DEFAULT(awarenessLog(), "#Awareness #warning Received location without clients");
        setPassiveKind(kPassiveKindNone);
        return;
    }
    PVLOG_DEBUG(awarenessLog(), "#Awareness Received location");
    fLastFixTime = data.location.timestamp;
    updateState();
    notifyClientsWithData(Type::kNotificationLocation, Type::NotificationData{data.location}, true);
}

void QJLocationAwarenessProvider::onClientManagerNotification(
    QJClientManager_Type::Notification n, const QJClientManager_Type::NotificationData& data) {
    MutexLock lock(mutex());
    if (n != QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
        PVLOG_FAULT(awarenessLog(), "#Awareness Unexpected client manager notification, notification, %d",
                    static_cast<int>(n));
        return;
    }
    fLocationServicesEnabled = data.second == 1;
    PVLOG_DEFAULT(awarenessLog(), "#Awareness New big switch state, enabled, %d", fLocationServicesEnabled);
    if (!fLocationServicesEnabled)
        clearLastNotificationData(Type::kNotificationLocation);
    updateState();
}

void QJLocationAwarenessProvider::onWifiNotification(QJWifiService_Type::Notification n,
                                                     const QJWifiService_Type::NotificationData& data) {
    MutexLock lock(mutex());
    if (n != QJWifiService_Type::kNotificationPower) {
        PVLOG_FAULT(awarenessLog(), "#Awareness Unexpected wifi notification, notification, %d",
                    static_cast<int>(n));
        return;
    }
    fWifiPowered = data.power;
    PVLOG_DEFAULT(awarenessLog(), "#Awareness Wifi power state changed, powered, %d", fWifiPowered);
    updateState();
}

void QJLocationAwarenessProvider::onScenarioTrigger(const std::string& triggerClass) {
    MutexLock lock(mutex());
    bool settled = fSettled;
    if (triggerClass == "YKScenarioTriggerSettled") {
        settled = true;
    } else if (triggerClass == "YKScenarioTriggerUnsettled") {
        settled = false;
    } else {
        PVLOG_FAULT(awarenessLog(),
                    "#Awareness Received unexpected Routine notification, triggerClass, %{public}s",
                    triggerClass.c_str());
        return;
    }
    // Triggers that arrive while not monitoring (hardware code 1 never monitors) change nothing.
    if (!fMonitoringTriggers || settled == fSettled)
        return;
    fSettled = settled;
    PVLOG_DEFAULT(awarenessLog(), "#Awareness Settled state changed, isSettled, %d", fSettled);
    updateState();
}

void QJLocationAwarenessProvider::startMonitoringTriggers() {
    if (fMonitoringTriggers || hardwareIsCode1()())
        return;
    fMonitoringTriggers = true;
    if (fRoutineMonitor)
        for (int32_t type : kTriggerTypes)
            fRoutineMonitor->startMonitoringScenarioTriggerOfTypeForClient(type, kRoutineClientIdentifier,
                                                                           nullptr);
}

void QJLocationAwarenessProvider::stopMonitoringTriggers() {
    if (!fMonitoringTriggers || hardwareIsCode1()())
        return;
    fMonitoringTriggers = false;
    if (fRoutineMonitor)
        for (int32_t type : kTriggerTypes)
            fRoutineMonitor->stopMonitoringScenarioTriggerOfTypeForClient(type, kRoutineClientIdentifier,
                                                                          nullptr);
    fSettled = false;
}

void QJLocationAwarenessProvider::stopEverything() {
    endActiveRequest();
    fLastFixTime = -kInfinity;
    fLastAttemptTime = -kInfinity;
    setPassiveKind(kPassiveKindNone);
    stopMonitoringTriggers();
    scheduleWake(kInfinity);
    clearLastNotificationData(Type::kNotificationLocation);
}

QJLocationAwarenessProviderAdapter::QJLocationAwarenessProviderAdapter()
    : QJNotifierServiceAdapter(&QJLocationAwarenessProviderProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The provider is torn down on its silo (its timers and clients belong there).
QJLocationAwarenessProviderAdapter::~QJLocationAwarenessProviderAdapter() {
    if (fProvider)
        getSilo()->async([provider = std::move(fProvider)] {});
}

QJSiloRef QJLocationAwarenessProviderAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJLocationAwarenessProviderSilo");
    return sSilo;
}

void QJLocationAwarenessProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJLocationAwarenessProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJLocationAwarenessProviderAdapter>("QJLocationAwarenessProviderAdapter");
}

void QJLocationAwarenessProviderAdapter::beginService() {
    const bool first = !fProvider;
    if (first)
        fProvider = std::make_shared<QJLocationAwarenessProvider>(universe());
    setAdaptedNotifier(fProvider.get());
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
    if (first)
        fProvider->setRoutineDelegate(
            std::static_pointer_cast<QJIntersiloProxyDelegateProtocol>(shared_from_this()));
}

void QJLocationAwarenessProviderAdapter::endService() {
    if (fProvider)
        fProvider->shutdown();
}

void QJLocationAwarenessProviderAdapter::onScenarioTrigger(std::string triggerClass) {
    if (fProvider)
        fProvider->onScenarioTrigger(triggerClass);
}
