#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJIntersiloRuntimeLog.h"

namespace {

// The runtime's root object protocol: adopts nothing, so a chain of adoption that ends here never
// reached a base.
const QJIntersiloProtocolDescriptor& rootProtocolDescriptor() {
    static const QJIntersiloProtocolDescriptor sDescriptor{"QJIntersiloRootProtocol", {}, {}, {}, nullptr};
    return sDescriptor;
}

// Runs forwarded replies on the caller's silo while the caller's delegate is there and valid.
class ReplyRoute final : public QJIntersiloReplyRoute {
public:
    ReplyRoute(std::weak_ptr<QJIntersiloProxyDelegateProtocol> delegate, QJSiloRef silo)
        : fDelegate(std::move(delegate)), fSilo(std::move(silo)) {}
    void deliver(PVBlock work) const override {
        fSilo->async([delegate = fDelegate, work = std::move(work)]() {
            auto target = delegate.lock();
            if (target && target->valid())
                work();
        });
    }

private:
    std::weak_ptr<QJIntersiloProxyDelegateProtocol> fDelegate;
    QJSiloRef fSilo;
};

} // namespace

void QJIntersiloProxyDelegateProtocol::performSyncDelivery(const std::shared_ptr<QJSilo>& silo,
                                                           PVBlock work) {
    silo->sync(std::move(work));
}

const QJIntersiloProtocolDescriptor& QJIntersiloProxyDelegateProtocolDescriptor() {
    static const QJIntersiloProtocolDescriptor sDescriptor{"QJIntersiloProxyDelegateProtocol",
                                                           {},
                                                           {{"valid", "B@:"}, {"setValid:", "v@:B"}},
                                                           {&rootProtocolDescriptor},
                                                           nullptr};
    return sDescriptor;
}

const QJIntersiloProtocolDescriptor& QJIntersiloServiceProtocol::protocolDescriptor() {
    static const QJIntersiloProtocolDescriptor sDescriptor{
        "QJIntersiloServiceProtocol",
        {},
        {},
        {&QJIntersiloProxyDelegateProtocolDescriptor},
        []() -> std::unique_ptr<QJIntersiloProxyFace> {
            return std::make_unique<QJIntersiloServiceProtocol::Forwarding>();
        }};
    return sDescriptor;
}

const QJIntersiloProtocolDescriptor& QJIntersiloClientProtocol::protocolDescriptor() {
    static const QJIntersiloProtocolDescriptor sDescriptor{
        "QJIntersiloClientProtocol",
        {},
        {},
        {&QJIntersiloProxyDelegateProtocolDescriptor},
        []() -> std::unique_ptr<QJIntersiloProxyFace> {
            return std::make_unique<QJIntersiloClientProtocol::Forwarding>();
        }};
    return sDescriptor;
}

const QJIntersiloProxyClasses& QJIntersiloProxyClasses::plain() {
    static const QJIntersiloProxyClasses sClasses{&QJIntersiloProxyToInitiator::make,
                                                  &QJIntersiloProxyToRecipient::make};
    return sClasses;
}

std::shared_ptr<QJIntersiloProxyToRecipient> QJIntersiloProxyToRecipient::make() {
    struct Made : QJIntersiloProxyToRecipient {};
    return std::make_shared<Made>();
}

std::shared_ptr<QJIntersiloProxyToInitiator> QJIntersiloProxyToInitiator::make() {
    struct Made : QJIntersiloProxyToInitiator {};
    return std::make_shared<Made>();
}

std::shared_ptr<QJIntersiloProxy> QJIntersiloProxyToRecipient::peer() const {
    return fPeer;
}

std::shared_ptr<QJIntersiloProxy> QJIntersiloProxyToInitiator::peer() const {
    return fPeer.lock();
}

QJIntersiloArgument QJIntersiloProxyFace::forward(QJIntersiloInvocation&& invocation) {
    return fProxy->forwardInvocation(std::move(invocation));
}

std::shared_ptr<QJIntersiloProxyFace> QJIntersiloProxyFaceOf(const std::shared_ptr<QJIntersiloProxy>& proxy) {
    if (!proxy || !proxy->fFace)
        return nullptr;
    return std::shared_ptr<QJIntersiloProxyFace>(proxy, proxy->fFace.get());
}

QJIntersiloProxy::~QJIntersiloProxy() = default;

