#pragma once
// The motion framework's calibration bin: an output value over an interval (begin, end] of the input, with
// its calibration state (0 default, 1 updated as a neighbour, 2 and above natively updated). Archived as an
// object of class "JXPedometerBin"; a table's bins travel and persist as a keyed archive of an array of them.
// Decoding is of outside input (the daemon cache, the paired device): it accepts only objects of this
// class whose four fields are numbers (the state a whole number); the table checks the values. Plain
// values, any thread.
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr const char* kJXPedometerBinClass = "JXPedometerBin";

struct JXPedometerBin {
    double valueOut = 0;
    double begin = 0;
    double end = 0;
    int64_t state = 0;

    // Points inside the interval: the interpolation's anchors.
    double center() const { return begin + (end - begin) / 2; }
    double lowerQuartile() const { return begin + (end - begin) / 4; }
    double upperQuartile() const { return begin + 3 * (end - begin) / 4; }
    std::string description() const;
    bool operator==(const JXPedometerBin&) const = default;

    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXPedometerBin> fromArchiveObject(const PVTypeRef& object);
};

// A number field of an archived calibration object; with whole, only a whole number of at most 1e15.
std::optional<double> JXPedometerArchiveNumber(const PVDictionary& object, const char* key,
                                               bool whole = false);

// The keyed archive of an array of bins, and back (nothing for an archive that is not exactly that).
PVDataRef JXPedometerBinsCreateArchive(const std::vector<JXPedometerBin>& bins);
std::optional<std::vector<JXPedometerBin>> JXPedometerBinsFromArchive(const uint8_t* bytes, size_t length);
