#pragma once
// QJSTBCastwaveDeviceInternal: one set-top box the set-top-box monitor (QJSTBCastwaveMonitor) detected
// over Bluetooth, as micro-location records it (QJSTBCastwaveDevice::cppObject makes it). A plain value;
// any thread.
#include <array>
#include <cstdint>

struct QJSTBCastwaveDeviceInternal {
    double timestamp = 0; // absolute time of the detection, seconds
    int32_t rssi = 0;     // dBm
    std::array<uint8_t, 16> uuid{};
    uint32_t ipv4 = 0; // the box's IPv4 address as a number
    int32_t channel = 0; // -1 when the scanner reported none
};
