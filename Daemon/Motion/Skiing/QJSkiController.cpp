/*
 * Turns elevation and odometer records into ski runs for the data store. Each tick() queues its
 * time, and once both inputs are ready for a queued time, the elevation rate there decides: a
 * descent signals an in-run event, while enough climbs or a long stretch without descent signal
 * low power. The state table picks the action for a signal. Entering low power or ending the
 * session finalizes the run and drops both inputs, so nothing more is processed until resume()
 * creates new ones.
 */
#include "Daemon/Motion/Skiing/QJSkiController.h"

#include "Daemon/Motion/Skiing/QJSkiDataStore.h"
#include "Daemon/Motion/Skiing/QJSkiLog.h"
#include "Daemon/Shared/StepCount/QJVerbenaInput.h"
#include "Platform/MotionFramework/QJSkiEntry.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

// Both inputs: not always active, latency 10 s, tolerance 6 s, activation window 30 s.
constexpr double kLatency = 10, kTolerance = 6, kWindow = 30;
// Elevation records closer than this give no rate; farther than the maximum restart the buffer.
constexpr double kMinRateSpacing = 4, kMaxRateSpacing = 6;

// The oldest record later than t, for a t that no record matched: none when the newest is earlier.
template <class T> const T* findFirstAfter(const QJVerbenaInputBuffer<T>& input, double t) {
    // Relies on the entries standing oldest first and walks back from the newest. With times 10,
    // 20, 30 and t = 15 it stops at i = 1 and gives the record at 20.
    const auto& entries = input.entries();
    if (entries.empty() || entries.back().startTime < t)
        return nullptr;
    size_t i = entries.size();
    while (i > 0 && entries[i - 1].startTime > t)
        --i;
    return i < entries.size() ? &entries[i] : nullptr;
}

double now() {
    return PVAbsoluteTimeGetCurrent();
}

// A run's last record: the one nearest its last in-run time, else the first one after it, else the one
// kept at that time (inputs a resume replaced hold none of the run), else (logged) an all-zero record.
template <class T>
T lastRecordOfRun(const QJVerbenaInput<T>* input, double t, const T& kept, const char* notFound) {
    T record{};
    if (input) {
        if (input->getNearest(t, record))
            return record;
        if (const T* after = findFirstAfter(*input, t))
            return *after;
    }
    if (kept.startTime != QJSkiController::kUnset)
        return kept;
    QJ_SKI_LOG(kPVLogTypeDebug, "%{public}s", notFound);
    return T{};
}
} // namespace

// Every guard accepts; the state changes before the action runs.
const JXFiniteStateMachine::Transition QJSkiController::kTable[] = {
    {kIdle, kEStartOfWorkout, kTracking, guardAlways, doStartSession},
    {kTracking, kEResume, kTracking, guardAlways, restartTracking},
    {kTracking, kEInRun, kTracking, guardAlways, doRun},
    {kTracking, kELift, kLowPower, guardAlways, doLowPowerLift},
    {kTracking, kESedentaryTimeout, kLowPower, guardAlways, doLowPowerSedentary},
    {kTracking, kEEndOfWorkout, kIdle, guardAlways, doEndSession},
    {kLowPower, kEResume, kTracking, guardAlways, restartTracking},
    {kLowPower, kEEndOfWorkout, kIdle, guardAlways, doEndSession},
};

QJSkiController::QJSkiController(QJSkiDataStore* dataStore)
    : JXFiniteStateMachine(kTable, sizeof kTable / sizeof kTable[0], kIdle, kUnloggedMachineId),
      fDataStore(dataStore) {
    // A startTime of kUnset marks a record not found yet; the checks in run() and finalizeRun()
    // depend on it.
    fPreviousElevation.startTime = fRunStartElevation.startTime = fRunStartOdometer.startTime = kUnset;
    fLastInRunElevation.startTime = fLastInRunOdometer.startTime = kUnset;
    // Comes last because its action needs the object set up: it leaves idle for tracking and
    // creates the inputs, so records can be added once construction ends.
    signal(kEStartOfWorkout, nullptr);
}

