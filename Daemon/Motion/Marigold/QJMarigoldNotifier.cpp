/*
 * Takes platform heart-rate samples on the silo, passes them through the interpolator and hands
 * the results to clients and statistics, while raw samples go to their own clients, the all-day
 * log and the onset tracker. It also chooses whether the platform stream is off, passive or
 * active, from client registrations, workout events, preferences, periodic reads and an outside
 * provider whose samples switch the stream off. Mode requests meet in setWSMarigoldMode, which
 * needs the mutex held. Blocks that run later carry a weak reference to fLifetime and do nothing
 * once it has expired.
 */
#include "Daemon/Motion/Marigold/QJMarigoldNotifier.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Marigold/QJMarigoldLog.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALHeartRate.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/Health/PVHeartRateManager.h"
#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

using Type = QJMarigoldNotifier_Type;
using MediatorType = QJMotionStateMediator_Type;

constexpr double kModeDelay = 3;          // s from a request to the mode's re-evaluation
constexpr double kForegroundTimeout = 6;  // s, the interpolator's timeout while an app is in front
constexpr double kBackgroundTimeout = 30; // s otherwise
constexpr const char* kUser = "mobile";
constexpr const char* kWorkoutPreferencesChanged = "com.veltrix.Workout/Prefs";

// Writes out only if the preference exists and is a boolean; otherwise the caller's variable keeps
// the value it had.
bool boolPreference(const char* domain, const char* key, bool& out) {
    auto value = PVCast<PVBoolean>(PVPreferences::copyAppValue(key, domain, kUser));
    if (value)
        out = value->value();
    return bool(value);
}

template <typename T> T setting(const QJMotionSettings* settings, const char* key, const T& absent) {
    return settings ? QJMotionDefaultsWrite<T>(settings, key, absent).value
                    : QJMotionDefaultsWrite<T>(key, absent).value;
}

// The platform stream's delivery queue: the silo's own queue where it has one.
PVDispatchQueueRef queueOf(const std::shared_ptr<QJSilo>& silo) {
    // Null means that the silo has no dispatch queue of its own; the data handler then has to move
    // each sample to the silo itself.
    auto dispatch = std::dynamic_pointer_cast<QJDispatchSilo>(silo);
    return dispatch ? dispatch->queue() : nullptr;
}

} // namespace

// The notifier's subscriptions to its neighbours. Their callbacks get the notifier as a bare
// pointer, so they must be gone before it is.
struct QJMarigoldNotifier::Clients {
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> calorimetry;
    std::unique_ptr<MediatorType::Client> mediator;
    std::unique_ptr<QJAppMonitor_Type::Client> appMonitor;
    PVNotifyToken preferencesToken = kPVNotifyTokenNone;
};

