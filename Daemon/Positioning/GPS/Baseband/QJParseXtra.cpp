/*
 * Reads satellite assistance (XTRA) files in two separate ways. getXtraHeaderGpsNs reads just the
 * header and returns the data's GPS time in nanoseconds, with 0 for every failure. getVisibleSvs
 * needs the almanacs: it has parse load the file once, where readXtraData walks the blocks, decode
 * scales the raw integers to physical units and toAlmanac fills the navigation library's
 * structures, from which elevation and azimuth are computed. In both ways the first byte sets the
 * byte order of everything after it. The flags fPopulated and fParseError record the outcome of
 * the parse and stop a second attempt after success or failure alike.
 */
#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>
#include <type_traits>

namespace {
constexpr uint32_t kMsPerWeek = 604800000u;

// The handle is created on first use; initialization of a function's static is thread-safe in C++.
PVLogRef headerLog() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return handle;
}
PVLogRef fieldLog() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "MapMatcher");
    return handle;
}
} // namespace

// A buffer shorter than the header needs no check of its own: the stream ends early, a field read
// fails and the result is 0.
uint64_t QJParseXtra::getXtraHeaderGpsNs(const uint8_t* data, size_t size) {
    if (!data)
        return 0;
    // Only the header is ever read: a whole file is not copied for it.
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), std::min(size, kHeaderBytes)));
    return getXtraHeaderGpsNs(in);
}

uint64_t QJParseXtra::getXtraHeaderGpsNs(std::istream& in) {
    if (in.fail()) {
        QJ_COMMON_LOG(headerLog(), kPVLogTypeInfo, 2, "#ee,#Warning,can't open file");
        return 0;
    }
    // get returns an int, so a first byte of 0xFF arrives as 255 and is not mistaken for the end
    // of the file.
    const int order = in.get();
    if (in.fail() || order == std::char_traits<char>::eof()) {
        QJ_COMMON_LOG(headerLog(), kPVLogTypeInfo, 2, "#ee,#Warning,endian");
        return 0;
    }
    const Endian endian = order != 0 ? Endian::Big : Endian::Little;
    // Reads one field in the file's byte order and logs its name on failure. Callers chain the
    // calls with ||, so reading stops at the first field that is cut off.
    auto read = [&in, endian](auto& field, const char* name) {
        if (read_from_file(in, field, endian))
            return true;
        QJ_COMMON_LOG(fieldLog(), kPVLogTypeInfo, 2, "#Warning failed to read [%{public}s]", name);
        return false;
    };
    // The order of the reads is the layout of the file. Most values are not used, but each must be
    // read with its exact width to bring the stream to the next field.
    uint8_t headerLen = 0, xtraVersion = 0;
    uint32_t warnVersion = 0, cksum = 0;
    if (!read(headerLen, "headerLen") || !read(warnVersion, "warnVersion") || !read(xtraVersion, "xtraVersion") ||
        !read(cksum, "cksum"))
        return 0;
    uint32_t fileSize = 0, fileMsec = 0, dataGpsMsec = 0;
    uint16_t fileGpsWeek = 0, dataGpsWeek = 0;
    // The versions differ in what lies between the checksum and the times. The common part takes
    // 11 bytes; version 2 adds 4, so the times start at offset 15, while version 3 adds 18, so
    // they start at offset 29.
    if (xtraVersion == 3) {
        static const char* const kManagerIds[6] = {"x3_warnManagerID[0]", "x3_warnManagerID[1]",
                                                   "x3_warnManagerID[2]", "x3_warnManagerID[3]",
                                                   "x3_warnManagerID[4]", "x3_warnManagerID[5]"};
        for (const char* name : kManagerIds) {
            uint8_t id = 0;
            if (!read(id, name))
                return 0;
        }
        uint32_t sequence = 0, signatureOffset = 0;
        if (!read(sequence, "x3_fileSequencyNr") || !read(fileSize, "fileSize") ||
            !read(signatureOffset, "x3_signatureRecordOffset"))
            return 0;
    } else if (xtraVersion == 2) {
        if (!read(fileSize, "fileSize"))
            return 0;
    } else {
        // The position of the times is known for versions 2 and 3 only, so any other version gives
        // no time.
        return 0;
    }
    if (!read(fileGpsWeek, "fileGpsWeek") || !read(fileMsec, "fileMsec") || !read(dataGpsWeek, "dataGpsWeek") ||
        !read(dataGpsMsec, "dataGpsMsec"))
        return 0;
    // The time of week runs from 0 to 604799999 ms; 604800000 would already be the start of the
    // next week.
    if (dataGpsMsec >= kMsPerWeek) {
        QJ_COMMON_LOG(headerLog(), kPVLogTypeInfo, 2, "#ee,#Warning,xtra,invalid,dataGpsMsec,%u", dataGpsMsec);
        return 0;
    }
    // A week whose time in ns does not fit in 64 bits is no header time either.
    if (dataGpsWeek >= UINT64_MAX / kNsPerWeek)
        return 0;
    // The casts make the product 64 bits wide; in 32 bits it would wrap from week 8 on. Week 2300
    // with 1000 ms gives 1391040001000 ms, or 1391040001000000000 ns. The check above is needed
    // because a 16-bit week reaches 65535, which would be about 3.96e19 ns, over the 64-bit limit
    // of about 1.84e19.
    return (uint64_t(dataGpsWeek) * uint64_t(kMsPerWeek) + uint64_t(dataGpsMsec)) * 1000000ULL;
}

