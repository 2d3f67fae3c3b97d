#pragma once
// QJVerbenaHeartRateModel: the heart-rate side shared by the calorie models and the outdoor-cycle stop
// detector. For now only the normalised-METs curve; the models that use it come with the calorie
// controller.
class QJVerbenaHeartRateModel {
public:
    // The fraction of VO2max in use at heart-rate reserve fraction fhr ((max - hr) / (max - rest)):
    // intercept - slope * fhr for fhr > 0, else the intercept, never below 0; (0.7123, 0.8856) above 18
    // years, (0.71301234, 0.88648564) up to 18.
    static float computeNormMETS(float fhr, float userAge);
};
