/*
 * Turns the sensor readings of one epoch into METs, with a separate formula for each activity. The
 * controller first lets a model refresh its inputs through activateInputs, then moves the shared
 * input to an epoch and calls computeMETS. A result holds the figure charged to the user, in some
 * models a separate truth figure, and a source telling whether heart rate, work rate or a fixed
 * default decided it. The outdoor wheelchair model runs the push model inside itself, so the push
 * model's failure count is taken there too.
 */
#include "Daemon/Motion/Calorimetry/QJCalorieActivityModels.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"

#include <algorithm>

namespace {

// Fills the two MET figures alone. The sources and the heart-rate and work-rate parts stay as
// QJMetsInfo starts them, so the callers' fixed values name no measurement here.
QJMetsInfo constantMets(float mets) {
    QJMetsInfo info;
    info.userMets = info.truthMets = mets;
    return info;
}

} // namespace

// METs rise linearly with the push magnitude v. With v = 30 and five pushes: (0.0467 * 30 +
// 0.3694) * 0.9308 + 1.8885, about 3.54. The result is 0 when no push was counted and v is at most
// 20; the controller later lifts that to the basal rate.
QJMetsInfo QJCalorieWheelchairPushModel::computeMETS(const QJVerbenaModelInput& input) {
    const float v = input.activity.extras.pushVectorMagnitude;
    const int32_t n = input.steps.pushCount;
    float mets = 0;
    // A counted push is enough by itself, however weak the movement, so the fixed 1.8 is reached
    // only with n != 0 and v at most 8.
    if (v > 20 || n != 0)
        mets = v > 8 ? (0.0467f * v + 0.3694f) * 0.9308f + 1.8885f : 1.8f;
    // Strong movement at a negative mean angle without one counted push is recorded as a push
    // failure. The test stands apart from the METs: v = 18 with no pushes yields 0 METs and still
    // counts.
    if (n == 0 && input.activity.extras.meanAngleX < 0 && v > 17.5f)
        QJFitnessTrackingAllDayMTX::instance().addPushFailure();
    QJMetsInfo info;
    info.metsWR = info.userMets = info.truthMets = mets;
    info.userMetsSource = kWorkRate;
    // Exact comparison works because the same float literal was assigned above, and the line over
    // v stays above 1.8885, so it cannot produce 1.8 by itself. A result of 0 keeps the work-rate
    // source.
    info.truthMetsSource = mets == 1.8f ? kDefaultValue : kWorkRate;
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "WheelchairPush, computeTime, %f, metsFromPushes, %.1f, Push Count, %d, pushEM, %.1f",
                  input.currentTime, double(mets), int(n), double(v));
    return info;
}

// The pushes arrive with the step counts, so an epoch is not held back for any other input.
bool QJCalorieWheelchairPushModel::isInputReady(const QJVerbenaModelInput& input, double t) {
    return input.stepCountInput->isReady(t);
}

