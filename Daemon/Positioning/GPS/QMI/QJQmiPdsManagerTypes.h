#pragma once
// The records the baseband GPS controllers hand the position-service manager with its assistance
// requests: motion state, direction of travel, vehicle sensor batches and predicted line-of-sight
// satellites. Plain values, any thread. QJQmiPdsManagerBlock is a block the adapter runs with the manager
// on its silo.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class QJQmiPdsManager;
using QJQmiPdsManagerBlock = std::function<void(QJQmiPdsManager&)>;

namespace QJQmiPdsManager_Type {

struct MotionDataInfo {
    int32_t state = 0;
    int32_t mode = 0;
    int32_t subMode = 0;
    float confidence = 0;
    uint16_t age = 0;
    uint16_t timeout = 0;
};
struct DirectionOfTravelInfo {
    uint64_t utcMs = 0;
    float course = 0;
    float courseUncertainty = 0;
    uint8_t reliability = 0;
};
struct VehicleSample {
    double time = 0; // seconds
    float x = 0, y = 0, z = 0;
};
struct OdometerSample {
    double time = 0;     // seconds
    double distance = 0; // metres, accumulated
};
struct VehicleSensorData {
    uint64_t accelAxes = 0;
    std::vector<VehicleSample> accel;
    uint64_t gyroAxes = 0; // bit 0 x, bit 1 y, bit 2 z
    std::vector<VehicleSample> gyro;
    uint64_t odometerFlags = 0;
    std::vector<OdometerSample> odometer;
};
// Predicted line-of-sight satellites: (satellite id, probability) pairs.
struct PlosAssistance {
    std::vector<std::pair<uint8_t, float>> list;
};

} // namespace QJQmiPdsManager_Type
