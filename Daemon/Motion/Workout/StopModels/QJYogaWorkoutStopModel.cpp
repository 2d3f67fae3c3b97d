/*
 * Keeps a run of consecutive stepping epochs across updates and turns a full run into one stop
 * event.
 */
#include "Daemon/Motion/Workout/StopModels/QJYogaWorkoutStopModel.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"

#include <vector>

namespace {
const QJWorkoutPredictorInputs::Types kYogaInputs = {QJWorkoutPredictorInputs::kExtendedSteps};
constexpr uint32_t kStepEpochsToStop = 36;
} // namespace

QJWorkoutStopModel::Event QJYogaWorkoutStopModel::update(const QJWorkoutPredictorInputs& inputs) {
    QJWorkoutPredictorInputs::Items items;
    if (!inputs.gatherInputs(kYogaInputs, items))
        return Event::none();
    // A readable epoch without active time breaks the run: 35 stepping epochs, a still one, then
    // 36 more stop at the 72nd.
    if (items.extendedStepCount.activeTimeDelta > 0) {
        if (++fStepEpochs >= kStepEpochsToStop) {
            fStepEpochs = 0;
            return Event::stop(2, inputs.fCurrentTime - 2.56 * kStepEpochsToStop);
        }
    } else {
        fStepEpochs = 0;
    }
    return Event::none();
}
