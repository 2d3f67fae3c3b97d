#pragma once
// QJVerbenaCycleModel: the outdoor cycling calorie model. For now only its work-rate function, which the
// outdoor-cycle stop detector shares; the model comes with the calorie controller.
class QJVerbenaCycleModel {
public:
    // METs of riding at speed (m/s) with vertical speed (m/s) for weight (kg): rolling resistance
    // 0.194 v, climbing 7.884 vs and air drag 0.168 v^3 / weight, times 4.285; 0 without a weight.
    static float computeWRMETS(const float speed, const float verticalSpeed, const float weight);
};
