/*
 * Turns the elevation entries of a paired phone and of the watch's own barometer into one series
 * of counts for the clients. A state machine subscribes to the phone while there are clients, a
 * workout session and an available phone, and keeps the subscription for a while when the phone is
 * lost. Watch entries are published just while the machine is not subscribed. During a session
 * entries pass through the fusion, whose output feeds the workout's significant elevation.
 * published() joins both streams, so the clients' counts do not fall when the source changes.
 */
#include "Daemon/Motion/Odometer/QJElevationController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Elevation/QJElevationRecorderDb.h"
#include "Daemon/Motion/Elevation/QJSignificantElevationEstimator.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifierProtocol.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Motion/Workout/QJWorkoutElevationFusion.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
using Controller = QJElevationController;

const PVLogRef& elevationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Elevation");
    return log;
}

// Looks at the cumulative counters, not at a difference: once a counter has left zero, an entry
// passes even if it repeats the previous one.
bool hasChange(const QJElevationChangeEntry& e) {
    return e.elevationAscended != 0 || e.elevationDescended != 0;
}

bool watchElevationCapability() {
    return QJPlatformInfo::motionCaps().watchElevation();
}

// The starting result for a phone entry. If nothing is fed to the fusion, it goes out with time 0
// and no source, and published() still fills in the running totals.
QJElevationChangeEntry emptyEntry() {
    QJElevationChangeEntry e;
    e.timestamp = 0;
    e.startTime = 0;
    e.source = kQJElevationSourceNone;
    e.pressureAmplitude = -1.0f;
    return e;
}
} // namespace

// Defined here, so that the class declaration can do without the observer's client type.
struct QJElevationController::ObserverClient {
    std::unique_ptr<QJMotionStateObserver_Type::Client> client;
};

// The count of 10 has to match the size of kTransitions. The owner pointer is how the static
// guards and actions get back to the controller.
QJElevationController::Machine::Machine(QJElevationController* o)
    : JXFiniteStateMachine(kTransitions, 10, kNotSubscribed, kUnloggedMachineId), owner(o) {}

// A subscription needs clients, a session and the phone. Each guard checks the two conditions that
// its own event does not report, so the callers have to store the new value before they signal.
bool QJElevationController::canSubscribeOnClient(JXFiniteStateMachine* m, const void*) {
    const auto& c = self(m);
    return c.fPhoneSourceAvailable && c.fSessionType != 0;
}
// Also guards the way back from the wait: a phone that returns is taken up again if clients and
// session are still there.
bool QJElevationController::canSubscribeOnSource(JXFiniteStateMachine* m, const void*) {
    const auto& c = self(m);
    return c.fElevationClients > 0 && c.fSessionType != 0;
}
bool QJElevationController::canSubscribeOnWorkout(JXFiniteStateMachine* m, const void*) {
    const auto& c = self(m);
    return c.fElevationClients > 0 && c.fPhoneSourceAvailable;
}

// The event parameter does not change what the action does; it gives each row of the table a
// function of its own.
template <QJElevationController::Event E>
void QJElevationController::doSubscribe(JXFiniteStateMachine* m, const void*) {
    self(m).subscribe(true, "doSubscribe");
}
template <QJElevationController::Event E>
void QJElevationController::doUnsubscribe(JXFiniteStateMachine* m, const void*) {
    self(m).subscribe(false, "doUnsubscribe");
}
// The phone stays subscribed while the timer runs, so a short loss of the connection does not
// switch the source. With the default interval the wait lasts 15 s.
template <QJElevationController::Event E>
void QJElevationController::doWaitToUnsubscribe(JXFiniteStateMachine* m, const void*) {
    auto& c = self(m);
    PVLOG_DEFAULT(elevationLog(), "WorkoutElevation,subs,phone,waitingToUnsubscribe");
    // Without a universe there is no timer, and the wait then lasts until another event ends it.
    if (!c.fUnsubscribeTimer)
        return;
    // The timer takes a delay that is no positive number for "never": no wait fires at once instead.
    const double wait = c.fElevationSourceTimeoutInterval;
    if (wait > 0)
        c.fUnsubscribeTimer->setNextFireAfterDelay(wait, kQJTimerNever);
    else
        c.fUnsubscribeTimer->setNextFireTime(PVAbsoluteTimeGetCurrent(), kQJTimerNever);
}
// The subscription was not dropped when the wait began, so stopping the timer is all it takes to
// go on.
template <QJElevationController::Event E>
void QJElevationController::doCancelWaitToUnsubscribe(JXFiniteStateMachine* m, const void*) {
    PVLOG_DEFAULT(elevationLog(), "WorkoutElevation,subs,phone,cancelWaitingToUnsubscribe");
    self(m).disarmTimer();
}

