#pragma once
// QJYogaWorkoutStopModel: ends a yoga workout when the wearer keeps walking: 36 epochs in a row with
// step activity stop it (reason 2), dated back over those epochs (92.16 s). An epoch whose steps cannot
// be read neither advances nor restarts the count.
//
// Plain object of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"

#include <cstdint>

class QJYogaWorkoutStopModel : public QJWorkoutStopModel {
public:
    QJYogaWorkoutStopModel() = default;

    Event update(const QJWorkoutPredictorInputs& inputs) override;
    // The count survives a reset.
    void reset() override {}

private:
    uint32_t fStepEpochs = 0;
};
