#pragma once
#include <cstdint>
// The plain records of raw motion samples, shared by every sensor notifier and its consumers: a time
// stamp in seconds of the monotonic machine clock and three floats x, y, z in device axes (g for
// acceleration, degrees per second for rotation rate, microtesla for the magnetic field), or pressure
// and temperature. Trivially copyable: the dispatchers copy them byte for byte.
using QJMotionTypeTimestamp = double;

struct QJMotionTypeVector3 {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct QJMotionTypeAcceleration {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct QJMotionTypeRotationRate {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct QJMotionTypeMagneticField {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct QJMotionTypePressure {
    float pressure = 0;
    float temperature = 0;
};

// The compass solution: the calibrated field in device axes (microtesla), its magnitude and inclination
// (degrees), the heading accuracy and the calibration level (0 or below: none; 3 and above: usable).
struct QJMotionTypeCompass {
    float x = 0;
    float y = 0;
    float z = 0;
    float magnitude = 0;
    float inclination = 0;
    float accuracy = -1;
    int32_t level = 0;
};
