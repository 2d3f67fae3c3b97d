#pragma once
// QJVerbenaHeartRateModel: the heart-rate side of the calorie models (the cycle, stair-stepper,
// elliptical, calisthenics, pedestrian, yoga, high-intensity and stationary-cycle models) and of the
// outdoor-cycle stop detector. The normalised-METs curve lives in qj_calorimetry_functions (the stop
// detector's library); the recipe over the model input in qj_calorimetry_models.
class QJVerbenaModelInput;

class QJVerbenaHeartRateModel {
public:
    // A heart rate older than this (seconds since the last good one) counts as absent.
    static constexpr double kStaleness = 30;

    // The fraction of VO2max in use at heart-rate reserve fraction fhr ((max - hr) / (max - rest)):
    // intercept - slope * fhr for fhr > 0, else the intercept, never below 0; (0.7123, 0.8856) above 18
    // years, (0.71301234, 0.88648564) up to 18.
    static float computeNormMETS(float fhr, float userAge);
    // The model input has a heart rate for its time and it is fresh.
    static bool isUsable(const QJVerbenaModelInput& input);
    // The reserve fraction (HRmax - hr) / (HRmax - rest), HRmax = 208 - 0.7 age (not the stored hrmax).
    static float reserveFraction(const QJVerbenaModelInput& input, float restingRate);
    // vo2max x computeNormMETS of the reserve fraction.
    static float computeMETS(const QJVerbenaModelInput& input, float restingRate);
};
