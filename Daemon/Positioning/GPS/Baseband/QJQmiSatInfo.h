#pragma once
// The satellite report of the baseband's position service, as the signal-quality classifier reads it:
// the satellite count of the report and each satellite's carrier-to-noise density.
#include <cstdint>
#include <vector>

namespace QJQmiClientManager_Type {

struct QJQmiSatInfo {
    struct Satellite {
        float cn0 = 0; // dB-Hz
    };
    uint8_t numSats = 0;
    // At least numSats entries; a shorter list counts only the entries it has.
    std::vector<Satellite> sats;
};

} // namespace QJQmiClientManager_Type