// ---- The almanac path ----

namespace {

PVLogRef matcherLog() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "MapMatcher");
    return handle;
}

// __VA_OPT__ drops the comma when a message has no arguments.
#define PLOS_INFO(format, ...) QJ_COMMON_LOG(matcherLog(), kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define PLOS_DEBUG(format, ...) QJ_COMMON_LOG(matcherLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

// The rounded pi that the GPS interface specification prescribes for orbit data; decode uses it to
// turn semicircles into radians, so replacing it with a more exact pi would shift the angles
// slightly.
constexpr double kXtraPi = 3.1415926535898;
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kGpsEpochFrom2001 = 662342400.0; // 1980-01-06 to 2001-01-01, seconds

// Decodes a number whose top bit is a sign and whose lower bits are the magnitude, unlike two's
// complement. With signBit 9, raw 0x203 has the sign set and magnitude 3, so the result is -3, and
// 0x003 gives 3. A set sign with magnitude 0 gives -0.0, which compares equal to 0.
double signMagnitude(uint32_t raw, unsigned signBit) {
    const uint32_t sign = uint32_t(1) << signBit;
    if (raw & sign)
        return -double(raw & (sign - 1));
    return double(raw);
}

// Lets signed fields use read_from_file, which accepts unsigned types only: the bytes go into the
// unsigned type of equal width and are then converted. The bytes of 0xFFFE become -2 in a signed
// 16-bit field. On failure the field keeps its old value.
template <typename T>
bool readField(std::istream& in, T& field, QJParseXtra::Endian endian, const char* name) {
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned raw = 0;
    if (!QJParseXtra::read_from_file(in, raw, endian)) {
        PLOS_INFO("#Warning failed to read [%{public}s]", name);
        return false;
    }
    field = T(raw);
    return true;
}

// Formats the raw integers, before any scaling, for the debug log. The int casts make 8-bit fields
// print as numbers instead of characters.
std::string gpsText(const QJParseXtra::GpsAlmanacInt& e) {
    std::ostringstream out;
    out << "prn," << int(e.prn) << ",health," << int(e.health) << ",eccentircity," << e.eccentircity << ",toa,"
        << int(e.toa) << ",deltai," << e.deltai << ",omegadot," << e.omegadot << ",sqrtA," << e.sqrtA
        << ",omega0," << e.omega0 << ",omegaArgPer," << e.omegaArgPer << ",M0," << e.M0 << ",Af0," << e.Af0
        << ",Af1," << e.Af1 << ",weekNumber," << e.weekNumber;
    return out.str();
}