// Speed and vertical speed are clamped first, which bounds the quadratic below. At 2 m/s it gives
// 0.7 * 4 - 0.94 * 2 + 2.3 = 3.22 METs; at the 8 m/s limit it gives about 39.6, which the final
// cap brings down to 16.
QJMetsInfo QJCalorieOutdoorWheelchairModel::computeMETS(const QJVerbenaModelInput& input) {
    const float s = std::clamp(float(input.gps.gpsSpeed), 0.0f, 8.0f);
    const float vs = std::clamp(float(input.elevation.verticalSpeed), -2.0f, 2.0f);
    float gpsMets = 0;
    if (s < 0.3f)
        gpsMets = 1.5f;
    else if (s <= 0.5f)
        gpsMets = 2.0f;
    else
        gpsMets = 0.7f * s * s - 0.94f * s + 2.3f;
    // The push model also does its own logging and failure counting here, so call it once per
    // epoch.
    const float pushMets = fPushModel.computeMETS(input).userMets;
    float mets = pushMets;
    const int32_t grade = input.elevation.gradeType;
    const bool gpsAvailable = input.gps.startTime > 0;
    // GPS counts only with a fix and a known grade; otherwise the pushes decide alone, as they
    // also do for grade 3. For grade 1 while moving and rising, the climb is added: at 2 m/s and
    // 0.1 m/s upwards, 4.4 * 0.1 + 2.4 * 3.22 is about 8.17. Grade 1 without a rise, and the
    // remaining grades, use the plain GPS figure when it beats the pushes.
    if (gpsAvailable && grade != 0) {
        if (grade == 1)
            mets = std::max(pushMets, s > 0 && vs > 0 ? 4.4f * vs + 2.4f * gpsMets : gpsMets);
        else if (grade != 3)
            mets = std::max(pushMets, gpsMets);
    }
    mets = std::max(mets, 1.5f);
    QJMetsInfo info;
    // The cap applies to the result only: mets itself stays uncapped for the log line below. The
    // source check after it matches when the push model's fixed 1.8 won, while the 1.5 floor is
    // still marked as work rate.
    info.userMets = info.truthMets = std::min(mets, kMaximumMets);
    info.userMetsSource = kWorkRate;
    info.truthMetsSource = mets == 1.8f ? kDefaultValue : kWorkRate;
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "OutdoorWheelchair, beginTime, %f, endTime, %f, duration(s), %f,gpsSpeed,%.2f, gpsAvail, "
                  "%d, elevAvail, "
                  "%d, pushVM,%.1f, verticalSpeed, %.3f, gradeType, %d, metsFromGps,%.1f, metsFromPushes, "
                  "%.1f, mets, %.1f",
                  input.epochStart, input.epochEnd, input.epochEnd - input.epochStart, double(s),
                  int(gpsAvailable), int(grade != 0), double(input.activity.extras.pushVectorMagnitude),
                  double(vs), int(grade), double(gpsMets), double(pushMets), double(mets));
    return info;
}

void QJCalorieOutdoorWheelchairModel::activateInputs(const QJVerbenaModelInput& input, double t) {
    QJVerbenaModel::refreshInSession(input, t, input.gpsInput, input.elevationInput, input.stepCountInput);
}

// The user's figure is limited while the truth figure keeps the model's own value. A heart-rate
// result of 8.5 gives truth 8.5 from heart rate and user 7 marked as a default.
QJMetsInfo QJCalorieYogaModel::computeMETS(const QJVerbenaModelInput& input) {
    QJMetsInfo info;
    if (QJVerbenaHeartRateModel::isUsable(input)) {
        const float h = QJVerbenaHeartRateModel::computeMETS(input, input.bodyMetrics.hrmin);
        info.metsHR = info.truthMets = h;
        info.truthMetsSource = kHeartRate;
        info.userMets = std::min(h, kMaximumMets);
        info.userMetsSource = h > kMaximumMets ? kDefaultValue : kHeartRate;
    } else {
        // Without usable heart rate the limit works from below: a table value of 3 leaves truth at
        // 3 from work rate and charges the user 4.402089 as a default.
        const float w = QJVerbenaModel::thresholdMETs(input);
        info.metsWR = info.truthMets = info.userMets = w;
        info.truthMetsSource = info.userMetsSource = kWorkRate;
        if (w < kMinimumMets) {
            info.userMets = kMinimumMets;
            info.userMetsSource = kDefaultValue;
        }
    }
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Yoga,metsWR,%f,metsHR,%f,truthMets,%f,truthMetsSrc,%d,userMets,%f,userMetsSrc,%d",
                  double(info.metsWR), double(info.metsHR), double(info.truthMets), int(info.truthMetsSource),
                  double(info.userMets), int(info.userMetsSource));
    return info;
}

void QJCalorieYogaModel::activateInputs(const QJVerbenaModelInput& input, double t) {
    QJVerbenaModel::refreshInSession(input, t, input.heartRateInput);
}

