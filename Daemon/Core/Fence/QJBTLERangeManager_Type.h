#pragma once
// What clients of the beacon range manager ("QJBTLERangeManager") see: one notification, a ranging report
// per registered region after every scan report (and status 1 while Bluetooth LE is off). A client
// registers kNotificationRanging with the monitored regions it wants ranged; every registered client hears
// the reports of all registered regions and keeps those it ranges.
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QJBTLERangeManager_Type {

using Notification = int32_t;
constexpr Notification kNotificationRanging = 0;

// Report status: 0 ranged; 1 cannot be ranged now (Bluetooth LE is off).
constexpr int32_t kStatusRanged = 0;
constexpr int32_t kStatusUnavailable = 1;

struct RangedBeacon {
    QJBTLEBeaconRegion_Type::Region region; // the beacon's own identity as last advertised
    int32_t proximity = 0;                  // 0 none, 1 immediate, 2 near, 3 far
    double accuracy = -1;                   // metres; -1 when none
    int16_t rssi = 0;                       // filtered, dBm; 0 when none
    std::vector<int8_t> rssiSamples;        // the calculator's window
};

struct NotificationData {
    int32_t status = kStatusRanged;
    QJBTLEBeaconRegion_Type::Region region; // the registered region the report is for
    std::vector<RangedBeacon> beacons;      // in beacon identifier order; empty unless status 0
};

using Notifier = QJNotifier<Notification, NotificationData, char, QJBTLEBeaconRegion_Type::MonitoredRegions>;
constexpr const char* kServiceName = "QJBTLERangeManager";

class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
    }
    void registerForRanging(const QJBTLEBeaconRegion_Type::MonitoredRegions& regions) {
        registerForNotification(kNotificationRanging, QJNotifierData::copyOf(regions));
    }
};

} // namespace QJBTLERangeManager_Type
