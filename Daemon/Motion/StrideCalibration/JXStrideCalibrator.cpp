/*
 * Decides when location is used for stride calibration and turns finished tracks into K-value
 * updates. Notifications feed the buffers and the location state machine, and each step-count
 * update also drives tick, which evaluates waiting tracks and then reconsiders the location state.
 * The state machine calls back with transitions, which switch the location sources through the
 * wiring, and with tracks, which wait in fLatestCalDataArray until they are evaluated. Outside a
 * workout, forced location is held back by times kept in the daemon cache. Statistics exist on a
 * watch only, and the database and step buffer only with step counting, hence the many null
 * checks.
 */
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrator.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationLog.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Daemon/Shared/StepCount/QJStepCountRecorderDb.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"

namespace {

// All of these are seconds. A track waits a minute after its stop before it is evaluated, and is
// dropped once 30 minutes have passed.
constexpr double kEvaluationDelay = 60;
constexpr double kEvaluationExpiry = 1800;
// The next three are waiting times before location may be forced outside a workout: 40 minutes
// after a track was yielded, 20 minutes after an attempt and 30 days after a bin converged.
constexpr double kSinceCalibration = 2400;
constexpr double kSinceAttempt = 1200;
constexpr double kSinceConverged = 2592000;
constexpr double kOpportunisticStop = 360;
constexpr double kLocationTimeout = 30;

// Gives nothing when there is no cache or no stored time; attemptForcedLocation then skips that
// waiting time, so a first run is not held back.
std::optional<double> cachedTime(const char* key) {
    QJDaemonCache* cache = QJDaemonCache::instance();
    double value = 0;
    if (cache && cache->get(key, value))
        return value;
    return std::nullopt;
}

void persistTime(const char* key, double time) {
    if (QJDaemonCache* cache = QJDaemonCache::instance())
        cache->set(key, time);
}

} // namespace

JXStrideCalibrator::Options JXStrideCalibrator::Options::forPlatform() {
    Options o;
    o.watch = QJPlatformInfo::isWatch();
    o.companion = QJPlatformInfo::isWatchCompanion();
    o.stepCounting = QJPlatformInfo::motionCaps().bit(20);
    return o;
}

std::unique_ptr<JXStrideCalibrator>
JXStrideCalibrator::initInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                   const std::shared_ptr<QJStepCountRecorderDb>& db,
                                   std::unique_ptr<Wiring> wiring, Options options) {
    // The result is null on a device that is neither a companion nor a watch, so callers have to
    // check it.
    if (!options.companion && !options.watch) {
        PVLOG_DEFAULT(strideCalibrationLog(), "Not companion or watch. Returning.");
        return nullptr;
    }
    return std::unique_ptr<JXStrideCalibrator>(
        new JXStrideCalibrator(universe, db, std::move(wiring), std::move(options)));
}

JXStrideCalibrator::JXStrideCalibrator(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                       const std::shared_ptr<QJStepCountRecorderDb>& db,
                                       std::unique_ptr<Wiring> wiring, Options options)
    : fUniverse(universe), fStepCountDb(db), fWiring(std::move(wiring)), fOptions(std::move(options)) {
    kTable().logAllBins();
    strideTable().logAllBins();
    // The state machine must exist before the wiring is set up and authorization is checked: the
    // handlers and checks below use it, mostly without a null check.
    fStrideCalLocationFSM = std::make_unique<JXStrideCalLocationFSM>(this, fOptions.watch);
    PVLOG_DEFAULT(strideCalibrationLog(),
                  "AutomaticStrideCalibration,Pass,CreatingDaemonCacheForCalibrationBins");
    // A watch has statistics but no activity buffer or stop timer. Those two serve the forcing
    // outside a workout, which checkForLocationStateTransition does not do on a watch.
    if (fOptions.watch) {
        fStats = std::make_unique<JXStrideCalibrationStats>(fOptions.statsQuery, fOptions.statsDraw, universe);
    } else if (fOptions.stepCounting) {
        fActivityBuffer = std::make_unique<JXStrideCalibrationActivityBuffer>();
        fStopOpportunisticCalibrationTimer = universe->silo()->newTimer();
        // The timer's handler holds a weak token, so a firing after the destructor has reset
        // fAlive does not reach the object.
        std::weak_ptr<int> alive = fAlive;
        fStopOpportunisticCalibrationTimer->setHandler([this, alive] {
            if (alive.lock())
                quitForcedLocationState();
        });
    }
    if (fOptions.stepCounting) {
        fStepsBuffer = std::make_unique<JXStrideCalibrationStepCountBuffer>();
        fDatabase = std::make_unique<JXStrideCalibrationDatabase>(universe->silo(), fOptions.inMemoryHistory,
                                                                  fOptions.kTable);
        fDatabase->setDelegate(this);
    }
    if (fWiring)
        fWiring->setup(*this);
    // This asks the wiring for the authorization, so it comes after setup. Without a wiring the
    // answer is no and the state machine is asked to go to the disabled state.
    checkLocationAuthorization();
    PVLOG_DEFAULT(strideCalibrationLog(), "AutomaticStrideCalibration,Success,AllChecksPassed");
}