std::string glonassText(const QJParseXtra::GlonassAlmanacInt& e) {
    std::ostringstream out;
    out << "health," << int(e.health) << ",svType," << int(e.svType) << ",svSlotNumber," << int(e.svSlotNumber)
        << ",tau_na," << e.tau_na << ",longAsending," << e.longAsending << ",inclCorrect," << e.inclCorrect
        << ",orbitEcc," << e.orbitEcc << ",perigee," << e.perigee << ",firstAscend," << e.firstAscend
        << ",dracCorrect," << e.dracCorrect << ",dracRate," << int(e.dracRate) << ",freqNum," << int(e.freqNum)
        << ",nan4," << e.nan4;
    return out.str();
}

} // namespace

// Assembles an unsigned number byte by byte, whatever the byte order of the host. The bytes 01 02
// give 258 as big-endian and 513 as little-endian. After a failure value holds only the bytes read
// so far, so callers must check the result.
template <typename DataType>
bool QJParseXtra::read_from_file(std::istream& in, DataType& value, Endian endian) {
    // Four bytes is the limit because the bytes are combined in a uint32_t; a wider type would
    // lose its upper part.
    static_assert(std::is_unsigned_v<DataType> && sizeof(DataType) <= 4);
    value = 0;
    for (size_t i = 0; i < sizeof(DataType); ++i) {
        // Each byte is checked as it is taken: a field cut by the end of the file fails here, not at
        // whatever is read next.
        const int c = in.fail() ? std::char_traits<char>::eof() : in.get();
        if (c == std::char_traits<char>::eof()) {
            PLOS_INFO("#Warning eof,n,%{public}ld,requested,%{public}ld", long(i), long(sizeof(DataType)));
            return false;
        }
        const auto byte = DataType(uint8_t(c));
        if (endian == Endian::Big)
            value = DataType((uint32_t(value) << 8) | byte);
        else
            value = DataType(value | DataType(uint32_t(byte) << (8 * i)));
    }
    return true;
}

// The template's body is in this source file, so other sources can link only against the widths
// instantiated here.
template bool QJParseXtra::read_from_file<uint8_t>(std::istream&, uint8_t&, Endian);
template bool QJParseXtra::read_from_file<uint16_t>(std::istream&, uint16_t&, Endian);
template bool QJParseXtra::read_from_file<uint32_t>(std::istream&, uint32_t&, Endian);

// Reads the full header that precedes the data blocks, in the layout where fileSize directly
// follows cksum, as for version 2 in getXtraHeaderGpsNs. On failure h is left partly filled.
bool QJParseXtra::readXtraHeader(std::istream& in, XtraHeader& h) {
    if (in.fail()) {
        PLOS_INFO("#Warning, PLOS: can't open file ");
        return false;
    }
    uint8_t endian = 0;
    // A single byte reads the same in either order, so Little is good enough before the real order
    // is known.
    if (!read_from_file(in, endian, Endian::Little)) {
        PLOS_INFO("#Warning PLOS: endian");
        return false;
    }
    h.endian = endian;
    const Endian e = endian == 0 ? Endian::Little : Endian::Big;
    if (!readField(in, h.headerLen, e, "header.headerLen") || !readField(in, h.warnVersion, e, "header.warnVersion") ||
        !readField(in, h.xtraVersion, e, "header.xtraVersion") || !readField(in, h.cksum, e, "header.cksum") ||
        !readField(in, h.fileSize, e, "header.fileSize") || !readField(in, h.fileGpsWeek, e, "header.fileGpsWeek") ||
        !readField(in, h.fileMsec, e, "header.fileMsec") || !readField(in, h.dataGpsWeek, e, "header.dataGpsWeek") ||
        !readField(in, h.dataGpsMsec, e, "header.dataGpsMsec") ||
        !readField(in, h.lengthOfFitIntervalsInHours, e, "header.lengthOfFitIntervalsInHours") ||
        !readField(in, h.numFitGps, e, "header.numFitGps") || !readField(in, h.contentMask, e, "header.contentMask") ||
        !readField(in, h.glonassGpsWeek, e, "header.glonassGpsWeek") ||
        !readField(in, h.glonassGpsMsec, e, "header.glonassGpsMsec") ||
        !readField(in, h.numHoursInGloFitInterval, e, "header.numHoursInGloFitInterval") ||
        !readField(in, h.numGloFits, e, "header.numGloFits"))
        return false;
    // Two blocks of eight bytes each close the header. They are read one byte at a time, so the
    // file's byte order does not rearrange them.
    const struct {
        uint8_t* bytes;
        const char* warning;
    } blocks[] = {{h.sp3file, "#Warning PLOS: sp3file"}, {h.sp3fileglonass, "#Warning PLOS: sp3fileglonass"}};
    for (const auto& block : blocks)
        for (size_t i = 0; i < 8; ++i)
            if (!read_from_file(in, block.bytes[i], e)) {
                PLOS_INFO("%{public}s", block.warning);
                return false;
            }
    return true;
}

