/*
 * Detects silos that stop running work, by queueing a ping on each tracked silo and comparing
 * pings sent with pings answered. Tracking calls and configuration changes go as barriers to one
 * concurrent queue that guards the record table, the interval and the handler, and the timer runs
 * its checks on that same queue. A check judges the deficit left by earlier checks, then sends the
 * next ping. A silo too far behind puts its first tracked class on a list, which goes to the test
 * handler if one is set and otherwise to the chain that ends the process.
 */
#include "Shared/Intersilo/Heartbeat/QJServiceVendorHeartbeat.h"

#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// The handle is made on first use, and the language guards that first call against races between
// threads.
PVLogRef heartbeatLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

} // namespace

// A class without getSilo gives a null silo, which start() tests before it stores anything. The
// record keeps the address of the class, not a copy, so the class object has to outlive its
// tracking.
QJServiceVendorHeartbeatRecord::QJServiceVendorHeartbeatRecord(const QJIntersiloServiceClass& serviceClass)
    : silo(serviceClass.getSilo ? serviceClass.getSilo() : nullptr), svcClass(&serviceClass) {}

struct QJServiceVendorHeartbeat::Impl : std::enable_shared_from_this<Impl> {
    PVDispatchQueueRef queue = PVDispatchQueue::createConcurrent("QJServiceVendorHeartbeatQueue");
    // Built from the queue declared above it, so that member must stay first. Timed checks run on
    // that queue and are therefore ordered against the barriers just like checkNow().
    std::shared_ptr<PVDispatchTimerSource> timer = PVDispatchTimerSource::create(queue);
    // Watchdog queue only (barriers change them, checks read them).
    std::map<QJSiloRef, std::shared_ptr<QJServiceVendorHeartbeatRecord>> records;
    // Above 0 while the timer is resumed and 0 while it is suspended; applyConfiguration() relies
    // on this to tell which way the state changes.
    double interval = 0;
    bool stackshot = false;
    FatallyBlockedHandler fatallyBlocked;

    void check();
    void start(const QJIntersiloServiceClass* serviceClass);
    void stop(const QJIntersiloServiceClass* serviceClass);
};

// Runs under a barrier. The record built here is thrown away when the silo already has one, so
// svcClass stays the class that came first and later classes only raise residentCount.
void QJServiceVendorHeartbeat::Impl::start(const QJIntersiloServiceClass* serviceClass) {
    auto record = std::make_shared<QJServiceVendorHeartbeatRecord>(*serviceClass);
    if (!record->silo)
        return;
    auto it = records.find(record->silo);
    if (it != records.end()) {
        ++it->second->residentCount;
        return;
    }
    records.emplace(record->silo, record);
    PVLOG_DEBUG(
        heartbeatLog(),
        "{\"msg%{public}.0s\":\"Heartbeat tracking commenced\", \"silo\":%{public, location:escape_only}s}",
        "", record->silo->identifier().c_str());
}

void QJServiceVendorHeartbeat::Impl::stop(const QJIntersiloServiceClass* serviceClass) {
    QJSiloRef silo = serviceClass->getSilo ? serviceClass->getSilo() : nullptr;
    // A null silo finds nothing, because start() never stores one.
    auto it = records.find(silo);
    if (it == records.end())
        return;
    // The test sees the count before the decrement: with two residents the first stop goes from 2
    // to 1 and keeps the record, the second sees 1 and erases it. Tracking the silo again later
    // starts a new record with both counts at 0.
    if (it->second->residentCount-- == 1) {
        PVLOG_DEBUG(heartbeatLog(),
                    "{\"msg%{public}.0s\":\"Heartbeat tracking terminated\", \"silo\":%{public, "
                    "location:escape_only}s}",
                    "", silo->identifier().c_str());
        records.erase(it);
    }
}

