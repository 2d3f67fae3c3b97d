/*
 * Turns device events into one workout session record and one vehicular record, and passes both to
 * subscribers and to the motion coprocessor. Client callbacks made in the base constructor forward
 * to virtual handlers. The watch variant builds sessions and mails them as 20-byte messages; the
 * companion variant decodes those, restarts a timeout with each session it accepts and steers the
 * vehicular tracking with alarms. The records live in the base class under the notifier's mutex,
 * which nested calls take again, so it has to be recursive. The adapter owns one observer, picks
 * its variant in beginService and lets go of it on the silo.
 */
#include "Daemon/Shared/MotionState/QJMotionStateObserver.h"

#include "Daemon/Shared/Companion/QJCompanionNotifier.h"
#include "Platform/Core/PVData.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessor.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <limits>
#include <mutex>

namespace {
using Type = QJMotionStateObserver_Type;
using MediatorType = QJMotionStateMediator_Type;

// The log handle is a function-local static, so it is created on first use and then shared by both
// variants.
const PVLogRef& motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

constexpr int32_t kCompanionSessionUpdate = 10;
constexpr int32_t kCompanionConnected = 6;
// Indices into fAlarms. Their order has to match the A, B, C, D order in which alarmsForTesting
// reports the slots.
enum AlarmSlot { kAlarmA, kAlarmB, kAlarmC, kAlarmD };
} // namespace

// Defined here so that the header needs none of the client types. The destructor therefore has to
// stay in this file too, because unique_ptr can delete Clients only where the struct is complete.
struct QJMotionStateObserver::Clients {
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
    std::unique_ptr<QJFitnessTrackingNotifier_Type::Client> fitnessTracking;
    std::unique_ptr<QJMotionStateMediator_Type::Client> mediator;
};

// Creates the timer first, then the three clients, and ends by sending the still empty session and
// motion state down to the coprocessor. Each client gets this as a raw context pointer, so the
// destructor has to drop the clients while the base object is still whole.
QJMotionStateObserver::QJMotionStateObserver(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                             const QJMotionSettings* settings)
    : Type::Notifier(Type::kServiceName, universe) {
    fTimer = universe->silo()->newTimer();
    QJMotionDefaultsWrite<bool> replay = settings
                                             ? QJMotionDefaultsWrite<bool>(settings, "LogMotionStateReplay", false)
                                             : QJMotionDefaultsWrite<bool>("LogMotionStateReplay", false);
    // Without a stored value the member keeps its default of false and no replay records are
    // written.
    if (replay.set)
        fLogMotionStateReplay = replay.value;
    fClients = std::make_unique<Clients>();
    fClients->companion = QJCompanionNotifier_Type::Client::create(
        [](int, const QJCompanionNotifier_Type::Notification& n,
           const QJCompanionNotifier_Type::NotificationData& d, void* context) {
            auto* self = static_cast<QJMotionStateObserver*>(context);
            const QJNotificationEntry entry("QJMotionStateObserver::onCompanionNotification",
                                            *self->universe()->silo(), self);
            // The remote motion state carries its own payload and goes to a separate handler. The
            // other notifications are reduced to a number and the connected flag.
            if (n == QJCompanionNotifier_Type::kNotificationRemoteMotionState)
                self->onRemoteMotionState(d.motionState);
            else
                self->onCompanionNotification(int32_t(n), d.connected);
        },
        this, universe);
    fClients->companion->registerForNotification(
        QJCompanionNotifier_Type::Notification(kCompanionSessionUpdate));
    fClients->companion->registerForNotification(QJCompanionNotifier_Type::Notification(kCompanionConnected));
    fClients->fitnessTracking = QJFitnessTrackingNotifier_Type::Client::create(
        [](int, const int32_t& n, const QJFitnessTrackingNotifier_Type::NotificationData&, void* context) {
            auto* self = static_cast<QJMotionStateObserver*>(context);
            const QJNotificationEntry entry("QJMotionStateObserver::onFitnessTrackingNotification",
                                            *self->universe()->silo(), self);
            self->onFitnessTrackingNotification(n);
        },
        this, universe);
    fClients->fitnessTracking->registerForNotification(
        QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingEnabled);
    fClients->fitnessTracking->registerForNotification(
        QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingDisabled);
    fClients->mediator = QJMotionStateMediator_Type::Client::create(
        [](int, const MediatorType::Notification& n, const MediatorType::NotificationData& d, void* context) {
            auto* self = static_cast<QJMotionStateObserver*>(context);
            const QJNotificationEntry entry("QJMotionStateObserver::onMotionStateMediatorNotification",
                                            *self->universe()->silo(), self);
            self->onMotionStateMediatorNotification(int32_t(n), d);
        },
        this, universe);
    fClients->mediator->registerForNotification(MediatorType::kNotificationMediatedActivity);
    updateCoprocessor();
}

