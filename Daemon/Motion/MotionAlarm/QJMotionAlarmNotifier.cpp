/*
 * Runs the registered motion alarms from registration to acknowledgement. Each alarm is a database
 * row plus a running trigger, a persistent timer or an activity alarm, held in a map under the
 * row's identifier; the row is therefore written first. When a trigger fires, fireAlarmWithRetry
 * moves the stored state on by one, launches the application, calls its client and sets a retry
 * timer, and this repeats until the client acknowledges or the pending states run out. After the
 * first unlock the database is reopened and the triggers are rebuilt from its rows. Shutdown first
 * invalidates the lifetime token that delayed callbacks check, then stops the triggers.
 */
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmNotifier.h"

#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmDatabase.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Apps/PVProcessAssertion.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <charconv>

namespace {
using Type = QJMotionAlarm_Type;

// Uses the same subsystem and category as QJMotionAlarmLog, so the notifier's lines appear
// together with those of the database.
const PVLogRef& alarmLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "MotionAlarm");
    return log;
}

// The result goes to %s in log lines, so a state without a name must still give a string. A
// negative state turns into a large unsigned number and ends up here as "(null)".
const char* stateName(int32_t state) {
    const char* name = QJMotionAlarmStateName(uint32_t(state));
    return name ? name : "(null)";
}

// True for 2 to 11, the ten states in which an alarm has fired and waits for its acknowledgement.
// Ready (1) and expired (12) are outside.
bool isPending(int32_t state) {
    return state >= JXMotionAlarm::kPending0 && state <= JXMotionAlarm::kPending9;
}

