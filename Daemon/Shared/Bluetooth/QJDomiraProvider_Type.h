#pragma once
// The home-accessory provider ("QJDomiraProvider") as its clients read it: one accessory advertisement
// heard over Bluetooth LE, and the provider's notifications (0 the radio's power, 1 the accessory just
// found, 2 the accessories collected since the last batch) with its typed client. The provider itself is
// Daemon/Positioning/DomiraProvider (docs/HomeAccessories.md); micro-location is its client.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QJDomiraProvider;

struct QJDomiraProvider_Type {
    static constexpr const char* kServiceName = "QJDomiraProvider";

    // The advertisement form a record came from.
    enum OvraVersion : uint8_t {
        kOvraVersionServiceData = 1,      // the service-data entry of "FED4" (the Bluetooth central's scan)
        kOvraVersionManufacturerData = 2, // the manufacturer data (the proximity framework's scanner)
    };

    // Accessory types as the daemon numbers them; the proximity framework numbers the same two 0 and 1.
    enum DomiraType : int32_t {
        kDomiraTypeNone = 0, // the framework's type was not recognised
        kDomiraTypeFirst = 1,
        kDomiraTypeSecond = 2,
    };

    // What only the manufacturer-data form carries.
    struct ManufacturerFields {
        uint16_t reserved = 0;           // always 0
        uint8_t type = 0;                // the advertisement type byte (6)
        int32_t advertisingInterval = 0; // the interval code minus one, 0 to 6
        bool statusFlag = false;         // bit 0 of the status flags
        uint16_t globalStateNumber = 0;
        uint8_t configurationNumber = 0;
        uint8_t compatibleVersion = 0;
    };

    struct DomiraDevice {
        uint8_t protocolVersion = 0;                    // an OvraVersion, 1 or 2
        std::array<uint8_t, 6> truncatedIdentifier{};   // the device identifier as advertised
        uint16_t category = 0;                          // the accessory category, above 16 stored as 16
        double timestamp = 0;                           // absolute time, seconds
        int32_t rssi = 0;                               // dBm as the scanner reported it, 0 when it gave none
        std::optional<ManufacturerFields> manufacturer; // the manufacturer-data form only
        std::optional<DomiraType> accessoryType;        // the manufacturer-data form only
    };

    enum Notification : int32_t { kNotificationPower = 0, kNotificationDevice = 1, kNotificationDevices = 2 };
    struct NotificationData {
        bool powered = false;               // 0
        std::optional<DomiraDevice> device; // 1
        std::vector<DomiraDevice> devices;  // 2, in arrival order
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJDomiraProvider_Type>;
};

// A block run with the provider on its silo (the adapter's doAsync and syncgetDoSync calls).
using QJDomiraProviderBlock = std::function<void(QJDomiraProvider* provider)>;
