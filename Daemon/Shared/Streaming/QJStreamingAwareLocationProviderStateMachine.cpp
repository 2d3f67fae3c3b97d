/*
 * Turns client interest, source health, workout type, steps and phone motion into registrations
 * with the local and remote sources. Input enters through the base's handlers, which record it in
 * shared fields and then run determineState; the platform's subclass picks a state there, and its
 * startProviders makes the registrations match. Fixes go through the subclass's
 * onSourceNotification, which drops those from the source that is not in favour, and leave by
 * forward. Times are in seconds and come in as arguments, so a decision depends on the time it was
 * called with. Decisions are repeated on nearly every input, so each step has to tolerate being
 * run again with nothing changed.
 */
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderStateMachine.h"

#include "Daemon/Shared/Streaming/QJStreamingLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>

using namespace QJLocationProvider_Type;

namespace {
// The phone must have been moving this long before a pedestrian workout favours it.
constexpr double kRemoteMovingConfidence = 15;
// The phone must have been still this long before a pedestrian workout may favour the watch.
constexpr double kRemoteStillConfidence = 30;
// Steps count as recent while the latest entry began less than this long ago.
constexpr double kRecentSteps = 15;
} // namespace

using Machine = QJStreamingAwareLocationProviderStateMachine;

// --- base

Machine::Availability Machine::availability(LocationSource source) const {
    // kAvailable follows a fix, kUnavailable a LocationUnavailable, and kStopped a stop. Starting
    // a source leaves the value alone, so a source started again reads kStopped until it reports
    // something.
    return fAvailability[sourceIndex(source)];
}

// Ignored when nothing changes or when this machine cannot forbid local GPS. The flag is set
// before the hook runs, because the hook may register again and startLocationForSource reads it.
void Machine::setLocalGpsForbidden(bool forbidden, double t) {
    if (forbidden == fLocalGpsForbidden || !fCanForbidLocalGps)
        return;
    fLocalGpsForbidden = forbidden;
    fForbiddenLog.reset();
    onLocalGpsForbiddenChanged(forbidden, t);
}

// Records the source's health first, since both the subclass hook and determineState may read it.
// A LocationUnavailable forwarded by the hook is held back until determineState has run, because
// that decision may start the other source. Example: in kBestRemote the remote source reports
// unavailable; the local one is started and reads kStopped, so clients hear nothing. If the local
// source then fails too, the remote one still reads kUnavailable and the notification goes out.
void Machine::handleLocationNotification(LocationSource source, Notification n, const NotificationData& data,
                                         double t) {
    if (n == kNotificationLocation || n == kNotificationLocationFine || n == kNotificationLocationCoarse) {
        fAvailabilityLog[sourceIndex(source)].log(
            QJStreamingLog(), kPVLogTypeDefault,
            "{\"msg%{public}.0s\":\"#Stream Source now available\", \"source\":%{public}d}", "", source);
        fAvailability[sourceIndex(source)] = kAvailable;
    } else if (n == kNotificationLocationUnavailable) {
        fAvailabilityLog[sourceIndex(source)].log(
            QJStreamingLog(), kPVLogTypeDefault,
            "{\"msg%{public}.0s\":\"#Stream Source no longer available\", \"source\":%{public}d}", "",
            source);
        fAvailability[sourceIndex(source)] = kUnavailable;
    }
    // The outer hold is saved and put back below, so a notification that arrives from inside a
    // delegate call gets its own hold and cannot lose or publish the outer one.
    const bool outerHolding = fHoldingUnavailable;
    std::optional<NotificationData> outerHeld = std::move(fHeldUnavailable);
    // Moving from an optional leaves it engaged; without the reset the old value would look like
    // one held by this call.
    fHeldUnavailable.reset();
    fHoldingUnavailable = n == kNotificationLocationUnavailable;
    onSourceNotification(source, n, data, t);
    determineState(t);
    std::optional<NotificationData> held = std::move(fHeldUnavailable);
    fHoldingUnavailable = outerHolding;
    fHeldUnavailable = std::move(outerHeld);
    if (!held)
        return;
    const LocationSource other = source == kLocal ? kRemote : kLocal;
    // Started is not enough: a source that is running but has itself reported unavailable cannot
    // stand in, so the notification is passed on.
    if (fStarted[sourceIndex(other)] && availability(other) != kUnavailable) {
        PVLOG_DEFAULT(QJStreamingLog(),
                      "{\"msg%{public}.0s\":\"#Stream Unavailability not passed on, the other source is "
                      "started\", \"source\":%{public}d, \"other\":%{public}d}",
                      "", source, other);
        return;
    }
    fDelegate->forwardNotification(kNotificationLocationUnavailable, *held);
}