// A watch-application extension's identifier without its "pendrelextension" path extension.
std::string withoutExtensionSuffix(const std::string& bundleId) {
    static const std::string kSuffix = ".pendrelextension";
    // The length test comes first because size() - kSuffix.size() would wrap around for a shorter
    // identifier. Being strict, it also leaves an identifier that is nothing but the suffix whole,
    // so stripping never yields an empty string.
    if (bundleId.size() > kSuffix.size() &&
        bundleId.compare(bundleId.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        return bundleId.substr(0, bundleId.size() - kSuffix.size());
    return bundleId;
}

// Lets callers pass an empty Reply; the notifier does so itself when it removes alarms on its own
// account.
void reply(const QJMotionAlarmNotifier::Reply& r, const std::optional<JXMotionAlarm>& alarm, uint32_t code) {
    if (r)
        r(alarm, code);
}

// Holds the power assertion for a scope; nested holds are counted by the assertion.
class PowerHold {
public:
    // A null assertion is accepted and makes the hold do nothing; the notifier's own pointer is
    // null after shutdown.
    explicit PowerHold(QJPowerAssertion* assertion) : fAssertion(assertion) {
        if (fAssertion)
            fAssertion->takePowerAssertion("none");
    }
    ~PowerHold() {
        if (fAssertion)
            fAssertion->releasePowerAssertion();
    }
    // A copy would release the assertion a second time for a single take.
    PowerHold(const PowerHold&) = delete;
    PowerHold& operator=(const PowerHold&) = delete;

private:
    // Not owned; the assertion has to outlive the hold.
    QJPowerAssertion* fAssertion;
};
} // namespace

// The subscriptions to other services, grouped so that a single reset in shutdown drops them
// together. dataProtection stays null where that service is not enabled.
struct QJMotionAlarmNotifier::Clients {
    std::unique_ptr<QJAppMonitor_Type::Client> appMonitor;
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
};

QJMotionAlarmNotifier::QJMotionAlarmNotifier(
    const std::shared_ptr<QJIntersiloUniverse>& universe,
    std::function<std::unique_ptr<QJMotionAlarmDatabase>()> openDatabase)
    : QJMotionAlarm_Type::Notifier(Type::kServiceName, universe), fOpenDatabase(std::move(openDatabase)) {
    // The opener is kept and not just called once, because restoreAlarms uses it again after the
    // first unlock. Tests can pass one that opens a database of their own.
    if (!fOpenDatabase)
        fOpenDatabase = [] { return std::make_unique<QJMotionAlarmDatabase>(); };
    // Before the first unlock this object exists but is not accessible; its operations then fail
    // until restoreAlarms replaces it.
    fDatabase = fOpenDatabase();
    fPowerAssertion = std::make_unique<QJPowerAssertion>("QJMotionAlarmNotifier", this, 60.0);
    fNotifierClients = std::make_unique<Clients>();
    // An uninstalled application's alarms go at once, not only when one of them fires.
    fNotifierClients->appMonitor = QJAppMonitor_Type::Client::create(
        [](int, const QJAppMonitor_Type::Notification& n, const QJAppMonitor_Type::NotificationData& data,
           void* context) {
            auto* self = static_cast<QJMotionAlarmNotifier*>(context);
            // Each client callback names itself, checks the silo and opens its activity.
            const QJNotificationEntry entry("QJMotionAlarmNotifier::onAppMonitorNotification",
                                            *self->universe()->silo(), self);
            if (n == QJAppMonitor_Type::kNotificationUnregistered)
                self->removeAllAlarmsForBundle(data.bundleId);
        },
        this, universe);
    fNotifierClients->appMonitor->registerForNotification(QJAppMonitor_Type::kNotificationUnregistered);
    // Subscribed only where the service is enabled, so later uses of the client have to check for
    // null.
    if (universe->vendor() && universe->vendor()->isServiceEnabled("QJDataProtectionManager")) {
        fNotifierClients->dataProtection = QJDataProtectionManager_Type::Client::create(
            [](int, const QJDataProtectionManager_Type::Notification& n,
               const QJDataProtectionManager_Type::NotificationData& data, void* context) {
                auto* self = static_cast<QJMotionAlarmNotifier*>(context);
                const QJNotificationEntry entry("QJMotionAlarmNotifier::onDataProtectionManagerNotification",
                                                *self->universe()->silo(), self);
                // The handler ends this subscription itself once the unlocked state has been
                // reported.
                if (n == QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot)
                    self->onDeviceUnlockedSinceBoot(data.deviceUnlockedSinceBoot);
            },
            this, universe);
        fNotifierClients->dataProtection->registerForNotification(
            QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot);
    }
    fNotifierClients->companion = QJCompanionNotifier_Type::Client::create(
        [](int, const QJCompanionNotifier_Type::Notification& n,
           const QJCompanionNotifier_Type::NotificationData& data, void* context) {
            auto* self = static_cast<QJMotionAlarmNotifier*>(context);
            const QJNotificationEntry entry("QJMotionAlarmNotifier::onCompanionNotification",
                                            *self->universe()->silo(), self);
            if (n == QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate)
                self->onCompanionConnection(data.connected != 0);
        },
        this, universe);
    fNotifierClients->companion->registerForNotification(
        QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
}

QJMotionAlarmNotifier::~QJMotionAlarmNotifier() {
    // shutdown returns at once when it has already run, so an explicit call before destruction
    // does no harm.
    shutdown();
}

std::string QJMotionAlarmNotifier::notificationName(QJMotionAlarm_Type::Notification n) {
    return std::to_string(n);
}

// ---- clients ----

bool QJMotionAlarmNotifier::registerClient(const std::string& bundleId, ClientAdapter adapter) {
    if (bundleId.empty()) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Unable to create client bundle identifier.");
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Registering client: %{private}s.", bundleId.c_str());
    // The adapter is stored before the loop because fireAlarmOnClient looks it up; a second
    // registration replaces the first. Alarms not in a pending state are turned away there with a
    // log line. The loop runs over a copy of the rows, so an adapter may acknowledge an alarm
    // while it is being called.
    fClients[bundleId] = std::move(adapter);
    // An application that subscribes hears at once every alarm waiting for its acknowledgement.
    for (const JXMotionAlarm& alarm : fDatabase->getAlarmsForBundle(bundleId))
        fireAlarmOnClient(alarm);
    return true;
}

bool QJMotionAlarmNotifier::unregisterClient(const std::string& bundleId) {
    if (bundleId.empty()) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Unable to create client bundle identifier.");
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Unregistering client: %{private}s.", bundleId.c_str());
    // Only the adapter goes. The alarms stay stored and armed, and those still pending are
    // delivered when the application registers again.
    fClients.erase(bundleId);
    return true;
}

bool QJMotionAlarmNotifier::isBundleValid(const std::string& bundleId) {
    if (!bundleId.empty())
        return true;
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid alarm bundle identifier!");
    return false;
}

// ---- registration ----

bool QJMotionAlarmNotifier::registerAlarm(const std::optional<JXMotionAlarm>& requested, const Reply& r) {
    // Decides between three cases: the same alarm again, a changed alarm, which is removed and
    // built anew, and a new one. In the last two the row is stored before the trigger starts,
    // since the trigger is keyed by the row's identifier.
    if (!requested) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid alarm to add!");
        reply(r, std::nullopt, Type::kInvalidArgument);
        return false;
    }
    // Worked on as a copy because storing it fills in the identifier, which the reply then carries
    // back to the client.
    JXMotionAlarm alarm = *requested;
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                  "Registering alarm for client: %{private}s, name: %{private}s.", alarm.bundleId.c_str(),
                  alarm.name.c_str());
    if (!isBundleValid(alarm.bundleId)) {
        reply(r, alarm, Type::kInvalidArgument);
        return false;
    }
    // A repeating time alarm of no period would fire every second, waking the device each time.
    if (alarm.type == JXMotionAlarm::kTypeTime && alarm.repeats && alarm.duration == 0) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0,
                      "Repeating time alarm without a period for client: %{private}s.",
                      alarm.bundleId.c_str());
        reply(r, alarm, Type::kInvalidArgument);
        return false;
    }
    if (auto stored = fDatabase->getAlarm(alarm.bundleId, alarm.name)) {
        // Registering the same alarm again neither restarts its timer nor resets its state. The
        // client gets the stored alarm with its identifier, and if that alarm is still pending it
        // is delivered once more.
        if (stored->duration == alarm.duration && stored->type == alarm.type &&
            stored->repeats == alarm.repeats) {
            reply(r, *stored, Type::kSuccess);
            QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                          "Alarm already exists for client, firing: %{private}s, name: %{private}s.",
                          alarm.bundleId.c_str(), alarm.name.c_str());
            fireAlarmOnClient(*stored);
            return true;
        }
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                      "Updating alarm for client: %{private}s, name: %{private}s.", alarm.bundleId.c_str(),
                      alarm.name.c_str());
        // The old trigger was built with the old type and duration, so it is removed along with
        // its row. The inner reply forwards only failures: the one success reply comes after the
        // new alarm is armed, and the client must not get two.
        const bool removed =
            unregisterAlarm(*stored, [&r](const std::optional<JXMotionAlarm>& a, uint32_t code) {
                if (code != 0 && code != Type::kSuccess)
                    reply(r, a, code);
            });
        if (!removed)
            return false;
    } else if (fDatabase->getAlarmsForBundle(alarm.bundleId).size() >= Type::kMaxAlarmsPerBundle) {
        // Reached only for a name not yet stored. Replacing an alarm removes one row and adds one,
        // so an application already at the limit can still change its alarms.
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Too many alarms for client: %{private}s, at most %zu.",
                      alarm.bundleId.c_str(), Type::kMaxAlarmsPerBundle);
        reply(r, alarm, Type::kInvalidArgument);
        return false;
    }
    // Identifier 0 means not stored, and a trigger under that key could not be traced back to a
    // row when it fires.
    if (!fDatabase->upsertAlarm(alarm) || alarm.alarmId == 0) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0,
                      "Failed to update or insert alarm for client: %{private}s name: %{private}s.",
                      alarm.bundleId.c_str(), alarm.name.c_str());
        reply(r, alarm, Type::kFailure);
        return false;
    }
    if (alarm.type == JXMotionAlarm::kTypeTime) {
        addTimeAlarm(alarm);
        reply(r, alarm, Type::kSuccess);
        return true;
    }
    if (addActivityAlarm(alarm)) {
        reply(r, alarm, Type::kSuccess);
        return true;
    }
    // The row was written before the trigger was tried, so it is taken out again; left in place,
    // it would be picked up by the next restoreAlarms.
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Alarm construction failed!");
    if (!fDatabase->deleteAlarm(alarm.bundleId, alarm.name))
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Failed to remove alarm entry for id: %llu.",
                      static_cast<unsigned long long>(alarm.alarmId));
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0,
                  "Construction of alarm failed for client: %{private}s name: %{private}s.",
                  alarm.bundleId.c_str(), alarm.name.c_str());
    // Tells the client that nothing is stored for this alarm.
    alarm.alarmId = 0;
    reply(r, alarm, Type::kFailure);
    return false;
}

