#pragma once
// The calorie models of the stair stepper (2065) and the elliptical (2048): work-rate METs from the
// machine rhythm the wrist sees, heart-rate METs, and each a workload calibrator that learns how the work
// rate must be scaled for this user.
#include "Daemon/Motion/Calorimetry/QJVerbenaModel.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibrator.h"

#include <memory>

class QJMotionSettings;
class QJWorkloadCalibratorRecorderDb;

// Heart rate when it is fresh (and "EnableStepperHRModel"), else the calibrated work rate.
class QJVerbenaStairClimbingModel final : public QJVerbenaModelInterface {
public:
    // settings: null for the motion settings; db: the calibrator's history (null: the daemon's).
    explicit QJVerbenaStairClimbingModel(const QJMotionSettings* settings = nullptr,
                                         std::shared_ptr<QJWorkloadCalibratorRecorderDb> db = {});
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    void activateInputs(const QJVerbenaModelInput& input, double t) override;
    float calibrationValue() const { return fCalibrationValue; }
    const QJWorkloadCalibrator& calibrator() const { return fCalibrator; }

private:
    float fCalibrationValue = 1.0f;
    bool fLoadCalibrationEnabled = false;
    bool fHeartRateMode = true;
    float fMetsScale = 1.0f;
    float fVo2MaxScale = 1.0f;
    QJWorkloadCalibrator fCalibrator;
};

// The calibrated work rate, unless heart rate tells of more by the switch margin; a calibration below 1
// not refreshed for 300 s is dropped.
class QJVerbenaEllipticalModel final : public QJVerbenaModelInterface {
public:
    static constexpr double kCalibrationHold = 300;
    explicit QJVerbenaEllipticalModel(const QJMotionSettings* settings = nullptr,
                                      std::shared_ptr<QJWorkloadCalibratorRecorderDb> db = {});
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    void activateInputs(const QJVerbenaModelInput& input, double t) override;
    float calibrationValue() const { return fCalibrationValue; }
    const QJWorkloadCalibrator& calibrator() const { return fCalibrator; }

private:
    float fCalibrationValue = 1.0f;
    float fResistance = 3.0377319f;
    float fMetsScale = 1.0f;
    bool fLoadCalibrationEnabled = true;
    float fSwitchMargin = 0.4f;
    QJWorkloadCalibrator fCalibrator;
};
