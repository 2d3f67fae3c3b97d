/*
 * Publishes to registered clients whether fitness data may be collected, along with the workout
 * alert and sensor logging switches. A preference or privacy notice passes through observeNotice
 * to the notifier's silo, is read again into a member field and leaves as a notification; on the
 * watch, battery records arrive by a client callback instead. The on/off state goes out through
 * notifyClients, which takes number and record from currentState, so the fields must be stored
 * before it is called. The handlers work under the notifier's mutex. The adapter picks the variant
 * for the device, owns it and has it destroyed on the silo.
 */
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALWorkout.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Prefs/PVWatchLifestylePreferences.h"
#include "Platform/Privacy/PVPrivacyAccess.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <mutex>

namespace {

namespace Prefs = PVWatchLifestylePreferences;

PVLogRef legacyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

// The notifier's own lines go to the unified log's legacy category and, with a line end, to the legacy
// log (debug lines at level 2, faults at 0).
#define FITNESS_LOG(signature, type, level, format, ...)                                                     \
    QJ_COMMON_LOG_SIGNED(signature, QJCommonLogGenericHandle(), type, level,                                 \
                         format __VA_OPT__(, ) __VA_ARGS__)

// The template calls the registration hooks with its mutex held.
void assertMutexHeld(bool owned, const char* function) {
    // The caller evaluates the ownership test and passes its own name, so the failure report names
    // the hook or method that was entered without the mutex.
    if (!owned)
        PVAssertFail(__FILE__, __LINE__, function, "(fMutex).__assertOwned()", "ZIV assertion failed");
}

PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

PVLogRef workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}

} // namespace

// Writes value only when the key holds a boolean, so whatever the caller put there survives a
// missing key or one of another type. The result tells the two cases apart.
bool QJFitnessTrackingNotifier::hasBoolPreference(const char* domain, const char* key, bool& value) {
    auto b = PVCast<PVBoolean>(PVPreferences::copyAppValue(key, domain, Prefs::kUser));
    if (b)
        value = b->value();
    return b != nullptr;
}

bool QJFitnessTrackingNotifier::boolPreference(const char* domain, const char* key, bool absent) {
    // Seeding value with the fallback is enough, because the read leaves it alone when there is no
    // boolean; that is why the result can be ignored.
    bool value = absent;
    hasBoolPreference(domain, key, value);
    return value;
}

void QJFitnessTrackingNotifier::observeNotice(const std::string& notice,
                                              const std::vector<std::string>& domains,
                                              std::function<void()> onChange) {
    // The notices come on a queue of their own; the work runs on the silo, and only while this notifier
    // lives.
    static PVDispatchQueueRef sQueue = PVDispatchQueue::createSerial("QJFitnessTrackingNotifierPrefs");
    // The pending work holds only a weak reference to fLifetime, so it neither keeps the notifier
    // alive nor touches it after the destructor has dropped the token.
    std::weak_ptr<int> alive = fLifetime;
    QJSiloRef silo = universe()->silo();
    PVNotify::observe(
        notice, sQueue,
        [this, alive, silo, domains, onChange](PVNotifyToken) {
            // The hop to the silo comes before the lifetime test because the adapter also has the
            // notifier destroyed there; a test made on the notice queue could be outdated by the
            // time onChange ran.
            silo->async([this, alive, domains, onChange] {
                if (!alive.lock())
                    return;
                // Synchronizing comes first so that onChange reads the changed values. An empty
                // list, as the phone's variant passes, skips this step.
                for (const auto& d : domains)
                    PVPreferences::synchronize(d, Prefs::kUser);
                // Handlers such as refreshFitnessTrackingEnabled lock the same mutex again, so it
                // has to allow nested locking by its owner.
                MutexLock lock(mutex());
                onChange();
            });
        },
        this);
}

QJFitnessTrackingNotifier::QJFitnessTrackingNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJFitnessTrackingNotifier_Type::Notifier(QJFitnessTrackingNotifier_Type::kServiceName, universe) {
    FITNESS_LOG(__PRETTY_FUNCTION__, kPVLogTypeDebug, 2, "Finished constructing QJFitnessTrackingNotifier");
}

QJFitnessTrackingNotifier::~QJFitnessTrackingNotifier() {
    // Cancelling ends the observations registered with this object as their owner. Work already
    // queued on the silo is not cancelled; it finds the lifetime token expired and returns before
    // using the object.
    PVNotify::cancelAll(this);
    fLifetime.reset();
    shutdown();
}

std::string QJFitnessTrackingNotifier::notificationName(Notification n) {
    return std::to_string(n);
}

