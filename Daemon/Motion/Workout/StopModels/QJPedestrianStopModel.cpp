/*
 * Ends a walking or running workout once step entries show a long idle stretch, or at once when
 * GPS shows a vehicle's speed. New step entries go to a state machine that judges them over a
 * small and a large window by cadence and stroller share. The verdicts can be true, false or
 * unknown, and travel together in one signal whose guards choose the transition. The GPS check
 * runs only while the machine has not stopped.
 */
#include "Daemon/Motion/Workout/StopModels/QJPedestrianStopModel.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

#include <algorithm>

namespace {

const QJWorkoutPredictorInputs::Types kStepInputs = {QJWorkoutPredictorInputs::kExtendedSteps};
const QJWorkoutPredictorInputs::Types kGpsInputs = {QJWorkoutPredictorInputs::kGPS};

// In steps per second: 0.75 is 45 a minute and 2.3333333 is 140 a minute.
constexpr double kActiveCadence = 0.75, kRunningCadence = 2.3333333, kStrollerFraction = 0.5;
constexpr uint32_t kMaxSteps = 255;
constexpr float kMaxActiveTime = 12.8f;

using PedestrianDetector = QJPedestrianWorkoutStopDetectorFSM;
using FSM = JXFiniteStateMachine;

const PedestrianDetector::Signals& signalsOf(const void* data) {
    return *static_cast<const PedestrianDetector::Signals*>(data);
}
uint8_t flag(bool b) {
    return b ? PedestrianDetector::kTrue : PedestrianDetector::kFalse;
}

} // namespace

// All rows answer the same signal, so the guards alone tell them apart. The stop guard implies the
// inactive one, which is why the stop rows stand ahead of it. No row leaves kStopped; init is the
// way back.
const JXFiniteStateMachine::Transition QJPedestrianWorkoutStopDetectorFSM::kTransitions[] = {
    {kStart, 0, kActive, becameActive, FSM::actionNone},
    {kStart, 0, kInactive, becameInactive, FSM::actionNone},
    {kActive, 0, kStopped, stopGuard, FSM::actionNone},
    {kInactive, 0, kStopped, stopGuard, FSM::actionNone},
    {kActive, 0, kInactive, becameInactive, FSM::actionNone},
    {kInactive, 0, kActive, becameActive, FSM::actionNone},
};

QJPedestrianWorkoutStopDetectorFSM::QJPedestrianWorkoutStopDetectorFSM()
    : JXFiniteStateMachine(kTransitions, sizeof(kTransitions) / sizeof(kTransitions[0]), kStart,
                           kUnloggedMachineId) {}

void QJPedestrianWorkoutStopDetectorFSM::init() {
    currentState = kStart;
    fLargeWindow = kLargeWindow;
    fEntries.clear();
    fTimeSinceRunTimer = 0;
    fLastSignals = {};
}

// Levels 1 and 2 shorten the large window by 47 and 94 entries, counted from the full size so that
// repeated calls do not add up. Another level keeps the window, but the history is dropped all the
// same. Call it after init, which restores the full size.
void QJPedestrianWorkoutStopDetectorFSM::setSensitivity(int32_t level) {
    if (level >= 0 && level <= 2)
        fLargeWindow = kLargeWindow - 47 * uint32_t(level);
    fEntries.clear();
    fTimeSinceRunTimer = 0;
}

// Running is known as soon as the small window fills, so a runner becomes active long before the
// large window can tell.
bool QJPedestrianWorkoutStopDetectorFSM::becameActive(JXFiniteStateMachine*, const void* data) {
    const Signals& s = signalsOf(data);
    return s.largeWindowActive == kTrue || s.isRunning == kTrue;
}

bool QJPedestrianWorkoutStopDetectorFSM::becameInactive(JXFiniteStateMachine*, const void* data) {
    const Signals& s = signalsOf(data);
    return s.largeWindowActive == kFalse || s.smallWindowActive == kFalse;
}

// Unknown is not kFalse, so nothing stops until the large window is full and its early part is
// known to be idle.
bool QJPedestrianWorkoutStopDetectorFSM::stopGuard(JXFiniteStateMachine*, const void* data) {
    const Signals& s = signalsOf(data);
    return s.epochActive == kFalse && s.smallWindowActive == kFalse && s.largeWindowActive == kFalse &&
           s.runTimerExpired == kTrue && s.frontSmallWindowActive == kFalse;
}

// Divides the steps of the last n entries by the time they cover: 8 steps over two gaps of 2.56 s
// give about 1.56. Missed epochs widen a gap and lower the result.
double QJPedestrianWorkoutStopDetectorFSM::cadence(size_t n) const {
    const size_t count = fEntries.size();
    if (n == 0 || count < n)
        return 0;
    double d = 0;
    double steps = 0;
    for (size_t i = count - n; i < count; ++i) {
        const LimitedStepCountEntry& e = fEntries[i];
        // The very first entry has no predecessor and is taken to cover one epoch. The running
        // total is then raised to the entry's active time if that is longer.
        d += i == 0 ? QJWorkoutStopModel::kEpochSeconds : e.time - fEntries[i - 1].time;
        d = std::max(d, double(e.activeTimeDiff));
        steps += e.stepCountDiff;
    }
    return d > 0 ? steps / d : 0;
}

double QJPedestrianWorkoutStopDetectorFSM::strollerFraction(size_t n) const {
    const size_t count = fEntries.size();
    if (n == 0 || count < n)
        return 0;
    size_t strollers = 0;
    for (size_t i = count - n; i < count; ++i)
        strollers += fEntries[i].isStroller != 0;
    return double(strollers) / double(n);
}

