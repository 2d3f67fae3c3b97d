/*
 * Turns the readings gathered on one call into a possible stop event for an outdoor ride. The
 * detector condenses them into an Epoch, refreshes sliding windows of work rate, tier-1 activity
 * and heart rate, then raises signals that walk the transition table. Several signals can fire in
 * one epoch, a later one acting on the state an earlier one left, and the table's action sets the
 * counter's growth rate. Timers and the counter move afterwards, so the classification reads the
 * timers of the epoch before. The model owns the detector and replaces it on reset.
 */
#include "Daemon/Motion/Workout/StopModels/QJOutdoorCycleWorkoutStopModel.h"

#include "Daemon/Motion/Calorimetry/QJVerbenaCycleModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"
#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

const QJWorkoutPredictorInputs::Types kCycleInputs = {
    QJWorkoutPredictorInputs::kExtendedSteps, QJWorkoutPredictorInputs::kGPS, QJWorkoutPredictorInputs::kHR,
    QJWorkoutPredictorInputs::kElevation, QJWorkoutPredictorInputs::kActivity};

using CycleDetector = QJOutdoorCycleWorkoutStopDetector;
using FSM = JXFiniteStateMachine;

// The detector's timers and counter run in the single-precision epoch widened (2.559999942779541 s): the
// stop's time, the inputs' time less the counter's age, carries that rounding.
constexpr double kEpoch = double(float(QJWorkoutStopModel::kEpochSeconds));
constexpr double kStandingSpeed = 0.44704, kSlowSpeed = 1.56464;     // 1 and 3.5 mph
constexpr double kWalkingBikeSpeed = 8.9408, kVehicleSpeed = 22.352; // 20 and 50 mph
// Grades are vertical speed over GPS speed: a climb of 0.15 m/s at 5 m/s gives 0.03, the border
// between level and sloping.
constexpr double kLevelGrade = 0.03, kDescendingGrade = -0.005;
constexpr double kConfidentHeartRate = 0.8, kUsableHeartRate = 0.4;
constexpr uint32_t kCyclingType = 0x80;
// Unbroken growth to 100 takes 240 s at the slow rate and 30 s at the fast one, so the 300 s
// minimum age tested in update is the later limit in both cases.
constexpr double kNoStepsRate = 5.0 / 12, kMovingRate = 10.0 / 3;

// An item the gather found carries a time; a missing one keeps the lowest finite double.
bool knownTime(double time) {
    return time > -DBL_MAX;
}

} // namespace

