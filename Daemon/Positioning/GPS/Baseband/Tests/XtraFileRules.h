#pragma once
// Predicted-orbit (XTRA) files for the parser's tests and fuzz program, and for the line-of-sight
// matcher's tests and benchmark: a writer of headers, almanac entries, records and whole almanac files in
// either byte order, and the rules any parse of any bytes keeps.
#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"
#include "Platform/NavMath/YQOrbits.h"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace xtrarules {

struct Writer {
    bool big = false;
    std::string bytes;

    void put(uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (big ? size - 1 - i : i);
            bytes.push_back(char(uint8_t(value >> shift)));
        }
    }
    void u8(uint32_t v) { put(v, 1); }
    void u16(uint32_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
};

// A 54-byte header whose fields all differ; the endian byte comes first and decides the rest. The values
// hold the bytes 0x20, 0x0A and 0x09, which a text stream would skip.
inline std::string header(uint8_t endian) {
    Writer w{endian != 0, {}};
    w.u8(endian);
    w.u8(54);
    w.u32(0x200A0920);
    w.u8(2);
    w.u32(0x11223344);
    w.u32(0x00012345);
    w.u16(2295);
    w.u32(123456789);
    w.u16(2296);
    w.u32(0x0920200A);
    w.u8(6);
    w.u8(7);
    w.u8(0x0A);
    w.u16(0x2009);
    w.u32(604799999);
    w.u8(4);
    w.u8(5);
    for (int i = 0; i < 16; ++i)
        w.u8(uint32_t(0x20 + i));
    return w.bytes;
}

inline std::string gpsEntry(const QJParseXtra::GpsAlmanacInt& a, bool big) {
    Writer w{big, {}};
    w.u8(a.prn);
    w.u8(a.health);
    w.u16(a.eccentircity);
    w.u8(a.toa);
    w.u16(uint16_t(a.deltai));
    w.u16(uint16_t(a.omegadot));
    w.u32(a.sqrtA);
    w.u32(uint32_t(a.omega0));
    w.u32(uint32_t(a.omegaArgPer));
    w.u32(uint32_t(a.M0));
    w.u16(uint16_t(a.Af0));
    w.u16(uint16_t(a.Af1));
    w.u16(a.weekNumber);
    return w.bytes;
}

inline std::string glonassEntry(const QJParseXtra::GlonassAlmanacInt& a, bool big) {
    Writer w{big, {}};
    w.u8(a.health);
    w.u8(a.svType);
    w.u8(a.svSlotNumber);
    w.u16(a.tau_na);
    w.u32(a.longAsending);
    w.u32(a.inclCorrect);
    w.u16(a.orbitEcc);
    w.u16(a.perigee);
    w.u32(a.firstAscend);
    w.u32(a.dracCorrect);
    w.u8(a.dracRate);
    w.u8(a.freqNum);
    w.u16(a.nan4);
    return w.bytes;
}

inline std::string record(uint8_t id, uint16_t dataSize, const std::string& body, bool big) {
    Writer w{big, {}};
    w.u8(id);
    w.u16(dataSize);
    return w.bytes + body;
}

// Almanac entries whose orbits differ with the satellite's number (GPS week 2295, GLONASS day 10228).
inline QJParseXtra::GpsAlmanacInt gpsRaw(uint8_t prn) {
    QJParseXtra::GpsAlmanacInt a;
    a.prn = prn;
    a.health = 0x09;
    a.eccentircity = 0x200A; // ~0.0039
    a.toa = 78;              // 319488 s
    a.deltai = int16_t(0x0920);
    a.omegadot = int16_t(-2600);
    a.sqrtA = 10554432; // 5153.53 m^1/2
    a.omega0 = int32_t(-5100000 + prn * 700000);
    a.omegaArgPer = int32_t(2264000 - prn * 310000);
    a.M0 = int32_t(prn * 1100000 - 4000000);
    a.Af0 = int16_t(-0x200);
    a.Af1 = 0x20;
    a.weekNumber = 2295;
    return a;
}

inline QJParseXtra::GlonassAlmanacInt glonassRaw(uint8_t slot) {
    QJParseXtra::GlonassAlmanacInt a;
    a.health = 1;
    a.svType = 2;
    a.svSlotNumber = slot;
    a.tau_na = 0x201;
    a.longAsending =
        slot % 2 ? (0x100000u | uint32_t(199216 + slot * 40000)) : uint32_t(300000 + slot * 50000);
    a.inclCorrect = 12509; // 0.0119 semicircles
    a.orbitEcc = 1554;     // 0.00148
    a.perigee = uint16_t(14427 + slot * 900);
    a.firstAscend = uint32_t((27122.09375 + slot * 1000.0) * 32.0);
    a.dracCorrect = 0x200000u | uint32_t(2655.76171875 * 512.0); // -2655.76 s
    a.dracRate = 9;
    a.freqNum = uint8_t(int8_t(-3));
    a.nan4 = uint16_t((1u << 5) | 8u); // day 1 of interval 8: day 10228
    return a;
}

// A whole file in the given byte order: the header, one GPS almanac block (these prns, in this order,
// repeats kept) and one GLONASS block (these slots).
inline std::string almanacFile(const std::vector<uint8_t>& prns, const std::vector<uint8_t>& slots,
                               bool big = false) {
    std::string gps(1, char(prns.size())), glonass(1, char(slots.size()));
    for (uint8_t prn : prns)
        gps += gpsEntry(gpsRaw(prn), big);
    for (uint8_t slot : slots)
        glonass += glonassEntry(glonassRaw(slot), big);
    return header(big ? 1 : 0) + record(3, 0, gps, big) + record(12, 0, glonass, big);
}

// 2024-01-02 12:00:00 UTC in seconds since 2001-01-01: the almanacs above are a day old then.
constexpr double kAlmanacFileTime = 725889600.0;

// Any bytes: the parse ends (true or false) without a crash; it keeps no more almanacs than the cap; a
// success decodes whole records; every decoded almanac gives a finite position or a refusal.
inline const char* check(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    in >> std::noskipws;
    QJParseXtra::GpsAlmanacXtraVector gps;
    QJParseXtra::GlonassAlmanacXtraVector glonass;
    QJParseXtra::XtraHeader header;
    const bool ok = QJParseXtra::readXtraData(in, gps, glonass, header);
    if (gps.size() > QJParseXtra::kMaxAlmanacs || glonass.size() > QJParseXtra::kMaxAlmanacs)
        return "more almanacs than the cap";
    if (!ok)
        return nullptr;
    if (size < QJParseXtra::kFullHeaderBytes)
        return "a parse without a whole header succeeded";
    if (size < QJParseXtra::kFullHeaderBytes + gps.size() * 31 + glonass.size() * 29)
        return "more almanacs decoded than the bytes hold";
    for (const auto& g : glonass)
        if (g.na > 2047 || g.n4 > 31)
            return "a GLONASS day outside its bits";
    for (const auto& g : gps) {
        double p[3];
        if (yqnavigation::GPSFindSat(2300, 1000.0, QJParseXtra::toAlmanac(g), p, nullptr, nullptr) == 0 &&
            !(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
            return "a GPS position that is not finite";
    }
    for (const auto& g : glonass) {
        double p[3];
        if (yqnavigation::GLONASSFindSat(10300, 1000.0, 6.0, QJParseXtra::toAlmanac(g), p, nullptr,
                                         nullptr) == 0 &&
            !(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
            return "a GLONASS position that is not finite";
    }
    return nullptr;
}

} // namespace xtrarules
