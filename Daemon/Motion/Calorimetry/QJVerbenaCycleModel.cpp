/*
 * Estimates the METs of a cycling epoch from heart rate and from work rate, then charges the user
 * one of the two or a fixed default. computeMETS caps the speeds, computes both estimates and
 * chooses by GPS, grade type and age of the heart rate. Both estimates are returned beside the
 * charged value, whichever was chosen. An uphill epoch also adds to a count in the shared fitness
 * tracking instance.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenaCycleModel.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"

#include <algorithm>

void QJVerbenaCycleModel::activateInputs(const QJVerbenaModelInput& input, double t) {
    QJVerbenaModel::refreshInSession(input, t, input.gpsInput, input.elevationInput, input.heartRateInput);
}

// Checks only that a heart rate is present, not how old it is, so metsHR can rest on a stale rate;
// computeMETS tests the age before it charges this value. The resting rate here is hronset,
// whereas the stair and elliptical models pass hrmin.
float QJVerbenaCycleModel::computeHRMets(const QJVerbenaModelInput& input) const {
    if (!input.hasHeartRate())
        return 0;
    const QJBodyMetrics& m = input.bodyMetrics;
    const float mets = QJVerbenaHeartRateModel::computeMETS(input, m.hronset);
    QJ_COMMON_LOG(
        QJVerbena::log(), kPVLogTypeDebug, 2,
        "Cycle, CR DT Regression, %f, %f, marigold(cpm), %f, marigoldmax(cpm), %f, marigoldmin(cpm), %f, "
        "vo2max(METs), %f, duration(s), %f, weight(kg), %f, METS, %f",
        input.epochStart, input.epochEnd, input.heartRate.heartRate, double(208.0f - 0.7f * m.age),
        double(m.hronset), double(m.vo2max), input.epochEnd - input.epochStart, double(m.weightKg),
        double(mets));
    return mets;
}

float QJVerbenaCycleModel::computeLinearRegressionWR(float speed, float verticalSpeed,
                                                     const QJVerbenaModelInput& input) const {
    // A descent or a negative speed counts as 0, so it cannot take away from the work of the other
    // terms.
    const float v = std::max(speed, 0.0f), vs = std::max(verticalSpeed, 0.0f);
    const float mets = computeWRMETS(v, vs, input.bodyMetrics.weightKg);
    // The climbing share is truncated to a whole number: 0.1 m/s gives 3.378 and adds 3, while
    // anything below about 0.03 m/s adds 0. Each call adds again, so calling this twice for one
    // epoch counts its climb twice.
    if (input.elevation.gradeType == 1)
        QJFitnessTrackingMTX::instance().addCaloriesFromGradeCount(int64_t(7.884f * vs * 4.285f));
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "Cycle, totalWR,%f,startTime,%f,endTime,%f",
                  double(mets), input.epochStart, input.epochEnd);
    return mets;
}

QJMetsInfo QJVerbenaCycleModel::computeMETS(const QJVerbenaModelInput& input) {
    double v = input.gps.gpsSpeed;
    // Both caps bound the speeds from above only; computeLinearRegressionWR raises negative ones
    // to 0. The capped values feed the work rate and the later log lines, while the input itself
    // stays unchanged.
    if (v > kMaximumSpeed) {
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeError, 0,
                      "Cycle, GPS speed at time, %f, %f is too high,  set to maximum default, %f",
                      input.currentTime, v, kMaximumSpeed);
        v = kMaximumSpeed;
    }
    double vs = input.elevation.verticalSpeed;
    if (vs > kMaximumVerticalSpeed) {
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 1,
                      "Cycle, Uphill vertical speed at time, %f, %f is too high, set to maximum default %f",
                      input.currentTime, vs, kMaximumVerticalSpeed);
        vs = kMaximumVerticalSpeed;
    }
    // A GPS start time of 0 or less means no GPS for the epoch: the work rate is then 0 and the
    // climbing count is left alone.
    const bool gps = input.gps.startTime > 0;
    const float hr = computeHRMets(input);
    const float wr = gps ? computeLinearRegressionWR(float(v), float(vs), input) : 0;
    const int32_t grade = input.elevation.gradeType;
    const double duration = input.epochEnd - input.epochStart;
    const QJBodyMetrics& m = input.bodyMetrics;
    QJMetsInfo info;
    info.metsHR = hr;
    info.metsWR = wr;
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Cycle, WR Linear Regression, %f, %f, Grade type, %d, GPS Speed, %f, Vertical Speed, %f, "
                  "Duration(s), "
                  "%f, Weight(kg), %f, WR METS, %f",
                  input.epochStart, input.epochEnd, int(grade), v, vs, duration, double(m.weightKg),
                  double(wr));

    const bool heartRateAvailable = input.hasHeartRate();
    // A rate exactly 30 s old is already unreliable.
    const bool reliable = heartRateAvailable && input.heartRate.staleness < kHeartRateStaleness;
    // One bit per input that is there: a reliable heart rate (1), a known grade (2) and GPS (4)
    // with two steps give 7, and a third step makes it 15. The value goes to the logs only; the
    // choice below tests the conditions itself, and steps play no part in it.
    const int32_t inputCase =
        (reliable ? 1 : 0) | (grade != 0 ? 2 : 0) | (gps ? 4 : 0) | (input.steps.stepCount > 2 ? 8 : 0);
    QJ_COMMON_LOG(
        QJVerbena::log(), kPVLogTypeDebug, 2,
        "Cycle, Model switcher input availability, StartTime, %f, EndTime, %f, ModelSwitcherInputCase, %d, "
        "gradeType, %d, hspeed, %f, vspeed, %f, isMarigoldAvailable, %d, isMarigoldReliable, %d, "
        "isGpsAvailable, %d, HRstaleness, %f",
        input.epochStart, input.epochEnd, int(inputCase), int(grade), v, vs, int(heartRateAvailable),
        int(reliable), int(gps), input.heartRate.staleness);

    auto charge = [&info](float mets, int32_t source) {
        info.userMets = mets;
        info.userMetsSource = source;
    };
    // Without GPS the work rate is 0, so only a reliable heart rate or the default can be charged.
    // With GPS, grade type 0 prefers the heart rate and falls back to the work rate, types 1 and 2
    // take the work rate even when the heart rate is fresh, and any other type is treated as if
    // GPS were absent. For example, type 1 with a rate 5 s old still charges the work rate.
    if (!gps)
        reliable ? charge(hr, kHeartRate) : charge(kDefaultMets, kDefaultValue);
    else if (grade == 0)
        reliable ? charge(hr, kHeartRate) : charge(wr, kWorkRate);
    else if (grade == 1 || grade == 2)
        charge(wr, kWorkRate);
    else
        reliable ? charge(hr, kHeartRate) : charge(kDefaultMets, kDefaultValue);

    QJ_COMMON_LOG(
        QJVerbena::log(), kPVLogTypeDebug, 2,
        "Cycle, Fused, %f, %f, HR METS, %f, WR METS, %f, Fused METS, %f, Grade type, %d, GPS Speed, %f, "
        "Vertical Speed, %f, Duration(s), %f, Weight(kg), %f, Steps, %d, ModelSwitcherInputCase, %d, "
        "distance, "
        "%f, altitude, %f, HRstaleness, %f, HR, %f, metSource, %d",
        input.epochStart, input.epochEnd, double(hr), double(wr), double(info.userMets), int(grade), v, vs,
        duration, double(m.weightKg), int(input.steps.stepCount), int(inputCase), input.gps.distance,
        input.gps.gpsAltitude, input.heartRate.staleness, input.heartRate.heartRate,
        int(info.userMetsSource));
    return info;
}
