#pragma once
// QJParseXtra: the GPS time in the header of a predicted-orbit (XTRA) file.
//
// Files of versions 0 to 2 start with their byte order (0 little, 1 big endian) and carry the version at
// offset 6; the file's GPS week (uint16) lies at offset 15 and its millisecond of the week (uint32) at
// offset 17. Version 3 files are a chain of signed sections whose header holds no file time. Anything
// else (a short file, an unknown byte order or version, a millisecond beyond the week, a week too late
// for a 64-bit count of ns) has no header time: the answer is 0. Only the first 21 bytes are read.
//
// The satellites visible from a place (getVisibleSvs) come, until the orbits of the file are decoded,
// from a sky-view fixture of our own text format, one satellite a line:
//   <satellite> <azimuth> <elevation> [<from> <to>]
// satellite 1 to 255 (GLONASS from 65), azimuth in [0, 360) and elevation in [-90, 90] degrees, and
// optionally the span of fix times (seconds since 2001-01-01, from <= to) in which the line holds; a line
// without a span always holds. Empty lines and lines starting with '#' are skipped. parseSkyView refuses
// a whole fixture larger than kMaximumSkyViewBytes, with more than kMaximumSkyViewRecords lines, or with a
// line that is not of this form, with the reason.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class QJParseXtra {
public:
    static constexpr uint64_t kNsPerWeek = 604800ULL * 1000000000ULL;
    static constexpr size_t kHeaderBytes = 21;
    static constexpr size_t kMaximumSkyViewBytes = 64 * 1024;
    static constexpr size_t kMaximumSkyViewRecords = 1024;
    static uint64_t getXtraHeaderGpsNs(std::istream& in);
    static uint64_t getXtraHeaderGpsNs(const uint8_t* data, size_t size);

    struct SkyViewRecord {
        uint8_t sv = 0;
        float azimuth = 0, elevation = 0; // degrees
        bool timed = false;
        double from = 0, to = 0; // seconds since 2001-01-01
        bool operator==(const SkyViewRecord&) const = default;
    };
    struct VisibleSv {
        uint8_t sv = 0;
        float azimuth = 0, elevation = 0;
    };
    static bool parseSkyView(const uint8_t* data, size_t size, std::vector<SkyViewRecord>& records,
                             std::string& error);

    QJParseXtra() = default;
    explicit QJParseXtra(std::vector<SkyViewRecord> skyView) : fSkyView(std::move(skyView)) {}
    // The satellites at or above minElevation at time (seconds since 2001-01-01) seen from the
    // earth-centred position (m); the fixture is of one place, so the position is not used yet.
    std::vector<VisibleSv> getVisibleSvs(double x, double y, double z, double time, double minElevation) const;
    const std::vector<SkyViewRecord>& skyView() const { return fSkyView; }

private:
    std::vector<SkyViewRecord> fSkyView;
};