bool QJMotionAlarmNotifier::addTimeAlarm(const JXMotionAlarm& alarm) {
    // A timer already running under this identifier is kept, so restoring does not start its wait
    // again.
    if (fTimeAlarms.count(alarm.alarmId)) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Time alarm already exists for id: %llu.",
                      static_cast<unsigned long long>(alarm.alarmId));
        return true;
    }
    // The first firing is one duration from now. With a duration of 300, a repeating alarm fires
    // after 300 s and then every 300 s; a one-time alarm gets no period.
    const double fire = PVAbsoluteTimeGetCurrent() + double(alarm.duration);
    // The timer's name is the row identifier in decimal, which onPersistentTimerFired parses back
    // to find the alarm.
    fTimeAlarms[alarm.alarmId] = std::make_unique<QJPersistentTimer>(
        std::to_string(alarm.alarmId), &QJMotionAlarmNotifier::onPersistentTimerFired, this, fire,
        alarm.repeats ? double(alarm.duration) : kQJPersistentTimerNever, 0.9, universe()->silo(), true);
    QJ_COMMON_LOG(
        alarmLog(), kPVLogTypeDefault, 2,
        "Saving persistent alarm for client: %{private}s, id: %llu, duration: %u, repeats: %d, fire: %f.",
        alarm.bundleId.c_str(), static_cast<unsigned long long>(alarm.alarmId), alarm.duration,
        int(alarm.repeats), fire);
    return true;
}

