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

    initiatorHalf->setDelegateEntityName(recipientName.c_str());
    return recipientHalf;
}

void QJIntersiloProxy::initWithDelegateObject(
    const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& delegate, const QJSiloRef& silo) {
    std::lock_guard<std::mutex> guard(fLock);
    fDelegate.registered = true;
    fDelegate.delegate = delegate;
    fDelegate.silo = silo;
}

void QJIntersiloProxy::registerDelegate(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& delegate,
                                        const QJSiloRef& silo) {
    std::lock_guard<std::mutex> guard(fLock);
    PV_ASSERT_MSG(!fDelegate.registered && fDelegate.silo.expired(),
                  "Once registered, delegate may not be changed");
    fDelegate.registered = true;
    fDelegate.delegate = delegate;
    fDelegate.silo = silo;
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
    std::shared_ptr<QJIntersiloProxy> other = peer();
    PV_ASSERT_MSG(!invocation.argumentsRetained(), "Didn't expect the arguments to be retained before now");

    if (info.replyBlockIndex() != 0) {
        QJIntersiloObject* reply = invocation.objectArgument(info.replyBlockIndex());
        // A null reply asks for no answer: there is nothing to route back.
        if (reply && !reply->isNull()) {
            DelegateState state = delegateState();
            PV_ASSERT_MSG(!state.registered || !state.delegate.expired(),
                          "Delegate is necessary for reply delivery");
            QJSiloRef silo = state.silo.lock();
            PV_ASSERT_MSG(silo != nullptr, "Silo is necessary for reply delivery");
            reply->forwardReply(std::make_shared<ReplyRoute>(state.delegate, std::move(silo)));
        }
    }

    if (info.returnAddressIndex() != 0) {
        QJIntersiloObject* address = invocation.objectArgument(info.returnAddressIndex());
        PV_ASSERT_MSG(address != nullptr, "A return address argument must be an object reference");
        if (!address->isNull()) {
            DelegateState state = delegateState();
            PV_ASSERT_MSG(
                state.registered,
                "A delegate must be set before sending messages with byref return address parameters");
            if (auto registered = state.delegate.lock()) {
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
    return deliver(std::move(invocation), other, true);
}

QJIntersiloArgument QJIntersiloProxy::dispatchInvocation(QJIntersiloInvocation&& invocation) {
    invocation.retainArguments();
    return deliver(std::move(invocation), peer(), false);
}

QJIntersiloArgument QJIntersiloProxy::deliver(QJIntersiloInvocation&& invocation,
                                              const std::shared_ptr<QJIntersiloProxy>& other, bool runHook) {
    // No silo on the other side: the recipient has none, or the initiator never registered or is gone.
    if (!other)
        return std::monostate{};
    DelegateState state = other->delegateState();
    QJSiloRef silo = state.silo.lock();
    if (!silo)
        return std::monostate{};
    std::shared_ptr<QJIntersiloProxyDelegateProtocol> target = state.delegate.lock();
    if (!target)
        return std::monostate{};

    auto run = [self = shared_from_this(), other, target, silo, runHook](QJIntersiloInvocation& call) {
        const QJIntersiloSelectorInfo& info = call.selectorInfo();
        if (!target->valid() || (runHook && !self->offsiloHandleInvocation(call, info, *other)))
            return;
        QJCallbackProfilerSetInvocationName(silo->identifier(), info);
        const bool invoked = call.invoke(*target);
        if (!runHook && !invoked) {
            // A decoded call (a recording) may name any method of the table; it is not our invariant.
            PVLOG_ERROR(QJIntersiloRecordReplayLog(),
                        "{\"msg%{public}.0s\":\"Dropping decoded call the target does not implement\", "
                        "\"Selector\":\"%{public}s\"}",
                        "", info.sel().c_str());
            return;
        }
        PV_ASSERT_MSG(invoked, "The intersilo delivery target does not implement the method's protocol");
    };

    // Decoded calls are always queued: nobody waits for their result, and a wait could not be made safe
    // for every pair of silos a file may name.
    if (runHook && invocation.selectorInfo().returnsValue()) {
        // The caller waits; the silo refuses (asserts) a sync from itself or from its own workloop.
        target->performSyncDelivery(silo, [&run, &invocation]() { run(invocation); });
        return invocation.takeReturnValue();
    }
    silo->async([run = std::move(run), call = std::move(invocation)]() mutable { run(call); });
    return std::monostate{};
}
