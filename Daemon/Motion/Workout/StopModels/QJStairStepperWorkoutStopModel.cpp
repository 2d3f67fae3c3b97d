/*
 * Turns each epoch's readings into a running-or-idle verdict and supplies the tests by which the
 * base class's state machine warms up, opens an exit, returns or stops. runEpoch builds a Features
 * on the stack and signals kEpoch with its address, and the steps pass that pointer on when they
 * signal a further event. fOnCount serves both the warm-up and the return test, so it has to be
 * cleared between the two uses.
 */
#include "Daemon/Motion/Workout/StopModels/QJStairStepperWorkoutStopModel.h"

#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

#include <algorithm>

namespace {
const QJStairStepperWorkoutStopModel::Features& stairFeatures(const void* data) {
    return *static_cast<const QJStairStepperWorkoutStopModel::Features*>(data);
}
template <std::size_t N> int sum(const JXQueue<int, N>& queue) {
    int total = 0;
    for (std::size_t i = 0; i < queue.size(); ++i)
        total += queue[i];
    return total;
}
} // namespace

QJStairStepperWorkoutStopModel::QJStairStepperWorkoutStopModel() = default;

void QJStairStepperWorkoutStopModel::logHeartRateStop(int state) const {
    QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeDefault, 2,
                  "HRStop detect in stairclimber model during state,%{public}d", state);
}

// Call it once per epoch: it advances the filter and, once four step flags exist, the queue of
// verdicts. The first three calls return false.
bool QJStairStepperWorkoutStopModel::machineRunning(const Readings& readings) {
    using namespace QJStopModelReadings;
    fMachineFrequencyFilter.addSample(readings.machineFrequency);
    fStepFlags.push(readings.steps != 0 || readings.arm == kArmStroller || readings.arm == kArmRails ? 1 : 0);
    if (!fStepFlags.full())
        return false;
    float median = 0, lowest = 0, highest = 0;
    // With a median of 1.0, a lowest of 0.5 and a highest of 2.0 both ratios are 2 and the machine
    // is steady; a highest of 2.6 breaks the 2.5 limit.
    fMachineFrequencyFilter.getStatistic(kQJOrderStatisticMedian, median);
    fMachineFrequencyFilter.getStatistic(kQJOrderStatisticMin, lowest);
    fMachineFrequencyFilter.getStatistic(kQJOrderStatisticMax, highest);
    // The ratios are only taken of positive frequencies, so an idle machine (0) never divides by zero.
    const bool steady =
        lowest > 0 && median / lowest < 2.5f && median > 0.25f && median < 3.0f && highest / median < 2.5f;
    fOnFlags.push(steady || sum(fStepFlags) == 4 ? 1 : 0);
    return sum(fOnFlags) > 0;
}

void QJStairStepperWorkoutStopModel::runEpoch(const Readings& readings, const Common& common) {
    Features f;
    f.headingStd = common.headingStd;
    f.headingDelta = common.headingDelta;
    // machineRunning stands left of the && so that its history also advances in epochs with a
    // large turn.
    f.on = machineRunning(readings) && f.headingDelta < 15.0f;
    f.statistics = common.statistics;
    f.vm = common.vm;
    signal(kEpoch, &f);

    double drop = kUnknown;
    if (!validDrop(f.statistics, drop))
        drop = kUnknown;
    QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeInfo, 2,
                  "StairStop,state,%d,onCnt,%d,longStd,%f,shortStd,%f,exertionDelta,%f,exertionLow,%d,"
                  "machineFreq,%f,on,%d,offCnt,%d,headCnt,%d,eDiff,%f,maxH,%f",
                  int(currentState), fOnCount, double(f.headingStd), double(f.headingDelta),
                  f.statistics.exertionDelta, int(f.statistics.isLowExertion),
                  double(readings.machineFrequency), int(f.on), fOffCount, fHeadingCount, drop,
                  double(fLargestHeadingChange));
}

