/*
 * Runs the step-count service from the coprocessor's raw samples to stored and published entries.
 * Raw batches are converted, moved to the silo and passed through the distance estimator and the
 * odometer fusion; settled entries go to the aggregator over the recorder, and clients hear of an
 * entry once the recorder reports it stored. Workout overrides and body metrics come from two
 * other services and steer pausing, push mode and the user's height. The mutex guards the shared
 * state, and callbacks posted to the silo check fLifetime first, since they can run after the
 * object is gone. Several methods take the mutex while a caller already holds it, so it has to be
 * recursive.
 */
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"

#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibratorWiring.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierProtocol.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALStepCount.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <algorithm>
#include <atomic>
#include <cfloat>

namespace {
using Type = QJStepCountNotifier_Type;
using Coprocessor = QJMotionCoprocessorInterface;

const PVLogRef& stepLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "StepCount");
    return log;
}

// Set by the constructor and cleared by the destructor. It is atomic because the static
// isAvailable() reads it without the mutex.
std::atomic<bool> gNotifierExists{false};

} // namespace

QJStepCountNotifier::Settings QJStepCountNotifier::Settings::read() {
    Settings s;
    auto settings = QJDaemonSettings::instance();
    settings->getExact("StepCountingDisableAggregation", s.disableAggregation);
    settings->getExact("StepCountingDisableExpiration", s.disableExpiration);
    settings->getExact("StepCountingEmulationTimeRate", s.emulationTimeRate);
    settings->getExact("StepCountingDetailedLogging", s.detailedLogging);
    settings->getExact("StepCountingAggregateTimerInterval", s.aggregateTimerInterval);
    return s;
}

// Each rule is an age and an interval in seconds: records older than 36 hours go to 60 s, older
// than 3 days to 300 s, and those older than 7 days expire, marked by an interval of DBL_MAX. The
// leading zero rule is a placeholder that the constructor skips.
QJAggregationRules QJStepCountNotifier::rulesFor(const Settings& settings) {
    QJAggregationRules rules{{0, 0}};
    if (settings.disableAggregation)
        return rules;
    // An emulation rate shrinks ages and intervals alike: at 60, the first rule becomes 2160 s and
    // 1 s. Rates of 1 or less, 0 included, mean real time, which also keeps the division away from
    // zero.
    const double x = settings.emulationTimeRate <= 1 ? 1.0 : 1.0 / settings.emulationTimeRate;
    rules.push_back({129600 * x, 60 * x});
    rules.push_back({259200 * x, 300 * x});
    if (!settings.disableExpiration)
        rules.push_back({604800 * x, DBL_MAX});
    return rules;
}

// Fields the coprocessor does not supply, such as recordId, sourceId and pushCount, keep their
// defaults. Counters are copied as raw running values, not as increments.
QJStepCountEntry QJStepCountNotifier::fromCoprocessor(const Coprocessor::StepCountEntry& raw) {
    QJStepCountEntry e;
    e.timestamp = raw.timestamp;
    e.startTime = raw.startTime;
    e.firstStepTime = raw.firstStepTime;
    e.count = raw.count;
    e.distance = raw.distance;
    e.rawDistance = raw.stride; // the estimator makes it the epoch's raw distance
    e.floorsAscended = raw.floorsAscended;
    e.floorsDescended = raw.floorsDescended;
    e.currentPace = raw.pace;
    e.currentCadence = raw.cadence;
    e.activeTime = raw.activeTime;
    e.workoutType = raw.recordKind;
    e.pedometerArmConstrainedState = raw.pedometerArmConstrainedState;
    e.elevationAscended = raw.elevationUp;
    e.elevationDescended = raw.elevationDown;
    e.falseStepDetectorState.data = raw.falseStepDetectorState;
    e.falseStepsSuppressed = raw.falseStepsSuppressed;
    return e;
}