// Rows read: state, signal, next state, guard, action. Once in a vehicle state, a riding signal
// leads just to kVehicleHeld; the ways out are walking with the bike or a long hold. The
// heart-rate guard sits on the row from kRiding alone, so kSlow reaches kNoStepsNoSpeed without
// it.
const JXFiniteStateMachine::Transition QJOutdoorCycleWorkoutStopDetector::kTransitions[] = {
    {kStart, kSignalElapsed, kRiding, FSM::guardAlways, setRate},

    {kRiding, kSignalNoStepsNoSpeed, kNoStepsNoSpeed, lowHRExertion, setRate},
    {kRiding, kSignalWalkingWithBike, kWalkingWithBike, FSM::guardAlways, setRate},
    {kRiding, kSignalVehicle, kVehicle, FSM::guardAlways, setRate},
    {kRiding, kSignalRiding, kRiding, FSM::guardAlways, setRate},
    {kRiding, kSignalUncertain, kSlow, FSM::guardAlways, setRate},
    {kRiding, kSignalSlowLevel, kSlow, FSM::guardAlways, setRate},
    {kRiding, kSignalHeartRateDiscordant, kSlow, FSM::guardAlways, setRate},

    {kNoStepsNoSpeed, kSignalWalkingWithBike, kWalkingWithBike, FSM::guardAlways, setRate},
    {kNoStepsNoSpeed, kSignalVehicle, kVehicle, FSM::guardAlways, setRate},
    {kNoStepsNoSpeed, kSignalRiding, kRiding, FSM::guardAlways, setRate},
    {kNoStepsNoSpeed, kSignalUncertain, kSlow, FSM::guardAlways, setRate},
    {kNoStepsNoSpeed, kSignalSlowLevel, kSlow, FSM::guardAlways, setRate},
    {kNoStepsNoSpeed, kSignalSlowClimbing, kRiding, FSM::guardAlways, setRate},
    {kNoStepsNoSpeed, kSignalHeartRateDiscordant, kSlow, FSM::guardAlways, setRate},

    {kWalkingWithBike, kSignalNoStepsNoSpeed, kNoStepsNoSpeed, FSM::guardAlways, setRate},
    {kWalkingWithBike, kSignalVehicle, kVehicle, FSM::guardAlways, setRate},
    {kWalkingWithBike, kSignalRiding, kRiding, FSM::guardAlways, setRate},
    {kWalkingWithBike, kSignalUncertain, kSlow, FSM::guardAlways, setRate},
    {kWalkingWithBike, kSignalSlowLevel, kSlow, FSM::guardAlways, setRate},
    {kWalkingWithBike, kSignalSlowClimbing, kRiding, FSM::guardAlways, setRate},
    {kWalkingWithBike, kSignalHeartRateDiscordant, kSlow, FSM::guardAlways, setRate},

    {kVehicle, kSignalWalkingWithBike, kWalkingWithBike, FSM::guardAlways, setRate},
    {kVehicle, kSignalUncertain, kVehicleHeld, FSM::guardAlways, setRate},
    {kVehicle, kSignalNoStepsNoSpeed, kStoppedAfterVehicle, FSM::guardAlways, setRate},
    {kVehicle, kSignalRiding, kVehicleHeld, FSM::guardAlways, setRate},

    {kVehicleHeld, kSignalWalkingWithBike, kWalkingWithBike, FSM::guardAlways, setRate},
    {kVehicleHeld, kSignalUncertain, kVehicleHeld, FSM::guardAlways, setRate},
    {kVehicleHeld, kSignalVehicle, kVehicle, FSM::guardAlways, setRate},
    {kVehicleHeld, kSignalNoStepsNoSpeed, kStoppedAfterVehicle, FSM::guardAlways, setRate},
    {kVehicleHeld, kSignalVehicleHeldLong, kRiding, FSM::guardAlways, setRate},

    {kStoppedAfterVehicle, kSignalWalkingWithBike, kWalkingWithBike, FSM::guardAlways, setRate},
    {kStoppedAfterVehicle, kSignalUncertain, kVehicleHeld, FSM::guardAlways, setRate},
    {kStoppedAfterVehicle, kSignalVehicle, kVehicle, FSM::guardAlways, setRate},
    {kStoppedAfterVehicle, kSignalRiding, kVehicleHeld, FSM::guardAlways, setRate},

    {kSlow, kSignalNoStepsNoSpeed, kNoStepsNoSpeed, FSM::guardAlways, setRate},
    {kSlow, kSignalWalkingWithBike, kWalkingWithBike, FSM::guardAlways, setRate},
    {kSlow, kSignalVehicle, kVehicle, FSM::guardAlways, setRate},
    {kSlow, kSignalRiding, kRiding, FSM::guardAlways, setRate},
    {kSlow, kSignalTier1NotCycling, kNoStepsNoSpeed, FSM::guardAlways, setRate},
    {kSlow, kSignalSlowClimbing, kRiding, FSM::guardAlways, setRate},
    {kSlow, kSignalUncertain, kSlow, FSM::guardAlways, setRate},
    {kSlow, kSignalHeartRateDiscordant, kSlow, FSM::guardAlways, setRate},
};

QJOutdoorCycleWorkoutStopDetector::QJOutdoorCycleWorkoutStopDetector()
    : JXFiniteStateMachine(kTransitions, sizeof(kTransitions) / sizeof(kTransitions[0]), kStart,
                           kUnloggedMachineId) {}

