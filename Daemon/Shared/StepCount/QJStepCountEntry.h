#pragma once
// The step-count record of the step-count service (notification 0 of "QJStepCountNotifier") and of its
// history "StepCountHistory". On input count, floors, active time and elevations are the coprocessor's raw
// running counters and the distances are increments; stored and published, they are cumulative totals.
#include <cstdint>
#include <string>

struct QJAccelerometerPace {
    double calibrated = 0;
    double lowerBound = 0;
    double upperBound = 0;
};

// One byte of flags of the coprocessor's false-step detector.
union FalseStepDetectorStateUnion {
    struct FalseStepDetectorState {
        uint8_t accelPoseXHigh : 1;
        uint8_t accelVarXYZLow : 1;
        uint8_t gyroNumSamplesSufficient : 1;
        uint8_t gyroVarXHigh : 1;
        uint8_t consecutiveRequirement : 1;
        uint8_t isVehicularLowConfidence : 1;
        uint8_t isVehicularHighConfidence : 1;
        uint8_t consistentStepsProtection : 1;
    } bits;
    uint8_t data = 0;
};

struct QJStepCountEntry {
    double timestamp = 0;     // monotonic (mach absolute) time of arrival (s)
    double startTime = 0;     // absolute time (s); orders, thins and selects the history
    double firstStepTime = 0; // 0: none
    uint32_t count = 0;
    double distance = 0; // m
    double rawDistance = 0;
    uint32_t floorsAscended = 0;
    uint32_t floorsDescended = 0;
    double currentPace = 0;    // units of the step source
    double currentCadence = 0; // not stored
    double activeTime = 0;     // s
    int32_t recordId = 0;      // 0 before storage
    std::string sourceId;      // identifier of the database the record came from; empty: none
    bool isOdometerDistance = false;
    bool isOdometerPace = false;
    QJAccelerometerPace accelerometerPace;
    uint32_t pushCount = 0;
    uint32_t workoutType = 0;
    uint8_t pedometerArmConstrainedState = 0;
    uint32_t elevationAscended = 0;
    uint32_t elevationDescended = 0;
    FalseStepDetectorStateUnion falseStepDetectorState;
    uint8_t falseStepsSuppressed = 0;
    uint8_t distanceSource = 0;
};

// The differences over a queried range; all zero when the query failed.
struct QJStepDistance {
    int32_t count = 0;
    double distance = 0;
    double rawDistance = 0;
    int32_t floorsAscended = 0;
    int32_t floorsDescended = 0;
    double activeTime = 0;
    int32_t pushCount = 0;
};
