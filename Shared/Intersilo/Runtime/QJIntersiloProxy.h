#pragma once
// Intersilo proxies: how an object on one silo talks to an object on another.
//
// Proxies come in pairs. The initiator of a conversation (a client, a subscription, another service) owns
// the recipient half (QJIntersiloProxyToRecipient), which implements the recipient's protocol; the
// recipient half owns its peer, the initiator half (QJIntersiloProxyToInitiator), which implements the
// client protocol and refers back to the recipient half only weakly. A call on either half becomes an
// invocation that is delivered to the peer's delegate on the peer's delegate silo:
//   - methods without a result are queued there and the call returns at once (never run inline, even
//     from that silo); methods with a result ("syncget...") wait, and give the zero value when the
//     target is gone;
//   - a reply argument is replaced by one that runs the caller's reply on the caller's silo, and not at
//     all once the caller's delegate is gone or invalid; a null reply means no reply;
//   - a return-address argument (null, or the caller's registered delegate) is replaced by the peer half,
//     so the recipient can call the caller back later;
//   - nothing is delivered to a target whose valid() is false, including calls queued before it became
//     invalid.
// The sender's thread runs the forwarding; the delivery runs on the recipient's silo. Halves keep only
// their weak delegate fields (set once) and the peer; both are guarded, so any thread may use a half.
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInvocation.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class QJIntersiloProxyToRecipient;
class QJIntersiloProxyToInitiator;

// The base of every service's inbound protocol (generated protocols adopt it, directly or through
// another protocol). The two methods are answered by proxies; a service object ignores them.
class QJIntersiloServiceProtocol {
public:
    virtual ~QJIntersiloServiceProtocol() = default;
    static const QJIntersiloProtocolDescriptor& protocolDescriptor();
    class Forwarding;

    // Registers the caller's delegate (which receives what the recipient sends back) and its silo (where
    // replies run). Once only.
    virtual void registerDelegate(std::shared_ptr<QJIntersiloProxyDelegateProtocol> delegate,
                                  QJSiloRef silo) {
        (void)delegate;
        (void)silo;
    }
    // Names the caller (recording and replay match conversations by these names).
    virtual void setDelegateEntityName(const char* name) { (void)name; }
};

// The base of every client (outbound) protocol.
class QJIntersiloClientProtocol {
public:
    virtual ~QJIntersiloClientProtocol() = default;
    static const QJIntersiloProtocolDescriptor& protocolDescriptor();
    class Forwarding;
};

// The base of the delegate protocol that both of the above adopt; never entered into the table.
const QJIntersiloProtocolDescriptor& QJIntersiloProxyDelegateProtocolDescriptor();

// Which classes the two halves of a pair are made of (recording proxies supply their own).
struct QJIntersiloProxyClasses {
    std::shared_ptr<QJIntersiloProxyToInitiator> (*makeInitiator)();
    std::shared_ptr<QJIntersiloProxyToRecipient> (*makeRecipient)();
    static const QJIntersiloProxyClasses& plain();
};

class QJIntersiloProxy : public std::enable_shared_from_this<QJIntersiloProxy> {
public:
    virtual ~QJIntersiloProxy();
    QJIntersiloProxy(const QJIntersiloProxy&) = delete;
    QJIntersiloProxy& operator=(const QJIntersiloProxy&) = delete;

    // A new pair around recipient, which lives on silo; returns the recipient half (the caller owns it),
    // implementing inbound, whose peer implements outbound and carries recipientName as its entity name.
    static std::shared_ptr<QJIntersiloProxyToRecipient>
    proxyForRecipientObject(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& recipient,
                            const QJSiloRef& silo, const std::string& recipientName,
                            const QJIntersiloProtocolDescriptor& inbound,
                            const QJIntersiloProtocolDescriptor& outbound,
                            const QJIntersiloProxyClasses& classes = QJIntersiloProxyClasses::plain());
    template <class Inbound, class Outbound>
    static std::shared_ptr<Inbound>
    proxyForRecipientObject(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& recipient,
                            const QJSiloRef& silo, const std::string& recipientName) {
        auto half = proxyForRecipientObject(recipient, silo, recipientName, Inbound::protocolDescriptor(),
                                            Outbound::protocolDescriptor());
        return std::static_pointer_cast<QJIntersiloProxy>(half)->template as<Inbound>();
    }

    // This half as protocol P (sharing its ownership), or null when it does not implement P.
    template <class P> std::shared_ptr<P> as() {
        P* typed = dynamic_cast<P*>(fFace.get());
        return typed ? std::shared_ptr<P>(shared_from_this(), typed) : nullptr;
    }
    QJIntersiloProxyFace* face() const { return fFace.get(); }