// Ends the session, so a run still open is finalized and may be handed to the data store, which
// must therefore outlive this object.
QJSkiController::~QJSkiController() {
    signal(kEEndOfWorkout, nullptr);
}

void QJSkiController::doStartSession(JXFiniteStateMachine* machine, const void*) {
    auto* self = static_cast<QJSkiController*>(machine);
    QJ_SKI_LOG(kPVLogTypeDefault, "Session started");
    self->createInputs();
    self->fSedentaryReference = now();
    self->fTransitionCode = kNothing;
}

void QJSkiController::createInputs() {
    fElevation = std::make_unique<QJVerbenaInput<QJElevationChangeEntry>>("SkiElevation", false, kLatency,
                                                                          kTolerance, kWindow);
    fOdometer =
        std::make_unique<QJVerbenaInput<QJOdometerEntry>>("SkiOdometer", false, kLatency, kTolerance, kWindow);
}

// A resume is accepted while already tracking too. The inputs are then replaced in the middle of a
// run, but its start, its last in-run records and its maximum speed stay, so the run can still be
// measured.
void QJSkiController::restartTracking(JXFiniteStateMachine* machine, const void*) {
    auto* self = static_cast<QJSkiController*>(machine);
    self->createInputs();
    self->refreshInputs();
    self->fSedentaryReference = self->fProcessingTime = now();
    self->fTransitionCode = kNothing;
}

void QJSkiController::refreshInputs() {
    if (fElevation)
        fElevation->refreshActive();
    if (fOdometer)
        fOdometer->refreshActive();
}

// False as well while no inputs exist, which is the case outside tracking, so tick() then
// processes nothing.
bool QJSkiController::inputsReady() const {
    return fElevation && fOdometer && fOdometer->isReady(fProcessingTime) && fElevation->isReady(fProcessingTime);
}

int32_t QJSkiController::tick() {
    // The time waits in this queue until both inputs are ready for it, so times are processed in
    // order, possibly several in one tick.
    fPendingTimes.push_back(now());
    const double t = now();
    if (fElevation)
        fElevation->update(t);
    if (fOdometer)
        fOdometer->update(t);
    refreshInputs();
    while (!fPendingTimes.empty()) {
        fProcessingTime = fPendingTimes.front();
        // A time stays queued while the inputs are not ready for it. After a transition the loop
        // must stop here too: finalizeRun() has emptied the queue, and pop_front() on it would be
        // undefined.
        if (!inputsReady() || processInputsAndTransition())
            break;
        fPendingTimes.pop_front();
    }
    // The code stays set through low power, so repeated ticks return it until tracking resumes or
    // the session ends.
    return fTransitionCode;
}

void QJSkiController::resume() {
    QJ_SKI_LOG(kPVLogTypeDefault, "resuming tracking");
    signal(kEResume, nullptr);
}

void QJSkiController::addElevation(const QJElevationChangeEntry& entry) {
    if (fElevation)
        fElevation->add(entry);
}

void QJSkiController::addOdometer(const QJOdometerEntry& entry) {
    if (fOdometer)
        fOdometer->add(entry);
}

// Answers true only after signalling a lift or a sedentary timeout. A descent signals too, but it
// leaves the queue and inputs in place, so tick() goes on.
bool QJSkiController::processInputsAndTransition() {
    updateElevationRateBuffer();
    if (fRates.empty())
        return false;
    const double r = fRates.back();
    const double t = fProcessingTime;
    if (isDescent(r)) {
        fLastInRunTime = fSedentaryReference = t;
        signal(kEInRun, nullptr);
        return false;
    }
    uint8_t event = 0;
    if (isClimb(r)) {
        // A climb that is not yet a lift ends the decision here, so the sedentary timeout is not
        // checked while the newest rate is a climb.
        if (!isLift())
            return false;
        event = kELift;
    } else if (t - fSedentaryReference >= kSedentaryTimeout) {
        event = kESedentaryTimeout;
    } else {
        return false;
    }
    // Logged before the signal, because the action clears the rates.
    logElevationRateBuffer();
    const uint8_t before = currentState;
    signal(event, nullptr);
    QJ_SKI_LOG(kPVLogTypeDefault, "State from, %d, event, %d, to, %d", int(before), int(event),
               int(currentState));
    return true;
}

