/*
 * Relays satellite time to the platform time service, reads the service's reference time back, and
 * runs the GNSS receiver in timed bursts while the service reports baseband time active. An
 * adapter receives the service calls and forwards them to one process-wide manager, which it
 * creates and starts under a shared lock. Baseband state changes arrive on a separate queue and
 * hop onto the silo, where the burst logic keeps its client, timer and last burst time. Each burst
 * arms the timer that starts the next one, so the cycle sustains itself until the timer is
 * dropped.
 */
#include "Daemon/Shared/TimeManager/QJTimeManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace {
constexpr double kUnixToAbsolute = 978307200; // s from 1970 to the reference date
constexpr const char* kRetryTimerName = "QJTimeManager::fBBRetryTimer";

PVLogRef timeLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}

// The last GNSS time offered to the time service (absolute time), for the whole process.
double gLastOfferedGpsTime = 0;

std::mutex& sharedLock() {
    static std::mutex m;
    return m;
}
// Hands out the holder itself so callers can fill or empty it; they must hold sharedLock() while
// they do. The holder is heap-allocated and not deleted, which keeps static destruction at process
// exit from tearing the manager down.
std::shared_ptr<QJTimeManager>& sharedManager() {
    static auto* manager = new std::shared_ptr<QJTimeManager>;
    return *manager;
}

// Names an entry point to the profiling hook and, with debug on, in the log.
void enter(const char* name, const void* self) {
    QJCallbackProfilerSetName(name);
    if (PVLogTypeEnabled(timeLog(), kPVLogTypeDebug))
        PVLOG_DEBUG(timeLog(), "QJ: %{public}s, %{public}p", name, self);
}

void onRetryTimer(QJPersistentTimer* timer, void* context) {
    static_cast<QJTimeManager*>(context)->onBBTimeActiveRetry(timer);
}

void onGnssNotification(int, const QJLocationProvider_Type::Notification& n,
                        const QJLocationProvider_Type::NotificationData&, void* context) {
    static_cast<QJTimeManager*>(context)->onBBNotification(int32_t(n));
}
} // namespace

