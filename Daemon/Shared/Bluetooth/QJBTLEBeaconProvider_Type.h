#pragma once
// The beacon provider's records ("QJBTLEBeaconProvider", whose working object is a QJBTLEBeaconProvider
// on "QJBTLEBeaconProviderSilo"), shared by its implementations and its clients (beacon regions, beacon
// ranging). Notification kinds:
//   0 proximity devices: while a scan runs, once a second with the devices seen since the last post
//     (possibly none) and once more when the scan stops; never kept as last data.
//   1 zone transition: a registered zone changed state; never kept.
//   2 Bluetooth power: whether Bluetooth LE scanning is available; kept, so a late client hears the
//     current state at once.
// Registration information carries nothing. Plain copyable values; nothing here locks.
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QJBTLEBeaconProvider_Type {

// A beacon zone is a beacon region key: its order is the registry order of every zone table (flags
// first, then only the parts the flags define) and its description is its text form in log lines.
using ProximityZone = QJBTLEBeaconRegion_Type::Region;

enum Notification : int32_t {
    kNotificationProximityDevices = 0,
    kNotificationZoneTransition = 1,
    kNotificationBluetoothPower = 2,
};

enum ZoneState : int32_t {
    kZoneStateUndetermined = 1,
    kZoneStateInside = 2,
    kZoneStateOutside = 4,
};

// One beacon advertisement as a scan saw it.
struct ProximityDevice {
    // The scanner's identifier of the advertiser as UUID text; empty when it came without one.
    std::string beaconId;
    int16_t rssi = 0;
    // The beacon's measured power as advertised: the reference power of ranging.
    int16_t txPower = 0;
    // The proximity UUID, major and minor the advertisement carried, each with its flag.
    ProximityZone region;
    // Absolute time (seconds since 2001-01-01) of the sighting; 0 when the record had none.
    double discovered = 0;
    int16_t channel = 0;
};
using ProximityDevices = std::vector<ProximityDevice>;

// The payload of every kind; the fields another kind does not use keep their defaults.
struct NotificationData {
    ProximityDevices devices;                // kind 0, in the order seen
    ProximityZone zone;                      // kind 1
    int32_t state = kZoneStateUndetermined;  // kind 1: a ZoneState
    int32_t monitoredZoneCount = 0;          // kind 1: zones handed to the background zone tracker
    bool bluetoothPowered = true;            // kind 2
};

// A zone event injected into the mock provider: it becomes the kind-1 payload's fields.
struct ZoneEvent {
    ProximityZone zone;
    int32_t state = kZoneStateUndetermined;
    int32_t monitoredZoneCount = 0;
};

// True when every part the zone defines matches the region: the UUID texts must both parse and denote
// the same UUID (a text that does not parse never matches), then the major, then the minor. The region's
// own flags are not consulted; a zone that defines nothing matches every region.
bool regionMatches(const ProximityZone& zone, const ProximityZone& region);

using Notifier = QJNotifier<Notification, NotificationData, char, char>;
constexpr const char* kServiceName = "QJBTLEBeaconProvider";
// Reached only through the vendor's replacement map, in the place of kServiceName.
constexpr const char* kMockServiceName = "QJBTLEBeaconProviderMock";

// A client of the beacon provider service, called back on its universe's silo.
class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
    }
};

} // namespace QJBTLEBeaconProvider_Type