// The interpolator starts without a user rate and with the background timeout, which holds until
// the application monitor reports a foreground state. The mode is set last, once preferences,
// manager and subscriptions are in place.
QJMarigoldNotifier::QJMarigoldNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                       const QJMotionSettings* settings)
    : Type::Notifier(Type::kServiceName, universe), fBodyMetrics(QJBodyMetricsMotionDefaults()),
      fModeTimer(universe->silo()->newTimer()), fInterpolator(-1, kBackgroundTimeout),
      fStatistics([this](const ALActivityLog& entry) { sendToActivityLogger(entry); }),
      fOnsetTracker(&fBodyMetrics, 90, 300), fClients(std::make_unique<Clients>()),
      fPeriodicReadTimer(universe->silo()->newTimer()), fReadDurationTimer(universe->silo()->newTimer()) {
    std::weak_ptr<int> alive = fLifetime;
    fModeTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        MutexLock lock(mutex());
        // This one timer ends a provider's hold on the stream and also applies delayed client
        // changes. The hold must be cleared first, or the re-evaluation would again come out as
        // off.
        fProviderHoldsStreamOff = false;
        reevaluateMode();
    });
    fNotifyHROnset = setting<bool>(settings, "NotifyHROnset", true);

    fClients->calorimetry = QJVerbenametryNotifier_Type::Base::create(
        QJVerbenametryNotifier_Type::kServiceName, Type::kServiceName,
        [](int, const int32_t& n, const QJVerbenametryNotifier_Type::NotificationData& d, void* context) {
            static_cast<QJMarigoldNotifier*>(context)->onUserInfoNotification(n, d.bodyMetrics);
        },
        this, universe);
    fClients->calorimetry->registerForNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics);

    // In a build without a user interface fManager stays null. The mode is still tracked then, but
    // no platform stream is started, so each use of the manager checks for it.
    if (!QJPlatformInfo::isNonUIBuild())
        fManager = PVHeartRateManager::create();

    fClients->mediator = MediatorType::Client::create(
        [](int, const MediatorType::Notification& n, const MediatorType::NotificationData& d, void* context) {
            static_cast<QJMarigoldNotifier*>(context)->onMotionStateMediatorNotification(n, d.workoutEvent);
        },
        this, universe);
    fClients->mediator->registerForNotification(MediatorType::kNotificationWorkoutEvent);
    fClients->appMonitor = QJAppMonitor_Type::Client::create(
        [](int, const QJAppMonitor_Type::Notification& n, const QJAppMonitor_Type::NotificationData&,
           void* context) { static_cast<QJMarigoldNotifier*>(context)->onAppMonitorNotification(n); },
        this, universe);
    // Of these, just the three foreground kinds give the short timeout; the others, registration
    // and its end included, lead to the background one.
    for (auto n : {QJAppMonitor_Type::kNotificationBackgroundTaskSuspended,
                   QJAppMonitor_Type::kNotificationForegroundRunning,
                   QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime,
                   QJAppMonitor_Type::kNotificationForegroundRunningObscured,
                   QJAppMonitor_Type::kNotificationBackgroundRunning,
                   QJAppMonitor_Type::kNotificationRegistered, QJAppMonitor_Type::kNotificationUnregistered})
        fClients->appMonitor->registerForNotification(n);

    fPeriodicReadInterval = setting<double>(settings, "PeriodicHeartRateReadInterval", 0);
    fPeriodicReadDuration = setting<double>(settings, "PeriodicHeartRateReadDuration", 0);
    fPeriodicReadTimer->setHandler([this, alive] {
        if (alive.lock())
            onPeriodicRead();
    });
    fReadDurationTimer->setHandler([this, alive] {
        if (alive.lock())
            onReadDuration();
    });
    // Both settings default to 0, which leaves periodic reading off. Once started, the timer is
    // set again by its own handler, onPeriodicRead.
    if (fPeriodicReadInterval > 0 && fPeriodicReadDuration > 0)
        fPeriodicReadTimer->setNextFireAfterDelay(fPeriodicReadInterval);

    // The workout application's preference notice comes on the notification queue; the re-read runs on the
    // silo, and only while the notifier lives.
    static PVDispatchQueueRef sQueue = PVDispatchQueue::createSerial("QJMarigoldNotifierPrefs");
    auto silo = universe->silo();
    fClients->preferencesToken = PVNotify::observe(
        kWorkoutPreferencesChanged, sQueue,
        [this, alive, silo](PVNotifyToken) {
            silo->assertOutside();
            silo->async([this, alive] {
                if (alive.lock())
                    onWorkoutPreferencesChanged();
            });
        },
        this);
    readPreferences(true);

    // setWSMarigoldMode asserts that the mutex is held, even here in the constructor.
    MutexLock lock(mutex());
    setWSMarigoldMode(kModePassive);
}

// The preference observer goes first, so that it queues no more work, and shutdown then stops the
// stream and the timers. Releasing fLifetime turns blocks still waiting on the silo into no-ops
// before the remaining clients are destroyed.
QJMarigoldNotifier::~QJMarigoldNotifier() {
    if (fClients)
        PVNotify::cancel(fClients->preferencesToken);
    shutdown();
    fLifetime.reset();
    fClients.reset();
}