// Builds the chain from its end backwards: recorder, estimator, odometer input and fusion exist
// before the clients and the coprocessor that feed them are connected. The mutex is held
// throughout, so a callback on another thread that needs it waits until the object is complete.
QJStepCountNotifier::QJStepCountNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                         bool inMemoryHistory,
                                         QJPedestrianOdometerInput::Registrar odometerRegistrar)
    : Type::Notifier(Type::kServiceName, universe) {
    MutexLock lock(mutex());
    fRecorder = std::make_shared<QJStepCountRecorderDb>(inMemoryHistory);
    fStrideHistory = std::make_unique<JXStrideCalRecorderDb>(inMemoryHistory);
    fEstimator =
        std::make_unique<QJStepDistanceEstimator>(nullptr, nullptr, QJPlatformInfo::motionCaps().bit(1));
    fOdometer = std::make_unique<QJPedestrianOdometerInput>(
        QJPedestrianOdometer::kName, universe, false, QJPedestrianOdometer::kLatency,
        QJPedestrianOdometer::kMatchTolerance, QJPedestrianOdometer::kActivationWindow,
        std::move(odometerRegistrar));
    // The fusion gets a bare pointer, so the odometer input has to be made first and must stay
    // alive as long as the fusion uses it.
    fFusion = std::make_unique<QJStepDistanceFusion>(fOdometer.get());
    // The negative time marks that nothing has been stored yet; registerForNotificationInternal()
    // replays the last entry only when its timestamp is above 0.
    fLastStepCountData.entry.timestamp = -1;
    fLastStepCountData.entry.startTime = -1;
    PVLOG_DEFAULT(stepLog(), "QJStepCountNotifier is being constructed");
    gNotifierExists = true;

    fSettings = Settings::read();
    PVLOG_DEFAULT(
        stepLog(),
        "Configuration: speedUpRate %f, aggregationDisabled %d, expirationDisabled %d, detailedLogging %d",
        fSettings.emulationTimeRate, int(fSettings.disableAggregation), int(fSettings.disableExpiration),
        int(fSettings.detailedLogging));
    fAggregator = std::make_shared<Aggregator>(fRecorder, fSettings.detailedLogging);
    // The callbacks hold only a weak reference, so they do not keep the notifier's lifetime token
    // alive. Once the destructor resets fLifetime, lock() fails and they return without touching
    // this.
    std::weak_ptr<int> alive = fLifetime;
    if (!fSettings.disableAggregation) {
        const QJAggregationRules rules = rulesFor(fSettings);
        // Starts at 1 to pass over the placeholder rule.
        for (size_t i = 1; i < rules.size(); ++i) {
            if (rules[i].interval == DBL_MAX)
                fAggregator->setExpirationRule(rules[i].age);
            else
                fAggregator->addAggregationRule(rules[i].age, rules[i].interval);
        }
        // Copied into the handler by value, so the timer's logging follows the setting as it was
        // at construction.
        const bool logFiring = fSettings.detailedLogging;
        fAggregateTimer = universe->silo()->newTimer();
        fAggregateTimer->setHandler([this, alive, logFiring] {
            if (!alive.lock())
                return;
            if (logFiring)
                PVLOG_DEFAULT(stepLog(), "Aggregating records due to timer!");
            aggregate();
        });
        fAggregateTimer->setNextFireTime(0, double(fSettings.aggregateTimerInterval));
    }
    // This handler closes the loop: what update() hands to the aggregator comes back here after
    // the insert, and only then reaches the clients as a step-count entry.
    fRecorder->setFinishedInsertHandler(universe->silo(), [this, alive](const QJStepCountEntry& entry) {
        if (alive.lock())
            onStored(entry);
    });
    // The motion-state mediator ("QJMotionStateMediator") is reached by its service name.
    fMediatorClient = QJMotionStateMediator_Type::Client::create(&onMediatorNotification, this, universe);
    fMediatorClient->registerForNotification(QJMotionStateMediator_Type::kNotificationMotionOverride);
    using Calorimetry = QJVerbenametryNotifier_Type;
    auto calorimetry = Calorimetry::Base::create(
        Calorimetry::kServiceName, nullptr,
        [](int, const int32_t& n, const Calorimetry::NotificationData& d, void* context) {
            // The context is the bare pointer given at creation, with no lifetime check, so the
            // client has to be released before the notifier goes; shutdown() does that.
            auto* self = static_cast<QJStepCountNotifier*>(context);
            if (n == Calorimetry::kNotificationBodyMetrics)
                self->onBodyMetrics(d.bodyMetrics);
            else if (n >= 0 && n <= 4)
                PVLOG_DEFAULT(stepLog(), "#Warning Unhandled notification type, %d", int(n));
        },
        this, universe);
    calorimetry->registerForNotification(Calorimetry::kNotificationBodyMetrics);
    fCalorimetryClient = std::move(calorimetry);
    using Dispatcher = SiloDispatcher<Coprocessor::ActivePedState>;
    // Both dispatchers are made here, but only the second is attached now. The first waits until a
    // client registers for pedometer events.
    fStream7 = std::make_unique<Dispatcher>(universe->silo(), &onStream7, this);
    fStream9 = std::make_unique<Dispatcher>(universe->silo(), &onStream9, this);
    // Without a coprocessor the service still runs and answers queries from the recorder; it just
    // receives no new steps.
    if (Coprocessor* coprocessor = Coprocessor::instance()) {
        coprocessor->addDispatcher(Coprocessor::kActivePedStateAll, fStream9.get(), -1);
        if (coprocessor->isStepCountingAvailable())
            setEnabled(true);
    }
    // The calibrator asks other services synchronously, so it is made once the service runs.
    universe->silo()->async([this, alive, universe, inMemoryHistory] {
        if (!alive.lock())
            return;
        // The block runs after the constructor has returned and released the mutex, so it takes
        // the mutex itself before setting fStrideCalibrator.
        MutexLock lock(mutex());
        JXStrideCalibrator::Options options = JXStrideCalibrator::Options::forPlatform();
        options.inMemoryHistory = inMemoryHistory;
        fStrideCalibrator = JXStrideCalibrator::initInUniverse(
            universe, fRecorder, JXStrideCalibratorMakeWiring(universe), options);
        // The calorimetry service hands its kept body metrics to a new client at once, so they may have
        // come before the calibrator was made.
        if (fHeardBodyMetrics)
            updateUserHeight(heightCMFor(fBodyMetrics));
    });
}