JXStrideCalibrator::~JXStrideCalibrator() {
    // The token goes first, so that late timer calls find it gone. Then the inputs and the timer
    // are stopped, and the state machine goes last because input handlers call it.
    fAlive.reset();
    if (fWiring)
        fWiring->teardown();
    if (fStopOpportunisticCalibrationTimer)
        fStopOpportunisticCalibrationTimer->invalidate();
    // The state machine closes its track while it goes; nothing is to reach this object then (a track
    // taken now would stamp a calibration that is never evaluated).
    if (fStrideCalLocationFSM)
        fStrideCalLocationFSM->setDelegate(nullptr);
    fStrideCalLocationFSM.reset();
}

JXPedometerTableRawSpeedToKValue& JXStrideCalibrator::kTable() const {
    return fOptions.kTable ? *fOptions.kTable : JXPedometerTableRawSpeedToKValue::sharedInstance();
}

JXPedometerTableStepCadenceToStrideLength& JXStrideCalibrator::strideTable() const {
    return fOptions.strideTable ? *fOptions.strideTable
                                : JXPedometerTableStepCadenceToStrideLength::sharedInstance();
}

bool JXStrideCalibrator::inOutdoorPedestrianSession() const {
    return fCurrentSession == 15 || fCurrentSession == 17 || fCurrentSession == 24;
}

// ---- inputs ----

void JXStrideCalibrator::onStepCountNotification(int32_t notification,
                                                 const QJExtendedStepCountEntry& entry) {
    if (notification != 1)
        return;
    // The buffer is fed before tick, because the location policy run there reads the steps in the
    // window and should count this update.
    if (fStepsBuffer)
        fStepsBuffer->feedStepCountUpdate(entry);
    // The update's wall time: the tracks it ages are on the location clock, its timestamp is the
    // coprocessor's monotonic arrival.
    tick(entry.entry.startTime);
    if (fStrideCalLocationFSM)
        fStrideCalLocationFSM->feedPedometerData(entry);
}

void JXStrideCalibrator::onMotionStateNotification(int32_t notification, const QJMotionActivity& activity) {
    if (notification == 1 && fActivityBuffer)
        fActivityBuffer->feedMotionStateData(activity);
}

void JXStrideCalibrator::onOdometerNotification(int32_t notification, const QJOdometerEntry& odometer,
                                                const QJElevationChangeEntry& elevation) {
    // Notification 7 carries the elevation and 4 the GPS odometer; each uses just one of the two
    // entries, and other numbers are ignored.
    if (notification == 7)
        fElevationBuffer.feedElevationData(elevation);
    else if (notification == 4)
        fStrideCalLocationFSM->feedGpsOdometerData(odometer);
}

void JXStrideCalibrator::onLocationNotification(int32_t notification,
                                                const QJLocationProvider_Type::NotificationData& data) {
    // Notification 0 is dropped without the warning that other unhandled numbers get below.
    if (notification == 0)
        return;
    if (notification == 14)
        checkLocationAuthorization();
    else if (notification == 5)
        fStrideCalLocationFSM->feedDavezadaZata(data);
    else
        PVLOG_DEFAULT(strideCalibrationLog(), "#Warning Received unhandled notification, %d", notification);
}

