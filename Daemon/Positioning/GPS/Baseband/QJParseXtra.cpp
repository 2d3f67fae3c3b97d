#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"

#include <cstdint>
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
