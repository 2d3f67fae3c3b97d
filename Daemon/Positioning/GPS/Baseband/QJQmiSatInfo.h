#pragma once
// The satellite reports of the baseband's position service: the satellite information (the count of the
// report and one entry a satellite) and the report of the satellites used in a fix. Both hold the 32
// entries the engine sends at most; a count never exceeds them.
#include <array>
#include <cstddef>
#include <cstdint>

namespace QJQmiClientManager_Type {

struct QJQmiSatInfo {
    // Validity flags of an entry.
    static constexpr uint32_t kValidSystem = 0x2, kValidCn0 = 0x8, kValidElevation = 0x40,
                              kValidAzimuth = 0x80, kValidStatus = 0x100;
    static constexpr size_t kCapacity = 32;
    struct Satellite {
        uint32_t valid = 0;
        float elevation = 0; // degrees, as sent
        float azimuth = 0;   // degrees
        float cno = 0;       // dB-Hz
        uint8_t prn = 0;
        uint8_t system = 0;
        uint8_t health = 0;
        uint8_t processingStatus = 0;
        uint8_t ephemerisAvailable = 0;
        uint8_t almanacAvailable = 0;
    };
    uint32_t validMask = 0;
    uint8_t ionoValid = 0;
    uint8_t numSv = 0; // the entries in use, at most kCapacity
    std::array<Satellite, kCapacity> sv{};
};

struct QJQmiExtSvInFixReport_t {
    static constexpr size_t kCapacity = 32;
    struct Entry {
        uint8_t svid = 0;
        float psrResidual = 0;
        float psrUnc = 0;
        float dopperResidual = 0;
        float dopplerUnc = 0;
        uint16_t parityErrCount = 0;
        bool svUsed = false;
        bool svUsable = false;
        bool isFineSpeed = false;
        bool isGoodParity = false;
    };
    uint64_t fixTime = 0;
    uint8_t svCount = 0; // the entries in use, at most kCapacity
    std::array<Entry, kCapacity> sv{};
};

} // namespace QJQmiClientManager_Type
