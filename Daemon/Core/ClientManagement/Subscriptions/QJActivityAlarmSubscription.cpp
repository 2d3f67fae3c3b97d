// Activity alarms: each primed under the client's id, fired once when the wearer has kept up the
// trigger's activity for the duration, cancelled by the client or by the subscription's end.
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationPayloads.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <cmath>

using namespace QJMotionPayload;

namespace {
// Keeps a client's activity alarms in fAlarms, keyed by the id the client chose. A start request
// is decoded, checked and turned into a JXActivityAlarmLocal, whose callback passes through a
// drop-manager token to onActivityAlarm; that sends the client one message and forgets the alarm.
// The subscription to kAlarmStart follows the map: it is switched on before the first alarm goes
// in and off once firing or cancelling has taken the last one out. Alarms still held when the
// subscription object ends are invalidated by its destructor.
constexpr const char* kAlarmStart = "kQJConnectionMessageActivityAlarmStart";
} // namespace

QJTransientSubscriptionBase::HandlerMap QJActivityAlarmSubscription::handlerMap() {
    using S = QJActivityAlarmSubscription;
    return {{kAlarmStart, subscriptionHandler(&S::handleRequestActivityAlarm)},
            {"kQJConnectionMessageActivityAlarmAvailable",
             messageHandler(&S::handleMessageActivityAlarmAvailable)}};
}

QJActivityAlarmSubscription::QJActivityAlarmSubscription(Delegate* delegate,
                                                         std::shared_ptr<QJIntersiloUniverse> universe,
                                                         QJClientManagerAuthorizationContextRef context,
                                                         QJClientManager_Type::Name name)
    : QJMotionSubscription(delegate, std::move(universe), std::move(context), std::move(name)),
      fDropManager(std::make_unique<QJCallbackDropManager>()) {}

// Alarms are invalidated before the map lets go of them, since their callbacks hold a raw pointer
// to this object. Resetting the drop manager then makes the tokens they captured test as dead, so
// a callback that still arrives logs and returns.
QJActivityAlarmSubscription::~QJActivityAlarmSubscription() {
    for (auto& [id, alarm] : fAlarms)
        if (alarm)
            alarm->invalidate();
    fAlarms.clear();
    fDropManager.reset();
}

void QJActivityAlarmSubscription::handleMessageActivityAlarmAvailable(
    const std::shared_ptr<QJConnectionMessage>& m) {
    m->sendReplyWithInfo(
        one(kJXAvailable, PVBoolean::create(JXActivityAlarmLocal::activityAlarmAvailable())));
}

// Handles both priming and cancelling. The payload is decoded for either, because a cancel needs
// the id as well; a payload that cannot be decoded ends the request without a message to the
// client.
void QJActivityAlarmSubscription::handleRequestActivityAlarm(bool subscribe, const QJNameValuePair& payload) {
    if (!JXActivityAlarmLocal::activityAlarmAvailable()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#Warning Activity alarms not available.  Requested alarm will not be listened for.");
        return;
    }
    int32_t id = 0, trigger = 0;
    double duration = 0;
    if (!QJActivityAlarmFromMessage(&id, &trigger, &duration, payload))
        return;
    if (subscribe) {
        // Asked only when priming, so a client that is refused the motion stream can still cancel
        // an alarm it primed earlier.
        if (uint32_t refusal = motionStreamRefusal(kAlarmStart))
            return delegate()->sendMessageOnce(message(kAlarmStart, errorPayload(refusal)), kAlarmStart,
                                               false);
        PVLOG_INFO(QJConnectionLogHandle(), "Primed for activity alarm %d with duration %f (internal id %d)",
                   trigger, duration, id);
        QJCallbackDropManager::WeakToken token = fDropManager->weakToken();
        // Triggers 0 through 16 pass. The test must come before the cast to uint32_t below, which
        // would turn -1 into 4294967295.
        if (trigger < 0 || trigger > 16) {
            PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning Activity alarm trigger %d is not valid",
                          trigger);
            return;
        }
        // The coprocessor's alarms of a trigger are ordered by duration: one that is not a number has no
        // place among them and would shut out every alarm primed after it, other clients' too.
        if (std::isnan(duration)) {
            PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning Activity alarm duration is not a number, id %d",
                          id);
            return;
        }
        clientName().resolve();
        auto alarm = JXActivityAlarmLocal::initWithTrigger(
            uint32_t(trigger), duration, universe()->silo(), clientName().bundleIdentifier,
            clientName().executablePath,
            [this, token, id](const std::shared_ptr<JXActivityAlarmLocal>& fired, int32_t error) {
                // The token was captured by value and is tested before anything reached through
                // this, which may be gone by the time the alarm calls back.
                if (!QJCallbackDropManager::isLive(token)) {
                    PVLOG_DEFAULT(
                        QJConnectionLogHandle(),
                        "#Warning QJDaemonClient got activity alarm callback after destruction... ignoring");
                    return;
                }
                onActivityAlarm(id, fired, error);
            });
        // Tested before the insertion below, so only the step from no alarms to one switches the
        // subscription on. Priming a second id, or the same id again, finds the map filled and
        // leaves the subscription as it is.
        if (fAlarms.empty())
            modifySubscription(kAlarmStart, true);
        // An id primed again replaces its alarm: the one before is cancelled, never left running.
        auto previous = fAlarms.find(id);
        if (previous != fAlarms.end() && previous->second)
            previous->second->invalidate();
        fAlarms[id] = std::move(alarm);
        return;
    }
    // Cancelling an id that was never primed, has already fired or was cancelled before finds
    // nothing and changes nothing.
    auto it = fAlarms.find(id);
    if (it == fAlarms.end())
        return;
    PVLOG_INFO(QJConnectionLogHandle(), "Invalidated activity alarm %d with duration %f (internal id %d)",
               trigger, duration, id);
    // Invalidated while the map still holds it; after the erase, this code would have no pointer
    // left to cancel through.
    if (it->second)
        it->second->invalidate();
    fAlarms.erase(it);
    if (fAlarms.empty())
        modifySubscription(kAlarmStart, false);
}

// Runs when an alarm's callback has passed the token test. It ends the alarm's entry, so an alarm
// that should fire again has to be primed again by the client.
void QJActivityAlarmSubscription::onActivityAlarm(int32_t id,
                                                  const std::shared_ptr<JXActivityAlarmLocal>& alarm,
                                                  int32_t) {
    PVLOG_DEBUG(QJConnectionLogHandle(), "activity alarm triggered. (internal id %d)", id);
    auto it = fAlarms.find(id);
    // The id alone does not identify the alarm. If id 5 is primed as alarm A and then again as B,
    // a late callback from A finds B under 5; the pointers differ, so nothing is sent and B stays
    // primed.
    if (it == fAlarms.end() || it->second != alarm) {
        PVLOG_INFO(QJConnectionLogHandle(),
                   "activity alarm triggered, but invalidated.  ignoring.  (internal id %d)", id);
        return;
    }
    QJNameValuePair payload;
    // Trigger and duration are read back from the alarm that fired, as the map stores nothing but
    // the alarm under its id.
    QJActivityAlarmToMessage(id, int32_t(alarm->trigger()), alarm->duration(), payload);
    // Sent before the entry is erased, and so before the subscription can be switched off for want
    // of alarms.
    sendMessage(message(kAlarmStart, payload.getDictionary()), false);
    fAlarms.erase(it);
    if (fAlarms.empty())
        modifySubscription(kAlarmStart, false);
}