// The deficit is read before the new ping goes out. On a silo blocked from the start, check 1 sees
// 0, check 3 sees 2 and warns, check 9 sees 8 and still warns, and check 10 sees 9 and is fatal.
// At the default 15 s that is 135 s after the first unanswered ping.
void QJServiceVendorHeartbeat::Impl::check() {
    QJIntersiloServiceClass::FatallyBlockedList implicated;
    for (const auto& [silo, record] : records) {
        const int32_t deficit = record->deficit();
        PV_ASSERT_MSG(deficit >= 0, "Deltafied deficit should be non-negative");
        if (deficit > kMaximumDeficit) {
            PVLOG_DEFAULT(heartbeatLog(),
                          "{\"msg%{public}.0s\":\"#Warning Heartbeat underflow; going to crash now!\", "
                          "\"silo\":%{public, location:escape_only}s}",
                          "", silo->identifier().c_str());
            PV_ASSERT_MSG(record->svcClass != nullptr,
                          "Only living, non-nil services should be heart-beaten");
            implicated.push_back(record->svcClass);
        } else if (deficit >= 2) {
            PVLOG_DEFAULT(heartbeatLog(),
                          "{\"msg%{public}.0s\":\"#Warning Heartbeat underflow\", "
                          "\"silo\":%{public, location:escape_only}s, \"deficit\":%{public}d}",
                          "", silo->identifier().c_str(), deficit);
        }
        // Queued behind whatever the silo is doing: an unanswered ping is a sign of a blocked silo.
        record->syn();
        // syn() has to come before this call, or a quick silo could answer first and drive the
        // deficit to -1. The block holds its own reference to the record, so a late answer still
        // has a counter to raise after stop() has erased the table entry.
        silo->async([record = record] { record->ack(); });
    }
    if (implicated.empty())
        return;
    // The snapshot must be taken before the chain runs, since the chain ends the process.
    if (stackshot)
        QJWriteStackshot("HeartAttack", false);
    // The table is ordered by silo, so sorting gives the list an order by name. The chain end is
    // appended afterwards and stays last whatever the other names are.
    std::sort(
        implicated.begin(), implicated.end(),
        [](const QJIntersiloServiceClass* a, const QJIntersiloServiceClass* b) { return a->name < b->name; });
    implicated.push_back(&chainEnd());
    if (fatallyBlocked) {
        fatallyBlocked(implicated);
        return;
    }
    // The second argument is the position of the called class in the list. One blocked silo gives
    // two entries, so the class is called with 0 and the chain end with 1.
    implicated[0]->becameFatallyBlocked(implicated, 0);
    // A link that returns leaves the end of the chain still to run.
    implicated.back()->becameFatallyBlocked(implicated, implicated.size() - 1);
}

QJServiceVendorHeartbeat::QJServiceVendorHeartbeat() : fImpl(std::make_shared<Impl>()) {
    // The state owns the timer and the timer owns this handler; a strong reference here would be a
    // cycle that keeps both alive for good.
    std::weak_ptr<Impl> weak = fImpl;
    fImpl->timer->setEventHandler([weak] {
        if (auto impl = weak.lock())
            impl->check();
    });
}

QJServiceVendorHeartbeat::~QJServiceVendorHeartbeat() {
    fImpl->timer->cancel();
}

QJServiceVendorHeartbeat& QJServiceVendorHeartbeat::shared() {
    // Allocated once and never deleted, so hooks that run late in process exit still find the
    // object.
    static auto* sShared = new QJServiceVendorHeartbeat();
    return *sShared;
}

void QJServiceVendorHeartbeat::installOnVendor(const std::shared_ptr<QJServiceVendor>& vendor) {
    static std::once_flag sOnce;
    // Later calls do nothing, even with a different vendor.
    std::call_once(sOnce, [&] {
        QJServiceVendor::HeartbeatHooks hooks;
        hooks.startTracking = [](const QJIntersiloServiceClass& c) { shared().startTracking(c); };
        hooks.stopTracking = [](const QJIntersiloServiceClass& c) { shared().stopTracking(&c); };
        vendor->setHeartbeatHooks(hooks);
        shared().rereadConfiguration();
        if (const QJIntersiloServiceClass* main =
                QJIntersiloServiceRegistry::find(QJIntersiloPlaceholderServices::kMainService))
            shared().startTracking(*main);
    });
}

void QJServiceVendorHeartbeat::startTracking(const QJIntersiloServiceClass& serviceClass) {
    // The local copy lets the queued block keep the state alive if the watchdog is destroyed
    // before the barrier runs.
    auto impl = fImpl;
    const QJIntersiloServiceClass* c = &serviceClass;
    impl->queue->barrierAsync([impl, c] { impl->start(c); });
}

void QJServiceVendorHeartbeat::stopTracking(const QJIntersiloServiceClass* serviceClass) {
    if (!serviceClass)
        return;
    auto impl = fImpl;
    impl->queue->barrierAsync([impl, serviceClass] { impl->stop(serviceClass); });
}