void QJStairStepperWorkoutStopModel::warmUpStep(const void* data) {
    const Features& f = stairFeatures(data);
    // An unsteady epoch clears both counts but goes on to the running test, so it can leave
    // fOnCount at 1.
    if (f.headingStd > 30.0f) {
        fOnCount = 0;
        fHeadingCount = 0;
    } else {
        ++fHeadingCount;
    }
    if (f.on)
        ++fOnCount;
    if (fHeadingCount > 70 && fOnCount > 23)
        signal(kWarmedUp, data);
}

// f.on is already false at 15 degrees or more, so a turn above 15 opens the exit whatever the
// machine frequency says. A drop of exactly -20 does not open it.
bool QJStairStepperWorkoutStopModel::exitGuard(const void* data) const {
    const Features& f = stairFeatures(data);
    double drop = 0;
    return (f.headingDelta > 15.0f && !f.on) || (validDrop(f.statistics, drop) && drop < -20);
}

void QJStairStepperWorkoutStopModel::possibleExitStep(const void* data) {
    const Features& f = stairFeatures(data);
    // The episode is advanced before the tests, which read its counts. A return takes precedence
    // over an exit, and exitTest does not count an epoch in which backTest succeeds.
    episodeStep();
    if (backTest(f))
        signal(kBackToActive, data);
    else if (exitTest(f))
        signal(kExitLikely, data);
}

void QJStairStepperWorkoutStopModel::likelyExitStep(const void* data) {
    const Features& f = stairFeatures(data);
    episodeStep();
    if (backTest(f)) {
        signal(kBackToActive, data);
        return;
    }
    const double current = f.statistics.currentExertion;
    // From epoch 51 the stop waits for as long as the current exertion is known and above 70; an
    // unknown exertion does not delay it.
    if (fEpochsInState >= 51 && !(known(current) && current > 70))
        signal(kStop, data);
}

// The frequency filter and the flag queues keep their history, so the running verdict carries over
// without filling up again.
void QJStairStepperWorkoutStopModel::clearCounters() {
    fOnCount = 0;
    fOffCount = 0;
}

bool QJStairStepperWorkoutStopModel::backTest(const Features& f) {
    double drop = 0;
    // A drop that cannot be computed counts as no drop, so missing exertion data does not block
    // the return.
    const bool noDrop = !validDrop(f.statistics, drop) || drop > -20;
    if (f.on && (f.headingStd < 30.0f || f.headingDelta < 15.0f))
        ++fOnCount;
    // After 70 epochs a possible exit returns on the missing drop alone; a likely exit still needs
    // 30 running epochs.
    if (fEpochsInState > 70 && currentState != kLikelyExit)
        return noDrop;
    return noDrop && fOnCount >= 30;
}

bool QJStairStepperWorkoutStopModel::exitTest(const Features& f) {
    const Statistics& s = f.statistics;
    // An unknown baseline counts as a drop here, as long as the current exertion is known.
    const double e = known(s.baselineExertion) ? s.currentExertion - s.baselineExertion : kUnknown;
    const bool exertion = (s.exertionDelta <= -0.75 || s.isLowExertion) && s.confidence > 0.75 &&
                          known(s.currentExertion) && e < -5;
    const bool heading = headingEvidence(f.headingStd, f.headingDelta);
    // Several signs in one epoch still add one, so fOffCount counts epochs and not signs.
    if (heading || exertion || !f.on || f.vm < 0.25f)
        ++fOffCount;
    if (heading)
        ++fHeadingCount;
    if (fEpochsInState >= 24 && float(fOffCount) > allowance() && fHeadingCount > 0)
        return true;
    // The deeper the drop, the less heading evidence is needed: -20 gives 1.5 * -20 + 60 = 30, so
    // 31 heading epochs, and -30 gives 15, so 16. The floor of 1 still asks for two at -40 and
    // below.
    double drop = 0;
    return s.confidence > 0.75 && validDrop(s, drop) && drop <= -20 && fEpochsInState > 23 &&
           std::max(1.5f * float(drop) + 60.0f, 1.0f) < float(fHeadingCount);
}