// The order of the && operands is the order of the fields in the record. Moving one would misread
// it and all that follow, with no error as long as the total length stays the same.
bool QJParseXtra::readGpsAlmanac(std::istream& in, GpsAlmanacInt& a, Endian e) {
    return readField(in, a.prn, e, "gpsalm.prn") && readField(in, a.health, e, "gpsalm.health") &&
           readField(in, a.eccentircity, e, "gpsalm.eccentircity") && readField(in, a.toa, e, "gpsalm.toa") &&
           readField(in, a.deltai, e, "gpsalm.deltai") && readField(in, a.omegadot, e, "gpsalm.omegadot") &&
           readField(in, a.sqrtA, e, "gpsalm.sqrtA") && readField(in, a.omega0, e, "gpsalm.omega0") &&
           readField(in, a.omegaArgPer, e, "gpsalm.omegaArgPer") && readField(in, a.M0, e, "gpsalm.M0") &&
           readField(in, a.Af0, e, "gpsalm.Af0") && readField(in, a.Af1, e, "gpsalm.Af1") &&
           readField(in, a.weekNumber, e, "gpsalm.weekNumber");
}

// Works like the GPS reader, but the signed quantities are left as raw bits here; decode
// interprets them as sign and magnitude.
bool QJParseXtra::readGlonassAlmanac(std::istream& in, GlonassAlmanacInt& a, Endian e) {
    return readField(in, a.health, e, "gloalm.health") && readField(in, a.svType, e, "gloalm.svType") &&
           readField(in, a.svSlotNumber, e, "gloalm.svSlotNumber") && readField(in, a.tau_na, e, "gloalm.tau_na") &&
           readField(in, a.longAsending, e, "gloalm.longAsending") &&
           readField(in, a.inclCorrect, e, "gloalm.inclCorrect") && readField(in, a.orbitEcc, e, "gloalm.orbitEcc") &&
           readField(in, a.perigee, e, "gloalm.perigee") && readField(in, a.firstAscend, e, "gloalm.firstAscend") &&
           readField(in, a.dracCorrect, e, "gloalm.dracCorrect") && readField(in, a.dracRate, e, "gloalm.dracRate") &&
           readField(in, a.freqNum, e, "gloalm.freqNum") && readField(in, a.nan4, e, "gloalm.nan4");
}

// Applies the fixed power-of-two scale of each field; ldexp changes only the exponent. A raw toa
// of 147 becomes 602112 s, and a raw sqrtA of 10554368 becomes 5153.5. Fields multiplied by pi are
// in semicircles: a raw omega0 of 4194304 is half a semicircle, about 1.5708 rad.
QJParseXtra::GpsAlmanacXtra QJParseXtra::decode(const GpsAlmanacInt& a) {
    GpsAlmanacXtra d;
    d.prn = a.prn;
    d.health = a.health;
    d.eccentircity = std::ldexp(double(a.eccentircity), -21);
    d.toa = double(a.toa) * 4096.0;
    // This remains an offset and not the whole inclination; toAlmanac hands it on as
    // inclinationOffset.
    d.deltai = std::ldexp(double(a.deltai) * kXtraPi, -19);
    d.omegadot = std::ldexp(double(a.omegadot) * kXtraPi, -38);
    d.sqrtA = std::ldexp(double(a.sqrtA), -11);
    d.omega0 = std::ldexp(double(a.omega0) * kXtraPi, -23);
    d.omegaArgPer = std::ldexp(double(a.omegaArgPer) * kXtraPi, -23);
    d.M0 = std::ldexp(double(a.M0) * kXtraPi, -23);
    d.Af0 = std::ldexp(double(a.Af0), -20);
    d.Af1 = std::ldexp(double(a.Af1), -38);
    d.weekNumber = a.weekNumber;
    return d;
}