// The demo setting is read at construction only, the power-saving setting again at each preference
// notice. A missing value leaves the flag as it was.
void QJMarigoldNotifier::readPreferences(bool demoToo) {
    PVPreferences::synchronize(kWorkoutDomain, kUser);
    boolPreference(kWorkoutDomain, "EnablePowerSavingMode", fSessionTrackerAppPowerSavingModeEnabled);
    if (demoToo) {
        PVPreferences::synchronize(kDemoDomain, kUser);
        boolPreference(kDemoDomain, "StoreDemoMode", fStoreDemoMode);
    }
}

// Can be called more than once: the destructor calls it too, and a second call returns at the
// isShutdown test. The base class's shutdown comes last, after the stream, the manager and the
// timers have been dealt with.
void QJMarigoldNotifier::shutdown() {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    QJ_HR_DEBUG("QJMarigoldNotifier is shutting down.");
    if (fModeTimer)
        fModeTimer->invalidate();
    // With the pointer cleared, turnOffActiveMarigold below only resets its flag and cannot
    // schedule another re-evaluation.
    fModeTimer.reset();
    // This needs the manager to stop the updates, so it must come before fManager is released.
    setWSMarigoldMode(kModeOff);
    fManager.reset();
    if (fClients) {
        fClients->calorimetry.reset();
        fClients->mediator.reset();
    }
    for (auto* timer : {&fPeriodicReadTimer, &fReadDurationTimer}) {
        if (*timer)
            (*timer)->invalidate();
        timer->reset();
    }
    turnOffActiveMarigold();
    Type::Notifier::shutdown();
}

// ---- clients and the stream's mode ----

int QJMarigoldNotifier::countClients(const Notification* list, size_t count) {
    // The register and unregister methods call this with the mutex already held, so it depends on
    // a mutex that its owner may lock again.
    MutexLock lock(mutex());
    if (isShutdown())
        return 0;
    // Registrations are added up, not distinct clients: one client registered for two of the
    // listed notifications counts twice.
    int total = 0;
    for (size_t i = 0; i < count; ++i)
        if (auto* registrations = registrationsFor(list[i]))
            total += int(registrations->size());
    return total;
}

bool QJMarigoldNotifier::registerForNotificationInternal(Notification n) {
    Mutex& fMutex = mutex();
    PV_ASSERT((fMutex).__assertOwned());
    QJ_HR_INFO("MarigoldNotifier Added client for %d, count %d", int(n), countClients(&n, 1));
    // Clients of the other notifications take whatever the current mode delivers; only these two
    // kinds ask for active streaming.
    if (n == Type::kNotificationMarigoldActive || n == Type::kNotificationRawActive)
        turnOnActiveMarigold();
    return true;
}

bool QJMarigoldNotifier::unregisterForNotificationInternal(Notification n) {
    Mutex& fMutex = mutex();
    PV_ASSERT((fMutex).__assertOwned());
    QJ_HR_INFO("MarigoldNotifier Removed client for %d, count %d", int(n), countClients(&n, 1));
    const Notification active[] = {Type::kNotificationMarigoldActive, Type::kNotificationRawActive};
    // Streaming is wanted as long as either active kind has a registration, so both are counted
    // together. When a client of another kind leaves and streaming was not requested,
    // turnOffActiveMarigold returns without effect.
    if (countClients(active, 2) == 0)
        turnOffActiveMarigold();
    return true;
}

void QJMarigoldNotifier::turnOnActiveMarigold() {
    Mutex& fMutex = mutex();
    PV_ASSERT((fMutex).__assertOwned());
    if (fDidTurnOnActiveMarigold)
        return;
    // The wish is recorded at once, but the mode follows when the timer fires or another event
    // re-evaluates it sooner. A client that registers at 0 s and leaves at 2 s moves the timer to
    // 5 s, when the flag is false again and a passive stream simply continues.
    fDidTurnOnActiveMarigold = true;
    if (fModeTimer)
        fModeTimer->setNextFireAfterDelay(kModeDelay);
}

