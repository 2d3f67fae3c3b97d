#pragma once
// JXStrideCalibrationData: one calibration bin in the older persisted form (begin, end, state, K value),
// read once by the K-value table's migration and written into bin dumps. Archived as an object of class
// "JXStrideCalibrationData"; decoding is of outside input and accepts only numbers (the state whole).
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <optional>
#include <vector>

constexpr const char* kJXStrideCalibrationDataClass = "JXStrideCalibrationData";

struct JXStrideCalibrationData {
    double begin = 0;
    double end = 0;
    int64_t state = 0;
    double kValue = 0;

    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXStrideCalibrationData> fromArchiveObject(const PVTypeRef& object);
};

// The keyed archive of an array of records, and back (nothing unless it is exactly that).
PVDataRef JXStrideCalibrationDataCreateArchive(const std::vector<JXStrideCalibrationData>& records);
std::optional<std::vector<JXStrideCalibrationData>> JXStrideCalibrationDataFromArchive(const uint8_t* bytes,
                                                                                       size_t length);
