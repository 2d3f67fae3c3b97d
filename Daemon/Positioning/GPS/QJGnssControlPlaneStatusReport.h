#pragma once
// The GNSS provider's control-plane status report: what the last control-plane (network-initiated)
// positioning session gave, as the devices and controllers fill it and the provider hands it out.
#include <cstdint>

struct QJGnssControlPlaneStatusReport {
    double time = -1;
    double endTime = -1;
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double accuracy = -1;
    int32_t first = 0;
    int32_t second = 0;
    uint32_t statusMask = 0;
};
