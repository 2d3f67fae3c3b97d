/*
 * Publishes whether fitness tracking is on, with the power source, to registered clients.
 * Preference notices hop from a dispatch queue to the silo and run the variant's handler under the
 * notifier's mutex; on the watch, battery notices from the daemon status client come in as well.
 * Changes to tracking and power source end in notifyClients(), while workout alerts and the
 * logging mode are sent directly. The adapter picks the watch or companion variant in
 * beginService() and hands it to the silo for release.
 */
#include "Daemon/Core/StandIns/QJFitnessTrackingNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

namespace {

PVLogRef legacyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

constexpr const char* kUser = "mobile";
constexpr const char* kPrivacyDomain = "com.veltrix.privacy";
constexpr const char* kWorkoutDomain = "com.veltrix.Workout";

bool isTrackingAllowedByPrivacy() {
    // Tracking counts as allowed until a stored false says otherwise.
    return QJFitnessTrackingNotifier::boolPreference(kPrivacyDomain, "FitnessTrackingEnabled", true);
}

} // namespace

bool QJFitnessTrackingNotifier::boolPreference(const char* domain, const char* key, bool absent) {
    // When no PVBoolean comes back, the caller's default decides, so each key chooses what its
    // absence means: true for the workout alerts, false for always-on logging.
    auto value = PVCast<PVBoolean>(PVPreferences::copyAppValue(key, domain, kUser));
    return value ? value->value() : absent;
}

void QJFitnessTrackingNotifier::observePreferenceDomains(const std::vector<std::string>& domains,
                                                         std::function<void()> onChange) {
    // The notices come on a queue of their own; the work runs on the silo, and only while this notifier
    // lives.
    static PVDispatchQueueRef sQueue = PVDispatchQueue::createSerial("QJFitnessTrackingNotifierPrefs");
    // A weak handle, so queued work can tell that the notifier has gone without prolonging its
    // life. The token is let go again right after the test below, so the test protects the rest of
    // the block only if destruction runs on this silo too.
    std::weak_ptr<int> alive = fLifetime;
    QJSiloRef silo = universe()->silo();
    for (const auto& domain : domains)
        PVNotify::observe(
            PVPreferences::changeNotificationName(domain), sQueue,
            [this, alive, silo, domains, onChange](PVNotifyToken) {
                silo->async([this, alive, domains, onChange] {
                    if (!alive.lock())
                        return;
                    // Every watched domain is synchronized, whichever one changed, because
                    // onChange may read keys from all of them.
                    for (const auto& d : domains)
                        PVPreferences::synchronize(d, kUser);
                    // Held for the whole of onChange. The handlers reach methods that lock the
                    // same mutex again, such as refreshFitnessTrackingEnabled(), so it must allow
                    // its holder to re-enter.
                    MutexLock lock(mutex());
                    onChange();
                });
            },
            this);
}

QJFitnessTrackingNotifier::QJFitnessTrackingNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJFitnessTrackingNotifier_Type::Notifier(QJFitnessTrackingNotifier_Type::kServiceName, universe) {
    PVLOG_DEBUG(legacyLog(), "Finished constructing QJFitnessTrackingNotifier");
}

QJFitnessTrackingNotifier::~QJFitnessTrackingNotifier() {
    // The order matters: observers are cancelled first, then the token expires so that blocks
    // already waiting on the silo return early, and only then does the notifier shut down.
    PVNotify::cancelAll(this);
    fLifetime.reset();
    shutdown();
}

std::string QJFitnessTrackingNotifier::notificationName(Notification n) {
    return std::to_string(n);
}

bool QJFitnessTrackingNotifier::validate(Notification n) {
    // Relies on the always-on logging notification having the highest number; one added after it
    // is refused until this bound moves.
    if (n < 0 || n > QJFitnessTrackingNotifier_Type::kNotificationAlwaysOnMotionSensorLogging) {
        PVLOG_FAULT(legacyLog(), "QJFitnessTrackingNotifier::Invalid notification: %{public}d", int(n));
        return false;
    }
    PVLOG_DEBUG(legacyLog(), "QJFitnessTrackingNotifier::client count [%d]: %d", int(n), clientCount(n));
    return true;
}

bool QJFitnessTrackingNotifier::registerForNotificationInternal(Notification n) {
    if (!validate(n))
        return false;
    // Each valid registration, whatever its number, republishes the current state, so clients
    // already registered for that state hear it again.
    notifyClients();
    return true;
}

