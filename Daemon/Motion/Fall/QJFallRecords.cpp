#include "Daemon/Motion/Fall/QJFallRecords.h"

#include <cstring>

#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Fall/QJFallLog.h"


namespace QJFallRecords {

namespace {
template <class R> std::optional<std::vector<uint8_t>> encode(const R& r) {
    std::vector<uint8_t> out(256);
    size_t written = 0;
    const int size = r.getSize();
    if (!r.serialize(out.data(), out.size(), written) || int(written) != size) {
        QJ_FALL_ERROR("bufferLength(%{public}d)!=kSize(%{public}d)", int(written), size);
        return std::nullopt;
    }
    out.resize(written);
    return out;
}
} // namespace

std::optional<std::vector<uint8_t>> encodeStats(const QJBinaryLogTypes::FallStats& r) {
    return encode(r);
}
std::optional<std::vector<uint8_t>> encodeConfig(const QJBinaryLogTypes::FallConfig& r) {
    return encode(r);
}
std::optional<std::vector<uint8_t>> encodeState(const QJBinaryLogTypes::FallState& r) {
    return encode(r);
}
std::optional<std::vector<uint8_t>> encodeWrist(const QJBinaryLogTypes::FallWristState& r) {
    return encode(r);
}

std::optional<std::vector<uint8_t>> encodeSuppression(const QJBinaryLogTypes::FallFalsePositiveSuppressionFeatures& r) {
    return encode(r);
}
std::optional<std::vector<uint8_t>> encodePressure(const QJBinaryLogTypes::PressureFilteredNoTemperature& r) {
    return encode(r);
}
QJBinaryLogTypes::StreamingHeartRateData heartRateRecord(const QJMarigoldData& sample, double time) {
    QJBinaryLogTypes::StreamingHeartRateData r;
    r.Time = time;
    r.dataSource = uint32_t(sample.dataSource);
    r.interpolation = uint32_t(sample.interpolation);
    r.HeartRate = sample.heartRate;
    r.confidence = sample.confidence;
    r.error = sample.error ? 1 : 0;
    r.timestamp = sample.timestamp;
    r.startTime = sample.startTime;
    r.sinceLastGood = sample.staleness;
    r.mode = uint32_t(sample.mode);
    return r;
}

std::optional<std::vector<uint8_t>> encodeHeartRate(const QJBinaryLogTypes::StreamingHeartRateData& r) {
    return encode(r);
}

namespace {
template <class T> T readLE(const uint8_t* p) {
    uint8_t b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        b[i] = p[i];
    T out;
    std::memcpy(&out, b, sizeof out);
    return out;
}
} // namespace

QJBinaryLogTypes::FallFalsePositiveSuppressionFeatures suppressionRecord(const uint8_t (&p)[48], double time,
                                                                         double timestamp) {
    QJBinaryLogTypes::FallFalsePositiveSuppressionFeatures r;
    r.Time = time;
    r.timestamp = timestamp;
    r.aopTsNow = readLE<uint64_t>(p + 0);
    r.aopTsSensor = readLE<uint64_t>(p + 8);
    r.aopTsImpact = readLE<uint64_t>(p + 16);
    r.seq = readLE<int16_t>(p + 24);
    r.sumHighQPeaksInHighFreqFFT = readLE<float>(p + 26);
    r.sumHighQPeaksInLowFreqFFT = readLE<float>(p + 30);
    r.sumHighQPeaksInDecLowFreqFFT = readLE<float>(p + 34);
    r.nPeaks = readLE<int32_t>(p + 38);
    r.normalizedIQR = readLE<float>(p + 42);
    return r;
}

QJBinaryLogTypes::PressureFilteredNoTemperature pressureRecord(const uint8_t (&report)[24], double eventTime) {
    QJBinaryLogTypes::PressureFilteredNoTemperature r;
    r.Time = eventTime;
    r.pressure = readLE<float>(report + 4);
    r.timestamp = readLE<uint64_t>(report + 8);
    return r;
}

std::optional<std::vector<uint8_t>> encodeSample(uint8_t kind, double time, double timestamp, const float (&values)[4],
                                                 uint64_t aopTs) {
    switch (kind) {
    case 0:
    case 1: {
        QJBinaryLogTypes::FallDataGyro200 gyro;
        QJBinaryLogTypes::FallDataAccel800 accel;
        auto fill = [&](auto& record) {
            record.Time = time, record.timestamp = timestamp, record.aopTs = aopTs;
            record.x = values[0], record.y = values[1], record.z = values[2];
            return encode(record);
        };
        return kind == 0 ? fill(accel) : fill(gyro);
    }
    case 2: {
        QJBinaryLogTypes::FallDataQuaternion6 record;
        record.Time = time, record.timestamp = timestamp, record.aopTs = aopTs;
        record.qx = values[0], record.qy = values[1], record.qz = values[2], record.qw = values[3];
        return encode(record);
    }
    default: return std::nullopt;
    }
}

} // namespace QJFallRecords
