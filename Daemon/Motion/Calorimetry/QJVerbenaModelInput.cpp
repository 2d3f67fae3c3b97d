/*
 * Builds the per-epoch snapshot from buffered sensor entries. The constructor fills the body
 * metrics from settings, and updateBodyMetrics can later replace them. For each epoch,
 * isDataAvailable looks straight at the inputs, while setTime fixes the epoch bounds from the
 * activity records, then picks a step window that fits those bounds, then copies the remaining
 * samples. hasHeartRate and description depend on the time or fields that setTime left behind, so
 * they describe the last epoch set.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The number of buffered entries from the oldest to the one nearest time (0 when none matches).
template <class T> size_t entriesUntil(const QJVerbenaInput<T>& input, double time) {
    const T* nearest = input.nearestEntry(time);
    if (!nearest)
        return 0;
    const auto& ring = input.entries();
    // Compares addresses, not values, so equal entries can't be confused. The result is the index
    // plus one, which leaves 0 free to mean no match and lets callers use n - 1 as the index.
    for (size_t i = ring.size(); i-- > 0;)
        if (&ring[i] == nearest)
            return i + 1;
    return 0;
}

} // namespace

QJVerbenaModelInput::QJVerbenaModelInput(QJVerbenaInput<QJMarigoldData>& heartRate,
                                         QJVerbenaInput<QJOdometerEntry>& gps,
                                         QJVerbenaInput<QJElevationChangeEntry>& elevation,
                                         QJVerbenaInput<QJCoarseElevationChangeEntry>& coarseElevation,
                                         QJVerbenaInput<QJStepCountEntry>& stepCount,
                                         QJVerbenaInput<QJVerbenametryMediatedActivity>& activity,
                                         QJVerbenaInput<QJSwimEntry>& swim,
                                         QJVerbenaInput<_QJFitnessMachineData>& fitnessMachine,
                                         const QJMotionSettings* settings)
    : heartRateInput(&heartRate), gpsInput(&gps), elevationInput(&elevation),
      coarseElevationInput(&coarseElevation), stepCountInput(&stepCount), activityInput(&activity),
      swimInput(&swim), fitnessMachineInput(&fitnessMachine) {
    readBodyMetricsDefaults(settings);
}

QJVerbenaModelInput::QJVerbenaModelInput(QJVerbenametryInputs& inputs, const QJMotionSettings* settings)
    : QJVerbenaModelInput(inputs.marigold, inputs.gps, inputs.elevation, inputs.coarseElevation,
                          inputs.stepCount, inputs.activity, inputs.swim, inputs.fitnessMachine, settings) {}

void QJVerbenaModelInput::readBodyMetricsDefaults(const QJMotionSettings* settings) {
    auto number = [&](const char* key, double fallback) {
        return float(QJVerbenaModel::setting(settings, key, fallback));
    };
    auto integer = [&](const char* key, int64_t& v) { return QJVerbenaModel::setting(settings, key, v); };

    QJBodyMetrics& m = bodyMetrics;
    // The order below matters: hronset copies hrmin, hrmax is derived from age (30 gives 208 - 21
    // = 187), and the derived VO2max reads age, height, weight, gender and pal.
    m = QJBodyMetrics{};
    m.age = number("VerbenametryUserInfoAge", 30);
    m.heightM = number("VerbenametryUserInfoHeightM", 1.7);
    m.weightKg = number("VerbenametryUserInfoWeightKG", 68.03);
    m.gender = 0;
    // Only 0 and 1 are accepted because computeDerivedVo2max multiplies by this number; another
    // value leaves 0 in place.
    if (int64_t g = 0; integer("VerbenametryUserInfoGender", g) && (g == 0 || g == 1))
        m.gender = uint32_t(g);
    m.hrmin = number("VerbenametryUserInfoHrmin", 65);
    m.hronset = m.hrmin;
    m.hrmax = number("VerbenametryUserInfoHrmax", 208 - 0.7 * double(m.age));
    m.pal = number("VerbenametryUserInfoPal", 4.0);
    // The derived value only when the setting is absent (it logs its figures).
    m.vo2max = number("VerbenametryUserInfoVo2max", std::nan(""));
    // NaN serves as the mark for an absent setting, since no real number could be told apart from
    // a configured one.
    if (std::isnan(m.vo2max))
        m.vo2max = computeDerivedVo2max(m);
    m.runningVo2max = number("VerbenametryUserInfoRunVo2max", 7.0);
    m.condition = 0;
    if (int64_t c = 0; integer("VerbenametryUserCondition", c) && c >= 0 && c <= 6)
        m.condition = uint32_t(c);
}

void QJVerbenaModelInput::setTime(double t) {
    currentTime = epochStart = epochEnd = t;

    // The epoch runs from the start of the previous activity record to the start of the nearest
    // one. With a single record both bounds are equal, and the length check below supplies a
    // start.
    if (const size_t n = entriesUntil(*activityInput, t)) {
        const auto& ring = activityInput->entries();
        activity = ring[n - 1];
        epochEnd = epochStart = activity.startTime;
        if (n >= 2)
            epochStart = ring[n - 2].startTime;
    }
    // Also catches a negative gap, from records out of order. The end is kept and the start is
    // placed 2.56 s before it.
    if (epochEnd - epochStart < 0.1) {
        epochStart = epochEnd - 2.56;
    } else if (epochEnd - epochStart > 10.24) {
        QJ_COMMON_LOG(
            QJVerbena::log(), kPVLogTypeDefault, 2,
            "ModelInput, Larger than expected gap between begin and end ts.  Setting end ts to some "
            "sane default. (%f, %f)",
            epochStart, epochEnd);
        // Here too only the start moves: records at 100 and 130 give an epoch from 119.76 to 130.
        epochStart = epochEnd - 10.24;
    }

    stepDuration = epochEnd - epochStart;
    steps = StepWindow{};
    stepBegin = stepEnd = 0;
    if (const size_t n = entriesUntil(*stepCountInput, t)) {
        const auto& ring = stepCountInput->entries();
        const QJStepCountEntry& r = ring[n - 1];
        const double rt = QJVerbena::timeOf(r);
        // Walks back from the entry before r and takes the newest one that qualifies as d.
        // Unsuitable entries are skipped, not treated as the end of the search, because those too
        // close to r come first.
        for (size_t i = n - 1; i-- > 0;) {
            const QJStepCountEntry& d = ring[i];
            const double span = rt - QJVerbena::timeOf(d);
            // The span may fall short of the epoch by less than 1 s, but must stay under 60 s. For
            // a 2.56 s epoch, an entry 1 s before r is passed over and one 2.6 s before it is
            // taken. The negated form also rejects a NaN span.
            if (!(span > 0 && span < 60 && span > (epochEnd - epochStart) - 1))
                continue;
            steps.recordId = r.recordId;
            steps.timestamp = r.timestamp;
            steps.startTime = r.startTime;
            steps.stepCount = int32_t(r.count - d.count);
            steps.distance = r.distance - d.distance;
            steps.rawDistance = r.rawDistance - d.rawDistance;
            steps.floorsAscended = int32_t(r.floorsAscended - d.floorsAscended);
            steps.floorsDescended = int32_t(r.floorsDescended - d.floorsDescended);
            steps.pace = d.currentPace;
            steps.cadence = d.currentCadence;
            steps.activeTime = r.activeTime - d.activeTime;
            steps.isOdometerDistance = d.isOdometerDistance;
            steps.pedestrianGpsAvailable = d.isOdometerPace;
            steps.pushCount = int32_t(r.pushCount - d.pushCount);
            steps.workoutType = int32_t(d.workoutType);
            steps.stroller = d.pedometerArmConstrainedState;
            // The duration becomes the time the differences really cover, not the epoch length, so
            // that rates computed from the counts stay consistent. Without a window the epoch
            // length remains.
            stepDuration = span;
            stepBegin = QJVerbena::timeOf(d);
            stepEnd = rt;
            break;
        }
    }
    // For an epoch shorter than 1 s the lower bound above is negative, so a span such as 0.05 s
    // can be accepted. Using 1.0 instead keeps a tiny divisor from inflating rates.
    if (stepDuration < 0.1)
        stepDuration = 1.0;

    heartRateInput->getNearest(t, heartRate);
    elevationInput->getNearest(t, elevation);
    coarseElevationInput->getNearest(t, coarseElevation);
    swimInput->getNearest(t, swim);
    gpsInput->getNearest(t, gps);
    if (gps.startTime > 0)
        QJ_COMMON_LOG(
            QJVerbena::log(), kPVLogTypeDebug, 2,
            "ModelInput, Event time, %.2f, GPS sample time, %.2f, distance, %.2f, speed, %.2f, altitude, "
            "%.2f",
            t, gps.startTime, gps.distance, gps.gpsSpeed, gps.gpsAltitude);
    fitnessMachineInput->getNearest(t, fitnessMachine);
}

void QJVerbenaModelInput::updateInputs(double t) {
    heartRateInput->update(t);
    gpsInput->update(t);
    elevationInput->update(t);
    coarseElevationInput->update(t);
    stepCountInput->update(t);
    activityInput->update(t);
    swimInput->update(t);
    fitnessMachineInput->update(t);
}

bool QJVerbenaModelInput::isDataAvailable(double t) const {
    // A local record is used, so this check leaves the snapshot untouched and doesn't need
    // setTime(t) to have run.
    QJVerbenametryMediatedActivity record;
    if (!activityInput->isReady(t) || !activityInput->getNearest(t, record))
        return false;
    const bool session = record.isOverridden;
    // Outside a session coarse elevation is required whatever the activity; within one it isn't,
    // and some types ask for the finer elevation input instead.
    if (!session && !coarseElevationInput->isReady(t))
        return false;
    const int32_t type = record.activity.type;
    auto has = [t](const auto* input) { return input->isReady(t); };
    // The type tests run in order and the first match decides.
    if (QJMotionActivity::isTypePedestrian(type))
        return session ? has(stepCountInput) && has(elevationInput) : has(stepCountInput);
    if (QJMotionActivity::isTypeIndoorPedestrian(type))
        return has(stepCountInput);
    if (QJMotionActivity::isTypeElliptical(type))
        return has(stepCountInput) && has(heartRateInput);
    if (QJMotionActivity::isTypeCycling(type))
        return session ? has(heartRateInput) && has(gpsInput) && has(elevationInput)
                       : has(heartRateInput) && has(gpsInput);
    if (QJMotionActivity::isTypeStationaryCycling(type) || QJMotionActivity::isTypeStairClimbing(type) ||
        QJMotionActivity::isTypeRowing(type))
        return has(heartRateInput);
    if (QJMotionActivity::isTypeSwimming(type))
        return has(swimInput);
    if (QJMotionActivity::isTypeOutdoorWheelchair(type))
        return has(stepCountInput) && has(gpsInput) && has(elevationInput);
    if (QJMotionActivity::isTypeWheelchairPush(type) || type == QJMotionActivity::kTypeMoving)
        return has(stepCountInput);
    // Other types need nothing beyond the activity record and, outside a session, coarse
    // elevation.
    return true;
}

bool QJVerbenaModelInput::hasHeartRate() const {
    // Asks the input's buffer at currentTime instead of reading the copied sample, so setTime must
    // have set the epoch first.
    const QJMarigoldData* sample = heartRateInput->nearestEntry(currentTime);
    return sample && sample->heartRate != 0;
}

void QJVerbenaModelInput::updateBodyMetrics(const QJBodyMetrics& m) {
    // Replaces the whole set, defaults included. Nothing is derived again, so the caller must
    // supply vo2max, hrmax and hronset ready for use.
    bodyMetrics = m;
    QJ_COMMON_LOG(
        QJVerbena::log(), kPVLogTypeDefault, 2,
        "ModelInput,gender,%d,height,%f,weight,%f,vo2max,%f,age,%f,hrmin,%f,hrmax,%f,hronset,%f,pal,%f,"
        "condition,%d,runVo2max,%f",
        int(m.gender), double(m.heightM), double(m.weightKg), double(m.vo2max), double(m.age),
        double(m.hrmin), double(m.hrmax), double(m.hronset), double(m.pal), int(m.condition),
        double(m.runningVo2max));
}

float QJVerbenaModelInput::computeDerivedVo2max(const QJBodyMetrics m) {
    const float bmi = m.weightKg / (m.heightM * m.heightM);
    const double gender = double(m.gender), pal = double(m.pal), age = double(m.age);
    // The first estimate is in ml/kg/min, and dividing by 3.5 turns it into METs; the second is in
    // METs already. For age 30, 1.7 m, 68.03 kg, gender 0 and pal 4, BMI is 23.5 and the estimates
    // are 13.1 and 11.9, so 13.1 is returned.
    const double derived =
        ((1 - gender) * 10.987 + 56.363 + 1.921 * pal - 0.381 * age - 0.754 * double(bmi)) / 3.5;
    const double revised = 14.889 - 0.039 * age - 0.151 * double(bmi) - 3.1391 * gender + 0.429 * pal;
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Derived Vo2max, %.1f, Revised Vo2max, %.1f, Minimum Vo2max, %.1f ", derived, revised, 7.0);
    return float(std::max({derived, revised, 7.0}));
}

float QJVerbenaModelInput::estimateHRmin(const QJBodyMetrics& m) {
    // Goes back from METs to ml/kg/min, using a freshly derived value and not m.vo2max. The floor
    // of 7 METs keeps this divisor at 24.5 or more. The 13.1 METs user aged 30 gets 187 * 15.3 /
    // 45.9, about 62.4; at 7 METs the result would be 116.8, which the cap cuts to 65.
    const double v = double(computeDerivedVo2max(m)) * 3.5;
    const float estimate = float((208 - 0.7 * double(m.age)) * 15.3 / v);
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "Estimated HRmin, %.1f ", double(estimate));
    return std::min(estimate, 65.0f);
}

float QJVerbenaModelInput::computeOnsetVo2max(double x) const {
    const QJBodyMetrics& m = bodyMetrics;
    // With the default metrics hronset equals hrmin, so both conditions can't hold and the result
    // is -1. With hrmin 65, hronset 50, x 50 and age 30, the formula gives 490.5 / 50 + 3.99,
    // about 13.8.
    if (!(x < double(m.hrmin) - 10 && std::fabs(x - double(m.hronset)) < 0.001))
        return -1;
    return float((208 - 0.7 * double(m.age)) * 2.6232 / double(m.hronset) + 3.9865);
}

std::string QJVerbenaModelInput::description() const {
    char text[512];
    // snprintf is bounded by the buffer, so an overlong line is cut short and still terminated.
    std::snprintf(
        text, sizeof text,
        "Act Dur(s), %.2f, Step Dur(s), %.2f, Step Counts, %d, Step Begin, %.2f, Step End, %.2f, distance, "
        "%.2f, Speed, %.2f, Grade type, %d, vertical speed, %.2f, HR, %f, HRConf, %f, coarse elevation, %d",
        epochEnd - epochStart, stepDuration, int(steps.stepCount), stepBegin, stepEnd, gps.distance,
        gps.gpsSpeed, int(elevation.gradeType), elevation.verticalSpeed, heartRate.heartRate,
        heartRate.confidence, int(coarseElevation.elevationAscended));
    return text;
}