// Shuts down first, so the timer can no longer fire, and then releases the clients in the reverse
// of the order in which they were created.
QJMotionStateObserver::~QJMotionStateObserver() {
    shutdown();
    if (fClients) {
        fClients->mediator.reset();
        fClients->fitnessTracking.reset();
        fClients->companion.reset();
    }
}

// Can run more than once, from endService and again from the destructor; the null check skips the
// timer the second time. Code that uses fTimer has to test it, since it stays null from here on.
void QJMotionStateObserver::shutdown() {
    MutexLock lock(mutex());
    if (fTimer) {
        fTimer->invalidate();
        fTimer.reset();
    }
    Type::Notifier::shutdown();
}

// Replaces the whole session, whether or not one was running, and does not compare it with the old
// one: each call notifies subscribers, updates the coprocessor and logs for replay. Callers that
// want to ignore unchanged sessions have to check before calling.
void QJMotionStateObserver::startSession(const QJWorkoutUpdate& update) {
    MutexLock lock(mutex());
    // Stored before the notification goes out, so a subscriber that reads session() in response
    // finds the new values.
    fSession = update;
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDebug, 2,
                  "MotionStateObserver, Started session, startTime, %.3f, user type, %s, predicted type, %s",
                  fSession.startTime, QJMotionActivity::activityTypeToString(fSession.userType),
                QJMotionActivity::activityTypeToString(fSession.predictedType));
    Type::NotificationData data;
    data.session = fSession;
    notifyClientsWithData(Type::kNotificationSession, data, true);
    updateCoprocessor();
    logSessionForReplay();
}

// Ending a session is published like a start, but with a default record. The log line comes before
// the reset because it needs the start time and types of the session that is ending.
void QJMotionStateObserver::stopSession() {
    MutexLock lock(mutex());
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDebug, 2,
                  "MotionStateObserver, Stopped session, startTime, %.3f, user type, %s, predicted type, %s",
                  fSession.startTime, QJMotionActivity::activityTypeToString(fSession.userType),
                QJMotionActivity::activityTypeToString(fSession.predictedType));
    fSession = QJWorkoutUpdate{};
    Type::NotificationData data;
    data.session = fSession;
    notifyClientsWithData(Type::kNotificationSession, data, true);
    updateCoprocessor();
    logSessionForReplay();
}

void QJMotionStateObserver::registerForMediatorNotification(int32_t notification) {
    if (fClients && fClients->mediator)
        fClients->mediator->registerForNotification(MediatorType::Notification(notification));
}

// Takes no lock of its own; onRemoteMotionState and the vehicular state machine call it with the
// mutex held.
void QJMotionStateObserver::setMotionStateUpdate(const QJMotionStateUpdate& update) {
    fMotionStateUpdate = update;
    updateCoprocessor();
}

