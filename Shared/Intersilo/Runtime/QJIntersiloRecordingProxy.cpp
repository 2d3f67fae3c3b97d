/*
 * Builds proxy pairs whose delivery hook can log each delivered call or hand it to an abstract
 * consumer, and replays calls from their encoded bytes. The factory chooses plain or recording
 * halves, then gives both halves their trigger names and the shared writer before the caller sees
 * the pair. Naming a half later compares that name with the triggers of both halves and can switch
 * either one to recording. From then on the hook reads the half's role at each delivery. Role,
 * names and writer are shared between threads, so their accessors take the half's lock briefly and
 * copy what they need.
 */
#include "Shared/Intersilo/Runtime/QJIntersiloRecordingProxy.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJIntersiloRuntimeLog.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Motion/Msl/JXMsl.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"

namespace {

const QJIntersiloProxyClasses& recordingClasses() {
    static const QJIntersiloProxyClasses sClasses{&QJIntersiloRecordingProxyToInitiator::make,
                                                  &QJIntersiloRecordingProxyToRecipient::make};
    return sClasses;
}

// Walks containers recursively with the same mask, so one bad element refuses the whole value.
// With the array and string bits set, an array holding "a" and 3 passes the array test and "a",
// then fails at 3 because the number bit is missing. Null is accepted under any mask.
bool valueHasOnlyKinds(const PVTypeRef& value, QJIntersiloValueKinds kinds, int depth) {
    if (!value)
        return true;
    // Bounds the recursion on deeply nested input. The outermost value has depth 0, so a non-null
    // value at depth 65 is the first to be refused.
    if (depth > 64)
        return false;
    if (auto array = PVCast<PVArray>(value)) {
        if (!(kinds & kQJIntersiloValueArray))
            return false;
        for (size_t i = 0; i < array->count(); ++i) {
            if (!valueHasOnlyKinds(array->valueAt(i), kinds, depth + 1))
                return false;
        }
        return true;
    }
    if (auto dictionary = PVCast<PVDictionary>(value)) {
        if (!(kinds & kQJIntersiloValueDictionary))
            return false;
        for (const auto& key : dictionary->keys()) {
            if (!valueHasOnlyKinds(dictionary->valueForKey(key), kinds, depth + 1))
                return false;
        }
        return true;
    }
    if (PVCast<PVString>(value))
        return (kinds & kQJIntersiloValueString) != 0;
    if (PVCast<PVData>(value))
        return (kinds & kQJIntersiloValueData) != 0;
    // Booleans share the number bit; this check has no separate kind for them.
    if (PVCast<PVNumber>(value) || PVCast<PVBoolean>(value))
        return (kinds & kQJIntersiloValueNumber) != 0;
    if (PVCast<PVDate>(value))
        return (kinds & kQJIntersiloValueDate) != 0;
    // A type not listed above is refused whatever the mask, so a newly supported type needs its
    // own test here.
    return false;
}

// The selector is empty when the bytes could not be decoded at all. In the format, .0s prints no
// characters but still consumes an argument, which is why a string precedes the reason.
void logDropped(const char* why, const std::string& selector) {
    PVLOG_ERROR(QJIntersiloRecordReplayLog(),
                "{\"msg%{public}.0s\":\"Dropping recorded call\", \"Reason\":\"%{public}s\", "
                "\"Selector\":\"%{public}s\"}",
                "", why, selector.c_str());
}

} // namespace

// Each property-list argument starts again at depth 0. Arguments held as another alternative of
// the variant are passed over.
bool QJIntersiloCodedInvocationHasOnlyKinds(const QJIntersiloCodedInvocation& coded,
                                            QJIntersiloValueKinds kinds) {
    for (const auto& argument : coded.arguments) {
        if (auto* value = std::get_if<QJIntersiloPlistValue>(&argument)) {
            if (!valueHasOnlyKinds(*value, kinds, 0))
                return false;
        }
    }
    return true;
}

std::shared_ptr<QJIntersiloProxyToRecipient> QJIntersiloRecordingProxyToRecipient::make() {
    return std::make_shared<QJIntersiloRecordingProxyToRecipient>();
}