QJParseXtra::GlonassAlmanacXtra QJParseXtra::decode(const GlonassAlmanacInt& a) {
    GlonassAlmanacXtra d;
    d.health = a.health;
    d.svType = a.svType;
    d.svSlotNumber = a.svSlotNumber;
    // The second argument of signMagnitude is the position of the sign bit, so each value is one
    // bit wider than that number: 9 here means a 10-bit field. It must match the field's width, or
    // the sign would be taken as magnitude.
    d.tau_na = std::ldexp(signMagnitude(a.tau_na, 9), -18);
    d.longAsending = std::ldexp(signMagnitude(a.longAsending, 20) * kXtraPi, -20);
    d.inclCorrect = std::ldexp(signMagnitude(a.inclCorrect, 17) * kXtraPi, -20);
    d.orbitEcc = std::ldexp(double(a.orbitEcc), -20);
    // Raw 0xC000 has the sign bit set and magnitude 16384, which is -0.5 semicircle, about -1.5708
    // rad.
    d.perigee = std::ldexp(signMagnitude(a.perigee, 15) * kXtraPi, -15);
    d.firstAscend = std::ldexp(double(a.firstAscend), -5);
    d.dracCorrect = std::ldexp(signMagnitude(a.dracCorrect, 21), -9);
    d.dracRate = std::ldexp(signMagnitude(a.dracRate, 6), -14);
    // Reinterprets the byte as signed, so 249 becomes frequency number -7.
    d.freqNum = int8_t(a.freqNum);
    // Two numbers share these 16 bits: the upper 11 are the day and the lower 5 the four-year
    // interval. Raw 0x2C48 gives na 354 and n4 8.
    d.na = uint16_t(a.nan4 >> 5);
    d.n4 = uint16_t(a.nan4 & 0x1F);
    return d;
}

yqnavigation::GPSAlmanac QJParseXtra::toAlmanac(const GpsAlmanacXtra& e) {
    yqnavigation::GPSAlmanac a;
    a.id.constellation = yqnavigation::GNSSSatelliteID::kGPS;
    a.id.number = e.prn;
    // Marks the entry as usable; getVisibleSvs skips the position calculation for an almanac that
    // is not valid.
    a.valid = true;
    a.week = e.weekNumber;
    a.toa = e.toa;
    a.meanAnomaly = e.M0;
    a.eccentricity = e.eccentircity;
    a.sqrtA = e.sqrtA;
    a.longitudeOfAscendingNode = e.omega0;
    a.inclinationOffset = e.deltai;
    a.argumentOfPerigee = e.omegaArgPer;
    a.rateOfRightAscension = e.omegadot;
    a.clockBias = e.Af0;
    a.clockDrift = e.Af1;
    a.health = e.health;
    a.signalHealthCode = 63;
    return a;
}

yqnavigation::GLONASSAlmanac QJParseXtra::toAlmanac(const GlonassAlmanacXtra& e) {
    yqnavigation::GLONASSAlmanac a;
    a.slot = e.svSlotNumber;
    // Stores the signed number as its byte pattern, so -7 is held as 249 again.
    a.frequencyNumber = uint8_t(e.freqNum);
    a.valid = true;
    // Turns interval and day into one running day number. Four years have 3 x 365 + 366 = 1461
    // days and intervals count from 1, hence the subtraction. With n4 8 and na 354 the result is
    // 11688 + 354 - 1461 = 10581.
    a.day = int32_t(e.n4) * 1461 + int32_t(e.na) - 1461;
    a.timeOfAscendingNode = e.firstAscend;
    a.fitIntervalDays = 6.0;
    a.ageDays = -1.0;
    a.utcCorrection = 0.0;
    a.clockBias = e.tau_na;
    a.longitudeOfAscendingNode = e.longAsending;
    a.inclinationCorrection = e.inclCorrect;
    a.draconicPeriodCorrection = e.dracCorrect;
    a.draconicPeriodRate = e.dracRate;
    a.eccentricity = e.orbitEcc;
    a.argumentOfPerigee = e.perigee;
    a.svType = e.svType;
    a.health = e.health;
    return a;
}