// Sends the full current state each time instead of a difference, so it can be called after a
// change to either record. Does nothing when there is no coprocessor instance.
void QJMotionStateObserver::updateCoprocessor() {
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    if (!coprocessor)
        return;
    // Only the user's type becomes the override. A changed prediction reaches subscribers, but it
    // leaves the value sent here as it was.
    const JXWorkoutType w = JXWorkout::JXWorkoutTypeFromQJMotionActivityType(fSession.userType);
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2,
                  "MotionStateObserver, Sending Down ActivityOverride,%ld,startTime,%.3f,activityType,%d,"
                  "vehicularConfidence,%d",
                  long(w), fMotionStateUpdate.startTime, fMotionStateUpdate.activityType,
                  fMotionStateUpdate.vehicularConfidence);
    coprocessor->setActivityOverride(uint32_t(QJMotionActivityCollapseType(w)));
    // Vehicular data is sent only if the instance is a QJMotionCoprocessor; another implementation
    // of the interface gets the activity override alone.
    if (auto* hub = dynamic_cast<QJMotionCoprocessor*>(coprocessor))
        hub->setVehicularData(QJMotionActivity::isTypeInVehicle(fMotionStateUpdate.activityType),
                              uint32_t(fMotionStateUpdate.vehicularConfidence));
}

void QJMotionStateObserver::logSessionForReplay() {
    if (!fLogMotionStateReplay)
        return;
    QJBinaryLogTypes::SessionOverride record;
    // One time is taken and used for both logs, so the two entries for the same change can be
    // matched. A stopped session is logged too, with the reset values.
    record.Time = PVAbsoluteTimeGetCurrent();
    record.sessionType = fSession.userType;
    record.timestamp = fSession.startTime;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(record.Time, [&](JXMsl::Item& item) {
        JXMsl::SessionOverride* session = item.mutableSessionOverride();
        session->timestamp = record.timestamp, session->has.timestamp = 1;
        session->sessionType = uint32_t(fSession.userType), session->has.sessionType = 1;
    });
}

// ---- watch ----

QJMotionStateObserverWatch::QJMotionStateObserverWatch(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                       const QJMotionSettings* settings)
    : QJMotionStateObserver(universe, settings) {
    registerForMediatorNotification(MediatorType::kNotificationWorkoutEvent);
    // Set once here; armUpdates and stopSessionAndTimer afterwards only move the fire time.
    fTimer->setHandler([this] { sendSessionUpdate(); });
}

void QJMotionStateObserverWatch::armUpdates() {
    // After shutdown the timer is gone while the mediator client still delivers events.
    if (fTimer)
        fTimer->setNextFireAfterDelay(kFirstUpdateDelay, kUpdateInterval);
}

// A start event sets the user's type and keeps the prediction; an update does the reverse. A start
// with type A at 10 s followed by a prediction B at 15 s gives first a session from 10 s with A,
// then one from 15 s with A and B. An update of type 25 matches no branch, so it neither rearms
// the timer nor ends the session.
void QJMotionStateObserverWatch::onMotionStateMediatorNotification(int32_t notification,
                                                                   const MediatorData& data) {
    MutexLock lock(mutex());
    if (notification != MediatorType::kNotificationWorkoutEvent)
        return;
    const auto& event = data.workoutEvent;
    const int32_t type = JXWorkout::QJMotionActivityTypeFromJXWorkoutType(event.workoutType);
    // The session is stamped with the event's own time, not the workout's start: a prediction that
    // changes the type starts the session anew at the moment it was made.
    if (event.eventType == MediatorType::kEventStart) {
        armUpdates();
        startSession({event.eventTime, type, session().predictedType});
    } else if (event.eventType == MediatorType::kEventUpdate && event.workoutType != 0 &&
               event.workoutType != 25) {
        armUpdates();
        startSession({event.eventTime, session().userType, type});
    } else if (event.eventType == MediatorType::kEventStop ||
               (event.eventType == MediatorType::kEventUpdate && event.workoutType == 0)) {
        stopSessionAndTimer();
    }
}

