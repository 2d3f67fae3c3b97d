/*
 * Runs the ski controller for the length of a skiing workout and moves it between active tracking
 * and low power. Odometer and elevation records feed the controller, and the timer asks it for a
 * code. A lift, sedentary or end-of-session code drops the timer and registrations, publishes
 * tracking off and goes on to the coprocessor, whose alarm leads back through wake. fController
 * marks that a session exists: it stays set through low power, and the timer, odometer and alarm
 * paths stop early without it. Stored entries return through the history's insert handler and are
 * passed to clients.
 */
#include "Daemon/Motion/Skiing/QJSkiNotifier.h"

#include "Daemon/Motion/Skiing/QJSkiController.h"
#include "Daemon/Motion/Skiing/QJSkiLog.h"
#include "Daemon/Motion/Skiing/QJSkiRecorderDb.h"
#include "Daemon/Motion/Skiing/QJSkiSimulator.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <mutex>

namespace {
using Mediator = QJMotionStateMediator_Type;
using Odometer = QJOdometerNotifier_Type;
constexpr int32_t kOdometerNotifications[] = {Odometer::kNotificationCycling, Odometer::kNotificationCyclingSpectator,
                                              Odometer::kNotificationElevation,
                                              Odometer::kNotificationElevationSpectator};
} // namespace

QJSkiNotifier::QJSkiNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, bool inMemoryHistory)
    : QJSkiNotifier_Type::Notifier(QJSkiNotifier_Type::kServiceName, universe), fDataStore(inMemoryHistory),
      fSimulate(QJMotionDefaultsWrite<bool>("SimulateSkiWorkout", false).value) {
    fMediatorClient = Mediator::Client::create(
        [](int, const Mediator::Notification& n, const Mediator::NotificationData& d, void* self) {
            static_cast<QJSkiNotifier*>(self)->onMotionStateMediatorNotification(int32_t(n), d);
        },
        this, universe);
    fMediatorClient->registerForNotification(Mediator::kNotificationWorkoutEvent);
    // Created here without registrations; startTracking and wake add them, so no odometer records
    // are asked for outside active tracking.
    fOdometerClient = Odometer::Client::create(
        [](int, const Odometer::Notification& n, const Odometer::NotificationData& d, void* self) {
            static_cast<QJSkiNotifier*>(self)->onOdometerNotification(n, d);
        },
        this, universe);
    // The alarm and insert handlers capture a raw this, so they also carry this weak token. It is
    // tested when the queued block runs, not when it is queued: a block still waiting when the
    // destructor resets fLifetime finds it expired and does not touch the notifier.
    std::weak_ptr<int> alive = fLifetime;
    std::shared_ptr<QJSilo> silo = universe->silo();
    if (QJMotionCoprocessorInterface* coprocessor = QJMotionCoprocessorInterface::instance())
        coprocessor->setSkiAlarmHandler([alive, silo, this] {
            silo->async([alive, this] {
                if (alive.lock())
                    wake();
            });
        });
    fDataStore.history()->setInsertHandler(silo, [alive, this](const QJSkiEntry& entry) {
        if (alive.lock())
            onEntryInserted(entry);
    });
}

// The controller holds a plain pointer to fDataStore and uses it when destroyed. fDataStore is
// declared after fController, so implicit member destruction would take the store away first; the
// controller therefore has to be reset in this body.
QJSkiNotifier::~QJSkiNotifier() {
    // Expired first, so blocks already queued do nothing from here on. The run stored by the
    // controller's reset below is therefore written to the history but not announced to clients.
    fLifetime.reset();
    if (QJMotionCoprocessorInterface* coprocessor = QJMotionCoprocessorInterface::instance())
        coprocessor->setSkiAlarmHandler(nullptr);
    fMediatorClient.reset();
    stopTimer();
    fOdometerClient.reset();
    // The controller's end of session stores the run in progress through the data store.
    fController.reset();
    fDataStore.history()->setInsertHandler(nullptr, nullptr);
}