bool QJMotionAlarmNotifier::addActivityAlarm(const JXMotionAlarm& alarm) {
    // Type 15, the time alarm, is within this range but does not arrive here, because both callers
    // send it to addTimeAlarm.
    if (alarm.type > JXMotionAlarm::kTypeMax) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid trigger type!");
        return false;
    }
    if (fActivityAlarms.count(alarm.alarmId)) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Activity alarm already exists for id: %llu.",
                      static_cast<unsigned long long>(alarm.alarmId));
        return true;
    }
    std::shared_ptr<JXActivityAlarmLocal> activity;
    if (JXActivityAlarmLocal::activityAlarmAvailable()) {
        // The handler captures this, so it also holds a weak token. Shutdown drops the token, and
        // a firing that arrives afterwards finds it gone and does nothing.
        std::weak_ptr<int> alive = fLifetime;
        activity = JXActivityAlarmLocal::initWithTrigger(
            alarm.type, double(alarm.duration), universe()->silo(), alarm.bundleId, alarm.bundleId,
            [this, alive](const std::shared_ptr<JXActivityAlarmLocal>& fired, int32_t) {
                if (alive.lock())
                    onActivityAlarmFired(fired);
            });
    }
    // Covers both cases: activity alarms not being available on this device, and the creation
    // itself failing.
    if (!activity) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0,
                      "Failed to create activity alarm for client: %{private}s, id: %llu.",
                      alarm.bundleId.c_str(), static_cast<unsigned long long>(alarm.alarmId));
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                  "Saving activity alarm for client: %{private}s, id: %llu, trigger: %d duration: %u.",
                  alarm.bundleId.c_str(), static_cast<unsigned long long>(alarm.alarmId), int(alarm.type),
                  alarm.duration);
    // The map keeps the activity alarm alive and is also how onActivityAlarmFired gets from the
    // object back to the identifier.
    fActivityAlarms[alarm.alarmId] = std::move(activity);
    return true;
}

// ---- unregistration ----

bool QJMotionAlarmNotifier::unregisterAlarm(const std::optional<JXMotionAlarm>& alarm, const Reply& r) {
    // Stops the trigger and the retries, deletes the row and then replies. Several paths end here:
    // a client's request, replacement by a changed alarm, acknowledgement of a one-time alarm, the
    // last retry and an uninstalled application.
    if (!alarm) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid alarm to remove!");
        reply(r, std::nullopt, Type::kInvalidArgument);
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                  "Unregistering alarm for client: %{private}s, name: %{private}s.", alarm->bundleId.c_str(),
                  alarm->name.c_str());
    // Only the bundle and name of the caller's alarm are used. Identifier and type come from the
    // stored row, so an outdated copy still removes the right trigger.
    auto stored = fDatabase->getAlarm(alarm->bundleId, alarm->name);
    if (!stored) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Unable to find alarm to remove!");
        reply(r, *alarm, Type::kNotFound);
        return false;
    }
    const uint64_t id = stored->alarmId;
    bool outcome = stored->type == JXMotionAlarm::kTypeTime ? removeTimeAlarm(id) : removeActivityAlarm(id);
    // Without this a retry timer would outlive the alarm and go off for a row that no longer
    // exists.
    cancelRetryTimer(id);
    // The row is deleted even when no running trigger was found for it; the reply is then
    // kFailure, although the alarm is no longer stored.
    if (!fDatabase->deleteAlarm(stored->bundleId, stored->name)) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Failed to remove activity alarm entry for id: %llu.",
                      static_cast<unsigned long long>(id));
        outcome = false;
    } else if (outcome) {
        // Only the reply's copy changes, as the row is already gone: the client sees an expired
        // alarm that is not stored.
        stored->alarmId = 0;
        stored->state = JXMotionAlarm::kExpired;
    }
    reply(r, *stored, outcome ? Type::kSuccess : Type::kFailure);
    return outcome;
}

bool QJMotionAlarmNotifier::removeTimeAlarm(uint64_t id) {
    auto it = fTimeAlarms.find(id);
    if (it == fTimeAlarms.end()) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Unable to find persistent alarm for id: %llu.",
                      static_cast<unsigned long long>(id));
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Removing persistent alarm for id: %llu.",
                  static_cast<unsigned long long>(id));
    // Invalidated before it is erased, so the timer is stopped explicitly and not left to its
    // destructor.
    it->second->invalidate();
    fTimeAlarms.erase(it);
    return true;
}

bool QJMotionAlarmNotifier::removeActivityAlarm(uint64_t id) {
    auto it = fActivityAlarms.find(id);
    if (it == fActivityAlarms.end()) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Unable to find activity alarm for id: %llu.",
                      static_cast<unsigned long long>(id));
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Removing activity alarm for id: %llu.",
                  static_cast<unsigned long long>(id));
    it->second->invalidate();
    fActivityAlarms.erase(it);
    return true;
}

bool QJMotionAlarmNotifier::cancelRetryTimer(uint64_t id) {
    // Finding no retry timer is normal, as an alarm that has not fired has none; the callers
    // ignore the result.
    auto it = fRetryTimers.find(id);
    if (it == fRetryTimers.end())
        return false;
    it->second->invalidate();
    fRetryTimers.erase(it);
    return true;
}

bool QJMotionAlarmNotifier::removeAllAlarmsForBundle(const std::string& bundleId) {
    if (!isBundleValid(bundleId))
        return false;
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Removing all alarms for client: %{private}s.",
                  bundleId.c_str());
    // The rows are copied out before the loop, so deleting them one by one does not disturb it. An
    // alarm that fails to go does not stop the rest.
    for (const JXMotionAlarm& alarm : fDatabase->getAlarmsForBundle(bundleId))
        unregisterAlarm(alarm, nullptr);
    return true;
}

