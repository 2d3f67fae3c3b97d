// The daemon status service's working object: publishing rules, the registration hooks, system sleep and
// wake with the keep-alive clients, and the service operations' bodies. The device-state watchers are in
// QJDaemonStatusWatchers.cpp.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusLog.h"
#include "Daemon/Shared/PushServiceState/QJPushServiceState.h"

#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <cstdio>
#include <memory>
#include <string>

// Must run on the universe's silo. It starts no watching: the power callback needs a weak
// reference to this object, which exists only once a shared_ptr owns it, so that part waits for
// start().
QJDaemonStatus::QJDaemonStatus(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNotifier("QJDaemonStatus", std::move(universe)) {
    QJNotifier::universe()->silo()->assertInside();
    fStateTracker = std::make_unique<QJDaemonStatusStateTracker>(
        *QJNotifier::universe()->silo(), this,
        [](QJDaemonStatusStateTracker& tracker) { tracker.setThermalLevel(-1); });
}

// Call this once the object is held by a shared_ptr; earlier, weak_from_this() is empty and each
// power message would be dropped. Further calls do nothing.
void QJDaemonStatus::start() {
    if (fStarted)
        return;
    fStarted = true;
    registerForSystemPower();
    setUpWatchers();
}

QJDaemonStatus::~QJDaemonStatus() {
    fKeepAliveTransaction.reset();
    fSleepTransaction.reset();
    // Zero stands for no connection, as when start() was never called or the registration gave
    // none.
    if (fRootPowerConnection)
        PVSystemPower::deregister(fRootPowerConnection);
    fRootPowerConnection = 0;
    tearDownWatchers();
}

// ---- notifier ----

std::string QJDaemonStatus::notificationName(Type::Notification n) {
    // The name is simply the type's number in decimal. A 32-bit int needs at most 11 characters
    // and the terminator, so 16 are enough.
    char text[16];
    snprintf(text, sizeof(text), "%d", int(n));
    return text;
}

// Registering for one of the request types is itself the request. Listeners of the matching
// notification are told that something changed and can then ask for the current state, for
// instance with hasLingerClients(). Types without a case here need no setup and are accepted too.
bool QJDaemonStatus::registerForNotificationInternal(Type::Notification n) {
    MutexLock lock(mutex());
    switch (n) {
    case Type::kNotificationBattery:
        registerForBatteryStatusChanges();
        break;
    case Type::kNotificationLingerRequest:
        notifyClients(Type::kNotificationLinger, false);
        break;
    case Type::kNotificationPenaltyFreeRequest:
        notifyClients(Type::kNotificationPenaltyFree, true);
        break;
    default:
        break;
    }
    return true;
}

// Battery watching goes on once started.
bool QJDaemonStatus::unregisterForNotificationInternal(Type::Notification n) {
    MutexLock lock(mutex());
    // Sends the same notices as registration does, so listeners hear of a withdrawn request as
    // well as of a new one.
    if (n == Type::kNotificationLingerRequest)
        notifyClients(Type::kNotificationLinger, false);
    else if (n == Type::kNotificationPenaltyFreeRequest)
        notifyClients(Type::kNotificationPenaltyFree, true);
    return true;
}

// A client lingers for as long as it stays registered for the request type, so the answer comes
// from the registrations and no separate flag has to be kept in step. During shutdown the answer
// is false, before the registrations are looked at.
bool QJDaemonStatus::hasLingerClients() {
    MutexLock lock(mutex());
    if (isShutdown())
        return false;
    auto* registrations = registrationsFor(Type::kNotificationLingerRequest);
    return registrations && !registrations->empty();
}

// Fills only the flag, while publishValue fills only the value. The reader must use the field that
// goes with the notification type, as wirelessModemClientCount() does.
void QJDaemonStatus::publishFlag(Type::Notification n, bool value) {
    Type::NotificationData data;
    data.flag = value;
    notifyClientsWithData(n, data, true);
}

void QJDaemonStatus::publishValue(Type::Notification n, int32_t value) {
    Type::NotificationData data;
    data.value = value;
    notifyClientsWithData(n, data, true);
}

// ---- operations ----

void QJDaemonStatus::notifyMigrationPerformed() {
    MutexLock lock(mutex());
    QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2,
                  "Notifying clients that migration is being performed");
    notifyClients(Type::kNotificationMigration, false);
}

