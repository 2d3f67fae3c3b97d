/*
 * Wraps property-list messages in authenticated envelopes, opens the ones that arrive, and keeps
 * both sequence counters in a small state file. An outgoing message runs from send through
 * sealAndSend to the companion service; its result comes back to didSend, which reports it or
 * parks the message in fHeld for redeliverHeld. An incoming envelope has to pass unseal, then the
 * sender and sequence checks, before a receiver sees it. The counters and queues have no lock, so
 * the poster, the delayer and the callers must all run on the same silo.
 */
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"

#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Security/PVSecItem.h"
#include "Platform/Time/PVTime.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

PVLogRef pairSyncLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged", "PairSync");
    return log;
}

constexpr const char* kKeyService = "com.veltrix.vantaged.pairing";
constexpr const char* kKeyAccount = "paired-device";
// This label is part of the tagged bytes, so both ends need the identical text; changing it on one
// end makes the other reject every message.
constexpr const char* kTagContext = "vantaged-pairsync-1";
constexpr const char* kWatch = "watch";
constexpr const char* kPhone = "phone";

// The class, service and account are written after the caller's entries and override them, so
// storing, reading and deleting address the same item.
PVDictionaryRef keyQuery(PVDictionary::Map extra = {}) {
    extra[kPVSecClass] = PVString::create(kPVSecClassGenericPassword);
    extra[kPVSecAttrService] = PVString::create(kKeyService);
    extra[kPVSecAttrAccount] = PVString::create(kKeyAccount);
    return PVDictionary::create(std::move(extra));
}

// HMAC-SHA256 over the context label, the sender, the sequence (big-endian) and the payload.
bool computeTag(const PVDataRef& key, const std::string& sender, uint64_t sequence, const PVDataRef& payload,
                unsigned char out[QJPairedSyncTransport::kTagLength]) {
    // A missing or wrongly sized key fails here, which lets seal and unseal pass on whatever key
    // they were given without checking it themselves.
    if (!key || key->length() != QJPairedSyncTransport::kKeyLength || !payload)
        return false;
    std::vector<unsigned char> input;
    // The + 1 copies the label's terminating zero, and another zero follows the sender, so the
    // fields cannot run into one another. With "watch" that makes 20 + 6 bytes, then 8 for the
    // sequence, and the payload starts at offset 34.
    input.insert(input.end(), kTagContext, kTagContext + strlen(kTagContext) + 1);
    input.insert(input.end(), sender.begin(), sender.end());
    input.push_back(0);
    // Written byte by byte, the order does not depend on the host: sequence 258 gives six zero
    // bytes, then 1, then 2.
    for (int shift = 56; shift >= 0; shift -= 8)
        input.push_back(static_cast<unsigned char>(sequence >> shift));
    input.insert(input.end(), payload->bytes(), payload->bytes() + payload->length());
    unsigned int length = 0;
    // SHA-256 yields 32 bytes, exactly the room in out; a digest longer than kTagLength would
    // overrun it.
    const unsigned char* result =
        HMAC(EVP_sha256(), key->bytes(), int(key->length()), input.data(), input.size(), out, &length);
    return result && length == QJPairedSyncTransport::kTagLength;
}

} // namespace

// The companion service's delegate: forwards to the transport while it lives.
class QJPairedSyncTransportDelegate final : public PVCompanionServiceDelegate {
public:
    // The transport owns this delegate through fDelegate, so a strong pointer back would keep both
    // alive for good. Once the transport is gone, lock gives null and a late callback does
    // nothing.
    explicit QJPairedSyncTransportDelegate(std::weak_ptr<QJPairedSyncTransport> transport)
        : fTransport(std::move(transport)) {}
    void companionIncomingMessage(const PVDictionaryRef& message, const std::string& fromID) override {
        if (auto transport = fTransport.lock())
            transport->incoming(message, fromID);
    }
    void companionDidSend(const std::string& identifier, bool success,
                          const std::optional<PVError>& error) override {
        if (auto transport = fTransport.lock())
            transport->didSend(identifier, success, error ? error->code : 0);
    }
    void companionNearbyDevicesChanged(const std::vector<PVCompanionDevice>& devices) override {
        // Devices other than the default paired one do not count, and an empty list means not
        // nearby.
        bool nearby = false;
        for (const auto& device : devices)
            nearby = nearby || (device.isDefaultPairedDevice && device.isNearby);
        if (auto transport = fTransport.lock())
            transport->nearbyChanged(nearby);
    }

private:
    std::weak_ptr<QJPairedSyncTransport> fTransport;
};