bool QJFitnessTrackingNotifier::validate(Notification n, const char* signature) {
    assertMutexHeld(mutex().__assertOwned(), signature);
    // Valid numbers run from 0 to 4, so -1 and 5 are both refused with a fault line, and the
    // registration hooks then return false.
    if (n < 0 || n > QJFitnessTrackingNotifier_Type::kNotificationAlwaysOnMotionSensorLogging) {
        FITNESS_LOG(signature, kPVLogTypeFault, 0,
                    "QJFitnessTrackingNotifier::Invalid notification: %{public}d", int(n));
        return false;
    }
    FITNESS_LOG(signature, kPVLogTypeDebug, 2, "QJFitnessTrackingNotifier::client count [%d]: %d", int(n),
                clientCount(n));
    return true;
}

bool QJFitnessTrackingNotifier::registerForNotificationInternal(Notification n) {
    if (!validate(n, __PRETTY_FUNCTION__))
        return false;
    // Any accepted registration publishes the on/off state, even one for 2, 3 or 4; those
    // notifications themselves are posted only where their own values change.
    notifyClients();
    return true;
}

bool QJFitnessTrackingNotifier::unregisterForNotificationInternal(Notification n) {
    return validate(n, __PRETTY_FUNCTION__);
}

// Takes the mutex itself although validate and notifyClients call it with the mutex held, so it
// can also be called from outside.
int QJFitnessTrackingNotifier::clientCount(Notification n) {
    MutexLock lock(mutex());
    return int(copyRegistrationsFor(n).size());
}

QJFitnessTrackingNotifier::Notification
QJFitnessTrackingNotifier::currentState(QJFitnessTrackingNotifier_Type::NotificationData& data) {
    using Type = QJFitnessTrackingNotifier_Type;
    MutexLock lock(mutex());
    // The number and the record can differ: the number says whether data is collected now, the
    // record carries the user's switch. On a watch with the switch on and charger type 3, the
    // result is notification 1 with the record {true, 3}.
    const bool active = isTrackingActive();
    data = Type::NotificationData{fFitnessTrackingEnabled, powerSource()};
    return active ? Type::kNotificationFitnessTrackingEnabled : Type::kNotificationFitnessTrackingDisabled;
}

void QJFitnessTrackingNotifier::notifyClients() {
    using Type = QJFitnessTrackingNotifier_Type;
    assertMutexHeld(mutex().__assertOwned(), __PRETTY_FUNCTION__);
    Type::NotificationData data;
    const Notification n = currentState(data);
    // Only the current state is kept: a client registering for 1 after tracking came back on must not
    // hear the old "suspended".
    clearLastNotificationData(n == Type::kNotificationFitnessTrackingEnabled
                                  ? Type::kNotificationFitnessTrackingDisabled
                                  : Type::kNotificationFitnessTrackingEnabled);
    // Without clients for this state nothing is posted, but the activity-log record below is still
    // sent.
    if (clientCount(n) > 0)
        notifyClientsWithData(n, data, true);
    logActivity();
}

void QJFitnessTrackingNotifier::logActivity() {
    ALActivityLog entry;
    entry.setTimestamp(PVAbsoluteTimeGetCurrent());
    entry.mutableFitnessTracking().setFitnessTrackingEnabled(fFitnessTrackingEnabled);
    QJActivityLoggerLogData(universe(), entry);
}

// Publishes even when the value read equals the stored one, unlike the logging mode and the
// workout alerts, which compare first. The store must precede notifyClients, since currentState
// reads the field.
void QJFitnessTrackingNotifier::refreshFitnessTrackingEnabled() {
    MutexLock lock(mutex());
    fFitnessTrackingEnabled = isFitnessTrackingEnabled();
    notifyClients();
}

void QJFitnessTrackingNotifier::setMotionSensorLoggingMode(int state) {
    MutexLock lock(mutex());
    // The field starts at 0, which is neither mode, so the first reading is posted even when
    // logging is off: 1 differs from 0 and goes out as false. A later 1 returns here.
    if (state == fMotionSensorLoggingMode)
        return;
    fMotionSensorLoggingMode = state;
    PVLOG_DEFAULT(motionLog(), "{\"msg%{public}.0s\":\"Motion Sensor Logging\", \"Always On\":%{public}hhd}",
                  "", char(state == 2));
    // The record type is shared by all notifications; here its fitnessTrackingEnabled member
    // carries the logging switch and the power source stays 0.
    notifyClientsWithData(QJFitnessTrackingNotifier_Type::kNotificationAlwaysOnMotionSensorLogging,
                          QJFitnessTrackingNotifier_Type::NotificationData{state == 2, 0}, true);
}

