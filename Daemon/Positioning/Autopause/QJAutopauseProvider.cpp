/*
 * Turns fixes, motion activity and sleep or wake events into pause-state notifications for
 * registered clients. Client callbacks recover the provider from a context pointer and hand it the
 * event on its silo, where the calculator updates its flags; a difference in those flags is
 * published. A run-loop timer covers the case where no supported fix arrives: supported fixes push
 * its deadline on, sleep disarms it, and its firing publishes all three states as paused.
 * Registrations drive the whole cycle, since monitoring runs only while the pause notification has
 * clients.
 */
#include "Daemon/Positioning/Autopause/QJAutopauseProvider.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Autopause/QJAutopauseLog.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdio>

// Both macros log at legacy level 2; only the log type separates routine lines from unexpected
// notifications.
#define PAUSE_LOG(format, ...) QJ_AUTOPAUSE_LOG(kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define PAUSE_WARNING(format, ...) QJ_AUTOPAUSE_LOG(kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

namespace {
namespace LP = QJLocationProvider_Type;
constexpr const char* kLocationController = "QJLocationController";

// The context is the `this` handed over when the concrete provider creates its three clients, so
// the cast is valid only for those registrations.
QJAutopauseProviderConcrete* providerFrom(void* context) {
    return static_cast<QJAutopauseProviderConcrete*>(context);
}
void onLocation(int, const LP::Notification& n, const LP::NotificationData& data, void* context) {
    providerFrom(context)->onLocationNotification(n, data);
}
void onMotion(int, const QJMotionState_Type::Notification& n, const QJMotionActivity& activity,
              void* context) {
    providerFrom(context)->onMotionNotification(n, activity);
}
// The data is dropped because sleep and wake are told apart by the notification number alone.
void onStatus(int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData&,
              void* context) {
    providerFrom(context)->onStatusNotification(n);
}
} // namespace

// ---- base ----

QJAutopauseProvider::QJAutopauseProvider(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJAutopauseProvider_Type::Notifier(kName, std::move(universe)) {}

// Gives the number in decimal; 16 bytes hold even the longest 32-bit value, 11 characters with its
// sign, plus the terminator.
std::string QJAutopauseProvider::notificationName(Notification n) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", int(n));
    return text;
}

// ---- concrete ----

// The timer fires on the main run loop and must not reach a provider that is gone: the provider clears
// the pointer on its silo, where the timer's work runs too.
struct QJAutopauseProviderConcrete::Links {
    std::unique_ptr<QJMotionState_Type::Client> motion;
    std::unique_ptr<LP::Client> location;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    struct Target {
        // Read and cleared on the silo only, so a plain pointer needs no lock of its own.
        QJAutopauseProviderConcrete* provider = nullptr;
    };
    // The provider holds the only lasting reference; the timer's block keeps a weak one and so
    // does not extend the target's life.
    std::shared_ptr<Target> target = std::make_shared<Target>();
};

