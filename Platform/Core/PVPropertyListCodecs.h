#pragma once
// The two property-list codecs behind PVPropertyList.h (not for use outside Platform/Core).
#include "Platform/Core/PVPropertyList.h"

#include <cstdint>
#include <vector>

namespace pvcore {
constexpr unsigned kMaxWriteDepth = 512;
constexpr unsigned kMaxReadDepth = 512;

bool writeBinaryPropertyList(const PVTypeRef& value, std::vector<uint8_t>& out, PVError* error);
PVTypeRef readBinaryPropertyList(const uint8_t* bytes, size_t length, const PVPropertyListLimits& limits,
                                 PVError* error);

bool writeXMLPropertyList(const PVTypeRef& value, std::vector<uint8_t>& out, PVError* error);
PVTypeRef readXMLPropertyList(const uint8_t* bytes, size_t length, const PVPropertyListLimits& limits,
                              PVError* error);

// Shared by both codecs.
bool fail(PVError* error, long code, std::string description);
// Calendar conversion for XML dates, without the C library's time zone state.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);
// "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, years 1 to 9999); false outside that range.
bool formatISO8601(double absoluteTime, std::string& out);
} // namespace pvcore