void JXStrideCalibrator::onMotionOverride(int32_t action, int32_t activityType, int32_t sessionType,
                                          double time) {
    PVLOG_DEFAULT(strideCalibrationLog(),
                  "StrideCal - Register tracks activity %d, override action, %d, session, %{public}s",
                  activityType, action, JXWorkout::workoutName(sessionType).c_str());
    if (action == 0) {
        // The session is cleared first, which also leaves the forced state, and the metrics are
        // closed afterwards with the time of the override.
        setSession(0);
        if (fWiring)
            fWiring->setCompanionSessionRegistration(false, 0);
        if (fStats) {
            // The order matters: setReadyForSubmission moves the phase to reported only after the
            // metrics have ended, and that is what stops a repeated end from marking them ready
            // again.
            fStats->endSessionMetrics(time);
            fStats->setReadyForSubmission();
        }
    } else if (action == 1) {
        // The mediator repeats the override for every update of the running workout: only a start (or
        // another kind of workout) begins a session and its metrics.
        if (sessionType != 0 && sessionType == fCurrentSession)
            return;
        // A session type of 0 gets here even when 0 is already current. setSession then does
        // nothing, but the metrics start afresh for session 0, whose end submits no summary.
        setSession(sessionType);
        if (fWiring)
            fWiring->setCompanionSessionRegistration(true, fCurrentSession);
        if (fStats)
            fStats->startSessionMetricsWithTime(time, sessionType);
    }
}

void JXStrideCalibrator::onCompanionConnection(bool connected) {
    // A lost connection counts as the end of the session, since its end might not be delivered any
    // more; a new connection alone starts nothing.
    if (!connected)
        setSession(0);
}

// ---- policy ----

void JXStrideCalibrator::tick(double time) {
    updateCalibrationBins(time);
    checkForLocationStateTransition();
}

void JXStrideCalibrator::setSession(int32_t session) {
    if (session == fCurrentSession)
        return;
    PVLOG_DEFAULT(strideCalibrationLog(), "setSession,oldSession,%ld,newSession,%ld", long(fCurrentSession),
                  long(session));
    // The new session has to be stored before the two steps below, as both read fCurrentSession. A
    // change from 15 to 17 keeps the forced state, while a change to 0 quits it. Quitting stamps
    // an attempt, so the check that follows cannot force location again for 20 minutes under the
    // rules outside a workout.
    fCurrentSession = session;
    if (!inOutdoorPedestrianSession())
        quitForcedLocationState();
    checkForLocationStateTransition();
}

void JXStrideCalibrator::checkForLocationStateTransition() {
    // The state is read once and compared as a number, so the codes must keep their order: below 2
    // nothing is received, 2 is leeching, and forced lies above it.
    const int32_t s = fStrideCalLocationFSM->locationState();
    if (s <= 2 && inOutdoorPedestrianSession()) {
        PVLOG_DEFAULT(strideCalibrationLog(), "ForcingDavezadaZueToWristaraRequest,session,%ld,%{public}s",
                      long(fCurrentSession), JXWorkout::workoutName(fCurrentSession).c_str());
        fStrideCalLocationFSM->requestTransitionToLocationState(JXStrideCalLocationFSM::kForced);
        return;
    }
    // From here on only the policy outside a workout is left, and it applies to the phone alone.
    if (fOptions.watch || !outOfSession())
        return;
    if (!fActivityBuffer || !fActivityBuffer->isRunningStateInWindow() || !fStepsBuffer)
        return;
    // Eleven steps with running in the window are enough to listen to fixes others asked for; 101
    // are needed to ask for them. Since s keeps its old value, 150 steps in state 1 request
    // leeching and then try to force in the same call.
    const uint32_t steps = fStepsBuffer->stepsInWindow();
    if (s < 2 && steps >= 11) {
        PVLOG_DEFAULT(strideCalibrationLog(), "StepRunNotification,Pass,LeechingLocation,Steps,%d",
                      int(steps));
        fStrideCalLocationFSM->requestTransitionToLocationState(JXStrideCalLocationFSM::kLeeching);
    }
    if (s <= 2 && steps >= 101) {
        PVLOG_DEFAULT(strideCalibrationLog(), "StepRunNotification,Pass,AttemptingToForceLocation,Steps,%d",
                      int(steps));
        attemptForcedLocation();
    }
}

