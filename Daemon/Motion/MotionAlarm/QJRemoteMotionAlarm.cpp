/*
 * Keeps a last known motion state for the paired phone and passes its changes to registered
 * clients. Client registration drives evaluateMotionAlarmState, which arms or disarms the request
 * to the phone; incoming messages, the loss of the phone and a timeout all feed
 * setLastKnownMotionState, which notifies. The two timers exist only between beginService and
 * endService, and the resend timer's fire time doubles as the record of whether the alarm is
 * armed.
 */
#include "Daemon/Motion/MotionAlarm/QJRemoteMotionAlarm.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>

namespace {
const PVLogRef& coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}
} // namespace

QJRemoteMotionAlarm::QJRemoteMotionAlarm()
    : QJIntersiloService(&QJRemoteMotionAlarmProtocol::protocolDescriptor(),
                         &QJRemoteMotionAlarmClientProtocol::protocolDescriptor()) {}

QJRemoteMotionAlarm::~QJRemoteMotionAlarm() = default;

QJSiloRef QJRemoteMotionAlarm::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJRemoteMotionAlarmSilo");
    return silo;
}

void QJRemoteMotionAlarm::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

bool QJRemoteMotionAlarm::isSupported() {
    // Evaluated once; the device kind does not change while the process runs.
    static const bool supported = QJPlatformInfo::isWatch();
    return supported;
}

void QJRemoteMotionAlarm::registerServiceClass() {
    QJRegisterServiceClass<QJRemoteMotionAlarm>("QJRemoteMotionAlarm");
}

void QJRemoteMotionAlarm::beginService() {
    // The connection is optional. Without a vendor or with the service disabled it stays null,
    // clients can still register, and sendMotionAlarmRequest returns at once.
    if (vendor() && vendor()->isServiceEnabled("QJLocationStreamingConnectionManager"))
        fStreamingConnection = vendor()->proxyForService<QJLocationStreamingConnectionManagerServiceProtocol>(
            "QJLocationStreamingConnectionManager");
    if (fStreamingConnection) {
        fStreamingConnection->setDelegateEntityName("QJRemoteMotionAlarm");
        // shared_from_this needs this object to be owned by a shared pointer already. Passing
        // silo() has the delegate calls arrive where the clients and timers are used.
        fStreamingConnection->registerDelegate(
            std::static_pointer_cast<QJIntersiloProxyDelegateProtocol>(shared_from_this()), silo());
        // Balanced by retireClient in endService. It comes after the delegate is registered, so a
        // receiver is in place when the connection gains its client.
        fStreamingConnection->addClient(nullptr);
    }
    fClients.clear();
    fLastKnownMotionState = 0;
    // The timer is left without a fire time: evaluateMotionAlarmState takes that as disarmed and
    // starts it for the first client.
    fResendTimer = silo()->newTimer();
    fResendTimer->setHandler([this] {
        PVLOG_DEFAULT(coreLog(), "{\"msg%{public}.0s\":\"#Stream Resending motion alarm request\"}", "");
        sendMotionAlarmRequest();
    });
    fRevertToUnknownTimer = silo()->newTimer();
    fRevertToUnknownTimer->setHandler([this] {
        PVLOG_DEFAULT(coreLog(), "{\"msg%{public}.0s\":\"#Stream We haven't received an update in a while\"}",
                      "");
        setLastKnownMotionState(0);
    });
}

void QJRemoteMotionAlarm::endService() {
    if (fStreamingConnection)
        fStreamingConnection->retireClient(nullptr);
    fStreamingConnection.reset();
    fClients.clear();
    // Both handlers capture a bare this, so the timers are invalidated explicitly rather than just
    // released, in case something else still holds them.
    if (fResendTimer)
        fResendTimer->invalidate();
    if (fRevertToUnknownTimer)
        fRevertToUnknownTimer->invalidate();
    fResendTimer.reset();
    fRevertToUnknownTimer.reset();
}

void QJRemoteMotionAlarm::registerClientForRemoteMotionAlarm(
    std::shared_ptr<QJRemoteMotionAlarmClientProtocol> client) {
    // A null or already registered client is ignored, so registering twice brings neither a second
    // entry nor a second immediate update.
    if (!client || std::find(fClients.begin(), fClients.end(), client) != fClients.end())
        return;
    fClients.push_back(client);
    // Runs after the push because it decides by whether fClients is empty.
    evaluateMotionAlarmState();
    // A new client hears the current state at once, even 0, since setLastKnownMotionState reports
    // changes only.
    client->remoteDeviceMotionUpdateAtTime(fLastKnownMotionState, PVAbsoluteTimeGetCurrent());
}

