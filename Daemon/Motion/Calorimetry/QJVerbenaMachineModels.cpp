/*
 * Estimates METs for stair climbing and elliptical epochs from a linear work-rate formula and,
 * when it is usable, the heart rate. The calibrator receives both estimates and returns a factor
 * that each model keeps from epoch to epoch and applies to its work rate. The stair model takes
 * the heart rate whenever it can and needs the factor only without one. The elliptical model
 * starts from the calibrated work rate and moves to the heart rate only when that is clearly
 * higher. Each model scales the charged METs last.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenaMachineModels.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"
#include "Platform/Time/PVTime.h"

namespace {

const PVLogRef& log() {
    return QJVerbena::log();
}

// v starts as the fallback, which therefore stands if the lookup writes nothing; any nonzero
// setting counts as true.
bool flag(const QJMotionSettings* settings, const char* key, bool fallback) {
    int64_t v = fallback ? 1 : 0;
    QJVerbenaModel::setting(settings, key, v);
    return v != 0;
}

// Without a database from the caller each model opens its own; the activity type tells the
// calibrator which exercise it serves.
QJWorkloadCalibrator makeCalibrator(uint32_t type, std::shared_ptr<QJWorkloadCalibratorRecorderDb> db) {
    if (!db)
        db = std::make_shared<QJWorkloadCalibratorRecorderDb>(false);
    return QJWorkloadCalibrator(type, 0, std::move(db));
}

} // namespace

// The settings are read once here and computeMETS uses the stored values. By default load
// calibration is off and the heart-rate mode on, while the elliptical model calibrates by default.
QJVerbenaStairClimbingModel::QJVerbenaStairClimbingModel(const QJMotionSettings* settings,
                                                         std::shared_ptr<QJWorkloadCalibratorRecorderDb> db)
    : fLoadCalibrationEnabled(flag(settings, "EnableStepperLoadCal", false)),
      fHeartRateMode(flag(settings, "EnableStepperHRModel", true)),
      fMetsScale(float(QJVerbenaModel::setting(settings, "StairModelMetsScale", 1.0))),
      fVo2MaxScale(float(QJVerbenaModel::setting(settings, "StepperVO2MaxScalingFactor", 1.0))),
      fCalibrator(makeCalibrator(QJMotionActivity::kTypeStairClimbing, std::move(db))) {
    QJ_COMMON_LOG(log(), kPVLogTypeDefault, 2,
                  "Stair Climbing, load calibration, %d, HR mode, %d, mets scaling factor, %f, VO2max "
                  "scaling factor, %f",
                  int(fLoadCalibrationEnabled), int(fHeartRateMode), double(fMetsScale),
                  double(fVo2MaxScale));
}

void QJVerbenaStairClimbingModel::activateInputs(const QJVerbenaModelInput& input, double t) {
    QJVerbenaModel::refreshInSession(input, t, input.heartRateInput);
}

QJMetsInfo QJVerbenaStairClimbingModel::computeMETS(const QJVerbenaModelInput& input) {
    const float f = input.activity.extras.machineFrequency;
    // A frequency of 0 or below yields the base of 2.9705 METs; 1.5 yields 1.5 * 4.5665 + 2.9705,
    // about 9.82.
    const float wr = std::max(f, 0.0f) * 4.5665f + 2.9705f;
    QJ_COMMON_LOG(
        log(), kPVLogTypeDebug, 2,
        "Stair Climbing, Work Rate Model, timestamp, %f, step frequency, %f, WRMETS, %f, sinceLastGood, %f",
        input.epochEnd, double(f), double(wr), input.heartRate.staleness);
    QJMetsInfo info;
    float mets = 0;
    // Calibration happens only inside this branch, so switching the heart-rate mode off also stops
    // the factor from being updated.
    if (fHeartRateMode && QJVerbenaHeartRateModel::isUsable(input)) {
        const QJBodyMetrics& m = input.bodyMetrics;
        // The VO2max scale is applied before calibration, so the calibrator sees the scaled
        // heart-rate METs.
        const float hr = QJVerbenaHeartRateModel::computeMETS(input, m.hrmin) * fVo2MaxScale;
        QJ_COMMON_LOG(
            log(), kPVLogTypeDebug, 2,
            "Stair Climbing, HR Rate Model, timestamp, %f, marigold(cpm), %f, marigoldmax(cpm), %f, "
            "marigoldmin(cpm), %f, vo2max(METs), %f, METS, %f",
            input.epochEnd, input.heartRate.heartRate, double(208.0f - 0.7f * m.age), double(m.hrmin),
            double(m.vo2max), double(hr));
        bool accepted = false;
        // The returned value is stored whether or not the calibration was accepted; accepted is
        // only logged in this model.
        if (fLoadCalibrationEnabled)
            fCalibrationValue = fCalibrator.computeCalibrationValue(&input, input.epochEnd, hr, wr, accepted);
        QJ_COMMON_LOG(
            log(), kPVLogTypeDebug, 2,
            "Stair Climbing, timestamp, %f, HRMETs, %f, WRMETs, %f, calibrationValue, %f, loadCalStatus, %d",
            input.epochEnd, double(hr), double(wr), double(fCalibrationValue), int(accepted));
        // The new factor does not touch this epoch's METs; it serves later epochs that have no
        // usable heart rate.
        mets = hr;
        info.metsHR = hr;
        info.userMetsSource = kHeartRate;
    } else {
        // With a stored factor of 0.8, a work rate of 9.82 is charged as about 7.86.
        mets = wr * fCalibrationValue;
        info.userMetsSource = kWorkRate;
    }
    QJ_COMMON_LOG(log(), kPVLogTypeDebug, 2, "Stair Climbing, timestamp, %f, finalMETS, %f, fMetsScaling, %f",
                  input.epochEnd, double(mets), double(fMetsScale));
    // metsWR is reported without the factor or the METs scale; only userMets carries them.
    info.metsWR = wr;
    info.userMets = mets * fMetsScale;
    return info;
}

QJVerbenaEllipticalModel::QJVerbenaEllipticalModel(const QJMotionSettings* settings,
                                                   std::shared_ptr<QJWorkloadCalibratorRecorderDb> db)
    : fMetsScale(float(QJVerbenaModel::setting(settings, "EllipticalModelMetsScale", 1.0))),
      fLoadCalibrationEnabled(flag(settings, "EnableEllipticalLoadCal", true)),
      fSwitchMargin(float(QJVerbenaModel::setting(settings, "EllipticalModelSwitchMargin", 0.4))),
      fCalibrator(makeCalibrator(QJMotionActivity::kTypeElliptical, std::move(db))) {
    QJ_COMMON_LOG(log(), kPVLogTypeDefault, 2,
                  "Ellptical, Load Calibration Enabled status, %d, WR-HR switch margin, %f",
                  int(fLoadCalibrationEnabled), double(fSwitchMargin));
}

void QJVerbenaEllipticalModel::activateInputs(const QJVerbenaModelInput& input, double t) {
    QJVerbenaModel::refreshInSession(input, t, input.heartRateInput);
}

QJMetsInfo QJVerbenaEllipticalModel::computeMETS(const QJVerbenaModelInput& input) {
    const QJBodyMetrics& m = input.bodyMetrics;
    const double duration = input.epochEnd - input.epochStart;
    // Needs an epoch of nonzero length, and the next line a nonzero weight, since both are
    // divisors.
    const float rate = float(double(input.steps.stepCount) / duration);
    const float feature = fResistance / m.weightKg * rate;
    // With 120 steps in 60 s the rate is 2; at resistance 5 and 70 kg the feature is about 0.143
    // and the result 1.15 + 3.48 + 4.93, about 9.55 METs.
    const float wr = 0.5748f * rate + 3.4781f + feature * 34.4748f;
    QJ_COMMON_LOG(log(), kPVLogTypeDebug, 2,
                  "Elliptical, Linear Regression, timestamp, %f, duration, %f, stepcount, %d, steprate, %f, "
                  "resistance, "
                  "%f, weight, %f, feature2, %f, mets, %f",
                  input.epochEnd, duration, int(input.steps.stepCount), double(rate), double(fResistance),
                  double(m.weightKg), double(feature), double(wr));
    // Stays 0 without a usable heart rate, which the switch below reads as nothing to compare
    // with.
    float hr = 0;
    int32_t candidate = kWorkRate;
    bool accepted = false;
    if (QJVerbenaHeartRateModel::isUsable(input)) {
        hr = QJVerbenaHeartRateModel::computeMETS(input, m.hrmin);
        QJ_COMMON_LOG(log(), kPVLogTypeDebug, 2,
                      "Elliptical, DT Regression, timestamp, %f, marigold(cpm), %f, marigoldmax(cpm), %f, "
                      "marigoldmin(cpm), %f, vo2max(METs), %f, METS, %f",
                      input.epochEnd, input.heartRate.heartRate, double(208.0f - 0.7f * m.age),
                      double(m.hrmin), double(m.vo2max), double(hr));
        if (fLoadCalibrationEnabled) {
            fCalibrationValue = fCalibrator.computeCalibrationValue(&input, input.epochEnd, hr, wr, accepted);
            // The source tells only whether this epoch's calibration was accepted; a factor kept
            // from earlier epochs still multiplies the work rate under kWorkRate.
            candidate = accepted ? kCalibratedWorkRate : kWorkRate;
        }
    }
    // Once the hold time has passed since the last calibration, a factor below 1 returns to 1, so
    // an old calibration stops lowering the METs; one above 1 is kept. The age is measured by the
    // current clock, not by the epoch's end.
    if (PVAbsoluteTimeGetCurrent() - fCalibrator.lastCalibrationTime() >= kCalibrationHold &&
        fCalibrationValue < 1)
        fCalibrationValue = 1;
    const float cwr = wr * fCalibrationValue;
    // The shortfall of the work rate as a share of the heart-rate METs. With a margin of 0.4, 10
    // against 5 gives 0.5 and takes the heart rate, while 10 against 7 gives 0.3 and keeps the
    // work rate. The -1 avoids a division by zero and stays below any margin of 0 or more.
    const float diff = hr > 0 ? (hr - cwr) / hr : -1;
    float mets = cwr;
    int32_t source = candidate;
    if (diff > fSwitchMargin) {
        mets = hr;
        source = kHeartRate;
    }
    QJ_COMMON_LOG(log(), kPVLogTypeDebug, 2,
                  "Elliptical, METs, timestamp, %f, hrMets, %f, wrMets, %f, calibrationValue, %f, calibrated "
                  "wrMets, %f, "
                  "HR-WR diff, %f, mets, %f, metsSource, %d, fMetsScaling, %f, loadCalStatus, %d",
                  input.epochEnd, double(hr), double(wr), double(fCalibrationValue), double(cwr),
                  double(diff), double(mets), int(source), double(fMetsScale), int(accepted));
    QJMetsInfo info;
    info.metsHR = hr;
    info.metsWR = wr;
    // The scale comes after the switch, so changing it alters the charged METs but never which
    // source is picked.
    info.userMets = mets * fMetsScale;
    info.userMetsSource = source;
    return info;
}