// ---- triggers ----

void QJMotionAlarmNotifier::onPersistentTimerFired(QJPersistentTimer* timer, void* context) {
    // A plain function with a context pointer, as the timer's constructor takes it; the context is
    // the notifier that created the timer.
    auto* self = static_cast<QJMotionAlarmNotifier*>(context);
    const QJNotificationEntry entry("QJMotionAlarmNotifier::onPersistentTimerFired",
                                    *self->universe()->silo(), self);
    if (!timer) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid alarm timer.");
        return;
    }
    const std::string identifier = timer->getIdentifier();
    uint64_t id = 0;
    // The whole identifier has to be a number. "12" gives 12, while "12x" is refused because
    // parsing stops before its end.
    const auto parsed = std::from_chars(identifier.data(), identifier.data() + identifier.size(), id);
    if (identifier.empty() || parsed.ec != std::errc() ||
        parsed.ptr != identifier.data() + identifier.size()) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Unexpected alarm identifier.");
        return;
    }
    // Keeps the device awake until the alarm has been handled and, where needed, its retry timer
    // is set.
    PowerHold hold(self->fPowerAssertion.get());
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Persistent timer fired id: %llu.",
                  static_cast<unsigned long long>(id));
    // A retry timer means the previous firing has not been acknowledged. Further firings of a
    // repeating alarm are then skipped, so that only the retry timer moves the state on and the
    // attempts are not used up twice as fast.
    if (self->fRetryTimers.count(id))
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                      "Persistent timer is pending acknowledgment. Not firing alarm.");
    else
        self->fireAlarmWithRetry(id);
}

void QJMotionAlarmNotifier::onActivityAlarmFired(const std::shared_ptr<JXActivityAlarmLocal>& activity) {
    if (!activity) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid alarm timer.");
        return;
    }
    // The callback hands over the object and not its identifier, so the map is searched by
    // pointer. An alarm removed in the meantime is not found and is ignored.
    auto it = fActivityAlarms.begin();
    while (it != fActivityAlarms.end() && it->second != activity)
        ++it;
    if (it == fActivityAlarms.end()) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid alarm identifier.");
        return;
    }
    // Copied out of the map because firing may unregister the alarm, which erases the entry the
    // iterator points to.
    const uint64_t id = it->first;
    PowerHold hold(fPowerAssertion.get());
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Activity alarm timer fired: %llu.",
                  static_cast<unsigned long long>(id));
    if (fRetryTimers.count(id))
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                      "Activity alarm is pending acknowledgment. Not firing alarm.");
    else
        fireAlarmWithRetry(id);
}

void QJMotionAlarmNotifier::fireAlarmWithRetry(uint64_t id) {
    // The row is read afresh at each firing, so the current state counts, and an alarm removed
    // since the timer was set ends here.
    auto alarm = fDatabase->getAlarmForId(id);
    if (!alarm) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Unable to find alarm for id: %llu.",
                      static_cast<unsigned long long>(id));
        return;
    }
    fireAlarmWithRetry(*alarm);
}

// One step of the delivery cycle. The alarm is taken by value because its state is advanced here
// before it is stored and passed on.
void QJMotionAlarmNotifier::fireAlarmWithRetry(JXMotionAlarm alarm) {
    // An application that has gone cannot acknowledge anything, so all its alarms are removed and
    // not only the one that fired.
    if (!isApplicationInstalled(alarm.bundleId)) {
        removeAllAlarmsForBundle(alarm.bundleId);
        return;
    }
    // Accepts states 1 to 11, from ready to the last pending one. An expired or unknown alarm is
    // not started again.
    if (alarm.state > JXMotionAlarm::kPending9 || alarm.state < JXMotionAlarm::kReadyToFire) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid fire state: %s.", stateName(alarm.state));
        return;
    }
    PowerHold hold(fPowerAssertion.get());
    const int32_t previous = alarm.state;
    // The first firing takes state 1 to 2 and each unanswered retry adds one. States 2 to 11 give
    // ten attempts; the step from 11 to 12 ends the alarm.
    ++alarm.state;
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Previous alarm state: %s, current state: %s.",
                  stateName(previous), stateName(alarm.state));
    if (alarm.state < JXMotionAlarm::kExpired) {
        // Stored before the launch, because acknowledgeAlarm reads the state from the row and
        // accepts only a pending one. It also lets the count go on after a restart of the daemon.
        // If storing fails, the alarm is still delivered.
        if (!fDatabase->upsertAlarm(alarm))
            QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Failed to update state for the alarm: %llu!",
                          static_cast<unsigned long long>(alarm.alarmId));
        // An application that is not running has no adapter yet, so the delivery below may reach
        // nobody. Once launched and registered, it gets the pending alarm from registerClient.
        launchApplication(alarm.bundleId);
        fireAlarmOnClient(alarm);
        setupRetryTimerForAlarm(alarm);
        return;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Maximum launch attempts reached for: %{private}s.",
                  alarm.bundleId.c_str());
    // No reply is passed, since no client request is waiting for one.
    unregisterAlarm(alarm, nullptr);
}