void QJMarigoldNotifier::turnOffActiveMarigold() {
    Mutex& fMutex = mutex();
    PV_ASSERT((fMutex).__assertOwned());
    if (!fDidTurnOnActiveMarigold)
        return;
    fDidTurnOnActiveMarigold = false;
    if (fModeTimer)
        fModeTimer->setNextFireAfterDelay(kModeDelay);
}

// Uses the recorded wish of the clients and leaves a provider's hold in place; only the mode timer
// ends that.
void QJMarigoldNotifier::reevaluateMode() {
    setWSMarigoldMode(fDidTurnOnActiveMarigold ? kModeActive : kModePassive);
}

void QJMarigoldNotifier::setWSMarigoldMode(WSMarigoldMode requested) {
    Mutex& fMutex = mutex();
    PV_ASSERT((fMutex).__assertOwned());
    // A provider's hold overrides every request, so callers may ask for passive or active without
    // checking it.
    WSMarigoldMode mode = fProviderHoldsStreamOff ? kModeOff : requested;
    // The demo store's watch never streams, nor does a pedestrian workout that saves power; off stays off.
    if (mode == kModeActive && (fStoreDemoMode || (fSessionTrackerAppPowerSavingModeEnabled &&
                                                   JXWorkout::isPedestrianWorkout(fWorkoutType)))) {
        mode = kModePassive;
        QJ_HR_INFO("Forcing passive mode,requestedHRMode,%d,fStoreDemoMode,%d,"
                   "fSessionTrackerAppPowerSavingModeEnabled,%d,fWorkoutType,%ld",
                   int(requested), int(fStoreDemoMode), int(fSessionTrackerAppPowerSavingModeEnabled),
                   long(fWorkoutType));
    }
    // The comparison is made after the overrides above: a request for active that was reduced to
    // passive does not restart a stream that is already passive.
    if (mode == fCurrentMode)
        return;
    if (fManager) {
        // The stop is made in the argument of this log line, so removing the line would also
        // remove the stop. The old updates end before the queue and the handler are replaced and
        // the new mode starts.
        QJ_HR_DEFAULT("vantaged called stop HR updates, status:%d", fManager->stopUpdates());
        fManager->setDeliveryQueue(queueOf(universe()->silo()));
        std::weak_ptr<int> alive = fLifetime;
        auto silo = universe()->silo();
        const bool onSiloQueue = queueOf(silo) != nullptr;
        fManager->setDataHandler(
            [this, alive, silo, onSiloQueue](const std::optional<PVHeartRateData>& data,
                                             const std::optional<PVHeartRateError>& error) {
                // On the silo's own queue the sample is handled directly; from any other queue it
                // is copied into a block for the silo. Both ways test the lifetime right before
                // the call.
                if (onSiloQueue) {
                    if (alive.lock())
                        handleWSMarigoldData(data, error);
                    return;
                }
                silo->async([this, alive, data, error] {
                    if (alive.lock())
                        handleWSMarigoldData(data, error);
                });
            });
    }
    switch (mode) {
    case kModeOff:
        QJ_HR_DEFAULT("Turning off HR");
        if (fManager)
            fManager->stopUpdates();
        break;
    case kModePassive:
        QJ_HR_DEFAULT("Turning on HR passively (opportunistically)");
        if (fManager)
            fManager->startOpportunisticUpdates();
        if (QJWattlogIsEnabled())
            QJWattlogLogEventDictionary(
                PVDictionary::create({{"Action", PVString::create("Turning off WSMarigold")}}), "vantaged");
        break;
    case kModeActive:
        QJ_HR_DEFAULT("Turning on HR actively");
        if (fManager)
            fManager->startStreamingUpdates(1);
        if (QJWattlogIsEnabled())
            QJWattlogLogEventDictionary(
                PVDictionary::create({{"Action", PVString::create("Turning on WSMarigold")}}), "vantaged");
        break;
    }
    // Stores the mode in effect, not the one requested. After an override ends, the wish must
    // therefore come from fDidTurnOnActiveMarigold through reevaluateMode.
    fCurrentMode = mode;
}