std::shared_ptr<QJIntersiloProxyToRecipient> QJIntersiloProxy::proxyForRecipientObject(
    const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& recipient, const QJSiloRef& silo,
    const std::string& recipientName, const QJIntersiloProtocolDescriptor& inbound,
    const QJIntersiloProtocolDescriptor& outbound, const QJIntersiloProxyClasses& classes) {
    std::shared_ptr<QJIntersiloProxyToInitiator> initiatorHalf = classes.makeInitiator();
    std::shared_ptr<QJIntersiloProxyToRecipient> recipientHalf = classes.makeRecipient();
    PV_ASSERT_MSG(inbound.makeFace && outbound.makeFace,
                  "Intersilo proxies need protocols with a proxy face");

    initiatorHalf->fFace = outbound.makeFace();
    initiatorHalf->fFace->bindProxy(initiatorHalf.get());
    initiatorHalf->initWithDelegateObject(recipient, silo);
    initiatorHalf->fPeer = recipientHalf;

    recipientHalf->fFace = inbound.makeFace();
    recipientHalf->fFace->bindProxy(recipientHalf.get());
    recipientHalf->fPeer = initiatorHalf;
    recipientHalf->fOwnsPeer = true;
    initiatorHalf->fPlain = recipientHalf->fPlain = &classes == &QJIntersiloProxyClasses::plain();

    initiatorHalf->setDelegateEntityName(recipientName.c_str());
    return recipientHalf;
}

void QJIntersiloProxy::initWithDelegateObject(
    const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& delegate, const QJSiloRef& silo) {
    std::lock_guard<std::mutex> guard(fLock);
    fDelegate.registered = true;
    fDelegate.delegate = delegate;
    fDelegate.silo = silo;
    fDelegateSet.store(true, std::memory_order_release);
}

void QJIntersiloProxy::registerDelegate(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& delegate,
                                        const QJSiloRef& silo) {
    std::lock_guard<std::mutex> guard(fLock);
    PV_ASSERT_MSG(!fDelegate.registered && fDelegate.silo.expired(),
                  "Once registered, delegate may not be changed");
    fDelegate.registered = true;
    fDelegate.delegate = delegate;
    fDelegate.silo = silo;
    fDelegateSet.store(true, std::memory_order_release);
}

void QJIntersiloProxy::setDelegateEntityName(const char* name) {
    (void)name;
}

std::shared_ptr<QJIntersiloProxy> QJIntersiloProxy::peer() const {
    PV_ASSERT_MSG(false, "-peer should never be invoked at this level...");
    return nullptr;
}

bool QJIntersiloProxy::offsiloHandleInvocation(QJIntersiloInvocation& invocation,
                                               const QJIntersiloSelectorInfo& info, QJIntersiloProxy& peer) {
    (void)invocation;
    (void)info;
    (void)peer;
    return true;
}

std::string QJIntersiloProxy::description() const {
    auto other = peer();
    QJSiloRef silo = other ? other->delegateSilo() : nullptr;
    return std::string("<") + className() + ": peer silo:" + (silo ? silo->identifier() : "(null)") +
           ", peer name:<REDACTED>>";
}

QJIntersiloProxy::DelegateState QJIntersiloProxy::delegateState() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fDelegate;
}

std::shared_ptr<QJIntersiloProxyDelegateProtocol> QJIntersiloProxy::delegate() const {
    return delegateState().delegate.lock();
}

QJSiloRef QJIntersiloProxy::delegateSilo() const {
    return delegateState().silo.lock();
}

bool QJIntersiloProxy::hasRegisteredDelegate() const {
    return delegateState().registered;
}

