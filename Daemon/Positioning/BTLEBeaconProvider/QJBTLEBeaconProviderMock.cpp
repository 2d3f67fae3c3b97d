#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderMock.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

using namespace QJBTLEBeaconProvider_Type;

QJBTLEBeaconProviderMock::QJBTLEBeaconProviderMock(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJBTLEBeaconProvider("QJBTLEBeaconProviderMock-Notifier", std::move(universe)) {
    std::weak_ptr<bool> alive = fAlive;
    std::shared_ptr<QJSilo> silo = this->universe()->silo();
    fEventSource = PVRunLoopSource::create(0, [this, alive, silo] {
        if (!alive.lock())
            return;
        QJCallbackProfilerSetName("QJBTLEBeaconProviderMock::onEventSource");
        silo->assertOutside();
        PVTraceActivity activity("QJ: QJBTLEBeaconProviderMock::onEventSource");
        silo->sync([this, &alive] {
            if (alive.lock())
                onEventSource();
        });
    });
    // The timer fires on the silo, where the queue and the lock live.
    fScanTimer = silo->newTimer();
    fScanTimer->setHandler([this] { requestScan(1.0); });
}

QJBTLEBeaconProviderMock::~QJBTLEBeaconProviderMock() {
    fAlive.reset();
    if (fScanTimer) {
        fScanTimer->invalidate();
        fScanTimer.reset();
    }
    removeEventSource();
    if (fEventSource) {
        fEventSource->invalidate();
        fEventSource.reset();
    }
}

void QJBTLEBeaconProviderMock::shutdown() {
    MutexLock lock(mutex());
    removeEventSource();
    // Nothing is posted after shutdown: a running scan's requests would only pile up.
    fScanTimer->setNextFireTime(kQJTimerNever, 0);
    QJBTLEBeaconProvider::shutdown();
}

bool QJBTLEBeaconProviderMock::addProximityZone(const ProximityZone& zone) {
    MutexLock lock(mutex());
    ++fZones[zone];
    if (fEventSourceInstalled)
        signalEventSource();
    return true;
}

bool QJBTLEBeaconProviderMock::removeProximityZone(const ProximityZone& zone) {
    MutexLock lock(mutex());
    auto entry = fZones.find(zone);
    if (entry != fZones.end() && --entry->second < 1)
        fZones.erase(entry);
    return true;
}

void QJBTLEBeaconProviderMock::removeAllProximityZones() {
    MutexLock lock(mutex());
    fZones.clear();
}

void QJBTLEBeaconProviderMock::requestScan(double seconds) {
    MutexLock lock(mutex());
    fScanRequests.push_back(seconds);
    if (fEventSourceInstalled)
        signalEventSource();
}

void QJBTLEBeaconProviderMock::startScan() {
    MutexLock lock(mutex());
    // First firing now, then every second.
    fScanTimer->setNextFireTime(PVAbsoluteTimeGetCurrent(), 1.0);
}

void QJBTLEBeaconProviderMock::stopScan() {
    MutexLock lock(mutex());
    fScanTimer->setNextFireTime(kQJTimerNever, 0);
}

bool QJBTLEBeaconProviderMock::advertiseSelfAsBeaconForRegion(const std::shared_ptr<QJBeaconRegion>&,
                                                              int32_t) {
    MutexLock lock(mutex());
    return false;
}

bool QJBTLEBeaconProviderMock::startBeaconAdvertising() {
    MutexLock lock(mutex());
    return false;
}

bool QJBTLEBeaconProviderMock::registerForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    if (n == kNotificationProximityDevices || n == kNotificationZoneTransition)
        installEventSource();
    return true;
}

bool QJBTLEBeaconProviderMock::unregisterForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    if (n != kNotificationProximityDevices && n != kNotificationZoneTransition)
        return true;
    auto registered = [this](Notification kind) {
        auto* clients = registrationsFor(kind);
        return clients && !clients->empty();
    };
    if (!registered(kNotificationProximityDevices) && !registered(kNotificationZoneTransition))
        removeEventSource();
    return true;
}

void QJBTLEBeaconProviderMock::addProximityZoneEvent(const ZoneEvent& event) {
    MutexLock lock(mutex());
    fZoneEvents.push_back(event);
    if (fEventSourceInstalled)
        signalEventSource();
}

void QJBTLEBeaconProviderMock::addProximityScanEvent(const ProximityDevices& devices) {
    MutexLock lock(mutex());
    fScanEvents.push_back(devices);
    if (fEventSourceInstalled)
        signalEventSource();
}

void QJBTLEBeaconProviderMock::installEventSource() {
    PVRunLoopRef loop = QJCommonGetRunLoop();
    if (!loop || !fEventSource)
        return;
    if (!loop->containsSource(fEventSource, kPVRunLoopCommonModes)) {
        loop->addSource(fEventSource, kPVRunLoopCommonModes);
        fEventSource->signal();
        loop->wakeUp();
    }
    fEventSourceInstalled = true;
}

void QJBTLEBeaconProviderMock::removeEventSource() {
    if (PVRunLoopRef loop = QJCommonGetRunLoop();
        loop && fEventSource && loop->containsSource(fEventSource, kPVRunLoopCommonModes))
        loop->removeSource(fEventSource, kPVRunLoopCommonModes);
    fEventSourceInstalled = false;
}

void QJBTLEBeaconProviderMock::signalEventSource() {
    fEventSource->signal();
    if (PVRunLoopRef loop = QJCommonGetRunLoop())
        loop->wakeUp();
}

void QJBTLEBeaconProviderMock::onEventSource() {
    universe()->silo()->assertInside();
    processEvents();
}

void QJBTLEBeaconProviderMock::processEvents() {
    MutexLock lock(mutex());
    if (!fBluetoothPowered) {
        QJ_LEGACY_DEFAULT("Bluetooth is powered off, no events will be processed.");
        return;
    }
    QJ_LEGACY_DEFAULT("Attempting to fulfill scan requests,%lu.",
                      static_cast<unsigned long>(fScanRequests.size()));
    int fulfilled = 0;
    while (!fScanRequests.empty()) {
        if (!fScanEvents.empty()) {
            const ProximityDevices devices = std::move(fScanEvents.front());
            fScanEvents.pop_front();
            postProximityDevices(devices);
        }
        // A request is served by at most one scan result, and dropped whether or not one was queued.
        fScanRequests.pop_front();
        ++fulfilled;
    }
    QJ_LEGACY_DEFAULT("Fulfilled scan requests,%d.", fulfilled);

    QJ_LEGACY_DEFAULT("Processing events for %lu proximity zones.",
                      static_cast<unsigned long>(fZones.size()));
    int processed = 0;
    for (const auto& [zone, count] : fZones) {
        for (auto event = fZoneEvents.begin(); event != fZoneEvents.end();) {
            if (event->zone.definitionMask == zone.definitionMask && regionMatches(zone, event->zone)) {
                postZoneTransition(event->zone, event->state, event->monitoredZoneCount);
                event = fZoneEvents.erase(event);
                ++processed;
            } else {
                ++event;
            }
        }
    }
    QJ_LEGACY_DEFAULT("Processed %d proximity zone events.", processed);
}
