#pragma once
// One stored compass calibration of the bias database (a row of "CompassCalibration"), and the cluster
// entry of "ClusterCompassCalibration", which extends it with the spread of its members.
#include <cstdint>

struct QJCompassDatabaseRecord {
    int64_t rowid = 0;
    // Raw magnetometer reading when the bias was found, in the magnetometer's units.
    float magneticFieldX = 0;
    float magneticFieldY = 0;
    float magneticFieldZ = 0;
    // The hard-iron offset, same units.
    float biasX = 0;
    float biasY = 0;
    float biasZ = 0;
    int32_t level = 0;     // compass calibration level of the calibration
    float magnitude = 0;   // of the calibrated field
    float inclination = 0; // degrees: 90 minus the angle between calibrated field and acceleration
    double timestamp = 0;  // absolute time of the calibration or of its last use
};

struct QJCompassClusterRecord : QJCompassDatabaseRecord {
    float magnitudeStd = 0;
    float inclinationStd = 0;
    int32_t count = 0; // calibrations in the cluster
};