// Derives the rate from currentState, so it relies on the machine having entered the new state
// before it runs the action.
void QJOutdoorCycleWorkoutStopDetector::setRate(JXFiniteStateMachine* m, const void*) {
    auto& self = *static_cast<CycleDetector*>(m);
    switch (self.currentState) {
    case kNoStepsNoSpeed:
    case kStoppedAfterVehicle:
        self.fStopCounterUpdateRate = kNoStepsRate;
        break;
    case kWalkingWithBike:
    case kVehicle:
        self.fStopCounterUpdateRate = kMovingRate;
        break;
    // Riding, slow and held states freeze the counter without clearing it, so a brief return to
    // riding does not lose what has built up.
    default:
        self.fStopCounterUpdateRate = 0;
        break;
    }
}

bool QJOutdoorCycleWorkoutStopDetector::lowHRExertion(JXFiniteStateMachine* m, const void* data) {
    return static_cast<const CycleDetector*>(m)->isLowHRExertion(static_cast<const ENoStepsNoSpeed*>(data));
}

// Takes the highest confident heart rate of the 30 s before the event as a share of the reserve.
// With a range of 60 to 180, a peak of 132 gives 1 - 48/120 = 0.6 and lets the stop through, while
// 150 gives 0.75 and keeps the state at riding. Null data refuses the transition.
bool QJOutdoorCycleWorkoutStopDetector::isLowHRExertion(const ENoStepsNoSpeed* e) const {
    if (!e)
        return false;
    // Zero stands for no confident reading. With the range 60 to 180 it gives 1 - 180/120 = -0.5,
    // which passes as low.
    double highest = 0;
    for (auto it = fHrWindow.rbegin(); it != fHrWindow.rend(); ++it)
        if (it->time >= e->time - 30 && it->time <= e->time && it->confidence >= double(0.8f))
            highest = std::max(highest, it->heartRate);
    // Without a heart-rate reserve (a maximum not above the minimum) nothing can be told from the
    // heart rate: the rider is taken as resting, as without a reading.
    const double reserve = e->maxHr - e->minHr;
    const double exertion = reserve > 0 ? 1 - (e->maxHr - highest) / reserve : 0;
    const bool low = exertion <= double(0.65f);
    QJ_STOP_MODEL_DEBUG(
        "OutdoorCycleStop,HRExertionCheck,hrExertion,%f,minHr,%f,maxHr,%f,shouldTransition,%d", exertion,
        e->minHr, e->maxHr, int(low));
    return low;
}

// Builds the epoch from the gathered items without touching the detector's state. The speeds and
// grade are filled in even when their source is missing, so readers must check the matching
// has-flag.
CycleDetector::Epoch
QJOutdoorCycleWorkoutStopDetector::readEpoch(const QJWorkoutPredictorInputs& inputs,
                                             const QJWorkoutPredictorInputs::Items& items) const {
    Epoch e;
    const QJOdometerEntry& gps = items.odometer;
    const QJExtendedStepCountEntry& steps = items.extendedStepCount;
    const QJElevationChangeEntry& elevation = items.elevation;
    // A raw speed of -1 means no usable fix, whether the entry is missing or itself reports -1.
    e.rawGPSSpeed = knownTime(gps.startTime) ? gps.rawSpeed : -1;
    e.hasGPS = knownTime(gps.startTime) && e.rawGPSSpeed > -1;
    e.gpsSpeed = gps.gpsSpeed;
    e.hasStep = knownTime(steps.startTime);
    // An elevation entry is usable once graded.
    e.hasElevation = knownTime(elevation.startTime) && elevation.gradeType != 0;
    e.hasHR = knownTime(items.heartRate.startTime) && items.heartRate.confidence >= kConfidentHeartRate;
    const double vs = elevation.verticalSpeed;
    e.grade = e.gpsSpeed > 0 ? vs / e.gpsSpeed : 0;
    // A vertical speed above a tenth of the GPS speed is left out of the work rate: at 5 m/s, 0.4
    // is kept and 0.6 becomes 0. The grade above keeps the full value.
    const double climb = std::fabs(vs) > 0.1 * e.gpsSpeed ? 0 : vs;
    e.wrMets =
        QJVerbenaCycleModel::computeWRMETS(float(e.gpsSpeed), float(climb), inputs.fBodyMetrics.weightKg);
    e.stepsRaw = QJStopModelReadings::steps(steps);
    const uint8_t arm = QJStopModelReadings::armState(steps);
    const bool armHeld = arm == 2 || arm == QJStopModelReadings::kArmRails;
    // With the arm held, steps are judged only if the elevation is known, because the slope test
    // below needs it.
    if (e.hasGPS && e.hasStep && (!armHeld || e.hasElevation)) {
        e.hasStepsQual = true;
        e.pedSpeed = steps.activeTimeDelta != 0 ? steps.entry.distance / steps.activeTimeDelta : 0;
        // Steps count when the pedestrian speed exceeds 70 % of the GPS speed: at 1.5 m/s it must
        // be above 1.05. Rejected steps become 0 while hasStepsQual stays true, so the epoch reads
        // as known to have no steps, not as unknown.
        e.stepsQual = e.pedSpeed > 0.7 * e.rawGPSSpeed ? e.stepsRaw : 0;
        if (armHeld && e.hasElevation && std::fabs(e.grade) > kLevelGrade)
            e.stepsQual = 0;
    }
    return e;
}