// Appends to the vectors while it reads, so after a false result they may hold the records before
// the error. The caller has to discard them, as parse does with its local ones.
bool QJParseXtra::readXtraData(std::istream& in, GpsAlmanacXtraVector& gps, GlonassAlmanacXtraVector& glonass,
                               XtraHeader& header) {
    if (!readXtraHeader(in, header)) {
        PLOS_INFO("#Warning PLOS_XTRA: header");
        return false;
    }
    const Endian e = header.endian == 0 ? Endian::Little : Endian::Big;
    // Each round reads at least the three bytes of block id and size or returns, so the loop ends
    // with the file.
    for (;;) {
        // Only an end of file found here, between blocks, counts as success; an end inside a block
        // makes one of the reads below fail.
        if (in.peek() == std::char_traits<char>::eof()) {
            // The file ends at a record boundary.
            PLOS_DEBUG("PLOS: eof");
            return true;
        }
        uint8_t id = 0;
        if (!read_from_file(in, id, e)) {
            PLOS_INFO("#Warning PLOS: id");
            return false;
        }
        uint16_t dataSize = 0;
        if (!read_from_file(in, dataSize, e)) {
            PLOS_INFO("#Warning PLOS: id,%{public}d,dataSize,%{public}d", int(id), int(dataSize));
            return false;
        }
        // Block 3 holds GPS almanacs and block 12 GLONASS ones; the rest are skipped by their
        // size.
        if (id == 3 || id == 12) {
            // The count decides what the block holds; its size field is not trusted.
            uint8_t count = 0;
            if (!read_from_file(in, count, e)) {
                PLOS_INFO("#Warning PLOS: %{public}s", id == 3 ? "GPS ALM" : "GLO ALM");
                return false;
            }
            // The limit covers all blocks of one constellation together and is tested before any
            // record is read, so repeated blocks cannot grow the vector past kMaxAlmanacs.
            const size_t kept = id == 3 ? gps.size() : glonass.size();
            if (kept + count > kMaxAlmanacs) {
                PLOS_INFO("#Warning PLOS: too many almanacs,id,%{public}d,kept,%{public}zu,count,%{public}d",
                          int(id), kept, int(count));
                return false;
            }
            for (int i = 0; i < count; ++i) {
                if (id == 3) {
                    GpsAlmanacInt entry;
                    if (!readGpsAlmanac(in, entry, e)) {
                        PLOS_INFO("#Warning PLOS: GPS ALM");
                        return false;
                    }
                    PLOS_DEBUG("PLOS: GpsAlmancInt:%{public}s", gpsText(entry).c_str());
                    gps.push_back(decode(entry));
                } else {
                    GlonassAlmanacInt entry;
                    if (!readGlonassAlmanac(in, entry, e)) {
                        PLOS_INFO("#Warning PLOS: GLO ALM");
                        return false;
                    }
                    PLOS_DEBUG("PLOS: GlonassAlmancInt:%{public}s", glonassText(entry).c_str());
                    glonass.push_back(decode(entry));
                }
            }
        } else {
            in.ignore(std::streamsize(dataSize));
            // ignore stops quietly at the end of the file, so the count of bytes taken shows a cut
            // block: with size 100 and 60 bytes left it is 60 and the parse fails. A size of 0
            // passes.
            if (in.gcount() != std::streamsize(dataSize)) {
                PLOS_INFO("#Warning PLOS: id,%{public}d,dataSize,%{public}d", int(id), int(dataSize));
                return false;
            }
        }
    }
}

// Only stores the path; the file is not opened until parse runs.
QJParseXtra::QJParseXtra(std::string path) : fPath(std::move(path)) {
    PLOS_DEBUG("PLOS: seting xtra file %{public}s", fPath.c_str());
}

void QJParseXtra::parse() {
    if (fPopulated || fParseError) {
        PLOS_DEBUG("PLOS: XTRA: fPopulated,%{public}d,fParseError,%{public}d. nothing to do", int(fPopulated),
                   int(fParseError));
        return;
    }
    std::ifstream in(fPath, std::ios::binary);
    // A file that cannot be opened counts as a parse error, so later calls return at once without
    // trying again.
    if (!in.is_open()) {
        fPopulated = false;
        fParseError = true;
        PLOS_INFO("#Warning XTRA: can't open [%{public}s]", fPath.c_str());
        return;
    }
    parse(in);
}