// fStatePath is built from the member fStateDirectory, because the parameter has been moved from
// by then. This relies on the header declaring fStateDirectory before fStatePath.
QJPairedSyncTransport::QJPairedSyncTransport(bool isPhone, std::string stateDirectory)
    : fIsPhone(isPhone), fStateDirectory(std::move(stateDirectory)),
      fStatePath(fStateDirectory + "/" + kStateFileName) {}

QJPairedSyncTransport::~QJPairedSyncTransport() {
    // A transport that was constructed without open has no service to detach from.
    if (fService)
        fService->setDelegate({}, nullptr);
}

std::shared_ptr<QJPairedSyncTransport>
QJPairedSyncTransport::open(bool isPhone, const std::string& stateDirectory, Poster poster) {
    return open(isPhone, stateDirectory, std::move(poster), kServiceIdentifier);
}

std::shared_ptr<QJPairedSyncTransport> QJPairedSyncTransport::open(bool isPhone,
                                                                   const std::string& stateDirectory,
                                                                   Poster poster,
                                                                   const std::string& serviceIdentifier) {
    // The object must be held by a shared pointer from the start: the delegate and the redelivery
    // timer both refer to it weakly.
    auto transport = std::make_shared<QJPairedSyncTransport>(isPhone, stateDirectory);
    std::string error;
    // A failure here is logged and the transport still opens; the counters then live in memory for
    // as long as the file cannot be written.
    if (!PVRoot::makeDirectories(stateDirectory, 0700, &error))
        PVLOG_ERROR(pairSyncLog(), "#pairsync cannot make the state directory %{public}s: %{public}s",
                    stateDirectory.c_str(), error.c_str());
    chmod(stateDirectory.c_str(), 0700);
    // The counters are loaded before the delegate is set, so no arriving message is compared with
    // a last received sequence of 0 and taken a second time.
    transport->loadState();
    transport->fService = PVCompanionService::open(serviceIdentifier);
    transport->fDelegate = std::make_shared<QJPairedSyncTransportDelegate>(transport);
    // The poster takes a std::function, which needs a copyable callable. Holding the block through
    // a shared pointer meets that even if the block can only be moved.
    transport->fService->setDelegate(transport->fDelegate, [poster](PVBlock block) {
        auto shared = std::make_shared<PVBlock>(std::move(block));
        poster([shared] { (*shared)(); });
    });
    // The delegate hears about changes, so the state at opening is read here; without this
    // isNearby would stay false until the next change.
    for (const auto& device : transport->fService->devices())
        transport->fNearby = transport->fNearby || (device.isDefaultPairedDevice && device.isNearby);
    return transport;
}

bool QJPairedSyncTransport::isNearby() const {
    return fNearby;
}

void QJPairedSyncTransport::loadState() {
    PVDataRef data = PVDataCreateWithContentsOfFile(fStatePath, 4096);
    auto state = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data)) : nullptr;
    // With no readable file both counters stay 0. Sending still moves forward then, because
    // sealAndSend also takes the clock into account.
    if (!state)
        return;
    if (auto sent = state->valueForKeyAs<PVNumber>("LastSentSequence"))
        sent->getUInt64(fLastSent);
    if (auto received = state->valueForKeyAs<PVNumber>("LastReceivedSequence"))
        received->getUInt64(fLastReceived);
}

