/*
 * Turns the platform's application notices into the monitor's notifications. A notice arrives on
 * its posting thread, crosses to the silo through a gate shared with the handlers, and is then
 * decoded under the mutex, where the foreground record is updated and clients are notified. The
 * foreground timer runs its handler through the same gate. Shutdown clears the gate before it
 * cancels the observers, so work that reaches the silo later finds no monitor and does nothing.
 */
#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <mutex>

namespace {

using Type = QJAppMonitor_Type;

std::mutex gSharedMutex;
// Weak, so this does not keep the monitor alive: its clients own it, and once the last lets go the
// next call makes a new one.
std::weak_ptr<QJAppMonitor> gShared;

// The shell reports one state bit; its place in this table is the notification.
constexpr int32_t kShellStates[] = {
    PVAppState::kShellStateUnknown,
    PVAppState::kShellStateTerminated,
    PVAppState::kShellStateBackgroundTaskSuspended,
    PVAppState::kShellStateBackgroundRunning,
    PVAppState::kShellStateForegroundRunning,
    PVAppState::kShellStateProcessServer,
    PVAppState::kShellStateForegroundRunningObscured,
};

} // namespace

// What the platform's handlers reach the monitor through: they hold the gate, not the monitor, and
// the monitor leaves it on its silo at shutdown, where the handlers' work runs too.
struct QJAppMonitor::Observations {
    struct Gate {
        // The gate has its own reference to the silo, so a handler that outlives the monitor can
        // still enter it and find the pointer null.
        QJSiloRef silo;
        // Read and cleared on the silo only, which is why it needs no lock.
        QJAppMonitor* monitor = nullptr;
    };
    // Shared because the handlers hold copies that may outlive this struct.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    PVAppStateToken state = 0;
    PVAppRegistry::NoticeToken registered = 0;
    PVAppRegistry::NoticeToken unregistered = 0;
};

std::shared_ptr<QJAppMonitor>
QJAppMonitor::sharedMonitor(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // Held from the lookup to the store, so two callers at once cannot each create a monitor. The
    // universe passed in matters only when a new one is made.
    std::lock_guard<std::mutex> lock(gSharedMutex);
    std::shared_ptr<QJAppMonitor> monitor = gShared.lock();
    // A monitor that was shut down refuses every client: a vendor started afresh gets a new one.
    if (!monitor || monitor->isShutdown()) {
        monitor = std::make_shared<QJAppMonitor>(universe);
        gShared = monitor;
    }
    return monitor;
}

