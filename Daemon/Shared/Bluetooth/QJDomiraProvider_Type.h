#pragma once
// The home-accessory provider ("QJDomiraProvider") as micro-location reads it: one accessory found in
// a Bluetooth advertisement, and the provider's notifications (0 the radio's power, 1 one accessory, 2 the
// accessories a scan found) with its typed client. The provider comes with Bluetooth and proximity; until
// then the vendor has no class for the name and nothing makes these records but tests.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <array>
#include <cstdint>
#include <vector>

struct QJDomiraProvider_Type {
    static constexpr const char* kServiceName = "QJDomiraProvider";

    struct DomiraDevice {
        uint8_t protocolVersion = 0;                  // the provider's version numbers, 1 or 2 expected
        std::array<uint8_t, 6> truncatedIdentifier{}; // taken from the advertisement
        uint16_t category = 0;                        // the advertised accessory category
        double timestamp = 0;                         // absolute time, seconds
        int32_t rssi = 0;                             // dBm
    };

    enum Notification : int32_t { kNotificationPower = 0, kNotificationDevice = 1, kNotificationDevices = 2 };
    struct NotificationData {
        bool powered = false;              // 0
        DomiraDevice device;               // 1
        std::vector<DomiraDevice> devices; // 2
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJDomiraProvider_Type>;
};
