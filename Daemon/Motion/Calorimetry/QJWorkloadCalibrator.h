#pragma once
// QJWorkloadCalibrator: the workload calibration of a calorie model (stair climbing 2065, elliptical
// 2048), a member by value of the model. Construction bootstraps the calibration value from the history
// of the last three weeks (the mean of the steady records of the activity type); without such records it
// stays 1.0. The calibration itself belongs to the calorimetry models.
#include <cstdint>
#include <memory>
#include <vector>

class QJWorkloadCalibratorRecorderDb;

class QJWorkloadCalibrator {
public:
    static constexpr double kHistorySpan = 1814400; // s, 21 days
    static constexpr double kSteadyDeviation = 0.5;

    QJWorkloadCalibrator(uint32_t activityType, int32_t mode);
    // With a history of the caller's (tests, in-memory databases).
    QJWorkloadCalibrator(uint32_t activityType, int32_t mode,
                         std::shared_ptr<QJWorkloadCalibratorRecorderDb> db);
    ~QJWorkloadCalibrator();

    void bootstrapCalibrationValueFromDb();

    float calibrationValue() const { return fCalibrationValue; }
    double lastCalibrationTime() const { return fLastCalibrationTime; }
    double entryStartTime() const { return fEntryStartTime; }
    uint32_t activityType() const { return fActivityType; }
    int32_t mode() const { return fMode; }

private:
    double fEntryStartTime = 0;
    double fLastCalibrationTime = 0;
    float fCalibrationValue = 1.0f;
    uint32_t fActivityType;
    int32_t fMode;
    std::shared_ptr<QJWorkloadCalibratorRecorderDb> fDb;
    std::vector<double> fSamples[4];
    int32_t fStatisticsCount = 0;
    double fStatisticsMean = 0;
    double fStatisticsSquares = 0;
};

// The exercise-minute estimator's starting state: everything zero or empty, the intensity scaling
// factor neutral (1.0) until body metrics replace it.
class QJExerciseMinuteEstimator {
public:
    double intensityScalingFactor() const { return fIntensityScalingFactor; }

private:
    double fIntensityScalingFactor = 1.0;
};