void QJRemoteMotionAlarm::unregisterClientForRemoteMotionAlarm(
    std::shared_ptr<QJRemoteMotionAlarmClientProtocol> client) {
    fClients.erase(std::remove(fClients.begin(), fClients.end(), client), fClients.end());
    evaluateMotionAlarmState();
}

void QJRemoteMotionAlarm::setLastKnownMotionState(int32_t state) {
    // Repeated updates with the same state stop here, so clients are told of transitions only.
    if (state == fLastKnownMotionState)
        return;
    fLastKnownMotionState = state;
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"#Stream Notifying motion alarm\", "
                  "\"state\":%{public, location:QJLocationProvider_Type::MotionDetected}lld}",
                  "", static_cast<long long>(state));
    // Read once, so every client gets the same time for the same change.
    const double now = PVAbsoluteTimeGetCurrent();
    for (const auto& client : fClients)
        client->remoteDeviceMotionUpdateAtTime(state, now);
}

// Compares the wish (there are clients) with the timer (armed or not) and acts only when they
// differ. The first client arms, a second changes nothing, and the last one leaving disarms.
void QJRemoteMotionAlarm::evaluateMotionAlarmState() {
    // There are no timers before beginService or after endService.
    if (!fResendTimer)
        return;
    const bool armed = fResendTimer->nextFireTime() != kQJTimerNever;
    if (!fClients.empty() && !armed) {
        PVLOG_DEFAULT(coreLog(), "{\"msg%{public}.0s\":\"#Stream enabling motion alarm\"}", "");
        // The timer first fires after a full interval, so the request is also sent directly below;
        // otherwise the phone would hear nothing for 30 s.
        fResendTimer->setNextFireAfterDelay(kResendInterval, kResendInterval);
        sendMotionAlarmRequest();
    } else if (fClients.empty() && armed) {
        PVLOG_DEFAULT(coreLog(), "{\"msg%{public}.0s\":\"#Stream disabling motion alarm\"}", "");
        fResendTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
        fRevertToUnknownTimer->setNextFireTime(kQJTimerNever);
        // No client is left to notify; this resets the stored value, so the next client to
        // register starts from 0 and not from a stale state.
        setLastKnownMotionState(0);
        // fClients is empty here, so this request carries false and turns the phone's alarm off.
        sendMotionAlarmRequest();
    }
}

void QJRemoteMotionAlarm::delayRevertToUnknownTimer() {
    // One shot, pushed back by each call: an update at 0 s sets the deadline to 60 s, and another
    // at 40 s moves it to 100 s.
    fRevertToUnknownTimer->setNextFireAfterDelay(kRevertInterval, kQJTimerNever);
}

void QJRemoteMotionAlarm::receivedMessageOfTypeWithPayload(std::string type, PVDictionaryRef payload) {
    if (type == kQJLocationStreamingMessageTypeMotionAlarmUpdate) {
        auto inMotion = payload
                            ? PVCast<PVBoolean>(payload->valueForKey(kQJLocationStreamingMessageInMotionKey))
                            : nullptr;
        // Covers a missing payload, a missing key and a value that is not a boolean. The state
        // becomes unknown at once, without waiting for the revert timer.
        if (!inMotion) {
            PVLOG_FAULT(coreLog(), "{\"msg%{public}.0s\":\"#Stream Motion alarm update without any state\"}",
                        "");
            setLastKnownMotionState(0);
            return;
        }
        setLastKnownMotionState(inMotion->value() ? 1 : 2);
        // Called even when the state did not change: a phone that keeps reporting the same motion
        // is still being heard from.
        delayRevertToUnknownTimer();
    } else if (type == kQJLocationStreamingMessageTypeAliveAgain) {
        // The phone's daemon started again: it re-arms its alarm at once.
        sendMotionAlarmRequest();
    }
}

void QJRemoteMotionAlarm::pairedDeviceIsNearby(bool nearby) {
    // Coming back nearby changes nothing by itself; the state stays 0 until the next update.
    if (!nearby)
        setLastKnownMotionState(0);
}

void QJRemoteMotionAlarm::sendMotionAlarmRequest() {
    if (!fStreamingConnection)
        return;
    QJLocationStreamingMessage message;
    message.messageType = kQJLocationStreamingMessageTypeSetMotionAlarm;
    // The wanted state is read from fClients at sending time, so the same method arms, repeats and
    // disarms. Callers must change the list first.
    message.payload = PVDictionary::create(
        {{kQJLocationStreamingMessageMotionAlarmStateKey, PVBoolean::create(!fClients.empty())}});
    message.priority = kQJLocationStreamingMessagePriority;
    message.paircastOptions = QJLocationStreamingMessage::sendOptions(30.0, true, message.messageType);
    message.protocolVersion = 0;
    fStreamingConnection->sendMessage(message);
}