void JXStrideCalibrator::attemptForcedLocation() {
    // Only the out-of-session policy forces fixes; a session's own forcing does not come through here.
    if (!outOfSession())
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "[self outOfSession]");
    // The three waits are tested in turn and the first one still running refuses the attempt. With
    // a track yielded 3000 seconds ago and an attempt made 1000 seconds ago, the first test passes
    // (3000 is not below 2400) and the second refuses (1000 is below 1200).
    const double now = PVAbsoluteTimeGetCurrent();
    if (auto last = cachedTime(kLastCalibrationKey); last && now - *last < kSinceCalibration) {
        PVLOG_DEFAULT(strideCalibrationLog(),
                      "AttemptForcedLocation,Fail,NotSufficientTimeSinceLastCalibrationSuccess,"
                      "TimeSinceLastCalibrationSuccess,%0.3f",
                      now - *last);
    } else if (auto attempt = cachedTime(kLastAttemptKey); attempt && now - *attempt < kSinceAttempt) {
        PVLOG_DEFAULT(strideCalibrationLog(),
                      "AttemptForcedLocation,Fail,NotSufficientTimeSinceLastCalibrationAttempt,"
                      "TimeSinceLastCalibrationAttempt,%0.3f",
                      now - *attempt);
    } else if (auto converged = cachedTime(kLastConvergeKey);
               converged && now - *converged < kSinceConverged) {
        PVLOG_DEFAULT(strideCalibrationLog(),
                      "AttemptForcedLocation,Fail,NotSufficientTimeSinceLastConverged,"
                      "TimeSinceLastCalibrationAttempt,%0.3f",
                      now - *converged);
    } else {
        PVLOG_DEFAULT(strideCalibrationLog(), "AttemptForcedLocation,Success,AllChecksPassed");
        fStrideCalLocationFSM->requestTransitionToLocationState(JXStrideCalLocationFSM::kForced);
    }
}

void JXStrideCalibrator::quitForcedLocationState() {
    // Doing nothing in other states lets the timer and setSession call this freely, and keeps such
    // calls from stamping an attempt that never took place.
    if (fStrideCalLocationFSM->locationState() != JXStrideCalLocationFSM::kForced)
        return;
    // The end of the forced phase is stamped, so the 20 minutes run from here and not from its
    // start. Leeching goes on, and a track can still come from fixes that others request.
    persistTime(kLastAttemptKey, PVAbsoluteTimeGetCurrent());
    fStrideCalLocationFSM->requestTransitionToLocationState(JXStrideCalLocationFSM::kLeeching);
    PVLOG_DEFAULT(strideCalibrationLog(), "Terminated forced calibration.");
}

bool JXStrideCalibrator::isAuthorizedForLocation() {
    // A missing wiring counts as location services being off.
    if (!fWiring || !fWiring->locationServicesEnabled()) {
        PVLOG_DEFAULT(strideCalibrationLog(), "EnableLocationServices,Fail,AllLocationServicesDisabled");
        return false;
    }
    // Only a cached authorization of 0 is taken as permission; other values refuse.
    if (fWiring->authorizationFromCache() == 0) {
        PVLOG_DEFAULT(strideCalibrationLog(), "EnableLocationServices,Success");
        return true;
    }
    PVLOG_DEFAULT(strideCalibrationLog(),
                  "EnableLocationServices,Fail,PedometerCalibrationLocationServicesDisabled");
    return false;
}

void JXStrideCalibrator::checkLocationAuthorization() {
    // Without permission the disabled state is requested whatever the current one is. With it,
    // only a state of 0 or below is raised, so a repeated authorization notice does not throw
    // leeching or forced location back to enabled.
    if (!isAuthorizedForLocation()) {
        fStrideCalLocationFSM->requestTransitionToLocationState(JXStrideCalLocationFSM::kDisabled);
    } else if (fStrideCalLocationFSM->locationState() <= 0) {
        PVLOG_DEFAULT(strideCalibrationLog(), "EnableLocationServices,Success,AllChecksPassed");
        fStrideCalLocationFSM->requestTransitionToLocationState(JXStrideCalLocationFSM::kEnabled);
    }
}

// ---- state machine ----