// Serves both as the timer's handler and as the last message of a session, so it sends whatever
// the record holds at that moment, even a cleared one.
void QJMotionStateObserverWatch::sendSessionUpdate() {
    MutexLock lock(mutex());
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDebug, 2,
                  "MotionStateObserver, Sending session update, user type, %d, predicted type, %d",
                  session().userType, session().predictedType);
    // Layout: kind at 0, start time at 4, user type at 12, predicted type at 16, 20 bytes in all.
    // QJDecodeCompanionSessionUpdate reads the same offsets and refuses any other size, so both
    // have to change together. The double at offset 4 is not aligned, which is why the fields are
    // copied bytewise.
    std::vector<uint8_t> payload(20);
    const int32_t kind = 0;
    const QJWorkoutUpdate current = session();
    std::memcpy(payload.data(), &kind, 4);
    std::memcpy(payload.data() + 4, &current.startTime, 8);
    std::memcpy(payload.data() + 12, &current.userType, 4);
    std::memcpy(payload.data() + 16, &current.predictedType, 4);
    if (fSender) {
        fSender(payload);
        return;
    }
    auto vendor = universe()->vendor();
    if (!vendor || !vendor->isServiceEnabled(QJCompanionNotifier_Type::kServiceName))
        return;
    auto companion =
        vendor->proxyForService<QJCompanionNotifierProtocol>(QJCompanionNotifier_Type::kServiceName);
    if (!companion)
        return;
    PVDataRef data = PVData::create(std::move(payload));
    // The block may run after this method has returned, so it captures the data reference by value
    // to keep the payload alive.
    companion->doAsyncOnCompanionNotifier([data](QJCompanionNotifier& notifier) {
        notifier.sendCompanionMessage(QJCompanionNotifier_Type::kMotionStateUpdate, data,
                                      QJCompanionNotifier_Type::kMessagePriority, false, false, false,
                                      QJCompanionNotifier_Type::kMessageTimeout);
    });
}

// Without a session it returns at once, so repeated stop events send nothing more to the phone.
void QJMotionStateObserverWatch::stopSessionAndTimer() {
    MutexLock lock(mutex());
    if (!session().isSession())
        return;
    // Has to come before the send: the message must carry the cleared record, because that is how
    // the phone learns that the session is over.
    stopSession();
    sendSessionUpdate();
    PVLOG_DEBUG(motionLog(), "MotionStateObserver, Disabling update timer.");
    if (fTimer)
        fTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
}

void QJMotionStateObserverWatch::onRemoteMotionState(const QJMotionStateUpdate& state) {
    MutexLock lock(mutex());
    PVLOG_DEBUG(motionLog(),
                "MotionStateObserver,RemoteState,startTime,%.3f,activityType,%d,vehicularConfidence,%d",
                state.startTime, state.activityType, state.vehicularConfidence);
    // Stored, and passed to the coprocessor, before subscribers are told, so motionStateUpdate()
    // already matches the notification they receive.
    setMotionStateUpdate(state);
    Type::NotificationData data;
    data.motionStateUpdate = state;
    notifyClientsWithData(Type::kNotificationVehicularState, data, true);
}

// ---- companion ----