// The way out to clients for the subclasses. Only LocationUnavailable is ever held, and only while
// one is being handled; fixes go out at once.
void Machine::forward(Notification n, const NotificationData& data) {
    if (fHoldingUnavailable && n == kNotificationLocationUnavailable)
        fHeldUnavailable = data;
    else
        fDelegate->forwardNotification(n, data);
}

void Machine::handleWorkoutChange(int32_t type, double t) {
    onWorkoutChange(type, t);
    determineState(t);
}

void Machine::handleStepCount(const QJExtendedStepCountEntry& entry, double t) {
    onStepCount(entry);
    determineState(t);
}

void Machine::handleRemoteMotion(MotionDetected motion, double t) {
    onRemoteMotion(motion, t);
    determineState(t);
}

void Machine::clientInterestChanged(Notification n, bool interested, double t) {
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Client interest changed\", \"notification\":%{public}d, "
                  "\"is interested\":%{public}d}",
                  "", n, interested);
    // The set has to be updated before determineState, which decides by what clients want now.
    if (interested)
        fInterested.insert(n);
    else
        fInterested.erase(n);
    determineState(t);
}

// Withdraws all three kinds, since the one registered may differ from the one wanted now. Going
// back to kStopped also forgets an earlier kUnavailable, so the source gets a fresh chance the
// next time it is started.
void Machine::stopLocationForSource(LocationSource source) {
    fRegistrationLog[sourceIndex(source)].log(
        QJStreamingLog(), kPVLogTypeDefault,
        "{\"msg%{public}.0s\":\"#Stream Stopping location for source\", \"source\":%{public}d}", "", source);
    for (Notification n : {kNotificationLocation, kNotificationLocationFine, kNotificationLocationCoarse})
        fDelegate->setLocationRegistration(source, n, false, defaultRegInfo());
    fAvailability[sourceIndex(source)] = kStopped;
    fStarted[sourceIndex(source)] = false;
}

// Registers the source for a single kind, the first of 0, 1 and 2 that is wanted. With clients for
// 1 and 2, kind 1 is enabled and 0 and 2 are withdrawn.
void Machine::startLocationForSource(LocationSource source, const RegInfo& info) {
    int chosen = -1;
    for (int n : {0, 1, 2})
        if (wants(n)) {
            chosen = n;
            break;
        }
    // With no kind wanted there is nothing to register for, so the source is stopped rather than
    // left with an old registration.
    if (chosen < 0) {
        PVLOG_FAULT(QJStreamingLog(), "#Stream State is out of sync with registrations");
        stopLocationForSource(source);
        return;
    }
    // Only the local source is downgraded; the remote one is still asked for
    // kNotificationLocation.
    if (source == kLocal && chosen == kNotificationLocation && fCanForbidLocalGps && fLocalGpsForbidden) {
        // Refused at every fix while the state holds: said once until the forbidden state changes.
        fForbiddenLog.log(QJStreamingLog(), kPVLogTypeDefault,
                          "#Stream Local GPS is forbidden right now.  Downgrading to wifi accuracy");
        chosen = kNotificationLocationFine;
    }
    fRegistrationLog[sourceIndex(source)].log(
        QJStreamingLog(), kPVLogTypeDefault,
        "{\"msg%{public}.0s\":\"#Stream Starting location for source\", \"source\":%{public}d, "
        "\"notification\":%{public}d, \"include motion\":%{public}d}",
        "", source, chosen, info.includeMotion);
    // Enabling one kind and withdrawing the others in the same pass means a change of kind leaves
    // no old registration behind.
    for (int m : {0, 1, 2})
        fDelegate->setLocationRegistration(source, static_cast<Notification>(m), m == chosen, info);
    fStarted[sourceIndex(source)] = true;
}

// --- passthrough

void QJStreamingAwareLocationProviderPassthroughStateMachine::determineState(double) {
    // Uses the local source alone and passes on whatever it sends, unfiltered.
    if (wantsAny())
        startLocationForSource(kLocal, defaultRegInfo());
    else
        stopLocationForSource(kLocal);
}

void QJStreamingAwareLocationProviderPassthroughStateMachine::onSourceNotification(
    LocationSource, Notification n, const NotificationData& data, double) {
    forward(n, data);
}