// Losing the clients or the session ends a subscription at once, whether it is active or waiting.
// Losing the phone leads to the wait first, and from there the timer ends it or the returning
// phone restores it.
const JXFiniteStateMachine::Transition QJElevationController::kTransitions[10] = {
    {kSubscribed, ENoActiveClients, kNotSubscribed, JXFiniteStateMachine::guardAlways,
     &doUnsubscribe<ENoActiveClients>},
    {kSubscribed, ESourceUnavailable, kWaitingToUnsubscribe, JXFiniteStateMachine::guardAlways,
     &doWaitToUnsubscribe<ESourceUnavailable>},
    {kSubscribed, EWorkoutStop, kNotSubscribed, JXFiniteStateMachine::guardAlways,
     &doUnsubscribe<EWorkoutStop>},
    {kNotSubscribed, EClientActive, kSubscribed, &canSubscribeOnClient, &doSubscribe<EClientActive>},
    {kNotSubscribed, ESourceAvailable, kSubscribed, &canSubscribeOnSource, &doSubscribe<ESourceAvailable>},
    {kNotSubscribed, EWorkoutStart, kSubscribed, &canSubscribeOnWorkout, &doSubscribe<EWorkoutStart>},
    {kWaitingToUnsubscribe, ENoActiveClients, kNotSubscribed, JXFiniteStateMachine::guardAlways,
     &doUnsubscribe<ENoActiveClients>},
    {kWaitingToUnsubscribe, ESourceAvailable, kSubscribed, &canSubscribeOnSource,
     &doCancelWaitToUnsubscribe<ESourceAvailable>},
    {kWaitingToUnsubscribe, ETimerExpires, kNotSubscribed, JXFiniteStateMachine::guardAlways,
     &doUnsubscribe<ETimerExpires>},
    {kWaitingToUnsubscribe, EWorkoutStop, kNotSubscribed, JXFiniteStateMachine::guardAlways,
     &doUnsubscribe<EWorkoutStop>},
};

QJElevationController::QJElevationController(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                             std::shared_ptr<QJElevationRecorderDb> elevationDb,
                                             std::shared_ptr<Aggregator> aggregator,
                                             const QJMotionSettings* settings)
    : fElevationDb(std::move(elevationDb)), fSignificantElevationAggregator(std::move(aggregator)),
      fWorkoutSignificantElevation(
          std::make_unique<QJSignificantElevationEstimator>("WorkoutSignificantElevation")),
      fPhoneSignificantElevation(
          std::make_unique<QJSignificantElevationEstimator>("MTX_PhoneSignificantElevation")),
      fWatchSignificantElevation(
          std::make_unique<QJSignificantElevationEstimator>("MTX_WatchSignificantElevation")),
      fMotionStateObserverClient(std::make_unique<ObserverClient>()), fUniverse(universe),
      fFusion(std::make_unique<QJWorkoutElevationFusion>()) {
    // Without a universe the controller has no timer, no session observer and no timeout read from
    // the settings; its methods check for the missing timer and universe.
    if (!fUniverse)
        return;
    fUnsubscribeTimer = fUniverse->silo()->newTimer();
    // The callback captures nothing and gets the controller back from the context pointer. That
    // pointer is raw, so the client must not outlive the controller.
    fMotionStateObserverClient->client = QJMotionStateObserver_Type::Client::create(
        [](int, const QJMotionStateObserver_Type::Notification& n,
           const QJMotionStateObserver_Type::NotificationData& d, void* context) {
            if (n == QJMotionStateObserver_Type::kNotificationSession)
                static_cast<QJElevationController*>(context)->onMotionStateObserverNotification(d.session);
        },
        this, fUniverse);
    fMotionStateObserverClient->client->registerForNotification(
        QJMotionStateObserver_Type::kNotificationSession);
    // Given settings take part in the lookup of the timeout, and 15 s is the default in both
    // cases.
    const QJMotionDefaultsWrite<double> timeout =
        settings ? QJMotionDefaultsWrite<double>(settings, "ElevationSourceTimeoutInterval", 15.0)
                 : QJMotionDefaultsWrite<double>("ElevationSourceTimeoutInterval", 15.0);
    fElevationSourceTimeoutInterval = timeout.value;
    // The handler holds a weak pointer, so it does not keep the token alive; once the destructor
    // has dropped fAlive, a late firing returns before it touches the controller.
    std::weak_ptr<int> alive = fAlive;
    fUnsubscribeTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        // The wait is over, so the phone stops being a source before the transition unsubscribes
        // from it.
        fPhoneSourceAvailable = false;
        signal(ETimerExpires);
    });
}

