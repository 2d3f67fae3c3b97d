/*
 * Turns each epoch's inputs into a heart-rate check, a heading window, a backstop check and one
 * step of a state machine whose features and steps come from the subclass. The order in update
 * matters: the epoch's statistics are stored before the machine runs, because entering a possible
 * exit copies them. The episode helpers below are shared by the two exit states.
 */
#include "Daemon/Motion/Workout/StopModels/QJExerciseMachineStopModel.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"

#include <algorithm>
#include <cmath>

namespace {
const QJWorkoutPredictorInputs::Types kInputs = {QJWorkoutPredictorInputs::kTurns,
                                                 QJWorkoutPredictorInputs::kActivity,
                                                 QJWorkoutPredictorInputs::kExtendedSteps};
} // namespace

// Each row gives state, event, next state, guard and action. This class signals no events itself;
// that is left to the subclass. Moving from possible to likely exit has no action, so the
// episode's counters run on across both states. No row leaves kStopped.
const JXFiniteStateMachine::Transition QJExerciseMachineStopModel::kTransitions[9] = {
    {kWarmUp, kEpoch, kWarmUp, guardAlways, warmUp},
    {kWarmUp, kWarmedUp, kActive, guardAlways, clear},
    {kActive, kEpoch, kPossibleExit, guardExit, enterExit},
    {kPossibleExit, kEpoch, kPossibleExit, guardAlways, possibleExit},
    {kPossibleExit, kBackToActive, kActive, guardAlways, clear},
    {kPossibleExit, kExitLikely, kLikelyExit, guardAlways, actionNone},
    {kLikelyExit, kEpoch, kLikelyExit, guardAlways, likelyExit},
    {kLikelyExit, kBackToActive, kActive, guardAlways, clear},
    {kLikelyExit, kStop, kStopped, guardAlways, actionNone},
};

QJExerciseMachineStopModel::QJExerciseMachineStopModel()
    : JXFiniteStateMachine(kTransitions, 9, kWarmUp, kUnloggedMachineId) {
    fStatisticsAtExit.baselineExertion = kUnknown;
    fStatisticsAtExit.currentExertion = kUnknown;
}

QJWorkoutStopModel::Event QJExerciseMachineStopModel::update(const QJWorkoutPredictorInputs& inputs) {
    const auto heartRateEvent = fHeartRateModel.update(inputs);
    if (heartRateEvent.reason != 0) {
        logHeartRateStop(currentState);
        return heartRateEvent;
    }
    QJWorkoutPredictorInputs::Items items;
    if (!inputs.gatherInputs(kInputs, items)) {
        inputs.logLatestTimes(name(), kInputs);
        return Event::none();
    }
    const float heading = QJStopModelReadings::headingDegrees(items.turn);
    fHeadingWindow.fWindow.push(heading);
    fHeadingWindow.fDirty = true;
    // The backstop and the machine see nothing until 12 headings are in. As the backstop needs 60
    // entries of its own, it can first stop at the 71st gathered epoch.
    if (!fHeadingWindow.fWindow.full())
        return Event::none();
    Readings readings;
    readings.steps = QJStopModelReadings::steps(items.extendedStepCount);
    readings.arm = QJStopModelReadings::armState(items.extendedStepCount);
    readings.bodySum = items.turn.bodySum * QJStopModelReadings::kDegreesPerRadian;
    readings.machineFrequency = items.activity.machineFrequency;
    beginEpoch(readings);

    fEpochStatistics = fHeartRateModel.statistics();
    if (fBackstop.update(heading, fEpochStatistics))
        return Event::stop(12, inputs.fCurrentTime);

    fHeadingWindow.update();
    Common common;
    // The test keeps a variance that isn't positive away from the square root.
    common.headingStd = fHeadingWindow.fVariance > 0 ? std::sqrt(fHeadingWindow.fVariance) : 0.0f;
    common.headingDelta = QJStopModelReadings::turnAngleDegrees(items.turn);
    common.statistics = fEpochStatistics;
    common.vm = items.activity.vectorMagnitude;
    runEpoch(readings, common);

    if (currentState == kStopped) {
        // An epoch counts as 2.56 s. After 10 counted epochs the stop is dated 25.6 + 20 = 45.6 s
        // back; from 63 epochs on the cap of 180 s holds.
        const float back = std::min(2.56f * float(fEpochsInState) + 20.0f, 180.0f);
        return Event::stop(1, inputs.fCurrentTime - double(back));
    }
    return Event::none();
}

void QJExerciseMachineStopModel::clearEpisode() {
    fEpochsInState = 0;
    fHeadingCount = 0;
    fLargestHeadingChange = 0;
    clearCounters();
}

// The epoch that enters the exit is not counted: the counter is 0 here and first rises in the next
// episodeStep.
void QJExerciseMachineStopModel::enterPossibleExit() {
    clearEpisode();
    fReferenceHeading = fHeadingWindow.fWindow.empty() ? 0.0f : fHeadingWindow.fWindow[0];
    fStatisticsAtExit = fEpochStatistics;
}

void QJExerciseMachineStopModel::episodeStep() {
    const auto& window = fHeadingWindow.fWindow;
    if (!window.empty())
        fLargestHeadingChange =
            std::max(fLargestHeadingChange, std::fabs(fReferenceHeading - window[window.size() - 1]));
    ++fEpochsInState;
    // An exit that began without a heart rate takes the first known one as its reference.
    if (!known(fStatisticsAtExit.currentExertion))
        fStatisticsAtExit = fEpochStatistics;
}

// Shrinks as the heading moves further from its reference: 46.875 up to 45 degrees, 23.4375 at 90
// and 11.71875 from 180 on. The early return avoids dividing by zero and gives the same cap.
float QJExerciseMachineStopModel::allowance() const {
    if (fLargestHeadingChange == 0)
        return 46.875f;
    return std::min(11.71875f * std::max(180.0f / fLargestHeadingChange, 1.0f), 46.875f);
}

// The result is negative when exertion has fallen: 30 now against a baseline of 55 gives -25. Read
// drop only when the answer is true, since it may be left unset or hold the unknown marker
// otherwise.
bool QJExerciseMachineStopModel::validDrop(const Statistics& statistics, double& drop) {
    if (!known(statistics.currentExertion) || !known(statistics.baselineExertion))
        return false;
    drop = statistics.currentExertion - statistics.baselineExertion;
    return known(drop);
}