std::shared_ptr<QJSkiNotifier> QJSkiNotifier::instance(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // Never destroyed: at exit it would go on the main thread, after the statics its teardown uses.
    static std::once_flag once;
    static std::shared_ptr<QJSkiNotifier>* notifier = nullptr;
    std::call_once(once, [&] { notifier = new std::shared_ptr<QJSkiNotifier>(std::make_shared<QJSkiNotifier>(universe)); });
    return *notifier;
}

void QJSkiNotifier::shutdown() {
    fMediatorClient.reset();
}

std::string QJSkiNotifier::notificationName(Notification n) {
    return std::to_string(n);
}

bool QJSkiNotifier::registerForNotificationInternal(Notification n) {
    QJ_SKI_LOG(kPVLogTypeInfo, "Added client for %d, count %d", int(n), int(copyRegistrationsFor(n).size()));
    return true;
}

bool QJSkiNotifier::unregisterForNotificationInternal(Notification n) {
    QJ_SKI_LOG(kPVLogTypeInfo, "Removed client for %d, count %d", int(n), int(copyRegistrationsFor(n).size()));
    return true;
}

void QJSkiNotifier::onMotionStateMediatorNotification(int32_t notification, const Mediator::NotificationData& data) {
    QJNotificationEntry entry("QJSkiNotifier::onMotionStateMediatorNotification", *universe()->silo(), this);
    if (notification == Mediator::kNotificationWorkoutEvent)
        onWorkoutEvent(data.workoutEvent);
}

void QJSkiNotifier::onWorkoutEvent(const Mediator::WorkoutEvent& event) {
    if (event.workoutType != Mediator::kWorkoutSkiing)
        return;
    if (event.eventType == Mediator::kEventStart) {
        // The store takes the session before the controller exists, so the baseline entry is in
        // place and fLatest holds the totals before a run can be added.
        fDataStore.onWorkoutEvent(event);
        startTracking();
    } else if (event.eventType == Mediator::kEventStop) {
        // The last run is stored while the session is still set.
        stopTracking();
        fDataStore.onWorkoutEvent(event);
    }
}

void QJSkiNotifier::startTracking() {
    // A repeated start keeps the controller already running, and with it the run in progress.
    if (fController)
        return;
    QJ_SKI_LOG(kPVLogTypeDefault, "Tracking a skiing session%{public}s", fSimulate ? " with the simulator" : "");
    if (fSimulate)
        fController = std::make_unique<QJSkiSimulator>(&fDataStore);
    else
        fController = std::make_unique<QJSkiController>(&fDataStore);
    // The controller is made before the timer and registrations, since onTimer and
    // onOdometerNotification drop whatever arrives without one.
    startTimer();
    setOdometerRegistrations(true);
}

// Also reached from low power, where the timer is already gone and stopTimer does nothing. The
// controller's reset stores the last run, so the caller may clear the store's session only after
// this returns.
void QJSkiNotifier::stopTracking() {
    stopTimer();
    setOdometerRegistrations(false);
    sendSkiTransition(QJSkiController::kEndOfSession);
    fController.reset();
    // The tracking state is the session's: kept, the mediator's registration at the next skiing workout's
    // start would hear this session's last state (off, when it ended on a lift) and pause that workout.
    MutexLock lock(mutex());
    clearLastNotificationData(QJSkiNotifier_Type::kNotificationSkiTracking);
}

void QJSkiNotifier::setOdometerRegistrations(bool on) {
    if (!fOdometerClient)
        return;
    for (int32_t n : kOdometerNotifications) {
        if (on)
            fOdometerClient->registerForNotification(n);
        else
            fOdometerClient->unregisterForNotification(n);
    }
    fOdometerRegistered = on;
}

void QJSkiNotifier::onOdometerNotification(int32_t notification, const Odometer::NotificationData& data) {
    QJNotificationEntry entry("QJSkiNotifier::onOdometerNotification", *universe()->silo(), this);
    // Records that arrive after the session has ended are dropped here. Low power keeps the
    // controller, so a record delivered late, after the registrations were removed, still reaches
    // it.
    if (!fController)
        return;
    switch (notification) {
    case Odometer::kNotificationCycling:
    case Odometer::kNotificationCyclingSpectator:
        fController->addOdometer(data.odometer);
        break;
    case Odometer::kNotificationElevation:
    case Odometer::kNotificationElevationSpectator:
        fController->addElevation(data.elevation);
        break;
    default:
        break;
    }
}