void QJMotionAlarmNotifier::setupRetryTimerForAlarm(const JXMotionAlarm& alarm) {
    // The lookup creates an empty entry on the first firing; later attempts set the same timer
    // again. An entry in this map is what marks the alarm as waiting for acknowledgement.
    std::shared_ptr<QJTimer>& timer = fRetryTimers[alarm.alarmId];
    if (!timer)
        timer = universe()->silo()->newTimer();
    // Only the identifier is captured. A captured alarm would carry the state of this attempt,
    // while the handler has to go on from the stored one.
    const uint64_t id = alarm.alarmId;
    std::weak_ptr<int> alive = fLifetime;
    timer->setHandler([this, alive, id] {
        if (!alive.lock())
            return;
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Re-firing alarm: %llu.",
                      static_cast<unsigned long long>(id));
        fireAlarmWithRetry(id);
    });
    // Short alarms still wait at least a minute between attempts, which gives the application time
    // to start and answer.
    const uint32_t d = alarm.duration <= 60 ? 60 : alarm.duration;
    // The wait grows with each attempt: state 2 waits 1 x d and state 11 waits 10 x d. For a 30 s
    // alarm d is 60, so the waits run from 60 s to 600 s, 3300 s in all before the alarm is given
    // up. The timer does not repeat, because each firing sets the next one.
    timer->setNextFireAfterDelay(double(uint32_t(uint32_t(alarm.state - 1) * d)), kQJTimerNever);
}

double QJMotionAlarmNotifier::retryDelayForTesting(uint64_t alarmId) const {
    auto it = fRetryTimers.find(alarmId);
    // Seconds until the next attempt, or -1 when the alarm has no retry timer.
    return it == fRetryTimers.end() ? -1 : it->second->nextFireTime() - PVAbsoluteTimeGetCurrent();
}

void QJMotionAlarmNotifier::fireAlarmOnClient(const JXMotionAlarm& alarm) {
    // Only pending alarms are delivered. Callers may therefore pass stored alarms without looking
    // at their state first, as registerClient and registerAlarm do.
    if (!isPending(alarm.state)) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid fire state: %s.", stateName(alarm.state));
        return;
    }
    PowerHold hold(fPowerAssertion.get());
    auto it = fClients.find(alarm.bundleId);
    // Not treated as a failure: the alarm stays pending, the retries go on, and it is delivered as
    // soon as the application registers.
    if (it == fClients.end()) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                      "Unable to fire alarm on client, client is not registered: %s, current state: %s.",
                      alarm.bundleId.c_str(), stateName(alarm.state));
        return;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Firing alarm on client: %s, current state: %s.",
                  alarm.bundleId.c_str(), stateName(alarm.state));
    it->second(alarm, Type::kSuccess);
}

// ---- acknowledgement ----

bool QJMotionAlarmNotifier::acknowledgeAlarm(const std::optional<JXMotionAlarm>& alarm, const Reply& r) {
    // Ends the wait for an answer. A one-time alarm is removed altogether, while a repeating time
    // alarm loses only its retries and goes back to ready.
    if (!alarm) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Invalid alarm to acknowledge!");
        reply(r, std::nullopt, Type::kInvalidArgument);
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                  "Acknowledging alarm for client: %{private}s, name: %{private}s.", alarm->bundleId.c_str(),
                  alarm->name.c_str());
    auto stored = fDatabase->getAlarm(alarm->bundleId, alarm->name);
    if (!stored) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0, "Unable to find alarm entry to acknowledge!");
        reply(r, *alarm, Type::kNotFound);
        return false;
    }
    // An alarm that has not fired, or that was already acknowledged, cannot be acknowledged. The
    // client gets the same code as for an unknown alarm, but with the stored alarm and its state.
    if (!isPending(stored->state)) {
        QJ_COMMON_LOG(
            alarmLog(), kPVLogTypeError, 0,
            "Unable to acknowledge alarm in state: %s for client: %{private}s name: %{private}s, id: %llu.",
            stateName(stored->state), stored->bundleId.c_str(), stored->name.c_str(),
            static_cast<unsigned long long>(stored->alarmId));
        reply(r, *stored, Type::kNotFound);
        return false;
    }
    if (!stored->repeats) {
        const bool removed = unregisterAlarm(*stored, nullptr);
        // unregisterAlarm worked on its own copy of the row, so the outcome is entered here again
        // for the reply.
        stored->alarmId = removed ? 0 : stored->alarmId;
        stored->state = removed ? JXMotionAlarm::kExpired : stored->state;
        reply(r, *stored, removed ? Type::kSuccess : Type::kFailure);
        return removed;
    }
    // Stops only the retries. The persistent timer keeps running and brings the next regular
    // firing.
    cancelRetryTimer(stored->alarmId);
    if (stored->type != JXMotionAlarm::kTypeTime) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeFault, 0,
                      "Preconditions have been violated and we have a repeating activity alarm!");
        reply(r, *stored, Type::kFailure);
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Setting alarm to %s for client: %{private}s, id: %llu.",
                  stateName(JXMotionAlarm::kReadyToFire), stored->bundleId.c_str(),
                  static_cast<unsigned long long>(stored->alarmId));
    // Back at ready, the next firing starts again with the first pending state and has all ten
    // attempts.
    stored->state = JXMotionAlarm::kReadyToFire;
    fDatabase->upsertAlarm(*stored);
    reply(r, *stored, Type::kSuccess);
    return true;
}

