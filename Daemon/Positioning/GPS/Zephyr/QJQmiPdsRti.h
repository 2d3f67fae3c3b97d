#pragma once
// The RTI (real-time integrity) side of the PDS requests: RtiContents holds, per constellation, which
// satellites an RTI file marks unusable; BlackListSv is the blacklist request's ten lists made from it
// (every satellite in exactly one of its constellation's two lists, ids ascending). Plain values, any
// thread.
//
// fillUnusableForConstellation reads the mask as a big-endian number: the last byte holds satellites 0
// to 7, the byte before it 8 to 15, bit 0 the least significant. A mask shorter than the constellation
// needs, a null mask, a zero length or an index of 5 or more is refused (logged, false, nothing changed).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmi::pds {

enum GnssConstellation : int { kGps = 0, kGlonass = 1, kQzss = 2, kBeidou = 3, kGalileo = 4 };
constexpr int kConstellationCount = 5;
constexpr int kSatelliteCount[kConstellationCount] = {32, 24, 5, 37, 36};
constexpr uint16_t kFirstSatelliteId[kConstellationCount] = {1, 65, 193, 201, 301};

bool extractUnusableForSvIndex(const uint8_t* mask, size_t length, size_t svIndex);

class RtiContents {
public:
    RtiContents();
    bool fillUnusableForConstellation(int constellation, const uint8_t* mask, size_t length);
    void log() const;
    static const char* constellationName(int index);
    const std::vector<bool>& unusable(int constellation) const { return fUnusable[constellation]; }

private:
    std::vector<bool> fUnusable[kConstellationCount];
};

struct BlackListSv {
    BlackListSv();
    explicit BlackListSv(const RtiContents& contents);
    void assign(const RtiContents& contents);
    // Indexed by GnssConstellation.
    std::vector<uint16_t> blacklist[kConstellationCount];
    std::vector<uint16_t> clear[kConstellationCount];
};

} // namespace qmi::pds
