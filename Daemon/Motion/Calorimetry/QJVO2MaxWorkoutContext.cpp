/*
 * Gathers heart rates and workout events as they arrive and joins them to an epoch's work figures
 * to form one VO2max input. makeInput searches the stored samples, so the heart rate must be fed
 * before the input that needs it. The stride verdict comes from a recent walking speed put to the
 * step-count service and is cached between inputs. Workout type, session id and pedestrian flag
 * last until a stop event or a reset.
 */
#include "Daemon/Motion/Calorimetry/QJVO2MaxWorkoutContext.h"

#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierProtocol.h"
#include "Daemon/Shared/StepCount/QJStepCountRecorderDb.h"
#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <limits>

QJVO2MaxWorkoutContext::QJVO2MaxWorkoutContext(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

QJVO2MaxWorkoutContext::~QJVO2MaxWorkoutContext() = default;

// Samples stay in order of arrival and the oldest is dropped at the limit; makeInput relies on
// this order when it searches from the back.
void QJVO2MaxWorkoutContext::feedHeartRate(const QJMarigoldData& sample) {
    if (fHeartRates.size() >= kMaxHeartRates)
        fHeartRates.pop_front();
    fHeartRates.push_back({sample.dataSource, sample.startTime, sample.confidence, sample.heartRate});
}

void QJVO2MaxWorkoutContext::feedWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event) {
    // A stop forgets the session but keeps the heart rates and the cached stride verdict, which
    // only reset() clears.
    if (event.eventType == QJMotionStateMediator_Type::kEventStop) {
        fWorkoutType = 0;
        fPedestrian = false;
        fSessionId = {};
        return;
    }
    fSessionId = event.sessionId;
    fWorkoutType = event.workoutType;
    const int32_t activity = JXWorkout::QJMotionActivityTypeFromJXWorkoutType(event.workoutType);
    if (QJMotionActivity::isTypePedestrian(activity) || QJMotionActivity::isTypeIndoorPedestrian(activity))
        fPedestrian = true;
}

double QJVO2MaxWorkoutContext::speedBefore(double t) {
    if (fSpeedSource)
        return fSpeedSource(t);
    if (!fUniverse)
        return 0;
    if (!fStepCounts)
        fStepCounts = std::make_unique<QJStepCountRecorderDb>(false);
    const QJStepDistance d =
        fStepCounts->queryStepCount(t - kSpeedWindow, t, QJStepCountRecorderDb::StartTime);
    // Divides by the full window even if steps cover only part of it: 45 m gives 1.5 m/s.
    return d.rawDistance / kSpeedWindow;
}

bool QJVO2MaxWorkoutContext::isConverged(double speed) {
    if (fCalibrationCheck)
        return fCalibrationCheck(speed);
    auto vendor = fUniverse ? fUniverse->vendor() : nullptr;
    if (!vendor)
        return false;
    auto service = vendor->proxyForService<QJStepCountNotifierProtocol>("QJStepCountNotifier");
    return service && service->syncgetIsStrideCalibrationConvergedMedianForSpeed(speed);
}

bool QJVO2MaxWorkoutContext::isStrideCalibrated(double t) {
    if (fPedestrian)
        return false;
    const double now = PVAbsoluteTimeGetCurrent();
    // The cache ages by the current clock, not by t, so inputs with different times can share one
    // verdict. The absolute difference also forces a refresh when the clock was set back by more
    // than 30 s.
    if (std::fabs(now - fStrideCalibratedTime) > kStrideCheckInterval) {
        fStrideCalibrated = isConverged(speedBefore(t));
        fStrideCalibratedTime = now;
    }
    return fStrideCalibrated;
}

void QJVO2MaxWorkoutContext::makeInput(VO2MaxInput& out, int32_t /*metSource*/, int32_t gradeType,
                                       double startTime, double mets, double grade, double cadence,
                                       double pace, bool gps, bool stroller) {
    const HeartRateEntry* match = nullptr;
    // Takes the sample fed last that lies within 5 s, not the closest: for an input at 100 with
    // samples at 99 and then 104, the one at 104 wins. A gap of exactly 5 s does not match.
    for (auto it = fHeartRates.rbegin(); it != fHeartRates.rend(); ++it)
        if (std::fabs(it->startTime - startTime) < kHeartRateMatch) {
            match = &*it;
            break;
        }
    if (!match) {
        // Only startTime is written here and the other fields keep their former contents, so a
        // caller must test startTime before it reads them.
        out.startTime = std::numeric_limits<double>::lowest();
        return;
    }
    out.startTime = startTime;
    out.mets = float(mets);
    out.hr = float(match->heartRate);
    // A provider client's heart rate comes without a confidence of its own: it is taken as certain.
    out.hrConfidence = match->dataSource == 4 ? 1.0f : float(match->confidence);
    out.grade = grade;
    out.gradeType = gradeType;
    out.metSource = 0;
    out.gps = gps;
    out.strideCal = isStrideCalibrated(startTime);
    out.workoutType = fWorkoutType;
    out.uuid = fSessionId;
    out.cadence = cadence;
    out.pace = pace;
    out.stroller = stroller;
}

// The step-count database, the universe and the two hooks survive a reset.
void QJVO2MaxWorkoutContext::reset() {
    fHeartRates.clear();
    fWorkoutType = 0;
    fPedestrian = false;
    fSessionId = {};
    fStrideCalibrated = false;
    fStrideCalibratedTime = -1;
}