QJIntersiloArgument QJIntersiloProxy::forwardInvocation(QJIntersiloInvocation&& invocation) {
    const QJIntersiloSelectorInfo& info = invocation.selectorInfo();
    // The common call: a plain recipient half queues a one-way call to the plain half it owns.
    QJIntersiloProxy* owned =
        fOwnsPeer ? static_cast<QJIntersiloProxyToRecipient*>(this)->fPeer.get() : nullptr;
    if (fPlain && info.isOneWay() && owned && owned->fPlain) {
        PV_ASSERT_MSG(!invocation.argumentsRetained(),
                      "Didn't expect the arguments to be retained before now");
        invocation.retainArguments();
        deliverPlain(*owned, std::move(invocation));
        return std::monostate{};
    }
    // A plain recipient half reaches its peer directly (it owns it); a return address needs it shared.
    std::shared_ptr<QJIntersiloProxy> other;
    QJIntersiloProxy* otherHalf = nullptr;
    if (fPlain && fOwnsPeer && info.returnAddressIndex() == 0) {
        otherHalf = static_cast<QJIntersiloProxyToRecipient*>(this)->fPeer.get();
    } else {
        other = peer();
        otherHalf = other.get();
    }
    PV_ASSERT_MSG(!invocation.argumentsRetained(), "Didn't expect the arguments to be retained before now");

    if (info.replyBlockIndex() != 0) {
        QJIntersiloObject* reply = invocation.objectArgument(info.replyBlockIndex());
        // A null reply asks for no answer: there is nothing to route back.
        if (reply && !reply->isNull()) {
            const DelegateState* state = registeredState();
            PV_ASSERT_MSG(!state || !state->delegate.expired(), "Delegate is necessary for reply delivery");
            QJSiloRef silo = state ? state->silo.lock() : nullptr;
            PV_ASSERT_MSG(silo != nullptr, "Silo is necessary for reply delivery");
            // Made here and freed wherever the recipient lets the reply go: a recycled block.
            reply->forwardReply(std::allocate_shared<ReplyRoute>(pvsmallblocks::Allocator<ReplyRoute>(),
                                                                 state->delegate, std::move(silo)));
        }
    }

    if (info.returnAddressIndex() != 0) {
        QJIntersiloObject* address = invocation.objectArgument(info.returnAddressIndex());
        PV_ASSERT_MSG(address != nullptr, "A return address argument must be an object reference");
        if (!address->isNull()) {
            const DelegateState* state = registeredState();
            PV_ASSERT_MSG(
                state != nullptr,
                "A delegate must be set before sending messages with byref return address parameters");
            if (auto registered = state->delegate.lock()) {
                PV_ASSERT_MSG(
                    address->identity() == dynamic_cast<const void*>(registered.get()),
                    "The object passed to byref return address parameters MUST BE the registered delegate");
            }
        }
        PV_ASSERT_MSG(address->becomeProxy(other),
                      "The peer proxy must implement the return address's protocol");
    }

    PV_ASSERT_MSG(!invocation.argumentsRetained(), "Didn't expect the arguments to be retained before now");
    invocation.retainArguments();
    return deliver(std::move(invocation), otherHalf, std::move(other), true);
}

QJIntersiloArgument QJIntersiloProxy::dispatchInvocation(QJIntersiloInvocation&& invocation) {
    invocation.retainArguments();
    std::shared_ptr<QJIntersiloProxy> other = peer();
    QJIntersiloProxy* otherHalf = other.get();
    return deliver(std::move(invocation), otherHalf, std::move(other), false);
}

bool QJIntersiloProxy::ownsHalf(const QJIntersiloProxy* part) const {
    return fOwnsPeer && static_cast<const QJIntersiloProxyToRecipient*>(this)->fPeer.get() == part;
}

namespace {

// The call itself, once the target was found valid. silo is null when profiling was found off as the
// call was sent (it stays off: the decision is made once per process).
inline void invokeTarget(QJIntersiloProxyDelegateProtocol& target, const QJSilo* silo,
                         QJIntersiloInvocation& call) {
    if (silo)
        QJCallbackProfilerSetInvocationName(silo->identifier(), call.selectorInfo());
    const bool invoked = call.invoke(target);
    PV_ASSERT_MSG(invoked, "The intersilo delivery target does not implement the method's protocol");
}

// A delivery on the target's silo: nothing reaches a target that is no longer valid, and the hook (when
// the halves have one: self is null otherwise) may drop the call.
void runDelivery(QJIntersiloProxy* self, QJIntersiloProxy* other, QJIntersiloProxyDelegateProtocol& target,
                 const QJSilo* silo, bool runHook, QJIntersiloInvocation& call) {
    if (!target.valid() ||
        (runHook && self && !self->offsiloHandleInvocation(call, call.selectorInfo(), *other)))
        return;
    if (runHook) {
        invokeTarget(target, silo, call);
        return;
    }
    // A decoded call (a recording) may name any method of the table; that is not our invariant.
    if (silo)
        QJCallbackProfilerSetInvocationName(silo->identifier(), call.selectorInfo());
    if (!call.invoke(target))
        PVLOG_ERROR(QJIntersiloRecordReplayLog(),
                    "{\"msg%{public}.0s\":\"Dropping decoded call the target does not implement\", "
                    "\"Selector\":\"%{public}s\"}",
                    "", call.selectorInfo().sel().c_str());
}

// A queued call between plain halves: owns what it reaches until it has run (the halves are not needed,
// and their hook does nothing).
struct PlainDelivery {
    std::shared_ptr<QJIntersiloProxyDelegateProtocol> target;
    QJSiloRef silo;
    QJIntersiloInvocation call;

