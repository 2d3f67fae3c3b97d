#pragma once
// The home-accessory provider ("QJDomiraProvider") as micro-location reads it: one accessory found in
// a Bluetooth advertisement. The provider comes with Bluetooth and proximity; until then nothing makes
// these records but tests. A plain value; any thread.
#include <array>
#include <cstdint>

struct QJDomiraProvider_Type {
    static constexpr const char* kServiceName = "QJDomiraProvider";

    struct DomiraDevice {
        uint8_t protocolVersion = 0;                  // the provider's version numbers, 1 or 2 expected
        std::array<uint8_t, 6> truncatedIdentifier{}; // taken from the advertisement
        uint16_t category = 0;                        // the advertised accessory category
        double timestamp = 0;                         // absolute time, seconds
        int32_t rssi = 0;                             // dBm
    };
};
