/*
 * Turns a byte string into one region and up to 500 records, runs two computations over them and
 * checks rules that must hold for whatever input. The first bytes settle the centre, radius and
 * direction; the rest become records, which go to the store or to a direct candidate list and may
 * also be marked visible. The calculator runs first on its own, then the group selection works on
 * the same store and region with a budget taken from the input's length. The answer is a string
 * literal, so the caller has nothing to free.
 */
#pragma once
// Shared by the calculator's fuzz program and its bounded random-input test: bytes become a region and
// access-point records as a server could answer them (coordinates on and beyond the box's edges, across
// the meridians and poles, NaN and infinities, any accuracy, score, channel, reach and info word), which
// go through one region's calculation and the group selection. Returns the first broken rule, or null.
#include "Daemon/Core/Fence/QJFenceMonitorWifiLogic.h"
#include "Daemon/Core/Fence/Tests/QJFenceTestAccessPoints.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

namespace qjfencefuzz {

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    // Past the end this yields 0, so a record cut short is completed with zeros and decoding needs
    // no length checks.
    uint8_t u8() { return fPos < fSize ? fData[fPos++] : 0; }
    int16_t i16() { return int16_t(uint16_t(u8()) | uint16_t(u8()) << 8); }
    bool more() const { return fPos < fSize; }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
};

// Four of the sixteen values of the low half byte replace the normal number by NaN, an infinity or
// 1e300; the other twelve keep it.
inline double special(uint8_t selector, double normal) {
    switch (selector % 16) {
    case 0:
        return std::numeric_limits<double>::quiet_NaN();
    case 1:
        return std::numeric_limits<double>::infinity();
    case 2:
        return -std::numeric_limits<double>::infinity();
    case 3:
        return 1e300;
    default:
        return normal;
    }
}

inline const char* runOnBytes(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    // Offsets reach about 0.0655 degrees either way, so records around the third centre cross the
    // 180 degree meridian and those around the fourth pass latitude 90.
    static const double kCentres[][2] = {{46.5, 6.6}, {0, 0}, {0, 179.9995}, {89.9999, 10}, {-33.9, -180}};
    const auto& centre = kCentres[in.u8() % 5];
    const double radius = double(in.u8()) * 4;
    const bool exit = in.u8() & 1;
    QJFenceManager_Type::Fence fence("com.example.fuzz", "f", "", centre[0], centre[1], radius, 10, 1);

    QJFenceTestAccessPoints store;
    std::vector<QJWifiAPLocation> direct;
    std::vector<QJWifiService_Type::AccessPoint> visible;
    // A record takes 13 bytes, so 3999 bytes give 308 records; the limit bounds the work on longer
    // input.
    for (int n = 0; in.more() && n < 500; ++n) {
        const uint8_t selector = in.u8();
        const double lat = special(selector, centre[0] + in.i16() * 2e-6);
        const double lon = special(selector >> 4, centre[1] + in.i16() * 2e-6);
        const double accuracy = special(in.u8(), double(int8_t(in.u8())) * 8);
        const int32_t score = int8_t(in.u8());
        const int32_t channel = int16_t(in.u8()) - 20;
        const int32_t reach = int16_t(in.i16());
        const int32_t info = in.u8() % 3;
        // Addresses can repeat on purpose of the rules below: byte 1 with n = 0 and byte 0 with n
        // = 256 both add 256.
        const QJMacAddress mac(0x0C0000000000ull + uint64_t(in.u8()) * 256 + uint64_t(n));
        QJWifiAPLocation ap(mac, lat, lon, 0, accuracy, -1, 0, reach, channel, info, score);
        if (selector & 0x40)
            direct.push_back(ap);
        else
            store.put(1, ap);
        if (selector & 0x80) {
            QJWifiService_Type::AccessPoint seen;
            seen.fMac = mac;
            seen.fChannel = channel;
            visible.push_back(seen);
        }
    }

    QJWifiFenceCalculator calculator(0, -1);
    // The candidates have to be in place before calculate(). With an empty list they come from the
    // store, under key 1, which is also the region's key.
    calculator.fExpectedVUv = direct;
    const bool calculated = calculator.calculate(store, fence, exit, direct.empty());
    if (calculated) {
        if (calculator.fChosenVUv.size() > 180)
            return "more than the cap chosen";
        std::set<QJMacAddress> chosen;
        for (const QJWifiAPLocation& ap : calculator.fChosenVUv)
            if (!chosen.insert(ap.macAddress()).second)
                return "an access point chosen twice";
        for (const auto& score : calculator.fChosenVUvScores)
            if (!(score.score >= 0 && score.score <= 1) || score.numOfVuv > calculator.fChosenVUv.size())
                return "a score outside [0, 1] or beyond the choice";
    }

    QJDaemonLocation location;
    location.coordinate = {centre[0], centre[1]};
    location.horizontalAccuracy = 20;
    // An odd length gives the full 180. An even one gives 0 to 6, for example 6 for 1000 bytes, so
    // entry and exit points must share very few places.
    const uint32_t budget = size % 2 ? 180 : uint32_t(size % 7);
    std::map<QJFenceManager_Type::Fence, bool> fences{{fence, !exit}};
    std::vector<QJWifiService_Type::AccessPoint> entry, exitList;
    bool continuous = false;
    QJFenceMonitorWifiLogic::calculateVUvForFences(store, fences, std::nullopt, location, entry, exitList,
                                                   visible, int(budget), continuous, {});
    if (entry.size() + exitList.size() > budget)
        return "more access points than the budget";
    // The exit addresses are gathered first because the entry loop below tests that the two lists
    // have none in common.
    std::set<QJMacAddress> exits;
    for (const auto& ap : exitList) {
        if (ap.channel() < 1 || ap.channel() > 31)
            return "an exit access point on a channel without a bit";
        exits.insert(ap.mac());
    }
    for (const auto& ap : entry)
        if (exits.count(ap.mac()) || !QJWifiService_Type::is2GhzChannel(ap.channel()))
            return "an entry access point that is an exit one or not 2.4 GHz";
    return nullptr;
}

} // namespace qjfencefuzz
