// The coprocessor's sideband features: the single sideband override, sideband sensor fusion and the
// capture mode, each made on first use and ended when switched off or with the subscription.
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorHandles.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Shared/IPC/QJConnectionLog.h"

using namespace QJMotionPayload;

namespace {
constexpr const char* kOverride = "kQJConnectionMessageSidebandOverride";
constexpr const char* kSensorFusion = "kQJConnectionMessageSidebandSensorFusionEnable";
constexpr const char* kCaptureMode = "kQJConnectionMessageCaptureMode";
} // namespace

QJTransientSubscriptionBase::HandlerMap QJSidebandSubscription::handlerMap() {
    using S = QJSidebandSubscription;
    // All three are message handlers, the override included, although it answers with a message
    // under its own name and not with a reply.
    return {{kOverride, messageHandler(&S::handleMessageSidebandOverride)},
            {kSensorFusion, messageHandler(&S::handleMessageSidebandSensorFusionEnable)},
            {kCaptureMode, messageHandler(&S::handleMessageCaptureMode)}};
}

QJSidebandSubscription::QJSidebandSubscription(Delegate* delegate,
                                               std::shared_ptr<QJIntersiloUniverse> universe,
                                               QJClientManagerAuthorizationContextRef context,
                                               QJClientManager_Type::Name name)
    : QJMotionSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {}

QJSidebandSubscription::~QJSidebandSubscription() {
    // A handle is null when its feature was not used, and resetting a null one does nothing.
    fOverride.reset();
    fSensorFusion.reset();
    fCaptureMode.reset();
}

void QJSidebandSubscription::handleMessageSidebandOverride(const std::shared_ptr<QJConnectionMessage>& m) {
    // The override is single and reconfigures the coprocessor for everyone.
    if (uint32_t refusal = motionStreamRefusal(kOverride))
        return delegate()->sendMessageOnce(message(kOverride, errorPayload(refusal)), kOverride, false);
    // The result is sent as a message under the override's name, so the subscription to that name
    // is switched on for this exchange and off again once the result has been sent. A return added
    // in between would leave it on.
    modifySubscription(kOverride, true);
    auto payload = dictionary(m->getObject());
    auto enable = boolean(payload, kJXOverrideSidebandOverride);
    auto state = integer(payload, kJXStateSidebandState);
    // A number that is no whole number of the 64-bit range (a fraction, or one beyond it) is there all
    // the same, and it is no state: it is refused like any state above 4, not read as a missing 0.
    const bool noState = !state && payload && PVCast<PVNumber>(payload->valueForKey(kJXStateSidebandState));
    // Bad input is logged here but not yet refused; the defaults below take over. With enable true
    // and no state, requested is 0 and the override is set to 0. A missing enable counts as false
    // and leads to the branch that clears the override.
    if (!enable || (!state && !noState))
        PVLOG_FAULT(QJConnectionLogHandle(), "Invalid message recieved from framework.");
    const int64_t requested = state.value_or(0);
    int32_t result = 0;
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    // The result is 4 for a state outside 0 to 4, 2 without a coprocessor or sideband support, 1
    // when the override could not be made, and 0 otherwise. The range test comes first, so state 7
    // gives 4 even where sideband is not supported, and the later cast to uint8_t cannot cut a
    // value.
    if (noState || requested > 4 || requested < 0) {
        result = 4;
    } else if (!coprocessor || !coprocessor->isSidebandSupported()) {
        result = 2;
    } else if (enable.value_or(false)) {
        // An override already held is reused, so a second request just sets its new state on it.
        if (!fOverride)
            fOverride = coprocessor->createSidebandOverride();
        if (fOverride)
            fOverride->set(uint8_t(requested));
        else
            result = 1;
    } else {
        // Switching off has passed the range test too, but which state was sent makes no
        // difference here.
        fOverride.reset();
    }
    sendMessage(message(kOverride, one(kJXOverrideResult, PVNumber::createSInt32(result))), false);
    modifySubscription(kOverride, false);
}

void QJSidebandSubscription::handleMessageSidebandSensorFusionEnable(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t refusal = motionStreamRefusal(kSensorFusion))
        return replyError(*m, refusal);
    auto payload = dictionary(m->getObject());
    auto enable = boolean(payload, kJXSidebandSensorFusionEnable);
    auto latency = boolean(payload, kJXSidebandSensorFusionLatency);
    auto snoop = boolean(payload, kJXSidebandSensorFusionSnoop);
    // All three flags must be present, false ones too: together they are the whole wanted state
    // and not a change to an earlier one.
    if (!enable || !latency || !snoop) {
        PVLOG_FAULT(QJConnectionLogHandle(), "[SidebandSensorFusion] Wrong parameters were passed!");
        return;
    }
    bool success = true;
    // With all three off there is nothing to keep, so the handle is dropped. Any single flag is
    // enough to make or keep it: enable false with snoop true still creates the handle and then
    // sets enabled to false.
    if (!*enable && !*latency && !*snoop) {
        fSensorFusion.reset();
    } else {
        if (!fSensorFusion)
            if (auto* coprocessor = QJMotionCoprocessorInterface::instance())
                fSensorFusion = coprocessor->createSidebandSensorFusion();
        if (!fSensorFusion) {
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "[SidebandSensorFusion] Request failed,enabled,%{public}d,snoop,%{public}d,latency,"
                          "%{public}d,success,%{public}d",
                          *enable, *snoop, *latency, 0);
            success = false;
        } else {
            // Each setting is written on every accepted request, so none is left over from an
            // earlier one.
            fSensorFusion->setEnabled(*enable);
            fSensorFusion->setSnoop(*snoop);
            fSensorFusion->setLowLatency(*latency);
        }
    }
    m->sendReplyWithInfo(one(kJXSidebandSensorFusionSuccess, PVBoolean::create(success)));
}

void QJSidebandSubscription::handleMessageCaptureMode(const std::shared_ptr<QJConnectionMessage>& m) {
    if (motionStreamRefusal(kCaptureMode))
        return;
    modifySubscription(kCaptureMode, true);
    auto mode = integer(dictionary(m->getObject()), kJXCaptureModeData);
    // The mode is read as a 64-bit number and passed on as 32 bits, so the bounds are tested
    // before the cast. Without them 4294967296 would become 0 and set a different mode.
    if (!mode || *mode < 0 || *mode > UINT32_MAX) {
        PVLOG_FAULT(QJConnectionLogHandle(), "[CaptureMode], Wrong parameters were passed!");
        return;
    }
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    // The handle is made once and kept, and later requests set their mode on it.
    if (!fCaptureMode && coprocessor && coprocessor->isSidebandSupported())
        fCaptureMode = coprocessor->createCaptureMode();
    if (!fCaptureMode)
        return;
    fCaptureMode->set(uint32_t(*mode));
}