QJElevationController::~QJElevationController() {
    // The token goes first, so that a timer handler already on its way finds it expired. The timer
    // and the observer client, which both lead back to this object, follow before the other
    // members are destroyed.
    fAlive.reset();
    if (fUnsubscribeTimer)
        fUnsubscribeTimer->invalidate();
    fMotionStateObserverClient.reset();
}

// The controller raises its events through here and not on the machine directly, so the check
// after the transition covers them all.
void QJElevationController::signal(Event event) {
    fStateMachine.signal(event, nullptr);
    // A lost phone is still the source only while its wait runs: where no wait began (no subscription
    // yet) or the wait ended otherwise (the session or the clients went), a flag kept set would let the
    // next session or client subscribe to the absent phone, and the watch's own entries would reach no
    // client for the whole workout.
    if (!fPhoneReportedAvailable && fStateMachine.currentState != kWaitingToUnsubscribe)
        fPhoneSourceAvailable = false;
}

void QJElevationController::disarmTimer() {
    if (fUnsubscribeTimer)
        fUnsubscribeTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
}

// The common end of the subscribing and unsubscribing transitions: it sets up the local fusion or
// estimator first and then tells the odometer notifier.
void QJElevationController::subscribe(bool on, const char* function) {
    PVLOG_DEFAULT(elevationLog(), "WorkoutElevation,subs,phone,%d", int(on));
    PVLOG_DEBUG(elevationLog(), "WorkoutElevation,%s", function);
    // With the watch's own elevation the fusion has to know whether the phone takes part, and
    // phone entries still queued are dropped when it leaves. Without it the workout's estimate
    // starts again at each change of the subscription.
    if (watchElevationCapability()) {
        fFusion->setPhoneSource(on);
        if (!on)
            fFusion->clearPhoneQueue();
    } else {
        fWorkoutSignificantElevation->reset();
    }
    // Ends a wait that may still be running. If a workout stops during the wait, a timer left
    // armed would fire later and mark the phone unavailable, even if it had come back by then.
    disarmTimer();
    if (!fUniverse)
        return;
    // With no vendor or no odometer notifier the request is left out, but the local changes above
    // stand.
    if (auto vendor = fUniverse->vendor())
        if (auto odometer = vendor->proxyForService<QJOdometerNotifierProtocol>("QJOdometerNotifier"))
            odometer->updatePhoneWorkoutElevationSubscription(on);
}

// Takes the total number of clients, not a change of it, and ignores a repeated total. Going from
// 1 to 2 clients signals EClientActive again, for which the table has no row once subscribed.
void QJElevationController::updateElevationSubscriptionClient(int clients) {
    if (clients == fElevationClients)
        return;
    fElevationClients = clients;
    PVLOG_INFO(elevationLog(), "WorkoutElevation,clients,%d", clients);
    signal(clients <= 0 ? ENoActiveClients : EClientActive);
}

void QJElevationController::updatePhoneConnectionStatus(bool connected, bool elevationAvailable) {
    PVLOG_DEFAULT(elevationLog(), "WorkoutElevation,phone connection,prev,%d,curr,%d,elev,%d",
                  int(fPhoneSourceAvailable), int(connected), int(elevationAvailable));
    const bool now = connected && elevationAvailable;
    // Stored before the signal, because signal() compares it with the state to decide whether the
    // phone may still count as a source.
    fPhoneReportedAvailable = now;
    // During a session the loss of a phone in use is not written to fPhoneSourceAvailable here. If
    // the machine is subscribed, the wait begins; if it is not, signal() clears the flag at once.
    if (fSessionType != 0 && fPhoneSourceAvailable && !now) {
        // The flag falls when the wait ends, so phone entries are still taken meanwhile.
        signal(ESourceUnavailable);
        return;
    }
    // Without a session, or with the phone present, the report takes effect at once. The flag is
    // what canSubscribeOnClient and canSubscribeOnWorkout read when a client or a workout comes
    // later.
    fPhoneSourceAvailable = now;
    signal(now ? ESourceAvailable : ESourceUnavailable);
}

