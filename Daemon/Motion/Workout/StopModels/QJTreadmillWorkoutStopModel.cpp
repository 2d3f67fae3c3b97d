/*
 * Turns each epoch's gathered inputs into windowed features and feeds them to a table-driven state
 * machine. update() pushes the windows, fills a Features on the stack and signals kEpoch; the
 * table's step actions then count evidence and raise further signals from inside that call.
 * stopCheck() runs after kEpoch as a second, independent way to stop. Both ways leave their length
 * in fEpochsInState, by which update() dates the stop. The heart-rate model is embedded for its
 * statistics and has to be updated before they are read.
 */
#include "Daemon/Motion/Workout/StopModels/QJTreadmillWorkoutStopModel.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

#include <algorithm>
#include <cmath>

namespace {

const QJWorkoutPredictorInputs::Types kTreadmillInputs = {QJWorkoutPredictorInputs::kTurns,
                                                          QJWorkoutPredictorInputs::kActivity,
                                                          QJWorkoutPredictorInputs::kExtendedSteps};

constexpr double kSteadyHeadingStd = 30;
constexpr int32_t kWarmUpEpochs = 70, kWarmUpSteps = 181;
constexpr float kHeadingChange = 10;
constexpr int32_t kBackToActiveEpochs = 71, kLikelyExitEpochs = 59;

// The windows hold 0/1 flags, so the sum is the number of flagged epochs.
template <class Q> int32_t sumOf(const Q& q) {
    int32_t sum = 0;
    for (size_t i = 0; i < q.size(); ++i)
        sum += q[i];
    return sum;
}

// An exact comparison is enough, because kUnknown is only ever assigned as a marker and not
// computed.
bool knownExertion(double exertion) {
    return exertion != QJWorkoutStopModel::kUnknown;
}

using M = QJTreadmillWorkoutStopModel;
using FSM = JXFiniteStateMachine;

} // namespace

// Rows read state, signal, next state, guard, action. kExitLikely has no action, so fEpochsInState
// and fStepSum carry on from possible into likely exit. No row leaves kStopped, so a stop is
// final.
const JXFiniteStateMachine::Transition QJTreadmillWorkoutStopModel::kTransitions[] = {
    {kWarmUp, kEpoch, kWarmUp, FSM::guardAlways, warmUpCount},
    {kWarmUp, kWarmedUp, kActive, FSM::guardAlways, clearCounts},
    {kWarmUp, kStop, kStopped, FSM::guardAlways, FSM::actionNone},
    {kActive, kEpoch, kPossibleExit, exitGuard, enterPossibleExit},
    {kActive, kStop, kStopped, FSM::guardAlways, FSM::actionNone},
    {kPossibleExit, kEpoch, kPossibleExit, FSM::guardAlways, possibleExitStep},
    {kPossibleExit, kBackToActive, kActive, FSM::guardAlways, clearCounts},
    {kPossibleExit, kExitLikely, kLikelyExit, FSM::guardAlways, FSM::actionNone},
    {kPossibleExit, kStop, kStopped, FSM::guardAlways, FSM::actionNone},
    {kLikelyExit, kEpoch, kLikelyExit, FSM::guardAlways, likelyExitStep},
    {kLikelyExit, kBackToActive, kActive, FSM::guardAlways, clearCounts},
    {kLikelyExit, kStopFromLikelyExit, kStopped, FSM::guardAlways, FSM::actionNone},
    {kLikelyExit, kStop, kStopped, FSM::guardAlways, FSM::actionNone},
};

QJTreadmillWorkoutStopModel::QJTreadmillWorkoutStopModel()
    : JXFiniteStateMachine(kTransitions, sizeof(kTransitions) / sizeof(kTransitions[0]), kWarmUp,
                           kUnloggedMachineId) {}

// Signalling with null data works here because the action of this row, clearCounts, does not read
// it; warmUpCount would dereference it.
QJEllipticalWorkoutStopModel::QJEllipticalWorkoutStopModel(StartType startType) {
    if (startType == kStartTypePredicted)
        signal(kWarmedUp, nullptr);
}

void QJTreadmillWorkoutStopModel::warmUpCount(JXFiniteStateMachine* m, const void* data) {
    M& s = self(m);
    const Features& f = features(data);
    if (f.headingStd > kSteadyHeadingStd) {
        s.fStateCount = 0;
        s.fStepSum = 0;
        return;
    }
    // Tested before the increment, so the 71st steady epoch is the first that can finish the
    // warm-up. If the steps are still short of 181 then, counting goes on until they suffice or an
    // unsteady heading zeroes both counts.
    const bool reached = s.fStateCount >= kWarmUpEpochs;
    ++s.fStateCount;
    s.fStepSum += f.currentSteps;
    if (reached && s.fStepSum >= kWarmUpSteps)
        s.signal(kWarmedUp, data);
}