void QJOutdoorCycleWorkoutStopDetector::updateWrWindow(double time, const Epoch& e) {
    // Demanding a later time keeps a repeated epoch from being averaged twice.
    if (e.hasGPS && (fWrWindow.empty() || time > fWrWindow.back().time))
        fWrWindow.push_back({time, e.wrMets, e.grade});
    // The window follows the epochs, fix or no fix: work rates older than 30 s say nothing any more.
    std::erase_if(fWrWindow, [&](const WrReading& r) { return time - r.time > 30; });
    fWrCount = fWrWindow.size();
    if (fWrCount == 0) {
        // A mean of -1 cannot exceed either discordance limit, and a mean grade of 0 does not
        // count as descending.
        fMeanWrMets30s = -1;
        fMeanGrade30s = 0;
        return;
    }
    double wr = 0, grade = 0;
    for (const WrReading& r : fWrWindow) {
        // Negative work rates enter as 0, so -2 and 6 average to 3. Grades keep their sign, since
        // the vehicle tests look for a descent.
        wr += std::max(r.wrMets, 0.0);
        grade += r.grade;
    }
    fMeanWrMets30s = wr / double(fWrCount);
    fMeanGrade30s = grade / double(fWrCount);
}

// Keeps a minute of tier-1 activity and measures two things: how much of it is not cycling, and
// how often it has agreed with this model since the detector was created.
void QJOutdoorCycleWorkoutStopDetector::updateTier1(const QJWorkoutPredictorInputs::MotionState& activity) {
    fTier1Window.push_back({activity.startTimeMicroseconds, activity.motionType});
    const uint64_t newest = fTier1Window.back().startTime;
    // Adding to the older time instead of subtracting from the newest avoids unsigned wrap when a
    // stored time lies ahead of the newest.
    std::erase_if(fTier1Window, [&](const Tier1Reading& r) { return newest > r.startTime + 60000000u; });
    fPercentNonCycleInBuffer = -1;
    // The share stays at -1 until the window spans 54 s. The min turns a first entry later than
    // the newest into a span of 0.
    if (newest - std::min(newest, fTier1Window.front().startTime) >= 54000000u) {
        size_t other = 0;
        // A bit outside the cycling mask makes a reading non-cycling. Type 0 has none, so it is
        // not counted here, yet it is not cycling in the comparison below either.
        for (const Tier1Reading& r : fTier1Window)
            other += (r.type & ~kCyclingType) != 0;
        fPercentNonCycleInBuffer = 100.0 * double(other) / double(fTier1Window.size());
    }
    const bool cycling = activity.motionType == kCyclingType;
    // This runs before the epoch's own classification, so fPreviousStateAtClassification is the
    // state the last one began with and currentState the state it ended in.
    if (fPreviousStateAtClassification == kRiding) {
        ++fRidingEpochs;
        ++fCountedEpochs;
        fConcordantEpochs += cycling;
    } else if (currentState != kSlow) {
        ++fCountedEpochs;
        fConcordantEpochs += !cycling;
    }
    // 47 riding epochs are about 120 s. Riding epochs are counted epochs too, so the divisor
    // cannot be 0 here.
    fPercentModelTier1Concordant =
        fRidingEpochs >= 47 ? 100.0 * double(fConcordantEpochs) / double(fCountedEpochs) : -1;
}