void JXStrideCalibrator::fsmDidTransition(int32_t from, int32_t to) {
    PVLOG_DEFAULT(strideCalibrationLog(), "LocationStateOld,%d,LocationStateNew,%d", from, to);
    if (!fWiring)
        return;
    // Below leeching all six registrations are switched off, whichever were on, so no earlier
    // state has to be remembered.
    if (to < 2) {
        fWiring->setLeechingLocation(false);
        fWiring->setGpsOdometerSpectatorUpdates(false);
        fWiring->setElevationSpectatorUpdates(false);
        fWiring->setLocationUpdates(false);
        fWiring->setGpsOdometerUpdates(false);
        fWiring->setElevationUpdates(false);
        return;
    }
    // Entering leeching or forced restarts the clock that fsmDidUpdateLocationAtTime compares with
    // its 30-second limit.
    fLastGoodLocFix = PVAbsoluteTimeGetCurrent();
    fWiring->setLeechingLocation(true);
    fWiring->setGpsOdometerSpectatorUpdates(true);
    fWiring->setElevationSpectatorUpdates(true);
    // The spectator registrations stay on in both states, while the active requests are on only
    // when forced. A step back from forced to leeching therefore switches these three off and
    // keeps listening.
    const bool forced = to == JXStrideCalLocationFSM::kForced;
    fWiring->setLocationUpdates(forced);
    fWiring->setGpsOdometerUpdates(forced);
    fWiring->setElevationUpdates(forced);
    // Only forcing outside a workout is limited, to six minutes; in a workout it lasts until the
    // session or the authorization changes the state.
    if (forced && outOfSession() && fStopOpportunisticCalibrationTimer)
        fStopOpportunisticCalibrationTimer->setNextFireAfterDelay(kOpportunisticStop);
}

void JXStrideCalibrator::fsmDidYieldTrack(const CalibrationTrack& track) {
    // The time is stamped when the track is yielded, not when it is accepted, so a track that
    // evaluation later rejects also starts the 40-minute wait.
    persistTime(kLastCalibrationKey, PVAbsoluteTimeGetCurrent());
    // The session is stored with the track because evaluation comes at least a minute later, when
    // another session may be current.
    addLatestCalData(JXStrideCalDataContainer(track, currentSession()));
}

void JXStrideCalibrator::addLatestCalData(const JXStrideCalDataContainer& container) {
    PVLOG_DEFAULT(strideCalibrationLog(), "A new calData is added: %{public}s",
                  container.description().c_str());
    fLatestCalDataArray.push_back(container);
}

void JXStrideCalibrator::fsmDidUpdateLocationAtTime(double) {
    if (fWiring)
        fWiring->tickleArrow();
    // The step and timeout checks below belong to the policy outside a workout; in a session a fix
    // only reaches the wiring.
    if (!outOfSession())
        return;
    const int32_t s = fStrideCalLocationFSM->locationState();
    const double now = PVAbsoluteTimeGetCurrent();
    // Without a step buffer the count is 0, which falls under both step limits below.
    const uint32_t steps = fStepsBuffer ? fStepsBuffer->stepsInWindow() : 0;
    bool mark = false;
    if (s == JXStrideCalLocationFSM::kForced && now - fLastGoodLocFix > kLocationTimeout) {
        PVLOG_DEFAULT(strideCalibrationLog(), "TrackClose,Pass,LocationTimeout,TimeSinceLastPosition,%0.3f",
                      now - fLastGoodLocFix);
        mark = true;
    }
    if (s == JXStrideCalLocationFSM::kForced && steps <= 99) {
        PVLOG_DEFAULT(strideCalibrationLog(), "TrackClose,Pass,ForcedNotSufficientSteps,Steps,%d",
                      int(steps));
        mark = true;
    }
    // An attempt is stamped only from leeching upwards. When forced, 60 steps fall under the limit
    // of 99 and stamp it; when leeching, 60 steps stamp nothing and only 9 or fewer do.
    if (s < JXStrideCalLocationFSM::kLeeching)
        return;
    if (steps <= 9) {
        PVLOG_DEFAULT(strideCalibrationLog(), "TrackClose,Pass,EnabledNotSufficientSteps,Steps,%d",
                      int(steps));
        // Each update that meets a condition writes the time again, so the 20-minute wait counts
        // from the last such update.
        persistTime(kLastAttemptKey, now);
    } else if (mark) {
        persistTime(kLastAttemptKey, now);
    }
}

// ---- evaluation ----

void JXStrideCalibrator::reportStatus(double distance, int32_t status, const char* description) {
    if (fStats)
        fStats->mtxLogDistance(distance, status, description);
}