void QJElevationController::onMotionStateObserverNotification(const QJWorkoutUpdate& update) {
    if (fUniverse)
        fUniverse->silo()->assertInside();
    PVTraceActivity activity("QJ: QJElevationController::onMotionStateObserverNotification");
    PVLOG_DEBUG(QJNotifierDetail::log(),
                "{\"msg%{public}.0s\":\"QJElevationController::onMotionStateObserverNotification\", "
                "\"event\":%{public, location:escape_only}s, \"this\":\"%{public}p\"}",
                "", "activity", static_cast<void*>(this));
    // The observer publishes its session again whenever a workout update changes the predicted type (a
    // retracted stop alert does, mid-workout), stamped with that update's own time: the same user type
    // while a session runs is still the running workout (a new one comes after the stop's type 0), whose
    // climb, fusion and history offsets must go on rather than start again from zero.
    if (fSessionType != 0 && update.userType == fSessionType) {
        PVLOG_DEBUG(elevationLog(), "WorkoutElevation,session,unchanged,type,%d,startTime,%.3f",
                    int(fSessionType), fSessionStartTime);
        return;
    }
    // The statistics belong to the session that is ending, so they are logged under its type
    // before the new type replaces it and before the fusion is reset.
    if (fSessionType != 0)
        fFusion->logAndClearStatistics(fSessionType);
    // Stored before the signal below, since the guards for a new client and a returning phone read
    // it, as do the entry methods.
    fSessionType = update.userType;
    fSessionStartTime = update.startTime;
    // The estimates and the fusion start again at the start and at the end of a session, so a
    // workout's figures begin without the climb that came before it.
    fWorkoutSignificantElevation->init();
    if (fElevationDb)
        fElevationDb->resetRunningState();
    fFusion->reset();
    fPhoneSignificantElevation->init();
    fWatchSignificantElevation->init();
    // A direct change from one workout type to another signals EWorkoutStart again; a machine that
    // is already subscribed has no row for it and keeps its subscription.
    signal(fSessionType != 0 ? EWorkoutStart : EWorkoutStop);
}

// Writes the workout's current record after each update of its estimate. The aggregator takes
// precedence over the database, and with neither of them the record is not stored.
void QJElevationController::recordSignificantElevation() {
    // The aggregator's own add: its first accessible store aggregates once and marks the aggregator,
    // which its owner shares, aggregated.
    if (fSignificantElevationAggregator)
        fSignificantElevationAggregator->addRecord(fWorkoutSignificantElevation->record());
    else if (fElevationDb)
        fElevationDb->addSuspectRecord(fWorkoutSignificantElevation->record());
}

// Keeps the clients' totals apart from the counters of the streams. Watch counts of 100 and 130
// publish 100 and 130; if the fused stream then begins at 5, the total stays 130, and its next
// count of 12 adds 7 and gives 137.
QJElevationChangeEntry QJElevationController::published(QJElevationChangeEntry entry, Stream stream) {
    Published& p = fPublished;
    // An entry without a stream changes no total and no reference; it just carries the present
    // totals out.
    if (stream != Stream::kNone) {
        // The first entry sets the totals to its own counts, so the series starts where its source
        // stands and not at zero.
        if (!p.started) {
            p.started = true;
            p.ascended = entry.elevationAscended;
            p.descended = entry.elevationDescended;
        } else if (stream == p.stream) {
            // A counter below its previous value (its source restarted) adds nothing.
            if (entry.elevationAscended > p.streamAscended)
                p.ascended += entry.elevationAscended - p.streamAscended;
            // Descent is compared on its own, so a fall in one counter does not hold back the
            // other.
            if (entry.elevationDescended > p.streamDescended)
                p.descended += entry.elevationDescended - p.streamDescended;
        }
        // The reference moves even when a counter fell. After 130 a restarted count of 4 adds
        // nothing, and a following 10 adds 6.
        p.stream = stream;
        p.streamAscended = entry.elevationAscended;
        p.streamDescended = entry.elevationDescended;
    }
    entry.elevationAscended = p.ascended;
    entry.elevationDescended = p.descended;
    return entry;
}