    // Once only ("Once registered, delegate may not be changed").
    void registerDelegate(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& delegate,
                          const QJSiloRef& silo);
    // Does nothing here; recording proxies keep the name.
    virtual void setDelegateEntityName(const char* name);
    // The other half of the pair, or null once it is gone.
    virtual std::shared_ptr<QJIntersiloProxy> peer() const;
    // Runs on the recipient's silo just before a delivery; false drops it. Recording overrides it.
    virtual bool offsiloHandleInvocation(QJIntersiloInvocation& invocation,
                                         const QJIntersiloSelectorInfo& info, QJIntersiloProxy& peer);
    virtual const char* className() const { return "QJIntersiloProxy"; }
    // "<class: peer silo:<identifier>, peer name:<REDACTED>>".
    std::string description() const;

    // The delegate of this half (null when none was registered or it is gone) and its silo.
    std::shared_ptr<QJIntersiloProxyDelegateProtocol> delegate() const;
    QJSiloRef delegateSilo() const;
    bool hasRegisteredDelegate() const;

    // Delivers a call made on this half to the peer's delegate (what the faces call). Returns the result
    // of a method that has one (unset when nothing ran).
    QJIntersiloArgument forwardInvocation(QJIntersiloInvocation&& invocation);
    // Delivers an invocation that was not made through a face (a decoded recording) to the peer's
    // delegate, with no reply or return address to rewrite and without the delivery hook. Always queued
    // (a result is dropped); a target that does not implement the method gets nothing (logged).
    QJIntersiloArgument dispatchInvocation(QJIntersiloInvocation&& invocation);

protected:
    QJIntersiloProxy() = default;
    void initWithDelegateObject(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& delegate,
                                const QJSiloRef& silo);

private:
    struct DelegateState {
        bool registered = false; // false: the null-object sentinel, nothing registered
        std::weak_ptr<QJIntersiloProxyDelegateProtocol> delegate;
        std::weak_ptr<QJSilo> silo;
    };
    DelegateState delegateState() const;
    // The delegate fields once registered, read without the lock: they never change afterwards (null
    // before). Every call reads them, on the sender's thread.
    const DelegateState* registeredState() const {
        return fDelegateSet.load(std::memory_order_acquire) ? &fDelegate : nullptr;
    }
    // peer is the other half; held holds it when this half does not (it may be null only for a plain
    // recipient half, which owns its peer).
    // A one-way call between plain halves.
    void deliverPlain(QJIntersiloProxy& peer, QJIntersiloInvocation&& invocation);
    QJIntersiloArgument deliver(QJIntersiloInvocation&& invocation, QJIntersiloProxy* peer,
                                std::shared_ptr<QJIntersiloProxy>&& held, bool runHook);
    friend std::shared_ptr<QJIntersiloProxyFace>
    QJIntersiloProxyFaceOf(const std::shared_ptr<QJIntersiloProxy>&);

    // Whether this half holds part for good (the recipient half owns its peer from the start).
    bool ownsHalf(const QJIntersiloProxy* part) const;

    mutable std::mutex fLock;
    DelegateState fDelegate;
    std::atomic<bool> fDelegateSet{false}; // fDelegate is set (under fLock) and frozen
    bool fOwnsPeer = false;                // a recipient half: its fPeer is set once and never cleared
    // Made of the plain classes: peer() is fPeer and the delivery hook does nothing, so a delivery needs
    // neither half once it is queued.
    bool fPlain = false;
    std::unique_ptr<QJIntersiloProxyFace> fFace;
};

class QJIntersiloProxyToRecipient : public QJIntersiloProxy {
public:
    static std::shared_ptr<QJIntersiloProxyToRecipient> make();
    std::shared_ptr<QJIntersiloProxy> peer() const override;
    const char* className() const override { return "QJIntersiloProxyToRecipient"; }

private:
    friend class QJIntersiloProxy;
    std::shared_ptr<QJIntersiloProxyToInitiator> fPeer; // set once while the pair is built
};

class QJIntersiloProxyToInitiator : public QJIntersiloProxy {
public:
    static std::shared_ptr<QJIntersiloProxyToInitiator> make();
    std::shared_ptr<QJIntersiloProxy> peer() const override;
    const char* className() const override { return "QJIntersiloProxyToInitiator"; }

private:
    friend class QJIntersiloProxy;
    std::weak_ptr<QJIntersiloProxyToRecipient> fPeer; // set once while the pair is built
};

class QJIntersiloServiceProtocol::Forwarding : public virtual QJIntersiloProxyFace,
                                               public virtual QJIntersiloServiceProtocol {
public:
    void registerDelegate(std::shared_ptr<QJIntersiloProxyDelegateProtocol> delegate,
                          QJSiloRef silo) override {
        proxy().registerDelegate(delegate, silo);
    }
    void setDelegateEntityName(const char* name) override { proxy().setDelegateEntityName(name); }
};

class QJIntersiloClientProtocol::Forwarding : public virtual QJIntersiloProxyFace,
                                              public virtual QJIntersiloClientProtocol {};