void QJParseXtra::parse(std::istream& in) {
    if (fPopulated || fParseError) {
        PLOS_DEBUG("PLOS: XTRA: fPopulated,%{public}d,fParseError,%{public}d. nothing to do", int(fPopulated),
                   int(fParseError));
        return;
    }
    fPopulated = false;
    // Failure is assumed until the end, so each early return leaves the error flag set without
    // having to do it itself.
    fParseError = true;
    in >> std::noskipws;
    // Parsing into locals keeps the members empty when a file turns out to be broken halfway.
    GpsAlmanacXtraVector gps;
    GlonassAlmanacXtraVector glonass;
    XtraHeader header;
    if (!readXtraData(in, gps, glonass, header)) {
        PLOS_INFO("#Warning PLOS: failed to parse [%{public}s]", fPath.c_str());
        return;
    }
    // The text is costly to build, so it is put together only when debug logging is on.
    if (PVLogTypeEnabled(matcherLog(), kPVLogTypeDebug)) {
        std::ostringstream text;
        text << "Xtraheader:endian," << int(header.endian) << ",headerLen," << int(header.headerLen)
             << ",warnVersion," << header.warnVersion << ",xtraVersion," << int(header.xtraVersion) << ",cksum,"
             << header.cksum << ",fileSize," << header.fileSize << ",fileGpsWeek," << header.fileGpsWeek
             << ",fileMsec," << header.fileMsec << ",dataGpsWeek," << header.dataGpsWeek << ",dataGpsMsec,"
             << header.dataGpsMsec << ",contentMask," << int(header.contentMask) << ",glonassGpsWeek,"
             << header.glonassGpsWeek << ",glonassGpsMsec," << header.glonassGpsMsec << ",numGloFits,"
             << int(header.numGloFits);
        PLOS_DEBUG("PLOS:%{public}s", text.str().c_str());
        for (const auto& g : gps)
            PLOS_DEBUG("PLOS:GpsAlmanac:prn,%{public}d,sqrtA,%{public}.3f,e,%{public}.6f,toa,%{public}.0f,week,%{public}d",
                       int(g.prn), g.sqrtA, g.eccentircity, g.toa, int(g.weekNumber));
        for (const auto& g : glonass)
            PLOS_DEBUG("PLOS:GlonassAlmanac:slot,%{public}d,na,%{public}d,n4,%{public}d,firstAscend,%{public}.3f",
                       int(g.svSlotNumber), int(g.na), int(g.n4), g.firstAscend);
    }
    fGpsAlmanacs.reserve(gps.size());
    for (const auto& g : gps)
        fGpsAlmanacs.push_back(toAlmanac(g));
    fGlonassAlmanacs.reserve(glonass.size());
    for (const auto& g : glonass)
        fGlonassAlmanacs.push_back(toAlmanac(g));
    // Set last, once both member vectors are complete.
    fPopulated = true;
    fParseError = false;
}