std::shared_ptr<QJIntersiloProxyToInitiator> QJIntersiloRecordingProxyToInitiator::make() {
    return std::make_shared<QJIntersiloRecordingProxyToInitiator>();
}

// The base hook goes first, and a false from it short-circuits, so a call it drops is neither
// recorded nor shown to a consumer.
bool QJIntersiloRecordingProxyToRecipient::offsiloHandleInvocation(QJIntersiloInvocation& invocation,
                                                                   const QJIntersiloSelectorInfo& info,
                                                                   QJIntersiloProxy& peer) {
    return QJIntersiloProxy::offsiloHandleInvocation(invocation, info, peer) &&
           handleInvocation(invocation, info, peer);
}

bool QJIntersiloRecordingProxyToInitiator::offsiloHandleInvocation(QJIntersiloInvocation& invocation,
                                                                   const QJIntersiloSelectorInfo& info,
                                                                   QJIntersiloProxy& peer) {
    return QJIntersiloProxy::offsiloHandleInvocation(invocation, info, peer) &&
           handleInvocation(invocation, info, peer);
}

// Gives null for a null pointer as well as for a plain half, so callers can pass the result of
// peer() without testing it first.
QJIntersiloRecordingProxy* QJIntersiloRecordingProxy::of(QJIntersiloProxy* proxy) {
    return dynamic_cast<QJIntersiloRecordingProxy*>(proxy);
}

// The writer is shared with the other half and possibly with whoever supplied it, so it may
// outlive this half. Flushing here does not wait for the last owner to let go.
QJIntersiloRecordingProxy::~QJIntersiloRecordingProxy() {
    if (fRecordingWriter)
        fRecordingWriter->flush();
}

std::shared_ptr<QJIntersiloProxyToRecipient> QJIntersiloRecordingProxy::proxyForRecipientObject(
    const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& recipient, const QJSiloRef& silo,
    const std::string& recipientName, const QJIntersiloProtocolDescriptor& inbound,
    const QJIntersiloProtocolDescriptor& outbound, const std::shared_ptr<const NameSet>& inboundTriggerNames,
    const std::shared_ptr<const NameSet>& outboundTriggerNames,
    const std::shared_ptr<JXMsl::Writer>& recordingWriter) {
    const bool consumer = dynamic_cast<QJIntersiloAbstractConsumer*>(recipient.get()) != nullptr;
    // Only null sets count as absent: an empty set still yields a recording pair. On this plain
    // path the writer is not used.
    if (!inboundTriggerNames && !outboundTriggerNames && !consumer)
        return QJIntersiloProxy::proxyForRecipientObject(recipient, silo, recipientName, inbound, outbound);

    const QJIntersiloProtocolDescriptor* inboundProtocol = &inbound;
    const QJIntersiloProtocolDescriptor* outboundProtocol = &outbound;
    if (consumer) {
        // The consumer stands in for the named service: its clients reach it through that service's faces.
        QJIntersiloInterface& table = QJIntersiloInterface::sharedInterface();
        // For a recipient named "Foo" this tries "FooServiceProtocol" and then "FooProtocol", and
        // the first one in the table wins. If neither is there, guessed ends up null.
        const std::string candidates[] = {recipientName + "ServiceProtocol", recipientName + "Protocol"};
        const QJIntersiloProtocolDescriptor* guessed = nullptr;
        for (const auto& name : candidates) {
            if ((guessed = table.protocolNamed(name)))
                break;
        }
        if (guessed) {
            table.extendSelectorInfoWithProtocol(*guessed,
                                                 {&QJIntersiloServiceProtocol::protocolDescriptor(),
                                                  &QJIntersiloClientProtocol::protocolDescriptor()});
            inboundProtocol = guessed;
            // A service protocol without a matching client protocol is accepted; the outbound
            // protocol then stays the one the caller passed.
            if (const auto* client = table.protocolNamed(recipientName + "ClientProtocol")) {
                table.extendSelectorInfoWithProtocol(*client,
                                                     {&QJIntersiloClientProtocol::protocolDescriptor()});
                outboundProtocol = client;
            }
        } else {
            // Not fatal: the pair is still built, with the protocols the caller passed.
            PVLOG_DEFAULT(
                QJIntersiloRecordReplayLog(),
                "{\"msg%{public}.0s\":\"#Warning Instantiating proxy to abstract consumer, but couldn't "
                "guess the relevant protocol extensions\", \"ExpectedRecipient\":\"%{public}s\", "
                "\"ExpectedProtocolCandidates\":\"%{public}s, %{public}s\"}",
                "", recipientName.c_str(), candidates[0].c_str(), candidates[1].c_str());
        }
    }

    auto half = QJIntersiloProxy::proxyForRecipientObject(recipient, silo, recipientName, *inboundProtocol,
                                                          *outboundProtocol, recordingClasses());
    // Not tested for null, because recordingClasses() made both halves.
    QJIntersiloRecordingProxy* recording = of(half.get());
    recording->setProxyPairRecordingInboundTriggerNames(inboundTriggerNames, outboundTriggerNames);
    recording->setProxyPairRecordingWriter(recordingWriter);
    // Only the recipient half takes this role, since the hook for calls going to the consumer runs
    // on it. The peer can still become a recording half through an outbound trigger.
    if (consumer)
        recording->setRole(kRoleAbstractConsumer);
    return half;
}