void QJMarigoldNotifier::onPeriodicRead() {
    MutexLock lock(mutex());
    // During a workout the read is skipped, but the timer below is still set, so reading resumes
    // after the workout. The interval counts from the start of a read: with 600 s and a duration
    // of 30 s, reads run from 600 to 630 and from 1200 to 1230.
    if (!fInSession) {
        setWSMarigoldMode(kModeActive);
        fReadDurationTimer->setNextFireAfterDelay(fPeriodicReadDuration);
    }
    fPeriodicReadTimer->setNextFireAfterDelay(fPeriodicReadInterval);
}

void QJMarigoldNotifier::onReadDuration() {
    MutexLock lock(mutex());
    // If a workout began during the read, the mode is left as the workout's events have set it.
    if (!fInSession)
        setWSMarigoldMode(kModePassive);
}

void QJMarigoldNotifier::onWorkoutPreferencesChanged() {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    // The new power-saving value takes effect at once, without the delay that client changes have.
    readPreferences(false);
    QJ_HR_DEFAULT("fSessionTrackerAppPowerSavingModeEnabled,%d,fDidTurnOnActiveMarigold,%d",
                  int(fSessionTrackerAppPowerSavingModeEnabled), int(fDidTurnOnActiveMarigold));
    reevaluateMode();
}

// ---- samples ----

int32_t QJMarigoldNotifier::convertMarigoldContext(int32_t context) {
    // The platform's values 0 to 6 move up by one to leave 0 free for no context: 0 becomes 1 and
    // 6 becomes 7, while 7 or -1 is logged and becomes 0.
    if (context >= 0 && context <= 6)
        return context + 1;
    QJ_HR_DEFAULT("Unrecognized WSHeartRateContext %{public}d, defaulting to None", context);
    return 0;
}

// The filter takes mode 1 only, so a sample that ends up with another value here is rejected and
// resets the filter's state.
int32_t QJMarigoldNotifier::convertMarigoldMode(int32_t mode) {
    switch (mode) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 4;
    default:
        return 0; // 3 and anything unknown
    }
}

void QJMarigoldNotifier::handleWSMarigoldData(const std::optional<PVHeartRateData>& data,
                                              const std::optional<PVHeartRateError>& error) {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    if (error)
        QJ_HR_DEFAULT("#Warning Error in getting marigold data: %{public}s",
                      (error->description + " (" + std::to_string(error->code) + ")").c_str());
    if (!data)
        QJ_HR_DEFAULT("#Warning Received nil marigold data");
    QJMarigoldData raw;
    raw.dataSource = 3;
    raw.interpolation = 2;
    raw.heartRate = data ? data->heartRate : 0;
    raw.confidence = data ? data->confidence : 0;
    // A failed or empty delivery still becomes a sample. The filter rejects it as an error, but
    // its start time takes a slot in the interpolator, so the gap gets filled.
    raw.error = error.has_value() || !data;
    // Both clocks are read on arrival, here machine time converted from nanoseconds to seconds and
    // below absolute time. The interpolator uses their difference to give its filled slots a
    // machine time.
    raw.timestamp = double(PVMachAbsoluteTime()) * 1e-9;
    raw.startTime = PVAbsoluteTimeGetCurrent();
    raw.staleness = std::numeric_limits<double>::infinity();
    raw.mode = data ? convertMarigoldMode(data->mode) : 0;
    raw.context = data ? convertMarigoldContext(data->context) : 0;
    logAllDayMarigold(raw);
    // May stay empty, when a rejected sample waits for a neighbour, or receive several records at
    // once, when an accepted sample or the timeout releases the waiting slots.
    MarigoldQueue out;
    fInterpolator.onWSMarigoldData(raw, out);
    for (const QJMarigoldData& record : out) {
        notifyClientsWithMarigoldData(record);
        fStatistics.addSample(record);
    }
    notifyRawMarigoldData(raw);
    // The tracker gets the sample after the records have gone out, so an onset that this sample
    // brings about is announced with a later record at the earliest.
    fOnsetTracker.pushMarigoldData(raw);
}