QJAutopauseProviderConcrete::QJAutopauseProviderConcrete(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJAutopauseProvider(std::move(universe)), fLinks(std::make_unique<Links>()) {
    PAUSE_LOG("PAUSE: Constructing QJAutopauseProviderConcrete");
    const auto& u = this->universe();
    fLinks->motion = QJMotionState_Type::Client::create(&onMotion, this, u);
    fLinks->location = LP::Client::create(kLocationController, u, &onLocation, this);
    fLinks->status = QJDaemonStatus_Type::Client::create(&onStatus, this, u);
    fLinks->target->provider = this;
    // The block captures the weak target and the silo by value, never `this`, so it can still run
    // while the provider is being destroyed.
    std::weak_ptr<Links::Target> target = fLinks->target;
    QJSiloRef silo = u->silo();
    // Date and interval both start as "never": the timer can be added to the run loop at once and
    // stays idle until armLocationTimer sets a date.
    fLocationTimer = PVRunLoopTimer::create(
        kPVRunLoopTimerNever, kPVRunLoopTimerNever, 0, [target, silo](PVRunLoopTimer& timer) {
            QJCallbackProfilerSetName("QJAutopauseProviderConcrete::onLocationTimer");
            silo->assertOutside();
            // Taken before waiting for the silo, so that onLocationTimerOnSilo can compare it with
            // the date in force once its turn comes.
            const double firedDate = timer.nextFireDate();
            silo->sync([target, firedDate] {
                // Two cases end here quietly: the target is already freed, or it still exists but
                // the destructor has cleared its pointer.
                if (auto t = target.lock(); t && t->provider)
                    t->provider->onLocationTimerOnSilo(firedDate);
            });
        });
    if (PVRunLoopRef loop = QJCommonGetRunLoop())
        loop->addTimer(fLocationTimer, kPVRunLoopCommonModes);
}

// The order matters: stopping uses the timer and the clients in fLinks, so both must still exist.
// Clearing the target next makes a firing that is already waiting for the silo do nothing, and
// only then is the timer invalidated and released.
QJAutopauseProviderConcrete::~QJAutopauseProviderConcrete() {
    stopMonitoringPauseState();
    fLinks->target->provider = nullptr;
    fLocationTimer->invalidate();
    fLocationTimer.reset();
    shutdown();
    fLinks.reset();
}

size_t QJAutopauseProviderConcrete::pauseStateClients() {
    return copyRegistrationsFor(QJAutopauseProvider_Type::kNotificationPauseState).size();
}

// The argument is ignored; what counts is whether the pause notification has clients. Starting is
// therefore repeated for further registrations while monitoring already runs, which also moves the
// timer's deadline.
bool QJAutopauseProviderConcrete::registerForNotificationInternal(Notification) {
    if (pauseStateClients() > 0)
        startMonitoringPauseState();
    return true;
}

// Other clients keep monitoring alive; it stops only when the count has reached zero.
bool QJAutopauseProviderConcrete::unregisterForNotificationInternal(Notification) {
    if (pauseStateClients() == 0)
        stopMonitoringPauseState();
    return true;
}

// The timer is armed here and not at the first fix, so clients hear "paused" after 900 s even if
// no location ever comes.
void QJAutopauseProviderConcrete::startMonitoringPauseState() {
    PAUSE_LOG("PAUSE: Starting auto-pause monitoring.");
    fLinks->location->registerForNotification(LP::kNotificationLocationBystander);
    fLinks->motion->registerForNotification(QJMotionState_Type::kNotificationContextSpectator);
    fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationSleep);
    fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationWake);
    fMonitoring = true;
    armLocationTimer();
}

void QJAutopauseProviderConcrete::stopMonitoringPauseState() {
    PAUSE_LOG("PAUSE: Stopping auto-pause monitoring.");
    fLinks->location->unregisterForNotification(LP::kNotificationLocationBystander);
    fLinks->motion->unregisterForNotification(QJMotionState_Type::kNotificationContextSpectator);
    fLinks->status->unregisterForNotification(QJDaemonStatus_Type::kNotificationSleep);
    fLinks->status->unregisterForNotification(QJDaemonStatus_Type::kNotificationWake);
    // The last published state and the calculator's flags are dropped together. A flag left true
    // would hide the next pause: the helper would compare true with true and publish nothing to
    // the new clients.
    clearLastNotificationData(QJAutopauseProvider_Type::kNotificationPauseState);
    fCalculator.clearPauseFlags();
    fMonitoring = false;
    disarmLocationTimer();
}

// Replaces any earlier deadline: armed at 1000 s it fires at 1900 s, and a supported fix at 1500 s
// moves that to 2400 s.
void QJAutopauseProviderConcrete::armLocationTimer() {
    fLocationTimer->setNextFireDate(PVAbsoluteTimeGetCurrent() + kNoLocationTimeout);
}

void QJAutopauseProviderConcrete::disarmLocationTimer() {
    fLocationTimer->setNextFireDate(kPVRunLoopTimerNever);
}

double QJAutopauseProviderConcrete::locationTimerFireDate() const {
    return fLocationTimer->nextFireDate();
}

// The notifier's mutex is held for the whole notify call; both the location path and the timer
// path publish through here.
void QJAutopauseProviderConcrete::publish(const NotificationData& data) {
    MutexLock lock(mutex());
    notifyClientsWithData(QJAutopauseProvider_Type::kNotificationPauseState, data, true);
}

void QJAutopauseProviderConcrete::onLocationNotification(int32_t notification,
                                                         const LP::NotificationData& data) {
    QJCallbackProfilerSetName("QJAutopauseProviderConcrete::onLocationNotification");
    universe()->silo()->assertInside();
    if (notification != LP::kNotificationLocationBystander)
        return;
    // A batch that is not empty replaces the single location, which is then not read. Its
    // locations go through the helper one by one in index order, so one batch can publish more
    // than once if the flags flip within it.
    if (data.batchedLocations && data.batchedLocations->count() > 0) {
        const QJBatchedLocations& batch = *data.batchedLocations;
        PAUSE_LOG("PAUSE: Batched notification response in auto-pause with %zu locations.",
                  size_t(batch.count()));
        for (uint32_t i = 0; i < batch.count(); ++i)
            onLocationNotificationHelper(batch.locationAt(i));
        return;
    }
    onLocationNotificationHelper(data.location);
}