// shutdown() comes first to stop the timer and the clients, then the lifetime token goes so that
// blocks still queued on the silo do nothing. The calibrator was built on the same recorder and is
// released before the recorder's handler is cleared.
QJStepCountNotifier::~QJStepCountNotifier() {
    shutdown();
    fLifetime.reset();
    fStrideCalibrator.reset();
    fRecorder->setFinishedInsertHandler(nullptr, nullptr);
    gNotifierExists = false;
    PVLOG_DEFAULT(stepLog(), "QJStepCountNotifier is shutting down");
}

// True as soon as a notifier exists, even on hardware whose capability bit is not set.
bool QJStepCountNotifier::isAvailable() {
    return gNotifierExists || QJPlatformInfo::motionCaps().bit(20);
}

bool QJStepCountNotifier::isAvailable(const std::shared_ptr<QJServiceVendor>& vendor) {
    // Returns early both when the answer is already yes and when there is no vendor or enabled
    // service that could change it.
    if (isAvailable() || !vendor || !vendor->isServiceEnabled(Type::kServiceName))
        return isAvailable();
    // A synchronous call runs after the service's start, which makes the notifier.
    if (auto service = vendor->proxyForService<QJStepCountNotifierProtocol>(Type::kServiceName))
        service->syncgetEnabled();
    return isAvailable();
}
bool QJStepCountNotifier::isFloorCountingAvailable() {
    return QJPlatformInfo::motionCaps().bit(22);
}
bool QJStepCountNotifier::isElevationAvailable() {
    return QJPlatformInfo::motionCaps().bit(32);
}
// A device that reports pace must also have step counting; the assertion checks that the two
// capabilities agree.
bool QJStepCountNotifier::isPaceAndCadenceAPIAvailable() {
    const bool pace = QJPlatformInfo::motionCaps().bit(21);
    PV_ASSERT_MSG(!pace || isAvailable(), "!pace || isAvailable()");
    return pace;
}

