#pragma once
// The payloads of the companion messages, written and checked. Every payload is the paired device's, so
// each reader takes exactly its stated form and refuses the rest (why says what was wrong):
// - JSON arrays (messages 2, 6, 7, 13): compact JSON text of at most kMaxJSONBytes, an array of exactly the
//   stated count (message 13: at least 2, further elements ignored), each element a finite number within
//   its field's range: times and distances any finite double, elevation counts 0..4294967295 (the
//   fraction dropped), the session a whole number within the signed 64-bit range.
// - Message 18: exactly 20 bytes, little-endian: int32 kind, then 16 bytes (double, int32, int32).
// - Message 19: valid UTF-8 of 1..kMaxAppLaunchBytes bytes without NUL.
// - Message 14: the keyed archive with the classes string, number, dictionary, array, "JXPedometerBin"
//   and "JXStrideCalibrationData" (the older stride table), within the archive's size and depth caps.
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <string>

namespace QJCompanionPayloads {
constexpr size_t kMaxJSONBytes = 4096;
constexpr size_t kMaxAppLaunchBytes = 1024;
constexpr size_t kMotionStateUpdateSize = 20;

// Message 2: startTime, distance, gpsAltitude, speed, odometer, accuracy, gpsSpeedAccuracy, timestampGps,
// rawSpeed.
PVDataRef encodeOdometer(const QJOdometerEntry& entry);
bool decodeOdometer(const PVDataRef& data, QJOdometerEntry& out, std::string* why);
// Message 6: startTime, ascended, descended.
PVDataRef encodeElevation(double startTime, uint32_t ascended, uint32_t descended);
bool decodeElevation(const PVDataRef& data, double& startTime, uint32_t& ascended, uint32_t& descended,
                     std::string* why);
// Message 13: startTime, ascended.
PVDataRef encodeCoarseElevation(double startTime, uint32_t ascended);
bool decodeCoarseElevation(const PVDataRef& data, double& startTime, uint32_t& ascended, std::string* why);
// Message 7: [session].
PVDataRef encodeSession(int64_t session);
bool decodeSession(const PVDataRef& data, int64_t& session, std::string* why);

// Message 18.
struct MotionStateMessage {
    int32_t kind = 0; // 0 the watch's session, 1 the phone's motion state
    double startTime = 0;
    int32_t first = 0;  // userType or activityType
    int32_t second = 0; // predictedType or vehicularConfidence
};
PVDataRef encodeMotionState(const MotionStateMessage& message);
bool decodeMotionState(const PVDataRef& data, MotionStateMessage& out, std::string* why);

bool decodeAppLaunch(const PVDataRef& data, std::string& out, std::string* why);
// Null (with why) for an archive that does not decode.
PVTypeRef decodeMotionCals(const PVDataRef& data, std::string* why);
} // namespace QJCompanionPayloads
