/*
 * Turns one epoch's input into METs for the models that need little code, and supplies what the
 * whole family shares: default interface hooks, settings lookup, the movement intensity table and
 * the heart-rate recipe. A caller hands computeMETS the epoch's input and gets back a QJMetsInfo,
 * in which some models also fill a truth or work-rate value beside the user's METs. Calisthenics
 * and climbing carry state from one epoch to the next, so one instance has to see the epochs in
 * time order. The other models here depend only on the current input and on settings read at
 * construction.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenaModels.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>

// The model interface's defaults.

bool QJVerbenaModelInterface::isInputReady(const QJVerbenaModelInput& input, double t) {
    return input.isDataAvailable(t);
}

// Does nothing by default; a model overrides it when it has inputs to refresh or flags to set
// before an epoch, as the pedestrian model does.
void QJVerbenaModelInterface::activateInputs(const QJVerbenaModelInput&, double) {}

bool QJVerbenaModel::isInSessionAt(const QJVerbenaModelInput& input, double t) {
    QJVerbenametryMediatedActivity record;
    // An activity input that is not ready, or has no record near t, counts as outside a workout.
    return input.activityInput->isReady(t) && input.activityInput->getNearest(t, record) &&
           record.isOverridden;
}

double QJVerbenaModel::setting(const QJMotionSettings* settings, const char* key, double fallback) {
    // The result of getDouble is not looked at: the fallback survives a missing key because value
    // already holds it. Settings passed in are asked alone, without a second look in the motion
    // settings.
    double value = fallback;
    if (settings)
        settings->getDouble(key, value);
    else if (auto motion = QJMotionCore::getSettings())
        motion->getDouble(key, value);
    return value;
}

// Returns whether the key was found, so a caller can tell an absent value from a stored 0.
bool QJVerbenaModel::setting(const QJMotionSettings* settings, const char* key, int64_t& value) {
    if (settings)
        return settings->getInteger(key, value);
    auto motion = QJMotionCore::getSettings();
    return motion && motion->getInteger(key, value);
}

float QJVerbenaModel::thresholdMETs(const QJVerbenaModelInput& input) {
    // Each row covers the magnitudes below its bound, so the tests must stay in ascending order. A
    // magnitude of 20 gives 2.9 in the first table and 4.8 in the second.
    const float vm = input.activity.extras.vectorMagnitude;
    if (input.bodyMetrics.condition != 0 && QJPlatformInfo::isWatch()) {
        if (vm < 5)
            return 0;
        if (vm < 16)
            return 2.1f;
        if (vm < 33)
            return 2.9f;
        if (vm < 44)
            return 4.6f;
        if (vm < 55)
            return 5.4f;
        return 6.7f;
    }
    if (vm < 18)
        return 0;
    if (vm < 24)
        return 4.8f;
    if (vm < 50)
        return 5.6f;
    return 6.3f;
}

// The heart-rate recipe.

bool QJVerbenaHeartRateModel::isUsable(const QJVerbenaModelInput& input) {
    return input.hasHeartRate() && input.heartRate.staleness < kStaleness;
}

float QJVerbenaHeartRateModel::reserveFraction(const QJVerbenaModelInput& input, float restingRate) {
    // The fraction is what is left up to the maximum rate, so it falls as effort rises: at age 40
    // hrmax is 180, and a rate of 120 over a resting 60 gives 60 / 120 = 0.5. The caller must pass
    // a restingRate below hrmax, or the divisor is zero or negative.
    const float hrmax = 208.0f - 0.7f * input.bodyMetrics.age;
    return (hrmax - float(input.heartRate.heartRate)) / (hrmax - restingRate);
}

float QJVerbenaHeartRateModel::computeMETS(const QJVerbenaModelInput& input, float restingRate) {
    return input.bodyMetrics.vo2max *
           computeNormMETS(reserveFraction(input, restingRate), input.bodyMetrics.age);
}

// The small models.

QJMetsInfo QJVerbenaDummyModel::computeMETS(const QJVerbenaModelInput& input) {
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Dummy, Static, step count: %d, step distance: %f, activity: %d, type: %d, vm: %f",
                  int(input.steps.stepCount), input.steps.distance, int(input.activityType()),
                  int(input.activity.extras.calibrationType), double(input.activity.extras.vectorMagnitude));
    return QJMetsInfo{};
}

QJMetsInfo QJVerbenaCrossTrainingModel::computeMETS(const QJVerbenaModelInput&) {
    QJMetsInfo info;
    info.userMets = info.truthMets = kMets;
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "Cross Training, Compendium METS, METS, %f",
                  double(kMets));
    return info;
}

QJMetsInfo QJCalorieCalisthenicsModel::computeMETS(const QJVerbenaModelInput& input) {
    QJMetsInfo info;
    info.userMetsSource = info.truthMetsSource = kDefaultValue;
    float mets = 0;
    bool fromHeartRate = true;
    if (QJVerbenaHeartRateModel::isUsable(input)) {
        mets = QJVerbenaHeartRateModel::computeMETS(input, input.bodyMetrics.hrmin);
        fLastHeartRateMets = mets;
        fLastHeartRateTime = input.currentTime;
    } else if (fLastHeartRateMets > 0 &&
               std::fabs(input.currentTime - fLastHeartRateTime) <= kHeartRateHold) {
        mets = fLastHeartRateMets;
        if (input.activity.extras.vectorMagnitude > 18) {
            // The raise applies to this epoch's copy and not to the stored METs, so it does not
            // compound. Restarting the clock lets hard movement stretch the hold: 6 METs measured
            // at 1000 s become 7.2 at 1100 s, and the hold then lasts until 1250 s.
            mets *= 1.2f;
            fLastHeartRateTime = input.currentTime;
        }
    } else {
        mets = QJVerbenaModel::thresholdMETs(input);
        fromHeartRate = false;
    }
    info.userMetsSource = fromHeartRate ? kHeartRate : kWorkRate;
    info.truthMets = mets;
    info.truthMetsSource = fromHeartRate ? kHeartRate : kWorkRate;
    info.userMets = mets;
    // The floor touches the user's value alone. With a table result of 0 the user gets 2.1 from
    // the default source, while the truth stays 0 from the work rate.
    if (mets < kMinimumMets) {
        info.userMets = kMinimumMets;
        info.userMetsSource = kDefaultValue;
    }
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Calisthenics (HIIT), METS, %f, %d, truthMETS, %f, %d", double(info.userMets),
                  int(info.userMetsSource), double(info.truthMets), int(info.truthMetsSource));
    return info;
}

QJVerbenaRowingModel::QJVerbenaRowingModel(const QJMotionSettings* settings)
    : fMetsScale(float(QJVerbenaModel::setting(settings, "RowingModelMetsScale", 1.0))) {}

QJMetsInfo QJVerbenaRowingModel::computeMETS(const QJVerbenaModelInput& input) {
    const auto& x = input.activity.extras;
    const QJBodyMetrics& m = input.bodyMetrics;
    const float spm = x.strokeFrequency * 60;
    const float amplitude = x.strokeAmplitude, power = x.strokePower;
    // Below a height of about 2.34 m the two stroke-rate terms together are negative (about
    // -0.0076 per stroke a minute at 1.8 m), so a faster rate raises the speed only along with
    // more amplitude or power.
    float speed = 0.0139720244f * m.heightM * spm + 0.5063382f * amplitude + 0.0155430175f * power -
                  0.0327639543f * spm + 3.1474676f;
    if (m.gender == 1)
        speed *= fFemaleSpeedFactor;
    QJ_COMMON_LOG(
        QJVerbena::log(), kPVLogTypeDebug, 2,
        "Rowing, Speed Model, timestamp, %f, stroke power, %f, strokes amplitude, %f, stroke rate (spm), %f, "
        "height (m), %f, gender, %d, speed, %f",
        input.currentTime, double(power), double(amplitude), double(spm), double(m.heightM), int(m.gender),
        double(speed));
    // Speed enters cubed and divided by body weight, which must not be zero: speed 3 at 70 kg
    // gives 1.82, and the constant brings it to 3.64 before the small amplitude term. A speed
    // factor of 0.9 therefore cuts the cubic term to 0.73.
    float mets =
        -0.008312061f * speed * amplitude + 4.7216926f * speed * speed * speed / m.weightKg + 1.8195674f;
    if (m.gender == 1)
        mets *= fFemaleMetsFactor;
    QJ_COMMON_LOG(
        QJVerbena::log(), kPVLogTypeDebug, 2,
        "Rowing, WR Model, timestamp, %f, stroke speed (m/s), %f, strokes amplitude, %f, weight (KG), %f, "
        "METS, %f, fMetsScaling, %f",
        input.currentTime, double(speed), double(amplitude), double(m.weightKg), double(mets),
        double(fMetsScale));
    QJMetsInfo info;
    // The work-rate value stays unscaled; the setting acts on the user's METs alone.
    info.metsWR = mets;
    info.userMets = mets * fMetsScale;
    return info;
}

QJMetsInfo QJCalorieClimbingModel::computeMETS(const QJVerbenaModelInput& input) {
    QJMetsInfo info;
    info.userMets = estimateClimbingMETs(input.currentTime, input.coarseElevation, input.inSession());
    return info;
}

// Takes in the sample if it is new, then hands out one queued value. It should run once per epoch,
// because each call uses up an entry.
float QJCalorieClimbingModel::estimateClimbingMETs(double t, const QJCoarseElevationChangeEntry& entry,
                                                   bool inSession) {
    const double ts = entry.startTime;
    // The same sample comes back over many epochs; only a later start time, not in the future,
    // counts as new, so no ascent is queued twice.
    const bool fresh = ts <= t && (!fHaveReference || ts > fLastTime);
    if (fresh && ts > 0) {
        // Without a reference, or across a counter reset, no ascent is known: the sample only becomes the
        // reference.
        if (!inSession && fHaveReference && entry.elevationAscended >= fLastAscent) {
            const double gap = ts - fLastTime;
            double dt = std::min(gap, 60.0);
            if (dt > 0) {
                uint32_t rise = entry.elevationAscended - fLastAscent;
                // Across a gap of more than 180 s at most 300 cm count, because the duration is
                // cut to 60 s and a long climb would otherwise become a burst of high METs.
                if (gap > 180)
                    rise = std::min<uint32_t>(rise, 300);
                const float ascent = float(rise) / 100.0f;
                const float mets = ascent * kMetsPerMetrePerSecond / float(dt);
                auto& queue = gap < 180 ? fRecent : fOlder;
                QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                              "Climbing,deltaElevation,%f,ascentDuration,%f,climbingMets,%f,len,%lu",
                              double(ascent), dt, double(mets), static_cast<unsigned long>(queue.size()));
                // One entry per 2.56 s, the last one for a partial step. A rise of 300 cm in 60 s
                // gives 3 * 23.94 / 60 = 1.2 METs in 24 entries. The loop uses up dt, so mets has
                // to be computed before it.
                for (; dt > 0; dt -= 2.56)
                    queue.push_back(mets);
            }
        }
        // Also moved during a workout, so that ascent made there is not charged once the workout
        // ends.
        fHaveReference = true;
        fLastTime = ts;
        fLastAscent = entry.elevationAscended;
    }
    // Recent ascent goes out first and the older queue waits until it is empty. Entries queued
    // before a workout are still handed out during it.
    if (!fRecent.empty()) {
        const float mets = fRecent.front();
        fRecent.pop_front();
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "Climbing,epochMets,%f,bufferLength,%lu",
                      double(mets), static_cast<unsigned long>(fRecent.size()));
        return mets;
    }
    if (!fOlder.empty()) {
        const float mets = fOlder.front();
        fOlder.pop_front();
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                      "Climbing,epochMets,%f,historicalBufferLength,%lu", double(mets),
                      static_cast<unsigned long>(fOlder.size()));
        return mets;
    }
    return 0;
}
