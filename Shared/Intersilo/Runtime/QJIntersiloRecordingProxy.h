#pragma once
// Recording proxies: proxy pairs that write the calls between two named parties to the vendor's
// recording file (a motion-sensor log), and that hand every call to an abstract consumer (the replay
// service) instead of delivering it.
//
// Each half has a role: 0 delivers only; 1 records each call made through it, then delivers; 2 (the
// recipient half of a pair whose recipient is an abstract consumer) hands each call to the consumer,
// which may take it. The recipient half carries the initiator's entity name (the client names itself),
// the initiator half the recipient's (the pair's factory names it). A half becomes a recording half when
// the name given to a half of its pair is among its trigger names; a consumer half stays a consumer half,
// so no call its consumer did not declare ever reaches it as a plain delivery.
//
// A recorded call is one item: cftime (absolute time of the delivery) and intersiloVellumCodingData
// (fromName, toName, the coded invocation's byte form, QJIntersiloCodedInvocation::data(), empty when it
// could not be written). Recording runs on the receiving silo just before the call is invoked, so one
// half's items are in delivery order; it never stops a delivery.
//
// Replay's side: dispatchEncodedInvocation decodes such bytes, which come from a file and are trusted in
// nothing. The selector must be in the selector table with the very type encoding the file names, every
// property-list value must be of an expected kind, and the target must implement the method; otherwise
// the call is dropped with a log line. A decoded call is always queued, never waited for.
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace JXMsl {
class Writer;
}

// The kinds of property-list value a decoded call may carry (replay's "expected classes").
enum QJIntersiloValueKind : uint32_t {
    kQJIntersiloValueArray = 1u << 0,
    kQJIntersiloValueDictionary = 1u << 1,
    kQJIntersiloValueString = 1u << 2,
    kQJIntersiloValueData = 1u << 3,
    kQJIntersiloValueNumber = 1u << 4, // booleans included
    kQJIntersiloValueDate = 1u << 5,
};
using QJIntersiloValueKinds = uint32_t;

// Whether every property-list value in the coded invocation (nested ones included) is of the kinds.
bool QJIntersiloCodedInvocationHasOnlyKinds(const QJIntersiloCodedInvocation& coded,
                                            QJIntersiloValueKinds kinds);

// A recipient that handles any message generically. True: the consumer took the message, which is then
// not delivered to it again.
class QJIntersiloAbstractConsumer {
public:
    virtual ~QJIntersiloAbstractConsumer() = default;
    virtual bool handleAbstractInvocation(QJIntersiloInvocation& invocation,
                                          const QJIntersiloSelectorInfo& info, QJIntersiloProxy& selfProxy,
                                          QJIntersiloProxy& senderProxy) = 0;
};

// What both halves of a recording pair add to a proxy.
class QJIntersiloRecordingProxy {
public:
    using NameSet = std::set<std::string>;
    enum Role : int32_t { kRolePlain = 0, kRoleRecording = 1, kRoleAbstractConsumer = 2 };

    // The recipient half of a new pair around recipient. A recording pair when either name set is
    // present (an empty one counts) or the recipient is an abstract consumer; a plain pair otherwise.
    // For a consumer the pair implements the protocols that recipientName names ("<name>ServiceProtocol"
    // or "<name>Protocol", and "<name>ClientProtocol" for the way back), when they are registered;
    // otherwise the consumer's own, with a warning.
    static std::shared_ptr<QJIntersiloProxyToRecipient>
    proxyForRecipientObject(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& recipient,
                            const QJSiloRef& silo, const std::string& recipientName,
                            const QJIntersiloProtocolDescriptor& inbound,
                            const QJIntersiloProtocolDescriptor& outbound,
                            const std::shared_ptr<const NameSet>& inboundTriggerNames,
                            const std::shared_ptr<const NameSet>& outboundTriggerNames,
                            const std::shared_ptr<JXMsl::Writer>& recordingWriter);

    // On a recipient half, before its client names itself or registers its delegate: this half's
    // trigger names and its peer's.
    void setProxyPairRecordingInboundTriggerNames(std::shared_ptr<const NameSet> inbound,
                                                  std::shared_ptr<const NameSet> outbound);
    // Once only ("Writer may only be set once").
    void setRecordingWriter(std::shared_ptr<JXMsl::Writer> writer);
    void setProxyPairRecordingWriter(const std::shared_ptr<JXMsl::Writer>& writer);

    std::string delegateName() const;
    std::shared_ptr<const NameSet> triggeringDelegateNames() const;
    void setTriggeringDelegateNames(std::shared_ptr<const NameSet> names);
    int32_t specialRole() const;

    // Decodes bytes recorded by a recording half and queues the call to this half's peer's delegate, on
    // its silo, where it runs only while the delegate is valid. False, with a log line, when nothing was
    // queued: bytes that are not a coded invocation, a selector not in the table or with another type
    // encoding, values outside kinds, a target that does not implement the method, or no target.
    bool dispatchEncodedInvocation(const std::vector<uint8_t>& bytes, QJIntersiloValueKinds kinds);

    // The recording half of a proxy, or null for a plain one.
    static QJIntersiloRecordingProxy* of(QJIntersiloProxy* proxy);

protected:
    QJIntersiloRecordingProxy() = default;
    // Flushes the writer, if any.
    virtual ~QJIntersiloRecordingProxy();
    virtual QJIntersiloProxy& proxy() = 0;
    void nameHalf(const char* name);
    bool handleInvocation(QJIntersiloInvocation& invocation, const QJIntersiloSelectorInfo& info,
                          QJIntersiloProxy& peer);

private:
    void becomeRecordingUnlessConsumer();
    void setRole(int32_t role);

    mutable std::mutex fLock;
    int32_t fSpecialRole = kRolePlain;
    bool fNamed = false;
    std::string fDelegateName;
    std::shared_ptr<JXMsl::Writer> fRecordingWriter;
    std::shared_ptr<const NameSet> fTriggeringDelegateNames;
};

class QJIntersiloRecordingProxyToRecipient final : public QJIntersiloProxyToRecipient,
                                                   public QJIntersiloRecordingProxy {
public:
    static std::shared_ptr<QJIntersiloProxyToRecipient> make();
    void setDelegateEntityName(const char* name) override { nameHalf(name); }
    bool offsiloHandleInvocation(QJIntersiloInvocation& invocation, const QJIntersiloSelectorInfo& info,
                                 QJIntersiloProxy& peer) override;
    const char* className() const override { return "QJIntersiloRecordingProxyToRecipient"; }

protected:
    QJIntersiloProxy& proxy() override { return *this; }
};

class QJIntersiloRecordingProxyToInitiator final : public QJIntersiloProxyToInitiator,
                                                   public QJIntersiloRecordingProxy {
public:
    static std::shared_ptr<QJIntersiloProxyToInitiator> make();
    void setDelegateEntityName(const char* name) override { nameHalf(name); }
    bool offsiloHandleInvocation(QJIntersiloInvocation& invocation, const QJIntersiloSelectorInfo& info,
                                 QJIntersiloProxy& peer) override;
    const char* className() const override { return "QJIntersiloRecordingProxyToInitiator"; }

protected:
    QJIntersiloProxy& proxy() override { return *this; }
};