bool QJSkiController::isLift() const {
    // A buffer that is not full is no lift, however many climbs it holds.
    if (fRates.size() < kRateBufferSize)
        return false;
    return size_t(std::count_if(fRates.begin(), fRates.end(), isClimb)) >=
           kLiftCount;
}

void QJSkiController::updateElevationRateBuffer() {
    QJElevationChangeEntry e;
    if (fElevation && fElevation->getNearest(fProcessingTime, e)) {
        if (fPreviousElevation.startTime == kUnset) {
            fPreviousElevation = e;
        } else {
            // Up to 4 seconds nothing changes and the previous record stays, so short steps add
            // up: records 2.5 seconds apart give a rate at every second one, over 5 seconds. The
            // same record found again has dt 0 and is passed over.
            const double dt = e.startTime - fPreviousElevation.startTime;
            // Across a gap above 6 seconds the old rates no longer join up with new ones, so the
            // buffer restarts from this record.
            if (dt > kMaxRateSpacing) {
                fRates.clear();
                fPreviousElevation = e;
            } else if (dt > kMinRateSpacing) {
                // The counters are cumulative and may wrap: each difference is taken modulo 2^32.
                const uint32_t up = e.elevationAscended - fPreviousElevation.elevationAscended;
                const uint32_t down = e.elevationDescended - fPreviousElevation.elevationDescended;
                // With a wrap, from 4294967290 to 10 is a difference of 16. Both differences
                // become doubles before the subtraction, so a net descent comes out negative
                // instead of as a huge unsigned value.
                const double rate = (double(up) - double(down)) / dt;
                fRates.push_back(rate);
                fPreviousElevation = e;
                QJ_SKI_LOG(kPVLogTypeInfo, "adding ElevationRate, %f", rate);
            }
        }
    }
    while (fRates.size() > kRateBufferSize)
        fRates.pop_front();
}

void QJSkiController::logElevationRateBuffer() const {
    std::ostringstream text;
    for (double r : fRates)
        text << ", " << r;
    QJ_SKI_LOG(kPVLogTypeDefault, "ElevationBuffer%s", text.str().c_str());
}

void QJSkiController::doRun(JXFiniteStateMachine* machine, const void*) {
    static_cast<QJSkiController*>(machine)->run();
}

void QJSkiController::run() {
    const double t = fProcessingTime;
    if (fRunStartTime == kUnset) {
        QJ_SKI_LOG(kPVLogTypeDefault, "Run started");
        fRunStartTime = t;
    }
    // A start record not found yet is looked up again at the next in-run time: measured from zero
    // counts, the run would take in the whole cumulative odometer and elevation.
    if (fRunStartElevation.startTime == kUnset && fElevation) {
        QJElevationChangeEntry e;
        if (fElevation->getNearest(t, e))
            fRunStartElevation = e;
    }
    if (fRunStartOdometer.startTime == kUnset && fOdometer) {
        QJOdometerEntry o;
        if (fOdometer->getNearest(t, o))
            fRunStartOdometer = o;
    }
    QJElevationChangeEntry e;
    if (fElevation && fElevation->getNearest(t, e))
        fLastInRunElevation = e;
    QJOdometerEntry o;
    if (fOdometer && fOdometer->getNearest(t, o)) {
        fLastInRunOdometer = o;
        if (o.gpsSpeed != -1)
            fMaxSpeed = std::max(fMaxSpeed, o.gpsSpeed);
    }
}

void QJSkiController::doLowPowerLift(JXFiniteStateMachine* machine, const void*) {
    static_cast<QJSkiController*>(machine)->lowPower(true);
}

void QJSkiController::doLowPowerSedentary(JXFiniteStateMachine* machine, const void*) {
    static_cast<QJSkiController*>(machine)->lowPower(false);
}