// A provider's sample goes to the clients as it is, past the filter, the interpolator, the
// statistics and the onset tracker.
void QJMarigoldNotifier::onProviderMarigoldData(double heartRate, double confidence, double timestamp) {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    QJMarigoldData record;
    record.dataSource = 4;
    record.interpolation = 2;
    record.heartRate = heartRate;
    record.confidence = confidence;
    record.error = false;
    record.timestamp = timestamp;
    record.startTime = PVAbsoluteTimeGetCurrent();
    record.staleness = 0;
    record.mode = 0;
    record.context = 0;
    notifyClientsWithMarigoldData(record);
    logAllDayMarigold(record);
    // Must be set before the mode call and stays until the mode timer fires. With provider samples
    // at 0, 2 and 4 s, the timer fires at 7 s and the platform stream comes back in the mode the
    // clients want.
    fProviderHoldsStreamOff = true;
    setWSMarigoldMode(kModeOff);
    // Each provider sample pushes the timer back: the stream stays off while they keep coming.
    if (fModeTimer)
        fModeTimer->setNextFireAfterDelay(kModeDelay);
}

void QJMarigoldNotifier::notifyClientsWithMarigoldData(const QJMarigoldData& record) {
    Type::NotificationData data;
    data.marigold = record;
    notifyClientsWithData(Type::kNotificationMarigold, data, false);
    notifyClientsWithData(Type::kNotificationMarigoldActive, data, false);
    QJMarigoldData onset;
    // The tracker is asked only during a workout, and each delivered record, whether measured,
    // filled or from a provider, is an occasion to ask.
    if (!fInSession || !fOnsetTracker.getOnsetMarigold(onset))
        return;
    if (!fNotifyHROnset) {
        QJ_HR_INFO("Skipping HRonset notification; defaults write NotifyHROnset to YES to enable.");
        // Returning here also keeps the onset from the statistics, not just from the clients.
        return;
    }
    data.marigold = onset;
    notifyClientsWithData(Type::kNotificationOnset, data, false);
    fStatistics.setOnset(onset, fOnsetTracker.onsetReason());
    fStatistics.setPersistedOnset(fOnsetTracker.persistedOnset().heartRate);
}

void QJMarigoldNotifier::notifyRawMarigoldData(const QJMarigoldData& raw) {
    Type::NotificationData data;
    data.marigold = raw;
    notifyClientsWithData(Type::kNotificationRaw, data, false);
    notifyClientsWithData(Type::kNotificationRawActive, data, false);
}

void QJMarigoldNotifier::logAllDayMarigold(const QJMarigoldData& sample) {
    // After the handler that produced it has returned, in a block of its own.
    std::weak_ptr<int> alive = fLifetime;
    // The block holds its own copy of the sample, since the caller's record is a local variable
    // that is gone by then, and takes the mutex for itself.
    universe()->silo()->async([this, alive, sample] {
        if (!alive.lock())
            return;
        MutexLock lock(mutex());
        // The sample's time travels in the record; the container's own time stays 0.0, as readers of the
        // log expect of this entry.
        ALActivityLog entry;
        ALQJAllDayHeartRate& rate = entry.mutableAllDayHeartRate();
        rate.setStartTime(sample.startTime);
        rate.setMode(uint32_t(sample.mode));
        rate.setConfidence(float(sample.confidence));
        rate.setHeartRate(float(sample.heartRate));
        sendToActivityLogger(entry);
    });
}

