#include "Daemon/Motion/PressureQuality/QJPressureQualityController.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace {

PVLogRef pressureLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pressure");
    return log;
}

constexpr float kLow = 18, kMiddleFloor = 54, kHigh = 275;
constexpr uint16_t kWaterFlag = 0x1000;

} // namespace

// Searched in order; the first row whose state and event match and whose guard passes is taken.
const QJPressureQualityController::Transition QJPressureQualityController::kTransitions[10] = {
    {0, 1, 1, &active, [](QJPressureQualityController& c) { c.setResult(EInWorkout); }},
    {2, 0, 1, &low, [](QJPressureQualityController& c) { c.setResult(ETransition); }},
    {2, 0, 3, &high, [](QJPressureQualityController& c) { c.setResult(ETransition); }},
    {2, 1, 0, &inactive, [](QJPressureQualityController& c) { c.reset(); }},
    {1, 0, 2, &middle, [](QJPressureQualityController& c) { c.setResult(ETransition); }},
    {1, 0, 2, &flagged, [](QJPressureQualityController& c) { c.setResult(ETransition); }},
    {1, 0, 3, &high, [](QJPressureQualityController& c) { c.setResult(ETransition); }},
    {1, 1, 0, &inactive, [](QJPressureQualityController& c) { c.reset(); }},
    {3, 0, 2, &below, [](QJPressureQualityController& c) { c.setResult(ETransition); }},
    {3, 1, 0, &inactive, [](QJPressureQualityController& c) { c.reset(); }},
};

QJPressureQualityController::QJPressureQualityController() = default;

void QJPressureQualityController::signal(uint8_t event) {
    for (const Transition& t : kTransitions) {
        if (t.from != fCurrentState || t.event != event || !t.guard(*this))
            continue;
        fCurrentState = t.to;
        t.action(*this);
        return;
    }
}

void QJPressureQualityController::update(int32_t count, int32_t mode, uint16_t flags, float value) {
    fLastValue = value;
    fWorkoutSessionType = mode;
    signal(1);
    if (mode == 0)
        return;
    if (value != -1 && (value > kLow || count >= 1 || mode == 6))
        fAmplitudes.push(value);
    fWaterSeen = fWaterSeen || (flags & kWaterFlag) != 0;
    if (!fAmplitudes.empty())
        signal(0);
}

void QJPressureQualityController::setResult(Tag) {
    fLatchedValue = fLastValue;
    fAmplitudes.clear();
    QJ_COMMON_LOG(pressureLog(), kPVLogTypeDebug, 2, "PressureQualityController::setResult::%d => %d",
                  int(fResult), int(fCurrentState));
    fResult = fCurrentState;
}

void QJPressureQualityController::reset() {
    fLatchedValue = -1;
    fAmplitudes.clear();
    QJ_COMMON_LOG(pressureLog(), kPVLogTypeDebug, 2, "PressureQualityController::reset::%d => %d",
                  int(fResult), int(fCurrentState));
    fWaterSeen = false;
    fResult = 0;
}

template <class P> int QJPressureQualityController::countNewest(size_t k, P p) const {
    const size_t n = fAmplitudes.size();
    int hits = 0;
    for (size_t i = n > k ? n - k : 0; i < n; ++i)
        hits += p(fAmplitudes[i]) ? 1 : 0;
    return hits;
}

bool QJPressureQualityController::active(const QJPressureQualityController& c) {
    return c.fWorkoutSessionType != 0;
}
bool QJPressureQualityController::inactive(const QJPressureQualityController& c) {
    return c.fWorkoutSessionType == 0;
}
bool QJPressureQualityController::low(const QJPressureQualityController& c) {
    return c.countNewest(3, [](float v) { return v <= kLow; }) >= 3 && !c.fWaterSeen;
}
bool QJPressureQualityController::high(const QJPressureQualityController& c) {
    return !c.fAmplitudes.empty() && c.fAmplitudes[c.fAmplitudes.size() - 1] >= kHigh;
}
bool QJPressureQualityController::below(const QJPressureQualityController& c) {
    return c.countNewest(5, [](float v) { return v < kHigh; }) >= 3;
}
bool QJPressureQualityController::middle(const QJPressureQualityController& c) {
    return c.countNewest(5, [](float v) { return v > kMiddleFloor && v < kHigh; }) >= 3;
}
bool QJPressureQualityController::flagged(const QJPressureQualityController& c) {
    return c.fWaterSeen;
}