void QJSkiController::lowPower(bool lift) {
    // Has to come first: it ends in resetRun(), which sets fTransitionCode to kNothing and would
    // wipe out the code set below.
    finalizeRun();
    fTransitionCode = lift ? kStartOfLift : kSedentary;
    QJ_SKI_LOG(kPVLogTypeDefault, "transitioning to low power mode: %s", lift ? "start of lift" : "sedentary");
}

void QJSkiController::doEndSession(JXFiniteStateMachine* machine, const void*) {
    auto* self = static_cast<QJSkiController*>(machine);
    self->finalizeRun();
    QJ_SKI_LOG(kPVLogTypeDefault, "Session ended");
}

void QJSkiController::finalizeRun() {
    // With no run open nothing is stored, but the inputs and pending times are still dropped.
    if (fRunStartTime == kUnset) {
        resetRun();
        return;
    }
    QJ_SKI_LOG(kPVLogTypeDefault, "Run stopped");
    // The run ends at its last descent, not at the later time when the lift or timeout was
    // noticed.
    const double T = fLastInRunTime;
    const QJElevationChangeEntry lastElevation =
        lastRecordOfRun(fElevation.get(), T, fLastInRunElevation, "last elevation entry not found");
    const QJOdometerEntry lastOdometer =
        lastRecordOfRun(fOdometer.get(), T, fLastInRunOdometer, "last odometer entry not found");
    // A start record never found measures nothing (its end counts as its start) instead of the whole
    // cumulative count.
    const QJElevationChangeEntry& startElevation =
        fRunStartElevation.startTime == kUnset ? lastElevation : fRunStartElevation;
    const QJOdometerEntry& startOdometer = fRunStartOdometer.startTime == kUnset ? lastOdometer : fRunStartOdometer;
    // From descended 1000 and ascended 200 to 6000 and 700, this is (5300 - 800) / 100 = 45. With
    // x = 60 the run's distance is then 75.
    const double f = ((double(lastElevation.elevationDescended) - double(lastElevation.elevationAscended)) -
                      (double(startElevation.elevationDescended) - double(startElevation.elevationAscended))) /
                     100.0;
    const double x = lastOdometer.odometer - startOdometer.odometer;
    QJSkiEntry entry{};
    entry.startTime = fRunStartTime;
    entry.endTime = T;
    entry.runDistance = std::sqrt(x * x + f * f);
    // A run seen at a single time has no duration to divide by.
    entry.runAvgSpeed = T == fRunStartTime ? 0.0 : entry.runDistance / (T - fRunStartTime);
    entry.runMaxSpeed = fMaxSpeed;
    entry.runSlope = std::atan2(std::fabs(f), x);
    entry.runElevationDescent = std::fabs(f);
    QJ_SKI_LOG(kPVLogTypeDefault,
               "End of run stats,startTime,%lf,endTime,%lf,runDistance,%f,runElevationDescent,%f,runAvgSpeed,%f,"
               "runMaxSpeed,%f,runSlope,%f",
               entry.startTime, entry.endTime, entry.runDistance, entry.runElevationDescent, entry.runAvgSpeed,
               entry.runMaxSpeed, entry.runSlope);
    // A run with no net height change is logged but not stored.
    if (entry.runElevationDescent > 0 && fDataStore)
        fDataStore->addRunEntry(entry);
    // Comes last, since startElevation and startOdometer may refer to the members it clears.
    resetRun();
}

void QJSkiController::resetRun() {
    fPendingTimes.clear();
    fRates.clear();
    fElevation.reset();
    fOdometer.reset();
    fPreviousElevation = QJElevationChangeEntry{};
    fRunStartElevation = QJElevationChangeEntry{};
    fRunStartOdometer = QJOdometerEntry{};
    fLastInRunElevation = QJElevationChangeEntry{};
    fLastInRunOdometer = QJOdometerEntry{};
    fPreviousElevation.startTime = fRunStartElevation.startTime = fRunStartOdometer.startTime = kUnset;
    fLastInRunElevation.startTime = fLastInRunOdometer.startTime = kUnset;
    fLastInRunTime = fSedentaryReference = fProcessingTime = fRunStartTime = fMaxSpeed = kUnset;
    fTransitionCode = kNothing;
}