void QJStepCountNotifier::shutdown() {
    MutexLock lock(mutex());
    if (fAggregateTimer) {
        fAggregateTimer->invalidate();
        fAggregateTimer.reset();
    }
    fMediatorClient.reset();
    fCalorimetryClient.reset();
    if (Coprocessor* coprocessor = Coprocessor::instance()) {
        // Stream 7 is attached on demand, so it is detached only if it was subscribed, while
        // stream 9 has been attached since construction.
        if (fStream7 && fStream7Subscribed)
            coprocessor->removeDispatcher(Coprocessor::kActivePedState, fStream7.get());
        if (fStream9)
            coprocessor->removeDispatcher(Coprocessor::kActivePedStateAll, fStream9.get());
    }
    fStream7Subscribed = false;
    Type::Notifier::shutdown();
}

// The wish is kept in fEnabled even without a coprocessor. Handlers are installed only when
// enabling; disabling stops the coprocessor's counting and leaves them in place.
void QJStepCountNotifier::setEnabled(bool enabled) {
    MutexLock lock(mutex());
    fEnabled = enabled;
    Coprocessor* coprocessor = Coprocessor::instance();
    if (!coprocessor)
        return;
    coprocessor->setStepCountingEnabled(enabled);
    if (!enabled)
        return;
    std::weak_ptr<int> alive = fLifetime;
    std::shared_ptr<QJSilo> silo = universe()->silo();
    coprocessor->setStepCountHandler(
        [this, alive, silo](std::shared_ptr<std::vector<Coprocessor::StepCountEntry>> raw) {
            // The raw entries are converted right in the handler, so the block sent to the silo
            // owns its own copy and does not depend on the coprocessor's vector.
            auto batch = std::make_shared<std::vector<QJStepCountEntry>>();
            for (const auto& r : *raw)
                batch->push_back(fromCoprocessor(r));
            silo->async([this, alive, batch] {
                if (alive.lock())
                    update(batch);
            });
        });
    // A coprocessor reset takes the same way through the silo as the batches do, instead of
    // touching the recorder from the handler's own context.
    coprocessor->setStepCountResetHandler([this, alive, silo] {
        silo->async([this, alive] {
            if (!alive.lock())
                return;
            MutexLock hold(mutex());
            fRecorder->resetRunningState();
        });
    });
}

// Batches that arrive during a paused session are dropped, not queued; onMotionOverride() resets
// the recorder's running state when the pause ends.
void QJStepCountNotifier::update(const std::shared_ptr<std::vector<QJStepCountEntry>>& batch) {
    MutexLock lock(mutex());
    if (fPausedForSession || !batch)
        return;
    // Taken by value because the estimator below moves from it.
    for (QJStepCountEntry raw : *batch) {
        // The estimator fills the fusion's step buffer slot in place; the calibrator and the clients read
        // it there before the fusion settles it (neither reaches the fusion).
        const auto& settled = fFusion->feedStepCountEntryBuiltBy([&](QJExtendedStepCountEntry& extended) {
            // The estimator has to run first, as the calibrator and the clients read the fields it
            // fills in.
            fEstimator->updateEntryDistanceAndPace(std::move(raw), extended);
            if (fStrideCalibrator)
                fStrideCalibrator->onStepCountNotification(Type::kNotificationExtendedStepCountUpdate,
                                                           extended);
            // The extended entry is copied only if someone is registered for it.
            if (!copyRegistrationsFor(Type::kNotificationExtendedStepCountUpdate).empty()) {
                Type::NotificationData data;
                data.extended = extended;
                notifyClientsWithData(Type::kNotificationExtendedStepCountUpdate, data, false);
            }
        });
        // What comes back is whatever the fusion has settled by now, which need not be the entry
        // just fed.
        for (const QJStepCountEntry& fused : settled) {
            // Detailed logging is on unless switched off: a line per entry, so a debug line.
            if (fSettings.detailedLogging)
                PVLOG_DEBUG(stepLog(),
                            "Adding Fused entry, time, %f, count, %d, raw_dist(m), %f, fused_dist(m), %f, "
                            "cadence(steps/s), %f",
                            fused.startTime, int(fused.count), fused.distance, fused.rawDistance,
                            fused.currentCadence);
            // Nothing is published here; the clients are told from onStored().
            fAggregator->addRecord(fused);
        }
    }
}