bool QJDaemonStatus::batteryConnected() {
    MutexLock lock(mutex());
    Type::NotificationData data;
    // Answers from the last battery notification, not from the hardware. With none on record the
    // left side is false and the data is never looked at.
    return getLastNotificationData(Type::kNotificationBattery, data) && data.battery.connected;
}

int32_t QJDaemonStatus::wirelessModemClientCount() {
    MutexLock lock(mutex());
    Type::NotificationData data;
    // Zero means either no clients or that no count has been published yet; the caller cannot tell
    // which.
    return getLastNotificationData(Type::kNotificationWirelessModem, data) ? data.value : 0;
}

// Keep-alive clients hold back the acknowledgement of a system sleep. The result is false for
// adding during sleep and for removing when there are no clients at all. One removal undoes any
// number of registrations with the same id.
bool QJDaemonStatus::registerPowerKeepAlive(bool registering, uint64_t client,
                                            const std::string& dbgMessage) {
    MutexLock lock(mutex());
    QJ_COMMON_LOG(
        QJDaemonStatusLog(), kPVLogTypeDefault, 2,
        "{\"msg%{public}.0s\":\"Updating keep-alive client registration\", \"client\":%{public}llu, "
        "\"dbgMessage\":\"%{public}s\", \"operation\":\"%{public}s\"}",
        "", static_cast<unsigned long long>(client), dbgMessage.c_str(), registering ? "add" : "remove");
    bool accepted = true;
    if (registering) {
        // A client that registers while the system sleeps has no claim on this sleep.
        if (fSleeping)
            accepted = false;
        else
            fKeepAliveClients.insert(client);
    } else if (fKeepAliveClients.empty()) {
        // With no clients, will-sleep was already acknowledged when it arrived; stopping here
        // keeps a stray removal from acknowledging it again.
        accepted = false;
    } else {
        fKeepAliveClients.erase(client);
        // Say clients 7 and 9 are registered when the system goes to sleep. Removing 7 leaves 9,
        // so nothing is sent; removing 9 empties the set and acknowledges with the notification id
        // saved at will-sleep.
        if (fSleeping && fKeepAliveClients.empty() && fRootPowerConnection)
            PVSystemPower::allowPowerChange(fRootPowerConnection, fPendingPowerNotification);
    }
    // The transaction follows the set: the first client creates it, the last removal releases it,
    // and changes in between leave it alone.
    if (!fKeepAliveClients.empty() && !fKeepAliveTransaction)
        fKeepAliveTransaction = std::make_unique<PVTransaction>("QJDaemonStatus.keepalive");
    else if (fKeepAliveClients.empty() && fKeepAliveTransaction)
        fKeepAliveTransaction.reset();
    return accepted;
}

// ---- system power ----

void QJDaemonStatus::registerForSystemPower() {
    // The callback holds only a weak reference, so the power registration does not keep the
    // service alive.
    std::weak_ptr<QJDaemonStatus> weak = weak_from_this();
    // Without a connection the service has no sleep and wake handling, and says nothing of it.
    fRootPowerConnection = PVSystemPower::registerForSystemPower(
        PVRunLoop::main(), kPVRunLoopDefaultMode, [weak](uint32_t messageType, intptr_t notificationID) {
            // Messages arrive on the main run loop, so the handler is moved onto the silo before
            // it touches any state.
            enterSilo(weak, "QJDaemonStatus::onPowerNotification",
                      [&](QJDaemonStatus& self) { self.onPowerMessage(messageType, notificationID); });
        });
}