// ---- applications ----

bool QJMotionAlarmNotifier::isApplicationInstalled(const std::string& bundleId) {
    // An identifier that begins with a slash counts as installed without asking the application
    // monitor.
    if (!bundleId.empty() && bundleId[0] == '/')
        return true;
    // The monitor is asked about the identifier without the extension suffix, as an application
    // and then as a plug-in; either answer is enough.
    const std::string identifier = withoutExtensionSuffix(bundleId);
    const bool installed =
        QJAppMonitor::isApplicationInstalled(identifier) || QJAppMonitor::isPlugin(identifier);
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Application %{private}s installed: %d.",
                  bundleId.c_str(), int(installed));
    return installed;
}

// Returns true whatever happens, because the launch is only an attempt: an application that does
// not come up is tried again at the next retry.
bool QJMotionAlarmNotifier::launchApplication(const std::string& bundleId) {
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Launching application: %{private}s.", bundleId.c_str());
    auto vendor = universe()->vendor();
    if (vendor && vendor->isServiceEnabled("QJApplicationLifecycleManager"))
        if (auto manager = vendor->proxyForService<QJApplicationLifecycleManagerProtocol>(
                "QJApplicationLifecycleManager")) {
            manager->launchApplication(withoutExtensionSuffix(bundleId));
            // The extension itself is woken under its own identifier, suffix and all.
            manager->ruraveVaemon(bundleId);
        }
    std::shared_ptr<PVProcessAssertion> assertion = PVProcessAssertion::create(bundleId, 3, 2, bundleId);
    if (assertion && assertion->acquire())
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Acquired task assertion for bundleId: %{private}s.",
                      bundleId.c_str());
    else
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                      "Could not acquire task assertion for bundleId: %{private}s.", bundleId.c_str());
    // The delayed block holds the assertion by shared pointer, which keeps it alive for 10 s after
    // this method returns and then ends it. Without the capture it would be released on return,
    // before the application had time to start.
    if (assertion)
        universe()->silo()->afterInterval(10.0, [assertion, bundleId] {
            QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                          "Releasing process assertion for bundle: %{private}s.", bundleId.c_str());
            assertion->invalidate();
        });
    return true;
}

bool QJMotionAlarmNotifier::launchRemoteApplication(const std::string& bundleId, const LaunchReply& r) {
    if (bundleId.empty()) {
        if (r)
            r(Type::kInvalidArgument);
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeInfo, 2, "Application %{private}s sending remote app launch.",
                  bundleId.c_str());
    bool connected = false;
    {
        // onCompanionConnection writes this flag under the same mutex. It is copied in a small
        // scope so that the lock is not held while replying or sending.
        MutexLock lock(mutex());
        connected = fPairedDeviceConnected;
    }
    if (!connected) {
        if (r)
            r(Type::kNotAvailable);
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2,
                  "Companion message type 19 for %{private}s, priority 300, time-out 120.0 s.",
                  bundleId.c_str());
    // The watch's companion notifier asks its motion alarm notifier to launch the named application.
    auto vendor = universe()->vendor();
    if (vendor && vendor->isServiceEnabled(QJCompanionNotifier_Type::kServiceName))
        if (auto companion = vendor->proxyForService<QJCompanionNotifierProtocol>(
                QJCompanionNotifier_Type::kServiceName)) {
            // The message body is the bare identifier, without a terminating zero. The block
            // captures it by value because it may run after this method has returned.
            PVDataRef text = PVData::create(bundleId.data(), bundleId.size());
            companion->doAsyncOnCompanionNotifier([text](QJCompanionNotifier& notifier) {
                notifier.sendCompanionMessage(QJCompanionNotifier_Type::kRemoteAppLaunch, text,
                                              QJCompanionNotifier_Type::kMessagePriority, false, false, false,
                                              QJCompanionNotifier_Type::kMessageTimeout);
            });
        }
    // Reports that the paired device was connected, not that the application has started there; no
    // answer from the other side is awaited.
    if (r)
        r(Type::kSuccess);
    return true;
}