// The gate is filled before any handler is installed, because a notice may arrive on another
// thread as soon as the observer exists.
QJAppMonitor::QJAppMonitor(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : Type::Notifier(Type::kServiceName, universe), fObservations(std::make_unique<Observations>()) {
    auto gate = fObservations->gate;
    gate->silo = universe->silo();
    gate->monitor = this;
    fForegroundTimer = universe->silo()->newTimer();
    fForegroundTimer->setHandler([gate] {
        if (gate->monitor)
            gate->monitor->onForegroundDwell();
    });
    fObservations->state = PVAppState::observeStateNotices([gate](const PVDictionaryRef& userInfo) {
        // The work below is handed over synchronously; a caller already on the silo would wait for
        // itself.
        gate->silo->assertOutside();
        PVTraceActivity activity("QJ: QJAppMonitor::onApplicationStateChanged");
        gate->silo->sync([gate, userInfo] {
            if (gate->monitor)
                gate->monitor->onApplicationStateChanged(userInfo);
        });
    });
    // Asked for only once the observer is in place, so that no notice is generated without a
    // listener. shutdown() makes the matching call.
    PVAppState::beginGeneratingStateNotices();
}

QJAppMonitor::~QJAppMonitor() {
    // Does the full work if nobody shut the monitor down before; otherwise fShutdownDone ends it
    // early.
    shutdown();
}

// May be called more than once, as the service's end and the destructor both do. The flag lets the
// part after the lock run a single time, which keeps the begin and end of state notices paired.
void QJAppMonitor::shutdown() {
    {
        MutexLock lock(mutex());
        Type::Notifier::shutdown();
        if (fShutdownDone)
            return;
        fShutdownDone = true;
    }
    // From here a handler waiting for the silo finds null and drops its notice, even if the
    // platform had already delivered it.
    fObservations->gate->monitor = nullptr;
    if (fForegroundTimer) {
        fForegroundTimer->invalidate();
        // The state handling tests this pointer before it uses the timer.
        fForegroundTimer.reset();
    }
    PVAppState::endGeneratingStateNotices();
    PVAppState::cancelStateNotices(fObservations->state);
    fObservations->state = 0;
    // The registry is observed only for clients, which a shut-down notifier no longer has.
    for (PVAppRegistry::NoticeToken* token : {&fObservations->registered, &fObservations->unregistered}) {
        // A token of 0 means not observed, so a kind that never had a client is skipped.
        if (*token)
            PVAppRegistry::cancelNotice(*token);
        *token = 0;
    }
}

// Gives the number as text, such as "9"; the readable names in the log lines come from
// Type::notificationName.
std::string QJAppMonitor::notificationName(Notification n) {
    return std::to_string(int(n));
}

bool QJAppMonitor::registerForNotificationInternal(Notification n) {
    // The state notices are followed for the monitor's whole life; only the registry's wait for clients.
    if (n == Type::kNotificationRegistered || n == Type::kNotificationUnregistered)
        setRegistryObserved(n, true);
    return true;
}

// Undoes only what registration set up: for the state kinds there is nothing to stop.
bool QJAppMonitor::unregisterForNotificationInternal(Notification n) {
    if (n == Type::kNotificationRegistered || n == Type::kNotificationUnregistered)
        setRegistryObserved(n, false);
    return true;
}

// Safe to repeat in either direction: the token tells whether the notice is already observed.
void QJAppMonitor::setRegistryObserved(Notification n, bool observed) {
    const bool registered = n == Type::kNotificationRegistered;
    PVAppRegistry::NoticeToken& token = registered ? fObservations->registered : fObservations->unregistered;
    if (!observed) {
        if (token)
            PVAppRegistry::cancelNotice(token);
        token = 0;
        return;
    }
    // A second observer would post each notice twice, and its token would overwrite the one needed
    // to cancel the first.
    if (token)
        return;
    auto gate = fObservations->gate;
    // Points to a string literal, so the handler can keep the pointer after this function returns.
    const char* activityName = registered ? "QJ: QJAppMonitor::onApplicationRegistered"
                                          : "QJ: QJAppMonitor::onApplicationUnregistered";
    token = PVAppRegistry::observeNotice(registered ? PVAppRegistry::kApplicationsRegisteredNotification
                                                    : PVAppRegistry::kApplicationsUnregisteredNotification,
                                         [gate, n, activityName](const PVDictionaryRef& userInfo) {
                                             gate->silo->assertOutside();
                                             PVTraceActivity activity(activityName);
                                             gate->silo->sync([gate, n, userInfo] {
                                                 if (gate->monitor)
                                                     gate->monitor->onApplicationRegistryNotice(n, userInfo);
                                             });
                                         });
}

// The output is overwritten even when the result is false; it then holds a record with an empty
// bundle ID.
bool QJAppMonitor::copyForegroundApp(NotificationData& out) {
    MutexLock lock(mutex());
    out = fForeground;
    return !out.bundleId.empty();
}

void QJAppMonitor::onApplicationStateChanged(const PVDictionaryRef& userInfo) {
    QJNotificationEntry entry("QJAppMonitor::onApplicationStateChanged", *universe()->silo(), this);
    handleStateChange(userInfo);
}

void QJAppMonitor::onApplicationRegistryNotice(Notification n, const PVDictionaryRef& userInfo) {
    QJNotificationEntry entry(n == Type::kNotificationRegistered ? "QJAppMonitor::onApplicationRegistered"
                                                                 : "QJAppMonitor::onApplicationUnregistered",
                              *universe()->silo(), this);
    handleRegistryNotice(n, userInfo);
}

// Translates the shell's state, updates the foreground record and the dwell timer, then posts. A
// notice without a known state is dropped, while a missing process or bundle ID is only logged and
// the notice still goes out.
void QJAppMonitor::handleStateChange(const PVDictionaryRef& userInfo) {
    MutexLock lock(mutex());
    const QJNameValuePair info(userInfo);
    int state = 0;
    if (!info.get(PVAppState::kStateKey, state)) {
        QJ_LEGACY_DEFAULT("#Warning cannot find the application state key in a state change notice");
        return;
    }
    Notification notification = -1;
    // The index is the notification: kShellStateBackgroundRunning stands at index 3 and so becomes
    // notification 3. Moving a table entry would change what clients receive.
    for (size_t i = 0; i < std::size(kShellStates); ++i)
        if (kShellStates[i] == state)
            notification = Notification(i);
    if (notification < 0) {
        QJ_LEGACY_DEFAULT("unknown application state %{public}d", state);
        return;
    }
    NotificationData data;
    int pid = -1;
    if (info.get(PVAppState::kProcessIdentifierKey, pid))
        data.pid = pid;
    else
        QJ_LEGACY_DEFAULT("failed to retrieve pid");
    if (!info.get(PVAppState::kDisplayIdentifierKey, data.bundleId)) {
        QJ_LEGACY_DEFAULT("failed to retrieve bundle ID");
        // An empty ID is how the rest of the class recognises that no application is named.
        data.bundleId.clear();
    }

    switch (notification) {
    case Type::kNotificationTerminated:
    case Type::kNotificationBackgroundTaskSuspended:
    case Type::kNotificationBackgroundRunning:
        // Only the application in front can vacate the place. If A is in front, B comes forward
        // and A's background notice arrives last, A no longer matches and B stays.
        if (data.bundleId == fForeground.bundleId) {
            fForeground = NotificationData{};
            // Without this the timer would fire for an application that has already left the
            // front.
            if (fForegroundTimer)
                fForegroundTimer->setNextFireTime(kQJTimerNever);
        }
        break;
    case Type::kNotificationForegroundRunning: {
        fForeground = data;
        auto* dwellClients = registrationsFor(Type::kNotificationForegroundRunningForSomeTime);
        // Without a dwell client now, an earlier application's pending five seconds must not end up
        // reporting this one, which a client registering meanwhile would hear too soon.
        if (fForegroundTimer) {
            // Setting the delay again restarts the full wait: with A in front at 0 s and B at 3 s,
            // the one report comes at 8 s and names B.
            if (dwellClients && !dwellClients->empty())
                fForegroundTimer->setNextFireAfterDelay(kForegroundDwellSeconds);
            else
                fForegroundTimer->setNextFireTime(kQJTimerNever);
        }
        break;
    }
    default:
        // Unknown, a process server or obscured in front: the foreground application keeps its place.
        break;
    }

    QJ_LEGACY_DEFAULT("Post Application State Change Notification, %d, %s, pid, %d, bundleId, %s",
                      notification, Type::notificationName(notification), data.pid, data.bundleId.c_str());
    notifyClientsWithData(notification, data, false);
}

// Posts once for each identifier in the notice, in order. With three elements of which the second
// is not a string, two notifications go out; an empty list posts nothing.
void QJAppMonitor::handleRegistryNotice(Notification n, const PVDictionaryRef& userInfo) {
    MutexLock lock(mutex());
    const QJNameValuePair info(userInfo);
    const long count = info.count(PVAppRegistry::kBundleIdentifiersKey);
    for (long i = 0; i < count; ++i) {
        PVStringRef identifier;
        // Only an element that is a string names an application.
        PVTypeRef element;
        if (!info.get(PVAppRegistry::kBundleIdentifiersKey, element, int(i)) ||
            !(identifier = PVCast<PVString>(element))) {
            QJ_LEGACY_DEFAULT("cannot find bundle ID for %{public}d", int(i));
            continue;
        }
        // The notice names an application and not a process, so the process ID is -1.
        notifyClientsWithData(n, NotificationData{-1, identifier->str()}, false);
    }
}

// Reports the record as it stands when the timer fires. That is still the application the wait
// began for, because each foreground change either restarts the timer or disarms it.
void QJAppMonitor::onForegroundDwell() {
    QJNotificationEntry entry("QJAppMonitor::onForegroundDwell", *universe()->silo(), this);
    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT(
        "App foregrounded for %.2fs.  Post %s (%d), pid, %d, bundleId, %s", kForegroundDwellSeconds,
        Type::notificationName(Type::kNotificationForegroundRunningForSomeTime),
        Type::kNotificationForegroundRunningForSomeTime, fForeground.pid, fForeground.bundleId.c_str());
    notifyClientsWithData(Type::kNotificationForegroundRunningForSomeTime, fForeground, false);
}