// Compares the mean work rate with what the heart rate supports. Confidence is not looked at here;
// the classification tests it before it uses the status.
void QJOutdoorCycleWorkoutStopDetector::updateDiscordance(const QJWorkoutPredictorInputs& inputs,
                                                          const QJMarigoldData& hr) {
    const QJBodyMetrics& body = inputs.fBodyMetrics;
    const double range = double(body.hrmax) - double(body.hrmin);
    fDiscordanceStatus = 0;
    if (!(range > 0))
        return;
    // The unused share of the reserve is 0 at the maximum heart rate and is capped at 1 for a
    // reading below the minimum.
    const double f = std::min((double(body.hrmax) - hr.heartRate) / range, 1.0);
    const double n =
        double(QJVerbenaHeartRateModel::computeNormMETS(float(f), body.age)) * double(body.vo2max);
    // With n at 5, a mean of 21 gives status 1, 12 gives 2 and 9 gives 0. From n = 15 upward the
    // first limit is no higher than the second, so status 2 no longer occurs.
    if (n > 0 && fMeanWrMets30s > n + 15)
        fDiscordanceStatus = 1;
    else if (n > 0 && fMeanWrMets30s > 2 * n)
        fDiscordanceStatus = 2;
}

// Runs the rules in a fixed order on fEpoch, the window means and the discordance status, all of
// which must be fresh. A rule that settles the epoch clears pending; evidence stays true while the
// readings are good enough to rule out the cases not signalled.
void QJOutdoorCycleWorkoutStopDetector::setStopCounterUpdateRate(
    const QJWorkoutPredictorInputs& inputs, const QJWorkoutPredictorInputs::Items& items) {
    fPreviousStateAtClassification = currentState;
    const Epoch& e = fEpoch;
    bool pending = true;
    bool evidence = false;
    // Elapsed time is still 0 in a detector's first epoch, so kStart is left for riding in the
    // second, just before the other rules run.
    if (fElapsed > 0)
        signal(kSignalElapsed, nullptr);

    if (e.hasStep && e.rawGPSSpeed < kStandingSpeed && e.hasGPS && e.stepsQual == 0 && e.hasStepsQual) {
        const ENoStepsNoSpeed data{inputs.fCurrentTime, double(inputs.fBodyMetrics.hrmin),
                                   double(inputs.fBodyMetrics.hrmax)};
        signal(kSignalNoStepsNoSpeed, &data);
        // The epoch counts as settled even if the heart-rate guard refuses the transition, so no
        // riding or uncertain signal follows from the fallback below.
        pending = false;
        evidence = true;
    } else {
        // Without a fix both alternatives fail, since qualified steps need GPS too, and the epoch
        // can end no better than uncertain.
        evidence =
            (e.hasGPS && e.rawGPSSpeed >= kStandingSpeed) || (e.hasStep && e.stepsQual > 0 && e.hasStepsQual);
    }

    if (e.hasStep && e.rawGPSSpeed >= kStandingSpeed && e.rawGPSSpeed < kSlowSpeed && e.hasGPS &&
        e.stepsQual == 0 && e.hasStepsQual) {
        // At 1.2 m/s a grade of 0.01 is slow and level, while 0.05, up or down, takes the climbing
        // branch. That branch leaves pending set, so the fallback can still signal riding or
        // uncertain.
        if (e.hasElevation && std::fabs(e.grade) < kLevelGrade) {
            signal(kSignalSlowLevel, nullptr);
            pending = false;
        } else if (e.hasElevation && std::fabs(e.grade) > kLevelGrade) {
            signal(kSignalSlowClimbing, nullptr);
        }
    } else {
        evidence = evidence && ((e.hasGPS && e.rawGPSSpeed >= kSlowSpeed) ||
                                (e.hasStep && e.stepsQual > 0 && e.hasStepsQual));
    }

    if (e.hasStep && e.gpsSpeed < kWalkingBikeSpeed && e.hasGPS && e.stepsQual > 0 && e.hasStepsQual) {
        signal(kSignalWalkingWithBike, nullptr);
        pending = false;
    } else {
        evidence = evidence && ((e.hasGPS && e.gpsSpeed >= kWalkingBikeSpeed) ||
                                (e.stepsQual == 0 && e.hasStepsQual && e.hasStep));
    }

    // A descent explains a high speed at a low heart rate, so both the current grade and the 30 s
    // mean must rule it out before a vehicle is signalled.
    const bool descending = e.grade <= kDescendingGrade;
    if (e.gpsSpeed > kWalkingBikeSpeed && e.hasGPS && e.hasHR && fDiscordanceStatus == 1 && !descending &&
        fMeanGrade30s > kDescendingGrade) {
        signal(kSignalVehicle, nullptr);
        pending = false;
    } else if (items.heartRate.confidence >= kUsableHeartRate && e.hasGPS &&
               (fDiscordanceStatus == 1 || fDiscordanceStatus == 2)) {
        signal(kSignalHeartRateDiscordant, nullptr);
        pending = false;
    } else {
        // Above 20 mph, riding needs support from a confident heart rate that agrees or from a
        // known elevation.
        evidence = evidence && ((e.gpsSpeed <= kWalkingBikeSpeed && e.hasGPS) ||
                                (e.hasHR && fDiscordanceStatus == 0) || (e.hasGPS && e.hasElevation));
    }

    // Speed alone proves a vehicle above 50 mph, but only with a known grade. Otherwise a pending
    // epoch becomes riding if it has a fix, stays within 50 mph and kept its evidence, and
    // uncertain if not.
    if (e.gpsSpeed > kVehicleSpeed && e.hasGPS && !descending && e.hasElevation &&
        fMeanGrade30s > kDescendingGrade)
        signal(kSignalVehicle, nullptr);
    else if (pending)
        signal(e.hasGPS && e.gpsSpeed <= kVehicleSpeed && evidence ? kSignalRiding : kSignalUncertain,
               nullptr);

    // Without GPS the uncertain signal has just moved riding or kNoStepsNoSpeed to kSlow. If
    // tier-1 has a good record and mostly reports no cycling, this moves on to kNoStepsNoSpeed in
    // the same epoch, so the counter keeps growing through the gap.
    if (fPercentModelTier1Concordant > 50 && fPercentNonCycleInBuffer > 70 && !e.hasGPS)
        signal(kSignalTier1NotCycling, nullptr);
    // The timer holds the value of the epoch before; 47 held epochs, about 120.3 s, are enough.
    if (fTimeInState4 > 120)
        signal(kSignalVehicleHeldLong, nullptr);

    QJ_STOP_MODEL_DEBUG(
        "OutdoorCycleStop,state,%d,hasGPS,%d,hasStep,%d,hasElevation,%d,hasHR,%d,stepsRaw,%u,stepsQual,%u,"
        "gpsSpeed,%f,rawGPSSpeed,%f,hr,%f,hrConf,%f,grade,%f,stopCounter,%f,pedSpeed,%f,"
        "wrHrMetDiscordanceStatus,%d,"
        "deltaTime,%f,fStopCounterUpdateRate,%f,hasTier1,%d,tier1Type,%d,hasTier2,%d,numberOfBikePushSteps,%"
        "d,"
        "percentNonCycleinBuffer,%f,percentModelTier1Concordant,%f,hasStepsQual,%d",
        int(currentState), int(e.hasGPS), int(e.hasStep), int(e.hasElevation), int(e.hasHR), e.stepsRaw,
        e.stepsQual, e.gpsSpeed, e.rawGPSSpeed, items.heartRate.heartRate, items.heartRate.confidence,
        e.grade, fStopCounter, e.pedSpeed, int(fDiscordanceStatus), inputs.fEpochDuration,
        fStopCounterUpdateRate, int(knownTime(items.activity.startTime)), int(items.activity.motionType), 0,
        int(e.stepsQual), fPercentNonCycleInBuffer, fPercentModelTier1Concordant, int(e.hasStepsQual));
}