// Adds one entry, derives the verdicts from windows that include it, and signals the machine.
// Entries must arrive once and in time order, because cadence relies on the gaps between them.
void QJPedestrianWorkoutStopDetectorFSM::feedStepCountEntry(double time, uint32_t stepCount, float activeTime,
                                                            bool isStroller) {
    const uint8_t previous = currentState;
    LimitedStepCountEntry entry;
    entry.time = time;
    entry.stepCountDiff = std::min(stepCount, kMaxSteps);
    entry.activeTimeDiff = std::min(activeTime, kMaxActiveTime);
    entry.isStroller = isStroller ? 1 : 0;
    fEntries.push(entry);
    const size_t count = fEntries.size();

    Signals s;
    // A stroller entry is active whatever its steps; the test for positive active time also avoids
    // a division by zero.
    s.epochActive = flag((entry.activeTimeDiff > 0 &&
                          double(entry.stepCountDiff) / double(entry.activeTimeDiff) > kActiveCadence) ||
                         entry.isStroller);
    const bool smallKnown = count >= kSmallWindow;
    const double smallCadence = smallKnown ? cadence(kSmallWindow) : -1;
    const double smallStrollers = smallKnown ? strollerFraction(kSmallWindow) : -1;
    s.smallWindowActive =
        smallKnown ? flag(smallCadence > kActiveCadence || smallStrollers > kStrollerFraction) : kUnknown;
    // Stored with the entry because it is read back later, when the entry has moved to the front
    // of the large window.
    fEntries[count - 1].smallWindowActive = s.smallWindowActive;
    s.isRunning = smallKnown ? flag(smallCadence > kRunningCadence) : kUnknown;

    const bool largeKnown = count >= fLargeWindow;
    const double largeCadence = largeKnown ? cadence(fLargeWindow) : -1;
    const double largeStrollers = largeKnown ? strollerFraction(fLargeWindow) : -1;
    s.largeWindowActive =
        largeKnown ? flag(largeCadence > kActiveCadence || largeStrollers > kStrollerFraction) : kUnknown;
    // Signed, as the index is negative while there are few entries. With a window of 100 and 100
    // entries it is 2, the third oldest in the window.
    const std::ptrdiff_t front = std::ptrdiff_t(count) - std::ptrdiff_t(fLargeWindow) + 2;
    s.frontSmallWindowActive = front >= 0 ? fEntries[size_t(front)].smallWindowActive : kUnknown;
    // Counts entries, not seconds. After a running cadence, a full large window of entries must
    // pass before a stop is possible.
    if (count > 4 && smallCadence > kRunningCadence)
        fTimeSinceRunTimer = 0;
    else
        ++fTimeSinceRunTimer;
    s.runTimerExpired = flag(fTimeSinceRunTimer >= fLargeWindow);
    fLastSignals = s;

    signal(0, &s);
    QJ_STOP_MODEL_DEBUG(
        "PedestrianStop,timestamp,%0.3f,statePrev,%d,state,%d,stepCountDiff,%d,activeTimeDiff,%0.3f,"
        "isStroller,%d,stepCadenceSmallWindow,%0.3f,strollerFractionSmallWindow,%0.3f,"
        "stepCadenceLargeWindow,%0.3f,strollerFractionLargeWindow,%0.3f,fTimeSinceRunTimer,%zd,"
        "isFrontSmallWindowActiveInLargeWindow,%d",
        time, int(previous), int(currentState), int(entry.stepCountDiff), double(entry.activeTimeDiff),
        int(entry.isStroller), smallCadence, smallStrollers, largeCadence, largeStrollers,
        static_cast<ssize_t>(fTimeSinceRunTimer), int(s.frontSmallWindowActive));
}

QJPedestrianStopModel::QJPedestrianStopModel(int32_t type) {
    // This order matters: init would undo the shorter window chosen for type 17.
    fDetector.init();
    fDetector.setSensitivity(type == 17 ? 1 : 0);
}

QJWorkoutStopModel::Event QJPedestrianStopModel::update(const QJWorkoutPredictorInputs& inputs) {
    QJWorkoutPredictorInputs::Items items;
    if (inputs.gatherInputs(kStepInputs, items)) {
        const QJExtendedStepCountEntry& x = items.extendedStepCount;
        const uint8_t arm = QJStopModelReadings::armState(x);
        // The gather answers the newest entry for as long as it is in its window; each entry counts once.
        if (x.startTime != fLastEntryTime) {
            fLastEntryTime = x.startTime;
            fDetector.feedStepCountEntry(x.startTime, QJStopModelReadings::steps(x), float(x.activeTimeDelta),
                                         arm == QJStopModelReadings::kArmStroller);
        }
        // Refreshed for repeated entries too, and kept from the last gather when no step entry is
        // found.
        fIsPushing = arm != QJStopModelReadings::kArmFree;
    }
    // The stop is dated back by the length of the large window, since the idle stretch filled it.
    if (fDetector.currentState == QJPedestrianWorkoutStopDetectorFSM::kStopped)
        return Event::stop(Event::kWalkingStop,
                           inputs.fCurrentTime - kEpochSeconds * double(fDetector.largeWindow()));
    items.clear();
    if (inputs.gatherInputs(kGpsInputs, items)) {
        const double speed = items.odometer.gpsSpeed;
        // The pushing limit matters when the arm was not free at the last step entry. This stop is
        // dated to now, not back.
        if (speed > kVehicleSpeed || (speed > kPushingVehicleSpeed && fIsPushing))
            return Event::stop(Event::kVehicleSpeed, inputs.fCurrentTime);
    }
    return Event::none();
}
