#pragma once
// One sample of the multi-run gyro calibration database: a bias at a temperature in a calibration round
// (-1 the factory round, 0 and up the runs, -2 estimates taken outside runs), as the table
// "GyroMultiCalibration" holds it, and the order the points of a load and of a run are sorted in before
// they are merged. The round decides; the other keys only make the order total, so that equal rounds sort
// the same way on every run.
#include <cstdint>
#include <initializer_list>

struct QJGyroCalibrationPoint {
    float biasX = 0;       // "BiasX"
    float biasY = 0;       // "BiasY"
    float biasZ = 0;       // "BiasZ"
    float temperature = 0; // "Temperature"
    int32_t round = 0;     // "Round"
};

// Strict less-than: round, then temperature, bias x, y and z, all ascending; the first key that differs
// decides. Float keys are compared only with < and >, so a NaN key decides nothing and the next one is
// compared.
inline bool operator<(const QJGyroCalibrationPoint& a, const QJGyroCalibrationPoint& b) {
    if (a.round != b.round)
        return a.round < b.round;
    for (auto key : {&QJGyroCalibrationPoint::temperature, &QJGyroCalibrationPoint::biasX,
                     &QJGyroCalibrationPoint::biasY, &QJGyroCalibrationPoint::biasZ}) {
        if (a.*key < b.*key)
            return true;
        if (a.*key > b.*key)
            return false;
    }
    return false;
}
