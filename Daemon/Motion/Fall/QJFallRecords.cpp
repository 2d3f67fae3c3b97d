#include "Daemon/Motion/Fall/QJFallRecords.h"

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
std::optional<std::vector<uint8_t>> encodeState(const QJBinaryLogTypes::FallState& r) {
    return encode(r);
}
std::optional<std::vector<uint8_t>> encodeWrist(const QJBinaryLogTypes::FallWristState& r) {
    return encode(r);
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