void QJMarigoldNotifier::sendToActivityLogger(const ALActivityLog& entry) {
    if (!fClients)
        return;
    QJActivityLoggerLogData(universe(), entry);
}

// ---- neighbours ----

void QJMarigoldNotifier::onUserInfoNotification(int32_t notification, const QJBodyMetrics& metrics) {
    // No lock is taken here; the update relies on running inside the silo. It assigns in place
    // because the onset tracker was constructed with the address of fBodyMetrics.
    universe()->silo()->assertInside();
    if (notification == QJVerbenametryNotifier_Type::kNotificationBodyMetrics)
        fBodyMetrics = metrics;
}

void QJMarigoldNotifier::onMotionStateMediatorNotification(int32_t notification,
                                                           const MediatorType::WorkoutEvent& event) {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    if (notification == MediatorType::kNotificationWorkoutEvent)
        onWorkoutEvent(event);
    // A workout event can change fWorkoutType and with it the power-saving rule for pedestrian
    // workouts, so the mode is checked again without delay.
    reevaluateMode();
}

// Takes a motion activity type, not a workout type. The user's limits are handed to the statistics
// as they stand at the start; later changes of the body metrics are not passed on from here.
void QJMarigoldNotifier::startSessions(int32_t activityType) {
    fInterpolator.startSession(QJMotionActivity::Type(activityType));
    fStatistics.startSession(QJMotionActivity::Type(activityType));
    fStatistics.setUserMaxMarigold(fBodyMetrics.hrmax);
    fStatistics.setUserMinMarigold(fBodyMetrics.hrmin);
    queryVitaraForHR();
}

void QJMarigoldNotifier::stopSessions() {
    fInterpolator.stopSession();
    fStatistics.stopSession();
}

void QJMarigoldNotifier::onWorkoutEvent(const MediatorType::WorkoutEvent& e) {
    auto start = [this](int32_t type) {
        // Stopping first closes the session of a previous workout when the type changes without a
        // stop event, and puts the interpolator back to its default rate.
        stopSessions();
        startSessions(JXWorkout::QJMotionActivityTypeFromJXWorkoutType(type));
        fInSession = true;
        fWorkoutType = type;
    };
    auto stop = [this] {
        stopSessions();
        fWorkoutType = 0;
        fInSession = false;
    };
    switch (e.eventType) {
    case MediatorType::kEventStart:
        // A repeated start of the running type is ignored, so it does not reset the filter's
        // warm-up or the statistics.
        if (e.workoutType != fWorkoutType)
            start(e.workoutType);
        break;
    case MediatorType::kEventStop:
        stop();
        break;
    case MediatorType::kEventUpdate:
        // An update without a workout counts as a stop. One with the current type changes nothing,
        // and one with a new type restarts the sessions.
        if (e.workoutType == 0 || e.workoutType == JXWorkout::kWorkoutTypeNone) {
            stop();
        } else if (e.workoutType != fWorkoutType) {
            // The platform is told of the new workout only if its type is known, but the sessions
            // below start for an unknown type as well.
            if (e.workoutType != JXWorkout::kWorkoutTypeUnknown && fManager)
                fManager->setUserWorkoutSession(workoutActivityCode(e.workoutType), e.locationType == 1);
            start(e.workoutType);
        }
        break;
    default:
        break;
    }
    // The tracker receives every event, including those ignored above, after fInSession and
    // fWorkoutType have been updated.
    fOnsetTracker.feedWorkoutEvent(e);
}

void QJMarigoldNotifier::onAppMonitorNotification(int32_t notification) {
    MutexLock lock(mutex());
    const bool foreground = notification == QJAppMonitor_Type::kNotificationForegroundRunning ||
                            notification == QJAppMonitor_Type::kNotificationForegroundRunningObscured ||
                            notification == QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime;
    // The shorter timeout means that rejected samples are filled with the last good value after 6
    // s instead of 30 s while an app is in front.
    const double timeout = foreground ? kForegroundTimeout : kBackgroundTimeout;
    QJ_HR_DEFAULT("Changing marigold interpolator timeout to %.1f", timeout);
    fInterpolator.setTimeout(timeout);
}