QJServiceVendorHeartbeat::Configuration QJServiceVendorHeartbeat::readConfiguration() {
    Configuration configuration;
    // Both defaults are in place before the lookups, so a setting that getExact does not write
    // keeps its default.
    configuration.stackshot =
        QJPlatformInfo::isInternalBuild() || PVLogTypeEnabled(heartbeatLog(), kPVLogTypeDebug);
    auto settings = QJDaemonSettings::instance();
    settings->getExact("QJServiceVendor.HeartbeatCheckInterval", configuration.checkInterval);
    settings->getExact("HeartAttackStackshot", configuration.stackshot);
    configuration.locationServicesState = QJCommonGetLocationServicesEnabled();
    return configuration;
}

void QJServiceVendorHeartbeat::rereadConfiguration() {
    applyConfiguration(readConfiguration());
}

void QJServiceVendorHeartbeat::applyConfiguration(const Configuration& configuration) {
    auto impl = fImpl;
    // The barrier waits for running checks, so no check sees half of a configuration.
    impl->queue->barrierSync([&] {
        impl->stackshot = configuration.stackshot;
        const double interval = configuration.locationServicesState == 1 ? configuration.checkInterval : 0;
        const double old = impl->interval;
        // NaN counts as off.
        impl->interval = interval > 0 ? interval : 0;
        if (interval > 0) {
            const int64_t ns = PVSecondsToNanoseconds(interval);
            // Set again on every positive configuration, also when already running, so a repeated
            // call restarts the wait for the next check.
            impl->timer->setTimer(PVDispatchTimeAfter(ns), static_cast<uint64_t>(ns),
                                  static_cast<uint64_t>(ns));
            // resume() and suspend() run only when the state changes between off and on, which
            // keeps the two calls paired.
            if (!(old > 0)) {
                PVLOG_DEBUG(heartbeatLog(),
                            "{\"msg%{public}.0s\":\"Heartbeat tracking resumed\", \"interval\":%{public}.3f}",
                            "", interval);
                impl->timer->resume();
            } else {
                PVLOG_DEBUG(
                    heartbeatLog(),
                    "{\"msg%{public}.0s\":\"Heartbeat tracking already enabled\", \"interval\":%{public}.3f}",
                    "", interval);
            }
        } else if (old > 0) {
            PVLOG_DEBUG(heartbeatLog(), "{\"msg%{public}.0s\":\"Heartbeat tracking suspended\"}", "");
            impl->timer->suspend();
        } else {
            PVLOG_DEBUG(heartbeatLog(), "{\"msg%{public}.0s\":\"Heartbeat tracking already disabled\"}", "");
        }
    });
}

void QJServiceVendorHeartbeat::checkNow() {
    auto impl = fImpl;
    // Plain work, not a barrier: it may overlap reads, but tracking changes queued earlier have
    // finished by the time it runs.
    impl->queue->sync([impl] { impl->check(); });
}

double QJServiceVendorHeartbeat::checkInterval() const {
    double interval = 0;
    fImpl->queue->sync([&] { interval = fImpl->interval; });
    return interval;
}

size_t QJServiceVendorHeartbeat::trackedSiloCount() const {
    size_t count = 0;
    fImpl->queue->sync([&] { count = fImpl->records.size(); });
    return count;
}

std::shared_ptr<QJServiceVendorHeartbeatRecord>
QJServiceVendorHeartbeat::recordForSilo(const QJSiloRef& silo) const {
    std::shared_ptr<QJServiceVendorHeartbeatRecord> record;
    fImpl->queue->sync([&] {
        auto it = fImpl->records.find(silo);
        if (it != fImpl->records.end())
            record = it->second;
    });
    return record;
}

void QJServiceVendorHeartbeat::setFatallyBlockedHandlerForTesting(FatallyBlockedHandler handler) {
    auto impl = fImpl;
    impl->queue->barrierSync([&] { impl->fatallyBlocked = std::move(handler); });
}

const QJIntersiloServiceClass& QJServiceVendorHeartbeat::chainEnd() {
    // The runtime's placeholder, registered before any service class.
    static const QJIntersiloServiceClass* sEnd =
        QJIntersiloServiceRegistry::find(QJIntersiloPlaceholderServices::kVantaged);
    return *sEnd;
}
