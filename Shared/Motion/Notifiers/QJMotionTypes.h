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

// The compass solution (the compass's sample carries it; the 9-axis fusion reads the calibrated field, its
// magnitude and inclination, the accuracy and the level: 0 or below none, 3 and above usable).
struct QJMotionTypeCompass {
    float magneticField[3] = {};   // coprocessor variants: magnetic north in device axes (unit vector)
    float calibratedField[3] = {}; // microtesla, bias removed
    float magneticHeading = 0;     // degrees in [0, 360)
    float trueHeading = -1;        // degrees; -1 without a declination
    float accuracy = -1;           // degrees; -1 when unknown
    int32_t calibrationLevel = 0;
    bool biasInDatabase = false;
    float magnitude = 0;               // microtesla
    float inclination = 0;             // degrees
    float horizontal = 0;              // microtesla
    double attitude[4] = {1, 0, 0, 0}; // w, x, y, z
};
