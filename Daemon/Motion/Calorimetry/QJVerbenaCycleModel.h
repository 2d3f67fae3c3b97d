#pragma once
// QJVerbenaCycleModel: the outdoor cycling calorie model. METs from heart rate and from the work of
// rolling resistance, climbing and air drag at the GPS speed and vertical speed; which one the user is
// charged depends on which inputs the epoch has. The work-rate function is shared with the outdoor-cycle
// stop detector (qj_calorimetry_functions); the model lives in qj_calorimetry_models.
#include "Daemon/Motion/Calorimetry/QJVerbenaModel.h"

class QJVerbenaCycleModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kDefaultMets = 4.4020891189575195f;
    static constexpr double kMaximumSpeed = 25;        // m/s
    static constexpr double kMaximumVerticalSpeed = 5; // m/s
    static constexpr double kHeartRateStaleness = 30;  // s

    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    void activateInputs(const QJVerbenaModelInput& input, double t) override;
    // Heart-rate METs from the onset rate; 0 without a heart rate.
    float computeHRMets(const QJVerbenaModelInput& input) const;
    // Work-rate METs at speeds raised to at least 0; an uphill epoch counts its climbing share.
    float computeLinearRegressionWR(float speed, float verticalSpeed, const QJVerbenaModelInput& input) const;
    // METs of riding at speed (m/s) with vertical speed (m/s) for weight (kg): rolling resistance
    // 0.194 v, climbing 7.884 vs and air drag 0.168 v^3 / weight, times 4.285; 0 without a weight.
    static float computeWRMETS(const float speed, const float verticalSpeed, const float weight);
};