// Lists the satellites above elevationMask (degrees) at position (ECEF) for a time in seconds
// since 2001-01-01 UTC. The first call loads the file. A null position, a time that is not finite
// or a lack of almanacs gives an empty list.
std::vector<QJParseXtra::SvInfo> QJParseXtra::getVisibleSvs(const double time, const double* position,
                                                            const float elevationMask) {
    parse();
    std::vector<SvInfo> result;
    if (!position || !std::isfinite(time) || fGpsAlmanacs.size() + fGlonassAlmanacs.size() == 0)
        return result;
    const auto gpsAlmanacs = fGpsAlmanacs;
    const auto glonassAlmanacs = fGlonassAlmanacs;
    const int leap = QJCommonGetGpsUtcLeapSeconds();
    // Moves the time to the GPS epoch and adds the leap seconds, since GPS time does not pause for
    // them. With time 0 and a leap count of 18, g is 662342418, which splits into week 1095 and
    // second 86418.
    const double g = time + kGpsEpochFrom2001 + double(leap);
    // Must come before the conversions below, because converting a negative or too large double to
    // an unsigned integer is undefined.
    if (!(g >= 0.0) || g > 4.0e12)
        return result; // before the GPS epoch, or past any week a 32-bit count holds
    const auto week = uint32_t(g / 604800.0);
    const auto seconds = uint32_t(g - double(week) * 604800.0);
    yqnavigation::JulianTime julian;
    yqnavigation::GLONASSTime glonassTime;
    int32_t gloDay = 0;
    // Converts the start of the week only; the seconds within the week are added to the day
    // further down.
    if (yqnavigation::GPSTimeToJulianTime({int32_t(week), 0.0}, leap, &julian) == 0 &&
        yqnavigation::JulianTimeToGLONASSTime(julian, 10.0, &glonassTime) == 0)
        gloDay = glonassTime.day;
    // GLONASS time is UTC plus three hours, so 10800 s are added and the leap seconds taken out
    // again. Second 86418 with 18 leap seconds gives 97200, which the loop turns into 10800 s on
    // the following day. A week needs at most seven rounds.
    double gloSeconds = double(seconds) + 10800.0 - double(leap);
    while (gloSeconds > 86400.0) {
        gloSeconds -= 86400.0;
        ++gloDay;
    }
    PLOS_DEBUG("gpsWeek,%{public}d,gpsSec,%{public}d,gloDay,%{public}d,gloSec,%{public}lf", int(week), int(seconds),
               gloDay, gloSeconds);
    result.reserve(28);
    const double mask = double(elevationMask) * kRadiansPerDegree;
    // Keeps a satellite strictly above the mask and converts its angles to degrees. A failed
    // calculation arrives as -1 rad, about -57.3 degrees, and is dropped for any mask at or above
    // that; the negated comparison drops a NaN elevation too.
    auto keep = [&](int svId, const double elAz[2], int retval) {
        if (!(elAz[0] > mask))
            return;
        result.push_back({uint8_t(svId), float(elAz[0] * kDegreesPerRadian), float(elAz[1] * kDegreesPerRadian), -1.0f});
        PLOS_DEBUG("PLOS:svid,%{public}d,el,%{public}.2lf,az,%{public}.2lf,retval,%{public}d", svId,
                   elAz[0] * kDegreesPerRadian, elAz[1] * kDegreesPerRadian, retval);
    };
    for (const auto& a : gpsAlmanacs) {
        double elAz[2] = {-1.0, -1.0};
        int retval = -1;
        double sat[3];
        // sat is filled by GPSFindSat and read by SatElAz, so the second call may run only after
        // the first has returned 0.
        if (a.valid && yqnavigation::GPSFindSat(uint16_t(week & 0xFFFF), double(seconds), a, sat, nullptr, nullptr) == 0)
            retval = yqnavigation::SatElAz(position, sat, yqnavigation::kCoordinatesECEF, elAz) == 0 ? 0 : -1;
        // Puts both angles back to -1, so keep does not see values left behind by a failed call.
        if (retval != 0)
            elAz[0] = elAz[1] = -1.0;
        keep(a.id.number, elAz, retval);
    }
    for (const auto& a : glonassAlmanacs) {
        double elAz[2] = {-1.0, -1.0};
        int retval = -1;
        double pz90[3], sat[3], receiver[3];
        // The satellite position comes out in the PZ-90 frame and has to be converted before the
        // angles are computed. The && chain stops at the first failure, so no array is read before
        // the call that fills it has succeeded.
        if (a.valid &&
            yqnavigation::GLONASSFindSat(gloDay, gloSeconds, 6.0, a, pz90, nullptr, nullptr) == 0 &&
            yqnavigation::PZ9002ToECEF(position, receiver) == 0 && yqnavigation::PZ9002ToECEF(pz90, sat) == 0)
            retval = yqnavigation::SatElAz(receiver, sat, yqnavigation::kCoordinatesECEF, elAz) == 0 ? 0 : -1;
        if (retval != 0)
            elAz[0] = elAz[1] = -1.0;
        // The offset keeps GLONASS slots apart from the GPS numbers in the common list: slot 1
        // becomes 65 and slot 24 becomes 88, as in NMEA numbering.
        keep(a.slot + 64, elAz, retval);
    }
    return result;
}
