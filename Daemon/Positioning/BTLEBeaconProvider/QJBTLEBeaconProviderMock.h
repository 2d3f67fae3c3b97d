#pragma once
// QJBTLEBeaconProviderMock: a beacon provider without a radio, for tests and replays. Injected scan results
// and zone events queue up; while a client is registered for the scan or zone kinds, an event source on
// the daemon's main run loop (QJCommonGetRunLoop) hands the queue synchronously to the provider's silo,
// where each scan request takes at most one queued scan result (posted as kind 0) and each registered
// zone takes the queued events of its flags that it matches (posted as kind 1). A started scan queues a
// one-second request every second. Bluetooth LE counts as powered throughout. Lives on
// "QJBTLEBeaconProviderMockSilo"; every operation holds the notifier's mutex.
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProvider.h"

#include <list>
#include <map>
#include <memory>

class PVRunLoopSource;
class QJTimer;

class QJBTLEBeaconProviderMock final : public QJBTLEBeaconProvider {
public:
    using ZoneEvent = QJBTLEBeaconProvider_Type::ZoneEvent;

    explicit QJBTLEBeaconProviderMock(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJBTLEBeaconProviderMock() override;

    bool addProximityZone(const ProximityZone& zone) override;
    bool removeProximityZone(const ProximityZone& zone) override;
    void removeAllProximityZones() override;
    void requestScan(double seconds) override;
    void startScan() override;
    void stopScan() override;
    bool advertiseSelfAsBeaconForRegion(const std::shared_ptr<QJBeaconRegion>& region,
                                        int32_t power) override;
    bool startBeaconAdvertising() override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    void shutdown() override;

    void addProximityZoneEvent(const ZoneEvent& event);
    void addProximityScanEvent(const ProximityDevices& devices);

    bool eventSourceInstalled() const { return fEventSourceInstalled; }

private:
    void installEventSource();
    void removeEventSource();
    void signalEventSource();
    void onEventSource();
    void processEvents();

    bool fBluetoothPowered = true;
    bool fEventSourceInstalled = false;
    std::list<ProximityDevices> fScanEvents;
    std::list<ZoneEvent> fZoneEvents;
    std::list<double> fScanRequests;
    std::shared_ptr<QJTimer> fScanTimer;
    std::map<ProximityZone, int32_t> fZones;
    std::shared_ptr<PVRunLoopSource> fEventSource;
    // Held weakly by the event source's perform, which runs on the main thread.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