void QJStepCountNotifier::aggregate() {
    MutexLock lock(mutex());
    fAggregator->aggregateRecords();
}

// Reached through the recorder's insert handler, so the entry carries its stored form, with
// cumulative totals and a recordId.
void QJStepCountNotifier::onStored(const QJStepCountEntry& entry) {
    MutexLock lock(mutex());
    if (fSettings.detailedLogging)
        PVLOG_DEBUG(stepLog(), "StepCount, %f, %d, %f, %d, %d, %d, %d", entry.startTime, int(entry.count),
                    entry.distance, int(entry.floorsAscended), int(entry.floorsDescended), entry.recordId,
                    int(entry.pushCount));
    Type::NotificationData data;
    data.entry = entry;
    notifyClientsWithData(Type::kNotificationStepCountEntry, data, false);
    // Kept so that a client registering later gets the latest stored entry at once.
    fLastStepCountData = data;
    ALActivityLog log;
    // Uses the absolute start time; the entry's timestamp field is monotonic and would mean
    // nothing in a log read later.
    log.setTimestamp(entry.startTime);
    ALQJStepCountEntry& steps = log.mutableStepCountData();
    steps.setCount(entry.count);
    steps.setDistance(entry.distance);
    steps.setFloorsAscended(entry.floorsAscended);
    steps.setFloorsDescended(entry.floorsDescended);
    steps.setPace(entry.currentPace);
    QJActivityLoggerLogData(universe(), log);
}

// The caller must already hold the mutex. A step-count registration triggers a replay of the last
// stored entry, and a pedometer-event registration attaches stream 7 if needed.
bool QJStepCountNotifier::registerForNotificationInternal(Notification n) {
    PV_ASSERT(mutex().__assertOwned());
    if (n == Type::kNotificationStepCountEntry && fLastStepCountData.entry.timestamp > 0) {
        notifyClientsWithData(Type::kNotificationStepCountEntry, fLastStepCountData, false);
    } else if (n == Type::kNotificationPedometerEvent) {
        Coprocessor* coprocessor = Coprocessor::instance();
        if (!fStream7Subscribed && coprocessor)
            coprocessor->addDispatcher(Coprocessor::kActivePedState, fStream7.get(), -1);
        fStream7Subscribed = true;
        // 2 is neither of the two event values 0 and 1, so the next sample with a nonzero state is
        // announced whatever came before. Without this, a new client would wait for the state to
        // change.
        fLastPedometerEvent = 2;
    }
    return true;
}

bool QJStepCountNotifier::unregisterForNotificationInternal(Notification n) {
    PV_ASSERT(mutex().__assertOwned());
    // Stream 7 is given up only when no registration for pedometer events is left.
    if (n == Type::kNotificationPedometerEvent && copyRegistrationsFor(n).empty()) {
        Coprocessor* coprocessor = Coprocessor::instance();
        if (fStream7Subscribed && coprocessor)
            coprocessor->removeDispatcher(Coprocessor::kActivePedState, fStream7.get());
        fLastPedometerEvent = 2;
        fStream7Subscribed = false;
    }
    return true;
}

