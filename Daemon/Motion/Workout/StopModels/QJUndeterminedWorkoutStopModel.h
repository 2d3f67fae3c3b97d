#pragma once
// QJUndeterminedWorkoutStopModel: the stop model while the predictor still waits for a workout label.
// It ends the workout as soon as the smoothed tier-2 label says no workout (class 0), or once the label
// has stayed undetermined (class 25) for more than 180 s, dated back to when the label went missing.
//
// Plain object of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"

#include <limits>

class QJUndeterminedWorkoutStopModel : public QJWorkoutStopModel {
public:
    QJUndeterminedWorkoutStopModel() = default;

    Event update(const QJWorkoutPredictorInputs& inputs) override;
    // After the predictor's time ran backwards the next label only sets the reference again.
    void reset() override { fLastTier2UpdateTime = kUnknown; }

private:
    static constexpr double kUnknown = std::numeric_limits<double>::lowest();
    double fLastTier2UpdateTime = kUnknown;
    double fTimeWithoutLabel = 0; // s
};