QJTimeManager::QJTimeManager(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJTimeManager_Type::Notifier("QJTimeManager", std::move(universe)) {
    bool enabled = true;
    // When the setting can't be read, the member keeps its in-class default, true.
    if (QJDaemonSettings::instance()->getExact("EnableProactiveBBTimeTransfer", enabled))
        fEnableProactiveBBTimeTransfer = enabled;
    PVLOG_DEFAULT(timeLog(), "EnableProactiveBBTimeTransfer,%{public}d", int(fEnableProactiveBBTimeTransfer));
}

void QJTimeManager::start() {
    if (!fEnableProactiveBBTimeTransfer)
        return;
    // The time service posts on a thread of its own; the handler waits for the silo.
    static PVDispatchQueueRef sQueue = PVDispatchQueue::createSerial("QJTimeManager.BBTimeActive");
    // Observing comes before the first state check below: a change that falls between the two is
    // then still delivered, where the opposite order could miss it.
    fBBTimeActiveToken = PVNotify::observe(kPVTimeServiceBasebandTimeActiveNotification, sQueue,
                                           [this](PVNotifyToken) { onBBTimeActiveNotification(); }, this);
    updateBBTimeActive();
}

QJTimeManager::~QJTimeManager() {
    shutdown();
    stopObserving();
    // The timer and the client both carry a raw pointer to this object as their context, so both
    // go before the members do. shutdown() alone may leave the timer in place, since it skips the
    // stop when proactive time is disabled or the manager was already shut down.
    fBBRetryTimer.reset();
    fBBClient.reset();
}

std::string QJTimeManager::notificationName(QJTimeManager_Type::Notification n) {
    return std::to_string(n);
}

void QJTimeManager::stopObserving() {
    if (fBBTimeActiveToken) {
        PVNotify::cancel(fBBTimeActiveToken);
        fBBTimeActiveToken = 0;
    }
}

void QJTimeManager::setGpsTime(uint64_t utcMs) {
    MutexLock lock(mutex());
    // Milliseconds since 1970 become seconds since 2001: 978307201500 gives 1.5.
    const double time = double(utcMs) / 1000.0 - kUnixToAbsolute;
    // The GNSS layers hand raw counts over: a time before the reference date (a zero, a week-number
    // rollover gone wrong) is no time the service should weigh.
    if (!(time >= 0)) {
        PVLOG_ERROR(timeLog(), "Refusing GNSS time %{public}llu ms, before the reference date",
                    (unsigned long long)utcMs);
        return;
    }
    // The distance counts in both directions, so a large step backwards is offered too. After an
    // offer of 1000, a time of 1600 is dropped (exactly 600 away) and 1601 goes through.
    if (std::fabs(time - gLastOfferedGpsTime) <= kOfferThreshold)
        return;
    gLastOfferedGpsTime = time;
    PVLOG_DEFAULT(timeLog(), "Setting GPS time,%{public}.2f", time);
    PVTimeServiceSetTimeOfSource(kPVTimeServiceSourceGps, time, kGpsUncertainty);
}

bool QJTimeManager::getReferenceTime(double* time, double* uncertainty) {
    MutexLock lock(mutex());
    double t = 0, u = 0;
    int reliability = 0;
    const bool ok = PVTimeServiceGetReferenceTimeReliability(&t, &u, &reliability);
    // Either pointer may be null. The outputs are written even when the result is false, so
    // callers must check the result before using them.
    if (time)
        *time = t;
    if (uncertainty)
        *uncertainty = u;
    return ok;
}

void QJTimeManager::onBBTimeActiveNotification() {
    enter("QJTimeManager::onBBTimeActiveNotification", this);
    universe()->silo()->assertOutside();
    // Blocks the notification queue until the silo has run the update, which is why this must not
    // be entered from the silo itself.
    universe()->silo()->sync([this] { updateBBTimeActive(); });
}

// Reads the current state from the service instead of taking it from the notification, so repeated
// or late notifications do no harm.
void QJTimeManager::updateBBTimeActive() {
    if (isShutdown())
        return;
    if (PVTimeServiceIsBasebandTimeActive())
        startBBTimeActive();
    else
        stopBBTimeActive();
}

void QJTimeManager::startBBTimeActive() {
    if (!fEnableProactiveBBTimeTransfer) {
        PVLOG_DEBUG(timeLog(), "proactive time is NOT enabled");
        return;
    }
    if (!QJPlatformInfo::supportsGpsTimeTransfer())
        return;
    // An existing timer means a burst has run or been deferred and the next attempt is already
    // scheduled.
    if (fBBRetryTimer)
        return; // already cycling
    if (!fBBClient)
        fBBClient = QJLocationProvider_Type::Client::create("QJGnssProvider", universe(), &onGnssNotification, this);
    // No timer is armed on this path, so the next attempt waits for another updateBBTimeActive().
    if (!fBBClient) {
        PVLOG_FAULT(timeLog(), "Not starting proactive time");
        return;
    }
    PVLOG_DEBUG(timeLog(), "Starting proactive time");
    startBBTimeActiveJob();
}

void QJTimeManager::armRetryTimer(double fireTime, double minimumEarlyFireProportion) {
    fBBRetryTimer.reset(); // its destruction cancels it
    fBBRetryTimer = std::make_unique<QJPersistentTimer>(kRetryTimerName, &onRetryTimer, this, fireTime,
                                                        kQJPersistentTimerNever, minimumEarlyFireProportion,
                                                        universe()->silo(), true);
}

void QJTimeManager::startBBTimeActiveJob() {
    PV_ASSERT_MSG(fBBClient != nullptr, "fBBClient");
    const double now = PVAbsoluteTimeGetCurrent();
    const double last = fLastBBTimeActiveJobTime;
    // The initial -1 fails the first test, so the first burst isn't held back. A last burst 1800 s
    // or more in the future, as after the clock was set back, is ignored too; otherwise bursts
    // could stay blocked for as long as the clock had moved.
    if (last > 0 && last - now < kClockSetBackLimit && now < last + kMinimumInterval + kDeferralSlack) {
        PVLOG_DEFAULT(timeLog(),
                      "Deferring proactive time, last attempt was at %{public}f, which is less than minimum "
                      "interval %{public}f ago",
                      last, kMinimumInterval);
        // Both limits are measured from the last burst, not from now. If it began 300 s ago, the
        // timer is due in 900 s and the proportion is 600/900, about 0.67, which puts the earliest
        // firing 600 s from now, 900 s after that burst.
        armRetryTimer(last + kRetryInterval,
                      (last - now + kMinimumInterval) / (last - now + kRetryInterval));
        return;
    }
    QJLocationProvider_Type::RegInfo info;
    info.desiredAccuracy = -1;
    info.distanceFilter = -1;
    info.checkInterval = -1;
    info.sleepProof = false;
    info.activeBatch = false;
    info.includeMotion = false;
    info.operatingMode = kBurstOperatingMode;
    info.reservedValue = 0;
    fBBClient->registerWithInfo(QJLocationProvider_Type::kNotificationLocation, info);
    // Taken at the start of the burst and kept when the cycle stops, so switching baseband time
    // off and on can't bring the next burst forward.
    fLastBBTimeActiveJobTime = now;
    // 0.75 of 1200 s is 900 s, so the retry may fire between 900 and 1200 s from now.
    armRetryTimer(now + kRetryInterval, 0.75);
    // Works only once a shared_ptr owns the manager, which is why start() is separate from the
    // constructor. The weak reference lets the manager go away during the burst without the
    // delayed block touching it.
    std::weak_ptr<QJTimeManager> weak = weak_from_this();
    QJLocationProvider_Type::Client* registered = fBBClient.get();
    universe()->silo()->afterInterval(kBurstDuration, [weak, registered] {
        auto self = weak.lock();
        if (!self || self->fBBClient.get() != registered)
            return;
        PVLOG_DEFAULT(timeLog(), "%{public}s proactive time", self->fBBRetryTimer ? "Pausing" : "Stopped");
        self->fBBClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
    });
}

// Both paths of startBBTimeActiveJob() replace the retry timer, so the timer passed in is
// destroyed during this call and must not be used after it.
void QJTimeManager::onBBTimeActiveRetry(QJPersistentTimer* timer) {
    enter("QJTimeManager::onBBTimeActiveRetry", this);
    PV_ASSERT_MSG(fBBRetryTimer.get() == timer, "fBBRetryTimer.get() == v1");
    PVLOG_DEFAULT(timeLog(), "Resuming proactive time");
    startBBTimeActiveJob();
}

// Ends only the cycle. A burst in progress keeps its registration until its 18 s block unregisters
// it, and that block then logs "Stopped" because no timer is left.
void QJTimeManager::stopBBTimeActive() {
    if (fBBRetryTimer)
        PVLOG_DEFAULT(timeLog(), "Stopping proactive time");
    fBBRetryTimer.reset();
}

// The notification is only logged and its data is dropped: the registration serves to keep the
// receiver running, while times arrive through setGpsTime().
void QJTimeManager::onBBNotification(int32_t notification) {
    enter("QJTimeManager::onBBNotification", this);
    universe()->silo()->assertInside();
    PVLOG_DEBUG(timeLog(), "proactive time, GNSS notification %{public}d", notification);
}

void QJTimeManager::shutdown() {
    if (fEnableProactiveBBTimeTransfer && !isShutdown())
        stopBBTimeActive();
    QJTimeManager_Type::Notifier::shutdown();
}

std::shared_ptr<QJTimeManager> QJTimeManager::shared() {
    std::lock_guard<std::mutex> lock(sharedLock());
    return sharedManager();
}

void QJTimeManager::resetForTesting() {
    std::shared_ptr<QJTimeManager> manager;
    {
        std::lock_guard<std::mutex> lock(sharedLock());
        // Moved out under the lock but released after it, so the manager's destructor doesn't run
        // with the shared lock held.
        manager = std::move(sharedManager());
        sharedManager().reset();
    }
    if (manager) {
        // Off the silo first, so that a notification waiting for the silo is not waited for from it.
        manager->stopObserving();
        auto silo = manager->universe()->silo();
        // The block takes over this reference and drops it on the silo. If an adapter still holds
        // the manager, destruction waits for that adapter.
        silo->sync([m = std::move(manager)]() mutable { m.reset(); });
    }
    gLastOfferedGpsTime = 0;
}

// The service object.

QJTimeManagerAdapter::QJTimeManagerAdapter()
    : QJNotifierServiceAdapter(&QJTimeManagerProtocol::protocolDescriptor(),
                               &QJTimeManagerClientProtocol::protocolDescriptor()) {}

QJTimeManagerAdapter::~QJTimeManagerAdapter() = default;

QJSiloRef QJTimeManagerAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJTimeManagerSilo");
    return silo;
}

void QJTimeManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJTimeManagerAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJTimeManagerAdapter>("QJTimeManagerAdapter"); });
}

void QJTimeManagerAdapter::beginService() {
    {
        std::lock_guard<std::mutex> lock(sharedLock());
        if (!sharedManager()) {
            // The manager takes the universe of whichever adapter begins first; later adapters
            // share that manager.
            sharedManager() = std::make_shared<QJTimeManager>(universe());
            sharedManager()->start();
        }
        fManager = sharedManager();
    }
    // The base class is given a raw pointer; fManager is what keeps the manager alive behind it.
    setAdaptedNotifier(fManager.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJTimeManagerAdapter::endService() {
    if (fManager)
        fManager->shutdown();
}

// Null when no notifier is set or it is of another type. The block-taking calls below pass that
// null on, so their blocks must cope with it.
QJTimeManager* QJTimeManagerAdapter::adaptee() const {
    return dynamic_cast<QJTimeManager*>(notifier());
}

void QJTimeManagerAdapter::setGpsTime(uint64_t utcMs) {
    if (auto* manager = adaptee())
        manager->setGpsTime(utcMs);
}

void QJTimeManagerAdapter::doAsyncOnTimeManager(QJTimeManager_Type::Block block) {
    if (block)
        block(adaptee());
}

// The reply is sent after the block has returned, and also when the block is empty.
void QJTimeManagerAdapter::doAsyncOnTimeManagerWithReply(QJTimeManager_Type::Block block, QJReply<void()> reply) {
    if (block)
        block(adaptee());
    if (reply)
        reply();
}

bool QJTimeManagerAdapter::syncgetDoSyncOnTimeManager(QJTimeManager_Type::Block block) {
    if (block)
        block(adaptee());
    return false;
}

std::optional<QJTimeManager_Type::ReferenceTime> QJTimeManagerAdapter::syncgetReferenceTime() {
    QJTimeManager_Type::ReferenceTime answer;
    auto* manager = adaptee();
    // A missing manager and a service without a reference time look the same to the caller: no
    // value.
    if (!manager || !manager->getReferenceTime(&answer.time, &answer.uncertainty))
        return std::nullopt;
    return answer;
}
