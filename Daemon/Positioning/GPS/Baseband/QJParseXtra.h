#pragma once
// QJParseXtra: the GPS time in the header of a predicted-orbit (XTRA) file.
//
// Files of versions 0 to 2 start with their byte order (0 little, 1 big endian) and carry the version at
// offset 6; the file's GPS week (uint16) lies at offset 15 and its millisecond of the week (uint32) at
// offset 17. Version 3 files are a chain of signed sections whose header holds no file time. Anything
// else (a short file, an unknown byte order or version, a millisecond beyond the week, a week too late
// for a 64-bit count of ns) has no header time: the answer is 0. Only the first 21 bytes are read.
#include <cstddef>
#include <cstdint>
#include <iosfwd>

class QJParseXtra {
public:
    static constexpr uint64_t kNsPerWeek = 604800ULL * 1000000000ULL;
    static constexpr size_t kHeaderBytes = 21;
    static uint64_t getXtraHeaderGpsNs(std::istream& in);
    static uint64_t getXtraHeaderGpsNs(const uint8_t* data, size_t size);
};