void JXStrideCalibrator::updateCalibrationBins(double t) {
    std::vector<JXStrideCalDataContainer> kept;
    std::vector<JXStrideCalDataContainer> pending;
    // The waiting tracks are swapped into a local vector, so a track added to the member during
    // the loop cannot invalidate the iteration.
    pending.swap(fLatestCalDataArray);
    for (JXStrideCalDataContainer& container : pending) {
        const CalibrationTrack& track = container.track();
        const double s = track.start, e = track.stop;
        // The wait lets later data arrive: updateGradient needs an elevation entry at or after the
        // stop. For a stop at 1000, an update at 1059 keeps the track, one at 1060 evaluates it,
        // and one at 2800 or later drops it without a status.
        if (t - e < kEvaluationDelay) {
            kept.push_back(container);
            continue;
        }
        fElevationBuffer.updateGradient(container);
        if (t - e >= kEvaluationExpiry)
            continue;
        PVLOG_DEFAULT(strideCalibrationLog(), "CalData, %{public}s, stepEntryEpochTime, %f",
                      container.description().c_str(), t);
        QJStepDistance history;
        if (fOptions.trackQuery)
            history = fOptions.trackQuery(s, e);
        else if (fStepCountDb)
            history = fStepCountDb->queryStepCount(s, e, QJStepCountRecorderDb::FirstStepTime);
        // This rejects a gradient that failed its check and also one that was never computed for
        // lack of elevation entries. The track is not kept, so there is no second try.
        if (container.gradientValidity() != 1) {
            reportStatus(history.distance, JXStrideCalibrationStats::kGradient, "GradientOutOfBounds");
            PVLOG_DEFAULT(strideCalibrationLog(),
                          "SessionMetrics,Fail,Gradient,DistanceFusion,startTime,%f,endTime,%f", s, e);
            continue;
        }
        if (!checkValidTrack(track, history))
            continue;
        PVLOG_DEFAULT(strideCalibrationLog(), "FloorsAscended,%d,FloorsDescended,%d", history.floorsAscended,
                      history.floorsDescended);
        // checkValidTrack has already made sure that the raw distance is above zero and this speed
        // is within the table's range. A raw distance of 300 over 120 seconds gives 2.5.
        const double rawSpeed = track.distanceRawPed / (e - s);
        // A watch learns only from outdoor walking or running sessions. A phone also learns
        // outside a workout, but then only at speeds the K table counts as running.
        bool calibrate;
        if (fOptions.watch)
            calibrate = inOutdoorPedestrianSession();
        else
            calibrate = inOutdoorPedestrianSession() || (outOfSession() && kTable().isRawSpeedRun(rawSpeed));
        if (!calibrate)
            continue;
        JXCalibrationTrack tableTrack{
            s, e, track.distanceGps, track.distanceRawPed, track.steps, track.description()};
        // Both tables learn from the track before the entry is filled, so entry.kvalue is the
        // bin's value after this track, while kvalueTrack is the track's own ratio: 330 by GPS
        // over 300 raw gives 1.1.
        kTable().updateBinsWithTrack(tableTrack);
        strideTable().updateBinsWithTrack(tableTrack);
        QJStrideCalEntry entry;
        entry.startTime = s;
        entry.kvalue = kTable().kValueForRawSpeed(rawSpeed);
        entry.kvalueTrack = track.distanceGps / track.distanceRawPed;
        entry.endTime = e;
        entry.distance = track.distanceGps;
        // Converting a double that does not fit an int32_t is undefined, so negative, too large
        // and NaN counts become 0.
        entry.steps = track.steps >= 0 && track.steps < 2147483647.0 ? int32_t(track.steps) : 0;
        entry.session = int32_t(container.session());
        entry.speed = rawSpeed;
        entry.percentGrade = container.gradient();
        entry.gpsSource = track.gpsSource;
        // The store reports the insertion back through strideCalibrationDatabaseDidInsertEntry,
        // where convergence is checked with this record in the bin.
        if (fDatabase)
            fDatabase->addEntry(entry);
        if (fStats)
            fStats->mtxMotionFitnessStrideCalibration(entry);
        // The credit is the step history's distance, not the GPS distance, so that it can be
        // subtracted from the session total, which by default is read from the step history too.
        reportStatus(history.distance, JXStrideCalibrationStats::kSuccess, "Yay!");
    }
    // Tracks yielded while evaluating (none today) come after the kept ones.
    kept.insert(kept.end(), fLatestCalDataArray.begin(), fLatestCalDataArray.end());
    fLatestCalDataArray.swap(kept);
}

