/*
 * Turns the stream of per-epoch classifications into one steady workout label. Each update gathers
 * the motion state and the tier-2 result, pushes both into the 24-entry windows, then raises
 * events in a fixed order: tier-1 walking or running, loss of running, pedestrian stop, and last
 * the tier-2 counts. The transition table decides which of these matter in the current state, so
 * the evaluating methods signal without checking it. Label and confidence are read after all
 * signals and thus describe the state in which the epoch ended. The smoother keeps a reference to
 * the inputs, which must outlive it.
 */
#include "Daemon/Motion/Workout/QJWorkoutPredictorTier2Smoother.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Workout/QJWorkoutLog.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

namespace {

// __VA_OPT__ drops the comma when a message has no arguments, so plain-text messages still expand
// to a valid call.
#define SMOOTHER_LOG(format, ...)                                                                            \
    QJ_COMMON_LOG(QJWorkoutLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

using Smoother = QJWorkoutPredictorTier2Smoother;
constexpr int32_t kSwimType = 19, kEllipticalType = 9, kRowingType = 12, kWalkingType = 1, kRunningType = 2;
// Seconds before now: the recent average covers the last 30 s, the historical one the range 300 to
// 270 s back, and the single entry looked up at 290 s falls inside that older range.
constexpr double kSwimLookBack = 290, kSwimHistoryStart = 300, kSwimHistoryEnd = 270, kSwimRecent = 30;
constexpr double kSwimPressureDelta = 500;
constexpr size_t kMinPressureSamples = 10;

} // namespace

// Walking can switch directly to any other workout, but each of the others has a single exit, to
// no workout: running through missing tier-1 running, the rest through unknown tier-2 calls. A
// swim that turns into rowing therefore passes through kNoWorkout first. Exercise minutes guard
// walking only when it is entered from kNoWorkout; from kStarted it is entered at once. Unknown
// calls also end kStarted.
const JXFiniteStateMachine::Transition Smoother::kTransitions[] = {
    {kStarted, kEventRunning, kRunning, guardAlways, actionNone},
    {kStarted, kEventWalking, kWalking, guardAlways, actionNone},
    {kStarted, kEventSwimDetected, kSwimming, swimGuard, actionNone},
    {kStarted, kEventRowing, kRowing, guardAlways, actionNone},
    {kStarted, kEventElliptical, kElliptical, guardAlways, actionNone},
    {kStarted, kEventTier2Unknown, kNoWorkout, guardAlways, actionNone},
    {kSwimming, kEventTier2Unknown, kNoWorkout, guardAlways, actionNone},
    {kElliptical, kEventTier2Unknown, kNoWorkout, guardAlways, actionNone},
    {kRowing, kEventTier2Unknown, kNoWorkout, guardAlways, actionNone},
    {kWalking, kEventPedestrianStop, kNoWorkout, guardAlways, actionNone},
    {kWalking, kEventRunning, kRunning, guardAlways, actionNone},
    {kWalking, kEventSwimDetected, kSwimming, swimGuard, actionNone},
    {kWalking, kEventRowing, kRowing, guardAlways, actionNone},
    {kWalking, kEventElliptical, kElliptical, guardAlways, actionNone},
    {kRunning, kEventNoRunningInTier1, kNoWorkout, guardAlways, actionNone},
    {kNoWorkout, kEventRunning, kRunning, guardAlways, actionNone},
    {kNoWorkout, kEventWalking, kWalking, exerciseGuard, actionNone},
    {kNoWorkout, kEventSwimDetected, kSwimming, swimGuard, actionNone},
    {kNoWorkout, kEventRowing, kRowing, guardAlways, actionNone},
    {kNoWorkout, kEventElliptical, kElliptical, guardAlways, actionNone},
};

Smoother::QJWorkoutPredictorTier2Smoother(const QJMotionActivity& activity, QJWorkoutPredictorInputs& inputs)
    : JXFiniteStateMachine(kTransitions, sizeof kTransitions / sizeof kTransitions[0], kStarted,
                           kUnloggedMachineId),
      fInputs(inputs) {
    fPedestrian.setSensitivity(2);
    // These two signals leave kStarted before the first epoch, through rows that have no
    // condition. With another activity type the machine waits in kStarted, reported as 25.
    if (activity.type == QJMotionActivity::kTypeWalking)
        signal(kEventWalking, nullptr);
    else if (activity.type == QJMotionActivity::kTypeRunning)
        signal(kEventRunning, nullptr);
}

// The downcast holds because the table is handed only to a Smoother's own base. The check ignores
// the event data.
bool Smoother::swimGuard(JXFiniteStateMachine* machine, const void* data) {
    return static_cast<Smoother*>(machine)->isWaterOccludedOrPressureDeltaPresent(
        static_cast<const ESwimDetected*>(data));
}

bool Smoother::exerciseGuard(JXFiniteStateMachine* machine, const void*) {
    return static_cast<Smoother*>(machine)->areEnoughExerciseMinutesPresent(7);
}

int32_t Smoother::reportedType(uint8_t state) {
    // Indexed by State, so the order must follow the enum. A state past the end reports 0, the
    // same as no workout.
    static constexpr int32_t kTypes[] = {25,           kSwimType, kEllipticalType, kRowingType, kWalkingType,
                                         kRunningType, 0};
    return state < sizeof kTypes / sizeof kTypes[0] ? kTypes[state] : 0;
}

bool Smoother::update(Label& label) {
    QJWorkoutPredictorInputs::Items items;
    // A failed gather leaves before the pushes, so the windows, the state and the label stay as
    // they were. A full window therefore means 24 complete epochs, not a fixed span of time.
    if (!fInputs.gatherInputs({QJWorkoutPredictorInputs::kActivity, QJWorkoutPredictorInputs::kActivity2},
                              items))
        return false;
    fActivityWindow.push(items.activity.motionType);
    fTypeWindow.push(items.tier2Classification.workoutType);
    // One epoch is enough here, without a vote. kRunning has no row for walking, so a short walk
    // does not end a run.
    if (items.activity.motionType == kTier1Walking)
        signal(kEventWalking, nullptr);
    else if (items.activity.motionType == kTier1Running)
        signal(kEventRunning, nullptr);
    evaluateTier1ClassifierBuffer();
    // The step, pressure and exercise-minute buffers are read directly rather than through
    // gatherInputs, so their producers have to be kept on here; one that nobody reads for 30 s is
    // switched off.
    fInputs.fSources.extendedStepCount().refreshActive();
    checkPedestrianStop();
    fInputs.fSources.watchPressure().refreshActive();
    fInputs.fSources.exerciseMinutes().refreshActive();
    evaluateTier2ClassifierBuffer();
    label.workoutType = reportedType(currentState);
    label.startTime = items.tier2Classification.startTime;
    label.confidence = getWorkoutConfidence();
    return true;
}

void Smoother::evaluateTier1ClassifierBuffer() {
    if (!fActivityWindow.full())
        return;
    // Indexes 14 to 23 are the newest ten epochs, and a single running one keeps the run alive.
    // The full-window condition above means that a run which opened the workout cannot end here
    // before the 24th epoch.
    for (size_t i = kWindow - kNewestTier1; i < kWindow; ++i)
        if (fActivityWindow[i] == kTier1Running)
            return;
    SMOOTHER_LOG("Tier2Smoother attempted de-escalating due to no Running calls in Tier 1 Classifier");
    signal(kEventNoRunningInTier1, nullptr);
}

// The stop detector is fed on each epoch, whatever the state, so it carries its history into a
// later walk. Only kWalking has a row for the event raised here.
void Smoother::checkPedestrianStop() {
    const auto& steps = fInputs.fSources.extendedStepCount().entries();
    if (steps.empty()) {
        fPedestrian.feedStepCountEntry(-1, 0, 0, false);
    } else {
        const QJExtendedStepCountEntry& newest = steps.back();
        fPedestrian.feedStepCountEntry(
            newest.startTime, QJStopModelReadings::steps(newest), float(newest.activeTimeDelta),
            QJStopModelReadings::armState(newest) == QJStopModelReadings::kArmStroller);
    }
    // Without the full-window condition, a walk that opened the workout could be stopped at its
    // first epoch for lacking 4 exercise minutes in the last 420 s.
    const bool fromMinutes = fTypeWindow.full() && !areEnoughExerciseMinutesPresent(4);
    const bool stopped = fPedestrian.currentState == QJPedestrianWorkoutStopDetectorFSM::kStopped;
    if (fromMinutes || stopped) {
        SMOOTHER_LOG("Tier2Smoother,ped auto-stop detected,%{public}d,ped de-escalation from exercise "
                     "minutes,%{public}d",
                     int(stopped), int(fromMinutes));
        signal(kEventPedestrianStop, nullptr);
    }
}

// Counts votes over the window regardless of their order. Walking and running calls count for
// nothing, while 0 and any type without a case count as unknown.
void Smoother::evaluateTier2ClassifierBuffer() {
    uint32_t swimming = 0, elliptical = 0, rowing = 0, unknown = 0;
    for (size_t i = 0; i < fTypeWindow.size(); ++i) {
        switch (fTypeWindow[i]) {
        case kSwimType:
            ++swimming;
            break;
        case kEllipticalType:
            ++elliptical;
            break;
        case kRowingType:
            ++rowing;
            break;
        case kWalkingType:
        case kRunningType:
            break;
        default:
            ++unknown;
        }
    }
    // At most one branch can apply, since two counts of 19, or 19 and 13 together, would exceed
    // the 24 entries. There is no full-window check: 13 unknown calls can act from the 13th epoch
    // on, 19 equal ones from the 19th.
    if (swimming >= kEscalationCalls) {
        const ESwimDetected detected;
        // Raised again on each epoch while the count holds, so a swim the guard refuses is tried
        // anew with later pressure readings.
        signal(kEventSwimDetected, &detected);
    } else if (elliptical >= kEscalationCalls) {
        signal(kEventElliptical, nullptr);
    } else if (rowing >= kEscalationCalls) {
        signal(kEventRowing, nullptr);
    } else if (unknown >= kUnknownCalls) {
        SMOOTHER_LOG("Tier2Smoother attemped de-escalating due to Unknown calls in Tier 2 Classifier");
        signal(kEventTier2Unknown, nullptr);
    }
}

int32_t Smoother::getWorkoutConfidence() const {
    if (!fActivityWindow.full() || !fTypeWindow.full())
        return 0;
    // Each flag starts true, and one suitable epoch among the newest five clears it. In kRunning,
    // tier-2 types 2, 0, 0, 0, 0 with a single tier-1 value of 64 clear all three, so the result
    // is 1.
    bool lastEpochsUnknown = true, noPatternInTier1 = true, noCurrentState = true;
    const int32_t current = reportedType(currentState);
    for (size_t i = kWindow - kNewestForConfidence; i < kWindow; ++i) {
        const uint32_t tier1 = fActivityWindow[i];
        const int32_t tier2 = fTypeWindow[i];
        // Unknown means exactly 0 here, which is narrower than the count in
        // evaluateTier2ClassifierBuffer.
        lastEpochsUnknown = lastEpochsUnknown && tier2 == 0;
        if (tier1 == kTier1Pattern || tier1 == kTier1Walking || tier1 == kTier1Running)
            noPatternInTier1 = false;
        if (tier2 == current)
            noCurrentState = false;
    }
    // Walking entered from kStarted has not passed the exercise guard, so the same test of 7
    // minutes in 600 s is applied before it counts as confident.
    const bool fewMinutes = currentState == kWalking && !areEnoughExerciseMinutesPresent(7);
    SMOOTHER_LOG("Tier2Smoother,WorkoutPauseFlags,flagLastEpochsUnknown,%d,flagNoPatternInTier1,%d,"
                 "flagNoCurrentStateInLastEpochs,%d",
                 int(lastEpochsUnknown), int(noPatternInTier1), int(noCurrentState));
    return lastEpochsUnknown || noPatternInTier1 || noCurrentState || fewMinutes ? 0 : 1;
}

bool Smoother::areEnoughExerciseMinutesPresent(int threshold) const {
    double lookBack = 0;
    // Each threshold has its own look-back. Any value but 4 or 7 returns false, so a new threshold
    // needs a branch here.
    if (threshold == 4) {
        lookBack = 420;
    } else if (threshold == 7) {
        lookBack = 600;
    } else {
        SMOOTHER_LOG("Tier2Smoother,passed unknown threshold of %d", threshold);
        return false;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    const double start = now - lookBack;
    uint32_t count = 0;
    // A minute counts by its start time, with both ends of the range included. An empty buffer
    // gives 0, which fails either threshold.
    for (const QJExerciseMinuteData& minute : fInputs.fSources.exerciseMinutes().entries())
        if (minute.startTime >= start && minute.startTime <= now)
            ++count;
    SMOOTHER_LOG(
        "Tier2Smoother,briskCheck,startTime,%{public}f,endTime,%{public}f,numExerciseMinutes,%{public}u,"
        "threshold,%{public}d",
        start, now, count, threshold);
    return count >= uint32_t(threshold);
}

float Smoother::calculateAveragePressure(double start, double end) const {
    double sum = 0;
    size_t count = 0;
    for (const QJWorkoutPredictorWatchPressure& p : fInputs.fSources.watchPressure().entries())
        if (p.startTime >= start && p.startTime <= end) {
            sum += p.averagePressure;
            ++count;
        }
    // With fewer than 10 samples the result is 0, which the swim check reads as no data rather
    // than as a pressure.
    if (count < kMinPressureSamples) {
        SMOOTHER_LOG("Tier2Smoother swimcheck, insufficient samples in range start %{public}f, end "
                     "%{public}f, num %zu",
                     start, end, count);
        return 0;
    }
    return float(sum / double(count));
}

// Refuses a swim only when the evidence against it is complete: an old entry exists, its failure
// state is clear, both averages are available and the rise is at most 500. Where data is missing,
// the tier-2 votes decide alone.
bool Smoother::isWaterOccludedOrPressureDeltaPresent(const ESwimDetected*) const {
    const double now = PVAbsoluteTimeGetCurrent();
    QJWorkoutPredictorWatchPressure first;
    if (!fInputs.fSources.watchPressure().getItemAt(now - kSwimLookBack, first)) {
        SMOOTHER_LOG("Tier2Smoother swimcheck, failed to get first entry");
        return true;
    }
    const float averageNow = calculateAveragePressure(now - kSwimRecent, now);
    const float averageHistorical = calculateAveragePressure(now - kSwimHistoryStart, now - kSwimHistoryEnd);
    SMOOTHER_LOG(
        "Tier2Smoother swimcheck,waterOccluded,%{public}d,startTime,%{public}f,averageNow,%{public}f,,"
        "averageHistorical,%{public}f",
        int(first.failureState()), first.startTime, double(averageNow), double(averageHistorical));
    // With a historical average of 101000, a recent one of 101600 passes (600 > 500) and one of
    // 101400 does not (400). The difference is signed, so a fall in pressure does not pass on this
    // term.
    return first.failureState() || averageNow == 0 || averageHistorical == 0 ||
           double(averageNow) - double(averageHistorical) > kSwimPressureDelta;
}