// truthMets is not written here; the controller falls back on userMets when truthMets is not above
// zero. Without usable heart rate h stays 0, so the floor of 5.6 is charged.
QJMetsInfo QJVerbenaHighIntensityModel::computeMETS(const QJVerbenaModelInput& input) {
    QJMetsInfo info;
    float h = 0;
    if (QJVerbenaHeartRateModel::isUsable(input)) {
        h = QJVerbenaHeartRateModel::computeMETS(input, input.bodyMetrics.hrmin);
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                      "High Intensity, CR DT Regression, marigold(cpm), %f, marigoldmax(cpm), %f, "
                      "marigoldmin(cpm), %f, "
                      "vo2max(METs), %f, METS, %f",
                      input.heartRate.heartRate, double(208.0f - 0.7f * input.bodyMetrics.age),
                      double(input.bodyMetrics.hrmin), double(input.bodyMetrics.vo2max), double(h));
    }
    info.metsHR = h;
    info.userMets = kMinimumMets;
    info.userMetsSource = kDefaultValue;
    // The comparison is strict, so a result of exactly 5.6 keeps the default source.
    if (h > kMinimumMets) {
        info.userMets = h;
        info.userMetsSource = kHeartRate;
    }
    return info;
}

// Heart rate is judged from hronset, not from hrmin as in the yoga and high-intensity models. A
// machine reading may then replace the result, but only by exceeding it.
QJMetsInfo QJVerbenaStationaryCycleModel::computeMETS(const QJVerbenaModelInput& input) {
    QJMetsInfo info;
    info.userMets = kDefaultMets;
    info.userMetsSource = kDefaultValue;
    float current = kDefaultMets;
    const QJBodyMetrics& m = input.bodyMetrics;
    if (QJVerbenaHeartRateModel::isUsable(input)) {
        const float f = QJVerbenaHeartRateModel::reserveFraction(input, m.hronset);
        const float h = m.vo2max * QJVerbenaHeartRateModel::computeNormMETS(f, m.age);
        info.metsHR = h;
        // The floor depends on f: 0.5 gives 4.402089, while 0.9 leaves 1 - f at 0.1 and gives 2.1.
        // A vo2max of 0, as in the motion defaults, makes h 0, so the floor is charged and marked
        // as a default.
        const float floor = 1 - f > 0.2f ? kDefaultMets : 2.1f;
        current = std::max(h, floor);
        info.userMets = info.truthMets = current;
        info.userMetsSource = info.truthMetsSource = h >= floor ? kHeartRate : kDefaultValue;
        QJ_COMMON_LOG(
            QJVerbena::log(), kPVLogTypeDebug, 2,
            "Stationary Cycle, Begin Time, %f, End Time, %f, marigold(cpm), %f, marigoldmax(cpm), %f, "
            "marigoldmin(cpm), %f, vo2max(METs), %f, duration(s), %f, weight(kg), %f, METS, %f, HRstaleness, "
            "%f",
            input.epochStart, input.epochEnd, input.heartRate.heartRate, double(208.0f - 0.7f * m.age),
            double(m.hronset), double(m.vo2max), input.epochEnd - input.epochStart, double(m.weightKg),
            double(current), input.heartRate.staleness);
    }
    if (input.inSession() && input.fitnessMachine.startTime > 0) {
        // Power 150 at 75 kg gives (150 * 10.8 / 75 + 7) / 3.5, about 8.17 METs. The weight must
        // be above zero for the quotient to be finite.
        const float fm = float(((input.fitnessMachine.power * 10.8 / double(m.weightKg)) + 7) / 3.5);
        info.metsFM = fm;
        // A tie keeps the earlier figure and its sources. Without heart rate, current is still
        // 4.402089, so light pedalling such as power 50 at 75 kg, about 4.06 METs, changes nothing
        // but metsFM.
        if (current < fm) {
            info.userMets = info.truthMets = fm;
            info.userMetsSource = kWorkRate;
            info.truthMetsSource = kFitnessMachine;
        }
    }
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Stationary Cycle, computeTime, %.3f, hrMets, %f, fmMets, %f, userMets, %f, Duration, %f",
                  input.currentTime, double(info.metsHR), double(info.metsFM), double(info.userMets),
                  input.epochEnd - input.epochStart);
    return info;
}

void QJVerbenaStationaryCycleModel::activateInputs(const QJVerbenaModelInput& input, double t) {
    QJVerbenaModel::refreshInSession(input, t, input.heartRateInput, input.fitnessMachineInput);
}

QJMetsInfo QJVerbenaDanceModel::computeMETS(const QJVerbenaModelInput&) {
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "Dancing, Compendium METS, METS, %f", double(kMets));
    return constantMets(kMets);
}