bool QJFitnessTrackingNotifier::unregisterForNotificationInternal(Notification n) {
    return validate(n);
}

int QJFitnessTrackingNotifier::clientCount(Notification n) {
    MutexLock lock(mutex());
    return int(copyRegistrationsFor(n).size());
}

QJFitnessTrackingNotifier::Notification
QJFitnessTrackingNotifier::currentState(QJFitnessTrackingNotifier_Type::NotificationData& data) {
    using Type = QJFitnessTrackingNotifier_Type;
    MutexLock lock(mutex());
    // Read once, under the lock, so the flag and the returned number rest on the same answer. The
    // number follows this alone; the flag is also true when only the cached preference is.
    const bool active = isTrackingActive();
    data = Type::NotificationData{active || fFitnessTrackingEnabled, powerSource()};
    return active ? Type::kNotificationFitnessTrackingEnabled : Type::kNotificationFitnessTrackingDisabled;
}

void QJFitnessTrackingNotifier::notifyClients() {
    // Kept, so that a client registering later for 0 hears the state as well.
    using Type = QJFitnessTrackingNotifier_Type;
    Type::NotificationData data;
    const Notification n = currentState(data);
    // Only the current state is kept: a client registering for 1 after tracking came back on must not
    // hear the old "disabled".
    clearLastNotificationData(n == Type::kNotificationFitnessTrackingEnabled
                                  ? Type::kNotificationFitnessTrackingDisabled
                                  : Type::kNotificationFitnessTrackingEnabled);
    // With no client on n nothing is sent and nothing new is kept; the next valid registration
    // publishes afresh.
    if (clientCount(n) > 0)
        notifyClientsWithData(n, data, true);
}

void QJFitnessTrackingNotifier::refreshFitnessTrackingEnabled() {
    MutexLock lock(mutex());
    // The cached value is replaced before notifying because currentState() reads it. Clients are
    // notified even if it did not change.
    fFitnessTrackingEnabled = isFitnessTrackingEnabled();
    notifyClients();
}

// The static callback gets the notifier as a bare context pointer, so the client must be gone
// before the notifier is.
struct QJFitnessTrackingNotifierWatch::DaemonStatusLink {
    std::unique_ptr<QJDaemonStatus_Type::Client> client;
    static void onStatus(int, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData& data, void* context) {
        if (n != QJDaemonStatus_Type::kNotificationBattery)
            return;
        auto* self = static_cast<QJFitnessTrackingNotifierWatch*>(context);
        MutexLock lock(self->mutex());
        // Only a changed charger type goes further; battery notices that leave it alone do not
        // reach clients.
        if (self->fPowerSource == data.battery.chargerType)
            return;
        self->fPowerSource = data.battery.chargerType;
        self->notifyClients();
    }
};

