#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <istream>

namespace {
constexpr size_t kVersionOffset = 6;
constexpr size_t kWeekOffset = 15;
constexpr size_t kMsOffset = 17;
constexpr uint32_t kMsPerWeek = 604800000u;

uint32_t readUnsigned(const uint8_t* p, size_t bytes, bool bigEndian) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value |= uint32_t(p[bigEndian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return value;
}
} // namespace

uint64_t QJParseXtra::getXtraHeaderGpsNs(const uint8_t* data, size_t size) {
    if (!data || size < kHeaderBytes || data[0] > 1 || data[kVersionOffset] > 2)
        return 0;
    const bool big = data[0] == 1;
    const uint32_t week = readUnsigned(data + kWeekOffset, 2, big);
    const uint32_t ms = readUnsigned(data + kMsOffset, 4, big);
    // A week whose time in ns does not fit in 64 bits is no header time either.
    if (ms >= kMsPerWeek || week >= UINT64_MAX / kNsPerWeek)
        return 0;
    return uint64_t(week) * kNsPerWeek + uint64_t(ms) * 1000000ULL;
}

uint64_t QJParseXtra::getXtraHeaderGpsNs(std::istream& in) {
    uint8_t header[kHeaderBytes] = {};
    in.read(reinterpret_cast<char*>(header), std::streamsize(kHeaderBytes));
    return getXtraHeaderGpsNs(header, size_t(in.gcount()));
}

// ---- the sky-view fixture ----

namespace {

bool parseNumber(const std::string& word, double& value) {
    if (word.empty() || word.size() > 32)
        return false;
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    return end == word.c_str() + word.size() && std::isfinite(value);
}

} // namespace

bool QJParseXtra::parseSkyView(const uint8_t* data, size_t size, std::vector<SkyViewRecord>& records,
                               std::string& error) {
    records.clear();
    auto refuse = [&](const std::string& why, size_t line) {
        records.clear();
        error = line ? "line " + std::to_string(line) + ": " + why : why;
        return false;
    };
    if (size > kMaximumSkyViewBytes)
        return refuse("sky view too large", 0);
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0, lineNumber = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
                ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
                ++j;
            if (j > i)
                words.push_back(line.substr(i, j - i));
            i = j;
        }
        if (words.empty() || words[0][0] == '#')
            continue;
        if (words.size() != 3 && words.size() != 5)
            return refuse("expected satellite, azimuth, elevation and an optional span", lineNumber);
        double v[5] = {0, 0, 0, 0, 0};
        for (size_t k = 0; k < words.size(); ++k)
            if (!parseNumber(words[k], v[k]))
                return refuse("not a number", lineNumber);
        if (v[0] < 1 || v[0] > 255 || v[0] != std::floor(v[0]))
            return refuse("satellite out of range", lineNumber);
        if (v[1] < 0 || v[1] >= 360 || v[2] < -90 || v[2] > 90)
            return refuse("azimuth or elevation out of range", lineNumber);
        if (words.size() == 5 && !(v[3] <= v[4]))
            return refuse("span ends before it starts", lineNumber);
        if (records.size() >= kMaximumSkyViewRecords)
            return refuse("too many satellites", lineNumber);
        SkyViewRecord r;
        r.sv = uint8_t(v[0]);
        r.azimuth = float(v[1]);
        r.elevation = float(v[2]);
        r.timed = words.size() == 5;
        r.from = v[3];
        r.to = v[4];
        records.push_back(r);
    }
    error.clear();
    return true;
}

std::vector<QJParseXtra::VisibleSv> QJParseXtra::getVisibleSvs(double, double, double, double time,
                                                               double minElevation) const {
    std::vector<VisibleSv> out;
    for (const SkyViewRecord& r : fSkyView) {
        if (r.timed && !(time >= r.from && time <= r.to))
            continue;
        if (double(r.elevation) < minElevation)
            continue;
        out.push_back({r.sv, r.azimuth, r.elevation});
    }
    return out;
}
