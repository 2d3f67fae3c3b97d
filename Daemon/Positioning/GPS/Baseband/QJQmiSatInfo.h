#pragma once
// The satellite report of the baseband's position service, as the signal-quality classifier reads it:
// the satellite count of the report and each satellite's carrier-to-noise density.
#include <cstdint>
#include <vector>

namespace QJQmiClientManager_Type {

struct QJQmiSatInfo {
    struct Satellite {
        float cn0 = 0; // dB-Hz
        uint32_t valid = 0;
        float elevation = 0; // as the engine sends it
        float azimuth = 0;   // degrees
        uint8_t prn = 0;
        uint8_t system = 0;
        uint8_t health = 0;
        uint8_t processingStatus = 0;
        uint8_t ephemerisAvailable = 0;
        uint8_t almanacAvailable = 0;
    };
    uint32_t validMask = 0;
    uint8_t ionoValid = 0;
    uint8_t numSats = 0;
    // At least numSats entries; a shorter list counts only the entries it has.
    std::vector<Satellite> sats;
};

} // namespace QJQmiClientManager_Type