void QJMarigoldNotifier::queryVitaraForHR() {
    std::weak_ptr<int> alive = fLifetime;
    auto silo = universe()->silo();
    for (const char* type :
         {PVHealthStore::kTypeRestingHeartRate, PVHealthStore::kTypeWalkingHeartRateAverage}) {
        // The copy outlives the loop inside the callbacks, and as a std::string it is compared by
        // its text below, not by address.
        const std::string name = type;
        PVHealthStore::queryNewestSample(
            name, [this, alive, silo, name](const PVHealthStore::SampleQuery& answer) {
                // The answer is moved to the silo before anything of the notifier is touched. The
                // two queries are independent: an error or an empty answer for one type does not
                // hold back the other.
                silo->async([this, alive, name, answer] {
                    if (!alive.lock())
                        return;
                    MutexLock lock(mutex());
                    if (answer.error != 0) {
                        QJ_HR_ERROR("Vitara error type: %{public}s, error: %{public}s", name.c_str(),
                                    std::to_string(answer.error).c_str());
                        return;
                    }
                    if (answer.samples.empty())
                        return;
                    const PVHealthStore::QuantitySample& s = answer.samples.front();
                    // The last field is false for the resting rate and true for the walking
                    // average.
                    notifyHealthStatistic(QJMarigoldHealthStatistic{
                        s.start, s.end, s.value, name != PVHealthStore::kTypeRestingHeartRate});
                });
            });
    }
}

void QJMarigoldNotifier::notifyHealthStatistic(const QJMarigoldHealthStatistic& statistic) {
    Type::NotificationData data;
    data.healthStatistic = statistic;
    notifyClientsWithData(Type::kNotificationHealthStatistic, data, false);
}

namespace {
struct ActivityCodes {
    int32_t unlisted = 3000;
    std::vector<int32_t> codes; // workout types 1, 2, ...
};

// If the file cannot be read or is no dictionary, the table stays empty and every workout type
// gets the built-in unlisted code, 3000.
ActivityCodes readActivityCodes() {
    ActivityCodes table;
    const std::string path = PVResources::path("Motion/HeartRateWorkoutActivityCodes.plist");
    PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
    if (!root) {
        QJ_HR_FAULT("could not read the workout activity codes from %{public}s", path.c_str());
        return table;
    }
    int32_t v = 0;
    // Must be read before the list, because unusable entries there are filled with this value.
    if (auto unlisted = root->valueForKeyAs<PVNumber>("Unlisted"); unlisted && unlisted->getSInt32(v))
        table.unlisted = v;
    if (auto codes = root->valueForKeyAs<PVArray>("Codes"))
        for (size_t i = 0; i < codes->count(); ++i) {
            auto n = PVCast<PVNumber>(codes->valueAt(i));
            // An entry that is no fitting number still takes its place, so later ones keep their
            // index: if the second is unusable, type 2 gets the unlisted code and type 3 still
            // gets the third entry.
            table.codes.push_back(n && n->getSInt32(v) ? v : table.unlisted);
        }
    return table;
}
} // namespace

int32_t QJMarigoldNotifier::workoutActivityCode(int32_t workoutType) {
    // The file is read once, at the first call, and the table is shared by all later calls.
    static const ActivityCodes table = readActivityCodes();
    // Types count from 1 and the vector from 0: with five codes, type 5 reads index 4, while 0,
    // negative types and 6 get the unlisted code. Testing for less than 1 first keeps a negative
    // type out of the unsigned conversion.
    if (workoutType < 1 || size_t(workoutType) > table.codes.size())
        return table.unlisted;
    return table.codes[size_t(workoutType - 1)];
}
