#pragma once
// What the beacon region components use of the beacon provider ("QJBTLEBeaconProvider", not in this
// daemon yet; tests register a double): zones are beacon identities; notification 1 reports one zone's
// state, notification 2 a change of Bluetooth LE power.
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QJBTLEBeaconProvider_Type {

using ProximityZone = QJBTLEBeaconRegion_Type::Region;

enum Notification : int32_t {
    kNotificationProximityDevices = 0,
    kNotificationZoneState = 1,
    kNotificationBluetoothPower = 2,
};

// One beacon advertisement as a scan saw it.
struct ProximityDevice {
    std::string beaconId; // the scanner's identifier of the advertiser, UUID text
    int16_t rssi = 0;
    int16_t txPower = 0;  // the advertised measured power
    ProximityZone region;
    double discovered = 0; // absolute time; 0 when the record carries none
    int16_t channel = 0;
};

struct NotificationData {
    std::vector<ProximityDevice> devices;
    ProximityZone zone;
    // 2 inside, 4 outside; anything else is neither.
    int32_t state = 0;
    // Zones the provider has registered with the Bluetooth zone tracker at the time of the report.
    int32_t registeredZones = 0;
    bool powered = false;
};

// Every part the zone defines matches the region (UUIDs compared case-insensitively as parsed UUIDs).
inline bool regionMatches(const ProximityZone& zone, const ProximityZone& region) {
    if (zone.definitionMask & QJBTLEBeaconRegion_Type::kDefinesUUID) {
        if (!QJBTLEBeaconRegion_Type::isUUIDText(zone.proximityUUID) ||
            !QJBTLEBeaconRegion_Type::isUUIDText(region.proximityUUID) ||
            zone.proximityUUID.size() != region.proximityUUID.size())
            return false;
        for (size_t i = 0; i < zone.proximityUUID.size(); ++i)
            if (std::tolower((unsigned char)zone.proximityUUID[i]) != std::tolower((unsigned char)region.proximityUUID[i]))
                return false;
    }
    if ((zone.definitionMask & QJBTLEBeaconRegion_Type::kDefinesMajor) && zone.major != region.major)
        return false;
    if ((zone.definitionMask & QJBTLEBeaconRegion_Type::kDefinesMinor) && zone.minor != region.minor)
        return false;
    return true;
}

using Notifier = QJNotifier<Notification, NotificationData, char, std::string>;
constexpr const char* kServiceName = "QJBTLEBeaconProvider";

class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
    }
};

} // namespace QJBTLEBeaconProvider_Type
