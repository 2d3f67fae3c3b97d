/*
 * Decides for the calorimetry's inputs which entries enter a buffer, when they are pruned and when
 * a time counts as ready to compute. Ready does not mean that data exists: it means that waiting
 * longer is not expected to help. The readiness checks use the clock that the last update
 * advanced, so update has to run before they are asked about a new moment.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenametryInputs.h"

#include <cmath>

// ---- elevation ----

void QJVerbenametryElevationInput::add(const QJElevationChangeEntry& entry) {
    // Filled in by the estimator; the raw entry itself never reaches the buffer.
    QJElevationChangeEntry graded;
    if (fGradeEstimator.estimateGrade(entry, graded))
        QJVerbenaSourceFromNotifier::add(graded);
}

void QJVerbenametryElevationInput::update(double now) {
    advanceClock(now, "elevation, ");
    while (!fBuffer.empty() && fBuffer.front().startTime < fNow - QJVerbena::kRetention)
        fBuffer.pop_front();
}

// A nearest entry with a classified grade makes the time ready at once. An unclassified one makes
// it wait until the time lies at least the latency behind the clock, and then it is accepted as it
// is.
bool QJVerbenametryElevationInput::isReady(double time) const {
    if (const QJElevationChangeEntry* nearest = nearestEntry(time)) {
        if (nearest->gradeType != QJElevationGradeEstimator::kNotClassified || time <= fNow - fLatency) {
            QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                          "Input, Elevation, ready at time, %.2f, nearest data point at time, %.2f", time,
                          nearest->startTime);
            return true;
        }
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "Input, Elevation, not ready at time, %.2f ",
                      time);
        return false;
    }
    // Only a time after the newest entry can still get its data, so only such a time is held back.
    // A gap before the newest entry counts as ready without data.
    const bool afterNewest = fBuffer.empty() || time > fBuffer.back().startTime;
    if (afterNewest && holdsBack(time)) {
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "Input, Elevation, not ready at time, %.2f ",
                      time);
        return false;
    }
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2,
                  "Input, Elevation, ready at time, %.2f, no data point", time);
    return true;
}

// ---- coarse elevation ----

double QJVerbenametryCoarseElevationInput::newestTime() const {
    // With no entries, any ordinary time lies after the newest one, and adding the 200 s below
    // still gives a hugely negative time, so an empty buffer never counts as awaiting data.
    return fBuffer.empty() ? -DBL_MAX : fBuffer.back().startTime;
}

void QJVerbenametryCoarseElevationInput::update(double now) {
    advanceClock(now, "all-day elevation, ");
    // The absolute difference also drops a front entry stamped further ahead of the clock than the
    // retention, which the elevation input's one-sided test keeps.
    while (!fBuffer.empty() && std::fabs(fNow - fBuffer.front().startTime) > QJVerbena::kRetention)
        fBuffer.pop_front();
    fAwaitingData = now < newestTime() + kReportDelay + kReportMargin && !fWorkoutActive;
}

double QJVerbenametryCoarseElevationInput::dataLatency(double time) const {
    // Makes the wait end at one moment whatever time is asked about. With the newest entry at
    // 1000, time 1050 gets a latency of 150 and time 1100 one of 100, so both are released when
    // the clock reaches 1200.
    if (fAwaitingData && !fWorkoutActive)
        return newestTime() + kReportDelay + kReportMargin - time;
    return 2;
}

bool QJVerbenametryCoarseElevationInput::isReady(double time) const {
    const double latency = dataLatency(time);
    if ((newestTime() < time || !findNearest(time)) && time > fNow - latency && !fTimeRolledBack) {
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "%{public}s is not ready at, %f, timeout, %f",
                      fName.c_str(), time, latency);
        return false;
    }
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDebug, 2, "%{public}s is ready at, %f, timeout, %f",
                  fName.c_str(), time, latency);
    return true;
}

// ---- fitness machine ----

void QJVerbenametryFitnessMachineInput::add(const _QJFitnessMachineData& datum) {
    // A NaN or infinity would enter the speed and be carried on to later data. An unset reading is
    // the largest double, which is finite, so it passes here and is handled below.
    if (!std::isfinite(datum.distance) || !std::isfinite(datum.incline) ||
        !std::isfinite(datum.elapsedTime)) {
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeError, 0,
                      "Input, Fitness Machine, dropping a datum that is not finite at %.3f", datum.startTime);
        return;
    }
    _QJFitnessMachineData d = datum;
    if (fBuffer.empty()) {
        d.verticalSpeed = 0;
    } else {
        const _QJFitnessMachineData& newest = fBuffer.back();
        const double dt = d.elapsedTime - newest.elapsedTime;
        // An unset reading (the largest double) gives no climb: the newest speed holds.
        const bool set = _QJFitnessMachineData::isSet(d.distance) &&
                         _QJFitnessMachineData::isSet(newest.distance) &&
                         _QJFitnessMachineData::isSet(d.incline);
        // A distance grown by 10 at an incline of 5 over 2 s gives 10 * 5 / 100 / 2 = 0.25.
        // Requiring a positive dt rules out a division by zero and an elapsed time that restarted.
        d.verticalSpeed = set && dt > 0 && dt <= fTolerance
                              ? (d.distance - newest.distance) * d.incline / 100 / dt
                              : newest.verticalSpeed;
    }
    d.log();
    QJVerbenaInput::add(d);
}

// ---- the set ----

namespace {
template <class Source>
typename Source::Registrar registrarOf(const char* name, const QJVerbenametryInputs::Registrar& registrar) {
    // An empty registrar must stay empty, because a wrapped one would look set and keep the source
    // from its real clients. The name is captured as a bare pointer, so it has to be a literal or
    // live as long.
    if (!registrar)
        return {};
    return [name, registrar](int32_t n, bool on) { registrar(name, n, on); };
}
} // namespace

QJVerbenametryInputs::QJVerbenametryInputs(const std::shared_ptr<QJIntersiloUniverse>& universe, Windows w,
                                           const Registrar& r)
    : marigold("Marigold", universe, false, 35, 8, w.a,
               registrarOf<QJVerbenaSourceFromNotifier<QJMarigoldData>>("Marigold", r)),
      gps("GPS", universe, false, 10, 10, w.b,
          registrarOf<QJVerbenaSourceFromNotifier<QJOdometerEntry>>("GPS", r)),
      elevation("Elevation", universe, false, 30, 10, w.c,
                registrarOf<QJVerbenametryElevationInput>("Elevation", r)),
      coarseElevation("CoarseElevation", universe, false, 30, 200, w.a,
                      registrarOf<QJVerbenametryCoarseElevationInput>("CoarseElevation", r)),
      stepCount("StepCount", universe, true, 10, 0.1, w.a,
                registrarOf<QJVerbenaSourceFromNotifier<QJStepCountEntry>>("StepCount", r)),
      activity("Activity", true, 3600, DBL_MAX, w.a),
      swim("Swim", universe, false, 10, 5, w.a,
           registrarOf<QJVerbenaSourceFromNotifier<QJSwimEntry>>("Swim", r)),
      fitnessMachine("FitnessMachine", universe, false, 10, 5, w.a,
                     registrarOf<QJVerbenametryFitnessMachineInput>("FitnessMachine", r)) {}

void QJVerbenametryInputs::update(double now) {
    marigold.update(now);
    gps.update(now);
    elevation.update(now);
    coarseElevation.update(now);
    stepCount.update(now);
    activity.update(now);
    swim.update(now);
    fitnessMachine.update(now);
}