QJMetsInfo QJCalorieDownhillSkiModel::computeMETS(const QJVerbenaModelInput&) {
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "Calorie Model, Skiing Compendium METS, METS, %f",
                  double(kMets));
    return constantMets(kMets);
}

// Speed is stroke rate times stroke length, and the style's line turns it into METs. Style 1 at
// 0.5 strokes per second with gender 0: 0.5 * 1.86 = 0.93 m/s, then 2.0 * 0.93 + 6.59 = 8.45. With
// 10 usual turns the user is charged 8.45 * 1.4 = 11.83.
QJMetsInfo QJCalorieSwimmingModel::computeMETS(const QJVerbenaModelInput& input) {
    // Per stroke style (0 unknown to 5 mixed): metres per stroke, and the METs line over speed; styles
    // outside 1 to 4 take freestyle's line (and, outside 0 to 5, its stroke length).
    static constexpr float kStrokeLength[6] = {1.86f, 1.86f, 2.0f, 1.38f, 1.82f, 1.86f};
    // Each row holds the slope over speed, the amount taken off per unit of the gender value, and
    // the constant. Row 0 repeats row 1.
    static constexpr double kLine[5][3] = {
        {2.0, 0.61, 6.59}, {2.0, 0.61, 6.59}, {2.06, 1.44, 7.77}, {5.5, 0.62, 4.44}, {2.06, 1.44, 8.77}};
    const QJSwimEntry& swim = input.swim;
    const float r = swim.strokeRate;
    const int32_t k = swim.style;
    const float turns = swim.medianTurnsPerSession;
    auto& metrics = QJFitnessTrackingMTX::instance();
    double mets = 2.1;
    float scale = 1.0f;
    float speed = 0;
    int32_t source = kDefaultValue;
    // Written as a negation so that a rate that is not a number also takes this branch and is
    // never multiplied into the METs. Such an epoch stays at 2.1 METs with a scale of 1.
    if (!(r >= kMinimumStrokeRate)) {
        metrics.addNonSwimmingEpoch();
    } else {
        speed = r * kStrokeLength[k >= 0 && k <= 5 ? k : 1];
        const double* line = kLine[k >= 1 && k <= 4 ? k : 1];
        mets = line[0] * double(speed) - line[1] * double(input.bodyMetrics.gender) + line[2];
        source = kWorkRate;
        // A negative median takes a fixed scale of its own. From 20 to 80 turns the scale falls
        // evenly, nearly meeting both neighbours: 1.4 at 20, 1.301 at 50 and 1.202 at 80, then
        // 1.2.
        if (turns < 0)
            scale = 1.3f;
        else if (turns <= 20)
            scale = 1.4f;
        else if (turns <= 80)
            scale = 1.466f - 0.0033f * turns;
        else
            scale = 1.2f;
    }
    // The raw style is counted for every epoch, including non-swimming ones and styles outside the
    // tables.
    metrics.addSwimStroke(k);
    QJMetsInfo info;
    // metsWR keeps the unscaled value and only the user's figure gets the turn scale. truthMets is
    // left alone, so the controller uses the scaled figure for both.
    info.metsWR = float(mets);
    info.userMets = float(mets) * scale;
    info.userMetsSource = source;
    QJ_COMMON_LOG(
        QJVerbena::log(), kPVLogTypeDebug, 2,
        "startTime,%f,endTime,%f,numberOfStrokes,%d,strokeType,%d,epochMets,%f,timestamp,%f,speed,%f,"
        "metSource,%"
        "d,strokeLength,%f,strokeRate,%f,entryStartTime,%f,entryEndTime,%f,distance,%f,scaledMets,%f,"
        "historicalTurnsPerSession,%f",
        input.epochStart, input.epochEnd, int(swim.numberOfStrokes), int(k), mets, swim.timestamp,
        double(speed), int(source), double(swim.strokeLength), double(r), swim.startTime, swim.endTime,
        swim.distance, double(info.userMets), double(turns));
    return info;
}

void QJCalorieSwimmingModel::activateInputs(const QJVerbenaModelInput& input, double t) {
    QJVerbenaModel::refreshInSession(input, t, input.swimInput);
}
