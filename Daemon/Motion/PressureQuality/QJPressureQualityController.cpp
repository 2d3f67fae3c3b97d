/*
 * Turns a stream of pressure readings into a result from 0 to 3 by driving a transition table.
 * Each update stores its input, then sends event 1, so a workout's start or end is settled before
 * the value is looked at. Inside a workout it records the value and sends event 0, which lets the
 * guards judge the recorded history. Guards only read the fields; setResult and reset are the
 * actions that change the result and the latched value.
 */
#include "Daemon/Motion/PressureQuality/QJPressureQualityController.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace {

PVLogRef pressureLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pressure");
    return log;
}

// Values between kLow and kMiddleFloor hold the lower grades but can leave 3: three readings of 30
// change nothing in state 1 or 2, yet from 3 they grade 2.
constexpr float kLow = 18, kMiddleFloor = 54, kHigh = 275;
constexpr uint16_t kWaterFlag = 0x1000;

} // namespace

// Searched in order; the first row whose state and event match and whose guard passes is taken.
const JXFiniteStateMachine::Transition QJPressureQualityController::kTransitions[10] = {
    {0, 1, 1, &when<isInWorkout>, &enterWorkout},
    {2, 0, 1, &when<isPressureQuiet>, &enterGrade},
    {2, 0, 3, &when<isPressureHigh>, &enterGrade},
    {2, 1, 0, &when<isNotInWorkout>, &leaveWorkout},
    {1, 0, 2, &when<isPressureModerate>, &enterGrade},
    {1, 0, 2, &when<hasSeenWater>, &enterGrade},
    {1, 0, 3, &when<isPressureHigh>, &enterGrade},
    {1, 1, 0, &when<isNotInWorkout>, &leaveWorkout},
    {3, 0, 2, &when<isPressureBelowHigh>, &enterGrade},
    {3, 1, 0, &when<isNotInWorkout>, &leaveWorkout},
};

QJPressureQualityController::QJPressureQualityController()
    : JXFiniteStateMachine(kTransitions, 10, 0, kUnloggedMachineId) {}

// One call can take two transitions: a first workout input of 300 goes from 0 to 1 on event 1, is
// then recorded, and goes on to 3 on event 0.
void QJPressureQualityController::update(int32_t count, int32_t mode, uint16_t flags, float value) {
    fLastValue = value;
    fWorkoutSessionType = mode;
    signal(1, nullptr);
    if (mode == 0)
        return;
    // Values of 18 or less count only with steps or in mode 6; -1 is refused whatever the rest
    // says.
    if (value != -1 && (value > kLow || count >= 1 || mode == 6))
        fAmplitudes.push(value);
    fWaterSeen = fWaterSeen || (flags & kWaterFlag) != 0;
    if (!fAmplitudes.empty())
        signal(0, nullptr);
}

void QJPressureQualityController::setResult(Tag) {
    fLatchedValue = fLastValue;
    fAmplitudes.clear();
    // Logged before fResult is overwritten, since it still holds the old result here.
    QJ_COMMON_LOG(pressureLog(), kPVLogTypeDebug, 2, "PressureQualityController::setResult::%d => %d",
                  int(fResult), int(JXFiniteStateMachine::currentState));
    fResult = JXFiniteStateMachine::currentState;
}

void QJPressureQualityController::reset() {
    fLatchedValue = -1;
    fAmplitudes.clear();
    QJ_COMMON_LOG(pressureLog(), kPVLogTypeDebug, 2, "PressureQualityController::reset::%d => %d",
                  int(fResult), int(JXFiniteStateMachine::currentState));
    // Only here is the flag cleared, so it survives every change of grade within a workout.
    fWaterSeen = false;
    fResult = 0;
}

template <class P> int QJPressureQualityController::countNewest(size_t k, P p) const {
    const size_t n = fAmplitudes.size();
    int hits = 0;
    // The test on n keeps the unsigned subtraction from wrapping: with 2 values and k = 3 the loop
    // starts at 0, and at most 2 hits are possible.
    for (size_t i = n > k ? n - k : 0; i < n; ++i)
        hits += p(fAmplitudes[i]) ? 1 : 0;
    return hits;
}

bool QJPressureQualityController::isInWorkout(const QJPressureQualityController& c) {
    return c.fWorkoutSessionType != 0;
}
bool QJPressureQualityController::isNotInWorkout(const QJPressureQualityController& c) {
    return c.fWorkoutSessionType == 0;
}
bool QJPressureQualityController::isPressureQuiet(const QJPressureQualityController& c) {
    return c.countNewest(3, [](float v) { return v <= kLow; }) >= 3 && !c.fWaterSeen;
}
bool QJPressureQualityController::isPressureHigh(const QJPressureQualityController& c) {
    return !c.fAmplitudes.empty() && c.fAmplitudes[c.fAmplitudes.size() - 1] >= kHigh;
}
bool QJPressureQualityController::isPressureBelowHigh(const QJPressureQualityController& c) {
    return c.countNewest(5, [](float v) { return v < kHigh; }) >= 3;
}
bool QJPressureQualityController::isPressureModerate(const QJPressureQualityController& c) {
    return c.countNewest(5, [](float v) { return v > kMiddleFloor && v < kHigh; }) >= 3;
}
// This row stands before the high one in state 1, so a 300 arriving with the flag grades 2 first;
// another 300 is needed for 3.
bool QJPressureQualityController::hasSeenWater(const QJPressureQualityController& c) {
    return c.fWaterSeen;
}