QJMotionStateObserverCompanion::QJMotionStateObserverCompanion(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJMotionStateObserver(universe) {}

// The token goes first, so a timer or alarm handler that runs from now on finds it expired and
// leaves the object alone. The base destructor then invalidates the timer.
QJMotionStateObserverCompanion::~QJMotionStateObserverCompanion() {
    fAlive.reset();
    cancelAlarms();
}

void QJMotionStateObserverCompanion::receiveMotionStateUpdate(const std::vector<uint8_t>& data) {
    MutexLock lock(mutex());
    // The watch sends exactly one record; anything else is refused whole rather than read past its end.
    int32_t kind = 0;
    QJWorkoutUpdate update;
    if (!QJDecodeCompanionSessionUpdate(data.data(), data.size(), kind, update)) {
        PVLOG_DEFAULT(motionLog(), "MotionStateObserver, Invalid data received.");
        return;
    }
    // Only kind 0 is a session update; a well-formed record of another kind changes nothing and
    // does not extend the timeout.
    if (kind != 0)
        return;
    if (!update.isSession()) {
        stopSessionAndTimer();
        return;
    }
    // The periodic repeats carry the same types, so they do not restart or publish the session
    // again and only push the timeout out. A new start time with unchanged types is therefore not
    // taken over.
    if (update.userType != session().userType || update.predictedType != session().predictedType)
        startSession(update);
    startSessionTimer();
}

// Fires once, 90 s after the latest accepted update: with updates at 0 s and 60 s, the deadline
// moves from 90 s to 150 s. After shutdown there is no timer and the call does nothing.
void QJMotionStateObserverCompanion::startSessionTimer() {
    MutexLock lock(mutex());
    if (!fTimer)
        return;
    std::weak_ptr<int> alive = fAlive;
    fTimer->setHandler([this, alive] {
        if (alive.lock())
            onSessionTimer();
    });
    fTimer->setNextFireAfterDelay(kSessionTimeout, kQJTimerNever);
    PVLOG_DEFAULT(motionLog(), "MotionStateObserver, Starting update timer.");
}

void QJMotionStateObserverCompanion::onSessionTimer() {
    MutexLock lock(mutex());
    // A firing can still arrive after the session was ended by a message; without this check the
    // end would be published twice.
    if (!session().isSession())
        return;
    PVLOG_DEFAULT(motionLog(),
                  "MotionStateObserver, Timing out session since we have not heard a response in %f seconds.",
                  kSessionTimeout);
    stopSessionAndTimer();
}

void QJMotionStateObserverCompanion::stopSessionAndTimer() {
    MutexLock lock(mutex());
    stopSession();
    PVLOG_DEFAULT(motionLog(), "MotionStateObserver, Disabling update timer.");
    if (fTimer)
        fTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
}

void QJMotionStateObserverCompanion::onCompanionNotification(int32_t notification, uint8_t flag) {
    if (notification != kCompanionConnected)
        return;
    const bool connected = flag != 0;
    // Only a change of the connection reruns the tracking. A repeated notification would otherwise
    // cancel the alarms and start their durations over.
    if (connected == fCompanionConnected)
        return;
    fCompanionConnected = connected;
    trackVehicularConfidenceStateMachine();
}

void QJMotionStateObserverCompanion::onFitnessTrackingNotification(int32_t notification) {
    // Notification 0 sets the flag and another value clears it. The flag starts as false, so
    // vehicular tracking stays off until a 0 has arrived.
    const bool noWorkout = notification == 0;
    if (noWorkout == fNoWorkout)
        return;
    fNoWorkout = noWorkout;
    trackVehicularConfidenceStateMachine();
}

void QJMotionStateObserverCompanion::onMotionStateMediatorNotification(int32_t notification,
                                                                       const MediatorData& data) {
    if (notification != MediatorType::kNotificationMediatedActivity)
        return;
    const auto& mediated = data.mediatedActivity;
    // Only remembers the state. It is published and acted on the next time the state machine runs,
    // after a connection change, a fitness tracking change or an alarm.
    fVehicularState = {mediated.startTime, int32_t(mediated.activity.type),
                       mediated.activity.vehicularConfidence};
}

// Adds up registrations, so a client registered for two of the given notifications counts twice.
// It returns 0 after shutdown, which also keeps the state machine from arming new alarms.
int QJMotionStateObserverCompanion::numberOfClientsForNotifications(
    std::initializer_list<Notification> notifications) {
    MutexLock lock(mutex());
    if (isShutdown())
        return 0;
    int count = 0;
    for (Notification n : notifications)
        count += int(copyRegistrationsFor(n).size());
    return count;
}

void QJMotionStateObserverCompanion::cancelAlarms() {
    for (auto& alarm : fAlarms) {
        if (alarm)
            alarm->invalidate();
        alarm.reset();
    }
}

// Each run starts from nothing: it cancels the old alarms, checks whether tracking is wanted,
// publishes the state and arms alarms to suit the confidence. An alarm that fires calls it again,
// and that loop keeps the tracking going.
void QJMotionStateObserverCompanion::trackVehicularConfidenceStateMachine() {
    MutexLock lock(mutex());
    if (!JXActivityAlarmLocal::activityAlarmAvailable())
        return;
    // Done before the condition is tested, so that stopping leaves no alarm behind and a rerun
    // never holds two sets.
    cancelAlarms();
    if (!(fCompanionConnected && fNoWorkout &&
          numberOfClientsForNotifications({Type::kNotificationVehicularState}) > 0)) {
        PVLOG_DEFAULT(motionLog(), "MotionStateObserver,VehicularTracking,STOP");
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    QJMotionStateUpdate state = fVehicularState;
    // A state from the future or older than 320 s counts as unknown. At 1000 s a start of 700 s is
    // kept (age 300), while 650 s (age 350) is replaced by type 0 and confidence 0, which arms
    // only alarm A. DBL_MIN is the smallest positive normal double, so the start time is just
    // above zero. The stored fVehicularState is not touched.
    if (now < state.startTime || now - state.startTime > kVehicularStateMaxAge)
        state = {DBL_MIN, 0, 0};
    setMotionStateUpdate(state);
    Type::NotificationData data;
    data.motionStateUpdate = state;
    notifyClientsWithData(Type::kNotificationVehicularState, data, true);
    PVLOG_DEFAULT(motionLog(),
                  "MotionStateObserver,VehicularTracking,MotionState,startTime,%.3f,activityType,%d,"
                  "vehicularConfidence,%d",
                  state.startTime, state.activityType, state.vehicularConfidence);
    const int32_t c = state.vehicularConfidence;
    const float sinceFirst = float(now - fFirstVehicleTriggerTime + 300);
    // Confidence selects the slots: 2 to 4 use C and D, 1 adds B, and 0 uses A alone. Any other
    // value arms nothing, and the machine then waits for the next outside event.
    if (c >= 2 && c <= 4) {
        fAlarms[kAlarmC] = createActivityAlarm(4, sinceFirst);
        fAlarms[kAlarmD] = createActivityAlarm(5, 1);
    } else if (c == 1) {
        fAlarms[kAlarmC] = createActivityAlarm(4, sinceFirst);
        fAlarms[kAlarmB] = createActivityAlarm(16, 1);
        fAlarms[kAlarmD] = createActivityAlarm(5, 1);
    } else if (c == 0) {
        fAlarms[kAlarmA] = createActivityAlarm(4, 1);
    }
}

std::shared_ptr<JXActivityAlarmLocal> QJMotionStateObserverCompanion::createActivityAlarm(uint32_t trigger,
                                                                                          float duration) {
    PVLOG_DEFAULT(motionLog(), "MotionStateObserver,VehicularTracking,setActivityAlarm,%d,duration,%0.3f",
                  int(trigger), double(duration));
    // The handler holds this as a raw pointer, so it checks the weak token before it touches the
    // object.
    std::weak_ptr<int> alive = fAlive;
    return JXActivityAlarmLocal::initWithTrigger(
        trigger, double(duration), universe()->silo(),
        [this, alive](const std::shared_ptr<JXActivityAlarmLocal>& alarm, int32_t) {
            if (alive.lock())
                onActivityAlarm(alarm);
        });
}

void QJMotionStateObserverCompanion::onActivityAlarm(const std::shared_ptr<JXActivityAlarmLocal>& alarm) {
    if (!alarm)
        return;
    {
        // The concentrator queues a firing on our silo; an alarm cancelled before its firing ran is not
        // ours any more, and counting it would count the vehicle twice once the machine has re-armed.
        MutexLock lock(mutex());
        if (std::find(fAlarms.begin(), fAlarms.end(), alarm) == fAlarms.end())
            return;
    }
    // Copied out now, because the rerun at the end removes this alarm from fAlarms.
    const uint32_t trigger = alarm->trigger();
    PVLOG_DEFAULT(motionLog(), "MotionStateObserver,VehicularTracking,onActivityAlarm,%d", int(trigger));
    if (trigger == 4 || trigger == 16) {
        // Only the first trigger of a run sets the time. For the triggers 4, 4, 5, 16 the count
        // goes 1, 2, 0, 1, and the time is taken at the first and the fourth.
        if (fVehicleTriggerCount++ == 0)
            fFirstVehicleTriggerTime = PVAbsoluteTimeGetCurrent();
    } else if (trigger == 5) {
        fVehicleTriggerCount = 0;
    } else {
        return;
    }
    trackVehicularConfidenceStateMachine();
}

std::array<std::pair<uint32_t, float>, 4> QJMotionStateObserverCompanion::alarmsForTesting() const {
    std::array<std::pair<uint32_t, float>, 4> out{};
    for (size_t i = 0; i < fAlarms.size(); ++i)
        if (fAlarms[i])
            out[i] = {fAlarms[i]->trigger(), float(fAlarms[i]->duration())};
    return out;
}

// The size is checked before anything is copied, so a refused message leaves kind as well as the
// record unchanged.
bool QJDecodeCompanionSessionUpdate(const uint8_t* data, size_t size, int32_t& kind, QJWorkoutUpdate& out) {
    if (!data || size != QJMotionStateObserverCompanion::kSessionUpdateSize)
        return false;
    // Little-endian on the wire, as on every platform this daemon runs on.
    std::memcpy(&kind, data, 4);
    std::memcpy(&out.startTime, data + 4, 8);
    std::memcpy(&out.userType, data + 12, 4);
    std::memcpy(&out.predictedType, data + 16, 4);
    return true;
}

// ---- service object ----

QJMotionStateObserverAdapter::QJMotionStateObserverAdapter()
    : QJNotifierServiceAdapter(&QJMotionStateObserverProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// A message that comes before beginService has created the observer is dropped. The mutex taken
// here is taken again inside the variant.
void QJMotionStateObserverAdapter::receiveMotionStateUpdate(PVDataRef data) {
    if (!fObserver)
        return;
    MutexLock lock(fObserver->mutex());
    // No data is refused by the variant like a short record, so that it leaves its line in the log.
    fObserver->receiveMotionStateUpdate(
        data ? std::vector<uint8_t>(data->bytes(), data->bytes() + data->length()) : std::vector<uint8_t>{});
}

// Moves the reference into a block on the silo, so the adapter's hold on the observer ends there
// and not on the thread that destroys the adapter.
QJMotionStateObserverAdapter::~QJMotionStateObserverAdapter() {
    if (fObserver)
        getSilo()->async([observer = std::move(fObserver)] {});
}

// One silo for the whole process, created on the first call; all adapters share it.
QJSiloRef QJMotionStateObserverAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJMotionStateObserverSilo");
    return silo;
}

void QJMotionStateObserverAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// May be called repeatedly; call_once limits it to one registration.
void QJMotionStateObserverAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(
        once, [] { QJRegisterServiceClass<QJMotionStateObserverAdapter>("QJMotionStateObserverAdapter"); });
}

// The variant is chosen at run time from the platform, and a second call keeps the existing
// observer. The base adapter gets a plain pointer, while ownership stays with fObserver.
void QJMotionStateObserverAdapter::beginService() {
    if (!fObserver) {
        if (QJPlatformInfo::isWatch())
            fObserver = std::make_shared<QJMotionStateObserverWatch>(universe());
        else
            fObserver = std::make_shared<QJMotionStateObserverCompanion>(universe());
    }
    setAdaptedNotifier(fObserver.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

// Shuts the observer down but keeps the object, so adaptee() still returns it until the adapter is
// destroyed.
void QJMotionStateObserverAdapter::endService() {
    if (fObserver)
        fObserver->shutdown();
}
