#pragma once
// The engine's indication TLVs as the tests write them, byte for byte from the wire layouts (never from
// the controller's own records): the 105-byte position, the time source, the time-transfer GPS time and
// clock, the SUPL INIT.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zephyrtest {

// The event report's position TLV (0x13). By default a valid position with a 10 m circular uncertainty.
struct Position {
    uint32_t mask = 1u << 4 | 1u << 5 | 1u << 11;
    uint8_t leapSeconds = 18;
    uint64_t utcMs = 1700000000000ull;
    double lat = 37.5, lon = -122.25;
    float altitudeEllipsoid = 30, altitudeSeaLevel = 0;
    float speed = 0, heading = 0;
    float hunc = 10, semiMajor = 0, semiMinor = 0, orientation = 0, vunc = 5, speedUnc = 0;
    uint8_t confidence = 0, mode = 0;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b;
        put(b, mask);
        b.resize(b.size() + 10);
        put(b, leapSeconds);
        put(b, utcMs);
        b.resize(b.size() + 4);
        put(b, lat);
        put(b, lon);
        put(b, altitudeEllipsoid);
        put(b, altitudeSeaLevel);
        put(b, speed);
        b.resize(b.size() + 4);
        for (float v : {heading, hunc, semiMajor, semiMinor, orientation, vunc, speedUnc})
            put(b, v);
        b.resize(b.size() + 4);
        put(b, confidence);
        b.resize(b.size() + 12);
        put(b, mode);
        return b;
    }
    TlvRef tlv() const { return zephyrtest::tlv(0x13, bytes()); }
};

// The time-source TLV (0x22): a byte, the source, the uncertainty, the week and the millisecond of week.
inline std::vector<uint8_t> timeSourceBytes(uint8_t source, uint16_t week, uint32_t towMs, float unc = 0.5f) {
    std::vector<uint8_t> b;
    put(b, uint8_t(1));
    put(b, source);
    put(b, unc);
    put(b, week);
    put(b, towMs);
    return b;
}

// The time transfer's GPS time information (17 bytes).
struct PulseTime {
    uint16_t week = 0;
    uint32_t ms = 0;
    float biasMs = 0;
    float uncertaintyMs = 0;
    uint8_t source = 0, leap = 0, leapUncertainty = 0;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b;
        put(b, week);
        put(b, ms);
        put(b, biasMs);
        put(b, uncertaintyMs);
        put(b, source);
        put(b, leap);
        put(b, leapUncertainty);
        return b;
    }
};

// A receiver clock: the tick and its uncertainty.
inline std::vector<uint8_t> clockBytes(uint64_t tick, uint32_t uncertainty) {
    std::vector<uint8_t> b;
    put(b, tick);
    put(b, uncertainty);
    return b;
}

// A string field: its length byte and its bytes.
inline void putText(std::vector<uint8_t>& b, const std::string& text) {
    b.push_back(uint8_t(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}

// The SUPL INIT TLV (0x19) with a few recognisable fields.
inline std::vector<uint8_t> suplInitBytes() {
    std::vector<uint8_t> b;
    put(b, uint32_t(0x7)); // valid mask
    put(b, uint8_t(1));    // privacy
    for (uint8_t i = 1; i <= 8; ++i)
        b.push_back(i);     // hash, least significant first
    put(b, uint8_t(2));     // mode
    put(b, uint32_t(4242)); // session id
    put(b, uint32_t(7275)); // IPv4 port
    put(b, uint32_t(0x0A000001));
    put(b, uint32_t(7276)); // IPv6 port
    for (uint16_t i = 0; i < 8; ++i)
        put(b, uint16_t(0x2001 + i));
    putText(b, "slp.example.net");
    put(b, uint8_t(3)); // dcs
    put(b, uint8_t(4)); // requestor-id dcs
    putText(b, "requestor");
    put(b, uint8_t(5)); // client-name dcs
    putText(b, "client");
    for (uint8_t q : {10, 20, 30, 40})
        b.push_back(q);
    return b;
}

} // namespace zephyrtest