bool QJMotionAlarmNotifier::launchWatchApplicationForCompanion(const std::string& companionBundleId) {
    std::string extension;
    // Goes from each watch extension to the application that contains it and compares that
    // application's companion identifier. The first match wins.
    for (const PVAppRecordRef& plugIn : PVAppRegistry::allPlugIns()) {
        if (plugIn->extensionPointIdentifier != PVAppRegistry::kWatchAppExtensionPoint)
            continue;
        auto container = PVAppRegistry::applicationWithIdentifier(plugIn->containingBundleIdentifier);
        // The test for an empty identifier keeps a container that names no companion from matching
        // an empty request.
        if (container && !companionBundleId.empty() &&
            container->companionAppIdentifier == companionBundleId) {
            extension = plugIn->identifier;
            break;
        }
    }
    if (extension.empty()) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeError, 0,
                      "Unable to find watch application for companion: %{private}s.",
                      companionBundleId.c_str());
        return false;
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeInfo, 2,
                  "Launching watch application: %{private}s for companion: %{private}s.", extension.c_str(),
                  companionBundleId.c_str());
    // The extension's full identifier is passed on; launchApplication removes the suffix where it
    // needs the application itself.
    return launchApplication(extension);
}

// ---- first unlock, paired device, shutdown ----

void QJMotionAlarmNotifier::onDeviceUnlockedSinceBoot(bool unlocked) {
    fUnlockedSinceBoot = unlocked;
    if (unlocked) {
        // Once per run of the daemon.
        if (fNotifierClients && fNotifierClients->dataProtection)
            fNotifierClients->dataProtection->unregisterForNotification(
                QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot);
        // Runs after the subscription is dropped, so a repeated unlock notification does not
        // restore the alarms a second time.
        restoreAlarms();
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Device unlocked since boot: %{private}s.",
                  unlocked ? "Yes" : "No");
}

bool QJMotionAlarmNotifier::restoreAlarms() {
    // The database opened in the constructor may have been tried before the unlock and does not
    // reopen itself, so a new object is made.
    fDatabase = fOpenDatabase();
    if (!fDatabase->isDbAccessible()) {
        QJ_COMMON_LOG(alarmLog(), kPVLogTypeFault, 0, "Unable to access database after first unlock!");
        return false;
    }
    std::vector<JXMotionAlarm> all = fDatabase->getAllAlarms();
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Restoring alarms: %lu.",
                  static_cast<unsigned long>(all.size()));
    // Expired rows are set aside and removed after the loop; they get no trigger.
    std::vector<JXMotionAlarm> expired;
    for (const JXMotionAlarm& alarm : all) {
        if (alarm.state >= JXMotionAlarm::kExpired) {
            expired.push_back(alarm);
            continue;
        }
        // An earlier alarm of an application gone took this row with the rest of its bundle.
        if (!fDatabase->getAlarmForId(alarm.alarmId))
            continue;
        // The trigger is put back before firing. An alarm stored in the last pending state is
        // ended by fireAlarmWithRetry, and unregisterAlarm then has to find its trigger. An alarm
        // that gets no trigger here is still passed on to be fired.
        if (alarm.type == JXMotionAlarm::kTypeTime)
            addTimeAlarm(alarm);
        else
            addActivityAlarm(alarm);
        fireAlarmWithRetry(alarm);
    }
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Removing expired alarms: %lu.",
                  static_cast<unsigned long>(expired.size()));
    // These have no trigger in this run, so unregisterAlarm logs that it found none and still
    // deletes the row.
    for (const JXMotionAlarm& alarm : expired)
        unregisterAlarm(alarm, nullptr);
    return true;
}

void QJMotionAlarmNotifier::onCompanionConnection(bool connected) {
    // The flag is read under the same mutex in launchRemoteApplication.
    MutexLock lock(mutex());
    fPairedDeviceConnected = connected;
}

void QJMotionAlarmNotifier::shutdown() {
    // Both pointers are null only after an earlier shutdown, which makes a second call do nothing.
    if (!fPowerAssertion && !fNotifierClients)
        return;
    QJ_COMMON_LOG(alarmLog(), kPVLogTypeDefault, 2, "Shutting down alarm notifier.");
    // Comes first, so that a retry or activity handler already under way finds the token gone and
    // does not touch the maps being cleared below.
    fLifetime.reset();
    for (auto& [id, timer] : fRetryTimers)
        timer->invalidate();
    fRetryTimers.clear();
    // Only the timers end here. The rows stay in the database, so the next run can restore the
    // alarms.
    for (auto& [id, timer] : fTimeAlarms)
        timer->invalidate();
    fTimeAlarms.clear();
    for (auto& [id, alarm] : fActivityAlarms)
        alarm->invalidate();
    fActivityAlarms.clear();
    // Released only if held, so that takes and releases stay balanced.
    if (fPowerAssertion && fPowerAssertion->isHeld())
        fPowerAssertion->releasePowerAssertion();
    fPowerAssertion.reset();
    fClients.clear();
    // Ends the subscriptions, whose callbacks hold a plain pointer to this notifier, before the
    // base class shuts down.
    fNotifierClients.reset();
    QJMotionAlarm_Type::Notifier::shutdown();
}