// --- no local GNSS

using NoGps = QJStreamingAwareLocationProviderNoLocalGPSStateMachine;

void NoGps::transitionTo(LocationSourceState state) {
    if (state == fState)
        return;
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Transitioned state\", \"old state\":%{public}d, "
                  "\"new state\":%{public}d}",
                  "", fState, state);
    fState = state;
}

// The "both" states run the two sources together; kBestRemote and kReducedLocal run one and stop
// the other.
void NoGps::startProviders() {
    const bool local = fState == kBestBoth || fState == kReducedBoth || fState == kReducedLocal;
    const bool remote = fState == kBestBoth || fState == kBestRemote || fState == kReducedBoth;
    if (local)
        startLocationForSource(kLocal, defaultRegInfo());
    else
        stopLocationForSource(kLocal);
    if (remote)
        startLocationForSource(kRemote, defaultRegInfo());
    else
        stopLocationForSource(kRemote);
}

// Moves between the best and reduced families by whether kNotificationLocation is wanted, and
// otherwise keeps the state. kBestBoth therefore survives repeated decisions; it is
// onSourceNotification that widens to both sources or narrows back to one.
void NoGps::determineState(double) {
    if (!wantsAny()) {
        transitionTo(kNone);
    } else if (wants(kNotificationLocation)) {
        if (fState == kNone || fState == kReducedBoth || fState == kReducedLocal)
            transitionTo(kBestRemote);
    } else if (fState == kNone || fState == kBestBoth || fState == kBestRemote) {
        transitionTo(kReducedLocal);
    }
    startProviders();
}

// Widens to both sources when the favoured one fails and narrows again when it delivers. In
// kBestRemote a remote failure leads to kBestBoth; the next remote fix leads back to kBestRemote
// and stops the local source. The reduced states mirror this with the local source as the
// favourite.
void NoGps::onSourceNotification(LocationSource source, Notification n, const NotificationData& data,
                                 double) {
    // Judged by the state before any transition below, so a fix is filtered by the state it
    // arrived in.
    bool pass = true;
    if (isLocationNotification(n)) {
        if (fState == kBestRemote)
            pass = source == kRemote;
        else if (fState == kReducedLocal)
            pass = source == kLocal;
    }
    const bool delivers =
        n == kNotificationLocation || n == kNotificationLocationFine || n == kNotificationLocationCoarse;
    const bool unavailable = n == kNotificationLocationUnavailable;
    LocationSourceState next = fState;
    if (source == kRemote) {
        if (delivers && fState == kBestBoth)
            next = kBestRemote;
        else if (unavailable && fState == kBestRemote)
            next = kBestBoth;
    } else {
        if (delivers && fState == kReducedBoth)
            next = kReducedLocal;
        else if (unavailable && fState == kReducedLocal)
            next = kReducedBoth;
    }
    if (next != fState) {
        transitionTo(next);
        startProviders();
    }
    if (pass)
        forward(n, data);
}

// --- local GNSS

using LocalGps = QJStreamingAwareLocationProviderLocalGPSStateMachine;

// The class sets the policy in a workout: kPedestrian weighs phone motion against steps,
// kLocalPreferred favours the watch, and kOther favours the phone. A type not listed here counts
// as a workout of class kOther.
LocalGps::WorkoutClass LocalGps::workoutClass(int32_t type) {
    switch (type) {
    case 0:
    case 26:
        return kNoWorkout;
    case 1:
    case 2:
    case 15:
    case 17:
    case 24:
        return kPedestrian;
    case 19:
    case 27:
        return kLocalPreferred;
    default:
        return kOther;
    }
}

void LocalGps::setStreamState(LocationSourceState state) {
    if (state == fLocationSourceState)
        return;
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Changing state\", \"new state\":%{public}d, "
                  "\"old state\":%{public}d}",
                  "", state, fLocationSourceState);
    fLocationSourceState = state;
    // A workout that starts again starts out favouring the phone.
    if (state != Workout)
        fWorkoutState = kPreferRemote;
}

void LocalGps::changeWorkoutState(WorkoutState state) {
    PV_ASSERT_MSG(LocationSourceState::Workout == fLocationSourceState,
                  "#Stream Cannot set workout state when overall source state isn't Workout.");
    if (state == fWorkoutState)
        return;
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Changing workout state\", \"new state\":%{public}d, "
                  "\"old state\":%{public}d}",
                  "", state, fWorkoutState);
    fWorkoutState = state;
}