// Runs one epoch: save the old state and rate, refresh the windows, classify, then advance timers
// and counter. The discordance needs the new work-rate mean, and the classification needs the
// discordance.
QJWorkoutStopDetectionEvent
QJOutdoorCycleWorkoutStopDetector::update(const QJWorkoutPredictorInputs& inputs) {
    fPreviousState = currentState;
    fPreviousRate = fStopCounterUpdateRate;
    fPreviousCounter = fStopCounter;

    QJWorkoutPredictorInputs::Items items;
    inputs.gatherInputs(kCycleInputs, items); // missing items keep their unknown values
    const double now = inputs.fCurrentTime;
    fEpoch = readEpoch(inputs, items);
    updateWrWindow(now, fEpoch);
    updateTier1(items.activity);
    if (knownTime(items.heartRate.startTime)) {
        fHrWindow.push_back(
            {items.heartRate.heartRate, items.heartRate.confidence, items.heartRate.startTime});
        // At one reading per epoch, 15 of them span about 36 s, enough for the 30 s look-back of
        // the exertion check.
        while (fHrWindow.size() > 15)
            fHrWindow.pop_front();
    }
    updateDiscordance(inputs, items.heartRate);
    setStopCounterUpdateRate(inputs, items);

    fElapsed += kEpoch;
    // Compares the states at the ends of two epochs; a detour within one epoch goes unseen.
    fRidingContinuous = fPreviousState == kRiding && currentState == kRiding ? fRidingContinuous + kEpoch : 0;
    if (currentState == kRiding)
        fRidingTotal += kEpoch;
    // The first growing epoch leaves this at 0, so passing 15 s takes seven growing epochs in a
    // row.
    fAccumulatingContinuous =
        fStopCounterUpdateRate > 0 && fPreviousRate > 0 ? fAccumulatingContinuous + kEpoch : 0;
    fTimeInState4 = currentState == kVehicleHeld ? fTimeInState4 + kEpoch : 0;

    if (fRidingContinuous > 20)
        fStopCounter = 0;
    // Must come before the counter grows. While the gate below holds the counter at 0, the start
    // keeps moving to the present, so a stop cannot be dated to before the gate opened.
    if (fStopCounter == 0 && fStopCounterUpdateRate > 0)
        fTimeSinceCounterStart = 0;
    else
        fTimeSinceCounterStart += kEpoch;
    if (fRidingTotal > 60 || fElapsed > 300)
        fStopCounter += fStopCounterUpdateRate * kEpoch;

    // The age includes stretches in which the counter was frozen. Nothing is cleared here, so the
    // event repeats while the conditions hold.
    if (fStopCounter > 100 && fTimeSinceCounterStart > 300 && fAccumulatingContinuous > 15)
        return QJWorkoutStopDetectionEvent::stop(QJWorkoutStopDetectionEvent::kModelStop,
                                                 now - fTimeSinceCounterStart);
    return QJWorkoutStopDetectionEvent::none();
}

QJOutdoorCycleWorkoutStopModel::QJOutdoorCycleWorkoutStopModel()
    : fDetector(std::make_unique<QJOutdoorCycleWorkoutStopDetector>()) {}

QJWorkoutStopModel::Event QJOutdoorCycleWorkoutStopModel::update(const QJWorkoutPredictorInputs& inputs) {
    return fDetector->update(inputs);
}

// Drops state, windows, timers and the tier-1 record together. A reference obtained earlier from
// detector() is left dangling.
void QJOutdoorCycleWorkoutStopModel::reset() {
    fDetector = std::make_unique<QJOutdoorCycleWorkoutStopDetector>();
}