// The start is passed by reference and moved up to the oldest record: asked from 100 with the
// oldest record at 250, the caller gets 250 back and the differences cover only that part. If the
// oldest time can't be read, the start stays as given.
QJStepDistance QJStepCountNotifier::query(double& start, double& stop) {
    MutexLock lock(mutex());
    double oldest = 0;
    if (fRecorder->getOldestRecordStartTime(oldest) == 0 && start < oldest)
        start = oldest;
    const QJStepDistance d = fRecorder->queryStepCount(start, stop, QJStepCountRecorderDb::StartTime);
    PVLOG_DEFAULT(stepLog(), "Query (%f, %f): %d, %f, %f, %d, %d, %f", start, stop, d.count, d.distance,
                  d.rawDistance, d.floorsAscended, d.floorsDescended, d.activeTime);
    return d;
}

int32_t QJStepCountNotifier::queryPedometerDataSince(const QJStepCountEntry& since,
                                                     std::vector<QJStepCountEntry>& out) {
    MutexLock lock(mutex());
    return fRecorder->queryStepCountSince(since, out);
}

void QJStepCountNotifier::reset() {
    MutexLock lock(mutex());
    fRecorder->requestReset();
    fRecorder->deleteAllRecords();
}

// Prefers the calibrator's own database and falls back to the recorder opened in the constructor,
// for instance while the calibrator has not been made yet.
std::vector<QJStrideCalEntry> QJStepCountNotifier::copyStrideCalibrationHistory() {
    if (fStrideCalibrator && fStrideCalibrator->database())
        return fStrideCalibrator->copyHistory();
    std::vector<QJStrideCalEntry> out;
    fStrideHistory->getAllRecords(out);
    return out;
}

// Also false while there is no calibrator, so a false result does not prove that the calibration
// was examined.
bool QJStepCountNotifier::isCalibrationConvergedMedianForSpeed(double rawSpeed) {
    return fStrideCalibrator && fStrideCalibrator->isCalibrationConvergedMedianForSpeed(rawSpeed);
}

// Without a calibrator the height is not kept here. The constructor's deferred block passes it on
// from fBodyMetrics once the calibrator exists.
void QJStepCountNotifier::updateUserHeight(int32_t heightCM) {
    if (fStrideCalibrator)
        fStrideCalibrator->updateUserHeight(heightCM);
}

void QJStepCountNotifier::setStrideCalibratorSession(int32_t session) {
    if (fStrideCalibrator)
        fStrideCalibrator->setSession(session);
}

// The previous type stays in fOverrideActivityType until the end, because both the leaving of a
// pause and the change test compare against it. The same type told twice changes neither push mode
// nor activity type.
void QJStepCountNotifier::onMotionOverride(int32_t next) {
    MutexLock lock(mutex());
    const int32_t current = fOverrideActivityType;
    if (next == kPausedSession) {
        fPausedForSession = true;
    } else {
        if (current == kPausedSession) {
            PVLOG_DEFAULT(stepLog(), "Restarting step counting after activity session %lu",
                          static_cast<unsigned long>(current));
            // The coprocessor's counters are running totals and update() ignored the batches of
            // the pause, so the recorder's old reference values no longer fit the next sample.
            fRecorder->resetRunningState();
        }
        fPausedForSession = false;
    }
    // A new workout keeps the recorder's running count: the steps of the sample that ends at its start
    // (and at its end) were counted by the coprocessor all the same.
    if (next != current) {
        fRecorder->setPushMode(pushModeFor(fBodyMetrics.condition, next));
        fRecorder->setActivityType(uint32_t(next));
    }
    fOverrideActivityType = next;
    PVLOG_DEFAULT(stepLog(), "step counting overrideActivityType,%lu,",
                  static_cast<unsigned long>(uint32_t(next)));
}

// Needs a nonzero condition, a watch and one of a few session types. Types 25 and 26 are treated
// like 0, so condition 1 on a watch with type 25 gives true, while type 13 gives false.
bool QJStepCountNotifier::pushModeFor(uint32_t condition, int32_t sessionType) {
    const int32_t m = sessionType == 0 || sessionType == 25 || sessionType == 26 ? 0 : sessionType;
    return condition != 0 && QJPlatformInfo::isWatch() && (m == 0 || m == 14 || m == 20 || m == 21);
}

