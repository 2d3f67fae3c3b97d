#pragma once
// The binary-log records the fall code builds from its events (Shared/Logging/Binary, QJBinaryLogTypes),
// and their encoding: a record whose written length is not its size is dropped with the error line
// "bufferLength(%d)!=kSize(%d)". Header only, any thread.
#include "Daemon/Motion/Fall/QJFall_Types.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"

#include <optional>
#include <string>
#include <vector>

struct QJMarigoldData;

namespace QJFallRecords {

inline QJBinaryLogTypes::FallStats statsRecord(const QJFall_Types::ImpactEvent& e) {
    QJBinaryLogTypes::FallStats s;
    s.Time = e.absoluteTime;
    s.timestamp = e.timestamp;
    s.version = 5;
    s.seq = e.seq;
    s.aopTsNow = e.aopTsNow;
    s.aopTsSensor = e.aopTsSensor;
    const auto& m = e.magnitude;
    s.magMax = m.magMax, s.xMin = m.xMin, s.xMax = m.xMax, s.yMin = m.yMin, s.yMax = m.yMax;
    s.zMin = m.zMin, s.zMax = m.zMax;
    s.xZCTime = e.zeroCrossing.xZCTime, s.yZCTime = e.zeroCrossing.yZCTime, s.zZCTime = e.zeroCrossing.zZCTime;
    s.jerkVectorMagMax = e.jerk.jerkVectorMagMax, s.xJerkScalarMagMax = e.jerk.xJerkScalarMagMax;
    s.yJerkScalarMagMax = e.jerk.yJerkScalarMagMax, s.zJerkScalarMagMax = e.jerk.zJerkScalarMagMax;
    s.peakTimestamp = e.peakTimestamp;
    s.accelPathLength = e.accelPathLength, s.minInertialZ = e.minInertialZ;
    s.angleChangePreImpact = e.angleChangePreImpact, s.angleChangePostImpact = e.angleChangePostImpact;
    s.maxAngleChangePreImpact = e.maxAngleChangePreImpact, s.maxAngleChangePostImpact = e.maxAngleChangePostImpact;
    s.sumDeltaAngles = e.sumDeltaAngles, s.posteriorRatio = e.posteriorRatio;
    s.fallType = e.fallType, s.isFall = e.isFall, s.simulated = e.simulated, s.trialCount = e.trialCount;
    s.crown = e.crown;
    s.maxMinusMin = QJFall_Types::largestRange(m), s.maxAccelNorm = QJFall_Types::maxAccelNorm(m);
    s.extrapolatedMaxMinusMin = QJFall_Types::largestRange(e.extrapolated);
    s.extrapolatedMaxAccelNorm = QJFall_Types::maxAccelNorm(e.extrapolated);
    s.poseAtImpact = e.poseAtImpact, s.tiltAngle = e.tiltAngle, s.swingAngle = e.swingAngle;
    return s;
}

inline QJBinaryLogTypes::FallState stateRecord(const QJFall_Types::ImpactEvent& e) {
    QJBinaryLogTypes::FallState s;
    s.Time = e.absoluteTime;
    s.timestamp = e.timestamp;
    s.aopTsNow = e.aopTsNow;
    s.aopTsSensor = e.aopTsSensor;
    s.isFall = e.isFall;
    s.state = e.state;
    s.response = e.response;
    s.resolution = e.resolution;
    return s;
}

inline QJBinaryLogTypes::FallWristState wristRecord(const QJFall_Types::WristState& w) {
    QJBinaryLogTypes::FallWristState s;
    s.Time = w.time;
    s.timestamp = w.time2;
    s.notificationTimestamp = w.notificationTimestamp;
    s.onWrist = uint8_t(w.onWrist);
    s.onWristSensor = uint8_t(w.onWristSensor);
    s.onWristConfidence = uint8_t(w.onWristConfidence);
    s.isOnCharger = w.isOnCharger;
    s.isForcedOnWristEnabled = w.isForcedOnWristEnabled;
    s.isWristDetectionEnabled = w.isWristDetectionEnabled;
    return s;
}

// The coprocessor's false-positive-suppression features (its 48 payload bytes, little-endian: aopTsNow u64
// at 0, aopTsSensor u64 at 8, aopTsImpact u64 at 16, seq i16 at 24, the three peak sums f32 at 26, 30 and
// 34, nPeaks i32 at 38, normalizedIQR f32 at 42) with the arrival's two times.
QJBinaryLogTypes::FallFalsePositiveSuppressionFeatures suppressionRecord(const uint8_t (&payload)[48], double time,
                                                                         double timestamp);
// The coprocessor's filtered pressure (its 24 report bytes: pressure f32 at 4, the sample's time stamp u64
// at 8) at the sample's absolute time.
QJBinaryLogTypes::PressureFilteredNoTemperature pressureRecord(const uint8_t (&report)[24], double eventTime);

// The record's text line.
inline std::string text(const QJBinaryLogTypes::BinaryData& r) {
    std::string line;
    r.toString(line);
    return line;
}

// The record's bytes; nothing (logged) when the written length differs from the record's size.
std::optional<std::vector<uint8_t>> encodeStats(const QJBinaryLogTypes::FallStats& r);
std::optional<std::vector<uint8_t>> encodeConfig(const QJBinaryLogTypes::FallConfig& r);
std::optional<std::vector<uint8_t>> encodeState(const QJBinaryLogTypes::FallState& r);
std::optional<std::vector<uint8_t>> encodeWrist(const QJBinaryLogTypes::FallWristState& r);
std::optional<std::vector<uint8_t>> encodeSuppression(const QJBinaryLogTypes::FallFalsePositiveSuppressionFeatures& r);
std::optional<std::vector<uint8_t>> encodePressure(const QJBinaryLogTypes::PressureFilteredNoTemperature& r);
std::optional<std::vector<uint8_t>> encodeHeartRate(const QJBinaryLogTypes::StreamingHeartRateData& r);
// A heart-rate sample as the fall logs record it, stamped with the given time.
QJBinaryLogTypes::StreamingHeartRateData heartRateRecord(const QJMarigoldData& sample, double time);
// An impact sample's record: kind 0 FallDataAccel800, 1 FallDataGyro200, 2 FallDataQuaternion6 (four
// values); nothing for another kind.
std::optional<std::vector<uint8_t>> encodeSample(uint8_t kind, double time, double timestamp, const float (&values)[4],
                                                 uint64_t aopTs);

} // namespace QJFallRecords