// Triggers are compared only at the moment a half is named, so a set that arrived after the naming
// would have no effect; hence the assertions.
void QJIntersiloRecordingProxy::setProxyPairRecordingInboundTriggerNames(
    std::shared_ptr<const NameSet> inbound, std::shared_ptr<const NameSet> outbound) {
    // Only this half is checked: the initiator half already carries the recipient's name and delegate,
    // which the pair's factory gives it before any trigger names can be set.
    PV_ASSERT_MSG(!proxy().hasRegisteredDelegate(),
                  "Trigger names must be set before delegate is configured");
    {
        // The scope ends before setTriggeringDelegateNames takes the same non-recursive mutex;
        // holding it longer would deadlock.
        std::lock_guard<std::mutex> guard(fLock);
        PV_ASSERT_MSG(!fNamed, "Trigger names must be set before delegateName is configured");
    }
    setTriggeringDelegateNames(std::move(inbound));
    if (auto* peer = of(proxy().peer().get()))
        peer->setTriggeringDelegateNames(std::move(outbound));
}

void QJIntersiloRecordingProxy::setRecordingWriter(std::shared_ptr<JXMsl::Writer> writer) {
    std::lock_guard<std::mutex> guard(fLock);
    PV_ASSERT_MSG(!fRecordingWriter, "Writer may only be set once");
    fRecordingWriter = std::move(writer);
}

// A null writer returns before the set-once assertion and leaves the slot free for a later one.
// Otherwise both directions of the conversation go to the same writer.
void QJIntersiloRecordingProxy::setProxyPairRecordingWriter(const std::shared_ptr<JXMsl::Writer>& writer) {
    if (!writer)
        return;
    setRecordingWriter(writer);
    if (auto* peer = of(proxy().peer().get()))
        peer->setRecordingWriter(writer);
}

std::string QJIntersiloRecordingProxy::delegateName() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fDelegateName;
}

// The set is const and shared, so the caller can search it after the lock is released.
std::shared_ptr<const QJIntersiloRecordingProxy::NameSet>
QJIntersiloRecordingProxy::triggeringDelegateNames() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fTriggeringDelegateNames;
}

void QJIntersiloRecordingProxy::setTriggeringDelegateNames(std::shared_ptr<const NameSet> names) {
    std::lock_guard<std::mutex> guard(fLock);
    fTriggeringDelegateNames = std::move(names);
}

int32_t QJIntersiloRecordingProxy::specialRole() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fSpecialRole;
}

void QJIntersiloRecordingProxy::setRole(int32_t role) {
    std::lock_guard<std::mutex> guard(fLock);
    fSpecialRole = role;
}

void QJIntersiloRecordingProxy::becomeRecordingUnlessConsumer() {
    std::lock_guard<std::mutex> guard(fLock);
    // A consumer half keeps handing everything to its consumer; as a recording half it would deliver
    // messages the consumer never declared.
    if (fSpecialRole != kRoleAbstractConsumer)
        fSpecialRole = kRoleRecording;
}

