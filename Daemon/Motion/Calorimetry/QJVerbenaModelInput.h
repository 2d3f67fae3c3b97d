#pragma once
// QJVerbenaModelInput: the snapshot every calorie model computes its METs from. It holds the user's body
// metrics and the calorimetry's eight inputs (owned by the notifier) and, on setTime, copies what they
// hold for one epoch into its own fields: the activity record, the step-count window, the latest heart
// rate, GPS, elevation, coarse elevation, swim and fitness-machine samples. Missing samples stay zeroed;
// the models test for zero. It also carries the body-metrics functions (defaults from the settings, the
// derived VO2max, the estimated minimum heart rate, the onset-based VO2max).
//
// Calorimetry notifier's silo only; no locks.
#include "Daemon/Motion/Calorimetry/QJVerbenametryInputs.h"

#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"

#include <cstdint>
#include <string>

class QJMotionSettings;

class QJVerbenaModelInput {
public:
    // The step-count window between a later entry r and an earlier one d: differences are r minus d;
    // pace, cadence, the flags and the trailing fields come from d. All zero (but the two marked) when no
    // window was found.
    struct StepWindow {
        int32_t recordId = 0;   // r's
        double timestamp = 0;   // r's
        double startTime = 0;   // r's
        int32_t stepCount = 0;  // difference of the counts
        double distance = 0;    // calibrated distance difference, m
        double rawDistance = 0; // raw distance difference, m
        int32_t floorsAscended = 0;
        int32_t floorsDescended = 0;
        double pace = 0; // s/m
        double cadence = 0;
        double activeTime = 0; // difference, s
        bool isOdometerDistance = false;
        bool pedestrianGpsAvailable = false; // d's odometer-pace flag
        int32_t pushCount = 0;               // wheel pushes, difference
        int32_t workoutType = 0;             // d's
        uint8_t stroller = 0;                // 1 while pushing a stroller (d's arm-constrained state)
        int32_t unsetIndex = -1;
        int32_t unsetCount = 0;
    };

    // The eight inputs in their order (heart rate, GPS, elevation, coarse elevation, step count, activity,
    // swim, fitness machine). settings: where the body-metrics defaults are read (null: the motion
    // settings).
    QJVerbenaModelInput(QJVerbenaInput<QJMarigoldData>& heartRate, QJVerbenaInput<QJOdometerEntry>& gps,
                        QJVerbenaInput<QJElevationChangeEntry>& elevation,
                        QJVerbenaInput<QJCoarseElevationChangeEntry>& coarseElevation,
                        QJVerbenaInput<QJStepCountEntry>& stepCount,
                        QJVerbenaInput<QJVerbenametryMediatedActivity>& activity,
                        QJVerbenaInput<QJSwimEntry>& swim,
                        QJVerbenaInput<_QJFitnessMachineData>& fitnessMachine,
                        const QJMotionSettings* settings = nullptr);
    // Over the notifier's eight inputs.
    explicit QJVerbenaModelInput(QJVerbenametryInputs& inputs, const QJMotionSettings* settings = nullptr);

    void setTime(double t);
    // update(t) on the eight inputs in their order.
    void updateInputs(double t);
    // Whether the inputs that the epoch's activity needs can serve t.
    bool isDataAvailable(double t) const;
    // The heart-rate input has a sample for currentTime and its heart rate is not 0.
    bool hasHeartRate() const;
    void updateBodyMetrics(const QJBodyMetrics& metrics);

    // max(derived, revised, 7) METs from gender, age, PAL and BMI.
    static float computeDerivedVo2max(const QJBodyMetrics m);
    // The resting heart rate that the derived VO2max implies, never above 65 bpm.
    static float estimateHRmin(const QJBodyMetrics& m);
    // METs from the onset heart rate, or -1 unless x is the stored onset and lies 10 bpm below hrmin.
    float computeOnsetVo2max(double x) const;
    // The controller's log line of the epoch.
    std::string description() const;

    // Whether the epoch's activity record is in a workout session (it overrides the activity).
    bool inSession() const { return activity.isOverridden; }
    int32_t activityType() const { return activity.activity.type; }

    QJBodyMetrics bodyMetrics;
    double currentTime = 0;
    QJVerbenaInput<QJMarigoldData>* heartRateInput;
    QJVerbenaInput<QJOdometerEntry>* gpsInput;
    QJVerbenaInput<QJElevationChangeEntry>* elevationInput;
    QJVerbenaInput<QJCoarseElevationChangeEntry>* coarseElevationInput;
    QJVerbenaInput<QJStepCountEntry>* stepCountInput;
    QJVerbenaInput<QJVerbenametryMediatedActivity>* activityInput;
    QJVerbenaInput<QJSwimEntry>* swimInput;
    QJVerbenaInput<_QJFitnessMachineData>* fitnessMachineInput;

    QJVerbenametryMediatedActivity activity;
    StepWindow steps;
    QJMarigoldData heartRate;
    double stepDuration = 0;
    double epochStart = 0;
    double epochEnd = 0;
    double stepBegin = 0;
    double stepEnd = 0;
    QJOdometerEntry gps;
    QJElevationChangeEntry elevation;
    QJSwimEntry swim;
    QJCoarseElevationChangeEntry coarseElevation;
    _QJFitnessMachineData fitnessMachine;

private:
    void readBodyMetricsDefaults(const QJMotionSettings* settings);
};