    void operator()() {
        if (target->valid())
            invokeTarget(*target, silo.get(), call);
    }
};

// Any other queued call: one of the two halves owns the other for good, so holding that one keeps both
// (keepOther is only for halves that are not such a pair).
struct QueuedDelivery {
    std::shared_ptr<QJIntersiloProxy> keep;
    std::shared_ptr<QJIntersiloProxy> keepOther;
    QJIntersiloProxy* self;
    QJIntersiloProxy* other;
    std::shared_ptr<QJIntersiloProxyDelegateProtocol> target;
    QJSiloRef silo;
    bool runHook;
    QJIntersiloInvocation call;

    void operator()() { runDelivery(self, other, *target, silo.get(), runHook, call); }
};
// It travels in one recycled block of the queue (PVFunction adds its vtable pointer).
static_assert(sizeof(QueuedDelivery) + sizeof(void*) <= pvsmallblocks::kMaxBytes);

// The silo goes with a queued call only for the profiling hook's name: otherwise its count is taken and
// dropped by the sender, so that the sender and the silo's thread do not trade its cache line per call.
QJSiloRef siloForName(const QJSiloRef& silo) {
    return QJCallbackProfilerDetail::gState.load(std::memory_order_relaxed) != 1 ? silo : nullptr;
}

} // namespace

void QJIntersiloProxy::deliverPlain(QJIntersiloProxy& other, QJIntersiloInvocation&& invocation) {
    const DelegateState* state = other.registeredState();
    if (!state)
        return;
    QJSiloRef silo = state->silo.lock();
    if (!silo)
        return;
    std::shared_ptr<QJIntersiloProxyDelegateProtocol> target = state->delegate.lock();
    if (!target)
        return;
    silo->async(PVBlock(std::in_place_type<PlainDelivery>, std::move(target), siloForName(silo),
                        std::move(invocation)));
}

QJIntersiloArgument QJIntersiloProxy::deliver(QJIntersiloInvocation&& invocation, QJIntersiloProxy* other,
                                              std::shared_ptr<QJIntersiloProxy>&& held, bool runHook) {
    // No silo on the other side: the recipient has none, or the initiator never registered or is gone.
    if (!other)
        return std::monostate{};
    const DelegateState* state = other->registeredState();
    if (!state)
        return std::monostate{};
    QJSiloRef silo = state->silo.lock();
    if (!silo)
        return std::monostate{};
    std::shared_ptr<QJIntersiloProxyDelegateProtocol> target = state->delegate.lock();
    if (!target)
        return std::monostate{};

    // Decoded calls are always queued: nobody waits for their result, and a wait could not be made safe
    // for every pair of silos a file may name.
    if (runHook && invocation.selectorInfo().returnsValue()) {
        // The caller waits (holding everything the delivery uses); the silo refuses (asserts) a sync from
        // itself or from its own workloop.
        target->performSyncDelivery(
            silo, [&]() { runDelivery(this, other, *target, silo.get(), runHook, invocation); });
        return invocation.takeReturnValue();
    }
    if (runHook && fPlain && other->fPlain) {
        silo->async(PVBlock(std::in_place_type<PlainDelivery>, std::move(target), siloForName(silo),
                            std::move(invocation)));
        return std::monostate{};
    }
    std::shared_ptr<QJIntersiloProxy> keep;
    std::shared_ptr<QJIntersiloProxy> keepOther;
    if (other->ownsHalf(this)) {
        keep = std::move(held);
    } else if (ownsHalf(other)) {
        keep = shared_from_this();
    } else {
        keep = shared_from_this();
        keepOther = std::move(held);
    }
    held.reset();
    silo->async(PVBlock(std::in_place_type<QueuedDelivery>, std::move(keep), std::move(keepOther), this,
                        other, std::move(target), siloForName(silo), runHook, std::move(invocation)));
    return std::monostate{};
}