// Derives the state afresh from interest, workout and availability instead of stepping from the
// previous one. With kNotificationLocation wanted outside a workout, a failed phone gives
// kBestBoth, and its next fix makes it kAvailable and gives kBestRemote. A workout whose clients
// want only reduced kinds is treated like no workout.
void LocalGps::determineState(double t) {
    fDeterminingLog.log(QJStreamingLog(), kPVLogTypeDefault,
                        "{\"msg%{public}.0s\":\"#Stream Determining state\", \"current state\":%{public}d}",
                        "", fLocationSourceState);
    if (isInWorkout() && wants(kNotificationLocation)) {
        // Must come first: changeWorkoutState asserts that the overall state is already Workout.
        setStreamState(Workout);
        setWorkoutStateBasedOnMotionCompatibility(t);
    } else if (!wantsAny()) {
        setStreamState(kNone);
    } else if (wants(kNotificationLocation)) {
        setStreamState(availability(kRemote) == kUnavailable ? kBestBoth : kBestRemote);
    } else {
        setStreamState(availability(kLocal) == kUnavailable ? kReducedBoth : kReducedLocal);
    }
    startProviders();
}

// Applies the state without deciding anything, so it can be run again whenever a registration has
// to be refreshed.
void LocalGps::startProviders() {
    fProvidersLog.log(QJStreamingLog(), kPVLogTypeDefault,
                      "{\"msg%{public}.0s\":\"#Stream Starting providers\", \"state\":%{public}d, "
                      "\"workoutState\":%{public}d, \"workoutForceGPSOn\":%{public}d}",
                      "", fLocationSourceState, fWorkoutState, fWorkoutForceGpsOn);
    RegInfo withMotion = defaultRegInfo();
    // In a workout the phone's fixes are asked to carry its motion, which onSourceNotification
    // feeds into the choice between phone and watch.
    withMotion.includeMotion = true;
    bool motionAlarm = false;
    switch (fLocationSourceState) {
    case kNone:
        stopLocationForSource(kLocal);
        stopLocationForSource(kRemote);
        break;
    case Workout:
        // Tested before the workout state: inside the forced window both sources run whichever one
        // is favoured.
        if (fWorkoutForceGpsOn) {
            startLocationForSource(kLocal, defaultRegInfo());
            startLocationForSource(kRemote, withMotion);
        } else if (fWorkoutState == kPreferLocal) {
            startLocationForSource(kLocal, defaultRegInfo());
            stopLocationForSource(kRemote);
            // With the remote source stopped no fixes bring the phone's motion, so the alarm is
            // what can report that the phone is moving again.
            motionAlarm = true;
        } else if (fWorkoutState == kPreferRemote) {
            stopLocationForSource(kLocal);
            startLocationForSource(kRemote, withMotion);
        } else {
            startLocationForSource(kLocal, defaultRegInfo());
            startLocationForSource(kRemote, withMotion);
        }
        break;
    case kBestBoth:
    case kReducedBoth:
        startLocationForSource(kLocal, defaultRegInfo());
        startLocationForSource(kRemote, defaultRegInfo());
        break;
    case kBestRemote:
        stopLocationForSource(kLocal);
        startLocationForSource(kRemote, defaultRegInfo());
        break;
    case kReducedLocal:
        startLocationForSource(kLocal, defaultRegInfo());
        stopLocationForSource(kRemote);
        break;
    }
    // Runs for each state, kNone included, because this call also clears old motion data.
    setMotionAlarmState(motionAlarm);
}

// Besides setting the alarm, forgets motion and step samples in kNone and the reduced states, so a
// later workout does not judge by old ones. They are kept through kBestBoth and kBestRemote.
void LocalGps::setMotionAlarmState(bool enabled) {
    if (fLocationSourceState != Workout && fLocationSourceState != kBestBoth &&
        fLocationSourceState != kBestRemote && !enabled) {
        fLastStepCountTime = std::numeric_limits<double>::min();
        fRemoteMotionStartTime = std::numeric_limits<double>::min();
        fLastRawPace = 0;
        fRemoteMotion = kMotionUnknown;
        PVLOG_DEFAULT(QJStreamingLog(), "#Stream Clearing motion sample data");
    }
    fMotionAlarmLog.log(
        QJStreamingLog(), kPVLogTypeDefault,
        "{\"msg%{public}.0s\":\"#Stream Setting motion alarm state\", \"enabled\":%{public}d}", "", enabled);
    fDelegate->setMotionAlarmRegistration(enabled);
}

