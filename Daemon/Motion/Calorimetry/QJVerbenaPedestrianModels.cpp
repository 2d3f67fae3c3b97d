/*
 * Estimates METs for walking, running and standing about by weighing speed and grade against heart
 * rate, a treadmill's own readings and arm movement. For each epoch the pedestrian model first has
 * activateInputs set the workout and indoor flags on both of its sub-models, then computeMETS
 * picks running or walking, and the shared base chooses among the work-rate, heart-rate and
 * treadmill values. Those flags decide where speed comes from and whether heart rate may win, so a
 * stale flag changes the result. The semi-stationary model stands apart: it owns a walking model
 * and takes its work rate directly, without that choice.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenaPedestrianModels.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kMphPerMs = 2.2369399f;
// Also the level the work rate has to exceed before heart rate may replace it, so a workout epoch
// resting on this floor is never charged by heart rate.
constexpr float kMinimumSessionMets = 2.1f;

float walkingMets(float mph, float scale) {
    // The curve has its lowest point near 1.1 mph and climbs again towards 3.14 at standstill, so
    // callers must deal with speeds below 1 mph themselves. At 3 mph it gives 3.97 before scaling;
    // the cap of 8 applies after it.
    return std::min((0.3564f * mph * mph - 0.793f * mph + 3.142f) * scale, 8.0f);
}

float runningMets(float mph, float scale) {
    // Has no cap of its own; callers limit the result to 20. At 6 mph it gives 9.58, and at 0 the
    // constant 0.34 remains.
    return (1.5395f * mph + 0.34316f) * scale;
}

// Seconds the epoch's step distance was walked in: the step window's duration where there is a window (its
// entries lie as far apart as the step counts came, which need not be the epoch's length), else the epoch.
double stepSeconds(const QJVerbenaModelInput& input) {
    return input.stepEnd > input.stepBegin ? input.stepDuration : input.epochEnd - input.epochStart;
}

// The treadmill's speed in mph, 0 outside a walking or running pace (1 to 16 mph).
float treadmillSpeed(const QJVerbenaModelInput& input) {
    // A rejected speed of 0 does not drop the sample: the walking model answers it with 2.1 METs
    // and the running formula with its scaled constant.
    const double v = input.fitnessMachine.speed;
    return v > 0.44704 && v <= 7.142857 ? float(v) * kMphPerMs : 0;
}

} // namespace

// The pedestrian interface.

QJVerbenaPedestrianModelInterface::QJVerbenaPedestrianModelInterface() {
    // Stays -1 without a cache, which gives the lower bound. The count is read once here, so a
    // later change does not reach an existing model.
    int active = -1;
    if (QJDaemonCache* cache = QJDaemonCache::instance())
        cache->get("NumActiveCalibrations", active);
    fMetsHrUpperBound = active > 0 ? 1.3f : 1.2f;
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2, "Pedestrian, metsHrUpperBound, %.1f ",
                  double(fMetsHrUpperBound));
}

QJMetsInfo QJVerbenaPedestrianModelInterface::computeMETS(const QJVerbenaModelInput& input) {
    QJMetsInfo info;
    info.userMetsSource = info.truthMetsSource = kDefaultValue;
    const float wr = computeWorkRateMETS(input);
    const float hr = computeHeartRateMETS(input);
    // The heart-rate value is computed first because the treadmill estimate takes it as an
    // argument, though the walking and running models ignore it.
    const float fm = input.inSession() ? computeFitnessMachineMETS(input, hr) : 0;
    // Relative to the work rate; unknown (-1) without a heart rate, and without a work rate to compare it
    // with (a walk below 1 mph outside a workout), which would make it infinite in the session metrics.
    const float diff = hr > 0 && wr > 0 ? (hr - wr) / wr : -1;
    info.metsWR = wr;
    info.metsHR = hr;
    info.metsFM = fm;
    info.hrwrDiff = diff;
    // With a work rate of 6, heart-rate METs of 9 give a difference of 0.5: outdoors the user gets
    // 7.2 at a bound of 1.2, indoors the full 9. Heart-rate METs of 6.5 differ by only 0.08 and
    // leave the 6 in place. Once heart rate wins, the treadmill value is not considered.
    const bool useHeartRate = wr > kMinimumSessionMets && fOverride && diff > 0.1f;
    if (useHeartRate) {
        info.userMets = info.truthMets = fIndoor ? hr : std::min(wr * fMetsHrUpperBound, hr);
        info.userMetsSource = info.truthMetsSource = kHeartRate;
    } else {
        // The larger value goes to both results, but only the truth source names the treadmill;
        // the user's source reads work rate in either case.
        info.userMets = info.truthMets = std::max(wr, fm);
        info.userMetsSource = kWorkRate;
        info.truthMetsSource = fm > wr ? kFitnessMachine : kWorkRate;
    }
    QJ_COMMON_LOG(
        QJVerbena::log(), kPVLogTypeDebug, 2,
        "Pedestrian, wrMets, %f,  fmMets, %f, hrMets, %f, hrwrDiff, %f, useHrMets, %d, userMets, %f",
        double(wr), double(fm), double(hr), double(diff), int(useHeartRate), double(info.userMets));
    return info;
}

float QJVerbenaPedestrianModelInterface::computeHeartRateMETS(const QJVerbenaModelInput& input) const {
    // A return of 0 means unknown, and computeMETS then stays with the work rate or the treadmill.
    if (!QJVerbenaHeartRateModel::isUsable(input) || isHeartRateCadenceLocked(input))
        return 0;
    const QJBodyMetrics& m = input.bodyMetrics;
    const float hrmax = 208.0f - 0.7f * m.age;
    // An onset rate at or above hrmax would make the divisor zero or negative, so the fraction is
    // set to 1, the value of a heart still at its onset rate.
    const float f = m.hronset < hrmax ? QJVerbenaHeartRateModel::reserveFraction(input, m.hronset) : 1.0f;
    return m.vo2max * QJVerbenaHeartRateModel::computeNormMETS(f, m.age);
}

bool QJVerbenaPedestrianModelInterface::isHeartRateCadenceLocked(const QJVerbenaModelInput& input) {
    const double hr = input.heartRate.heartRate, cadence = input.steps.cadence;
    if (!(hr > 0) || !(cadence > 0))
        return false;
    // Cadence is in steps per second. A heart rate of 150 with a cadence of 1.7 gives a ratio of
    // 1.47, which lies 0.47 from a whole number but only 0.03 from a half, so m is 0.03 and the
    // rate is rejected below a confidence of 0.9.
    const double r = hr / (cadence * 60);
    const double c = std::fabs(r - std::round(r));
    const double m = std::min(c, std::fabs(0.5 - c));
    const double confidence = input.heartRate.confidence;
    return (m < 0.05 && confidence < 0.9) || (m >= 0.05 && m <= 0.075 && confidence < 0.75);
}

float QJVerbenaPedestrianModelInterface::evaluateRatioPolynomial(int32_t mode, const float (&k)[6],
                                                                 float numerator, float denominator,
                                                                 float scale) {
    if (mode != 1 || !(scale > 0))
        return 1.0f;
    // x is a slope, so both speeds must be in the same unit. Below 0.5 the quotient would jump
    // about or divide by zero, so the ground counts as level.
    const float x = denominator >= 0.5f ? numerator / denominator : 0;
    const double xd = x;
    const double sum = double(k[0]) * std::pow(xd, 5) + double(k[1]) * std::pow(xd, 4) +
                       double(k[2]) * std::pow(xd, 3) + double(k[3]) * xd * xd + double(k[4] * x) +
                       double(k[5]);
    // In both the walking and running tables the divisor equals the last coefficient, so level
    // ground gives exactly 1; a change to one needs the other changed too. A walking slope of 0.05
    // sums to 3.60, which divided by 2.5 is a factor of 1.44.
    return float(sum) / scale;
}

float QJVerbenaPedestrianModelInterface::workRateSpeed(const QJVerbenaModelInput& input) const {
    // In a workout the pace in seconds per metre is inverted: 0.5 s/m is 4.47 mph. Paces outside
    // roughly 1 to 16 mph, including a missing pace of 0, give speed 0.
    if (fOverride) {
        const double pace = input.steps.pace;
        return pace > 0.14 && pace <= 2.23694 ? float(2.23694 / pace) : 0;
    }
    // Outside a workout 4 m in 2.56 s make 3.5 mph; an empty duration gives 0 instead of a
    // division by zero.
    const double d = stepSeconds(input);
    return d > 0 ? float(input.steps.distance * double(kMphPerMs) / d) : 0;
}

int32_t QJVerbenaPedestrianModelInterface::gradeType(const QJVerbenaModelInput& input) const {
    // Any type but 1 makes the grade factor 1, so indoors the elevation input cannot add METs; a
    // treadmill's incline enters through treadmillMETS instead.
    return fIndoor ? 2 : input.elevation.gradeType;
}

float QJVerbenaPedestrianModelInterface::treadmillMETS(const QJVerbenaModelInput& input, const char* name,
                                                       float (*metsAt)(float, float), float scale,
                                                       const float (&grade)[6], float gradeDivisor) const {
    // The flag comes from activateInputs and the type from the epoch's own record, and both must
    // agree before the treadmill counts.
    if (!fOverride || !QJMotionActivity::isTypeIndoorPedestrian(input.activityType()))
        return 0;
    const _QJFitnessMachineData& fm = input.fitnessMachine;
    if (!(fm.startTime > 0))
        return 0;
    const float s = treadmillSpeed(input);
    const float vs = float(fm.verticalSpeed);
    // A level or falling belt passes mode 2 and so gets factor 1. At 3 mph with 0.067 m/s of climb
    // the slope is 0.05, and 3.97 METs become about 5.7. The cap comes last, so it also limits the
    // grade's share.
    const float result = std::min(
        metsAt(s, scale) * evaluateRatioPolynomial(vs > 0 ? 1 : 2, grade, vs * kMphPerMs, s, gradeDivisor),
        20.0f);
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "%s,fitness machine,computeTime,%.3f,startTime,%.3f,wr,%f,vertSpeed,%f,mets,%f", name,
                  input.currentTime, fm.startTime, double(s), double(vs), double(result));
    return result;
}

// Walking.

QJVerbenaWalkModel::QJVerbenaWalkModel(const QJMotionSettings* settings)
    : fMetsScale(float(QJVerbenaModel::setting(settings, "WalkModelMetsScale", 1.0))) {}

float QJVerbenaWalkModel::level(float mph) const {
    return walkingMets(mph, fMetsScale);
}

float QJVerbenaWalkModel::computeWorkRateMETS(const QJVerbenaModelInput& input) {
    const float s = workRateSpeed(input);
    // Below 1 mph a workout still earns the floor, while outside one the result is 0, which
    // computeMETS must not divide by.
    const float mets = s >= 1 ? level(s) : (fOverride ? kMinimumSessionMets : 0);
    const bool stroller = input.steps.stroller == 1;
    const float base = std::min(mets * (stroller ? 1.1f : 1.0f), 20.0f);
    const int32_t grade = gradeType(input);
    // Converted to mph to match s, since their quotient is the slope.
    const float vs = float(input.elevation.verticalSpeed) * 2.23694f;
    const float result = std::min(evaluateRatioPolynomial(grade, kGrade, vs, s, kGradeDivisor) * base, 20.0f);
    // Each call also reports the whole part of the grade's share to the shared tracking instance,
    // so this is no pure calculation; the semi-stationary model triggers the report as well.
    QJFitnessTrackingMTX::instance().addCaloriesFromGradeCount(int64_t(result - base));
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Walk, WorkRate, %f, distance(m), %f, duration(s), %f, mets, %f, fMetsScaling, %f, "
                  "endTime, %f, currentPace, "
                  "%f, isStroller, %d, metsStrollerCorrected, %f",
                  double(s), input.steps.distance, stepSeconds(input), double(mets), double(fMetsScale),
                  input.epochEnd, input.steps.pace, int(stroller), double(base));
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Walk, WorkRate, Grade type, %d, vertical speed %f, interval %f, workrate %f, mets %f, "
                  "mets + grade %f, "
                  "percent grade %f ",
                  int(grade), double(vs), input.epochEnd - input.epochStart, double(s), double(base),
                  double(result), s >= 0.5f ? double(vs / s * 100) : 0.0);
    return result;
}

float QJVerbenaWalkModel::computeFitnessMachineMETS(const QJVerbenaModelInput& input, float) {
    // Below 1 mph the floor replaces the curve, which would otherwise rise as the belt slows.
    return treadmillMETS(
        input, "Walk",
        [](float mph, float scale) { return mph < 1 ? kMinimumSessionMets : walkingMets(mph, scale); },
        fMetsScale, kGrade, kGradeDivisor);
}

// Running.

QJVerbenaRunModel::QJVerbenaRunModel(const QJMotionSettings* settings)
    : fMetsScale(float(QJVerbenaModel::setting(settings, "RunModelMetsScale", 1.0))),
      fVmThreshold(float(QJVerbenaModel::setting(settings, "RunVMThreshold", 24.0))) {}

float QJVerbenaRunModel::computeWorkRateMETS(const QJVerbenaModelInput& input) {
    const float s = workRateSpeed(input);
    const bool stroller = input.steps.stroller == 1;
    const float base = std::min(runningMets(s, fMetsScale) * (stroller ? 1.1f : 1.0f), 20.0f);
    const int32_t grade = gradeType(input);
    const float vs = float(input.elevation.verticalSpeed) * 2.23694f;
    const float result = std::min(evaluateRatioPolynomial(grade, kGrade, vs, s, kGradeDivisor) * base, 20.0f);
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Run, WorkRate, %f, distance(m), %f, duration(s), %f, mets, %f, fMetsScaling, %f, endTime, "
                  "%f, currentPace, "
                  "%f, isStroller, %d, metsStrollerCorrected, %f",
                  double(s), input.steps.distance, stepSeconds(input), double(runningMets(s, fMetsScale)),
                  double(fMetsScale), input.epochEnd, input.steps.pace, int(stroller), double(base));
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Run, WorkRate, Grade type, %d, vertical speed %f, interval %f, workrate %f, mets %f, mets "
                  "+ grade %f, "
                  "percent grade %f",
                  int(grade), double(vs), input.epochEnd - input.epochStart, double(s), double(base),
                  double(result), s >= 0.5f ? double(vs / s * 100) : 0.0);
    const float vm = input.activity.extras.vectorMagnitude;
    // Movement at or below the threshold counts as nothing, even where the table has a value for
    // it.
    const float intensity = vm > fVmThreshold ? QJVerbenaModel::thresholdMETs(input) : 0;
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Run, WorkRate, energy, %.1f,mets from intensity, %.1f", double(vm), double(intensity));
    // A workout relies on pace and grade with a floor and leaves the arm-movement value out.
    if (fOverride) {
        QJFitnessTrackingMTX::instance().addCaloriesFromGradeCount(
            int64_t(result - runningMets(s, fMetsScale)));
        return std::max(result, kMinimumSessionMets);
    }
    // The transition speed turned into a pace: 4.5 mph is 0.497 s/m, and smaller paces are faster.
    const double threshold =
        double(kMphPerMs) / QJVerbenaPedestrianModel::runSpeedThreshold(input.bodyMetrics.heightM);
    // Movement may raise a run at running pace, while a slower one keeps its work rate. A pace of
    // 0 also passes, so an epoch without steps can still be charged by movement.
    return input.steps.pace < threshold ? std::max(result, intensity) : result;
}

float QJVerbenaRunModel::computeFitnessMachineMETS(const QJVerbenaModelInput& input, float) {
    return treadmillMETS(input, "Run", runningMets, fMetsScale, kGrade, kGradeDivisor);
}

// The pedestrian model.

QJVerbenaPedestrianModel::QJVerbenaPedestrianModel(const QJMotionSettings* settings)
    : fRun(std::make_shared<QJVerbenaRunModel>(settings)),
      fWalk(std::make_shared<QJVerbenaWalkModel>(settings)) {}

// Has to run before computeMETS for the epoch, because the sub-models keep the flags between
// calls. Without a record it returns early and the flags of the previous call stay in force.
void QJVerbenaPedestrianModel::activateInputs(const QJVerbenaModelInput& input, double t) {
    QJVerbenametryMediatedActivity record;
    if (!input.activityInput->isReady(t) || !input.activityInput->getNearest(t, record))
        return;
    const bool session = record.isOverridden;
    const bool indoor = QJMotionActivity::isTypeIndoorPedestrian(record.activity.type);
    // Both models get the flags, since a workout may switch between them from one epoch to the
    // next. Setting them before the return below is what clears them when a workout ends.
    fRun->setSessionFlags(session, indoor);
    fWalk->setSessionFlags(session, indoor);
    if (!session)
        return;
    input.elevationInput->refreshActive();
    input.heartRateInput->refreshActive();
    if (indoor)
        input.fitnessMachineInput->refreshActive();
}

QJMetsInfo QJVerbenaPedestrianModel::computeMETS(const QJVerbenaModelInput& input) {
    const bool running = isRunning(input);
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "Pedestrian, Using %s model",
                  running ? "Run" : "Walk");
    return running ? fRun->computeMETS(input) : fWalk->computeMETS(input);
}

bool QJVerbenaPedestrianModel::isRunning(const QJVerbenaModelInput& input) {
    if (!input.inSession())
        return QJMotionActivity::isTypeRunning(input.activityType());
    // In a workout the pace overrules the activity type, so a running workout without a pace goes
    // to the walking model and its floor.
    return isRunningPace(input.steps.pace, input.bodyMetrics.heightM);
}

bool QJVerbenaPedestrianModel::isRunningPace(double pace, float height) {
    return pace > 0 && pace < 2.2369399070739746 / runSpeedThreshold(height);
}

double QJVerbenaPedestrianModel::runSpeedThreshold(float height) {
    const float inches = float(double(height) * 39.37009811401367);
    // A height of 1.75 m is 68.9 inches and gives 4.57 mph, so paces below about 0.489 s/m count
    // as running.
    return std::clamp((double(inches) - 59) * (4.8 - 4.2) / 16 + 4.2, 4.2, 4.8);
}

// Semi-stationary.

QJVerbenaSemiStatModel::QJVerbenaSemiStatModel(const QJMotionSettings* settings)
    : fWalk(settings), fVmThreshold(float(QJVerbenaModel::setting(settings, "SemiStatVMThreshold", 18.0))) {}

QJMetsInfo QJVerbenaSemiStatModel::computeMETS(const QJVerbenaModelInput& input) {
    QJMetsInfo info;
    const float vm = input.activity.extras.vectorMagnitude;
    const bool session = input.inSession();
    // Without this return a still arm would be charged the posture value, which is at least 1.17.
    if (!session && vm <= 1) {
        info.userMetsSource = kDefaultValue;
        return info;
    }
    float pushes = 0, steps = 0, posture = 0;
    const bool standing = input.activity.activity.standing;
    if (input.bodyMetrics.condition != 0 && QJPlatformInfo::isWatch()) {
        pushes = fPush.computeMETS(input).userMets;
        posture = 1.17f;
    } else {
        // This walking model is private and its session flags are never set, so even in a workout
        // its speed comes from step distance over time, and below 1 mph it adds nothing.
        steps = fWalk.computeWorkRateMETS(input);
        posture = standing ? 2.1f : 1.6f;
    }
    const float intensity = vm > fVmThreshold ? QJVerbenaModel::thresholdMETs(input) : 0;
    float mets = 0;
    // Posture is left out in a workout because 4.5 exceeds each posture value. Outside one, pushes
    // at a magnitude below 33 are taken as they are, even under the table: at 20, pushes worth 2.0
    // win over 2.9. From 33 on, posture and intensity decide and pushes no longer count.
    if (session)
        mets = std::max({steps, pushes, 4.5f, intensity});
    else if (vm < 33 && pushes != 0)
        mets = pushes;
    else
        mets = std::max({steps, posture, intensity});
    info.userMets = mets;
    QJ_COMMON_LOG(
        QJVerbena::log(), kPVLogTypeDebug, 2,
        "Semistationary, Standing, %d, metsFromIntensity, %.1f, metsFromSteps, %.1f, metsFromPosture, %.1f, "
        "metsFinal, %.1f, metsFromPushes, %.1f, computeTime, %f",
        int(standing), double(intensity), double(steps), double(posture), double(mets), double(pushes),
        input.currentTime);
    return info;
}