// A null name is stored as an empty one and still counts as named.
void QJIntersiloRecordingProxy::nameHalf(const char* name) {
    const std::string text = name ? name : "";
    std::shared_ptr<const NameSet> own;
    {
        std::lock_guard<std::mutex> guard(fLock);
        fDelegateName = text;
        fNamed = true;
        // Copied out because becomeRecordingUnlessConsumer locks again.
        own = fTriggeringDelegateNames;
    }
    if (own && own->count(text))
        becomeRecordingUnlessConsumer();
    // The same name is tested against the peer's set. If the recipient half is named "A" and only
    // the outbound set contains "A", calls to the recipient go unrecorded while calls back to "A"
    // are recorded.
    if (auto* peer = of(proxy().peer().get())) {
        auto theirs = peer->triggeringDelegateNames();
        if (theirs && theirs->count(text))
            peer->becomeRecordingUnlessConsumer();
    }
}

// True lets the delivery go on and false drops it. This half is the one the call was made on, and
// peer holds the delegate that will receive it.
bool QJIntersiloRecordingProxy::handleInvocation(QJIntersiloInvocation& invocation,
                                                 const QJIntersiloSelectorInfo& info,
                                                 QJIntersiloProxy& peer) {
    const int32_t role = specialRole();
    if (role == kRoleAbstractConsumer) {
        auto* consumer = dynamic_cast<QJIntersiloAbstractConsumer*>(peer.delegate().get());
        if (!consumer)
            return true;
        // Inverted: a consumer that answers true has taken the call, so the normal delivery must
        // not follow.
        return !consumer->handleAbstractInvocation(invocation, info, proxy(), peer);
    }
    if (role == kRoleRecording) {
        std::shared_ptr<JXMsl::Writer> writer;
        {
            std::lock_guard<std::mutex> guard(fLock);
            writer = fRecordingWriter;
        }
        // Recording without a writer leaves the delivery unaffected.
        if (!writer)
            return true;
        auto* other = of(&peer);
        JXMsl::Item item;
        // Taken at delivery, so any time the call spent queued on the recipient's silo is
        // included.
        item.cftime = PVAbsoluteTimeGetCurrent();
        item.has.cftime = 1;
        auto* call = item.mutableIntersiloVellumCodingData();
        call->fromName = std::make_unique<std::string>(delegateName());
        call->toName = std::make_unique<std::string>(other ? other->delegateName() : std::string());
        const std::vector<uint8_t> bytes = invocation.encode().data();
        call->codedInvocation = std::make_unique<PB::Data>(bytes.data(), bytes.size());
        writer->write(item);
    }
    return true;
}

// Each check must pass before anything is dispatched. True means the call was handed on for queued
// delivery, not that it has run.
bool QJIntersiloRecordingProxy::dispatchEncodedInvocation(const std::vector<uint8_t>& bytes,
                                                          QJIntersiloValueKinds kinds) {
    auto coded = QJIntersiloCodedInvocation::fromData(bytes.data(), bytes.size());
    if (!coded) {
        logDropped("not a coded invocation", "");
        return false;
    }
    const QJIntersiloSelectorInfo* info =
        QJIntersiloInterface::sharedInterface().findInfoForSelector(coded->selector);
    if (!info) {
        logDropped("selector not in the table", coded->selector);
        return false;
    }
    // A method whose signature changed since the recording keeps its selector but not its
    // encoding; its old arguments would not fit the current method.
    if (info->typeStr() != coded->typeEncoding) {
        logDropped("type encoding differs from the table's", coded->selector);
        return false;
    }
    // Tested on the coded form, before decoding, so refused values never reach the delegate.
    if (!QJIntersiloCodedInvocationHasOnlyKinds(*coded, kinds)) {
        logDropped("value of an unexpected kind", coded->selector);
        return false;
    }
    auto invocation = QJIntersiloInvocation::decode(*coded);
    auto peer = proxy().peer();
    if (!invocation || !peer || !peer->delegate()) {
        logDropped("no target", coded->selector);
        return false;
    }
    // Dispatching bypasses the hook, so a replayed call is not recorded again by this pair.
    proxy().dispatchInvocation(std::move(*invocation));
    return true;
}
