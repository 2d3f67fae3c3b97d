#pragma once
// The satellite reports of the baseband's position service: the satellite information (the count of the
// report and one entry a satellite) and the report of the satellites used in a fix.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace QJQmiClientManager_Type {

struct QJQmiSatInfo {
    // Validity flags of an entry.
    static constexpr uint32_t kValidSystem = 0x2, kValidCn0 = 0x8, kValidElevation = 0x40,
                              kValidAzimuth = 0x80, kValidStatus = 0x100;
    // Entries the record holds at most; a count above it reads only these.
    static constexpr size_t kCapacity = 80;
    struct Satellite {
        float cn0 = 0; // dB-Hz
        uint32_t validity = 0;
        float elevation = 0; // degrees
        float azimuth = 0;   // degrees
        uint16_t svNum = 0;  // the PRN the engine sends
        uint8_t status = 0;  // processing status
        uint8_t system = 0;
        uint8_t health = 0;
        uint8_t ephemerisAvailable = 0;
        uint8_t almanacAvailable = 0;
    };
    uint32_t validMask = 0;
    uint8_t ionoValid = 0;
    uint8_t numSats = 0;
    // At least numSats entries; a shorter list counts only the entries it has.
    std::vector<Satellite> sats;
};

struct QJQmiExtSvInFixReport_t {
    static constexpr size_t kCapacity = 80;
    struct Entry {
        uint16_t svNum = 0;
        uint8_t usedInFix = 0;
        uint8_t usable = 0;
        float psrResidual = 0;
        float psrUnc = 0;
        float dopplerResidual = 0;
        float dopplerUnc = 0;
        uint16_t parityErrCount = 0;
        bool isFineSpeed = false;
        bool isGoodParity = false;
    };
    uint64_t fixTime = 0;
    uint32_t count = 0;
    std::vector<Entry> entries;
};

} // namespace QJQmiClientManager_Type