void QJAutopauseProviderConcrete::onLocationNotificationHelper(const QJDaemonLocation& location) {
    // The flags are copied before the update because `changed` is only a hint: it is also set when
    // the calculator resets its state without any flag moving.
    const bool fitness = fCalculator.fitnessPaused(), navigation = fCalculator.navigationPaused(),
               other = fCalculator.otherPaused();
    bool changed = false;
    fCalculator.update(location, changed);
    // Every location reaches the calculator, but only supported types prove that fixes still come
    // and postpone the timeout. Without the monitoring check, a late notification could arm the
    // timer again after a stop.
    if (QJAutopauseCalculator::isLocationTypeSupported(location.type) && fMonitoring)
        armLocationTimer();
    if (!changed || (fitness == fCalculator.fitnessPaused() && navigation == fCalculator.navigationPaused() &&
                     other == fCalculator.otherPaused()))
        return;
    PAUSE_LOG("PAUSE: Pause state changed, notifying - fitness: %d navigation: %d other: %d",
              fCalculator.fitnessPaused(), fCalculator.navigationPaused(), fCalculator.otherPaused());
    listClients();
    // The order is other, navigation, fitness, the reverse of the log line above. If only fitness
    // has become paused, this sends {false, false, true}.
    publish({fCalculator.otherPaused(), fCalculator.navigationPaused(), fCalculator.fitnessPaused()});
}

void QJAutopauseProviderConcrete::onMotionNotification(int32_t notification,
                                                       const QJMotionActivity& activity) {
    QJCallbackProfilerSetName("QJAutopauseProviderConcrete::onMotionNotification");
    universe()->silo()->assertInside();
    switch (notification) {
    case QJMotionState_Type::kNotificationContextSpectator:
        // The activity is stamped with its time of arrival here, on the same absolute clock the
        // timer uses.
        fCalculator.updateMotionState(PVAbsoluteTimeGetCurrent(), int32_t(activity.type),
                                      int32_t(activity.confidence));
        break;
    // These belong to the motion client but are not registered for by startMonitoringPauseState,
    // so they are logged and never reach the calculator.
    case QJMotionState_Type::kNotificationMovementCoarse:
    case QJMotionState_Type::kNotificationContext:
        PAUSE_WARNING("#Warning PAUSE: unexpected notification %d", notification);
        break;
    default:
        PAUSE_WARNING("#Warning PAUSE: Unknown notification %d", notification);
        break;
    }
}

void QJAutopauseProviderConcrete::onStatusNotification(int32_t notification) {
    QJCallbackProfilerSetName("QJAutopauseProviderConcrete::onStatusNotification");
    universe()->silo()->assertInside();
    // Time asleep does not count as time without fixes: sleep disarms the timer, and wake grants a
    // full new 900 s, but only while monitoring.
    if (notification == QJDaemonStatus_Type::kNotificationWake) {
        PAUSE_LOG("PAUSE: got kNotificationWake.");
        if (fMonitoring)
            armLocationTimer();
    } else if (notification == QJDaemonStatus_Type::kNotificationSleep) {
        PAUSE_LOG("PAUSE: got kNotificationSleep.");
        disarmLocationTimer();
    }
}

void QJAutopauseProviderConcrete::onLocationTimerOnSilo(double firedDate) {
    // The firing waits for the silo: work queued before it may have stopped monitoring (the flags would be
    // kept for the next client) or moved the deadline (a fresh fix, a sleep). Then this firing is stale.
    if (!fMonitoring || fLocationTimer->nextFireDate() != firedDate)
        return;
    PAUSE_LOG("PAUSE: Autopause provider has no location updates for 15 minutes.");
    // Disarming makes this a single message for each silent stretch; the next supported fix, a
    // wake or a new registration arms the timer again.
    disarmLocationTimer();
    publish({true, true, true});
}

// ---- dummy ----

QJAutopauseProviderDummy::QJAutopauseProviderDummy(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJAutopauseProvider(std::move(universe)) {
    PAUSE_LOG("PAUSE: Autopause not suppored on this platform, constructing QJAutopauseProviderDummy");
}

// Returns true so that registration succeeds as it does on supported platforms, although this
// class never publishes a pause state.
bool QJAutopauseProviderDummy::registerForNotificationInternal(Notification n) {
    PAUSE_LOG("PAUSE: Client registered for %{public}s", notificationName(n).c_str());
    return true;
}

bool QJAutopauseProviderDummy::unregisterForNotificationInternal(Notification n) {
    PAUSE_LOG("PAUSE: Client unregistered for %{public}s", notificationName(n).c_str());
    return true;
}