bool QJPairedSyncTransport::writeState() {
    auto state = PVDictionary::create({{"LastSentSequence", PVNumber::createUInt64(fLastSent)},
                                       {"LastReceivedSequence", PVNumber::createUInt64(fLastReceived)}});
    PVDataRef data = PVPropertyListCreateData(state, kPVPropertyListBinaryFormat_v1_0);
    PVError error;
    // The atomic write leaves either the old pair of counters or the new one after a crash, not a
    // torn file. The callers carry on when this fails, since the counters in memory are already
    // updated.
    if (!data || !PVDataWriteToFileAtomically(fStatePath, data->bytes(), data->length(), 0600, &error)) {
        PVLOG_ERROR(pairSyncLog(), "#pairsync cannot write %{public}s: %{public}s", fStatePath.c_str(),
                    error.description.c_str());
        return false;
    }
    return true;
}

bool QJPairedSyncTransport::storePairingKey(const PVDataRef& key) {
    // The length is checked before the delete below, so a bad key leaves the stored one in place.
    if (!key || key->length() != kKeyLength)
        return false;
    PVSecItemDelete(keyQuery());
    return PVSecItemAdd(keyQuery({{kPVSecValueData, key},
                                  {kPVSecAttrAccessible,
                                   PVString::create(kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly)}})) ==
           errPVSecSuccess;
}

PVDataRef QJPairedSyncTransport::copyPairingKey() {
    PVTypeRef result;
    const PVSecStatus status =
        PVSecItemCopyMatching(keyQuery({{kPVSecReturnData, PVBoolean::create(true)}}), &result);
    auto key = status == errPVSecSuccess ? PVCast<PVData>(result) : nullptr;
    // A missing item is the normal state of an unpaired device and is not logged; other failures
    // are. Both give null, and as the key is read again for each message, a later pairing works
    // without reopening the transport.
    if (status != errPVSecSuccess && status != errPVSecItemNotFound)
        PVLOG_ERROR(pairSyncLog(), "#pairsync the pairing key cannot be read now (%{public}d)", int(status));
    if (key && key->length() != kKeyLength) {
        PVLOG_ERROR(pairSyncLog(), "#pairsync the stored pairing key has the wrong length, ignored");
        return nullptr;
    }
    return key;
}

void QJPairedSyncTransport::removePairingKey() {
    PVSecItemDelete(keyQuery());
}

PVDictionaryRef QJPairedSyncTransport::seal(const PVDictionaryRef& message, const std::string& sender,
                                            uint64_t sequence, const PVDataRef& key) {
    PVDataRef payload =
        message ? PVPropertyListCreateData(message, kPVPropertyListBinaryFormat_v1_0) : nullptr;
    unsigned char tag[kTagLength];
    // The size limit is the same one unseal applies, so a message the peer would refuse as too
    // large fails here, at the sender. A null message ends here too, through its null payload.
    if (!payload || payload->length() > kMaxPayloadBytes || !computeTag(key, sender, sequence, payload, tag))
        return nullptr;
    // The payload travels as the serialized bytes that were tagged, so the receiver checks those
    // exact bytes and does not depend on serializing a dictionary the same way again.
    return PVDictionary::create({{"Sender", PVString::create(sender)},
                                 {"Sequence", PVNumber::createUInt64(sequence)},
                                 {"Payload", payload},
                                 {"Tag", PVData::create(tag, kTagLength)}});
}

