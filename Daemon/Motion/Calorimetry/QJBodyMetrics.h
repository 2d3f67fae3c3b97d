#pragma once
// The user's body metrics as the calorimetry publishes them (its notification 2) and the motion models
// read them. A plain record, copied by value; each holder starts from the values below, or from the motion
// services' defaults (QJBodyMetricsMotionDefaults) until calorimetry publishes the user's.
#include <cstdint>

struct QJBodyMetrics {
    uint32_t gender = 0;
    float heightM = 0;
    float weightKg = 0;
    float vo2max = 0; // METs
    float age = 30;   // years
    float hrmin = 65; // beats per minute
    float hrmax = 0;
    float hronset = 65;
    float pal = 0; // physical activity level
    uint32_t condition = 0;
    float runningVo2max = 0; // METs

    // Equal when all eleven fields are.
    bool operator==(const QJBodyMetrics&) const = default;
};

// What the motion services (the mediator, the workout predictor's inputs, the heart-rate notifier) hold
// until calorimetry publishes the user's: 1.7 m, 68.03 kg, age 30, heart rate 65 to 180 with onset 65,
// physical activity level 4.
inline QJBodyMetrics QJBodyMetricsMotionDefaults() {
    QJBodyMetrics m;
    m.gender = 0;
    m.heightM = 1.7f;
    m.weightKg = 68.03f;
    m.vo2max = 0;
    m.age = 30;
    m.hrmin = 65;
    m.hrmax = 180;
    m.hronset = 65;
    m.pal = 4.0f;
    m.condition = 0;
    m.runningVo2max = 0;
    return m;
}

// What the motion loggers (the motion logger, the workout recording) write until calorimetry publishes the
// user's: the motion defaults with a VO2max of 10 METs and a running VO2max of 7.
inline QJBodyMetrics QJBodyMetricsLoggerDefaults() {
    QJBodyMetrics m = QJBodyMetricsMotionDefaults();
    m.vo2max = 10.0f;
    m.runningVo2max = 7.0f;
    return m;
}
