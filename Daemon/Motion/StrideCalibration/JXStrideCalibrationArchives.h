#pragma once
// The secure-coded forms of a calibration track (class "CalibrationTrack") and of a track's container
// (class "JXStrideCalDataContainer", the track nested under its key), in the keyed archive. Decoding is of
// outside input: only those classes, finite numbers, whole numbers where the fields are integers and a
// gradient validity of -1, 0 or 1 are accepted; anything else gives nothing. Pure functions, any thread.
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationBuffers.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"

#include <cstddef>
#include <cstdint>
#include <optional>

constexpr const char* kCalibrationTrackClass = "CalibrationTrack";
constexpr const char* kJXStrideCalDataContainerClass = "JXStrideCalDataContainer";

PVDictionaryRef CalibrationTrackToArchiveObject(const CalibrationTrack& track);
std::optional<CalibrationTrack> CalibrationTrackFromArchiveObject(const PVTypeRef& object);
PVDictionaryRef JXStrideCalDataContainerToArchiveObject(const JXStrideCalDataContainer& container);
std::optional<JXStrideCalDataContainer> JXStrideCalDataContainerFromArchiveObject(const PVTypeRef& object);

PVDataRef JXStrideCalDataContainerCreateArchive(const JXStrideCalDataContainer& container);
std::optional<JXStrideCalDataContainer> JXStrideCalDataContainerFromArchive(const uint8_t* bytes,
                                                                            size_t length);
