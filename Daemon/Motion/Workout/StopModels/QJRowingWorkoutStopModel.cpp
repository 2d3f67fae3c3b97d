/*
 * Judges rowing epoch by epoch and reports a stop once the state machine has reached kStopped.
 * update consults the heart-rate model, feeds the newest activity to the motion detector and
 * pushes its verdict and the heading into two windows. Once both are full it signals kEpoch, and
 * the guards and steps in the table read that epoch's Features. The steps share the counters that
 * the clear action zeroes, and they raise the follow-up events that change the state.
 */
#include "Daemon/Motion/Workout/StopModels/QJRowingWorkoutStopModel.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

#include <algorithm>
#include <cmath>

namespace {
const QJWorkoutPredictorInputs::Types kRowingInputs = {QJWorkoutPredictorInputs::kTurns,
                                                       QJWorkoutPredictorInputs::kActivity,
                                                       QJWorkoutPredictorInputs::kActivity2};
constexpr int32_t kRowingTier2Walking = 1;
constexpr int32_t kTier2Rowing = 12;
} // namespace

// For one state and event the guarded row stands before the unconditional one, so rowingAgain is
// asked before the epoch counts towards the exit. Entering kLikelyExit runs no action, so
// fEpochsInExit keeps counting from the start of the possible exit. No row leads out of kStopped.
const JXFiniteStateMachine::Transition QJRowingWorkoutStopModel::kTransitions[10] = {
    {kWarmUp, kEpoch, kWarmUp, guardAlways, warmUp},
    {kWarmUp, kWarmedUp, kActive, guardAlways, clear},
    {kWarmUp, kStop, kStopped, guardAlways, actionNone},
    {kActive, kEpoch, kPossibleExit, fewRows, clear},
    {kPossibleExit, kEpoch, kActive, rowingAgain, clear},
    {kPossibleExit, kEpoch, kPossibleExit, guardAlways, possibleExit},
    {kPossibleExit, kExitLikely, kLikelyExit, guardAlways, actionNone},
    {kLikelyExit, kEpoch, kActive, rowingAgain, clear},
    {kLikelyExit, kEpoch, kLikelyExit, guardAlways, likelyExit},
    {kLikelyExit, kStop, kStopped, guardAlways, actionNone},
};

void QJRowingWorkoutStopModel::RowMotionDetector::addFeatures(const Features& features) {
    // The empty test comes first because size() - 1 has no valid index in an empty queue.
    if (!fFeatures.empty() && fFeatures[fFeatures.size() - 1].time == features.time)
        return;
    fFeatures.push(features);
}

std::pair<bool, bool> QJRowingWorkoutStopModel::RowMotionDetector::detect() const {
    if (!fFeatures.full())
        return {false, false};
    const std::size_t n = fFeatures.size();
    bool allWalking = true, anyRowing = false, strong = true, strokesAbove = true;
    float angleSum = 0, machineSum = 0;
    float strokeLow = fFeatures[0].strokeFreq, strokeHigh = strokeLow;
    float machineLow = fFeatures[0].machineFreq, machineHigh = machineLow;
    for (std::size_t i = 0; i < n; ++i) {
        const Features& f = fFeatures[i];
        allWalking = allWalking && f.tier2Type == kRowingTier2Walking;
        anyRowing = anyRowing || f.tier2Type == kTier2Rowing;
        strong = strong && f.strokePwr > 8.0f;
        strokesAbove = strokesAbove && f.strokeFreq > 0.1f;
        angleSum += f.angeX;
        machineSum += f.machineFreq;
        strokeLow = std::min(strokeLow, f.strokeFreq);
        strokeHigh = std::max(strokeHigh, f.strokeFreq);
        machineLow = std::min(machineLow, f.machineFreq);
        machineHigh = std::max(machineHigh, f.machineFreq);
    }
    const bool level = std::fabs(angleSum / float(n)) < 0.5f;
    const bool steadyStrokes = strokesAbove && strokeHigh - strokeLow < 0.2f;
    const float machineMean = machineSum / float(n);
    const bool steadyMachine = machineMean > 1.25f && machineMean < 1.85f && machineHigh - machineLow < 0.2f;
    // One rowing class among the four entries is enough by itself. Without it, the strokes or the
    // machine must be steady and the wrist must also be level and the strokes strong. Stroke
    // frequencies of 0.50, 0.55, 0.60 and 0.65 spread by 0.15 and are steady; with 0.75 as the
    // last the spread is 0.25 and they are not.
    const bool isRow = !allWalking && (anyRowing || ((steadyStrokes || steadyMachine) && level && strong));

    const Features& newest = fFeatures[n - 1];
    const bool isRowUnf =
        newest.tier2Type != kRowingTier2Walking &&
        (newest.tier2Type == kTier2Rowing ||
         (newest.strokeFreq > 0.1f && newest.strokePwr > 8.0f && std::fabs(newest.angeX) < 0.5f));
    return {isRow, isRowUnf};
}

// The null data is acceptable because the clear action of the kWarmedUp row ignores its argument.
// A kEpoch signal must carry a Features, which its steps dereference.
QJRowingWorkoutStopModel::QJRowingWorkoutStopModel(StartType startType)
    : JXFiniteStateMachine(kTransitions, 10, kWarmUp, kUnloggedMachineId) {
    // A workout started from a prediction was already seen rowing.
    if (startType == kStartTypePredicted)
        signal(kWarmedUp, nullptr);
}