QJElevationChangeEntry QJElevationController::elevationUpdatePhone(const QJElevationChangeEntry& entry) {
    QJElevationChangeEntry result = emptyEntry();
    PVLOG_DEFAULT(elevationLog(),
                  "WorkoutElevation,onElevationPhone,fusionInput,startTime,%.3f,ascended,%d,descended,%d",
                  entry.startTime, int(entry.elevationAscended), int(entry.elevationDescended));
    // Outside a session the fusion and the estimates are left alone, and the caller gets the
    // totals published so far.
    if (fSessionType == 0)
        return published(result, Stream::kNone);
    Stream stream = Stream::kNone;
    // An entry with both counters at zero is not fed to the fusion and names no stream, so it
    // cannot become the reference for the next difference.
    if (hasChange(entry)) {
        stream = Stream::kFused;
        result = fFusion->feedPhoneBaroElevation(entry);
        PVLOG_DEFAULT(
            elevationLog(),
            "WorkoutElevation,onElevationPhone,fusionOutput,startTime,%.3f,ascended,%d,descended,%d",
            result.startTime, int(result.elevationAscended), int(result.elevationDescended));
        fWorkoutSignificantElevation->update(result.startTime, result.elevationAscended,
                                             result.elevationDescended, result.source);
        recordSignificantElevation();
    }
    fPhoneSignificantElevation->update(result.startTime, result.elevationAscended, result.elevationDescended,
                                       kQJElevationSourcePhone);
    QJFitnessTrackingMTX::instance().setPhoneElevation(
        fPhoneSignificantElevation->record().elevationAscended);
    return published(result, stream);
}

// Appends at most one entry to out. The vector that entry points into must not be out itself:
// push_back may move its elements, and entry is read again afterwards.
void QJElevationController::elevationUpdateWatch(std::vector<QJElevationChangeEntry>::const_iterator entry,
                                                 std::vector<QJElevationChangeEntry>& out) {
    const bool capability = watchElevationCapability();
    const bool inSession = fSessionType != 0;
    // Runs for each entry, also while the phone is the source, so the quality is up to date when
    // watch entries are used again. It has to precede the reading of fResult below.
    if (capability)
        fPressureQualityController.update(entry->deltaSteps, fSessionType, entry->flightFailFlags,
                                          entry->pressureAmplitude);
    // Subscribed and waiting both count as the phone being in charge; publishing watch entries
    // then would mix the two sources.
    if (fStateMachine.currentState == kNotSubscribed && hasChange(*entry)) {
        QJElevationChangeEntry copy = *entry;
        if (capability && inSession)
            copy.pressureQuality = fPressureQualityController.fResult;
        // Every watch entry: debug lines.
        PVLOG_DEBUG(elevationLog(),
                    "WorkoutElevation,onElevationWatch,fusionInput,startTime,%.3f,ascended,%d,descended,%d,"
                    "pressureAmplitude,%f,pressureQuality,%d,deltaSteps,%d",
                    copy.startTime, int(copy.elevationAscended), int(copy.elevationDescended),
                    double(copy.pressureAmplitude), int(copy.pressureQuality), copy.deltaSteps);
        copy.source = kQJElevationSourceWatch;
        // Outside a session the copy goes on without the fusion, with its source set to the watch.
        if (inSession) {
            copy = fFusion->feedWatchBaroElevation(copy);
            PVLOG_DEBUG(
                elevationLog(),
                "WorkoutElevation,onElevationWatch,fusionOutput,startTime,%.3f,ascended,%d,descended,%d",
                copy.startTime, int(copy.elevationAscended), int(copy.elevationDescended));
        }
        // The clients' counts follow the watch's own barometer through any app's workout: the fusion
        // restarts at each session and may take nothing from a barometer it grades bad, which would drop
        // what was climbed or descended meanwhile. The fused entry feeds the workout's own figures.
        QJElevationChangeEntry shown = copy;
        // If the barometer stands at 40 up and 10 down and the fusion returns 25 and 5, the
        // clients' totals follow 40 and 10 while the workout's estimate below gets 25 and 5. The
        // time and the source are those of the fused entry.
        shown.elevationAscended = entry->elevationAscended;
        shown.elevationDescended = entry->elevationDescended;
        out.push_back(published(shown, Stream::kWatch));
        if (capability && inSession) {
            fWorkoutSignificantElevation->update(copy.startTime, copy.elevationAscended,
                                                 copy.elevationDescended, copy.source);
            recordSignificantElevation();
        }
    }
    // Independent of the state machine: the watch's own climb is tracked through the whole
    // session, also while the phone supplies the published entries.
    if (inSession) {
        fWatchSignificantElevation->update(entry->startTime, entry->elevationAscended,
                                           entry->elevationDescended, kQJElevationSourceWatch);
        QJFitnessTrackingMTX::instance().setWatchElevation(
            fWatchSignificantElevation->record().elevationAscended);
    }
}

// Locations are passed on whether or not a session runs and whichever source is in charge; no
// state of the controller itself changes.
void QJElevationController::feedOdometer(const QJOdometerEntry& entry) {
    fFusion->feedLocation(entry);
}