void QJStepCountNotifier::onBodyMetrics(const QJBodyMetrics& metrics) {
    MutexLock lock(mutex());
    // Compared before fBodyMetrics is overwritten below; afterwards the change could no longer be
    // seen.
    if (metrics.condition != fBodyMetrics.condition)
        fRecorder->setPushMode(pushModeFor(metrics.condition, fOverrideActivityType));
    fBodyMetrics = metrics;
    // Tells the deferred block in the constructor that fBodyMetrics holds received values and not
    // its defaults.
    fHeardBodyMetrics = true;
    // The cadence table ignores a height outside its plausible range.
    JXPedometerTableStepCadenceToStrideLength::sharedInstance().setUserHeight(metrics.heightM);
    // Every height replaces the calibrator's last one (a height of 0 too).
    updateUserHeight(heightCMFor(metrics));
}

// For example, 1.75 m gives 175 and -1 m gives 0.
int32_t QJStepCountNotifier::heightCMFor(const QJBodyMetrics& metrics) {
    // The stride calibrator keeps the height in whole centimetres for its metric, 0 while unknown. NaN
    // gives 0 and a height past the range is clamped, where a plain rounding would be undefined; a
    // negative one is 0, as the metric is unsigned.
    return std::max(PVSaturateRoundToInteger<int32_t>(double(metrics.heightM) * 100), 0);
}

// Maps state 1 to event 0 and other nonzero states to event 1, and announces only changes. After a
// registration, the states 1, 1, 2, 0, 2 give the events 0 and 1: the repeats are dropped, and the
// 0 is skipped without being remembered.
void QJStepCountNotifier::onActivePedState(const Coprocessor::ActivePedState& sample) {
    MutexLock lock(mutex());
    if (sample.state == 0)
        return;
    const int32_t value = sample.state == 1 ? 0 : 1;
    if (value == fLastPedometerEvent)
        return;
    // Updated whether or not a client is registered, since stream 9 runs all the time; that is why
    // registering sets it back to 2.
    fLastPedometerEvent = value;
    Type::NotificationData data;
    data.event.date = sample.startTime;
    data.event.type = value;
    notifyClientsWithData(Type::kNotificationPedometerEvent, data, false);
}

void QJStepCountNotifier::onMediatorNotification(int, const QJMotionStateMediator_Type::Notification& n,
                                                 const QJMotionStateMediator_Type::NotificationData& data,
                                                 void* context) {
    if (n != QJMotionStateMediator_Type::kNotificationMotionOverride)
        return;
    auto* self = static_cast<QJStepCountNotifier*>(context);
    // Override handling belongs on the silo, where update() also runs.
    self->universe()->silo()->assertInside();
    const QJMotionStateMediator_Type::MotionOverride& override = data.motionOverride;
    // A workout's end comes as session type 0, which the history records as the activity type from then on.
    self->onMotionOverride(override.workoutType);
    // onMotionOverride() has released its own lock by now, so the mutex is taken again for the
    // fusion.
    MutexLock lock(self->mutex());
    // The fusion tells pedestrian sessions by the override's motion activity, not by the workout type.
    self->fFusion->feedSession({override.state, int32_t(override.activity.type)});
}

// The context is the notifier that was passed when the dispatcher was made in the constructor.
void QJStepCountNotifier::onStream9(const Coprocessor::ActivePedState* sample, void* context) {
    static_cast<QJStepCountNotifier*>(context)->onActivePedState(*sample);
}

// Samples of this stream are only logged; the pedometer events sent to clients are derived from
// stream 9.
void QJStepCountNotifier::onStream7(const Coprocessor::ActivePedState* sample, void*) {
    PVLOG_DEBUG(stepLog(), "ActivePedState, %f, %d", sample->startTime, int(sample->state));
}
