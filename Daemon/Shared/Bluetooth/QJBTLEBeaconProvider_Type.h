#pragma once
// What the beacon region components use of the beacon provider ("QJBTLEBeaconProvider", not in this
// daemon yet; tests register a double): zones are beacon identities; notification 1 reports one zone's
// state, notification 2 a change of Bluetooth LE power.
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QJBTLEBeaconProvider_Type {

using ProximityZone = QJBTLEBeaconRegion_Type::Region;

enum Notification : int32_t {
    kNotificationZoneState = 1,
    kNotificationBluetoothPower = 2,
};

struct NotificationData {
    ProximityZone zone;
    // 2 inside, 4 outside; anything else is neither.
    int32_t state = 0;
    // Zones the provider has registered with the Bluetooth zone tracker at the time of the report.
    int32_t registeredZones = 0;
    bool powered = false;
};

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