void QJSkiNotifier::startTimer() {
    // Leaves one timer at a time: a wake during active tracking replaces the running timer, and
    // the next tick comes a full 5.12 s later.
    stopTimer();
    fTimer = universe()->silo()->newTimer();
    // The handler holds a raw this with no lifetime token, so the timer has to be invalidated
    // before the notifier goes; the destructor does this through stopTimer.
    fTimer->setHandler([this] { onTimer(); });
    fTimer->setNextFireAfterDelay(kTickInterval, kTickInterval);
}

void QJSkiNotifier::stopTimer() {
    if (fTimer) {
        fTimer->invalidate();
        fTimer.reset();
    }
}

void QJSkiNotifier::onTimer() {
    if (!fController)
        return;
    const int32_t code = fController->tick();
    switch (code) {
    case QJSkiController::kStartOfLift:
    case QJSkiController::kSedentary:
    case QJSkiController::kEndOfSession:
        // The controller repeats code 3 or 4 on each tick until it is resumed, so stopping the
        // timer here keeps the same transition from being sent again every 5.12 s. For a lift,
        // tick answers 3, tracking off is published, and 3 goes to the coprocessor. An alarm it
        // raises in reply is queued on the silo behind this handler, so wake finds low power fully
        // entered.
        enterLowPower();
        sendSkiTransition(uint32_t(code));
        break;
    case QJSkiController::kResume:
        // Only a simulated session resumes from a tick; otherwise the wake comes from the
        // coprocessor's alarm.
        if (fSimulate)
            wake();
        break;
    default:
        break;
    }
}

void QJSkiNotifier::enterLowPower() {
    stopTimer();
    setOdometerRegistrations(false);
    publishTrackingState(false);
}

void QJSkiNotifier::wake() {
    // Without a session there is nothing to track: waking would only bring back the timer and the
    // registrations and tell the mediator tracking is on until some later skiing workout ends.
    if (!fController) {
        QJ_SKI_LOG(kPVLogTypeDefault, "Ski alarm with no skiing session, ignored");
        return;
    }
    startTimer();
    setOdometerRegistrations(true);
    publishTrackingState(true);
    // enterLowPower left the controller in place, so this continues the same session instead of
    // starting a new one.
    fController->resume();
}

void QJSkiNotifier::publishTrackingState(bool on) {
    MutexLock lock(mutex());
    // The state stays behind as this notification's last data, which is why stopTracking clears it
    // when the session ends.
    notifyClientsWithData(QJSkiNotifier_Type::kNotificationSkiTracking, QJSkiNotifier_Type::trackingData(on), true);
}

void QJSkiNotifier::sendSkiTransition(uint32_t code) {
    if (QJMotionCoprocessorInterface* coprocessor = QJMotionCoprocessorInterface::instance())
        coprocessor->sendSkiTransition(code);
}

// Runs in a later silo block than the insert, so a workout's last run can be announced after
// stopTracking has returned and the store's session is cleared. The entry carries its own copy of
// the session id, so that order does not change what clients receive.
void QJSkiNotifier::onEntryInserted(const QJSkiEntry& entry) {
    MutexLock lock(mutex());
    QJ_SKI_LOG(kPVLogTypeInfo,
               "Ski Record update: startTime %lf, endTime %lf, runDistance %f, runElevationDescent %f, runAvgSpeed "
               "%f, runMaxSpeed %f",
               entry.startTime, entry.endTime, entry.runDistance, entry.runElevationDescent, entry.runAvgSpeed,
               entry.runMaxSpeed);
    notifyClientsWithData(QJSkiNotifier_Type::kNotificationSkiEntry, entry, true);
}

uint32_t QJSkiNotifier::query(const QJSkiEntry& reference, std::vector<QJSkiEntry>& out) {
    MutexLock lock(mutex());
    return fDataStore.history()->query(reference, out);
}
