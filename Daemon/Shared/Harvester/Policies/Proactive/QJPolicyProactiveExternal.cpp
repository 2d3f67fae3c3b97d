#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactiveExternal.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactive.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <cfloat>

namespace {

// A main-run-loop timer whose callback hops synchronously onto the harvester's silo.
class RunLoopTimerWrapper : public QJHarvestSystemInterface::Timer {
public:
    RunLoopTimerWrapper(std::shared_ptr<QJIntersiloUniverse> universe, std::function<void()> callback,
                        double fireDate, double interval)
        : fState(std::make_shared<State>(State{std::move(universe), std::move(callback)})) {
        std::weak_ptr<State> weak = fState;
        fTimer = PVRunLoopTimer::create(fireDate, interval, 0, [weak](PVRunLoopTimer&) {
            auto state = weak.lock();
            if (!state)
                return;
            QJCallbackProfilerSetName("QJ: QJPolicyProactive::onProactiveTimer");
            state->universe->silo()->assertOutside();
            state->universe->silo()->sync([state] {
                if (state->callback)
                    state->callback();
            });
        });
        if (PVRunLoopRef loop = QJCommonGetRunLoop())
            loop->addTimer(fTimer, kPVRunLoopCommonModes);
    }
    ~RunLoopTimerWrapper() override {
        fState->callback = nullptr;
        fTimer->invalidate();
    }
    void invalidate() override { fTimer->setNextFireDate(DBL_MAX); }
    void setNextFireDate(double absoluteTime) override { fTimer->setNextFireDate(absoluteTime); }

private:
    struct State {
        std::shared_ptr<QJIntersiloUniverse> universe;
        std::function<void()> callback;
    };
    std::shared_ptr<State> fState;
    PVRunLoopTimerRef fTimer;
};

void onProvider(int, const QJLocationProvider_Type::Notification& n, const QJLocationProvider_Type::NotificationData&,
                void* context) {
    QJCallbackProfilerSetName("QJ: QJPolicyProactiveExternal::onProactiveHarvestingProviderNotification");
    static_cast<QJPolicyProactiveExternal*>(context)->onProactiveHarvestingProviderNotification(static_cast<int>(n));
}

} // namespace

QJPolicyProactiveExternal::QJPolicyProactiveExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {
    fTrafficProvider = std::make_shared<QJServiceLocationProvider>("Traffic", fUniverse);
}

QJPolicyProactiveExternal::~QJPolicyProactiveExternal() {
    PVNotify::cancelAll(this);
    *fAlive = false;
    fClient.reset();
    fTrafficProvider.reset();
}

void QJPolicyProactiveExternal::setupClient(QJPolicyProactive* policy) {
    fPolicy = policy;
    fClient = QJServiceLocationProvider_Type::Client::create(*fTrafficProvider, fUniverse, &onProvider, this);
}

void QJPolicyProactiveExternal::teardownClient() {
    fClient.reset();
    fPolicy = nullptr;
}

void QJPolicyProactiveExternal::registerForNotification(int n) {
    if (fClient)
        fClient->registerForNotification(static_cast<QJLocationProvider_Type::Notification>(n));
}

void QJPolicyProactiveExternal::unregisterForNotification(int n) {
    if (fClient)
        fClient->unregisterForNotification(static_cast<QJLocationProvider_Type::Notification>(n));
}

void QJPolicyProactiveExternal::onProactiveHarvestingProviderNotification(int notification) {
    fUniverse->silo()->assertInside();
    if (fPolicy)
        fPolicy->onProviderNotification(notification);
}

int QJPolicyProactiveExternal::getAuthorizationStatus() {
    return fTrafficProvider ? fTrafficProvider->authorizationStatus() : 0;
}

bool QJPolicyProactiveExternal::getProactiveHarvestingSetting(bool& out) {
    return QJDaemonSettings::instance()->getExact("ProactiveHarvesting", out);
}

bool QJPolicyProactiveExternal::getIntervalBypassSetting(bool& out) {
    return QJDaemonSettings::instance()->getExact("ProactiveHarvestingIntervalBypass", out);
}

bool QJPolicyProactiveExternal::getLastProactiveTime(double& out) {
    QJDaemonCache* cache = QJDaemonCache::instance();
    return cache && cache->get("LastProactiveTime", out);
}

void QJPolicyProactiveExternal::setLastProactiveTime(double time) {
    if (QJDaemonCache* cache = QJDaemonCache::instance())
        cache->set("LastProactiveTime", time);
}

std::shared_ptr<QJHarvestSystemInterface::Timer>
QJPolicyProactiveExternal::createTimer(std::function<void()> callback, double fireDate, double interval) {
    return std::make_shared<RunLoopTimerWrapper>(fUniverse, std::move(callback), fireDate, interval);
}

bool QJPolicyProactiveExternal::getNetworkDefaultBatteryLevel(double& out) {
    auto number = PVCast<PVNumber>(PVCountryConfiguration::copyValue("QJProactiveBatteryLevel"));
    double level = 0;
    if (!number || !number->getDouble(level))
        return false;
    out = level;
    return true;
}

bool QJPolicyProactiveExternal::isDeviceEligible() {
    if (QJPlatformInfo::isHardware2To6Or10())
        return false;
    return !QJPlatformInfo::isTablet();
}

bool QJPolicyProactiveExternal::isInternalBuild() {
    return QJPlatformInfo::isInternalBuild();
}

void QJPolicyProactiveExternal::observeSystemNotification(const std::string& name, std::function<void()> handler) {
    QJHarvestObserveSystemNotification(fUniverse, name, fAlive, this, std::move(handler));
}