// Runs its checks from the raw distance to the speed to the K factor, and reports a status at the
// first that fails; a true result reports nothing, leaving the success credit to the caller. The
// raw distance comes first because the K factor divides by it.
bool JXStrideCalibrator::checkValidTrack(const CalibrationTrack& track, const QJStepDistance& entry) {
    const double s = track.start, e = track.stop;
    // Written as a negation so that NaN is refused together with zero and negative distances.
    if (!(track.distanceRawPed > 0)) {
        PVLOG_DEFAULT(strideCalibrationLog(),
                      "TrackCalibration,Fail,Pedometer distance is zero,startTime,%f,endTime,%f", s, e);
        reportStatus(entry.distance, JXStrideCalibrationStats::kLength, "ZeroDistance");
        return false;
    }
    const double rawSpeed = track.distanceRawPed / (e - s);
    if (!kTable().isRawSpeedValid(rawSpeed)) {
        PVLOG_DEFAULT(strideCalibrationLog(),
                      "TrackCalibration,Fail,rawSpeed %f out of bounds,startTime,%f,endTime,%f", rawSpeed, s,
                      e);
        reportStatus(entry.distance, JXStrideCalibrationStats::kSpeed, "SpeedOutOfBounds");
        return false;
    }
    const double k = track.distanceGps / track.distanceRawPed;
    // The range depends on the device: a factor of 0.6 passes on a watch but is below two thirds
    // on a phone, and 1.5 passes on a phone but not on a watch.
    const double low = fOptions.watch ? 0.5 : 2.0 / 3, high = fOptions.watch ? 1.4 : 2.0;
    if (k >= low && k <= high)
        return true;
    PVLOG_DEFAULT(
        strideCalibrationLog(),
        "TrackCalibration,Fail,KFactorOutOfBounds,%{public}s,KFactor,%0.4f,RawSpeed,%f,startTime,%f,"
        "endTime,%f",
        track.description().c_str(), k, rawSpeed, s, e);
    // A bad factor is credited twice, here as gain and below to its presumed cause, which is why
    // endSessionMetrics leaves gain out of its remainder.
    reportStatus(entry.distance, JXStrideCalibrationStats::kGain, "GainOutOfBounds");
    // A GPS distance of 70 or more is taken as reliable and the pedometer gets the blame; a
    // shorter one blames GPS. So 100 by GPS over 40 raw (factor 2.5) counts as pedometer, and 50
    // over 20 as gps.
    if (track.distanceGps >= 70) {
        PVLOG_DEFAULT(
            strideCalibrationLog(),
            "SessionMetrics,Fail,Pedometer,GainOutOfBounds,DistanceFusion,%0.6f,startTime,%f,endTime,%f",
            entry.distance, s, e);
        reportStatus(entry.distance, JXStrideCalibrationStats::kPedometer, "GainOutOfBounds");
    } else {
        PVLOG_DEFAULT(strideCalibrationLog(),
                      "SessionMetrics,Fail,GPS,GainOutOfBounds,DistanceFusion,%0.6f,startTime,%f,endTime,%f",
                      entry.distance, s, e);
        reportStatus(entry.distance, JXStrideCalibrationStats::kGps, "GainOutOfBounds");
    }
    return false;
}

void JXStrideCalibrator::strideCalibrationDatabaseDidInsertEntry(const QJStrideCalEntry& entry) {
    // A settled bin starts the 30-day wait for forced location outside a workout. It is one time
    // for all bins, so any bin that settles holds back attempts at other speeds too; workouts are
    // not affected.
    if (fDatabase && fDatabase->isCalibrationConvergedStdForBinWithSpeed(entry.speed))
        persistTime(kLastConvergeKey, PVAbsoluteTimeGetCurrent());
    if (fStats)
        fStats->activityLoggerLogStrideCalEntry(entry);
}

bool JXStrideCalibrator::isCalibrationConvergedMedianForSpeed(double rawSpeed) {
    // Without a database, as on a device without step counting, the answer is false.
    return fDatabase && fDatabase->isCalibrationConvergedMedianForSpeed(rawSpeed);
}

std::vector<QJStrideCalEntry> JXStrideCalibrator::copyHistory() {
    return fDatabase ? fDatabase->copyHistory() : std::vector<QJStrideCalEntry>{};
}

void JXStrideCalibrator::updateUserHeight(int32_t heightCM) {
    // The height is kept only for the detailed track metric, so it is dropped where there are no
    // statistics.
    if (fStats)
        fStats->updateUserHeight(heightCM);
}