bool QJPairedSyncTransport::unseal(const PVDictionaryRef& envelope, const PVDataRef& key, Opened& out,
                                   std::string* why) {
    auto fail = [why](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (!envelope)
        return fail("no message");
    auto sender = envelope->valueForKeyAs<PVString>("Sender");
    auto sequence = envelope->valueForKeyAs<PVNumber>("Sequence");
    auto payload = envelope->valueForKeyAs<PVData>("Payload");
    auto tag = envelope->valueForKeyAs<PVData>("Tag");
    uint64_t number = 0;
    // Either end's name is accepted at this point; whether it is the peer's is decided in
    // incoming, which knows the role.
    if (!sender || (sender->str() != kWatch && sender->str() != kPhone))
        return fail("no sender");
    if (!sequence || sequence->isFloatType() || !sequence->getUInt64(number))
        return fail("no sequence");
    if (!payload || payload->length() > kMaxPayloadBytes)
        return fail("no payload");
    if (!tag || tag->length() != kTagLength)
        return fail("no tag");
    unsigned char expected[kTagLength];
    // The payload is known to be present here, so what is left to fail is in practice the key.
    if (!computeTag(key, sender->str(), number, payload, expected))
        return fail("no pairing key");
    if (CRYPTO_memcmp(expected, tag->bytes(), kTagLength) != 0)
        return fail("wrong authentication tag");
    // The payload is parsed after the tag has matched, so bytes from someone without the key do
    // not reach this parser. out is filled in last and stays untouched on failure.
    auto message = PVCast<PVDictionary>(PVPropertyListCreateWithData(payload));
    if (!message)
        return fail("payload is not a dictionary");
    out.sender = sender->str();
    out.sequence = number;
    out.message = std::move(message);
    return true;
}

bool QJPairedSyncTransport::send(const PVDictionaryRef& message, int32_t priority, std::string* identifier,
                                 PVError* error) {
    return send(message, priority, nullptr, identifier, error);
}

std::vector<PVCompanionDevice> QJPairedSyncTransport::devices() const {
    return fService ? fService->devices() : std::vector<PVCompanionDevice>{};
}

bool QJPairedSyncTransport::send(const PVDictionaryRef& message, int32_t priority,
                                 const PVDictionaryRef& options, std::string* identifier, PVError* error) {
    PVDataRef key = copyPairingKey();
    if (!key) {
        // A watch that is not paired yet: the caller hears it from the error.
        PVLOG_DEFAULT(pairSyncLog(), "#pairsync no pairing key, not sending");
        PVErrorSet(error, kPVCompanionErrorNotPaired, kPVCompanionErrorDomain, "no pairing key");
        return false;
    }
    // The growing number from fSends records the message's place in the sending order and stays
    // with it through redeliveries.
    Outgoing outgoing{"", message, priority, options, 0, ++fSends};
    if (!fHeld.empty()) {
        // Earlier messages wait for the peer's service: this one goes after them.
        outgoing.identifier = "pairsync-held-" + std::to_string(++fHeldCount);
        if (identifier)
            *identifier = outgoing.identifier;
        fHeld.push_back(std::move(outgoing));
        return true;
    }
    if (!sealAndSend(outgoing, key, error))
        return false;
    if (identifier)
        *identifier = outgoing.identifier;
    return true;
}

bool QJPairedSyncTransport::sealAndSend(Outgoing& outgoing, const PVDataRef& key, PVError* error) {
    // A clock set before 1970 would give a negative value, whose conversion to an unsigned integer
    // is undefined, hence the floor of 0.
    const double now = std::max(0.0, PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970);
    // If the clock gives 1000 and fLastSent is 1500, the sequence is 1501; if the clock gives
    // 2000, it is 2000.
    const uint64_t sequence = std::max(fLastSent + 1, static_cast<uint64_t>(now * 1e6));
    PVDictionaryRef envelope = seal(outgoing.message, fIsPhone ? kPhone : kWatch, sequence, key);
    if (!envelope) {
        PVErrorSet(error, kPVCompanionErrorInvalidMessage, kPVCompanionErrorDomain,
                   "message cannot be sealed");
        return false;
    }
    // The number is recorded before the message leaves, so a crash right after sending does not
    // lead to its reuse. A refused send uses its number up, which is harmless because the receiver
    // asks for a higher number, not the next one.
    fLastSent = sequence;
    writeState();
    std::string sent;
    if (!fService->sendMessage(envelope, outgoing.priority, outgoing.options, &sent, error))
        return false;
    // A resent message keeps the identifier its caller knows, and the service's new one serves as
    // the map key. If "pairsync-held-1" goes out as "42", didSend looks up "42" and reports
    // "pairsync-held-1".
    if (outgoing.identifier.empty())
        outgoing.identifier = sent;
    if (!sent.empty())
        fInFlight[sent] = outgoing;
    return true;
}

void QJPairedSyncTransport::redeliverHeld() {
    // Cleared first, so that a message refused again after this round can set a new timer.
    fRedeliveryScheduled = false;
    std::deque<Outgoing> held;
    // The round works on the messages taken here; those refused again collect in the emptied fHeld
    // and wait for the next round.
    held.swap(fHeld);
    PVDataRef key = copyPairingKey();
    while (!held.empty()) {
        Outgoing outgoing = std::move(held.front());
        held.pop_front();
        PVError error;
        if (!key)
            PVErrorSet(&error, kPVCompanionErrorNotPaired, kPVCompanionErrorDomain, "no pairing key");
        // Only an immediate failure is reported here, including a key removed while messages
        // waited. The result of a message that went out comes through didSend.
        if ((!key || !sealAndSend(outgoing, key, &error)) && fSendResult)
            fSendResult(outgoing.identifier, false, error.code);
    }
}

void QJPairedSyncTransport::incoming(const PVDictionaryRef& envelope, const std::string& fromID) {
    PVDataRef key = copyPairingKey();
    if (!key) {
        PVLOG_ERROR(pairSyncLog(), "#pairsync no pairing key, dropping a message from the paired device");
        return;
    }
    Opened opened;
    std::string why;
    if (!unseal(envelope, key, opened, &why)) {
        PVLOG_ERROR(pairSyncLog(), "#pairsync dropping a message that failed authentication: %{public}s",
                    why.c_str());
        return;
    }
    // Both ends share one key, so our own envelope sent back would carry a correct tag; the sender
    // name under the tag tells the directions apart.
    if (opened.sender != (fIsPhone ? kWatch : kPhone)) {
        PVLOG_ERROR(pairSyncLog(), "#pairsync dropping a message of our own end sent back to us");
        return;
    }
    // After 500 was taken, 500 and 499 are dropped while 501 and 900 pass. Gaps are normal because
    // sequences follow the clock.
    if (opened.sequence <= fLastReceived) {
        PVLOG_ERROR(pairSyncLog(),
                    "#pairsync dropping a replayed message (sequence %{public}llu, last taken %{public}llu)",
                    static_cast<unsigned long long>(opened.sequence),
                    static_cast<unsigned long long>(fLastReceived));
        return;
    }
    // Recorded before the receivers run, so a second copy is dropped even if handling the first
    // one did not finish.
    fLastReceived = opened.sequence;
    writeState();
    if (fReceiver)
        fReceiver(opened.message);
    if (fReceiverFrom)
        fReceiverFrom(opened.message, fromID);
}

void QJPairedSyncTransport::didSend(const std::string& identifier, bool success, long code) {
    auto found = fInFlight.find(identifier);
    // A result that matches no tracked message is passed on under the service's own identifier.
    if (found == fInFlight.end()) {
        if (fSendResult)
            fSendResult(identifier, success, code);
        return;
    }
    Outgoing outgoing = std::move(found->second);
    fInFlight.erase(found);
    // Other failures are final. With 20 redeliveries 0.5 seconds apart, a peer that is still not
    // listening after about 10 seconds turns into a reported failure.
    if (!success && code == kPVCompanionErrorNoReceiver && fDelayer &&
        outgoing.redeliveries < kMaxRedeliveries) {
        ++outgoing.redeliveries;
        PVLOG_DEFAULT(pairSyncLog(), "#pairsync the paired device is not listening yet, resending %{public}s",
                      outgoing.identifier.c_str());
        // Back in its place among the waiting ones, by when it was sent.
        auto place = std::upper_bound(fHeld.begin(), fHeld.end(), outgoing.order,
                                      [](uint64_t order, const Outgoing& o) { return order < o.order; });
        // The search needs fHeld sorted by order, which holds because send appends rising numbers.
        // With 4 and 6 waiting, a refused 5 goes between them.
        fHeld.insert(place, std::move(outgoing));
        // One timer serves the whole queue, so several refusals in a row lead to a single round.
        if (!fRedeliveryScheduled) {
            fRedeliveryScheduled = true;
            std::weak_ptr<QJPairedSyncTransport> weak = weak_from_this();
            fDelayer(kRedeliveryInterval, [weak] {
                if (auto transport = weak.lock())
                    transport->redeliverHeld();
            });
        }
        return;
    }
    if (fSendResult)
        fSendResult(outgoing.identifier, success, code);
}

// The state is stored before the observer runs, so isNearby already gives the new value inside it.
void QJPairedSyncTransport::nearbyChanged(bool nearby) {
    fNearby = nearby;
    if (fNearbyObserver)
        fNearbyObserver(nearby);
}
