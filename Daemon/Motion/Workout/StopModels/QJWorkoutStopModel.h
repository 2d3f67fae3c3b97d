#pragma once
// QJWorkoutStopModel: the interface through which the workout stop detector drives the stop model of the
// running workout, once per predictor epoch (nominally 2.56 s). update answers no stop or a stop with the
// time the workout is taken to have ended; reset is called when the predictor's time runs backwards.
//
// QJStopModelReadings: how the stop models read the gathered inputs, so that every model reads them the
// same way: the epoch's steps are the extended-step entry's increment, the arm state its pedometer's
// constrained-arm state (0 free, 1 pushing a stroller, 3 holding rails), headings and turn angles come
// in radians and are used in degrees.
//
// Models are plain objects of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnDetector.h"
#include "Daemon/Motion/Workout/QJWorkoutStopDetectionEvent.h"
#include "Daemon/Shared/StepCount/QJExtendedStepCountEntry.h"

#include <algorithm>
#include <cstdint>

class QJWorkoutPredictorInputs;

class QJWorkoutStopModel {
public:
    using Event = QJWorkoutStopDetectionEvent;
    // How the workout began: the user started it (0) or it was started from a prediction (1).
    enum StartType : int32_t { kStartTypeUser = 0, kStartTypePredicted = 1 };

    virtual Event update(const QJWorkoutPredictorInputs& inputs) = 0;
    virtual void reset() {}
    virtual ~QJWorkoutStopModel() = default;

    // The length of an epoch: counters count epochs, and a stop dated back by n epochs lies 2.56 n s
    // before the inputs' current time.
    static constexpr double kEpochSeconds = 2.56;
    // The marker of an unknown exertion, heart rate or statistic.
    static constexpr double kUnknown = -999;
};

namespace QJStopModelReadings {

constexpr float kDegreesPerRadian = 57.29578f;
// Arm states of the extended step-count entry.
constexpr uint8_t kArmFree = 0, kArmStroller = 1, kArmRails = 3;

inline uint32_t steps(const QJExtendedStepCountEntry& e) {
    return e.incrementalSteps;
}
inline uint8_t armState(const QJExtendedStepCountEntry& e) {
    return e.entry.pedometerArmConstrainedState;
}
// The crown's heading, degrees.
inline float headingDegrees(const QJWorkoutPredictorTurnDetector::Turn& t) {
    return t.crownHeading * kDegreesPerRadian;
}
// The smaller of the crown's and the face's turn angle (net heading change over the window), degrees.
inline float turnAngleDegrees(const QJWorkoutPredictorTurnDetector::Turn& t) {
    return std::min(t.crownHeadingNetChange, t.faceHeadingNetChange) * kDegreesPerRadian;
}

} // namespace QJStopModelReadings
