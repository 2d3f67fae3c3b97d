#pragma once
// Builds signal-environment grid files for the tests and the fuzz seeds: the big-endian header after an
// optional prefix, and cells set one by one (the rest of the data stays zero).
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace qjsetest {

struct GridFile {
    std::string prefix;
    uint8_t version = 1;
    int8_t minLat = -60;
    int8_t maxLat = 60;
    float binsize = 0.05f;
    double timestamp = 0;
    uint32_t expirationAge = 0xFFFFFFFF;
    uint32_t dataSize = 0;            // 0: the whole band
    std::map<int64_t, uint8_t> cells; // cell number -> value

    uint32_t bandBytes() const { return static_cast<uint32_t>((maxLat - minLat) * 20 * 7200 / 2); }

    std::string bytes() const {
        std::string out = prefix + "QJSEF";
        out.append(99, ' ');
        auto be = [&](uint64_t v, int n) {
            for (int i = n - 1; i >= 0; --i)
                out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        be(version, 1);
        be(132, 1);
        be(static_cast<uint8_t>(minLat), 1);
        be(static_cast<uint8_t>(maxLat), 1);
        uint32_t f;
        std::memcpy(&f, &binsize, 4);
        be(f, 4);
        uint64_t d;
        std::memcpy(&d, &timestamp, 8);
        be(d, 8);
        be(expirationAge, 4);
        uint32_t size = dataSize ? dataSize : bandBytes();
        be(size, 4);
        be(0, 4);
        size_t base = out.size();
        int64_t last = cells.empty() ? 0 : cells.rbegin()->first / 2 + 1;
        out.append(static_cast<size_t>(last), '\0');
        for (auto [k, v] : cells) {
            char& b = out[base + static_cast<size_t>(k / 2)];
            b = static_cast<char>(k % 2 ? (static_cast<uint8_t>(b) & 0x0F) | (v << 4)
                                        : (static_cast<uint8_t>(b) & 0xF0) | (v & 0x0F));
        }
        return out;
    }
};

} // namespace qjsetest
