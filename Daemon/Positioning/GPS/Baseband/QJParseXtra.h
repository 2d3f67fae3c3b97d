#pragma once
// QJParseXtra: the GPS time at which a predicted-orbit (XTRA) file's GPS prediction data begins.
//
// The header starts with its byte order (0 little endian, anything else big endian), a length byte, a
// 32-bit version word, the format version byte (offset 6) and a 32-bit checksum. Version 2 follows with
// the file size, the file's GPS week and millisecond and the data's week (offset 21) and millisecond
// (offset 23); version 3 puts six manager-id bytes, a sequence number, the file size and the signature
// record offset first, so its data week lies at offset 35 and its millisecond at 37. Any other version,
// a short header, a millisecond beyond the week or a week too late for a 64-bit count of ns has no header
// time: the answer is 0. At most kHeaderBytes are read.
//
// A QJParseXtra object made with a file's path decodes the file's GPS and GLONASS almanac blocks once, on
// first use, and predicts which satellites stand above an elevation mask at a time and place (the
// line-of-sight matcher's question). The almanac path is all or nothing: a truncated or malformed record
// anywhere, or more almanacs than kMaxAlmanacs of one constellation, keeps no almanac at all. Every byte
// of the file is data (the reader never skips white space). Used on its owner's silo only.
#include "Platform/NavMath/YQOrbits.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class QJParseXtra {
public:
    static constexpr uint64_t kNsPerWeek = 604800ULL * 1000000000ULL;
    static constexpr size_t kHeaderBytes = 41;
    static uint64_t getXtraHeaderGpsNs(std::istream& in);
    static uint64_t getXtraHeaderGpsNs(const uint8_t* data, size_t size);

    // The byte order of every multi-byte field: the file's first byte, 0 little-endian, else big-endian.
    enum class Endian { Little, Big };

    // The 54-byte header the almanac path reads (always this layout, whatever the version says).
    static constexpr size_t kFullHeaderBytes = 54;
    struct XtraHeader {
        uint8_t endian = 0;
        uint8_t headerLen = 0;
        uint32_t warnVersion = 0;
        uint8_t xtraVersion = 0;
        uint32_t cksum = 0;
        uint32_t fileSize = 0;
        uint16_t fileGpsWeek = 0;
        uint32_t fileMsec = 0;
        uint16_t dataGpsWeek = 0;
        uint32_t dataGpsMsec = 0;
        uint8_t lengthOfFitIntervalsInHours = 0;
        uint8_t numFitGps = 0;
        uint8_t contentMask = 0;
        uint16_t glonassGpsWeek = 0;
        uint32_t glonassGpsMsec = 0;
        uint8_t numHoursInGloFitInterval = 0;
        uint8_t numGloFits = 0;
        uint8_t sp3file[8] = {};
        uint8_t sp3fileglonass[8] = {};
    };

    // One GPS almanac entry as stored (31 bytes), and decoded (angles in radians, times in seconds).
    static constexpr size_t kGpsAlmanacBytes = 31;
    struct GpsAlmanacInt {
        uint8_t prn = 0;
        uint8_t health = 0;
        uint16_t eccentircity = 0;
        uint8_t toa = 0;
        int16_t deltai = 0;
        int16_t omegadot = 0;
        uint32_t sqrtA = 0;
        int32_t omega0 = 0;
        int32_t omegaArgPer = 0;
        int32_t M0 = 0;
        int16_t Af0 = 0;
        int16_t Af1 = 0;
        uint16_t weekNumber = 0;
    };
    struct GpsAlmanacXtra {
        uint8_t prn = 0;
        uint8_t health = 0;
        double eccentircity = 0.0;
        double toa = 0.0;
        double deltai = 0.0;
        double omegadot = 0.0;
        double sqrtA = 0.0;
        double omega0 = 0.0;
        double omegaArgPer = 0.0;
        double M0 = 0.0;
        double Af0 = 0.0;
        double Af1 = 0.0;
        uint16_t weekNumber = 0;
    };

    // One GLONASS almanac entry as stored (29 bytes; several fields sign-magnitude), and decoded.
    static constexpr size_t kGlonassAlmanacBytes = 29;
    struct GlonassAlmanacInt {
        uint8_t health = 0;
        uint8_t svType = 0;
        uint8_t svSlotNumber = 0;
        uint16_t tau_na = 0;
        uint32_t longAsending = 0;
        uint32_t inclCorrect = 0;
        uint16_t orbitEcc = 0;
        uint16_t perigee = 0;
        uint32_t firstAscend = 0;
        uint32_t dracCorrect = 0;
        uint8_t dracRate = 0;
        uint8_t freqNum = 0;
        uint16_t nan4 = 0;
    };
    struct GlonassAlmanacXtra {
        uint8_t health = 0;
        uint8_t svType = 0;
        uint8_t svSlotNumber = 0;
        double tau_na = 0.0;
        double longAsending = 0.0;
        double inclCorrect = 0.0;
        double orbitEcc = 0.0;
        double perigee = 0.0;
        double firstAscend = 0.0;
        double dracCorrect = 0.0;
        double dracRate = 0.0;
        int8_t freqNum = 0;
        uint16_t na = 0; // day within the four-year interval
        uint16_t n4 = 0; // four-year interval
    };
    using GpsAlmanacXtraVector = std::vector<GpsAlmanacXtra>;
    using GlonassAlmanacXtraVector = std::vector<GlonassAlmanacXtra>;

    // One visible satellite: the GPS prn or the GLONASS slot + 64, degrees, and a value always -1.
    struct SvInfo {
        uint8_t svId = 0;
        float elevation = 0.0f;
        float azimuth = 0.0f;
        float reserved = -1.0f;
    };

    // More almanacs of one constellation than any constellation has satellites many times over: a file
    // holding more is not a predicted-orbit file.
    static constexpr size_t kMaxAlmanacs = 320;

    explicit QJParseXtra(std::string path);

    // Decodes the file once; later calls only log.
    void parse();
    // Decodes the file once from bytes its owner already opened and checked (the path then only names it
    // in log lines); later calls, and parse(), only log.
    void parse(std::istream& in);
    // time: seconds since 2001-01-01 00:00:00 UTC; position: the receiver's earth-fixed metres (three
    // values); elevationMask: degrees. The satellites strictly above the mask, GPS first, then GLONASS,
    // each in file order. An unreadable file gives none.
    std::vector<SvInfo> getVisibleSvs(const double time, const double* position, const float elevationMask);

    bool populated() const { return fPopulated; }
    bool parseError() const { return fParseError; }
    const std::vector<yqnavigation::GPSAlmanac>& gpsAlmanacs() const { return fGpsAlmanacs; }
    const std::vector<yqnavigation::GLONASSAlmanac>& glonassAlmanacs() const { return fGlonassAlmanacs; }

    static bool readXtraData(std::istream& in, GpsAlmanacXtraVector& gps, GlonassAlmanacXtraVector& glonass,
                             XtraHeader& header);
    static bool readXtraHeader(std::istream& in, XtraHeader& header);
    static bool readGpsAlmanac(std::istream& in, GpsAlmanacInt& entry, Endian endian);
    static bool readGlonassAlmanac(std::istream& in, GlonassAlmanacInt& entry, Endian endian);
    static GpsAlmanacXtra decode(const GpsAlmanacInt& entry);
    static GlonassAlmanacXtra decode(const GlonassAlmanacInt& entry);
    static yqnavigation::GPSAlmanac toAlmanac(const GpsAlmanacXtra& entry);
    static yqnavigation::GLONASSAlmanac toAlmanac(const GlonassAlmanacXtra& entry);

    // Reads sizeof(DataType) bytes (an 8, 16 or 32-bit unsigned integer) in the given order; false when the
    // file ends before the last of them.
    template <typename DataType>
    static bool read_from_file(std::istream& in, DataType& value, Endian endian);

private:
    std::string fPath;
    std::vector<yqnavigation::GPSAlmanac> fGpsAlmanacs;
    std::vector<yqnavigation::GLONASSAlmanac> fGlonassAlmanacs;
    bool fPopulated = false;
    bool fParseError = false;
};