// Chooses the favoured source for the current workout, then works out whether GPS is forced on and
// arms the timer that ends it. When a pedestrian workout has too little evidence either way, the
// previous preference stands.
void LocalGps::setWorkoutStateBasedOnMotionCompatibility(double now) {
    PV_ASSERT_MSG(isInWorkout(), "#Stream This function must only be called in workout scenarios.");
    const WorkoutClass kind = workoutClass(fCurrentWorkout);
    bool preferRemote = false, preferLocal = false, wantSteps = false;
    if (kind == kPedestrian) {
        wantSteps = true;
        // Moving since 100 favours the phone from 115. Still since 100 favours the watch from 130,
        // provided the wearer is stepping: at 130 the latest step entry must have started after
        // 115 and have a pace above 0. Steps without phone motion suggest the phone was left
        // behind.
        if (fRemoteMotion == kMotionMoving) {
            preferRemote = now - fRemoteMotionStartTime >= kRemoteMovingConfidence;
        } else if (fRemoteMotion == kMotionNotMoving) {
            preferLocal = now - fRemoteMotionStartTime >= kRemoteStillConfidence &&
                          now < fLastStepCountTime + kRecentSteps && fLastRawPace > 0;
        }
        PVLOG_DEFAULT(QJStreamingLog(),
                      "{\"msg%{public}.0s\":\"#Stream In pedestrian workout, Motion compatible?\", "
                      "\"remote motion\":%{public}d, \"sample time_s\":%{public}.3f, \"now_s\":%{public}.3f, "
                      "\"prefer remote\":%{public}d, \"prefer local\":%{public}d}",
                      "", fRemoteMotion, fRemoteMotionStartTime, now, preferRemote, preferLocal);
    } else if (kind == kLocalPreferred) {
        preferLocal = true;
    } else {
        preferRemote = true;
    }
    if (wantSteps != fStepCountsRegistered) {
        fDelegate->setStepCountRegistration(wantSteps);
        fStepCountsRegistered = wantSteps;
    }
    // Decided first and changed once: a preference for the phone while it is away would otherwise go to
    // "prefer remote" and back to "remote unavailable" at every decision, that is at every fix.
    WorkoutState next = fWorkoutState;
    if (preferLocal)
        next = kPreferLocal;
    else if (preferRemote)
        next = kPreferRemote;
    // Favouring a phone that is away would stop the local source, so this state keeps both running
    // instead.
    if (availability(kRemote) == kUnavailable && next == kPreferRemote)
        next = kPreferRemoteUnavailable;
    changeWorkoutState(next);

    // True within kForcedGpsDuration of the workout's start. kLocalPreferred is left out because
    // it runs the local source anyway, and forcing would start the phone as well.
    fWorkoutForceGpsOn = std::fabs(fWorkoutStartTime - now) < kForcedGpsDuration && kind != kLocalPreferred;
    if (!fForcedGpsTimer) {
        fForcedGpsTimer = fDelegate->createTimer();
        fForcedGpsTimer->setHandler([this](double t) {
            PVLOG_DEFAULT(QJStreamingLog(), "#Stream Reconsidering forced GPS state");
            determineState(t);
        });
    }
    if (fWorkoutForceGpsOn) {
        // The comparison above is strict, so a decision made exactly at this time already finds
        // the window closed.
        fForcedGpsTimer->setFireTime(fWorkoutStartTime + kForcedGpsDuration);
        fForcedGpsTimer->enable();
    } else {
        fForcedGpsTimer->disable();
    }
}

// Picks up the phone's motion, then filters by the favoured source. The state is the one in force
// before this notification; the base runs determineState afterwards.
void LocalGps::onSourceNotification(LocationSource source, Notification n, const NotificationData& data,
                                    double t) {
    if (isLocationNotification(n)) {
        // Read before the filter, so even a fix that is then dropped contributes its motion.
        if (fLocationSourceState == Workout && data.motionDetected != kMotionUnknown && source == kRemote) {
            PVLOG_DEFAULT(QJStreamingLog(),
                          "{\"msg%{public}.0s\":\"#Stream Received motion rich location notification\", "
                          "\"source\":%{public}d, \"notification\":%{public}d, \"motion data\":%{public}d, "
                          "\"timestamp\":%{public}.3f}",
                          "", source, n, data.motionDetected, +data.location.timestamp);
            handleNewRemoteMotionState(data.motionDetected, data.location.timestamp, t);
        }
        bool drop = false;
        // Forcing GPS does not change this choice: while the phone is favoured, local fixes are
        // dropped although the local source is running. In kPreferRemoteUnavailable fixes from
        // both pass.
        if (fLocationSourceState == Workout)
            drop = (fWorkoutState == kPreferRemote && source == kLocal) ||
                   (fWorkoutState == kPreferLocal && source == kRemote);
        else if (fLocationSourceState == kReducedLocal)
            drop = source != kLocal;
        else if (fLocationSourceState == kBestRemote)
            drop = source != kRemote;
        if (drop)
            return;
    }
    forward(n, data);
}

