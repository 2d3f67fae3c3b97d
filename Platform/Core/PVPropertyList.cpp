/*
 * Sends a property list to the XML or the binary codec and holds the helpers both share. Writing
 * picks the codec from the format the caller names; reading picks it from the first bytes, after
 * the size limit has been checked. The data-object variants are thin layers over the byte-buffer
 * ones. The date helpers use integer arithmetic on day counts from 1970-01-01, so formatting needs
 * no time zone state.
 */
#include "Platform/Core/PVPropertyList.h"

#include "Platform/Core/PVBinaryPropertyListReader.h"
#include "Platform/Core/PVPropertyListCodecs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace pvcore {
// Returns false so that a bool function can record the error and leave in one statement; functions
// that return a handle call it and then return null.
bool fail(PVError* error, long code, std::string description) {
    PVErrorSet(error, code, kPVPropertyListErrorDomain, std::move(description));
    return false;
}

// Howard Hinnant's civil-date algorithms (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
    // + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// Inverse of daysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence
// 1970-01-01.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int64_t(yoe) + era * 400 + (m <= 2);
}
bool formatISO8601(double t, std::string& out) {
    // Checked before the cast to int64_t, which is undefined for NaN, infinities and huge values.
    // The exact year range is tested further down.
    if (!std::isfinite(t) || std::fabs(t) > 3e11)
        return false;
    int64_t unix = int64_t(std::floor(t)) + 978307200;
    // Rounds down for times before 1970 as well, so secs stays within 0 to 86399: unix -1 gives
    // day -1 and second 86399.
    int64_t days = unix >= 0 ? unix / 86400 : -((-unix + 86399) / 86400);
    int64_t secs = unix - days * 86400;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    if (y < 1 || y > 9999)
        return false;
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(y), m, d, int(secs / 3600),
             int(secs / 60 % 60), int(secs % 60));
    out = buf;
    return true;
}
} // namespace pvcore

bool PVPropertyListWrite(const PVTypeRef& value, PVPropertyListFormat format, std::vector<uint8_t>& out,
                         PVError* error) {
    out.clear();
    if (!value)
        return pvcore::fail(error, kPVPropertyListWriteInvalidError, "no value to write");
    if (format == kPVPropertyListBinaryFormat_v1_0)
        return pvcore::writeBinaryPropertyList(value, out, error);
    if (format == kPVPropertyListXMLFormat_v1_0)
        return pvcore::writeXMLPropertyList(value, out, error);
    return pvcore::fail(error, kPVPropertyListWriteInvalidError, "unknown property list format");
}

PVDataRef PVPropertyListCreateData(const PVTypeRef& value, PVPropertyListFormat format, PVError* error) {
    std::vector<uint8_t> out;
    return PVPropertyListWrite(value, format, out, error) ? PVData::create(std::move(out)) : nullptr;
}

PVTypeRef PVPropertyListCreateWithData(const void* bytes, size_t length, PVPropertyListFormat* format,
                                       PVError* error, const PVPropertyListLimits& limits) {
    // Comes first so that an oversized input is refused before its bytes are looked at.
    if (!pvcore::BinaryPropertyListReader::withinSize(length, limits, error))
        return nullptr;
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (!p || length == 0) {
        pvcore::fail(error, kPVPropertyListReadCorruptError, "empty property list");
        return nullptr;
    }
    if (length >= 8 && memcmp(p, "bplist0", 7) == 0) {
        // Set before parsing, so the caller learns the detected format even when the read then
        // fails.
        if (format)
            *format = kPVPropertyListBinaryFormat_v1_0;
        return pvcore::readBinaryPropertyList(p, length, limits, error);
    }
    if (format)
        *format = kPVPropertyListXMLFormat_v1_0;
    return pvcore::readXMLPropertyList(p, length, limits, error);
}

PVTypeRef PVPropertyListCreateWithData(const PVDataRef& data, PVPropertyListFormat* format, PVError* error,
                                       const PVPropertyListLimits& limits) {
    if (!data) {
        pvcore::fail(error, kPVPropertyListReadCorruptError, "no data");
        return nullptr;
    }
    return PVPropertyListCreateWithData(data->bytes(), data->length(), format, error, limits);
}