struct QJFitnessTrackingNotifierWatch::DaemonStatusLink {
    std::unique_ptr<QJDaemonStatus_Type::Client> client;
    // A static function because the client takes a plain callback; context is the watch notifier
    // that passed itself to Client::create.
    static void onBatteryNotification(int, const QJDaemonStatus_Type::Notification& n,
                                      const QJDaemonStatus_Type::NotificationData& data, void* context) {
        auto* self = static_cast<QJFitnessTrackingNotifierWatch*>(context);
        MutexLock lock(self->mutex());
        if (n != QJDaemonStatus_Type::kNotificationBattery) {
            PVLOG_DEFAULT(legacyLog(), "#Warning Un-handled notification,%d", int(n));
            return;
        }
        // Any change of type is published, not only to or from the charger, because the record
        // carries the type. Going from 0 to 1 keeps the same notification number but sends a new
        // power source. The field is stored first so that currentState sees it.
        if (self->fChargerType != data.battery.chargerType) {
            self->fChargerType = data.battery.chargerType;
            self->notifyClients();
        }
        if (self->fChargerType == kOnCharger)
            PVLOG_DEFAULT(legacyLog(), "#Notice Device on-charger, suspending activity tracking.");
    }
};

QJFitnessTrackingNotifierWatch::QJFitnessTrackingNotifierWatch(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJFitnessTrackingNotifier(universe), fDaemonStatus(std::make_unique<DaemonStatusLink>()) {
    // The observers are set up before the first readings, so a change made after a reading still
    // brings a notice and a new reading.
    observeNotice(PVPreferences::changeNotificationName(Prefs::kPrivacyDomain), {Prefs::kPrivacyDomain},
                  [this] { refreshFitnessTrackingEnabled(); });
    observeNotice(PVPreferences::changeNotificationName(Prefs::kSessionTrackerDomain),
                  {Prefs::kSessionTrackerDomain}, [this] { updateWorkoutAlertFlags(); });
    observeNotice(PVPreferences::changeNotificationName(Prefs::kGeneralDomain), {Prefs::kGeneralDomain},
                  [this] { setMotionSensorLoggingMode(isAlwaysOnMotionSensorLoggingEnabled() ? 2 : 1); });
    // Stored without publishing, and before the battery client exists, because a battery record
    // may publish the state and needs the real switch by then.
    setFitnessTrackingEnabled(isFitnessTrackingEnabled());
    fDaemonStatus->client =
        QJDaemonStatus_Type::Client::create(&DaemonStatusLink::onBatteryNotification, this, universe);
    fDaemonStatus->client->registerForNotification(QJDaemonStatus_Type::kNotificationBattery);
    // Both fields and the logging mode are still 0 here, so these first readings count as changes
    // and are posted.
    updateWorkoutAlertFlags();
    setMotionSensorLoggingMode(isAlwaysOnMotionSensorLoggingEnabled() ? 2 : 1);
}

QJFitnessTrackingNotifierWatch::~QJFitnessTrackingNotifierWatch() {
    fDaemonStatus->client.reset(); // nothing reaches this object after its client is gone
}

bool QJFitnessTrackingNotifierWatch::isFitnessTrackingEnabled() {
    bool enabled = true;
    // A missing setting means allowed on the watch, whereas the phone's variant treats an
    // unreadable state as not allowed.
    if (!hasBoolPreference(Prefs::kPrivacyDomain, Prefs::kEnableFitnessTrackingKey, enabled)) {
        PVLOG_DEFAULT(
            legacyLog(),
            "#Warning Could not read the fitness tracking state from the companion app's motion and "
            "fitness settings, assuming the default (enabled).");
        return true;
    }
    if (!enabled)
        PVLOG_DEFAULT(legacyLog(), "#Notice Fitness tracking is disabled, suspending activity tracking.");
    return enabled;
}

bool QJFitnessTrackingNotifierWatch::isAlwaysOnMotionSensorLoggingEnabled() {
    // On other builds the preference is not even read, and the mode becomes 1.
    return QJPlatformInfo::isInternalBuild() &&
           boolPreference(Prefs::kGeneralDomain, Prefs::kAlwaysOnMotionSensorLoggingKey, false);
}

void QJFitnessTrackingNotifierWatch::updateWorkoutAlertFlags() {
    using Type = QJFitnessTrackingNotifier_Type;
    MutexLock lock(mutex());
    const bool start = boolPreference(Prefs::kSessionTrackerDomain, Prefs::kWorkoutStartAlertsKey, true);
    // The switch is mapped to 2 or 1 so that it can be compared with a field where 0 means not
    // read yet. Start and stop are compared separately: if only the stop switch changes, only
    // notification 3 is posted.
    if ((start ? 2 : 1) != fWorkoutStartAlert) {
        fWorkoutStartAlert = start ? 2 : 1;
        PVLOG_DEFAULT(workoutLog(),
                      "{\"msg%{public}.0s\":\"Workout Alert Flags\", \"Start Enabled\":%{public}hhd}", "",
                      char(start));
        notifyClientsWithData(Type::kNotificationWorkoutStartAlert, Type::NotificationData{start, 0}, true);
    }
    const bool stop = boolPreference(Prefs::kSessionTrackerDomain, Prefs::kWorkoutStopAlertsKey, true);
    if ((stop ? 2 : 1) != fWorkoutStopAlert) {
        fWorkoutStopAlert = stop ? 2 : 1;
        PVLOG_DEFAULT(workoutLog(),
                      "{\"msg%{public}.0s\":\"Workout Alert Flags\", \"Stop Enabled\":%{public}hhd}", "",
                      char(stop));
        notifyClientsWithData(Type::kNotificationWorkoutStopAlert, Type::NotificationData{stop, 0}, true);
    }
}

// Called from notifyClients with the mutex held. The logged flag is the user's switch, so a watch
// on its charger can log true together with power source 3.
void QJFitnessTrackingNotifierWatch::logActivity() {
    ALActivityLog entry;
    entry.setTimestamp(PVAbsoluteTimeGetCurrent());
    ALJXFitnessTracking& tracking = entry.mutableFitnessTracking();
    tracking.setFitnessTrackingEnabled(fitnessTrackingEnabled());
    tracking.setPowerSource(fChargerType);
    QJActivityLoggerLogData(universe(), entry);
}

QJFitnessTrackingNotifierCompanion::QJFitnessTrackingNotifierCompanion(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJFitnessTrackingNotifier(universe) {
    observeNotice(PVPrivacyAccess::kAccessChangedNotification, {},
                  [this] { refreshFitnessTrackingEnabled(); });
    // Only stores the value; it is first published by a registration or an access notice.
    setFitnessTrackingEnabled(isFitnessTrackingEnabled());
}

bool QJFitnessTrackingNotifierCompanion::isFitnessTrackingEnabled() {
    bool overridden = false;
    // The override says that access is taken away, so the result is its negation: overridden true
    // gives false.
    if (!PVPrivacyAccess::copyOverride(PVPrivacyAccess::kServiceMotion, overridden)) {
        PVLOG_DEFAULT(legacyLog(),
                      "#Notice Could not get the motion privacy state, suspending activity tracking.");
        return false;
    }
    if (overridden)
        PVLOG_DEFAULT(legacyLog(), "#Notice Fitness tracking is disabled, suspending activity tracking.");
    return !overridden;
}

std::unique_ptr<QJFitnessTrackingNotifier_Type::Client>
QJFitnessTrackingNotifier_Type::Client::create(Callback callback, void* context,
                                               const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
}

QJSiloRef QJFitnessTrackingNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJFitnessTrackingNotifierSilo");
    return silo;
}

void QJFitnessTrackingNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

QJFitnessTrackingNotifierAdapter::QJFitnessTrackingNotifierAdapter()
    : QJNotifierServiceAdapter(&QJFitnessTrackingNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// Moving the pointer into the block makes the block the owner, so the notifier may outlive the
// adapter until the silo has run and released the block.
QJFitnessTrackingNotifierAdapter::~QJFitnessTrackingNotifierAdapter() {
    // The notifier's mutex is bound to its silo: it is released there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

void QJFitnessTrackingNotifierAdapter::beginService() {
    if (!fNotifier) {
        if (QJPlatformInfo::isWatch())
            fNotifier = std::make_shared<QJFitnessTrackingNotifierWatch>(universe());
        else
            fNotifier = std::make_shared<QJFitnessTrackingNotifierCompanion>(universe());
    }
    // The base receives a plain pointer; fNotifier keeps the ownership and must stay set while the
    // base uses it.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

// Shuts the notifier down but keeps the object, so adaptee() still returns it afterwards.
void QJFitnessTrackingNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

QJFitnessTrackingNotifier* QJFitnessTrackingNotifierAdapter::adaptee() const {
    return fNotifier.get();
}

bool QJFitnessTrackingNotifierAdapter::syncgetDoSyncOnFitnessTrackingNotifier(
    QJFitnessTrackingNotifierBlock block) {
    // An empty block, or a call before beginService has created the notifier, returns false and
    // runs nothing. Otherwise the block has finished when true is returned; it runs without the
    // mutex, which methods such as currentState take themselves.
    if (!block || !fNotifier)
        return false;
    block(*fNotifier);
    return true;
}

void QJFitnessTrackingNotifierRegisterService() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJFitnessTrackingNotifierAdapter>("QJFitnessTrackingNotifierAdapter");
    });
}