void QJTreadmillWorkoutStopModel::clearCounts(JXFiniteStateMachine* m, const void*) {
    M& s = self(m);
    s.fStateCount = 0;
    s.fStepSum = 0;
    s.fEpochsInState = 0;
}

bool QJTreadmillWorkoutStopModel::exitGuard(JXFiniteStateMachine*, const void* data) {
    const Features& f = features(data);
    if (f.noStepsCount > 0 && f.headingChangeCount > 0)
        return true;
    // Both exertions must be known: with the -999 marker as the current value, the difference
    // would look like a huge drop.
    const auto& st = f.statistics;
    return f.noStepsCount >= 5 && knownExertion(st.baselineExertion) && knownExertion(st.currentExertion) &&
           st.currentExertion - st.baselineExertion < -10;
}

// The entering epoch itself is not counted; the next one makes fEpochsInState 1. The reference is
// the oldest heading of the window, so that a turn already under way on entry is measured from
// near its start.
void QJTreadmillWorkoutStopModel::enterPossibleExit(JXFiniteStateMachine* m, const void*) {
    M& s = self(m);
    clearCounts(m, nullptr);
    s.fLargestHeadingChange = 0;
    s.fReferenceHeading = s.fHeadingWindow.fWindow.empty() ? 0 : s.fHeadingWindow.fWindow[0];
}

void QJTreadmillWorkoutStopModel::possibleExitStep(JXFiniteStateMachine* m, const void* data) {
    M& s = self(m);
    const Features& f = features(data);
    ++s.fEpochsInState;
    const auto& w = s.fHeadingWindow.fWindow;
    const float newest = w.empty() ? 0 : w[w.size() - 1];
    s.fLargestHeadingChange = std::max(s.fLargestHeadingChange, std::fabs(s.fReferenceHeading - newest));
    // Any one sign of leaving counts the epoch once. Epochs without a sign do not lower the count,
    // so the evidence need not be consecutive.
    if ((f.headingStd > kSteadyHeadingStd && f.headingDelta > 5) || f.statistics.exertionDelta <= -1 ||
        f.statistics.isLowExertion || f.vm < 1.5f || (f.currentSteps == 0 && !f.rails))
        ++s.fStateCount;
    // The larger the turn seen, the less evidence is needed, between 40 and 70 s. A turn of 180
    // degrees gives 40 s, or 15.6 epochs, so 16 counts; 120 degrees gives 60 s, so 24; 90 degrees
    // gives 80 s, capped to 70, so 28. No turn at all also takes 40 s.
    const double allowance =
        s.fLargestHeadingChange > 0 ? 40 * std::max(180 / double(s.fLargestHeadingChange), 1.0) : 40;
    // backToActive also adds to fStepSum, so it must run exactly once per epoch. Being asked
    // first, it wins when an epoch meets both conditions.
    if (s.backToActive(f))
        s.signal(kBackToActive, data);
    else if (std::min(allowance, 70.0) / kEpochSeconds < double(s.fStateCount))
        s.signal(kExitLikely, data);
}

void QJTreadmillWorkoutStopModel::likelyExitStep(JXFiniteStateMachine* m, const void* data) {
    M& s = self(m);
    const Features& f = features(data);
    ++s.fEpochsInState;
    if (s.backToActive(f))
        s.signal(kBackToActive, data);
    else if (s.fEpochsInState >= kLikelyExitEpochs &&
             (f.fewStepsCount >= 1 || (f.currentSteps >= 1 && f.headingDelta > kHeadingChange)))
        s.signal(kStopFromLikelyExit, data);
}

bool QJTreadmillWorkoutStopModel::backToActive(const Features& f) {
    const auto& st = f.statistics;
    const bool valid = knownExertion(st.currentExertion) && knownExertion(st.baselineExertion);
    const double x = st.currentExertion - st.baselineExertion;
    // Only steps walked on a straight heading speak for a return; a turn of 10 degrees or more
    // starts the sum again.
    fStepSum = f.headingDelta < kHeadingChange ? fStepSum + f.currentSteps : 0;
    // A long possible exit without a half turn or a deep exertion drop is given up. Likely exit
    // can only be left for active through the steps below.
    if (valid && x > -40 && fEpochsInState >= kBackToActiveEpochs && fLargestHeadingChange < 180 &&
        currentState != kLikelyExit)
        return true;
    // The further the exertion lies below its baseline, the more steps are needed: x = -20 gives
    // 60 + 0.05 * 400 = 80, x = -40 gives 140.
    const double limit = valid && x < 0 ? std::max(60 + 0.05 * x * x, 60.0) : 60;
    return double(fStepSum) > limit;
}

