/*
 * Turns two stored preferences and the on-wrist monitor's records into client notifications. A
 * named notification makes the code read both preferences again into fWrist and fCrown and send
 * that pair, while a monitor record is converted and sent without being kept. Registration sends
 * the cached pair, so it reads no preferences. Publishing runs under the notifier's mutex, and
 * callbacks from either source check fLifetime before they use the object.
 */
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/DeviceState/PVOnWristMonitor.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

namespace {

PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

#define QJ_ORIENTATION_LOG(format, ...)                                                                      \
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

constexpr const char* kDomain = "com.veltrix.orbel";
constexpr const char* kInvertUIChanged = "com.veltrix.orbel.invertUIChangedNotification";
constexpr const char* kWristOrientationChanged = "com.veltrix.orbel.wristOrientationChangedNotification";

// Values outside 0 and 2 fall to 1, so a monitor value of 3 is published as 1 and clients never
// see a state beyond 0 to 2.
int32_t mapState(int32_t monitor) {
    return monitor == 2 ? 0 : monitor == 0 ? 2 : 1;
}

} // namespace

QJWatchOrientationSettingsNotifier::QJWatchOrientationSettingsNotifier(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJWatchOrientationSettingsNotifier_Type::Notifier(QJWatchOrientationSettingsNotifier_Type::kServiceName,
                                                        universe) {
    // Read before any observer exists, so fWrist and fCrown already hold the stored settings when
    // a callback or registration publishes them.
    queryOrientationSettings();

    // The named notifications come on a queue of their own; the work runs on the silo, and only while
    // this notifier lives.
    static PVDispatchQueueRef sQueue = PVDispatchQueue::createSerial("QJWatchOrientationSettingsNotifier");
    // The weak pointer expires with the fLifetime member, which tells a late callback that its
    // captured this is gone. The check does not keep the notifier alive, so the notifier must not
    // be destroyed while a callback is running on the silo.
    std::weak_ptr<int> alive = fLifetime;
    // Captured by value so that a late callback can reach the silo without touching the notifier.
    QJSiloRef silo = universe->silo();
    auto onChange = [this, alive, silo](PVNotifyToken) {
        // The observer queue waits here until the silo has run the work, so code on the silo must
        // not wait for that queue in turn.
        silo->sync([this, alive] {
            if (!alive.lock())
                return;
            const QJNotificationEntry entry("QJWatchOrientationSettingsNotifier::onOrientationSettingsChanged",
                                            *this->universe()->silo(), this);
            onOrientationSettingsChanged();
        });
    };
    // Both names share one callback, which ignores its token: either notification refreshes both
    // settings.
    fInvertUIToken = PVNotify::observe(kInvertUIChanged, sQueue, onChange, this);
    fWristToken = PVNotify::observe(kWristOrientationChanged, sQueue, onChange, this);

    fMonitor = PVOnWristMonitor::create();
    fMonitor->setDelegate([this, alive, silo](const PVOnWristState& state, const PVOnWristState&) {
        silo->assertInside();
        if (alive.lock())
            onWristMonitorUpdate(state);
    });
    // The monitor needs a dispatch queue, which is taken from QJDispatchSilo, hence the cast.
    // Delivering on that queue is what lets the delegate assert that it is inside the silo without
    // a hop.
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(silo);
    PV_ASSERT_MSG(dispatchSilo != nullptr, "the silo is a dispatch silo");
    fMonitor->setQueue(dispatchSilo->queue());
    // Activated last, once the delegate and its queue are in place.
    fMonitor->activate();
    QJ_ORIENTATION_LOG("Watch Orientation,Orientation Notifier Instantiated");
}

QJWatchOrientationSettingsNotifier::~QJWatchOrientationSettingsNotifier() {
    shutdown();
}

QJWatchOrientationSettingsNotifier::WristState
QJWatchOrientationSettingsNotifier::wristStateFrom(const PVOnWristState& state) {
    WristState out;
    out.onWristState = mapState(state.onWristState);
    out.sensorOnWristState = mapState(state.sensorOnWristState);
    // Confidence other than 1 or 2 becomes 0, so 3 is published as 0.
    out.confidence = state.confidence == 2 ? 2 : state.confidence == 1 ? 1 : 0;
    out.timestamp = state.timestamp;
    out.onCharger = state.onCharger;
    out.forceOnWristEnabled = state.forceOnWristEnabled;
    // The monitor reports detection as disabled and clients get it as enabled, so the flag is
    // inverted.
    out.wristDetectionEnabled = !state.wristDetectionDisabled;
    return out;
}

// Takes no lock itself: a caller must hold the mutex once other threads can reach the notifier.
// The two flags map in opposite directions: with invertUI and wornOnRightArm both true, fCrown
// becomes 0 and fWrist 1.
void QJWatchOrientationSettingsNotifier::queryOrientationSettings() {
    bool found = false;
    const bool inverted = QJCommonCopyPreferenceBool("invertUI", kDomain, &found);
    if (found) {
        fCrown = inverted ? 0 : 1;
    } else {
        // A missing key resets the cached value too, so removing an earlier invertUI of true
        // brings fCrown back from 0 to 1.
        fCrown = 1;
        QJ_ORIENTATION_LOG("Watch Orientation,Crown orientation setting key is invalid, defaulting to crown "
                           "on right (not inverted)");
    }
    found = false;
    const bool right = QJCommonCopyPreferenceBool("wornOnRightArm", kDomain, &found);
    if (found) {
        fWrist = right ? 1 : 0;
    } else {
        fWrist = 0;
        QJ_ORIENTATION_LOG(
            "Watch Orientation,Wrist orientation setting key is invalid, defaulting to left wrist");
    }
    QJ_ORIENTATION_LOG("Watch Orientation,crown,%{public}d,wrist,%{public}d", int(fCrown), int(fWrist));
}

void QJWatchOrientationSettingsNotifier::onOrientationSettingsChanged() {
    universe()->silo()->assertInside();
    // Held across both the read and the send, so a registration under the same mutex cannot see a
    // new crown with an old wrist.
    MutexLock lock(mutex());
    queryOrientationSettings();
    QJWatchOrientationSettingsNotifier_Type::NotificationData data;
    data.wrist = fWrist;
    data.crown = fCrown;
    notifyClientsWithData(QJWatchOrientationSettingsNotifier_Type::kNotificationOrientationSettings, data,
                          true);
}

void QJWatchOrientationSettingsNotifier::onWristMonitorUpdate(const PVOnWristState& state) {
    onWristStateChange(wristStateFrom(state));
}

void QJWatchOrientationSettingsNotifier::onWristStateChange(const WristState& state) {
    MutexLock lock(mutex());
    QJ_ORIENTATION_LOG("Watch wrist state %{public}d", int(state.onWristState));
    QJWatchOrientationSettingsNotifier_Type::NotificationData data;
    // Wrist and crown stay 0 in this record whatever fWrist and fCrown hold. A crown of 0 would
    // read as inverted, so clients must ignore both fields for this notification.
    data.wristState = state;
    notifyClientsWithData(QJWatchOrientationSettingsNotifier_Type::kNotificationWristState, data, true);
}

void QJWatchOrientationSettingsNotifier::shutdown() {
    // The destructor calls this again after an explicit shutdown, and the flag makes that second
    // call return at once.
    if (fObserversRemoved)
        return;
    QJ_ORIENTATION_LOG("Watch Orientation,Orientation Notifier is shutting down.");
    {
        MutexLock lock(mutex());
        PVNotify::cancel(fInvertUIToken);
        PVNotify::cancel(fWristToken);
        fObserversRemoved = true;
    }
    // The mutex is already released here; an update still being delivered needs it in
    // onWristStateChange.
    if (fMonitor)
        fMonitor->invalidate();
    QJWatchOrientationSettingsNotifier_Type::Notifier::shutdown();
}

std::string QJWatchOrientationSettingsNotifier::notificationName(Notification n) {
    return std::to_string(n);
}

bool QJWatchOrientationSettingsNotifier::registerForNotificationInternal(Notification n) {
    PV_ASSERT(mutex().__assertOwned());
    const auto* clients = registrationsFor(n);
    QJ_ORIENTATION_LOG("Watch Orientation,Added client for %d, count %d", int(n),
                       clients ? int(clients->size()) : 0);
    // Sent whichever notification n is. A client registering for the wrist state gets no current
    // state from here, as none is cached, and waits for the next monitor update.
    QJWatchOrientationSettingsNotifier_Type::NotificationData data;
    data.wrist = fWrist;
    data.crown = fCrown;
    notifyClientsWithData(QJWatchOrientationSettingsNotifier_Type::kNotificationOrientationSettings, data,
                          true);
    return true;
}

bool QJWatchOrientationSettingsNotifier::unregisterForNotificationInternal(Notification n) {
    PV_ASSERT(mutex().__assertOwned());
    const auto* clients = registrationsFor(n);
    QJ_ORIENTATION_LOG("Watch Orientation,Removed client for %d, count %d", int(n),
                       clients ? int(clients->size()) : 0);
    return true;
}