// Keeps the sleeping flag, the sleep transaction and the pending acknowledgement in step with the
// system's power messages. Both the power callback and setSleeping() come through here.
void QJDaemonStatus::onPowerMessage(uint32_t messageType, intptr_t notificationID) {
    MutexLock lock(mutex());
    QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2,
                  "{\"msg%{public}.0s\":\"power notification\", \"messageType\":\"0x%{public}x\", "
                  "\"keepAliveClients\":%{public}zu}",
                  "", messageType, fKeepAliveClients.size());
    switch (messageType) {
    case kPVSystemPowerMessageCanSystemSleep:
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "system can sleep request");
        // This question is agreed to even when keep-alive clients exist; they delay only the
        // will-sleep message below.
        PVSystemPower::allowPowerChange(fRootPowerConnection, notificationID);
        break;
    case kPVSystemPowerMessageSystemWillSleep:
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "system entering sleep");
        notifyClients(Type::kNotificationSleep, false);
        // Set after the sleep notice has gone out. From here on registerPowerKeepAlive() turns new
        // clients away.
        fSleeping = true;
        if (fSleepTransaction) {
            QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeFault, 0,
                          "Already holding sleep state transaction on will sleep");
            fSleepTransaction.reset();
        }
        fSleepTransaction = std::make_unique<PVTransaction>("QJDaemonStatus.sleeping");
        // Saved in either case, because the last client's removal may come much later and needs
        // this id to acknowledge.
        fPendingPowerNotification = notificationID;
        // With keep-alive clients the last one's removal acknowledges.
        if (fKeepAliveClients.empty())
            PVSystemPower::allowPowerChange(fRootPowerConnection, notificationID);
        break;
    // The sleep was called off, so the flag and the transaction are both undone in one step.
    // Keep-alive clients stay registered, and since the flag is now false their removal no longer
    // acknowledges anything.
    case kPVSystemPowerMessageSystemWillNotSleep:
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "system exiting sleep");
        notifyClients(Type::kNotificationWake, false);
        fSleeping = false;
        if (fSleepTransaction)
            fSleepTransaction.reset();
        else
            QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2,
                          "#warning No sleep state tranaction on will not sleep");
        break;
    // Only the transaction is released here; the wake notice belongs to will-power-on, and sending
    // it again would announce one wake twice.
    case kPVSystemPowerMessageSystemHasPoweredOn:
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "system has powered on");
        if (fSleepTransaction)
            fSleepTransaction.reset();
        else
            QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2,
                          "#warning No sleep state tranaction on has powered on");
        break;
    case kPVSystemPowerMessageSystemWillPowerOn:
        // Taken before the clients are notified, so the time they spend on the notice does not
        // shift the recorded wake time.
        fWakeTime = PVAbsoluteTimeGetCurrent();
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "system will power on");
        // As for will-not-sleep, but the sleep transaction stays until has-powered-on.
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "system exiting sleep");
        notifyClients(Type::kNotificationWake, false);
        fSleeping = false;
        break;
    default:
        break;
    }
}

void QJDaemonStatus::setSleeping(bool sleeping) {
    MutexLock lock(mutex());
    // Asking for the current state again does nothing, so clients do not get a second sleep or
    // wake notice.
    if (sleeping == fSleeping)
        return;
    // Waking uses will-not-sleep because that message also releases the sleep transaction, which
    // will-power-on would leave held. The mutex is taken again inside, so it must allow the same
    // thread to lock it twice.
    onPowerMessage(sleeping ? kPVSystemPowerMessageSystemWillSleep : kPVSystemPowerMessageSystemWillNotSleep,
                   0);
}

// The way in for callbacks that arrive outside the silo. The handler runs on the silo, and the
// call returns only after it has finished. If the service is already gone, the event is dropped.
void QJDaemonStatus::enterSilo(const std::weak_ptr<QJDaemonStatus>& weak, const char* name,
                               const std::function<void(QJDaemonStatus&)>& handler) {
    std::shared_ptr<QJDaemonStatus> self = weak.lock();
    if (!self)
        return;
    QJCallbackProfilerSetName(name);
    // Kept in a local of its own, because self is reset inside the block while the sync call on
    // this silo is still running.
    const QJSiloRef silo = self->QJNotifier::universe()->silo();
    // Calling sync from inside the same silo would make it wait for itself.
    silo->assertOutside();
    silo->sync([&] {
        // Declared outside the check so that the activity, when there is one, lasts through the
        // handler. Its name is built only when debug logging is on.
        std::unique_ptr<PVTraceActivity> activity;
        if (PVLogTypeEnabled(QJDaemonStatusNotifierLog(), kPVLogTypeDebug)) {
            const std::string activityName = std::string("QJ: ") + name;
            activity = std::make_unique<PVTraceActivity>(activityName);
            PVLOG_DEBUG(QJDaemonStatusNotifierLog(),
                        "{\"msg%{public}.0s\":\"%{public}s\", \"event\":\"activity\"}", "",
                        activityName.c_str());
        }
        handler(*self);
        // Released here, still on the silo: if this was the last reference, the destructor runs on
        // the silo and not on the calling thread.
        self.reset();
    });
}