bool QJTreadmillWorkoutStopModel::stopCheck(const Features& f) {
    if (fCooldown > 0) {
        --fCooldown;
        return false;
    }
    if (!fZeroStepsWindow.full())
        return false;
    // Integer division sets the exact limits: 9 zero-step epochs give 19 and end the run, 10 give
    // 21 and extend it. The 76 needed for a stop takes 36 of 47.
    const int32_t p = 100 * sumOf(fZeroStepsWindow) / 47;
    if (p <= 19) {
        fRunCount = 0;
        return false;
    }
    // Read before the increment, so the run's 47th epoch is the earliest to stop. That gives 9 +
    // 47 = 56 epochs, a stop dated 143.36 s back.
    const bool longRun = fRunCount >= 46;
    ++fRunCount;
    if (p >= 76 && longRun && f.currentSteps == 0 && !f.rails && f.noStepsCount >= 5) {
        fEpochsInState = int32_t(47 * 0.2) + fRunCount;
        return true;
    }
    return false;
}

QJWorkoutStopModel::Event QJTreadmillWorkoutStopModel::update(const QJWorkoutPredictorInputs& inputs) {
    // Runs even when the treadmill inputs below cannot be gathered, so the heart-rate history
    // keeps growing.
    fHeartRate.update(inputs);
    QJWorkoutPredictorInputs::Items items;
    if (!inputs.gatherInputs(kTreadmillInputs, items)) {
        inputs.logLatestTimes("TreadmillStop", kTreadmillInputs);
        return Event::none();
    }
    const uint32_t steps = QJStopModelReadings::steps(items.extendedStepCount);
    const uint8_t arm = QJStopModelReadings::armState(items.extendedStepCount);
    // Despite its name this is also false while pushing a stroller; Features::rails below is true
    // for rails alone.
    const bool offRails = arm != QJStopModelReadings::kArmStroller && arm != QJStopModelReadings::kArmRails;
    const float headingDelta = QJStopModelReadings::turnAngleDegrees(items.turn);
    fNoStepsWindow.push(steps < 2 && offRails);
    fFewStepsWindow.push(steps < 2);
    fZeroStepsWindow.push(steps == 0 && offRails);
    fHeadingWindow.fWindow.push(QJStopModelReadings::headingDegrees(items.turn));
    // The values are pushed straight into the inner window, so the flag is set by hand before
    // update() and fVariance are used.
    fHeadingWindow.fDirty = true;
    fHeadingChangeWindow.push(headingDelta > kHeadingChange);

    Features f;
    if (fNoStepsWindow.full() && fHeadingWindow.fWindow.full() && fHeadingChangeWindow.full()) {
        fHeadingWindow.update();
        f.headingDelta = headingDelta;
        f.headingStd = fHeadingWindow.fVariance > 0 ? std::sqrt(double(fHeadingWindow.fVariance)) : 0;
        f.noStepsCount = sumOf(fNoStepsWindow);
        f.currentSteps = int32_t(steps);
        f.vm = items.activity.vectorMagnitude;
        f.statistics = fHeartRate.statistics();
        f.rails = arm == QJStopModelReadings::kArmRails;
        f.fewStepsCount = sumOf(fFewStepsWindow);
        f.headingChangeCount = sumOf(fHeadingChangeWindow);
        // f lives only for this call; the actions pass the same pointer on in the signals they
        // raise.
        signal(kEpoch, &f);
        if (stopCheck(f))
            signal(kStop, &f);
    }
    log(f);
    // As kStopped is never left, each later epoch with complete inputs reports a stop again. A
    // stop after 59 epochs is dated 151.04 s back.
    if (currentState == kStopped)
        return Event::stop(Event::kModelStop, inputs.fCurrentTime - kEpochSeconds * fEpochsInState);
    return Event::none();
}

// likelyExitCount carries fStateCount, which means steady epochs in warm-up and signs of leaving
// in possible exit. Until the windows are full, the features are logged with their defaults.
void QJTreadmillWorkoutStopModel::log(const Features& f) const {
    QJ_STOP_MODEL_DEBUG(
        "IndoorPedStop,state,%d,headingCnt,%d,stepCount,%d,zeroStepCount,%d,likelyExitCount,%d,"
        "longStd,%f,shortStd,%f,rails,%d,currentSteps,%d,vm,%f,recentZeroSteps,%d,exertionDelta,%f,"
        "exertionIsLow,%d,headingDelta,%f",
        int(currentState), f.headingChangeCount, fStepSum, sumOf(fZeroStepsWindow), fStateCount, f.headingStd,
        f.headingDelta, int(f.rails), f.currentSteps, double(f.vm), f.noStepsCount,
        f.statistics.exertionDelta, int(f.statistics.isLowExertion), f.headingDelta);
}
