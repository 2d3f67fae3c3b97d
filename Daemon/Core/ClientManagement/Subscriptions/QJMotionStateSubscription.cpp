// Motion state: the classified motion activity as "kQJConnectionMessageMotionState", and the
// coprocessor's motion-state simulation ("kQJConnectionMessageMotionStateSim"), which sets the motion
// state every client sees.
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorHandles.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Shared/Context/QJMotionState.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <algorithm>
#include <cmath>
#include <optional>

using namespace QJMotionPayload;

namespace {
constexpr const char* kMotionState = "kQJConnectionMessageMotionState";
constexpr const char* kMotionStateSim = "kQJConnectionMessageMotionStateSim";
// The motion-state notifier's notification 1: the motion activity as classified.
constexpr QJMotionState_Type::Notification kMotionStateUpdate = QJMotionState_Type::kNotificationContext;

// The state to simulate: any number, read as an unsigned int is (whole part, taken modulo 2^32), which
// is what the coprocessor's encoding is given; absent for anything else.
std::optional<uint32_t> simulatedState(const PVDictionaryRef& payload) {
    // Examples: 3.7 gives 3, 4294967297 gives 1, and -1 gives 4294967295.
    auto n = number(payload, kJXMotionStateSimState);
    if (!n)
        return std::nullopt;
    constexpr double kLimit = 9.0e18; // inside the 64-bit range, so the conversion is defined
    const double whole = std::clamp(std::trunc(*n), -kLimit, kLimit);
    // The signed step comes first because converting a negative double straight to an unsigned
    // type is undefined; the unsigned steps after it wrap, and the last keeps the low 32 bits.
    return uint32_t(uint64_t(int64_t(whole)));
}

// The motion-state requests are followed with the motion activity they drive.
PVLogRef motionStateRequestLog() {
    // A function-local static: the log is created at the first request and shared by all
    // subscriptions from then on.
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Activity");
    return log;
}

} // namespace

QJTransientSubscriptionBase::HandlerMap QJMotionStateSubscription::handlerMap() {
    using S = QJMotionStateSubscription;
    // The simulation request is handled as a whole message because its flag and its state are read
    // from the payload.
    return {{kMotionState, subscriptionHandler(&S::handleRequestMotionState)},
            {kMotionStateSim, messageHandler(&S::handleMessageMotionStateSim)}};
}

QJMotionStateSubscription::QJMotionStateSubscription(Delegate* delegate,
                                                     std::shared_ptr<QJIntersiloUniverse> universe,
                                                     QJClientManagerAuthorizationContextRef context,
                                                     QJClientManager_Type::Name name)
    : QJMotionSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // Only creates the client; registration waits for an accepted request. The callback gets this
    // object as a raw pointer, which is why the destructor releases the client first.
    fMotionStateClient =
        QJMotionState_Type::Client::create(&onMotionStateNotification, this, this->universe());
}

QJMotionStateSubscription::~QJMotionStateSubscription() {
    fMotionStateClient.reset();
    // The simulation handle belongs to this subscription, so a client that disconnects does not
    // keep it.
    fSimulation.reset();
}

void QJMotionStateSubscription::handleRequestMotionState(bool subscribe, const QJNameValuePair&) {
    QJ_COMMON_LOG(motionStateRequestLog(), kPVLogTypeDefault, 2,
                  "Received MotionState request,client,%s,subscribe,%d", clientName().displayName().c_str(),
                  subscribe);
    // Only a subscribe can be refused. An unsubscribe goes through without the check, so a client
    // that has lost its authorization can still stop the stream.
    if (subscribe) {
        if (uint32_t refusal = motionStreamRefusal(kMotionState))
            return delegate()->sendMessageOnce(message(kMotionState, errorPayload(refusal)), kMotionState,
                                               false);
    }
    // Subscribed before registering, so an activity delivered at once is not sent under a name the
    // client does not have yet.
    modifySubscription(kMotionState, subscribe);
    if (subscribe)
        fMotionStateClient->registerForNotification(kMotionStateUpdate);
    else
        fMotionStateClient->unregisterForNotification(kMotionStateUpdate);
}

void QJMotionStateSubscription::handleMessageMotionStateSim(const std::shared_ptr<QJConnectionMessage>& m) {
    // The simulated state is everyone's: only a registered, entitled and authorized client sets it.
    if (uint32_t refusal = motionStreamRefusal(kMotionStateSim))
        return delegate()->sendMessageOnce(message(kMotionStateSim, errorPayload(refusal)), kMotionStateSim,
                                           false);
    // The name is subscribed just long enough to send the result and is dropped again at the end.
    // An early return added in between would leave it subscribed.
    modifySubscription(kMotionStateSim, true);
    auto payload = dictionary(m->getObject());
    auto simulate = boolean(payload, kJXMotionStateSim);
    auto state = simulatedState(payload);
    // An incomplete message is logged and still carried out: a missing flag counts as false and
    // drops the simulation, and a missing state counts as 0.
    if (!simulate || !state)
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "Invalid message recieved from framework.");
    // 0 means done, 1 that the simulation could not be created, and 2 that there is no coprocessor
    // or it does not support simulation. Support is tested first, so a request to stop also gets 2
    // there.
    int32_t result = 0;
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    if (!coprocessor || !coprocessor->isMotionStateSimSupported()) {
        result = 2;
    } else if (simulate.value_or(false)) {
        // An existing simulation is reused: requests for state 3 and then 5 create one object and
        // set it twice.
        if (!fSimulation)
            fSimulation = coprocessor->createMotionStateSim();
        if (!fSimulation) {
            result = 1;
        } else {
            fSimulation->set(state.value_or(0));
        }
    } else {
        // Harmless when nothing is being simulated, so stopping twice gives 0 both times.
        fSimulation.reset();
    }
    sendMessage(message(kMotionStateSim, one(kJXMotionStateSimResult, PVNumber::createSInt32(result))),
                false);
    modifySubscription(kMotionStateSim, false);
}

void QJMotionStateSubscription::onMotionStateNotification(int, const int32_t& notification,
                                                          const QJMotionActivity& activity, void* context) {
    // The context is the pointer given to create() in the constructor. The assertion comes before
    // any member is used for sending, as the subscription has no lock of its own.
    auto* self = static_cast<QJMotionStateSubscription*>(context);
    self->universe()->silo()->assertInside();
    if (notification != kMotionStateUpdate)
        return;
    self->sendMessage(message(kMotionState, one(kJXActivityData, QJMotionActivityDictionary(activity))),
                      false);
}