QJFitnessTrackingNotifierWatch::QJFitnessTrackingNotifierWatch(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJFitnessTrackingNotifier(universe), fDaemonStatus(std::make_unique<DaemonStatusLink>()) {
    // Called here and not in the base constructor, where a virtual call would not reach this
    // class's override.
    setFitnessTrackingEnabled(isFitnessTrackingEnabled());
    setMotionSensorLoggingMode(isAlwaysOnMotionSensorLoggingEnabled() ? 2 : 1);
    fDaemonStatus->client = QJDaemonStatus_Type::Client::create(&DaemonStatusLink::onStatus, this, universe);
    fDaemonStatus->client->registerForNotification(QJDaemonStatus_Type::kNotificationBattery);
    // Starting values for onPreferencesChanged(), which announces only differences from them.
    fStartAlerts = boolPreference(kWorkoutDomain, "WorkoutStartAlertsEnabled", true);
    fStopAlerts = boolPreference(kWorkoutDomain, "WorkoutStopAlertsEnabled", true);
    observePreferenceDomains({kPrivacyDomain, kWorkoutDomain}, [this] { onPreferencesChanged(); });
}

bool QJFitnessTrackingNotifierWatch::isFitnessTrackingEnabled() {
    return isTrackingAllowedByPrivacy();
}

bool QJFitnessTrackingNotifierWatch::isAlwaysOnMotionSensorLoggingEnabled() {
    // The build check comes first: on other builds the preference is not even read and the mode
    // stays 1.
    return QJPlatformInfo::isInternalBuild() &&
           boolPreference(kWorkoutDomain, "AlwaysOnMotionSensorLogging", false);
}

// Runs on the silo with the mutex held. One handler serves both domains, so it compares each alert
// setting with its stored copy: if start goes from true to false and stop stays true, only the
// start alert is sent, carrying false.
void QJFitnessTrackingNotifierWatch::onPreferencesChanged() {
    using Type = QJFitnessTrackingNotifier_Type;
    refreshFitnessTrackingEnabled();
    const bool start = boolPreference(kWorkoutDomain, "WorkoutStartAlertsEnabled", true);
    const bool stop = boolPreference(kWorkoutDomain, "WorkoutStopAlertsEnabled", true);
    if (start != fStartAlerts) {
        fStartAlerts = start;
        notifyClientsWithData(Type::kNotificationWorkoutStartAlert, Type::NotificationData{start, 0}, false);
    }
    if (stop != fStopAlerts) {
        fStopAlerts = stop;
        notifyClientsWithData(Type::kNotificationWorkoutStopAlert, Type::NotificationData{stop, 0}, false);
    }
    setMotionSensorLoggingMode(isAlwaysOnMotionSensorLoggingEnabled() ? 2 : 1);
}

QJFitnessTrackingNotifierWatch::~QJFitnessTrackingNotifierWatch() {
    fDaemonStatus->client.reset(); // nothing reaches this object after its client is gone
}

QJFitnessTrackingNotifierCompanion::QJFitnessTrackingNotifierCompanion(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJFitnessTrackingNotifier(universe) {
    setFitnessTrackingEnabled(isFitnessTrackingEnabled());
    // Only the privacy domain is watched, as this variant sends no workout alerts and sets no
    // logging mode.
    observePreferenceDomains({kPrivacyDomain}, [this] { refreshFitnessTrackingEnabled(); });
}

bool QJFitnessTrackingNotifierCompanion::isFitnessTrackingEnabled() {
    return isTrackingAllowedByPrivacy();
}

// Mode 2 is always on; the callers here pass 1 for off. Repeating a mode returns early, so going
// from 1 to 2 logs and sends true once, and a second 2 does nothing.
void QJFitnessTrackingNotifier::setMotionSensorLoggingMode(int mode) {
    MutexLock lock(mutex());
    if (mode == fMotionSensorLoggingMode)
        return;
    fMotionSensorLoggingMode = mode;
    PVLOG_DEFAULT(motionLog(), "{\"msg%{public}.0s\":\"Motion Sensor Logging\", \"Always On\":%{public}d}",
                  "", int(mode == 2));
    notifyClientsWithData(QJFitnessTrackingNotifier_Type::kNotificationAlwaysOnMotionSensorLogging,
                          QJFitnessTrackingNotifier_Type::NotificationData{mode == 2, 0}, false);
}

std::unique_ptr<QJFitnessTrackingNotifier_Type::Client>
QJFitnessTrackingNotifier_Type::Client::create(Callback callback, void* context,
                                               const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
}

QJSiloRef QJFitnessTrackingNotifierAdapter::getSilo() {
    // One silo shared by all adapters of this class.
    static QJSiloRef silo = QJDispatchSilo::create("QJFitnessTrackingNotifierSilo");
    return silo;
}

void QJFitnessTrackingNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

QJFitnessTrackingNotifierAdapter::QJFitnessTrackingNotifierAdapter()
    : QJNotifierServiceAdapter(&QJFitnessTrackingNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The empty block owns the moved pointer, so this reference is dropped when the block itself is
// destroyed.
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
    // Passes a bare pointer; ownership stays with fNotifier until the adapter's destructor.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJFitnessTrackingNotifierAdapter::endService() {
    // The notifier's destructor calls shutdown() too, so shutdown() must tolerate a second call.
    if (fNotifier)
        fNotifier->shutdown();
}

QJFitnessTrackingNotifier* QJFitnessTrackingNotifierAdapter::adaptee() const {
    return fNotifier.get();
}

bool QJFitnessTrackingNotifierAdapter::syncgetDoSyncOnFitnessTrackingNotifier(
    QJFitnessTrackingNotifierBlock block) {
    // False means the block did not run: it was empty, or beginService() has not yet made a
    // notifier.
    if (!block || !fNotifier)
        return false;
    // Runs on the calling thread before returning, so the block must not keep the reference beyond
    // the call.
    block(*fNotifier);
    return true;
}

void QJFitnessTrackingNotifierRegisterService() {
    static std::once_flag once;
    // Repeated or concurrent calls register the class just once.
    std::call_once(once, [] {
        QJRegisterServiceClass<QJFitnessTrackingNotifierAdapter>("QJFitnessTrackingNotifierAdapter");
    });
}