// Returning takes 8 rowing epochs of 10 while leaving kActive takes fewer than 5, so a history
// between the two limits does not flip the state back and forth.
bool QJRowingWorkoutStopModel::rowingAgain(JXFiniteStateMachine*, const void* d) {
    return features(d).isRowHistory >= 8 && features(d).headingDelta < 5;
}

QJWorkoutStopModel::Event QJRowingWorkoutStopModel::update(const QJWorkoutPredictorInputs& inputs) {
    // Runs before the inputs are gathered, so the heart-rate model is also updated on calls where
    // the rowing inputs are missing.
    const auto heartRateEvent = fHeartRateModel.update(inputs);
    if (heartRateEvent.reason != 0 && (currentState == kWarmUp || currentState == kLikelyExit)) {
        QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeDefault, 2,
                      "HRStop detect in rowing model during state,%{public}d", int(currentState));
        return heartRateEvent;
    }
    QJWorkoutPredictorInputs::Items items;
    if (!inputs.gatherInputs(kRowingInputs, items)) {
        inputs.logLatestTimes("RowStop", kRowingInputs);
        return Event::none();
    }
    RowMotionDetector::Features motion;
    motion.angeX = items.activity.meanAngleX;
    motion.strokeFreq = items.activity.strokeFrequency;
    motion.strokePwr = items.activity.strokePower;
    motion.machineFreq = items.activity.machineFrequency;
    motion.tier2Type = items.tier2Classification.workoutType;
    motion.time = items.activity.startTime;
    fMotionDetector.addFeatures(motion);
    const auto [isRow, isRowUnf] = fMotionDetector.detect();

    fIsRowWindow.push(isRow ? 1 : 0);
    fHeadingWindow.fWindow.push(QJStopModelReadings::headingDegrees(items.turn));
    // The value is pushed straight into the inner queue, so the flag is set by hand for the
    // update() below.
    fHeadingWindow.fDirty = true;
    if (!fIsRowWindow.full() || !fHeadingWindow.fWindow.full())
        return Event::none();

    fHeadingWindow.update();
    Features f;
    f.headingDelta = items.turn.crownHeadingNetChange * QJStopModelReadings::kDegreesPerRadian;
    // Guards the root against a variance that is zero or slightly negative from rounding, which
    // would otherwise give NaN.
    f.headingStd = fHeadingWindow.fVariance > 0 ? std::sqrt(double(fHeadingWindow.fVariance)) : 0.0;
    f.isRow = isRow;
    f.isRowUnf = isRowUnf;
    for (std::size_t i = 0; i < fIsRowWindow.size(); ++i)
        f.isRowHistory += fIsRowWindow[i];
    signal(kEpoch, &f);

    QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeInfo, 2,
                  "RowStop,state,%d,rowCounter,%d,headingCounter,%d,epochsInExit,%d,longStd,%f,shortStd,%f,"
                  "isRow,%d,isRowHistory,%d,isRowUnf,%d",
                  int(currentState), fRowCounter, fHeadingCounter, fEpochsInExit, f.headingStd,
                  f.headingDelta, int(f.isRow), f.isRowHistory, int(f.isRowUnf));

    if (currentState == kStopped) {
        // A stop from the likely exit comes after 59 epochs at the earliest and is dated back 2.56
        // * 59 = 151.04 s. From 71 epochs on the cap of 180 s applies, so a stop from the warm-up,
        // with at least 118, is dated back by the full 180 s.
        const float back = std::min(2.56f * float(fEpochsInExit), 180.0f);
        return Event::stop(1, inputs.fCurrentTime - double(back));
    }
    return Event::none();
}

void QJRowingWorkoutStopModel::clearCounters() {
    fRowCounter = 0;
    fHeadingCounter = 0;
    fWarmupEpochs = 0;
    fEpochsInExit = 0;
}

void QJRowingWorkoutStopModel::warmUpStep(const Features& f) {
    ++fWarmupEpochs;
    // The counter is tested before it is raised, so the sixteenth epoch in a row with a history of
    // 8 or more ends the warm-up. That signal and the stop below cannot both fire in one epoch,
    // since the stop needs an empty history.
    if (f.isRowHistory < 8)
        fRowCounter = 0;
    else if (fRowCounter++ >= 15)
        signal(kWarmedUp, &f);
    if (fWarmupEpochs >= 118 && f.isRowHistory == 0 && !f.isRowUnf) {
        fEpochsInExit = fWarmupEpochs;
        signal(kStop, &f);
    }
}

void QJRowingWorkoutStopModel::possibleExitStep(const Features& f) {
    const int32_t n = fEpochsInExit++;
    // A spread from 15 to 30 degrees leaves the counter alone. Once it has reached 15 it no longer
    // falls, so a long stretch of wandering is not undone by later quiet epochs.
    if (f.headingStd > 30)
        ++fHeadingCounter;
    else if (f.headingStd < 15 && fHeadingCounter <= 14)
        fHeadingCounter = std::max(fHeadingCounter - 1, 0);
    // n is the count before this epoch: the 24th epoch is the first that can confirm the exit,
    // with 16 wandering epochs, and from the 47th the heading is no longer needed.
    if (n >= 23 && (n >= 46 || fHeadingCounter >= 16) && !f.isRow)
        signal(kExitLikely, &f);
}

void QJRowingWorkoutStopModel::likelyExitStep(const Features& f) {
    const int32_t n = fEpochsInExit++;
    // A newest epoch that looks like rowing holds the stop back, even when the ten-epoch history
    // is too weak to return to kActive.
    if (n >= 58 && !f.isRowUnf)
        signal(kStop, &f);
}