// Tracks since when the phone has been in its present motion and arms a timer for the moment that
// becomes convincing, since no other input may arrive then.
void LocalGps::handleNewRemoteMotionState(MotionDetected motion, double sampleTime, double now) {
    if (motion == fRemoteMotion) {
        // A repeated motion does not restart the clock, and a late, older sample moves it back:
        // moving at 100 and again at 110 still counts from 100. A different motion starts over at
        // its own sample time.
        fRemoteMotionStartTime = std::min(fRemoteMotionStartTime, sampleTime);
    } else {
        fRemoteMotion = motion;
        fRemoteMotionStartTime = sampleTime;
    }
    double fireTime = fRemoteMotionStartTime;
    if (motion == kMotionMoving)
        fireTime += kRemoteMovingConfidence;
    else if (motion == kMotionNotMoving)
        fireTime += kRemoteStillConfidence;
    // Moving since 100 fires at 115 if now is 110. If now is 120 the confidence is already reached
    // and the decision that follows this call sees it, so no timer is needed.
    const bool schedule = fireTime > now;
    if (schedule)
        PVLOG_DEFAULT(QJStreamingLog(),
                      "{\"msg%{public}.0s\":\"#Stream Scheduling timer for motion confidence\", "
                      "\"now_s\":%{public}.3f, "
                      "\"fire time_s\":%{public}.3f, \"delta_s\":%{public}.3f}",
                      "", now, fireTime, fireTime - now);
    if (!fMotionConfidenceTimer) {
        fMotionConfidenceTimer = fDelegate->createTimer();
        fMotionConfidenceTimer->setHandler([this](double t) {
            PVLOG_DEFAULT(QJStreamingLog(), "#Stream Reconsidering motion compatibility");
            determineState(t);
        });
    }
    if (schedule) {
        fMotionConfidenceTimer->setFireTime(fireTime);
        fMotionConfidenceTimer->enable();
    } else {
        fMotionConfidenceTimer->disable();
    }
}

// A change within one class keeps the start time, while a change of class restarts it and with it
// the forced GPS window: 1 to 2 keeps it, 1 to 19 restarts it.
void LocalGps::onWorkoutChange(int32_t type, double t) {
    const int32_t previous = fCurrentWorkout;
    fCurrentWorkout = type;
    bool started = false;
    if (workoutClass(type) == kNoWorkout) {
        // Infinitely far from any time, so no forced window can be open without a workout.
        fWorkoutStartTime = std::numeric_limits<double>::infinity();
    } else if (workoutClass(previous) == kNoWorkout || workoutClass(previous) != workoutClass(type)) {
        fWorkoutStartTime = t;
        started = true;
    }
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Workout change\", \"currentWorkout\":%{public}d, "
                  "\"workoutStarted\":%{public}d}",
                  "", type, started);
}

void LocalGps::onStepCount(const QJExtendedStepCountEntry& entry) {
    // The start of the entry, not its arrival, so the recent-steps window is measured from when
    // the steps began.
    fLastStepCountTime = entry.startTime;
    fLastRawPace = entry.rawPace;
}

// Counts only in a workout. The time passed in serves as both sample time and now, so a phone
// reported still at 200 becomes convincing at 230.
void LocalGps::onRemoteMotion(MotionDetected motion, double t) {
    if (fLocationSourceState != Workout)
        return;
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Motion alarm fired\", \"detected motion\":%{public}d}", "",
                  motion);
    handleNewRemoteMotionState(motion, t, t);
}

// The forbidden flag affects which kind is registered, not the state, so applying the state again
// is enough. kNone and kBestRemote do not run the local source and have nothing to refresh.
void LocalGps::onLocalGpsForbiddenChanged(bool, double) {
    if (fLocationSourceState != kNone && fLocationSourceState != kBestRemote)
        startProviders();
}
