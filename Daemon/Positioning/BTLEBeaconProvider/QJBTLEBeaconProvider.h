#pragma once
// QJBTLEBeaconProvider: the working object behind the service "QJBTLEBeaconProvider", on the provider's
// silo. It is the notifier of the provider's kinds (QJBTLEBeaconProvider_Type) and declares what every
// implementation supplies: the concrete provider over the proximity framework, or the mock that replays
// injected events. Every operation runs on the silo under the notifier's recursive mutex.
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProvider_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <string>

class QJBeaconRegion;

class QJBTLEBeaconProvider : public QJBTLEBeaconProvider_Type::Notifier {
public:
    using ProximityZone = QJBTLEBeaconProvider_Type::ProximityZone;
    using ProximityDevices = QJBTLEBeaconProvider_Type::ProximityDevices;
    using Notification = QJBTLEBeaconProvider_Type::Notification;

    using QJBTLEBeaconProvider_Type::Notifier::Notifier;

    // Interest in a zone's entry and exit, one reference per add; the last remove unregisters it.
    virtual bool addProximityZone(const ProximityZone& zone) = 0;
    virtual bool removeProximityZone(const ProximityZone& zone) = 0;
    // Forgets every zone at once, whatever its count.
    virtual void removeAllProximityZones() = 0;
    // Scans now and stops after the given seconds.
    virtual void requestScan(double seconds) = 0;
    // Starts or joins the scan; scans are reference counted, the last stop ends it.
    virtual void startScan() = 0;
    virtual void stopScan() = 0;
    // Makes the device advertise as the region's beacon at the measured power (-1: the default),
    // remembered across restarts; no region stops advertising and forgets it.
    virtual bool advertiseSelfAsBeaconForRegion(const std::shared_ptr<QJBeaconRegion>& region,
                                                int32_t power) = 0;
    // (Re)starts advertising the remembered beacon.
    virtual bool startBeaconAdvertising() = 0;

    // The kind written as a number.
    std::string notificationName(Notification n) override { return std::to_string(static_cast<int>(n)); }

protected:
    // The posts every implementation makes, to all clients; each takes the notifier's mutex.
    // Kind 0 with the devices, not kept as last data.
    void postProximityDevices(const ProximityDevices& devices);
    // Kind 1, not kept.
    void postZoneTransition(const ProximityZone& zone, int32_t state, int32_t monitoredZoneCount);
    // Kind 2, kept: a client registering later hears it at once.
    void postBluetoothPower(bool powered);
};
